#include "sim/WorkspaceScans.h"

#include "sim/Recording.h"
#include "ux/Models.h"

namespace sim {

ScopedWorkspaceScans::ScopedWorkspaceScans(Recording& recording) {
    for (std::size_t i = 0; i < recording.scanCount(); ++i) add(&recording.scan(i));
}

ScopedWorkspaceScans::ScopedWorkspaceScans(const std::vector<Ux::PointSet*>& pointSets) {
    for (Ux::PointSet* p : pointSets) add(p);
}

void ScopedWorkspaceScans::add(Ux::PointSet* pointSet) {
    // The interface shows the point set without owning it: the workspace object it makes
    // points at the scan and keeps no reference on it.
    auto interf = Kv_1_1::makeSmart<Ux::ScanDataInterf>(pointSet);
    Kv_1_1::SmartPtr<Ux::PtSetObject> object = interf->getPtSetObject();
    Ux::Models::theRoot()->addChild(object.get(), Ux::ModelObject::CHILD_FLAGS);
    interfaces_.push_back(std::move(interf));
    objects_.push_back(std::move(object));
}

ScopedWorkspaceScans::~ScopedWorkspaceScans() {
    for (const auto& object : objects_) Ux::Models::theRoot()->removeChild(object.get());
    objects_.clear();
    interfaces_.clear();
}

}  // namespace sim

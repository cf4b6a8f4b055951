#pragma once
// Places scans into the host workspace for the lifetime of the helper: one point-set object
// per scan, a child of the workspace root, showing the scan's point set, so that a search of
// the workspace finds the scan and its point set cross-casts back to the scan. The objects
// are removed again on destruction. The scans must outlive the helper.

#include <vector>

#include "kv/SmartPtr.h"
#include "ux/PointSet.h"
#include "ux/Workspace.h"

namespace sim {

class Recording;

class ScopedWorkspaceScans {
public:
    explicit ScopedWorkspaceScans(Recording& recording);
    explicit ScopedWorkspaceScans(const std::vector<Ux::PointSet*>& pointSets);
    ScopedWorkspaceScans(const ScopedWorkspaceScans&) = delete;
    ScopedWorkspaceScans& operator=(const ScopedWorkspaceScans&) = delete;
    ~ScopedWorkspaceScans();

private:
    void add(Ux::PointSet* pointSet);

    std::vector<Kv_1_1::SmartPtr<Ux::ScanDataInterf>> interfaces_;
    std::vector<Kv_1_1::SmartPtr<Ux::PtSetObject>> objects_;
};

}  // namespace sim

#pragma once
// The host's sphere fit: spheres of given radii among the points of a selection.
//
//   Ux::FitSettings     the settings of a fit: named values ("SphereRadii": the radii to
//                       look for, metres) and the selection to fit in
//   Ux::ContainerFit    a container of fit results; createFitTo runs a fit
//   Ux::SphereFit       the fit record of one sphere: the selection of its inlier pixels
//
// createFitTo with type 3 (sphere fit) gives a new container holding one Ux::Sphere per
// sphere found (token 7 the centre, 9 the fitted radius, in the point set's frame), each
// with one Ux::SphereFit child whose selection is a Ux::RegionSelection of the inlier pixels.
// A sphere seen from two places of the grid (a full head turn sees it from columns half a
// turn apart) gives one sphere object per view, each with the inlier pixels of its view.
//
// How spheres are found, for each radius r:
//   1. seeds: the first point of every cell of an r-sized grid;
//   2. per seed, its neighbours within 2r (k-d tree); a local RANSAC of spheres through four
//      neighbours, a hypothesis kept when its radius is within 15 % of r; its score is the
//      number of neighbours within the distance tolerance that face the scanner origin;
//   3. non-maximum suppression: candidates by score, dropping any within r of a better one;
//   4. refinement: centre and radius by Ceres (Cauchy loss at the tolerance) on the inliers,
//      twice with the inliers recomputed; a sphere is kept when its radius is within 5 % of
//      r, it has at least MIN_INLIERS inliers, and few points lie inside it (a solid target
//      has none; a plane or an edge cutting a false sphere has many).
// The tolerance is max(3 mm, 3 % of r). Random samples come from a fixed seed per grid cell,
// so results do not depend on the number of threads. Seeds run in parallel (oneTBB).

#include <vector>

#include "kv/SmartPtr.h"
#include "kv/String.h"
#include "ux/Selection.h"
#include "ux/Workspace.h"

namespace Ux {

class FitSettings : public ModelObject {
public:
    using ModelObject::ModelObject;
    void setSetting(const Kv_1_1::String& key, const AttrValue& value);
    bool getSetting(const Kv_1_1::String& key, AttrValue& value) const;
    void setSelection(Kv_1_1::SmartPtr<SelectionEntry> selection) { selection_ = std::move(selection); }
    Kv_1_1::SmartPtr<SelectionEntry> getSelection() const { return selection_; }

private:
    std::map<Kv_1_1::String, AttrValue> settings_;
    Kv_1_1::SmartPtr<SelectionEntry> selection_;
};

class SphereFit : public ModelObject {
public:
    static constexpr int MIN_INLIERS = 25;

    using ModelObject::ModelObject;
    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }

    void setSelection(Kv_1_1::SmartPtr<SelectionEntry> selection) { selection_ = std::move(selection); }
    Kv_1_1::SmartPtr<SelectionEntry> getSelection() const { return selection_; }

    // The sphere radii the host is configured with (metres); empty until set. Thread-safe.
    static std::vector<double> getDefaultRadius();
    static void setDefaultRadius(const std::vector<double>& radii);

private:
    Kv_1_1::SmartPtr<SelectionEntry> selection_;
};

class ContainerFit : public Container {
public:
    static constexpr int SPHERE_FIT = 3;

    using Container::Container;
    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }

    // Runs a fit of the type on the settings' selection; the result container is added to
    // parent (when given) with the child flags. Throws Ux::InternalErrorException for
    // another type, a missing selection or interface, and "SphereRadii" that is missing, not
    // a vector, empty, or holds a radius that is not finite and positive. An empty
    // selection gives an empty container.
    static Kv_1_1::SmartPtr<Container> createFitTo(int type, const FitSettings& settings, ModelObject* parent);
};

}  // namespace Ux

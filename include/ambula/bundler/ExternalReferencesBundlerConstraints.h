#pragma once
// ExternalReferencesBundlerConstraints: ties sphere targets of a bundle adjustment to
// externally surveyed reference points.
//
// At construction the framework's correspondence search finds which reference point belongs
// to which sphere, and the rigid transform that carries the reference frame into the bundle
// frame. addToBundler registers that transform as the initial transform of the
// external-reference frame (Device::ExternalReference) and adds one sphere-to-reference term
// per matched sphere, with a Huber loss whose corner lies at the distance
// "ExtRefConstraintsLossThresh" (the residuals are already weighted by
// "ExtRefConstraintsWeight"). A failed search is logged and adds nothing.

#include <map>
#include <unordered_map>
#include <vector>

#include "ambula/bundler/BundlingProblem.h"
#include "ambula/foundation/SetOfTargets.h"
#include "ambula/foundation/TrafoT.h"
#include "kv/Vec.h"

namespace Ux::Ambula {

class ExternalReferencesBundlerConstraints {
public:
    ExternalReferencesBundlerConstraints(const std::vector<Kv_1_1::Vec3d<double>>& referencePoints,
                                         const std::unordered_map<int, SphereParameters<double>>& spheres);

    // Nothing without correspondences. Fails (before any term) when the problem already has
    // a transform of Device::ExternalReference.
    void addToBundler(BundlingProblem& problem) const;

private:
    TrafoT<double> trafo;                             // reference frame into the bundle frame
    std::map<int, Kv_1_1::Vec3d<double>> references;  // sphere id -> matched reference point
};

}  // namespace Ux::Ambula

#pragma once
// Plane coordinates of the feature and target stages.

#include <Eigen/Core>

#include "data/PlaneTarget.h"

namespace Ux::Ambula {

// A point in the plane target's own frame, R^T (p - position): the first two coordinates lie
// in the plane, the third is the signed distance from it.
inline Eigen::Vector3f toPlaneFrame(const PlaneTarget& plane, const Eigen::Vector3f& p) {
    const Eigen::Matrix3f r = plane.orientation().cast<float>();
    return r.transpose() * (p - plane.position().cast<float>());
}

}  // namespace Ux::Ambula

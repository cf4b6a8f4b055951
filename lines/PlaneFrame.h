#pragma once
// Plane coordinates and ratings of the feature and target stages.

#include <cmath>

#include <Eigen/Core>

#include "data/PlaneTarget.h"

namespace Ux::Ambula {

// A point in the plane target's own frame, R^T (p - position): the first two coordinates lie
// in the plane, the third is the signed distance from it.
inline Eigen::Vector3f toPlaneFrame(const PlaneTarget& plane, const Eigen::Vector3f& p) {
    const Eigen::Matrix3f r = plane.orientation().cast<float>();
    return r.transpose() * (p - plane.position().cast<float>());
}

// 0 fail, 1 maybe, 2 good. With fail > maybe small values are good, otherwise large ones. A
// value that is not a number fails (every comparison with NaN is false, which would rate it good).
inline int rateByLimits(double value, double fail, double maybe) {
    if (std::isnan(value)) return 0;
    if (fail > maybe) return value > fail ? 0 : (value > maybe ? 1 : 2);
    return value < fail ? 0 : (value < maybe ? 1 : 2);
}

}  // namespace Ux::Ambula

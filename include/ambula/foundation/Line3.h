#pragma once
// Line3<T, Info>: a straight line segment with a payload.
//
// The segment is origin + t * direction for t in [tStart, tEnd]. A fitted line has a unit
// direction and the centroid of its points as origin; the type itself does not require
// either. Plain data: copyable, no invariants beyond what its maker states.

#include <Eigen/Core>

namespace Ux::Ambula {

template <class T, class Info>
struct Line3 {
    using Vector3 = Eigen::Matrix<T, 3, 1>;

    Vector3 origin = Vector3::Zero();
    Vector3 direction = Vector3::Zero();
    T tStart = T(0);
    T tEnd = T(0);
    Info info{};

    Vector3 pointAt(const T& t) const { return origin + t * direction; }
    Vector3 startPoint() const { return pointAt(tStart); }
    Vector3 endPoint() const { return pointAt(tEnd); }
};

}  // namespace Ux::Ambula

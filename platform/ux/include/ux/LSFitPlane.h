#pragma once
// Ux::LSFitPlane: the least-squares plane through a point set.
//
// The fit is a principal component analysis: the plane passes through the centroid c of
// the points; its normal n is the eigenvector of the points' covariance with the smallest
// eigenvalue, and the in-plane axes a1 and a2 are the eigenvectors with the largest and
// the middle eigenvalue, with a2 = n x a1 so that (a1, a2, n) is a right-handed frame. The
// sign of n is whatever the decomposition gives; callers orient it.
//
// PlaneParam, 17 doubles:
//   center, normal, axis1, axis2        c, n, a1, a2 as above
//   sigma1, sigma2, sigmaNormal         standard deviations of the points along a1, a2, n
//                                       (sigmaNormal is the RMS distance from the plane)
//   extent1, extent2                    largest |(p - c) . a1| and |(p - c) . a2|: the
//                                       half-lengths of the points' box in the plane
//
// A point set that defines no plane (fewer than three points, or all points on one line)
// gives the normal (0, 0, 0) and zero spreads; the empty set gives all zeros. Non-finite
// coordinates give a non-finite centre and no plane.

#include <vector>

#include <Eigen/Core>

#include "kv/Vec.h"

namespace Ux {

class LSFitPlane {
public:
    struct PlaneParam {
        Eigen::Vector3d center = Eigen::Vector3d::Zero();
        Eigen::Vector3d normal = Eigen::Vector3d::Zero();
        Eigen::Vector3d axis1 = Eigen::Vector3d::Zero();
        Eigen::Vector3d axis2 = Eigen::Vector3d::Zero();
        double sigma1 = 0.0;
        double sigma2 = 0.0;
        double sigmaNormal = 0.0;
        double extent1 = 0.0;
        double extent2 = 0.0;
    };

    LSFitPlane() = default;

    // With withExtents false the two extents are left 0 (they take a second pass over the
    // points); everything else is computed either way.
    PlaneParam fit(const std::vector<Kv_1_1::Vec3d<double>>& points, bool withExtents) const;
};

}  // namespace Ux

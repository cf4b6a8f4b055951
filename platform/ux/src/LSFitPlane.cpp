#include "ux/LSFitPlane.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>

namespace Ux {

namespace {

Eigen::Vector3d toEigen(const Kv_1_1::Vec3d<double>& p) { return Eigen::Vector3d(p.x, p.y, p.z); }

// Below this ratio of the middle to the largest eigenvalue the points lie on one line and
// leave the plane's orientation undetermined.
constexpr double kCollinearRatio = 1e-12;

}  // namespace

LSFitPlane::PlaneParam LSFitPlane::fit(const std::vector<Kv_1_1::Vec3d<double>>& points, bool withExtents) const {
    PlaneParam plane;
    if (points.empty()) return plane;
    const double count = static_cast<double>(points.size());

    // Two passes (centroid, then the covariance of the centred points) keep the result
    // accurate for points far from the origin.
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    for (const auto& p : points) centroid += toEigen(p);
    centroid /= count;
    plane.center = centroid;
    if (!centroid.allFinite()) return plane;
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (const auto& p : points) {
        const Eigen::Vector3d d = toEigen(p) - centroid;
        covariance.noalias() += d * d.transpose();
    }
    covariance /= count;

    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
    const Eigen::Vector3d lambda = solver.eigenvalues().cwiseMax(0.0);  // ascending
    const Eigen::Matrix3d vectors = solver.eigenvectors();

    const bool definesPlane = points.size() >= 3 && lambda(1) > kCollinearRatio * lambda(2);
    if (!definesPlane) return plane;

    plane.normal = vectors.col(0).normalized();
    plane.axis1 = vectors.col(2).normalized();
    plane.axis2 = plane.normal.cross(plane.axis1);
    plane.sigma1 = std::sqrt(lambda(2));
    plane.sigma2 = std::sqrt(lambda(1));
    plane.sigmaNormal = std::sqrt(lambda(0));
    if (withExtents) {
        for (const auto& p : points) {
            const Eigen::Vector3d d = toEigen(p) - centroid;
            plane.extent1 = std::max(plane.extent1, std::abs(d.dot(plane.axis1)));
            plane.extent2 = std::max(plane.extent2, std::abs(d.dot(plane.axis2)));
        }
    }
    return plane;
}

}  // namespace Ux

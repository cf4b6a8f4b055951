#include "data/PlaneTarget.h"

#include <cmath>

#include <Eigen/Geometry>

namespace {

// A unit vector perpendicular to the unit vector n: n crossed with the coordinate axis
// least aligned with n.
Eigen::Vector3d perpendicularTo(const Eigen::Vector3d& n) {
    Eigen::Index least = 0;
    n.cwiseAbs().minCoeff(&least);
    return n.cross(Eigen::Vector3d::Unit(least)).normalized();
}

}  // namespace

PlaneTarget::PlaneTarget() : PlaneTarget(Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero()) {}

PlaneTarget::PlaneTarget(const Eigen::Vector3d& normal, const Eigen::Vector3d& position) : position_(position) {
    setFrame(normal, Eigen::Vector3d::Zero());
}

void PlaneTarget::setFromPlaneFit(const Ux::LSFitPlane::PlaneParam& fit) {
    position_ = fit.center;
    setFrame(fit.normal, fit.axis1);
    majExtent_ = fit.extent1;
    minExtent_ = fit.extent2;
}

void PlaneTarget::setFrame(const Eigen::Vector3d& normal, const Eigen::Vector3d& majorHint) {
    const double length = normal.norm();
    if (!(length > 0.0) || !std::isfinite(length)) {
        normal_ = Eigen::Vector3d::Zero();
        majAxis_ = Eigen::Vector3d::UnitX();
        minAxis_ = Eigen::Vector3d::UnitY();
        return;
    }
    normal_ = normal / length;
    // The hint, made exactly perpendicular to the normal; chosen from the normal when it
    // has no such part.
    const Eigen::Vector3d inPlane = majorHint - majorHint.dot(normal_) * normal_;
    const double hintLength = inPlane.norm();
    majAxis_ = hintLength > 1e-12 && std::isfinite(hintLength) ? Eigen::Vector3d(inPlane / hintLength)
                                                               : perpendicularTo(normal_);
    minAxis_ = normal_.cross(majAxis_);
}

Eigen::Matrix3d PlaneTarget::orientation() const {
    Eigen::Matrix3d r;
    r.col(0) = majAxis_;
    r.col(1) = minAxis_;
    r.col(2) = normal_.isZero(0.0) ? Eigen::Vector3d::UnitZ() : normal_;
    return r;
}

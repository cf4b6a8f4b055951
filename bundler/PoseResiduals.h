#pragma once
// Residual functors that tie the trajectory to itself and to gravity. Each has one
// templated call operator over raw parameter blocks (translation 3, quaternion 4 as
// x, y, z, w), evaluated on double and on ceres::Jet.

#include <array>
#include <cmath>

#include <ceres/ceres.h>
#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ambula/foundation/InterpolatedPoseT.h"
#include "ambula/foundation/TrafoT.h"

namespace Ux::Ambula {

// r_k = weight * ((B A^-1)(e_k) - reference_k) for the unit axes e_x, e_y, e_z, with A and B
// the poses of the two nodes; all nine are zero exactly when B A^-1 is the relative pose
// at creation. Blocks: A translation, A rotation, B translation, B rotation.
struct NodeToNodeCostFunction {
    std::array<Eigen::Vector3d, 3> referencePoints;
    double weight;

    template <class T>
    bool operator()(const T* ta, const T* qa, const T* tb, const T* qb, T* residuals) const {
        const TrafoT<T> relative = TrafoT<T>(tb, qb) * TrafoT<T>(ta, qa).inverse();
        for (int k = 0; k < 3; ++k) {
            const Eigen::Matrix<T, 3, 1> mapped = relative * Eigen::Matrix<T, 3, 1>::Unit(k);
            for (int i = 0; i < 3; ++i) residuals[3 * k + i] = T(weight) * (mapped[i] - T(referencePoints[k][i]));
        }
        return true;
    }
};

// With C the planar pose of the node and D = target^-1 C: for a = (1, 0) and (0, 1) the
// residuals weight * (D(a) - a). Blocks: translation, rotation.
class Projected2DPoseCostFunction {
public:
    Projected2DPoseCostFunction(double weight, const Eigen::Isometry2d& targetPose)
        : weight_(weight), targetPose_(targetPose) {}

    template <class T>
    bool operator()(const T* t, const T* q, T* residuals) const {
        using Pose2D = Eigen::Transform<T, 2, Eigen::Isometry>;
        const Pose2D current = TrafoT<T>(t, q).toPose2D();
        const Pose2D target = targetPose_.template cast<T>();
        const Pose2D d = target.inverse(Eigen::Isometry) * current;
        static const std::array<Eigen::Vector2d, 2> unitPoints = {Eigen::Vector2d(1, 0), Eigen::Vector2d(0, 1)};
        for (int k = 0; k < 2; ++k) {
            const Eigen::Matrix<T, 2, 1> a = unitPoints[k].template cast<T>();
            const Eigen::Matrix<T, 2, 1> mapped = d * a;
            residuals[2 * k] = T(weight_) * (mapped[0] - a[0]);
            residuals[2 * k + 1] = T(weight_) * (mapped[1] - a[1]);
        }
        return true;
    }

private:
    double weight_;
    Eigen::Isometry2d targetPose_;
};

// The angle between the measured gravity vector, carried from the device frame through
// the node into the gravity frame, and +z: weight * acos(z / |g| - 1e-8), with q =
// q_gravity* q_node q_device. Dividing by |g| lets the vector have any length (m/s^2, or
// unit length up to rounding); the cosine is clamped so that the argument of acos stays
// within [-1 + 1e-8, 1 - 1e-8], where angle and derivative are finite (the 1e-8 keeps the
// derivative finite at perfect alignment, and the clamp at the opposite pole).
template <class T>
T gravityAngleResidual(const T* qGravity, const T* qDevice, const T* qNode, const Eigen::Vector3d& gravity,
                       double weight) {
    using std::acos;
    using Quaternion = Eigen::Quaternion<T>;
    const Quaternion q3(qGravity[3], -qGravity[0], -qGravity[1], -qGravity[2]);
    const Quaternion qd(qDevice[3], qDevice[0], qDevice[1], qDevice[2]);
    const Quaternion qn(qNode[3], qNode[0], qNode[1], qNode[2]);
    const Quaternion q = TrafoT<T>::multiply(TrafoT<T>::multiply(q3, qn), qd);
    const Eigen::Matrix<T, 3, 1> rotated = TrafoT<T>::rotate(q, gravity.cast<T>());
    const double length = gravity.norm();
    T cosine = length > 0.0 ? T(rotated.z() / length) : T(0);
    if (cosine > T(1)) cosine = T(1);
    if (cosine < T(-1 + 2e-8)) cosine = T(-1 + 2e-8);
    return T(weight) * acos(cosine - T(1e-8));
}

// Blocks: gravity-frame rotation, device rotation, node rotation.
struct AnchorSectionGravityAlignmentCostFunction {
    Eigen::Vector3d gravity;
    double weight;

    template <class T>
    bool operator()(const T* qGravity, const T* qDevice, const T* qNode, T* residual) const {
        residual[0] = gravityAngleResidual(qGravity, qDevice, qNode, gravity, weight);
        return true;
    }
};

// As above while the nodes are packed: the node rotation is the packed pose at `time`
// corrected by the two loop-closing rotations around it. Blocks: gravity-frame rotation,
// device rotation, lower and upper loop-closing rotations.
struct InterpolatedAnchorSectionGravityAlignmentCostFunction {
    Eigen::Vector3d gravity;
    double weight;
    long long time;
    long long lowerTime;
    long long upperTime;
    InterpolatedPoseT<double> nodePoses;

    template <class T>
    bool operator()(const T* qGravity, const T* qDevice, const T* qLower, const T* qUpper, T* residual) const {
        const T zero[3] = {T(0), T(0), T(0)};
        InterpolatedPoseT<T> base;
        base.startTime = lowerTime;
        base.startPose = TrafoT<T>(zero, qLower);
        base.endTime = upperTime;
        base.endPose = TrafoT<T>(zero, qUpper);
        base.mode = 0;
        const TrafoT<T> pose = nodePoses.sampleRelativeTo(base, time);
        const T qNode[4] = {pose.rotation.x(), pose.rotation.y(), pose.rotation.z(), pose.rotation.w()};
        residual[0] = gravityAngleResidual(qGravity, qDevice, qNode, gravity, weight);
        return true;
    }
};

}  // namespace Ux::Ambula

#pragma once
// The IMU rotation-change residual between two consecutive node times t1 < t2:
//
//   E = q2* q1 q_d m q_d*,  r = weight (E.x, E.y, E.z),
//
// q1, q2 the node rotations, q_d the device rotation, m the measured rotation (device frame
// at t2 relative to t1). q1 q_d m q_d* is the rotation at t2 that the measurement predicts;
// E is the error seen from the node frame at t2. The vector part enters unchanged: no
// factor 2, no angle, no sign change for a negative E.w. Quaternions are x, y, z, w blocks,
// multiplied with the Hamilton product, never normalised. Evaluated on double and on
// ceres::Jet; the cost objects are made by the Create*RotationCostFunction makers
// (RotationCostFunction.cpp).

#include <Eigen/Geometry>

#include "ambula/foundation/InterpolatedPoseT.h"
#include "ambula/foundation/TrafoT.h"

namespace Ux::Ambula {

struct RotationCostFunction3D {
    double weight;
    Eigen::Quaterniond rotationChange;  // m

    template <class T>
    void evaluate(const Eigen::Quaternion<T>& qd, const Eigen::Quaternion<T>& q1, const Eigen::Quaternion<T>& q2,
                  T* residuals) const {
        using Q = Eigen::Quaternion<T>;
        const Q m = rotationChange.cast<T>();
        const Q q2Conjugate(q2.w(), -q2.x(), -q2.y(), -q2.z());
        const Q qdConjugate(qd.w(), -qd.x(), -qd.y(), -qd.z());
        const Q e = TrafoT<T>::multiply(
            TrafoT<T>::multiply(TrafoT<T>::multiply(TrafoT<T>::multiply(q2Conjugate, q1), qd), m), qdConjugate);
        residuals[0] = T(weight) * e.x();
        residuals[1] = T(weight) * e.y();
        residuals[2] = T(weight) * e.z();
    }

    // Blocks: device rotation, node rotation at t1, node rotation at t2.
    template <class T>
    bool operator()(const T* qd, const T* q1, const T* q2, T* residuals) const {
        evaluate(quaternion(qd), quaternion(q1), quaternion(q2), residuals);
        return true;
    }

    template <class T>
    static Eigen::Quaternion<T> quaternion(const T* block) {
        return Eigen::Quaternion<T>(block[3], block[0], block[1], block[2]);
    }
};

// Both time intervals meet in one: start1 = start2, or the second time is the last pose
// variable itself (start2 = end2) at the end of the first interval.
inline bool rotationTimesInOneInterval(long long start1, long long end1, long long start2, long long end2) {
    return start1 == start2 || (start2 == end2 && end1 == start2);
}

// The same residual while the nodes are packed: each node rotation is the packed pose
// corrected by the loop-closing rotations around its time. One interval (blocks q_d, A, B):
// both samples come from pose1 over A to B; two meeting intervals (blocks q_d, A, B, C):
// pose1 over A to B at time1, pose2 over B to C at time2.
struct InterpolatedRotationCostFunction3D {
    RotationCostFunction3D measurement;  // weight, rotation change
    long long start1, end1, time1;
    long long start2, end2, time2;
    InterpolatedPoseT<double> pose1, pose2;

    template <class T>
    bool operator()(const T* qd, const T* rotA, const T* rotB, T* residuals) const {
        const InterpolatedPoseT<T> base = baseOf(start1, end1, rotA, rotB);
        measurement.evaluate(RotationCostFunction3D::quaternion(qd), pose1.sampleRelativeTo(base, time1).rotation,
                             pose1.sampleRelativeTo(base, time2).rotation, residuals);
        return true;
    }

    template <class T>
    bool operator()(const T* qd, const T* rotA, const T* rotB, const T* rotC, T* residuals) const {
        measurement.evaluate(RotationCostFunction3D::quaternion(qd),
                             pose1.sampleRelativeTo(baseOf(start1, end1, rotA, rotB), time1).rotation,
                             pose2.sampleRelativeTo(baseOf(start2, end2, rotB, rotC), time2).rotation, residuals);
        return true;
    }

private:
    // Only the rotations take part: the border poses have zero translations.
    template <class T>
    static InterpolatedPoseT<T> baseOf(long long start, long long end, const T* startQ, const T* endQ) {
        const T zero[3] = {T(0), T(0), T(0)};
        return InterpolatedPoseT<T>(start, TrafoT<T>(zero, startQ), end, TrafoT<T>(zero, endQ), 0);
    }
};

}  // namespace Ux::Ambula

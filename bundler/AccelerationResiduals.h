#pragma once
// The IMU velocity-change residual over three node times t1 < t2 < t3.
//
// The positions give two mean velocities, over [t1, t2] and [t2, t3]; their difference is
// the velocity change between the midpoints of the two spans. The IMU measures the same
// change plus gravity as an integral of specific force in its own frame at t2. With q_d the
// device rotation, q the node rotation at t2 and g the gravity magnitude (the device's
// parameter block):
//
//   r = weight (R(q q_d) dv - (0, 0, (dt1 + dt2) g / 2) - ((p3 - p2) / dt2 - (p2 - p1) / dt1)).
//
// Quaternions are x, y, z, w blocks, multiplied with the Hamilton product, never
// normalised. Evaluated on double and on ceres::Jet; the cost objects are made by the
// Create*AccelerationCostFunction makers (AccelerationCostFunction.cpp).

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <vector>

#include "ambula/foundation/InterpolatedPoseT.h"
#include "ambula/foundation/TrafoT.h"

namespace Ux::Ambula {

struct AccelerationCostFunction3D {
    double weight;
    Eigen::Vector3d velocityChange;  // measured, in the device frame at t2 (m/s)
    double dt1;                      // seconds from t1 to t2
    double dt2;                      // seconds from t2 to t3

    template <class T>
    using Vector3 = Eigen::Matrix<T, 3, 1>;

    // The residual from the device rotation, the node rotation at t2 and the three positions.
    template <class T>
    void evaluate(const Eigen::Quaternion<T>& deviceRotation, const Eigen::Quaternion<T>& nodeRotation,
                  const Vector3<T>& p1, const Vector3<T>& p2, const Vector3<T>& p3, const T& gravity,
                  T* residuals) const {
        const Eigen::Quaternion<T> deviceToWorld = TrafoT<T>::multiply(nodeRotation, deviceRotation);
        const Vector3<T> measured = TrafoT<T>::rotate(deviceToWorld, velocityChange.cast<T>());
        const Vector3<T> velocity1 = (p2 - p1) / T(dt1);
        const Vector3<T> velocity2 = (p3 - p2) / T(dt2);
        Vector3<T> r = measured - (velocity2 - velocity1);
        r.z() -= T(0.5 * (dt1 + dt2)) * gravity;
        for (int i = 0; i < 3; ++i) residuals[i] = T(weight) * r[i];
    }

    // Blocks: device rotation, node rotation at t2, translations at t1, t2, t3, gravity.
    template <class T>
    bool operator()(const T* qd, const T* q, const T* p1, const T* p2, const T* p3, const T* g, T* residuals) const {
        evaluate(quaternion(qd), quaternion(q), Vector3<T>(p1), Vector3<T>(p2), Vector3<T>(p3), g[0], residuals);
        return true;
    }

    // Stationary: one translation stands for all three positions, so the velocities vanish.
    // Blocks: device rotation, node rotation, translation, gravity.
    template <class T>
    bool operator()(const T* qd, const T* q, const T* p, const T* g, T* residuals) const {
        const Vector3<T> position(p);
        evaluate(quaternion(qd), quaternion(q), position, position, position, g[0], residuals);
        return true;
    }

    template <class T>
    static Eigen::Quaternion<T> quaternion(const T* block) {
        return Eigen::Quaternion<T>(block[3], block[0], block[1], block[2]);
    }
};

// The same residual while the nodes are packed into loop-closing nodes: each position and
// the rotation at t2 are the packed poses (pose1..3) corrected by the loop-closing poses
// around each time, interpolated at the time. The mode fixes which interval the times fall
// into and therefore the block layout; the evaluation of another layout fails.
//
//   mode  blocks after the device rotation          base of time1   time2        time3
//   0     rot A, B; trans A, B                      A to B          A to B       A to B
//   1     rot A, B, X; trans X, A, B                A to B          A to B       B to X
//   2     rot A, B, X; trans X, A, B                X to A          A to B       A to B
//   3     rot N0..N3; trans N0..N3                  N0 to N1        N1 to N2     N2 to N3
//
// A and B border the second time's interval; X is the upper border of the third time's
// interval (mode 1) or the lower border of the first's (mode 2). The last block is gravity.
struct InterpolatedAccelerationCostFunction3D {
    AccelerationCostFunction3D measurement;  // weight, velocity change, dt1, dt2
    int mode;
    InterpolatedPoseT<double> pose1, pose2, pose3;
    long long start1, end1, time1;
    long long start2, end2, time2;
    long long start3, end3, time3;

    // 0: all three times in one interval; 1: the first two in one, the third in the next;
    // 2: the first in one, the last two in the next; 3: three consecutive intervals. The
    // intervals of different times must meet (the end of one is the start of the next); a
    // time at the last pose variable has the single-pose interval at the end of the interval
    // before it and belongs to that interval. Throws "Invalid interpolation mode." otherwise.
    static int determineMode(long long start1, long long end1, long long start2, long long end2, long long start3,
                             long long end3);

    template <class T>
    bool operator()(const T* qd, const T* rotA, const T* rotB, const T* transA, const T* transB, const T* g,
                    T* residuals) const {
        if (mode != 0) return false;
        const InterpolatedPoseT<T> base = baseOf(start2, end2, transA, rotA, transB, rotB);
        return evaluate(qd, base, base, base, g, residuals);
    }

    template <class T>
    bool operator()(const T* qd, const T* rotA, const T* rotB, const T* rotX, const T* transX, const T* transA,
                    const T* transB, const T* g, T* residuals) const {
        if (mode != 1 && mode != 2) return false;
        const InterpolatedPoseT<T> ab = baseOf(start2, end2, transA, rotA, transB, rotB);
        if (mode == 1) return evaluate(qd, ab, ab, baseOf(start3, end3, transB, rotB, transX, rotX), g, residuals);
        return evaluate(qd, baseOf(start1, end1, transX, rotX, transA, rotA), ab, ab, g, residuals);
    }

    template <class T>
    bool operator()(const T* qd, const T* rot0, const T* rot1, const T* rot2, const T* rot3, const T* trans0,
                    const T* trans1, const T* trans2, const T* trans3, const T* g, T* residuals) const {
        if (mode != 3) return false;
        return evaluate(qd, baseOf(start1, end1, trans0, rot0, trans1, rot1),
                        baseOf(start2, end2, trans1, rot1, trans2, rot2),
                        baseOf(start3, end3, trans2, rot2, trans3, rot3), g, residuals);
    }

private:
    template <class T>
    static InterpolatedPoseT<T> baseOf(long long start, long long end, const T* startT, const T* startQ, const T* endT,
                                       const T* endQ) {
        return InterpolatedPoseT<T>(start, TrafoT<T>(startT, startQ), end, TrafoT<T>(endT, endQ), 0);
    }

    template <class T>
    bool evaluate(const T* qd, const InterpolatedPoseT<T>& base1, const InterpolatedPoseT<T>& base2,
                  const InterpolatedPoseT<T>& base3, const T* g, T* residuals) const {
        const TrafoT<T> s1 = pose1.sampleRelativeTo(base1, time1);
        const TrafoT<T> s2 = pose2.sampleRelativeTo(base2, time2);
        const TrafoT<T> s3 = pose3.sampleRelativeTo(base3, time3);
        measurement.evaluate(AccelerationCostFunction3D::quaternion(qd), s2.rotation, s1.translation, s2.translation,
                             s3.translation, g[0], residuals);
        return true;
    }
};

// The interpolation blocks of the interpolated acceleration residual for the six border
// times, each shared pose once (see InterpolatedAccelerationCostFunction3D for the layouts).
// transUpper1 and transLower3 are never used: the borders of the second time's interval
// stand in for them. Throws as determineMode does.
std::vector<double*> SelectVariablesForInterpolatedAccelerationCostFunction(
    long long start1, long long end1, long long start2, long long end2, long long start3, long long end3,
    double* rotLower1, double* rotLower2, double* rotUpper2, double* rotUpper3, double* transLower1,
    double* transUpper1, double* transLower2, double* transUpper2, double* transLower3, double* transUpper3);

}  // namespace Ux::Ambula

#pragma once
// Residual functors that tie measured points and targets together: points on planes and
// spheres (free targets or targets of a rigid set, with the node pose interpolated between
// two pose variables or taken from one), plane-to-plane angles and sphere-to-reference
// distances.
//
// Notation: a pose T = (t, q) maps p to R(q) p + t; T_a T_b applies T_b first. D is the
// device transform (device frame to platform), N the node pose at the measurement time
// (platform to world), S the pose of a set of targets (set frame to world). A plane is
// (n, d) with n.x = d. Parameter blocks are translation (3) and quaternion (4, x y z w).
//
// Every functor has one templated call operator over raw parameter blocks, evaluated on
// double and on ceres::Jet<double, N> with N the sum of its block sizes; the two compute the
// same formula and allocate nothing. The cost objects are made by makeCostFunction
// (PointResiduals.cpp, which keeps the dual-number instantiations in one place); the point
// terms have one residual per point.
//
// The set variants and the cached plane variants hold pointers into the BundlerVariables
// (and BundlerVariablesCache) they were made for: such a cost object is valid only inside
// the problem built over those objects.

#include <ceres/ceres.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <type_traits>
#include <vector>

#include "ambula/bundler/BundlerVariables.h"
#include "ambula/foundation/InterpolatedPoseInterval.h"
#include "ambula/foundation/InterpolatedPoseT.h"
#include "ambula/foundation/SetOfTargets.h"
#include "ambula/foundation/TrafoT.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace point_residuals {

template <class T>
using Vector3 = Eigen::Matrix<T, 3, 1>;
template <class T>
using Vector4 = Eigen::Matrix<T, 4, 1>;

// The first n values of a parameter block as a vector.
template <int n, class T>
Eigen::Matrix<T, n, 1> fromBlock(const T* block) {
    return Eigen::Map<const Eigen::Matrix<T, n, 1>>(block);
}

// N at `time` from the two border pose variables: the border poses form the base
// description (lowerTime to upperTime), and nodePoses (the packed poses the borders
// correct, or the identity description) is sampled relative to it.
template <class T>
TrafoT<T> interpolatedNodePose(const InterpolatedPoseT<double>& nodePoses, long long time, long long lowerTime,
                               long long upperTime, const T* lowerT, const T* lowerQ, const T* upperT,
                               const T* upperQ) {
    const InterpolatedPoseT<T> base(lowerTime, TrafoT<T>(lowerT, lowerQ), upperTime, TrafoT<T>(upperT, upperQ), 0);
    return nodePoses.sampleRelativeTo(base, time);
}

// N at `time` from the shared interval of the pose-interpolation cache, into node, which
// holds the identity (default construction). On dual numbers the interval writes its
// analytic Jacobians with respect to the two border blocks into the slots (start rotation,
// end rotation, start translation, end translation); all other slots stay zero, so the
// border blocks themselves are not read.
template <class T>
bool cachedNodePose(const InterpolatedPoseInterval_TimeInt& cache, long long time, const std::array<int, 4>& slots,
                    TrafoT<T>& node) {
    const double x = TimeConversion::getInterpolationFraction(cache.start, cache.end, time);
    return cache.interval(x, slots[0], slots[1], slots[2], slots[3], node);
}

// The node pose of an interpolated plane functor F: from the cache when it has one. node
// holds the identity.
template <class F, class T>
bool planeTermNodePose(const F& f, const T* lowerT, const T* lowerQ, const T* upperT, const T* upperQ,
                       TrafoT<T>& node) {
    if (f.poseInterpolationCache) return cachedNodePose(*f.poseInterpolationCache, f.time, f.derivativeSlots, node);
    node = interpolatedNodePose(f.nodePoses, f.time, f.lowerTime, f.upperTime, lowerT, lowerQ, upperT, upperQ);
    return true;
}

// The poses below are built from parameter blocks, so they are valid; the loops over the
// points are the inner loop of every evaluation and touch each point with constants only.

// m . p + c for a constant point p. On dual numbers the derivative parts are combined in
// one pass, without a temporary dual number per product and sum.
template <class T>
T dotPlus(const T& m0, const T& m1, const T& m2, const Eigen::Vector3d& p, const T& c) {
    if constexpr (std::is_same<T, double>::value) {
        return m0 * p[0] + m1 * p[1] + m2 * p[2] + c;
    } else {
        T r;
        r.a = m0.a * p[0] + m1.a * p[1] + m2.a * p[2] + c.a;
        r.v = m0.v * p[0] + m1.v * p[1] + m2.v * p[2] + c.v;
        return r;
    }
}

// r_i = weight (n . T(p_i) - d) = m . p_i + c with m = weight R(q)^T n = weight R(q*) n and
// c = weight (n . t - d), computed once for all points (R(q*) = R(q)^T for any q).
template <class T>
void planeDistances(const Vector4<T>& plane, const TrafoT<T>& pose, const std::vector<Eigen::Vector3d>& points,
                    double weight, T* residuals) {
    const Vector3<T> n = plane.template head<3>();
    const Eigen::Quaternion<T> conjugate(pose.rotation.w(), -pose.rotation.x(), -pose.rotation.y(), -pose.rotation.z());
    const Vector3<T> m = T(weight) * TrafoT<T>::rotate(conjugate, n);
    const T c = T(weight) * (n.dot(pose.translation) - plane[3]);
    for (std::size_t i = 0; i < points.size(); ++i) {
        residuals[i] = dotPlus(m[0], m[1], m[2], points[i], c);
    }
}

// [a]x, the matrix of the cross product a x v.
inline Eigen::Matrix3d crossMatrix(const Eigen::Vector3d& a) {
    Eigen::Matrix3d m;
    m << 0.0, -a[2], a[1], a[2], 0.0, -a[0], -a[1], a[0], 0.0;
    return m;
}

// Derivatives of TrafoT's rotation formula r = v + w c + u x c, c = 2 u x v, as a
// polynomial in q = (u, w) and v (also for q not of unit length):
//   dr/du = -2 w [v]x - [c]x - 2 [u]x [v]x,  dr/dw = c,  dr/dv = I + 2 w [u]x + 2 [u]x [u]x.
// Columns of dq: x, y, z, w.
inline void rotationFormulaJacobians(const Eigen::Quaterniond& q, const Eigen::Vector3d& v,
                                     Eigen::Matrix<double, 3, 4>& dq, Eigen::Matrix3d& dv) {
    const Eigen::Vector3d u = q.vec();
    const Eigen::Vector3d c = 2.0 * u.cross(v);
    const Eigen::Matrix3d ux = crossMatrix(u), vx = crossMatrix(v);
    dq.leftCols<3>() = -2.0 * q.w() * vx - crossMatrix(c) - 2.0 * ux * vx;
    dq.col(3) = c;
    dv = Eigen::Matrix3d::Identity() + 2.0 * q.w() * ux + 2.0 * ux * ux;
}

// Derivatives of TrafoT's Hamilton product a b with respect to a and to b (rows and columns
// x, y, z, w).
inline void productJacobians(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b, Eigen::Matrix4d& da,
                             Eigen::Matrix4d& db) {
    da << b.w(), b.z(), -b.y(), b.x(),  //
        -b.z(), b.w(), b.x(), b.y(),    //
        b.y(), -b.x(), b.w(), b.z(),    //
        -b.x(), -b.y(), -b.z(), b.w();
    db << a.w(), -a.z(), a.y(), a.x(),  //
        a.z(), a.w(), -a.x(), a.y(),    //
        -a.y(), a.x(), a.w(), a.z(),    //
        -a.x(), -a.y(), -a.z(), a.w();
}

template <class T>
Eigen::Quaterniond valueOf(const Eigen::Quaternion<T>& q) {
    return Eigen::Quaterniond(q.w().a, q.x().a, q.y().a, q.z().a);
}

template <class T>
Eigen::Vector3d valueOf(const Vector3<T>& v) {
    return Eigen::Vector3d(v[0].a, v[1].a, v[2].a);
}

// The derivative parts of the slots [first, first + size) of dual numbers, one row each.
template <int first, int size, int rows, class T>
Eigen::Matrix<double, rows, size> slotRows(const Eigen::Matrix<T, rows, 1>& x) {
    Eigen::Matrix<double, rows, size> d;
    for (int i = 0; i < rows; ++i) d.row(i) = x[i].v.template segment<size>(first).transpose();
    return d;
}

// planeDistances(plane, node D, ...) for the cached plane terms. Their dual numbers carry
// derivatives in three groups of slots: the plane's in [0, planeSlots) (its block, or the
// pose of its set), the device's in the next 7 (its translation and rotation blocks) and the
// node pose's in the 14 after (the cached interval writes its Jacobians there, Ceres' seeds
// of the two border blocks). Differentiating the composition and the plane's rotation in
// the full dual numbers costs dozens of products of 25 or 28 components per term; here the
// four per-term quantities
//   q = q_N q_D,  m = weight R(q*) n,  t = t_N + R(q_N) t_D,  c = weight (n . t - d)
// (r_i = m . p_i + c) are differentiated by hand with respect to the values they are made
// of, and each group's Jacobian is applied to that group's slots only (chain rule):
//   G = [L_plane U_plane | L_device U_device | L_node U_node],  4 x (planeSlots + 21).
// Each point then costs dr_i = G^T (p_i, 1). Values follow the same formulas as
// planeDistances on the composed pose; derivatives agree with differentiating that in full
// to rounding.
template <int planeSlots, class T>
void composedPlaneDistances(const Vector4<T>& plane, const TrafoT<T>& node, const TrafoT<T>& device,
                            const std::vector<Eigen::Vector3d>& points, double weight, T* residuals) {
    if constexpr (std::is_same<T, double>::value) {
        planeDistances(plane, node * device, points, weight, residuals);
    } else {
        constexpr int dim = T::DIMENSION;
        constexpr int deviceSlot = planeSlots, nodeSlot = planeSlots + 7;
        static_assert(nodeSlot + 14 == dim, "plane, device and node slots fill the dual number");
        const Eigen::Quaterniond qN = valueOf(node.rotation), qD = valueOf(device.rotation);
        const Eigen::Vector3d tN = valueOf(node.translation), tD = valueOf(device.translation);
        const Eigen::Vector3d n(plane[0].a, plane[1].a, plane[2].a);

        // q = q_N q_D.
        const Eigen::Quaterniond q = TrafoT<double>::multiply(qN, qD);
        Eigen::Matrix4d dqdqN, dqdqD;
        productJacobians(qN, qD, dqdqN, dqdqD);

        // m = weight R(q*) n; the conjugate negates x, y, z.
        const Eigen::Quaterniond conjugate(q.w(), -q.x(), -q.y(), -q.z());
        const Eigen::Vector3d m = weight * TrafoT<double>::rotate(conjugate, n);
        Eigen::Matrix<double, 3, 4> dmdq;
        Eigen::Matrix3d dmdn;
        rotationFormulaJacobians(conjugate, n, dmdq, dmdn);
        dmdq.leftCols<3>() *= -weight;
        dmdq.col(3) *= weight;
        dmdn *= weight;

        // t = t_N + R(q_N) t_D.
        const Eigen::Vector3d t = tN + TrafoT<double>::rotate(qN, tD);
        Eigen::Matrix<double, 3, 4> dtdqN;
        Eigen::Matrix3d dtdtD;
        rotationFormulaJacobians(qN, tD, dtdqN, dtdtD);
        const double c = weight * (n.dot(t) - plane[3].a);

        // The groups' Jacobians L; rows m (3) and c. Plane columns n, d; device columns
        // t_D, q_D; node columns q_N, t_N.
        Eigen::Matrix4d lPlane = Eigen::Matrix4d::Zero();
        lPlane.topLeftCorner<3, 3>() = dmdn;
        lPlane.block<1, 3>(3, 0) = weight * t.transpose();
        lPlane(3, 3) = -weight;
        Eigen::Matrix<double, 4, 7> lDevice = Eigen::Matrix<double, 4, 7>::Zero();
        lDevice.block<1, 3>(3, 0) = weight * n.transpose() * dtdtD;
        lDevice.block<3, 4>(0, 3) = dmdq * dqdqD;
        Eigen::Matrix<double, 4, 7> lNode;
        lNode.block<3, 4>(0, 0) = dmdq * dqdqN;
        lNode.block<1, 4>(3, 0) = weight * n.transpose() * dtdqN;
        lNode.block<3, 3>(0, 4).setZero();
        lNode.block<1, 3>(3, 4) = weight * n.transpose();

        Eigen::Matrix<double, 7, 7> uDevice;
        uDevice.topRows<3>() = slotRows<deviceSlot, 7>(device.translation);
        uDevice.bottomRows<4>() = slotRows<deviceSlot, 7>(device.rotation.coeffs());
        Eigen::Matrix<double, 7, 14> uNode;
        uNode.topRows<4>() = slotRows<nodeSlot, 14>(node.rotation.coeffs());
        uNode.bottomRows<3>() = slotRows<nodeSlot, 14>(node.translation);

        // G^T, column k the derivative of m_k (k < 3) or of c (k = 3).
        Eigen::Matrix<double, dim, 4> g;
        g.template topRows<planeSlots>().noalias() = (lPlane * slotRows<0, planeSlots>(plane)).transpose();
        g.template middleRows<7>(deviceSlot).noalias() = (lDevice * uDevice).transpose();
        g.template bottomRows<14>().noalias() = (lNode * uNode).transpose();

        for (std::size_t i = 0; i < points.size(); ++i) {
            const Eigen::Vector3d& p = points[i];
            residuals[i].a = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + c;
            residuals[i].v = g.col(0) * p[0] + g.col(1) * p[1] + g.col(2) * p[2] + g.col(3);
        }
    }
}

// R(q) as a matrix: the same polynomial in q as TrafoT's rotation formula, also for a
// quaternion that is not of unit length.
template <class T>
Eigen::Matrix<T, 3, 3> rotationMatrix(const Eigen::Quaternion<T>& q) {
    const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
    const T two(2);
    Eigen::Matrix<T, 3, 3> r;
    r << T(1) - two * (y * y + z * z), two * (x * y - w * z), two * (x * z + w * y),  //
        two * (x * y + w * z), T(1) - two * (x * x + z * z), two * (y * z - w * x),   //
        two * (x * z - w * y), two * (y * z + w * x), T(1) - two * (x * x + y * y);
    return r;
}

// r_i = weight (|T(p_i) - c| - r), with T(p_i) - c = R p_i + (t - c).
template <class T>
void sphereDistances(const Vector3<T>& centre, const T& radius, const TrafoT<T>& pose,
                     const std::vector<Eigen::Vector3d>& points, double weight, T* residuals) {
    using std::sqrt;
    const Eigen::Matrix<T, 3, 3> r = rotationMatrix(pose.rotation);
    const Vector3<T> offset = pose.translation - centre;
    for (std::size_t i = 0; i < points.size(); ++i) {
        Vector3<T> d;
        for (int k = 0; k < 3; ++k) d[k] = dotPlus(r(k, 0), r(k, 1), r(k, 2), points[i], offset[k]);
        residuals[i] = T(weight) * (sqrt(d.squaredNorm()) - radius);
    }
}

template <class T>
Vector4<T> planeOfSet(const SetOfTargets& targets, int planeId, const T* setT, const T* setQ) {
    return targets.getTransformedPlane<T>(planeId, TrafoT<T>(setT, setQ));
}

template <class T>
Vector3<T> sphereCentreOfSet(const SetOfSpheres& spheres, int sphereId, const T* setT, const T* setQ) {
    return TrafoT<T>(setT, setQ) * spheres.getSphere(sphereId).center.template cast<T>();
}

}  // namespace point_residuals

// ---------------------------------------------------------------------------------------
// Points on a plane: r_i = weight (n . (N D)(p_i) - d).

// Free plane, N interpolated. Blocks: plane, device (t, q), lower (t, q), upper (t, q).
struct PointsToPlaneDistanceCostFunction {
    std::vector<Eigen::Vector3d> points;  // in the device frame
    long long time;                       // interpolation time
    long long lowerTime;                  // time of the lower border
    long long upperTime;                  // time of the upper border
    double weight;
    InterpolatedPoseT<double> nodePoses;  // packed poses the borders correct, or the identity description
    const InterpolatedPoseInterval_TimeInt* poseInterpolationCache;  // null: interpolate from the blocks
    std::array<int, 4> derivativeSlots;  // first slots of lower q, upper q, lower t, upper t

    static constexpr std::array<int, 4> slots() { return {14, 21, 11, 18}; }

    template <class T>
    bool operator()(const T* plane, const T* deviceT, const T* deviceQ, const T* lowerT, const T* lowerQ,
                    const T* upperT, const T* upperQ, T* residuals) const {
        TrafoT<T> node;
        if (!point_residuals::planeTermNodePose(*this, lowerT, lowerQ, upperT, upperQ, node)) return false;
        const TrafoT<T> device(deviceT, deviceQ);
        if (poseInterpolationCache) {
            point_residuals::composedPlaneDistances<4>(point_residuals::fromBlock<4>(plane), node, device, points,
                                                       weight, residuals);
        } else {
            point_residuals::planeDistances(point_residuals::fromBlock<4>(plane), node * device, points, weight,
                                            residuals);
        }
        return true;
    }
};

// Plane of a set, N interpolated. Blocks: set (t, q), device, lower, upper.
struct PointsToSetOfPlanesDistanceCostFunction {
    std::vector<Eigen::Vector3d> points;
    long long time;
    long long lowerTime;
    long long upperTime;
    double weight;
    InterpolatedPoseT<double> nodePoses;
    const InterpolatedPoseInterval_TimeInt* poseInterpolationCache;
    std::array<int, 4> derivativeSlots;
    const BundlerVariables::SetOfTargetsWithPose* setOfTargets;
    int planeId;

    static constexpr std::array<int, 4> slots() { return {17, 24, 14, 21}; }

    template <class T>
    bool operator()(const T* setT, const T* setQ, const T* deviceT, const T* deviceQ, const T* lowerT, const T* lowerQ,
                    const T* upperT, const T* upperQ, T* residuals) const {
        TrafoT<T> node;
        if (!point_residuals::planeTermNodePose(*this, lowerT, lowerQ, upperT, upperQ, node)) return false;
        const TrafoT<T> device(deviceT, deviceQ);
        const point_residuals::Vector4<T> plane =
            point_residuals::planeOfSet(setOfTargets->targets, planeId, setT, setQ);
        if (poseInterpolationCache) {
            point_residuals::composedPlaneDistances<7>(plane, node, device, points, weight, residuals);
        } else {
            point_residuals::planeDistances(plane, node * device, points, weight, residuals);
        }
        return true;
    }
};

// Free plane, N = U nodeOffset with U the one pose variable. Blocks: plane, device, upper.
struct StationaryPointsToPlaneDistanceCostFunction {
    std::vector<Eigen::Vector3d> points;
    double weight;
    TrafoT<double> nodeOffset;  // the packed pose the variable corrects, or the identity

    template <class T>
    bool operator()(const T* plane, const T* deviceT, const T* deviceQ, const T* upperT, const T* upperQ,
                    T* residuals) const {
        const TrafoT<T> pose = TrafoT<T>(upperT, upperQ) * nodeOffset.cast<T>() * TrafoT<T>(deviceT, deviceQ);
        point_residuals::planeDistances(point_residuals::fromBlock<4>(plane), pose, points, weight, residuals);
        return true;
    }
};

// Plane of a set, N = U nodeOffset. Blocks: set, device, upper.
struct StationaryPointsToSetOfPlanesDistanceCostFunction {
    std::vector<Eigen::Vector3d> points;
    double weight;
    TrafoT<double> nodeOffset;
    const BundlerVariables::SetOfTargetsWithPose* setOfTargets;
    int planeId;

    template <class T>
    bool operator()(const T* setT, const T* setQ, const T* deviceT, const T* deviceQ, const T* upperT, const T* upperQ,
                    T* residuals) const {
        const TrafoT<T> pose = TrafoT<T>(upperT, upperQ) * nodeOffset.cast<T>() * TrafoT<T>(deviceT, deviceQ);
        point_residuals::planeDistances(point_residuals::planeOfSet(setOfTargets->targets, planeId, setT, setQ), pose,
                                        points, weight, residuals);
        return true;
    }
};

// ---------------------------------------------------------------------------------------
// Points on a sphere: r_i = weight (|(N D)(p_i) - c| - r). The node pose is always
// interpolated from the blocks (no cache).

// Free sphere, N interpolated. Blocks: centre, radius, device, lower, upper.
struct PointToSphereDistanceCostFunction {
    std::vector<Eigen::Vector3d> points;
    long long time;
    long long lowerTime;
    long long upperTime;
    double weight;
    InterpolatedPoseT<double> nodePoses;

    template <class T>
    bool operator()(const T* centre, const T* radius, const T* deviceT, const T* deviceQ, const T* lowerT,
                    const T* lowerQ, const T* upperT, const T* upperQ, T* residuals) const {
        const TrafoT<T> node = point_residuals::interpolatedNodePose(nodePoses, time, lowerTime, upperTime, lowerT,
                                                                     lowerQ, upperT, upperQ);
        point_residuals::sphereDistances(point_residuals::fromBlock<3>(centre), radius[0],
                                         node * TrafoT<T>(deviceT, deviceQ), points, weight, residuals);
        return true;
    }
};

// Sphere of a set: c = S(stored centre), r = the stored radius (not a variable).
// Blocks: set, device, lower, upper.
struct PointToSetOfSpheresDistanceCostFunction {
    std::vector<Eigen::Vector3d> points;
    long long time;
    long long lowerTime;
    long long upperTime;
    double weight;
    InterpolatedPoseT<double> nodePoses;
    const SetOfSpheres* sphereSet;
    int sphereId;

    template <class T>
    bool operator()(const T* setT, const T* setQ, const T* deviceT, const T* deviceQ, const T* lowerT, const T* lowerQ,
                    const T* upperT, const T* upperQ, T* residuals) const {
        const TrafoT<T> node = point_residuals::interpolatedNodePose(nodePoses, time, lowerTime, upperTime, lowerT,
                                                                     lowerQ, upperT, upperQ);
        point_residuals::sphereDistances(point_residuals::sphereCentreOfSet(*sphereSet, sphereId, setT, setQ),
                                         T(sphereSet->getSphere(sphereId).radius), node * TrafoT<T>(deviceT, deviceQ),
                                         points, weight, residuals);
        return true;
    }
};

// Free sphere, N = U nodeOffset. Blocks: centre, radius, device, upper.
struct StationaryPointsToSphereDistanceCostFunction {
    std::vector<Eigen::Vector3d> points;
    double weight;
    TrafoT<double> nodeOffset;

    template <class T>
    bool operator()(const T* centre, const T* radius, const T* deviceT, const T* deviceQ, const T* upperT,
                    const T* upperQ, T* residuals) const {
        const TrafoT<T> pose = TrafoT<T>(upperT, upperQ) * nodeOffset.cast<T>() * TrafoT<T>(deviceT, deviceQ);
        point_residuals::sphereDistances(point_residuals::fromBlock<3>(centre), radius[0], pose, points, weight,
                                         residuals);
        return true;
    }
};

// Sphere of a set, N = U nodeOffset. Blocks: set, device, upper.
struct StationaryPointsToSetOfSpheresDistanceCostFunction {
    std::vector<Eigen::Vector3d> points;
    double weight;
    TrafoT<double> nodeOffset;
    const SetOfSpheres* sphereSet;
    int sphereId;

    template <class T>
    bool operator()(const T* setT, const T* setQ, const T* deviceT, const T* deviceQ, const T* upperT, const T* upperQ,
                    T* residuals) const {
        const TrafoT<T> pose = TrafoT<T>(upperT, upperQ) * nodeOffset.cast<T>() * TrafoT<T>(deviceT, deviceQ);
        point_residuals::sphereDistances(point_residuals::sphereCentreOfSet(*sphereSet, sphereId, setT, setQ),
                                         T(sphereSet->getSphere(sphereId).radius), pose, points, weight, residuals);
        return true;
    }
};

// ---------------------------------------------------------------------------------------
// Plane angle: r = weight (n_s . n - cos(angle)), the normals used as stored.

// Blocks: shared plane, plane.
struct PlaneToSharedPlaneAngleCostFunction {
    double cosAngle;
    double weight;

    template <class T>
    bool operator()(const T* sharedPlane, const T* plane, T* residual) const {
        const point_residuals::Vector3<T> ns = point_residuals::fromBlock<3>(sharedPlane);
        const point_residuals::Vector3<T> n = point_residuals::fromBlock<3>(plane);
        residual[0] = T(weight) * (ns.dot(n) - T(cosAngle));
        return true;
    }
};

// The plane of a set moved by S. Blocks: shared plane, set.
struct SetOfPlaneToSharedPlaneAngleCostFunction {
    double cosAngle;
    double weight;
    const BundlerVariables::SetOfTargetsWithPose* setOfTargets;
    int planeId;

    template <class T>
    bool operator()(const T* sharedPlane, const T* setT, const T* setQ, T* residual) const {
        const point_residuals::Vector3<T> ns = point_residuals::fromBlock<3>(sharedPlane);
        const point_residuals::Vector3<T> n =
            point_residuals::planeOfSet(setOfTargets->targets, planeId, setT, setQ).template head<3>();
        residual[0] = T(weight) * (ns.dot(n) - T(cosAngle));
        return true;
    }
};

// ---------------------------------------------------------------------------------------
// Sphere to reference: r = weight (D(referencePoint) - c), x, y, z.

// Blocks: centre, device.
struct SphereToReferenceDistanceCostFunction {
    Eigen::Vector3d referencePoint;  // in the external-reference frame
    double weight;

    template <class T>
    bool operator()(const T* centre, const T* deviceT, const T* deviceQ, T* residuals) const {
        const point_residuals::Vector3<T> r = T(weight) * (TrafoT<T>(deviceT, deviceQ) * referencePoint.cast<T>() -
                                                           point_residuals::fromBlock<3>(centre));
        for (int i = 0; i < 3; ++i) residuals[i] = r[i];
        return true;
    }
};

// c = S(stored centre). Blocks: set, device.
struct SetOfSpheresToReferenceDistanceCostFunction {
    const SetOfSpheres* sphereSet;
    int sphereId;
    Eigen::Vector3d referencePoint;
    double weight;

    template <class T>
    bool operator()(const T* setT, const T* setQ, const T* deviceT, const T* deviceQ, T* residuals) const {
        const point_residuals::Vector3<T> r =
            T(weight) * (TrafoT<T>(deviceT, deviceQ) * referencePoint.cast<T>() -
                         point_residuals::sphereCentreOfSet(*sphereSet, sphereId, setT, setQ));
        for (int i = 0; i < 3; ++i) residuals[i] = r[i];
        return true;
    }
};

// The automatically differentiated cost objects (the caller owns them). The point terms
// get one residual per point.
ceres::CostFunction* makeCostFunction(PointsToPlaneDistanceCostFunction functor);
ceres::CostFunction* makeCostFunction(PointsToSetOfPlanesDistanceCostFunction functor);
ceres::CostFunction* makeCostFunction(StationaryPointsToPlaneDistanceCostFunction functor);
ceres::CostFunction* makeCostFunction(StationaryPointsToSetOfPlanesDistanceCostFunction functor);
ceres::CostFunction* makeCostFunction(PointToSphereDistanceCostFunction functor);
ceres::CostFunction* makeCostFunction(PointToSetOfSpheresDistanceCostFunction functor);
ceres::CostFunction* makeCostFunction(StationaryPointsToSphereDistanceCostFunction functor);
ceres::CostFunction* makeCostFunction(StationaryPointsToSetOfSpheresDistanceCostFunction functor);
ceres::CostFunction* makeCostFunction(PlaneToSharedPlaneAngleCostFunction functor);
ceres::CostFunction* makeCostFunction(SetOfPlaneToSharedPlaneAngleCostFunction functor);
ceres::CostFunction* makeCostFunction(SphereToReferenceDistanceCostFunction functor);
ceres::CostFunction* makeCostFunction(SetOfSpheresToReferenceDistanceCostFunction functor);

}  // namespace Ux::Ambula

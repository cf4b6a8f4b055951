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

// N at `time` from the shared interval of the pose-interpolation cache. On dual numbers the
// interval writes its analytic Jacobians with respect to the two border blocks into the
// slots (start rotation, end rotation, start translation, end translation); all other
// slots stay zero, so the border blocks themselves are not read.
template <class T>
bool cachedNodePose(const InterpolatedPoseInterval_TimeInt& cache, long long time, const std::array<int, 4>& slots,
                    TrafoT<T>& node) {
    const double x = TimeConversion::getInterpolationFraction(cache.start, cache.end, time);
    node = TrafoT<T>::identity();
    return cache.interval(x, slots[0], slots[1], slots[2], slots[3], node);
}

// The node pose of an interpolated plane functor F: from the cache when it has one.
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
        point_residuals::planeDistances(point_residuals::fromBlock<4>(plane), node * TrafoT<T>(deviceT, deviceQ),
                                        points, weight, residuals);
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
        point_residuals::planeDistances(point_residuals::planeOfSet(setOfTargets->targets, planeId, setT, setQ),
                                        node * TrafoT<T>(deviceT, deviceQ), points, weight, residuals);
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

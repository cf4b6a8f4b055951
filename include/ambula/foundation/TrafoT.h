#pragma once
// TrafoT<T>: the rigid transform of the whole library (node poses, device transforms,
// poses of target sets, poses inside residuals).
//
// A transform maps a point p of its source frame to R(q) p + t in its target frame; the
// composition a * b applies b first. The quaternion is stored x, y, z, w (Eigen's coeffs()
// order; note that Eigen's constructor takes w first), multiplied with the Hamilton
// product and never normalised here. `valid` marks whether the transform holds a usable
// value: composition keeps it only if both operands have it, applying an invalid transform
// gives the zero vector, and inverse, interpolation, cast and the value constructors always
// give a valid transform.
//
// Every operation is a small allocation-free template over the scalar: double, float and
// ceres::Jet<double, N> (tests on dual numbers take their branch from the value part).

#include <cmath>
#include <limits>
#include <type_traits>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace mapping {
template <class T>
struct Rigid3;
}

template <class T>
struct TrafoT {
    using Scalar = T;
    using Vector3 = Eigen::Matrix<T, 3, 1>;
    using Quaternion = Eigen::Quaternion<T>;
    using Pose2D = Eigen::Transform<T, 2, Eigen::Isometry>;

    Vector3 translation;
    Quaternion rotation;  // coefficients x, y, z, w
    bool valid;

    // The identity: translation 0, rotation (0, 0, 0, 1), valid.
    TrafoT() : translation(Vector3::Zero()), rotation(T(1), T(0), T(0), T(0)), valid(true) {}
    TrafoT(const Vector3& t, const Quaternion& q, bool isValid) : translation(t), rotation(q), valid(isValid) {}
    // From the parameter blocks of a pose variable: 3 values x, y, z and 4 values x, y, z, w.
    TrafoT(const T* translationBlock, const T* rotationBlock)
        : translation(translationBlock[0], translationBlock[1], translationBlock[2]),
          rotation(rotationBlock[3], rotationBlock[0], rotationBlock[1], rotationBlock[2]), valid(true) {}
    // From the SLAM wrapper's transform (TrafoT<double> only): translation and quaternion
    // x, y, z, w copied unchanged, the validity as given. A template, so that this header
    // needs only the wrapper's name; the caller, who holds a Rigid3, has its definition.
    template <class Rigid, class = std::enable_if_t<std::is_same<T, double>::value &&
                                                    std::is_same<Rigid, mapping::Rigid3<double>>::value>>
    TrafoT(const Rigid& rigid, bool isValid)
        : translation(rigid.translation.x, rigid.translation.y, rigid.translation.z),
          rotation(rigid.rotation.w, rigid.rotation.x, rigid.rotation.y, rigid.rotation.z),  // Eigen: w first
          valid(isValid) {}

    static TrafoT identity() { return TrafoT(); }

    // |q0 . q1| at or above this (1 - 2^-52, one minus the double machine epsilon, not 1)
    // blends two rotations linearly instead of spherically, as Eigen's slerp does.
    static constexpr double slerpLinearThreshold = 1.0 - std::numeric_limits<double>::epsilon();

    // R(q) v for a unit quaternion: c = 2 (u x v); v + w c + u x c.
    static Vector3 rotate(const Quaternion& q, const Vector3& v) {
        const Vector3 u = q.vec();
        const Vector3 c = T(2) * u.cross(v);
        return v + q.w() * c + u.cross(c);
    }

    // Hamilton product a * b, coefficient by coefficient.
    static Quaternion multiply(const Quaternion& a, const Quaternion& b) {
        return Quaternion(a.w() * b.w() - a.x() * b.x() - a.y() * b.y() - a.z() * b.z(),   // w
                          a.w() * b.x() + a.x() * b.w() + a.y() * b.z() - a.z() * b.y(),   // x
                          a.w() * b.y() - a.x() * b.z() + a.y() * b.w() + a.z() * b.x(),   // y
                          a.w() * b.z() + a.x() * b.y() - a.y() * b.x() + a.z() * b.w());  // z
    }

    // The conjugate rotation with the inverse-rotated negated translation; always valid.
    TrafoT inverse() const {
        const Quaternion conj(rotation.w(), -rotation.x(), -rotation.y(), -rotation.z());
        return TrafoT(-rotate(conj, translation), conj, true);
    }

    // Linear in translation and spherical (Eigen's slerp rule) in rotation; always valid.
    // x enters as a constant; on dual numbers the derivatives flow through theta.
    TrafoT interpolate(const TrafoT& b, double x) const {
        using std::acos;
        using std::sin;
        const T d = rotation.coeffs().dot(b.rotation.coeffs());
        const T absD = d < T(0) ? T(-d) : d;
        T s0, s1;
        if (absD >= T(slerpLinearThreshold)) {
            s0 = T(1.0 - x);
            s1 = T(x);
        } else {
            const T theta = acos(absD);
            const T sinTheta = sin(theta);
            s0 = sin(T(1.0 - x) * theta) / sinTheta;
            s1 = sin(T(x) * theta) / sinTheta;
        }
        if (!(d >= T(0))) s1 = -s1;  // the shorter arc; NaN flips too
        Quaternion q;
        q.coeffs() = s0 * rotation.coeffs() + s1 * b.rotation.coeffs();
        return TrafoT(translation + (b.translation - translation) * T(x), q, true);
    }

    // Every coefficient converted (dual numbers get zero derivative parts); always valid.
    template <class U>
    TrafoT<U> cast() const {
        typename TrafoT<U>::Quaternion q;
        q.coeffs() = rotation.coeffs().template cast<U>();
        return TrafoT<U>(translation.template cast<U>(), q, true);
    }

    // The planar pose: yaw of the rotated x axis and the translation's x and y.
    Pose2D toPose2D() const {
        using std::atan2;
        using std::cos;
        using std::sin;
        const T& x = rotation.x();
        const T& y = rotation.y();
        const T& z = rotation.z();
        const T& w = rotation.w();
        const T ex = T(1) - T(2) * (y * y + z * z);
        const T ey = T(2) * (x * y + w * z);
        const T yaw = atan2(ey, ex);
        const T c = cos(yaw);
        const T s = sin(yaw);
        Pose2D pose = Pose2D::Identity();
        pose.matrix()(0, 0) = c;
        pose.matrix()(0, 1) = -s;
        pose.matrix()(1, 0) = s;
        pose.matrix()(1, 1) = c;
        pose.matrix()(0, 2) = translation.x();
        pose.matrix()(1, 2) = translation.y();
        return pose;
    }
};

// a * b: b first, then a; valid only if both are.
template <class T>
TrafoT<T> operator*(const TrafoT<T>& a, const TrafoT<T>& b) {
    return TrafoT<T>(a.translation + TrafoT<T>::rotate(a.rotation, b.translation),
                     TrafoT<T>::multiply(a.rotation, b.rotation), a.valid && b.valid);
}

// a * p: R(q) p + t, or the zero vector (derivatives included) when a is invalid.
template <class T, class Derived>
Eigen::Matrix<T, 3, 1> operator*(const TrafoT<T>& a, const Eigen::MatrixBase<Derived>& p) {
    static_assert(std::is_same<typename Derived::Scalar, T>::value,
                  "convert the point to the transform's scalar type first");
    if (!a.valid) return Eigen::Matrix<T, 3, 1>::Zero();
    return TrafoT<T>::rotate(a.rotation, p.eval()) + a.translation;
}

// The plane {x : n.x = d} through p as (n, d) with d = +n.p.
template <class T>
Eigen::Matrix<T, 4, 1> hessianPlane(const Eigen::Matrix<T, 3, 1>& n, const Eigen::Matrix<T, 3, 1>& p) {
    return Eigen::Matrix<T, 4, 1>(n.x(), n.y(), n.z(), n.dot(p));
}

using Trafo = TrafoT<double>;

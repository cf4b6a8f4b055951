#pragma once
// Circle3<T, Info>: a circle in 3D (centre, unit normal of its plane, radius) with a payload.
//
// Payloads: EmptyCircleInfo (nothing), Circle3Fit::FitInfo (the statistics of a fit) and
// Info (a circle found in a scan column: column, rows, fit statistics, time).
//
// Distances of a point p from the circle line (c, n, r): with h = (p - c) . n the height
// above the plane and s = |p - c - h n| - r the radial offset in the plane,
//   squaredDistance = h^2 + s^2,
//   signedDistance  = sqrt(h^2 + s^2), negative when s < 0 (p inside the circle's cylinder).
//
// The circle through three points a, b, c: u = b - a, v = c - a, n = u x v,
//   centre = a + (|v|^2 (n x u) + |u|^2 (v x n)) / (2 |n|^2), radius = |centre - a|,
// normal n / |n|. For collinear points |n| = 0: the construction fails, the centre and the
// radius are not finite and the normal stays unnormalised; users reject such circles (for
// instance by a radius bound, which a non-finite radius never passes).

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace Ux::Ambula {

struct EmptyCircleInfo {};

template <class T, class InfoT = EmptyCircleInfo>
struct Circle3 {
    using Vector3 = Eigen::Matrix<T, 3, 1>;

    Vector3 center = Vector3::Zero();
    Vector3 normal = Vector3::UnitZ();
    T radius = T(0);
    InfoT info{};

    Circle3() = default;
    Circle3(const Vector3& c, const Vector3& n, T r, const InfoT& i = InfoT{})
        : center(c), normal(n), radius(r), info(i) {}
    // The circle through exactly three points; throws Ux::InternalErrorException
    // "Circle3d can only be initialized by exactly 3 points. Given: <n>" otherwise.
    explicit Circle3(const std::vector<Vector3>& points);

    T squaredDistance(const Vector3& p) const {
        const Vector3 d = p - center;
        const T h = d.dot(normal);
        const T s = (d - h * normal).norm() - radius;
        return h * h + s * s;
    }
    T signedDistance(const Vector3& p) const {
        const Vector3 d = p - center;
        const T h = d.dot(normal);
        const T s = (d - h * normal).norm() - radius;
        const T distance = std::sqrt(h * h + s * s);
        return s < T(0) ? -distance : distance;
    }
};

// The circle through a, b and c into `circle` (its payload untouched); false for collinear
// points, which leave a circle with non-finite centre and radius.
template <class T, class InfoT>
bool circleThroughThreePoints(const Eigen::Matrix<T, 3, 1>& a, const Eigen::Matrix<T, 3, 1>& b,
                              const Eigen::Matrix<T, 3, 1>& c, Circle3<T, InfoT>& circle) {
    const Eigen::Matrix<T, 3, 1> u = b - a;
    const Eigen::Matrix<T, 3, 1> v = c - a;
    const Eigen::Matrix<T, 3, 1> n = u.cross(v);
    const T n2 = n.squaredNorm();
    circle.center = a + (v.squaredNorm() * n.cross(u) + u.squaredNorm() * v.cross(n)) / (T(2) * n2);
    circle.radius = (circle.center - a).norm();
    if (n2 > T(0)) {
        circle.normal = n / std::sqrt(n2);
        return true;
    }
    circle.normal = n;
    return false;
}

// The algebraic least-squares circle of 2D points (Kasa fit): centre (cx, cy, 0), normal
// (0, 0, 1), radius the mean distance of the points from the centre. No check of the
// determinant: fewer than three points, or collinear ones, give non-finite values.
template <class T>
Circle3<T, EmptyCircleInfo> Circle2Fit(const std::vector<Eigen::Matrix<T, 2, 1>>& points);

extern template struct Circle3<float, EmptyCircleInfo>;
extern template struct Circle3<double, EmptyCircleInfo>;
extern template Circle3<float, EmptyCircleInfo> Circle2Fit<float>(const std::vector<Eigen::Matrix<float, 2, 1>>&);
extern template Circle3<double, EmptyCircleInfo> Circle2Fit<double>(const std::vector<Eigen::Matrix<double, 2, 1>>&);

}  // namespace Ux::Ambula

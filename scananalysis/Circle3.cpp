/*
 * Builds a circle in space from exactly three points, and fits a circle to points in a plane. Both
 * are templates over the scalar type, with their bodies here and instantiated at the end for float
 * and double.
 */
#include "ambula/scananalysis/Circle3.h"

#include "ambula/foundation/InternalError.h"

namespace Ux::Ambula {

namespace {
// Has no general definition, so a new scalar type needs its own specialisation as well as the
// instantiations below.
template <class T>
const wchar_t* constructorName();
template <>
const wchar_t* constructorName<float>() {
    return L"Ux::Ambula::Circle3<float,struct Ux::Ambula::EmptyCircleInfo>::Circle3";
}
template <>
const wchar_t* constructorName<double>() {
    return L"Ux::Ambula::Circle3<double,struct Ux::Ambula::EmptyCircleInfo>::Circle3";
}
}  // namespace

template <class T, class InfoT>
Circle3<T, InfoT>::Circle3(const std::vector<Vector3>& points) {
    if (points.size() != 3) {
        Kv_1_1::String message(L"Circle3d can only be initialized by exactly 3 points. Given: ");
        message << static_cast<unsigned long long>(points.size());
        throwInternalError(message, constructorName<T>(), "Circle3", 43);
    }
    circleThroughThreePoints(points[0], points[1], points[2], *this);
}

// Algebraic least-squares fit: the sums give two linear equations for the centre, solved by
// Cramer's rule, and the radius is the mean distance to it. It needs at least three points that
// are not on one line, otherwise det is 0. For (2,0), (0,0), (1,1), (1,-1), A = C = D = 8 and B =
// E = 0, so the centre is (1,0) and the radius 1.
template <class T>
Circle3<T, EmptyCircleInfo> Circle2Fit(const std::vector<Eigen::Matrix<T, 2, 1>>& points) {
    T sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, sxxx = 0, syyy = 0, sxyy = 0, sxxy = 0;
    for (const auto& p : points) {
        const T x = p.x(), y = p.y();
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
        sxxx += x * x * x;
        syyy += y * y * y;
        sxyy += x * y * y;
        sxxy += x * x * y;
    }
    const T n = static_cast<T>(points.size());
    const T A = n * sxx - sx * sx;
    const T B = n * sxy - sx * sy;
    const T C = n * syy - sy * sy;
    const T D = T(0.5) * (n * sxyy - sx * syy + n * sxxx - sx * sxx);
    const T E = T(0.5) * (n * sxxy - sy * sxx + n * syyy - sy * syy);
    const T det = A * C - B * B;
    const T cx = (D * C - B * E) / det;
    const T cy = (A * E - B * D) / det;
    T radius = 0;
    for (const auto& p : points) radius += std::sqrt((p.x() - cx) * (p.x() - cx) + (p.y() - cy) * (p.y() - cy));
    radius /= n;
    // The plane circle is placed in space at z = 0, facing along +Z.
    return Circle3<T, EmptyCircleInfo>(Eigen::Matrix<T, 3, 1>(cx, cy, T(0)), Eigen::Matrix<T, 3, 1>::UnitZ(), radius);
}

template struct Circle3<float, EmptyCircleInfo>;
template struct Circle3<double, EmptyCircleInfo>;
template Circle3<float, EmptyCircleInfo> Circle2Fit<float>(const std::vector<Eigen::Matrix<float, 2, 1>>&);
template Circle3<double, EmptyCircleInfo> Circle2Fit<double>(const std::vector<Eigen::Matrix<double, 2, 1>>&);

}  // namespace Ux::Ambula

/*
 * Converts between Cartesian points and a radius with two angles: theta is measured from the
 * positive z axis and phi runs around it from the x axis. setFromCartesian yields theta from 0 to
 * pi and phi from 0 to two pi, and gives fixed angles to points at the origin or on the z axis,
 * where phi has no meaning. The template bodies live here, so the explicit instantiations at the
 * end provide the float and double versions.
 */
#include "ux/Polar3d.h"

#include <cmath>
#include <new>

namespace Ux {

namespace {

template <class T>
struct PolarConstants;
template <>
struct PolarConstants<float> {
    static constexpr float pi = 3.1415927f;     // 0x40490fdb
    static constexpr float twoPi = 6.2831855f;  // 0x40c90fdb
};
template <>
struct PolarConstants<double> {
    static constexpr double pi = 3.141592653589793;
    static constexpr double twoPi = 6.283185307179586;
};

// "v * 100000 rounds to 0", without converting to an integer (which is undefined for
// large values): rounding half away from zero gives 0 exactly when |v * 1e5| < 0.5.
template <class T>
bool roundsToZero(T v) {
    return std::fabs(v * T(100000)) < T(0.5);
}

}  // namespace

template <class T>
typename Polar3d<T>::Point& Polar3d<T>::toCartesian(Point& point) const {
    const T s = std::sin(theta);
    point = Point(r * s * std::cos(phi), r * s * std::sin(phi), r * std::cos(theta));
    return point;
}

template <class T>
void Polar3d<T>::setFromCartesian(const Point& point) {
    using C = PolarConstants<T>;
    const T x = point.x(), y = point.y(), z = point.z();
    r = std::sqrt(x * x + y * y + z * z);
    // Guards the division by r. For r = 0.000004 the scaled value is 0.4, below 0.5, so both
    // angles become 0 while r keeps its small value.
    if (roundsToZero(r)) {
        phi = theta = T(0);
        return;
    }
    theta = std::acos(z / r);
    const T s = std::sin(theta);
    if (roundsToZero(s)) {
        phi = T(0);
        theta = z > T(0) ? T(0) : C::pi;
        return;
    }
    const T c = x / (r * s);
    const T n = y / (r * s);
    // The smaller ratio goes to the inverse function, away from the steep ends at 1 and -1, where
    // rounding costs most or gives NaN. For (0, -1, 0), n = -1 and c = 0, so acos gives pi/2 and
    // the negative y turns it into 3 pi/2.
    if (std::fabs(n) > std::fabs(c)) {
        phi = std::acos(c);
        if (y < T(0)) phi = C::twoPi - phi;
    } else {
        phi = std::asin(n);
        // asin covers just the half with positive x, so negative x is mirrored: (-1, 0, 0) gives
        // asin(0) = 0 and then pi.
        if (x < T(0)) phi = C::pi - phi;
        if (phi < T(0)) phi += C::twoPi;
    }
}

template <class T>
Polar3d<T>* Polar3d<T>::copyTo(void* memory) const {
    // The caller supplies memory of sufficient size and alignment, and must end the copy with a
    // destructor call, not delete.
    return new (memory) Polar3d(*this);
}

template <class T>
void Polar3d<T>::assign(const Polar3d& other) {
    r = other.r;
    phi = other.phi;
    theta = other.theta;
}

template <class T>
bool Polar3d<T>::isOffPole(const Point& direction, double tolerance) const {
    const T dot = direction.dot(Point::UnitZ());
    // The absolute value treats both poles alike. With tolerance 0.01, a unit direction whose dot
    // is -0.995 differs by 0.005 and counts as on the pole.
    return std::fabs(std::fabs(static_cast<double>(dot)) - 1.0) >= tolerance;
}

template <class T>
Polar3d<T>* Polar3d<T>::create() const {
    return new Polar3d();
}

template class Polar3d<float>;
template class Polar3d<double>;

}  // namespace Ux

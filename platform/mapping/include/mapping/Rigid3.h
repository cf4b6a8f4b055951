#pragma once
// mapping::Rigid3<T>: the wrapper's rigid transform, a translation followed by a rotation
// quaternion stored x, y, z, w. The identity by default.

#include "mapping/Vector3.h"

namespace mapping {

template <class T>
struct Quaternion {
    T x{0}, y{0}, z{0}, w{1};

    constexpr Quaternion() = default;
    constexpr Quaternion(T x_, T y_, T z_, T w_) : x(x_), y(y_), z(z_), w(w_) {}

    friend constexpr bool operator==(const Quaternion& a, const Quaternion& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
    }
    friend constexpr bool operator!=(const Quaternion& a, const Quaternion& b) { return !(a == b); }
};

template <class T>
struct Rigid3 {
    Vector3<T> translation;
    Quaternion<T> rotation;  // x, y, z, w

    constexpr Rigid3() = default;
    constexpr Rigid3(const Vector3<T>& t, const Quaternion<T>& q) : translation(t), rotation(q) {}

    friend constexpr bool operator==(const Rigid3& a, const Rigid3& b) {
        return a.translation == b.translation && a.rotation == b.rotation;
    }
    friend constexpr bool operator!=(const Rigid3& a, const Rigid3& b) { return !(a == b); }
};

}  // namespace mapping

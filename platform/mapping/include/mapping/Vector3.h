/*
 * Holds three coordinates that can be reached by name or index and compared exactly.
 */
#pragma once
// mapping::Vector3<T>: the wrapper's plain 3-vector (x, y, z).

#include <cstddef>

namespace mapping {

template <class T>
struct Vector3 {
    T x{}, y{}, z{};

    constexpr Vector3() = default;
    constexpr Vector3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}

    // Index 0 gives x, 1 gives y and every other value gives z, so callers keep i within 0 to 2.
    constexpr T& operator[](std::size_t i) { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr const T& operator[](std::size_t i) const { return i == 0 ? x : (i == 1 ? y : z); }

    friend constexpr bool operator==(const Vector3& a, const Vector3& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    }
    friend constexpr bool operator!=(const Vector3& a, const Vector3& b) { return !(a == b); }
};

}  // namespace mapping

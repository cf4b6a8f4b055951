/*
 * Plain value aggregates for coordinates, colours and transforms, passed and compared by value
 * with no heap storage or shared state. Default construction zeroes every component, and the
 * vector and colour operators build new values component by component without changing their
 * operands. The index operators choose a member by comparing the index, so they need no array
 * behind the named fields and make no range check. Vec3d and SVec3d have the same layout but are
 * separate types with no conversion between them.
 */
#pragma once
// Small value types of the base library: 2- and 3-vectors and a 4x4 matrix.

#include <array>
#include <cstddef>

namespace Kv_1_1 {

template <class T>
struct Vec3d {
    T x{}, y{}, z{};

    constexpr Vec3d() = default;
    constexpr Vec3d(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}

    // Any index other than 0 and 1 yields z, so the caller must keep i within 0..2.
    constexpr T& operator[](std::size_t i) { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr const T& operator[](std::size_t i) const { return i == 0 ? x : (i == 1 ? y : z); }

    // Equality is exact, without tolerance: 0.1 + 0.2 and 0.3 differ as doubles, and a NaN
    // component makes a vector unequal even to itself.
    friend constexpr bool operator==(const Vec3d& a, const Vec3d& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
    friend constexpr bool operator!=(const Vec3d& a, const Vec3d& b) { return !(a == b); }
    friend constexpr Vec3d operator+(const Vec3d& a, const Vec3d& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    friend constexpr Vec3d operator-(const Vec3d& a, const Vec3d& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
};

template <class T>
struct SVec2d {
    T x{}, y{};

    constexpr SVec2d() = default;
    constexpr SVec2d(T x_, T y_) : x(x_), y(y_) {}

    friend constexpr bool operator==(const SVec2d& a, const SVec2d& b) { return a.x == b.x && a.y == b.y; }
    friend constexpr bool operator!=(const SVec2d& a, const SVec2d& b) { return !(a == b); }
};

// 4x4 matrix stored column-major: element (row, column) is data[column * 4 + row], so a
// rigid transform keeps its translation in elements 12, 13 and 14.
template <class T>
struct Mat4d {
    // A default matrix is all zeros, not the identity; start from identity() when a neutral
    // transform is wanted.
    std::array<T, 16> data{};

    // Starts from zeros and sets elements 0, 5, 10 and 15.
    static constexpr Mat4d identity() {
        Mat4d m;
        for (std::size_t i = 0; i < 4; ++i) m(i, i) = T(1);
        return m;
    }
    // Row 1, column 3 is data[3 * 4 + 1], element 13, the y translation. Both indices must be
    // below 4: row 4 of column 0 would silently reach row 0 of column 1.
    constexpr T& operator()(std::size_t row, std::size_t column) { return data[column * 4 + row]; }
    constexpr const T& operator()(std::size_t row, std::size_t column) const { return data[column * 4 + row]; }
};

}  // namespace Kv_1_1

namespace Kv_1_1 {

// A small 3-vector with arithmetic (the base library's "S" vectors).
template <class T>
struct SVec3d {
    T x{}, y{}, z{};

    constexpr SVec3d() = default;
    constexpr SVec3d(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}

    constexpr T& operator[](std::size_t i) { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr const T& operator[](std::size_t i) const { return i == 0 ? x : (i == 1 ? y : z); }
    friend constexpr bool operator==(const SVec3d& a, const SVec3d& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    }
    friend constexpr bool operator!=(const SVec3d& a, const SVec3d& b) { return !(a == b); }
    friend constexpr SVec3d operator+(const SVec3d& a, const SVec3d& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    friend constexpr SVec3d operator-(const SVec3d& a, const SVec3d& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    // The factor stands on the right and is converted to T, so an SVec3d<double> can be multiplied
    // by the int 2.
    friend constexpr SVec3d operator*(const SVec3d& a, T s) { return {a.x * s, a.y * s, a.z * s}; }
};

// A colour of four channels (red, green, blue, alpha).
template <class T>
struct Color4d {
    // The default colour has alpha 0 as well as zero red, green and blue.
    T r{}, g{}, b{}, a{};

    constexpr Color4d() = default;
    constexpr Color4d(T r_, T g_, T b_, T a_) : r(r_), g(g_), b(b_), a(a_) {}
    // Index 3 and everything above it yields alpha.
    constexpr T& operator[](std::size_t i) { return i == 0 ? r : (i == 1 ? g : (i == 2 ? b : a)); }
    constexpr const T& operator[](std::size_t i) const { return i == 0 ? r : (i == 1 ? g : (i == 2 ? b : a)); }
    friend constexpr bool operator==(const Color4d& x, const Color4d& y) {
        return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
    }
    friend constexpr bool operator!=(const Color4d& x, const Color4d& y) { return !(x == y); }
};

}  // namespace Kv_1_1

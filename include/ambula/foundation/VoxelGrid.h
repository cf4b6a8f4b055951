#pragma once
// Ux::VoxelGrid<Cell, Point, Map>: a sparse grid of cubic voxels, a hash map from the integer
// voxel key to a cell value, with the grid's voxel size and origin; and Ux::traverseVoxels,
// the walk through the voxels that a straight segment crosses.
//
// Voxel key of a point p, per axis: floor((p - origin) * (1 / voxelSize)) as a signed 32-bit
// integer. The difference is formed in the point's own scalar type (single precision for
// float points), then taken to double. Points just below the origin fall into voxel -1;
// keys beyond the 32-bit range are clamped to it, NaN goes to the lowest key.
//
// Map is a map type from Kv_1_1::Vec3d<int> to Cell, e.g.
//   std::unordered_map<Kv_1_1::Vec3d<int>, unsigned int>
//   tbb::concurrent_unordered_map<Kv_1_1::Vec3d<int>, unsigned int>
// Both hash the key with std::hash<Kv_1_1::Vec3d<int>>, defined here. Insertion and iteration go
// through `voxels` directly, with voxelKey(); the concurrent map accepts insertions from
// several threads at once, everything else works on one grid from one thread at a time.
// contains() and find() do not modify the grid and may run concurrently with each other.

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <type_traits>
#include <unordered_map>

#include <tbb/concurrent_unordered_map.h>
#include <Eigen/Core>

#include "kv/SmartPtr.h"
#include "kv/Vec.h"

namespace Ux {

// 64-bit FNV-1a over the four little-endian bytes of an integer.
constexpr std::uint64_t fnv1aHash(std::int32_t value) noexcept {
    std::uint64_t hash = 14695981039346656037ull;
    const auto bits = static_cast<std::uint32_t>(value);
    for (int byte = 0; byte < 4; ++byte) {
        hash ^= (bits >> (8 * byte)) & 0xffu;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace Ux

namespace std {
// The framework's hash of a voxel key: with h the 64-bit FNV-1a hash of one component,
// ((h(x) ^ (h(y) << 1)) >> 1) ^ (h(z) << 1).
template <>
struct hash<Kv_1_1::Vec3d<int>> {
    size_t operator()(const Kv_1_1::Vec3d<int>& k) const noexcept {
        const uint64_t hx = Ux::fnv1aHash(k.x);
        const uint64_t hy = Ux::fnv1aHash(k.y);
        const uint64_t hz = Ux::fnv1aHash(k.z);
        return static_cast<size_t>(((hx ^ (hy << 1)) >> 1) ^ (hz << 1));
    }
};
}  // namespace std

namespace Ux {

namespace detail {

// floor(v) as a voxel index, clamped to the signed 32-bit range; NaN gives the lowest.
inline int voxelIndex(double v) noexcept {
    const double f = std::floor(v);
    if (!(f >= static_cast<double>(INT_MIN))) return INT_MIN;
    if (f > static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(f);
}

// (p - o) taken to double; integer differences are formed exactly, without overflow.
template <class Scalar>
double coordinateDifference(Scalar p, Scalar o) noexcept {
    if constexpr (std::is_integral_v<Scalar>) {
        return static_cast<double>(static_cast<std::int64_t>(p) - static_cast<std::int64_t>(o));
    } else {
        return static_cast<double>(p - o);
    }
}

}  // namespace detail

template <class Cell, class Point, class Map>
class VoxelGrid : public Kv_1_1::BaseNode {
public:
    using Key = Kv_1_1::Vec3d<int>;
    static_assert(std::is_same_v<typename Map::key_type, Key>, "voxel maps are keyed by Kv_1_1::Vec3d<int>");
    static_assert(std::is_same_v<typename Map::mapped_type, Cell>, "the map's values are the cells");

    static constexpr double DEFAULT_VOXEL_SIZE = 0.25;

    // Origin (0, 0, 0), voxel size 0.25, no voxels.
    VoxelGrid() : voxelSize(DEFAULT_VOXEL_SIZE), origin(zeroPoint()) {}
    // A voxel size that is not greater than 0 (or NaN) gives 0.25.
    VoxelGrid(const Point& origin, double voxelSize)
        : voxelSize(voxelSize > 0.0 ? voxelSize : DEFAULT_VOXEL_SIZE), origin(origin) {}
    // Copies keep the map with its bucket count and maximum load factor; a copy starts
    // without references.
    VoxelGrid(const VoxelGrid&) = default;
    VoxelGrid& operator=(const VoxelGrid&) = default;
    ~VoxelGrid() override = default;

    Key voxelKey(const Point& p) const {
        const double inverse = 1.0 / voxelSize;
        return Key(detail::voxelIndex(detail::coordinateDifference(p[0], origin[0]) * inverse),
                   detail::voxelIndex(detail::coordinateDifference(p[1], origin[1]) * inverse),
                   detail::voxelIndex(detail::coordinateDifference(p[2], origin[2]) * inverse));
    }

    // Whether the voxel of p has an entry.
    bool contains(const Point& p) const { return voxels.find(voxelKey(p)) != voxels.end(); }

    // The cell of p's voxel, or null when that voxel has no entry.
    Cell* find(const Point& p) {
        const auto it = voxels.find(voxelKey(p));
        return it == voxels.end() ? nullptr : &it->second;
    }
    const Cell* find(const Point& p) const {
        const auto it = voxels.find(voxelKey(p));
        return it == voxels.end() ? nullptr : &it->second;
    }

    Map voxels;
    double voxelSize;  // edge length of a voxel
    Point origin;      // where voxel (0, 0, 0) begins

private:
    static Point zeroPoint() {
        Point p;
        p[0] = p[1] = p[2] = 0;
        return p;
    }
};

// Walks the voxels that the segment from -> to crosses (a 3D digital differential
// analyser over t in [0, 1]), calling visit with each voxel key in order: the voxel of
// `from` first, then one unit step along one axis at a time (the axis whose next voxel
// boundary comes first; x wins ties, then y), the voxel of `to` last. Returns false as soon
// as visit returns false, true after the end voxel. An empty visit raises
// std::bad_function_call at the first call. Non-finite ends or voxel size raise
// Ux::InternalErrorException.
bool traverseVoxels(const Kv_1_1::Vec3d<int>& from, const Kv_1_1::Vec3d<int>& to, const Kv_1_1::Vec3d<int>& origin,
                    const double& voxelSize, const std::function<bool(const Kv_1_1::Vec3d<int>&)>& visit);
bool traverseVoxels(const Eigen::Matrix<float, 3, 1>& from, const Eigen::Matrix<float, 3, 1>& to,
                    const Eigen::Matrix<float, 3, 1>& origin, const double& voxelSize,
                    const std::function<bool(const Kv_1_1::Vec3d<int>&)>& visit);

// The instances the library offers (a later subsystem adds its own cell types).
extern template class VoxelGrid<unsigned int, Eigen::Matrix<float, 3, 1>,
                                std::unordered_map<Kv_1_1::Vec3d<int>, unsigned int>>;
extern template class VoxelGrid<unsigned int, Eigen::Matrix<float, 3, 1>,
                                tbb::concurrent_unordered_map<Kv_1_1::Vec3d<int>, unsigned int>>;
extern template class VoxelGrid<std::set<int>, Eigen::Matrix<float, 3, 1>,
                                std::unordered_map<Kv_1_1::Vec3d<int>, std::set<int>>>;

}  // namespace Ux

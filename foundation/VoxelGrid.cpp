#include "ambula/foundation/VoxelGrid.h"

#include <limits>

#include "ambula/foundation/InternalError.h"

namespace Ux {

namespace {

using Key = Kv_1_1::Vec3d<int>;
using Visit = std::function<bool(const Key&)>;

// The walk in continuous voxel coordinates: s at t = 0, e at t = 1. Per axis, tMax is the
// t at which the segment leaves the current voxel and tDelta the t it needs per voxel.
//
// The walk ends when the current voxel is the end voxel, and only axes that have not yet
// reached their end voxel may step. So the end voxel is always reached, with exactly one
// visit per unit step, also when the end lies on a voxel boundary or rounding of tMax
// would otherwise let an axis that is already done win the comparison.
template <class Point>
bool traverse(const Point& from, const Point& to, const Point& origin, double voxelSize, const Visit& visit) {
    const double inverse = 1.0 / voxelSize;
    Key current;
    Key end;
    int step[3];
    double tDelta[3];
    double tMax[3];
    for (int a = 0; a < 3; ++a) {
        const double s = detail::coordinateDifference(from[a], origin[a]) * inverse;
        const double e = detail::coordinateDifference(to[a], origin[a]) * inverse;
        if (!std::isfinite(s) || !std::isfinite(e))
            AMBULA_THROW_AS("Ux::traverseVoxels", Kv_1_1::String(L"Segment ends and voxel size must be finite."));
        current[a] = detail::voxelIndex(s);
        end[a] = detail::voxelIndex(e);
        step[a] = s < e ? 1 : (s > e ? -1 : 0);
        const double length = std::abs(e - s);
        tDelta[a] = length > 0.0 ? 1.0 / length : std::numeric_limits<double>::infinity();
        const double floorS = std::floor(s);
        const double toBoundary = step[a] < 0 ? s - floorS : floorS + 1.0 - s;
        // A start on a boundary that the walk leaves downwards is left at once (0, also
        // where a vanishing length made tDelta infinite).
        tMax[a] = toBoundary == 0.0 ? 0.0 : toBoundary * tDelta[a];
    }

    for (;;) {
        if (!visit(current)) return false;
        if (current == end) return true;
        // The axis whose boundary comes first among those not yet at their end; x wins
        // ties, then y.
        int axis = -1;
        for (int a = 0; a < 3; ++a) {
            if (current[a] != end[a] && (axis < 0 || tMax[a] < tMax[axis])) axis = a;
        }
        current[axis] += step[axis];
        tMax[axis] += tDelta[axis];
    }
}

}  // namespace

bool traverseVoxels(const Kv_1_1::Vec3d<int>& from, const Kv_1_1::Vec3d<int>& to, const Kv_1_1::Vec3d<int>& origin,
                    const double& voxelSize, const std::function<bool(const Kv_1_1::Vec3d<int>&)>& visit) {
    return traverse(from, to, origin, voxelSize, visit);
}

bool traverseVoxels(const Eigen::Matrix<float, 3, 1>& from, const Eigen::Matrix<float, 3, 1>& to,
                    const Eigen::Matrix<float, 3, 1>& origin, const double& voxelSize,
                    const std::function<bool(const Kv_1_1::Vec3d<int>&)>& visit) {
    return traverse(from, to, origin, voxelSize, visit);
}

template class VoxelGrid<unsigned int, Eigen::Matrix<float, 3, 1>,
                         std::unordered_map<Kv_1_1::Vec3d<int>, unsigned int>>;
template class VoxelGrid<unsigned int, Eigen::Matrix<float, 3, 1>,
                         tbb::concurrent_unordered_map<Kv_1_1::Vec3d<int>, unsigned int>>;
template class VoxelGrid<std::set<int>, Eigen::Matrix<float, 3, 1>,
                         std::unordered_map<Kv_1_1::Vec3d<int>, std::set<int>>>;

}  // namespace Ux

#pragma once
// The local scan points filter: where the platform itself shows in the scanner's frame.
//
// LocalScanPointsFilterBuilder counts, per voxel of a grid fixed to the scanner (scanner at
// the origin), the points that fell into it (inside `bounds`) and the rays that passed
// through it towards points outside `bounds`; build keeps the voxels that are nearly always
// occupied (hits / (hits + passes) > "LocalScanPointsFilterPopulationRatio"), with their 26
// neighbours and the voxels between them and the origin. LocalScanPointsFilter marks the
// pixels of a scan whose points fall into those voxels or lie within
// "LocalScanPointsFilter_MaxLocalDistance" of the scanner, in strips of 10000 columns, and
// refines each strip by a per-column 2D analysis (a line fitted to the near profile below
// the scanner; points off it are local), a dilation by 2 and a filling of enclosed holes.
//
// File: an 8-byte little-endian length N and a MessagePack map {"boxsize", "origin",
// "trafoToGrid", "x", "y", "z"} of N bytes (float64 numbers, shortest integer forms). read
// takes the bytes in bounded chunks, so a corrupt length never sizes an allocation.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <unordered_map>
#include <vector>

#include <tbb/concurrent_unordered_map.h>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "ambula/foundation/TrafoT.h"
#include "ambula/foundation/VoxelGrid.h"
#include "data/IMobileScanData.h"
#include "kv/Vec.h"

namespace Ux::Ambula {

class LocalScanPointsFilter {
public:
    using Grid = Ux::VoxelGrid<unsigned int, Eigen::Vector3f, std::unordered_map<Kv_1_1::Vec3d<int>, unsigned int>>;

    struct SubImage {
        int firstCol = 0;
        cv::Mat mask;  // CV_8UC1, rows x strip columns; 255 marks a local point
    };

    static constexpr int STRIP_COLUMNS = 10000;

    // The transform is cast to float and always marked valid.
    LocalScanPointsFilter(const Grid& grid, const TrafoT<double>& trafo);
    LocalScanPointsFilter(const LocalScanPointsFilter&) = default;
    ~LocalScanPointsFilter() = default;

    // Throws Ux::Ambula::IOCodeException (code 184) when the scan's access cannot be had.
    std::vector<SubImage> getLocalPoints(const IMobileScanData* scan) const;

    bool write(std::ostream& out) const;
    static std::unique_ptr<LocalScanPointsFilter> read(std::istream& in);

    const Grid& getGrid() const { return grid; }
    const TrafoT<float>& getTrafoToGrid() const { return trafoToGrid; }

    // Exposed for tests: the voxel test and the 2D analysis of one strip.
    bool isPointLocal(const Kv_1_1::Vec3d<float>& p) const;
    bool run2DAnalysis(SubImage& strip, const IMobileScanData* scan) const;
    // The MessagePack document that write puts after the length.
    std::vector<std::uint8_t> encode() const;

private:
    Grid grid;
    TrafoT<float> trafoToGrid;
};

class LocalScanPointsFilterBuilder {
public:
    using ConcurrentGrid =
        Ux::VoxelGrid<unsigned int, Eigen::Vector3f, tbb::concurrent_unordered_map<Kv_1_1::Vec3d<int>, unsigned int>>;

    LocalScanPointsFilterBuilder(double voxelSize, const Eigen::AlignedBox<float, 3>& bounds);

    // Not thread-safe: calls must not overlap. Points with a coordinate that is not finite
    // are ignored.
    void addPoint(const Kv_1_1::Vec3d<float>& p);
    LocalScanPointsFilter build(const TrafoT<double>& trafo);

    static double determineDistanceToCeiling(const IMobileScanData* scan);
    static double determineDistanceToFloor(const IMobileScanData* scan);

    const ConcurrentGrid& getHitGrid() const { return hitGrid; }
    const ConcurrentGrid& getPassGrid() const { return passGrid; }

private:
    ConcurrentGrid hitGrid;
    ConcurrentGrid passGrid;
    Eigen::AlignedBox<float, 3> bounds;
};

}  // namespace Ux::Ambula

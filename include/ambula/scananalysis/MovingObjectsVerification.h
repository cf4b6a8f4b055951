#pragma once
// The verification stage of the moving objects filter: candidate ground cells of the
// range-data misses image turned into per-scan masks of pixels that hit moving objects.
//
// A pixel is moving where another view (a run of columns of this or another scan) looked
// through its voxel and measured returns clearly behind the pixel's point. Voxels: ground
// cells (x, y) of the grid and height levels z = floor(z / cellSize) of points rotated by the
// build rotation, in the registered frame of the scans' ray points.
//
// Mask values only grow: 0 nothing, 125 examined but the contradicting view had a gap or a
// dark spot, 255 moving. MaskPixel holds the one rule for concurrent writers: 255 is a plain
// atomic store, 125 a compare-and-swap that never overwrites 255.
//
// Memory: ColumnHitMap keeps only the voxel keys that receive points, each with the counts
// of the columns that hit it; it grows with the distinct (voxel, column) pairs of a scan, at
// most its points, never with cells x levels. A key without points and a missing key answer
// the same.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "ambula/foundation/TrafoT.h"
#include "ambula/scananalysis/PixelRayLookup.h"
#include "ambula/scananalysis/RangeDataMisses.h"
#include "core/CancelInfo.h"
#include "core/Progress.h"
#include "data/IMobileScanData.h"

namespace Ux::Ambula {

using VoxelKey = Eigen::Vector3i;
using CellKey = Eigen::Vector2i;

struct KeyHash {
    std::size_t operator()(const Eigen::Vector3i& k) const noexcept {
        std::size_t h = static_cast<std::size_t>(static_cast<std::uint32_t>(k.x()));
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.y());
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.z());
        return h ^ (h >> 29);
    }
    std::size_t operator()(const Eigen::Vector2i& k) const noexcept {
        std::size_t h = static_cast<std::size_t>(static_cast<std::uint32_t>(k.x()));
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.y());
        return h ^ (h >> 29);
    }
};

// A run of columns of one scan: [start, end).
struct ColRange {
    int start = 0;
    int end = 0;
    bool operator==(const ColRange& o) const { return start == o.start && end == o.end; }
};

// A run of columns of a scan that looks through a voxel: [start, end).
struct FreeRange {
    int start = 0;
    int end = 0;
    const IMobileScanData* scan = nullptr;
};

// The height levels of the verification.
struct VerificationLevels {
    std::set<int> band;    // from 0 down to the floor under the device
    std::set<int> search;  // from 2 m down to -3 m
    std::set<int> above;   // search levels above the band
    std::set<int> below;   // search levels below the band

    // zLow: z of the inverse device transform applied to (0, 0, -0.5).
    static VerificationLevels make(double cellSize, const TrafoT<float>& deviceTrafo);
};

// Per voxel key, the columns of one scan whose points fall into it, with their counts.
class ColumnHitMap {
public:
    ColumnHitMap(const GroundGrid* grid, std::set<int> levels) : grid_(grid), levels_(std::move(levels)) {}

    // floor(p.x / cellSize - originCellX), floor(p.y / cellSize - originCellY), floor(p.z / cellSize).
    VoxelKey keyOf(const Eigen::Vector3f& p) const;
    // Whether a key lies on the grid and on a level of the map.
    bool covers(const VoxelKey& key) const;
    // The columns (ascending) of a key; null when no point fell into it.
    const std::map<int, std::int64_t>* columnsOf(const VoxelKey& key) const;
    void add(const VoxelKey& key, int column, std::int64_t count);
    std::size_t keyCount() const { return hits_.size(); }
    const GroundGrid& grid() const { return *grid_; }

private:
    const GroundGrid* grid_;
    std::set<int> levels_;
    std::unordered_map<VoxelKey, std::map<int, std::int64_t>, KeyHash> hits_;
};

// The one rule for writing mask pixels from several threads.
struct MaskPixel {
    static std::uint8_t load(const std::uint8_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
    static void setMoving(std::uint8_t* p) { __atomic_store_n(p, std::uint8_t(255), __ATOMIC_RELAXED); }
    // 125 unless the pixel holds 255 (or 125 already).
    static void setUndecided(std::uint8_t* p) {
        std::uint8_t current = load(p);
        while (current != 255 && current != 125)
            if (__atomic_compare_exchange_n(p, &current, std::uint8_t(125), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
                return;
    }
};

// Reflectance of a scan point: 8 * (min + max of the colour bytes) for a coloured point,
// else the raw reflectance.
int pointReflectance(const ScanPointRecord& record);

// Counts the scan's measured points (rotated) into the map, columns in parallel; a cancel
// stops the current column (checked every 100 rows). Adds 100 / columns percent per column.
void countColumnHits(const IMobileScanData* scan, const Eigen::Quaternionf& rotation, ColumnHitMap& map,
                     const std::shared_ptr<IProgress>& progress, const std::shared_ptr<Ux::ICancelInfo>& cancel);

// The column runs of the cell (x, y) per level: columns at most 2 apart merge; a run ends 2
// after its last column; single-column runs are dropped; a level whose last run straddles the
// seam or reaches 2 * seam + 2 is dropped whole.
std::map<int, std::vector<ColRange>> columnRangesOfCell(int y, int x, const ColumnHitMap& map,
                                                        const std::set<int>& levels, int seam);

// One rectangle per run: the run's columns and the rows that the voxel's corners project to
// in its first and last column (rowMax not included; a negative height when no corner
// projects to a row).
std::vector<cv::Rect> voxelRects(const VoxelKey& key, const std::vector<ColRange>& runs,
                                 const ScanPixelRayLookup& lookup, const GroundGrid& grid);

// 2: a return of the column lies inside the voxel's depth range; 1: the column sees through
// it; 0: undecided.
int testVoxelInColumn(const IMobileScanData* scan, const ScanPixelRayLookup& lookup, const Eigen::Vector3f& bottom,
                      const Eigen::Vector3f& top, double tolerance, int column, bool checkNormal);

// The runs of the scan's columns that look through the voxel, widest first.
std::vector<FreeRange> freeRangesOfVoxel(const VoxelKey& key, const ScanPixelRayLookup& lookup,
                                         const IMobileScanData* scan, const GroundGrid& grid);

// Marks the pixels of rect that a view contradicts (255) or cannot decide (125); returns the
// pixels this call set to 255. Window columns outside the view's scan are skipped.
std::int64_t markMovingPixels(cv::Mat& mask, const IMobileScanData* scan, const cv::Rect& rect,
                              const std::vector<FreeRange>& views, const SequencePixelRayLookup& lookups,
                              double cellSize);

std::int64_t checkVoxelRanges(cv::Mat& mask, const IMobileScanData* scan, const std::vector<ColRange>& runs,
                              const VoxelKey& key, const SequencePixelRayLookup& rotated,
                              const SequencePixelRayLookup& lookups, const GroundGrid& grid,
                              std::vector<ColRange>& out);

std::int64_t checkVoxelLevel(cv::Mat& mask, const IMobileScanData* scan, const ColumnHitMap& hits, const VoxelKey& key,
                             const SequencePixelRayLookup& rotated, const SequencePixelRayLookup& lookups,
                             std::vector<ColRange>& out);

// Breadth-first flood fill from a seed (not tested, not visited itself).
void floodFill(const Eigen::Vector2i& seed,
               const std::function<bool(const Eigen::Vector2i&, const Eigen::Vector2i&)>& edge,
               const std::function<bool(const Eigen::Vector2i&)>& accept,
               const std::function<void(const Eigen::Vector2i&)>& visit, const std::vector<Eigen::Vector2i>& offsets);

// Column runs of grown pixels (sorted by x, then y): a run goes on while x grows by at most 100.
std::vector<ColRange> grownPixelRuns(std::vector<Eigen::Vector2i> pixels);

// A rectangle limited to the mask; empty for a negative width or height.
cv::Rect clippedToMask(const cv::Rect& rect, const cv::Mat& mask);

}  // namespace Ux::Ambula

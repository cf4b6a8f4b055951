#pragma once
// MovingObjectsFilter: per scan, a mask of the pixels that hit moving people and vehicles.
//
// build() runs the whole filter and returns a finished object:
//   1. the ground grid: the trajectory's x/y extent (sampled once per second) plus `margin` on
//      every side, in square cells of `cellSize`;
//   2. the range-data misses image: ground cells that the line LIDAR's sweeps mostly saw as
//      free although something was hit there at other times (ambula/scananalysis/RangeDataMisses.h);
//   3. the verification of those cells against the scans, which fills the masks.
// Frames: the trajectory is the scanner's trajectory in the registered frame of the run (the
// frame of the scans' ray points, IMobileScanData::getRayPoint); deviceTrafo is the scanner's
// device transform (scanner -> line-LIDAR frame), so that the sweeps land in that frame too;
// rotation turns the line-LIDAR frame before the trajectory pose is applied.
//
// Settings are checked before any work: cellSize positive and finite, margin finite and not
// negative, hitLineThickness at least 1, and a grid of at most MAX_GRID_CELLS cells (the
// filter keeps about BYTES_PER_CELL bytes of images per cell); a null scan pointer is refused
// too. Each raises std::invalid_argument. A trajectory whose stop is not after its start has
// no extent: every scan gets an all-zero mask of its own size.
//
// Progress: 10 % for the misses image, 90 % for the verification. Cancel: CancelException.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "ambula/foundation/TrafoT.h"
#include "core/CancelInfo.h"
#include "core/Progress.h"
#include "data/IMobileScanData.h"
#include "data/Trajectory.h"
#include "mapping/RangefinderData.h"

namespace Ux::Ambula {

class MovingObjectsFilter {
public:
    struct Settings {
        double cellSize = 0.2;            // edge of a ground cell, metres (also the vertical cell size)
        double margin = 2.0;              // added on every side of the trajectory's x/y extent, metres
        double missRatioThreshold = 0.6;  // a cell is a candidate when misses / observations exceeds this
        int minMissCount = 5;             // miss counts up to this are cleared
        int hitLineThickness = 1;         // thickness (cells) of the outline through a sweep's hits
    };

    // Grid cells the filter accepts, and the image bytes it keeps per cell.
    static constexpr long long MAX_GRID_CELLS = 1LL << 28;
    static constexpr int BYTES_PER_CELL = 16;

    using LineScans = std::map<std::int64_t, std::shared_ptr<const mapping::RangefinderData>>;

    MovingObjectsFilter() = default;
    MovingObjectsFilter(const MovingObjectsFilter&) = default;
    MovingObjectsFilter& operator=(const MovingObjectsFilter&) = default;
    virtual ~MovingObjectsFilter() = default;

    // The mask of a scan given to build (rows x columns of its point data, 8-bit); throws
    // std::out_of_range "invalid unordered_map<K, T> key" for any other scan.
    virtual const cv::Mat& getMovingObjectsMask(const IMobileScanData* scan) const = 0;

    static std::unique_ptr<MovingObjectsFilter> build(const Settings& settings, const Trajectory& trajectory,
                                                      const TrafoT<double>& deviceTrafo,
                                                      const Eigen::Quaternion<double>& rotation,
                                                      const LineScans& lineScans,
                                                      const std::vector<const IMobileScanData*>& scans,
                                                      std::shared_ptr<IProgress> progress,
                                                      std::shared_ptr<Ux::ICancelInfo> cancel);
};

}  // namespace Ux::Ambula

#pragma once
// The ground grid of the moving objects filter and its range-data misses image: ground cells
// that the line LIDAR's sweeps mostly saw as free space.
//
// Grid: the cell of a world point (x, y) is (trunc(x / cellSize - originCellX),
// trunc(y / cellSize - originCellY)), truncated toward zero; cell (cx, cy) is image pixel
// (row cy, column cx) of rows x cols images. A point whose cell is not finite or does not fit
// an int has no cell.
//
// Misses image, two passes over the sweeps:
//   1. footprints (sweepFootprints): per sweep inside the trajectory's time span, the cell of
//      the sensor origin and the cells of its hits in sweep order (a cell repeated without
//      interruption once; hits with a coordinate that is not finite, or without a cell, are
//      skipped), through trajectory.sample(t) * (0, rotation) * inverseDeviceTrafo, keyed by
//      integer time (a later sweep of the same integer time replaces an earlier one); a sweep
//      whose origin has no cell leaves no footprint;
//   2. counting (countRangeDataMisses): per footprint in time order, every hit cell inside the
//      grid is observed once more (S); the polygon (origin, hits...) filled, less its closed
//      outline of `hitLineThickness`, is free in that sweep: misses M and observations S grow
//      by 1 there. Then M <= minMissCount is cleared, M / S taken (0 where S = 0) and cells
//      above missRatioThreshold set to 255 in an 8-bit image.
// A footprint is drawn only inside its bounding rectangle (widened by the outline's reach)
// clipped to the grid: the same cells as drawing into full-size scratch images
// (addFreeCellsFullSize, kept as the reference), at a cost that grows with the footprint, not
// the grid.
//
// Progress: 50 / (number of sweeps) percent per sweep of each pass (skipped sweeps report
// nothing). Cancel: polled after each sweep of each pass; CancelException of
// "Ux::Ambula::MovingObjectsFilterImpl::createRangeDataMissesImg", file
// "MovingObjectsFilterImpl", line 1337 (first pass) or 1387 (second pass).

#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "ambula/foundation/TrafoT.h"
#include "ambula/scananalysis/MovingObjectsFilter.h"

namespace Ux::Ambula {

struct GroundGrid {
    int originCellX = 0;
    int originCellY = 0;
    double cellSize = 1.0;
    int rows = 0;
    int cols = 0;

    // The grid around an x/y extent with the settings' margin; throws std::invalid_argument
    // when it has more than MovingObjectsFilter::MAX_GRID_CELLS cells or an edge beyond int.
    static GroundGrid around(double minX, double maxX, double minY, double maxY,
                             const MovingObjectsFilter::Settings& settings);

    bool cellOf(double x, double y, Eigen::Vector2i& cell) const;
    bool contains(const Eigen::Vector2i& cell) const {
        return cell.x() >= 0 && cell.y() >= 0 && cell.x() < cols && cell.y() < rows;
    }
    long long cellCount() const { return static_cast<long long>(rows) * cols; }
};

struct SweepCells {
    Eigen::Vector2i originCell = Eigen::Vector2i::Zero();
    std::vector<Eigen::Vector2i> hitCells;
};

using SweepFootprints = std::map<long long, SweepCells>;

SweepFootprints sweepFootprints(const MovingObjectsFilter::LineScans& lineScans,
                                const TrafoT<double>& inverseDeviceTrafo, const Eigen::Quaterniond& rotation,
                                const Trajectory& trajectory, const GroundGrid& grid,
                                const std::shared_ptr<IProgress>& progress,
                                const std::shared_ptr<Ux::ICancelInfo>& cancel);

// sweepCount: the number of sweeps given to the first pass (the progress share's divisor).
cv::Mat countRangeDataMisses(const SweepFootprints& footprints, std::size_t sweepCount, const GroundGrid& grid,
                             const MovingObjectsFilter::Settings& settings, const std::shared_ptr<IProgress>& progress,
                             const std::shared_ptr<Ux::ICancelInfo>& cancel);

// One footprint's free cells added to misses and observations (CV_32FC1, rows x cols of the
// grid); the hit cells' own observations are not added here.
void addFreeCells(const SweepCells& footprint, int thickness, cv::Mat& misses, cv::Mat& observations);
void addFreeCellsFullSize(const SweepCells& footprint, int thickness, cv::Mat& misses, cv::Mat& observations);

}  // namespace Ux::Ambula

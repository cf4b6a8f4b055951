/*
 * Marks the ground cells that laser rays often passed through without hitting anything. The data
 * runs through three steps: a grid is laid around the given extent, each usable sweep becomes a
 * list of grid cells by way of the trajectory, and each list is drawn as a polygon whose inside
 * counts as free. Hits and free cells together are the observations, and cells with a high share
 * of free ones become 255 in the result. Cell coordinates may lie outside the grid, so the
 * counting step clips them. The last two steps share the progress, 50 points each, and can end
 * with a CancelException between sweeps.
 */
#include "ambula/scananalysis/RangeDataMisses.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "ambula/foundation/Exceptions.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

// The names and numbers here are passed to CancelException as fixed values; they do not follow the
// code when it moves.
constexpr const wchar_t* CANCEL_FUNCTION = L"Ux::Ambula::MovingObjectsFilterImpl::createRangeDataMissesImg";
constexpr const wchar_t* CANCEL_FILE = L"MovingObjectsFilterImpl";
constexpr unsigned FOOTPRINT_CANCEL_LINE = 1337;
constexpr unsigned COUNTING_CANCEL_LINE = 1387;

void pollCancel(const std::shared_ptr<Ux::ICancelInfo>& cancel, unsigned line) {
    if (cancel && cancel->isCancelled()) throw CancelException(CANCEL_FUNCTION, CANCEL_FILE, line);
}

void advance(const std::shared_ptr<IProgress>& progress, double points) {
    if (progress) progress->addProgress(points);
}

// trunc(v) as an int when it is finite and fits.
bool truncatedInt(double v, int& out) {
    // Range and finiteness are tested before the cast, because converting a double that does not
    // fit an int is undefined. Truncation goes towards zero: 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(v)) return false;
    const double t = std::trunc(v);
    if (t < static_cast<double>(std::numeric_limits<int>::min()) ||
        t > static_cast<double>(std::numeric_limits<int>::max()))
        return false;
    out = static_cast<int>(t);
    return true;
}

// The sensor's cell comes first, then the hits in sweep order; the drawing calls close the ring
// from the last hit back to the sensor. Subtracting the offset gives coordinates local to the
// drawn area.
std::vector<cv::Point> polygonOf(const SweepCells& footprint, const cv::Point& offset) {
    std::vector<cv::Point> polygon;
    polygon.reserve(footprint.hitCells.size() + 1);
    polygon.emplace_back(footprint.originCell.x() - offset.x, footprint.originCell.y() - offset.y);
    for (const Eigen::Vector2i& c : footprint.hitCells) polygon.emplace_back(c.x() - offset.x, c.y() - offset.y);
    return polygon;
}

// Free cells of one footprint inside `area` (grid coordinates), added to the two images'
// views of that area.
void addFreeCellsIn(const SweepCells& footprint, int thickness, const cv::Rect& area, cv::Mat& misses,
                    cv::Mat& observations) {
    if (area.width <= 0 || area.height <= 0) return;
    const std::vector<std::vector<cv::Point>> polygon{polygonOf(footprint, area.tl())};
    cv::Mat free = cv::Mat::zeros(area.size(), CV_32FC1);
    cv::fillPoly(free, polygon, cv::Scalar(1.0), cv::LINE_8, 0);
    cv::Mat outline = cv::Mat::zeros(area.size(), CV_32FC1);
    cv::polylines(outline, polygon, true, cv::Scalar(2.0), thickness, cv::LINE_8, 0);
    // Filled cells hold 1 and outline cells lose 2, so the inside stays 1, the outline becomes -1
    // or -2 and the rest is 0. The threshold keeps just the positive cells, which excludes the
    // border with its hits and adds at most 1 per cell and sweep.
    cv::subtract(free, outline, free);
    cv::threshold(free, free, 0.0, 1.0, cv::THRESH_BINARY);
    // Both are views onto the full images, so the additions below change those images. Free cells
    // go into the observations as well, which makes the later ratio free / (free + hit).
    cv::Mat m = misses(area), s = observations(area);
    m += free;
    s += free;
}

}  // namespace

// With minX 1.2, maxX 8.9, a margin of 1 and cells of 0.5, the low edge is 0.2, the origin cell
// floor(0.4) = 0 and the width ceil(19.4) = 20 cells.
GroundGrid GroundGrid::around(double minX, double maxX, double minY, double maxY,
                              const MovingObjectsFilter::Settings& settings) {
    GroundGrid grid;
    grid.cellSize = settings.cellSize;
    const double lowX = minX - settings.margin, lowY = minY - settings.margin;
    const double cols = std::ceil((maxX + settings.margin - lowX) / settings.cellSize);
    const double rows = std::ceil((maxY + settings.margin - lowY) / settings.cellSize);
    const double originX = std::floor(lowX / settings.cellSize), originY = std::floor(lowY / settings.cellSize);
    // The checks run on doubles before the conversion to int, and the cell count is multiplied as
    // double, so huge extents cannot overflow. NaN and infinity, as from a cell size of 0, fail
    // here too.
    const auto fits = [](double v) {
        return std::isfinite(v) && v >= static_cast<double>(std::numeric_limits<int>::min()) &&
               v <= static_cast<double>(std::numeric_limits<int>::max());
    };
    if (!fits(cols) || !fits(rows) || !fits(originX) || !fits(originY) ||
        cols * rows > static_cast<double>(MovingObjectsFilter::MAX_GRID_CELLS))
        throw std::invalid_argument(
            "MovingObjectsFilter: the ground grid of " + std::to_string(cols) + " x " + std::to_string(rows) +
            " cells exceeds the limit of " + std::to_string(MovingObjectsFilter::MAX_GRID_CELLS) + " cells (" +
            std::to_string(MovingObjectsFilter::BYTES_PER_CELL) + " bytes per cell); use larger cells");
    grid.originCellX = static_cast<int>(originX);
    grid.originCellY = static_cast<int>(originY);
    grid.cols = static_cast<int>(cols);
    grid.rows = static_cast<int>(rows);
    return grid;
}

// With cells of 0.5 and originCellX -4, x = 1.3 gives 2.6 + 4 = 6.6 and so cell 6. True means that
// the index fits an int, not that it lies in the grid; cell is left untouched on false.
bool GroundGrid::cellOf(double x, double y, Eigen::Vector2i& cell) const {
    int cx = 0, cy = 0;
    if (!truncatedInt(x / cellSize - originCellX, cx) || !truncatedInt(y / cellSize - originCellY, cy)) return false;
    cell = Eigen::Vector2i(cx, cy);
    return true;
}

SweepFootprints sweepFootprints(const MovingObjectsFilter::LineScans& lineScans,
                                const TrafoT<double>& inverseDeviceTrafo, const Eigen::Quaterniond& rotation,
                                const Trajectory& trajectory, const GroundGrid& grid,
                                const std::shared_ptr<IProgress>& progress,
                                const std::shared_ptr<Ux::ICancelInfo>& cancel) {
    SweepFootprints footprints;
    if (lineScans.empty()) return footprints;
    const double share = 50.0 / static_cast<double>(lineScans.size());
    const TrafoT<double> turn(Eigen::Vector3d::Zero(), rotation, true);
    for (const auto& entry : lineScans) {
        const mapping::RangefinderData* sweep = entry.second.get();
        if (sweep == nullptr) continue;
        const double t = sweep->getTimeStamp().get();
        if (!trajectory.contains(t)) continue;
        // Applied from right to left: out of the device frame, through the fixed rotation, then to
        // the trajectory pose. The whole sweep uses the one pose at its time stamp.
        const TrafoT<double> toWorld = trajectory.sample(t) * turn * inverseDeviceTrafo;
        const mapping::Vector3<double>& o = sweep->getOrigin();
        const Eigen::Vector3d origin = toWorld * Eigen::Vector3d(o.x, o.y, o.z);
        SweepCells cells;
        if (grid.cellOf(origin.x(), origin.y(), cells.originCell)) {
            for (const mapping::TimedRangefinderPoint& point : sweep->getRanges()) {
                const auto& p = point.position;
                if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
                const Eigen::Vector3d w = toWorld * Eigen::Vector3d(static_cast<double>(p.x), static_cast<double>(p.y),
                                                                    static_cast<double>(p.z));
                Eigen::Vector2i cell;
                if (!grid.cellOf(w.x(), w.y(), cell)) continue;
                // Runs of hits in one cell are stored once, which shortens the polygon; A A B A
                // becomes A B A, so a cell can still return later.
                if (cells.hitCells.empty() || cells.hitCells.back() != cell) cells.hitCells.push_back(cell);
            }
            // Keyed by integer time: a later sweep with the same converted time replaces the
            // earlier one.
            footprints[TimeConversion::convertToIntegerTime(t)] = std::move(cells);
        }
        advance(progress, share);
        pollCancel(cancel, FOOTPRINT_CANCEL_LINE);
    }
    return footprints;
}

// Draws in the footprint's bounding box alone, widened by reach and clipped to the image, which
// spares two full-size work images per sweep.
void addFreeCells(const SweepCells& footprint, int thickness, cv::Mat& misses, cv::Mat& observations) {
    // The outline reaches about half its thickness beyond the polygon; one more cell covers
    // the rounding of the line ends.
    const int reach = thickness / 2 + 2;
    int minX = footprint.originCell.x(), maxX = minX, minY = footprint.originCell.y(), maxY = minY;
    for (const Eigen::Vector2i& c : footprint.hitCells) {
        minX = std::min(minX, c.x());
        maxX = std::max(maxX, c.x());
        minY = std::min(minY, c.y());
        maxY = std::max(maxY, c.y());
    }
    // In 64 bits: cells may lie anywhere in the int range.
    const long long x0 = std::max<long long>(0, static_cast<long long>(minX) - reach);
    const long long y0 = std::max<long long>(0, static_cast<long long>(minY) - reach);
    // The upper bounds are exclusive, hence the + 1. With a thickness of 3, reach is 3, and cells
    // 10 to 20 give the range 7 to 24, that is columns 7 to 23.
    const long long x1 = std::min<long long>(misses.cols, static_cast<long long>(maxX) + reach + 1);
    const long long y1 = std::min<long long>(misses.rows, static_cast<long long>(maxY) + reach + 1);
    if (x0 >= x1 || y0 >= y1) return;
    addFreeCellsIn(
        footprint, thickness,
        cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)),
        misses, observations);
}

void addFreeCellsFullSize(const SweepCells& footprint, int thickness, cv::Mat& misses, cv::Mat& observations) {
    addFreeCellsIn(footprint, thickness, cv::Rect(0, 0, misses.cols, misses.rows), misses, observations);
}

cv::Mat countRangeDataMisses(const SweepFootprints& footprints, std::size_t sweepCount, const GroundGrid& grid,
                             const MovingObjectsFilter::Settings& settings, const std::shared_ptr<IProgress>& progress,
                             const std::shared_ptr<Ux::ICancelInfo>& cancel) {
    cv::Mat misses = cv::Mat::zeros(grid.rows, grid.cols, CV_32FC1);
    cv::Mat observations = cv::Mat::zeros(grid.rows, grid.cols, CV_32FC1);
    const double share = sweepCount > 0 ? 50.0 / static_cast<double>(sweepCount) : 0.0;
    for (const auto& [time, footprint] : footprints) {
        for (const Eigen::Vector2i& cell : footprint.hitCells)
            if (grid.contains(cell)) observations.at<float>(cell.y(), cell.x()) += 1.0f;
        addFreeCells(footprint, settings.hitLineThickness, misses, observations);
        advance(progress, share);
        pollCancel(cancel, COUNTING_CANCEL_LINE);
    }
    // Counts up to and including minMissCount become 0; with a limit of 3, a cell with 3 misses is
    // cleared and one with 4 keeps its 4.
    cv::threshold(misses, misses, static_cast<double>(settings.minMissCount), 0.0, cv::THRESH_TOZERO);
    cv::Mat ratio;
    cv::divide(misses, observations, ratio);
    ratio.setTo(0.0, observations == 0.0f);  // 0 / 0 is NaN: nothing observed is no miss
    // A cell with 6 misses and 2 hits has a ratio of 6 / 8 = 0.75 and becomes 255 under a
    // threshold of 0.5. A ratio equal to the threshold gives 0.
    cv::threshold(ratio, ratio, settings.missRatioThreshold, 255.0, cv::THRESH_BINARY);
    cv::Mat result;
    ratio.convertTo(result, CV_8UC1, 1.0, 0.0);
    return result;
}

}  // namespace Ux::Ambula

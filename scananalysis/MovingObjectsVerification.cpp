/*
 * Decides which pixels of a scan show something that was gone when another column range looked
 * through the same place. countColumnHits sorts the points into voxels per scan column, and
 * columnRangesOfCell turns a voxel's columns into runs. For each voxel, checkVoxelRanges asks
 * freeRangesOfVoxel for column ranges that see through it, then projects the voxel to pixel
 * rectangles with voxelRects and lets markMovingPixels compare depths there. Voxel work happens in
 * the rotated frame used for counting, whereas pixel work uses the points as the scan delivers
 * them, so the two kinds of lookup must not be swapped. floodFill and grownPixelRuns are
 * independent helpers for growing pixel regions and turning them back into runs.
 */
#include "ambula/scananalysis/MovingObjectsVerification.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_set>

#include <tbb/blocked_range.h>

#include "ambula/foundation/ParallelFor.h"

namespace Ux::Ambula {

namespace {

constexpr double COS_30 = 0.8660254037844386;

// Zero counts as positive, so the result is never 0 and a step from -0.1 to exactly 0 is already a
// sign change.
int sign(float z) { return z >= 0.0f ? 1 : -1; }

Eigen::Vector3f pointOf(const ScanPointRecord& record) {
    return Eigen::Vector3f(record.position.x, record.position.y, record.position.z);
}

int floorToInt(double v) {
    const double f = std::floor(v);
    // The test is written in negated form so that NaN, which fails every comparison, also takes
    // the fallback. Casting an out-of-range double to int would be undefined.
    if (!(f >= static_cast<double>(std::numeric_limits<int>::min()) &&
          f <= static_cast<double>(std::numeric_limits<int>::max())))
        return std::numeric_limits<int>::min();  // outside every grid
    return static_cast<int>(f);
}

// Without point data the result is 0, which makes the row check in markMovingPixels reject every
// pixel of that view.
int rowCountOf(const IMobileScanData* scan) {
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data = scan->getPointData();
    return data ? data->getRowCount() : 0;
}

}  // namespace

// Splits the height levels into a band from 0 down to the device's low point, and the searched
// levels below and above it. With cellSize 0.5 and zLow -0.5, the band is {0, -1} and the search
// covers 4 down to -5, so below is -5 to -2 and above is 1 to 4. The cell size must be positive,
// since it is the step of both loops.
VerificationLevels VerificationLevels::make(double cellSize, const TrafoT<float>& deviceTrafo) {
    VerificationLevels levels;
    const float zLow = (deviceTrafo.inverse() * Eigen::Vector3f(0.0f, 0.0f, -0.5f)).z();
    for (double s = 0.0; s > static_cast<double>(zLow) - cellSize; s -= cellSize)
        levels.band.insert(static_cast<int>(std::round(s / cellSize)));
    for (double s = 2.0; s > -3.0; s -= cellSize) levels.search.insert(static_cast<int>(std::round(s / cellSize)));
    // A zLow of at least one cell size leaves the band empty; then there is no lowest level to
    // compare with, and below and above stay empty too.
    if (!levels.band.empty()) {
        const int lowest = *levels.band.begin();
        for (const int z : levels.search) {
            if (z < lowest) levels.below.insert(z);
            else if (levels.band.count(z) == 0) levels.above.insert(z);
        }
    }
    return levels;
}

// x and y are counted from the grid's origin cell, z from height 0. With a cell size of 0.5 and
// origin cell -10, x = 1.2 gives 2.4 + 10 = 12.4, so cell 12. Flooring keeps cells equally wide
// around zero: z = -0.1 belongs to level -1, not 0.
VoxelKey ColumnHitMap::keyOf(const Eigen::Vector3f& p) const {
    const double c = grid_->cellSize;
    return VoxelKey(floorToInt(static_cast<double>(p.x()) / c - grid_->originCellX),
                    floorToInt(static_cast<double>(p.y()) / c - grid_->originCellY),
                    floorToInt(static_cast<double>(p.z()) / c));
}

bool ColumnHitMap::covers(const VoxelKey& key) const {
    return key.x() >= 0 && key.y() >= 0 && key.x() < grid_->cols && key.y() < grid_->rows &&
           levels_.count(key.z()) != 0;
}

// Null stands for a voxel without hits, so callers never see an empty map. The pointer refers to
// the stored entry and must not outlive this map.
const std::map<int, std::int64_t>* ColumnHitMap::columnsOf(const VoxelKey& key) const {
    const auto it = hits_.find(key);
    return it != hits_.end() && !it->second.empty() ? &it->second : nullptr;
}

// Keys outside the grid or its levels are dropped silently, so callers need not check first.
void ColumnHitMap::add(const VoxelKey& key, int column, std::int64_t count) {
    if (covers(key)) hits_[key][column] += count;
}

// Brings coloured points to one number from their darkest and brightest channel. Red 40, green 60,
// blue 90 gives 8 * (40 + 90) = 1040, which just passes the limit of 1000 in markMovingPixels;
// with blue at 80 it is 960 and fails.
int pointReflectance(const ScanPointRecord& record) {
    if (record.isColoured()) {
        const auto [lo, hi] = std::minmax({record.red(), record.green(), record.blue()});
        return 8 * (static_cast<int>(lo) + static_cast<int>(hi));
    }
    return static_cast<int>(record.intensity());
}

void countColumnHits(const IMobileScanData* scan, const Eigen::Quaternionf& rotation, ColumnHitMap& map,
                     const std::shared_ptr<IProgress>& progress, const std::shared_ptr<Ux::ICancelInfo>& cancel) {
    // Held until the function returns, so that access spans the parallel loop's reads as well.
    const ScanAccessHandle access = scan->acquireAccess();
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data = scan->getPointData();
    if (!data) return;
    const int cols = data->getColumnCount(), rows = data->getRowCount();
    if (cols <= 0) return;
    const double percent = 100.0 / cols;
    // Each column's keys and counts, merged in column order afterwards (no shared writes).
    std::vector<std::vector<std::pair<VoxelKey, std::int64_t>>> perColumn(static_cast<std::size_t>(cols));
    Ux::Ambula::parallelFor(tbb::blocked_range<int>(0, cols, 1), [&](const tbb::blocked_range<int>& range) {
        for (int c = range.begin(); c != range.end(); ++c) {
            std::unordered_map<VoxelKey, std::int64_t, KeyHash> counts;
            for (int r = 0; r < rows; ++r) {
                const Eigen::Vector3f p = pointOf(scan->getRayPoint(r, c, nullptr));
                // A point at exactly the origin is skipped; rotation would leave it there, and it
                // would count as a hit in the voxel around the origin.
                if (p.x() == 0.0f && p.y() == 0.0f && p.z() == 0.0f) continue;
                // Rotating before the key is taken puts the voxels into the rotated frame, which
                // is why later voxel tests need the rotated lookup.
                const VoxelKey k = map.keyOf(rotation * p);
                if (!map.covers(k)) continue;
                ++counts[k];
                // Breaking leaves only this column's row loop, and what was counted so far is
                // still stored, so after a cancel the map may hold partial counts.
                if (r % 100 == 0 && cancel && cancel->isCancelled()) break;
            }
            auto& out = perColumn[static_cast<std::size_t>(c)];
            out.assign(counts.begin(), counts.end());
            if (progress) progress->addProgress(percent);
        }
    });
    for (int c = 0; c < cols; ++c)
        for (const auto& [key, count] : perColumn[static_cast<std::size_t>(c)]) map.add(key, c, count);
}

// Joins the hit columns of a cell into half-open runs for each level, bridging a single missing
// column. Hits in columns 5, 6, 8 and 12 give the run {5, 10}: 8 is within 6 + 2, but 12 is beyond
// 8 + 2 and starts a new run. That one, {12, 14}, has only one column and is dropped. A level can
// therefore be present with no runs at all.
std::map<int, std::vector<ColRange>> columnRangesOfCell(int y, int x, const ColumnHitMap& map,
                                                        const std::set<int>& levels, int seam) {
    std::map<int, std::vector<ColRange>> result;
    for (const int z : levels) {
        const std::map<int, std::int64_t>* columns = map.columnsOf(VoxelKey(x, y, z));
        if (columns == nullptr) continue;
        std::vector<ColRange> runs;
        auto it = columns->begin();
        int s = it->first, last = it->first;
        for (++it; it != columns->end(); ++it) {
            if (it->first <= last + 2) {
                last = it->first;
                continue;
            }
            if ((last + 2) - s > 2) runs.push_back({s, last + 2});
            s = last = it->first;
        }
        const int e = last + 2;
        // Tests the last run only. If it spans the seam or ends too far right, the whole level
        // gets no entry, including runs already collected.
        if ((s <= seam) != (e <= seam) || e >= 2 * seam + 2) continue;
        if (e - s > 2) runs.push_back({s, e});
        result[z] = std::move(runs);
    }
    return result;
}

// Gives one rectangle per run, in the same order. The rows come from projecting the eight voxel
// corners into the run's first and last column, and the lookup must be in the voxel's frame.
std::vector<cv::Rect> voxelRects(const VoxelKey& key, const std::vector<ColRange>& runs,
                                 const ScanPixelRayLookup& lookup, const GroundGrid& grid) {
    std::vector<Eigen::Vector3f> corners;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k)
                corners.emplace_back(static_cast<float>((key.x() + i + grid.originCellX) * grid.cellSize),
                                     static_cast<float>((key.y() + j + grid.originCellY) * grid.cellSize),
                                     static_cast<float>((key.z() + k) * grid.cellSize));
    std::vector<cv::Rect> rects;
    rects.reserve(runs.size());
    for (const ColRange& run : runs) {
        // If no corner meets a valid row, these start values survive and the height turns
        // negative: with 1000 rows it is -1 - 1000 = -1001. clippedToMask turns such a rectangle
        // into an empty one.
        int rowMin = lookup.sizeRows(), rowMax = -1;
        for (const int column : {run.start, run.end - 1}) {
            const ScanPixelRayLookup::ColPlane& plane = lookup.getCol(column);
            for (const Eigen::Vector3f& corner : corners) {
                const int row = lookup.getRow(plane.toFrame(corner));
                if (row < 0) continue;
                rowMin = std::min(rowMin, row);
                rowMax = std::max(rowMax, row);
            }
        }
        rects.emplace_back(run.start, rowMin, run.end - run.start, rowMax - rowMin);
    }
    return rects;
}

int testVoxelInColumn(const IMobileScanData* scan, const ScanPixelRayLookup& lookup, const Eigen::Vector3f& bottom,
                      const Eigen::Vector3f& top, double tolerance, int column, bool checkNormal) {
    const ScanPixelRayLookup::ColPlane& plane = lookup.getCol(column);
    const Eigen::Vector3f a = plane.toFrame(bottom);
    // Negated so that NaN is rejected together with points that are not in front of the column.
    if (!(a.y() > 0.0f)) return 0;
    if (checkNormal && std::abs(static_cast<double>(a.z())) >= tolerance) return 0;
    const int rA = lookup.getRow(a);
    if (rA < 0) return 0;
    const Eigen::Vector3f b = plane.toFrame(top);
    const int rB = lookup.getRow(b);
    if (rB < 0) return 0;
    const int lo = std::min(rA, rB), hi = std::max(rA, rB), span = std::abs(rA - rB);
    const float dA = a.norm(), dB = b.norm();
    const double far = static_cast<double>(std::max(dA, dB)) + tolerance;
    const double near = static_cast<double>(std::min(dA, dB)) - 0.5 * tolerance;
    int count = 0, visited = 0;
    bool beyond = true;
    for (int r = lo; r < hi; ++r) {
        const double d = scan->getDistance(r, column);
        // A distance of 0 is no evidence either way: it neither blocks the view nor counts towards
        // the quarter of rows needed below.
        if (d == 0.0) continue;
        ++visited;
        beyond = beyond && d >= far;
        if (near <= d && d < far) return 2;
        ++count;
    }
    // Some reading ended in front of the voxel, so the view is blocked. This is decided after the
    // loop because a later row may still hit the voxel and return 2.
    if (visited > 0 && !beyond) return 0;
    // More than a quarter of the rows must have a reading: for a span of 12, at least 4. A span of
    // 0 can never pass.
    return count > 0.25 * span ? 1 : 0;
}

// Starts at each column that sees through the voxel and walks both ways until the column plane has
// left the voxel's middle. A range survives only if no column on the way hits the voxel and both
// ends are reached; columns that cannot tell are tolerated.
std::vector<FreeRange> freeRangesOfVoxel(const VoxelKey& key, const ScanPixelRayLookup& lookup,
                                         const IMobileScanData* scan, const GroundGrid& grid) {
    const double c = grid.cellSize;
    const auto cx = static_cast<float>((key.x() + 0.5 + grid.originCellX) * c);
    const auto cy = static_cast<float>((key.y() + 0.5 + grid.originCellY) * c);
    const Eigen::Vector3f bottom(cx, cy, static_cast<float>(key.z() * c));
    const Eigen::Vector3f top(cx, cy, static_cast<float>((key.z() + 1) * c));
    const Eigen::Vector3f middle(cx, cy, static_cast<float>((key.z() + 0.5) * c));
    std::vector<int> sides;
    const std::vector<int> cols = lookup.findIntersectingCols(middle, &sides);
    std::map<int, int> free;
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (testVoxelInColumn(scan, lookup, bottom, top, c, cols[i], true) == 1) free[cols[i]] = sides[i];
    std::vector<FreeRange> result;
    for (const auto& [k, side] : free) {
        bool valid = true;
        std::set<int> ends;
        for (const int step : {+1, -1}) {
            const int expected = step * side < 0 ? -1 : 1;
            double previous = std::numeric_limits<double>::quiet_NaN();
            for (int f = 0;; f += step) {
                const int i = k + f;
                // Reaching the scan's edge adds no end, so the range fails the size check below.
                if (step > 0 ? i >= lookup.sizeCols() : i < 0) break;
                if (testVoxelInColumn(scan, lookup, bottom, top, c, i, true) == 2) {
                    valid = false;
                    break;
                }
                const Eigen::Vector3f q = lookup.getCol(i).toFrame(middle);
                if (q.y() < 0.0f) {
                    valid = false;
                    break;
                }
                const double g = static_cast<double>(q.z());
                // The offset from the column plane must keep changing in the direction given by
                // the side; a reversal means the walk no longer sweeps steadily across the voxel.
                if (!std::isnan(previous) && ((g - previous) >= 0.0 ? 1 : -1) != expected) {
                    valid = false;
                    break;
                }
                previous = g;
                // With a cell size of 0.5 the walk goes on while the offset is at most about
                // 0.433.
                if (std::abs(g) <= c * COS_30) continue;
                // Starting at column 40 and leaving at 44 and 37, the ends are 45 and 38. The
                // half-open range [38, 45) thus includes the right leaving column but not the left
                // one.
                ends.insert(std::min(lookup.sizeCols(), k + f + 1));
                break;
            }
        }
        if (valid && ends.size() == 2) result.push_back({*ends.begin(), *ends.rbegin(), scan});
    }
    // Widest ranges come first, so markMovingPixels tries them first.
    std::sort(result.begin(), result.end(),
              [](const FreeRange& a, const FreeRange& b) { return a.end - a.start > b.end - b.start; });
    return result;
}

// Finds, for each pixel and view, the column whose plane passes the pixel's point, and compares
// the depths measured around it with the point's own distance. Returns the number of newly marked
// pixels. The points are used unrotated, so lookups must be in that frame.
std::int64_t markMovingPixels(cv::Mat& mask, const IMobileScanData* scan, const cv::Rect& rect,
                              const std::vector<FreeRange>& views, const SequencePixelRayLookup& lookups,
                              double cellSize) {
    std::int64_t count = 0;
    const cv::Rect area = clippedToMask(rect, mask);
    for (const FreeRange& view : views) {
        const ScanPixelRayLookup& L = lookups.getLookup(view.scan);
        const int viewRows = rowCountOf(view.scan);
        const int viewCols = L.sizeCols();
        int f = -1, e = 0;
        for (int u = area.x; u < area.x + area.width; ++u)
            for (int v = area.y; v < area.y + area.height; ++v) {
                std::uint8_t* pixel = mask.ptr<std::uint8_t>(v) + u;
                // Only pixels at 255 are passed over; any other pixel is tested again by the next
                // view.
                if (MaskPixel::load(pixel) == 255) continue;
                const Eigen::Vector3f p = pointOf(scan->getRayPoint(v, u, nullptr));
                if (std::abs(p.x()) <= 1e-5f && std::abs(p.y()) <= 1e-5f && std::abs(p.z()) <= 1e-5f) continue;
                // Neighbouring pixels cross nearby columns, so the search resumes from the last
                // hit. e is the sign of the offset after the crossing, which tells the way to go.
                // For f = 40, e = 1 and an offset of -0.2, the step is +1; if the sign changes at
                // column 42, f becomes 41.
                if (f >= 0 && e != 0) {
                    float z = L.getCol(f).toFrame(p).z();
                    const int step = -e * sign(z);
                    int i = f + step;
                    bool found = false;
                    while (step > 0 ? i < view.end - 1 : i >= view.start) {
                        const float zi = L.getCol(i).toFrame(p).z();
                        if (sign(zi) != sign(z)) {
                            found = true;
                            break;
                        }
                        z = zi;
                        i += step;
                    }
                    if (!found) continue;
                    // Keeps f as the lower column of the pair around the crossing, just as the
                    // full search does.
                    f = step > 0 ? i - 1 : i;
                } else {
                    float z = L.getCol(view.start).toFrame(p).z();
                    bool found = false;
                    for (int k = view.start + 1; k < view.end - 1; ++k) {
                        const float zk = L.getCol(k).toFrame(p).z();
                        if (sign(zk) != sign(z)) {
                            f = k - 1;
                            e = sign(zk);
                            found = true;
                            break;
                        }
                        z = zk;
                    }
                    if (!found) continue;
                }
                const Eigen::Vector3f q = L.getCol(f).toFrame(p);
                const int r = L.getRow(q);
                // Leaves room for two rows on each side, so the window below needs no row check.
                if (r < 2 || r >= viewRows - 2) continue;
                double minD = std::numeric_limits<double>::infinity();
                int minR = std::numeric_limits<int>::max();
                for (int wc = f - 2; wc <= f + 2; ++wc) {
                    if (wc < 0 || wc >= viewCols) continue;  // outside the view's scan
                    for (int wr = r - 2; wr <= r + 2; ++wr) {
                        minD = std::min(minD, view.scan->getDistance(wr, wc));
                        minR = std::min(minR, pointReflectance(view.scan->getRayPoint(wr, wc, nullptr)));
                    }
                }
                // One missing distance or one dark point in the 5 by 5 window is enough to leave
                // the pixel undecided, since minima are taken over the whole window.
                if (!(minD != 0.0) || std::isnan(minD) || minR < 1000) {
                    // The nearest reading of the window must lie more than one cell behind the
                    // point. With a cell size of 0.5 and a point at 10, a minimum of 10.6 marks it
                    // and 10.4 leaves it unchanged.
                    MaskPixel::setUndecided(pixel);
                } else if (minD - static_cast<double>(q.norm()) > cellSize) {
                    if (MaskPixel::load(pixel) != 255) ++count;
                    MaskPixel::setMoving(pixel);
                }
            }
    }
    return count;
}

std::int64_t checkVoxelRanges(cv::Mat& mask, const IMobileScanData* scan, const std::vector<ColRange>& runs,
                              const VoxelKey& key, const SequencePixelRayLookup& rotated,
                              const SequencePixelRayLookup& lookups, const GroundGrid& grid,
                              std::vector<ColRange>& out) {
    if (runs.empty()) return 0;
    const ScanPixelRayLookup& own = rotated.getLookup(scan);
    const std::vector<FreeRange> free = freeRangesOfVoxel(key, own, scan, grid);
    // Nothing sees through the voxel in this scan, so the runs are handed back through out for the
    // caller to use; in the other cases out is not touched.
    if (free.empty()) {
        out = runs;
        return 0;
    }
    std::int64_t marked = 0;
    for (const cv::Rect& rect : voxelRects(key, runs, own, grid))
        marked += markMovingPixels(mask, scan, rect, free, lookups, grid.cellSize);
    return marked;
}

std::int64_t checkVoxelLevel(cv::Mat& mask, const IMobileScanData* scan, const ColumnHitMap& hits, const VoxelKey& key,
                             const SequencePixelRayLookup& rotated, const SequencePixelRayLookup& lookups,
                             std::vector<ColRange>& out) {
    // Only one level is asked for, so the result has at most one entry and its first is the right
    // one.
    const auto res = columnRangesOfCell(key.y(), key.x(), hits, {key.z()}, scan->getSeamColumn());
    if (res.empty()) return 0;
    return checkVoxelRanges(mask, scan, res.begin()->second, key, rotated, lookups, hits.grid(), out);
}

// Breadth-first search over pixels. The seed itself is neither tested nor visited. visit has to
// make accept refuse the same pixel afterwards, or pixels would be queued again and again.
void floodFill(const Eigen::Vector2i& seed,
               const std::function<bool(const Eigen::Vector2i&, const Eigen::Vector2i&)>& edge,
               const std::function<bool(const Eigen::Vector2i&)>& accept,
               const std::function<void(const Eigen::Vector2i&)>& visit, const std::vector<Eigen::Vector2i>& offsets) {
    // Checked up front, because an empty edge or visit would otherwise show only once a neighbour
    // is accepted.
    if (!edge || !accept || !visit) throw std::bad_function_call();
    std::deque<Eigen::Vector2i> queue{seed};
    while (!queue.empty()) {
        const Eigen::Vector2i a = queue.front();
        queue.pop_front();
        for (const Eigen::Vector2i& o : offsets) {
            const Eigen::Vector2i b = a + o;
            // accept runs first, so it can reject pixels outside the image before edge reads them.
            if (accept(b) && edge(a, b)) {
                visit(b);
                queue.push_back(b);
            }
        }
    }
}

// Takes the pixels by value because it sorts them. Only x matters for the runs, and duplicates do
// no harm. Columns 10, 11, 90 and 200 give {10, 91} and {200, 201}: the gap from 11 to 90 is
// within 100, the one from 90 to 200 is not.
std::vector<ColRange> grownPixelRuns(std::vector<Eigen::Vector2i> pixels) {
    std::vector<ColRange> runs;
    if (pixels.empty()) return runs;
    std::sort(pixels.begin(), pixels.end(), [](const Eigen::Vector2i& a, const Eigen::Vector2i& b) {
        return a.x() != b.x() ? a.x() < b.x() : a.y() < b.y();
    });
    int first = pixels.front().x(), previous = first;
    for (std::size_t i = 1; i < pixels.size(); ++i) {
        const int x = pixels[i].x();
        if (x > previous + 100) {
            runs.push_back({first, previous + 1});
            first = x;
        }
        previous = x;
    }
    runs.push_back({first, previous + 1});
    return runs;
}

// Non-positive sizes are caught before the intersection, as voxelRects can produce them. On a mask
// 100 wide and 200 high, a rectangle at (90, -5) of size 20 by 30 becomes (90, 0) with size 10 by
// 25.
cv::Rect clippedToMask(const cv::Rect& rect, const cv::Mat& mask) {
    if (rect.width <= 0 || rect.height <= 0) return cv::Rect();
    return rect & cv::Rect(0, 0, mask.cols, mask.rows);
}

}  // namespace Ux::Ambula

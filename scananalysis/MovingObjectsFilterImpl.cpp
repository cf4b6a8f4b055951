/*
 * Marks the pixels of moving objects in a set of scans and keeps one mask per scan. The
 * constructor does all the work: it lays a ground grid around the trajectory, turns the line scans
 * into an image of suspicious cells, and verifies these cells in verifyUsingScans. There, voxels
 * of suspicious cells become pixel rectangles, which are checked against views that saw the same
 * voxel as free; the marks then spread vertically and to neighbouring pixels. The masks are the
 * shared state of the phases, with 255 for moving, and getMovingObjectsMask only looks them up
 * afterwards.
 */
#include "MovingObjectsFilterImpl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/concurrent_unordered_map.h>
#include <tbb/concurrent_vector.h>
#include <opencv2/imgproc.hpp>

#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/ParallelFor.h"
#include "data/AnchorSections.h"

namespace Ux::Ambula {

namespace {

// The negated comparisons reject NaN as well, which would pass a plain test such as cellSize <= 0.
// Infinity needs the separate test.
void checkSettings(const MovingObjectsFilter::Settings& s) {
    if (!(s.cellSize > 0.0) || !std::isfinite(s.cellSize))
        throw std::invalid_argument("MovingObjectsFilter: cellSize must be positive and finite");
    if (!(s.margin >= 0.0) || !std::isfinite(s.margin))
        throw std::invalid_argument("MovingObjectsFilter: margin must be finite and not negative");
    if (s.hitLineThickness < 1) throw std::invalid_argument("MovingObjectsFilter: hitLineThickness must be at least 1");
}

// Runs before any work, so a bad list fails at once and the phases can use the scans without
// testing them. The null test must come first because the second message asks the scan for its
// name.
void checkScans(const std::vector<const IMobileScanData*>& scans) {
    for (std::size_t i = 0; i < scans.size(); ++i) {
        if (scans[i] == nullptr)
            throw std::invalid_argument("MovingObjectsFilter: scan " + std::to_string(i) + " is a null pointer");
        if (!scans[i]->getPointData())
            throw std::invalid_argument("MovingObjectsFilter: scan \"" + scans[i]->getName().toUtf8() +
                                        "\" has no point data");
    }
}

// Whether the trajectory has an extent: a stop after its start.
bool hasExtent(const Trajectory& trajectory) {
    return !trajectory.empty() && trajectory.getStopTime() > trajectory.getStartTime();
}

}  // namespace

// The returned object is already finished: the constructor runs the whole verification. Invalid
// input leaves as std::invalid_argument, a cancel during verification as CancelException.
std::unique_ptr<MovingObjectsFilter> MovingObjectsFilter::build(const Settings& settings, const Trajectory& trajectory,
                                                                const TrafoT<double>& deviceTrafo,
                                                                const Eigen::Quaternion<double>& rotation,
                                                                const LineScans& lineScans,
                                                                const std::vector<const IMobileScanData*>& scans,
                                                                std::shared_ptr<IProgress> progress,
                                                                std::shared_ptr<Ux::ICancelInfo> cancel) {
    return std::make_unique<MovingObjectsFilterImpl>(settings, trajectory, deviceTrafo, rotation, lineScans, scans,
                                                     std::move(progress), std::move(cancel));
}

MovingObjectsFilterImpl::MovingObjectsFilterImpl(const Settings& settings_, const Trajectory& trajectory,
                                                 const TrafoT<double>& deviceTrafo,
                                                 const Eigen::Quaternion<double>& rotation, const LineScans& lineScans,
                                                 const std::vector<const IMobileScanData*>& scans,
                                                 std::shared_ptr<IProgress> progress,
                                                 std::shared_ptr<Ux::ICancelInfo> cancel)
    : settings(settings_) {
    // The checks come before the early return, so bad settings or scans are refused even when the
    // trajectory is empty.
    checkSettings(settings);
    checkScans(scans);
    masks.max_load_factor(1.0f);
    // Without an extent there is no ground to cover. Each scan still gets a mask, so that a later
    // lookup finds one.
    if (!hasExtent(trajectory)) {
        setEmptyMasks(scans);
        return;
    }
    // The order of the declarators matters, as maxX, minY and maxY are derived from minX while it
    // is still plus infinity. The first sample then replaces all four.
    double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
    const double stop = trajectory.getStopTime();
    // One sample per time unit, with the stop itself left out: from 0 to 2.5 the samples are at 0,
    // 1 and 2. hasExtent has made sure that there is at least one, so the limits are finite
    // numbers of the trajectory.
    for (double t = trajectory.getStartTime(); t < stop; t += 1.0) {
        const Eigen::Vector3d p = trajectory.sample(t).translation;
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    // Must be set before the two calls below, since both work on this member.
    grid = GroundGrid::around(minX, maxX, minY, maxY, settings);

    const TrafoT<double> inverse = deviceTrafo.inverse();
    // The misses image gets a tenth of the progress and the verification the rest. Without a
    // progress object the shares stay null, which the helpers accept.
    const auto missesShare = progress ? std::make_shared<PartialProgress>(progress, 0.1) : nullptr;
    const cv::Mat misses = createRangeDataMissesImg(lineScans, inverse, rotation, trajectory, missesShare, cancel);
    const auto verifyShare = progress ? std::make_shared<PartialProgress>(progress, 0.9) : nullptr;
    verifyUsingScans(misses, scans, deviceTrafo.cast<float>(), rotation.cast<float>(), verifyShare, cancel);
}

// The pointer itself is the key, so the caller has to pass the same scan object that was given to
// build. The returned reference points into this filter and ends with it.
const cv::Mat& MovingObjectsFilterImpl::getMovingObjectsMask(const IMobileScanData* scan) const {
    return checkedAt(masks, scan);
}

cv::Mat MovingObjectsFilterImpl::createRangeDataMissesImg(const LineScans& lineScans,
                                                          const TrafoT<double>& inverseDeviceTrafo,
                                                          const Eigen::Quaternion<double>& rotation,
                                                          const Trajectory& trajectory,
                                                          const std::shared_ptr<IProgress>& progress,
                                                          const std::shared_ptr<Ux::ICancelInfo>& cancel) const {
    // The footprints of all line scans are computed first and counted into the image afterwards;
    // the number of line scans goes along with them to the count.
    const SweepFootprints footprints =
        sweepFootprints(lineScans, inverseDeviceTrafo, rotation, trajectory, grid, progress, cancel);
    return countRangeDataMisses(footprints, lineScans.size(), grid, settings, progress, cancel);
}

namespace {

constexpr const wchar_t* VERIFY_FUNCTION = L"Ux::Ambula::MovingObjectsFilterImpl::verifyUsingScans";
constexpr const wchar_t* VERIFY_FILE = L"MovingObjectsFilterImpl";

// Throws, and is therefore called between the phases on the calling thread. Workers use cancelled
// instead and just skip their remaining items, which leaves partial results. A check has to follow
// before these may pass for a complete run.
void checkCancel(const std::shared_ptr<Ux::ICancelInfo>& cancel, unsigned line) {
    if (cancel && cancel->isCancelled()) throw CancelException(VERIFY_FUNCTION, VERIFY_FILE, line);
}

bool cancelled(const std::shared_ptr<Ux::ICancelInfo>& cancel) { return cancel && cancel->isCancelled(); }

// Keeps a missing progress object missing, so the phases need no test of their own.
std::shared_ptr<IProgress> share(const std::shared_ptr<IProgress>& progress, double fraction) {
    return progress ? std::make_shared<PartialProgress>(progress, fraction) : nullptr;
}

void add(const std::shared_ptr<IProgress>& progress, double points) {
    if (progress) progress->addProgress(points);
}

// Filled by several workers at once, hence the concurrent map.
template <class Value>
using VoxelMap = tbb::concurrent_unordered_map<VoxelKey, Value, KeyHash>;
// A plain map that must not grow while workers use it. Each phase therefore creates the entries of
// all scans beforehand, and the workers only look them up.
template <class Value>
using PerScan = std::unordered_map<const IMobileScanData*, Value>;

// Counts the voxels over all scans, not the ranges inside them. Two scans with 30 and 50 voxels
// give 80, so each voxel is worth 1.25 of 100 progress points.
template <class Maps>
std::size_t totalEntries(const Maps& maps) {
    std::size_t n = 0;
    for (const auto& entry : maps) n += entry.second.size();
    return n;
}

// The scans in their first order, each once.
std::vector<const IMobileScanData*> distinct(const std::vector<const IMobileScanData*>& scans) {
    std::vector<const IMobileScanData*> result;
    for (const IMobileScanData* scan : scans)
        if (std::find(result.begin(), result.end(), scan) == result.end()) result.push_back(scan);
    return result;
}

void fillMoving(cv::Mat& mask, const cv::Rect& rect) {
    // Clipped first, as the pixels are reached by pointer and a rectangle over the edge would
    // write outside the image.
    const cv::Rect area = clippedToMask(rect, mask);
    for (int v = area.y; v < area.y + area.height; ++v)
        for (int u = area.x; u < area.x + area.width; ++u) MaskPixel::setMoving(mask.ptr<std::uint8_t>(v) + u);
}

// Only the value 255 counts as moving. Workers of one phase share a mask, so its pixels are read
// and set through MaskPixel rather than directly.
bool holdsMoving(const cv::Mat& mask, const cv::Rect& rect) {
    const cv::Rect area = clippedToMask(rect, mask);
    for (int u = area.x; u < area.x + area.width; ++u)
        for (int v = area.y; v < area.y + area.height; ++v)
            if (MaskPixel::load(mask.ptr<std::uint8_t>(v) + u) == 255) return true;
    return false;
}

// Takes row before column, whereas the pixels in growRegion hold the column in x and the row in y.
// Callers there pass y first.
Eigen::Vector3f pointOf(const IMobileScanData* scan, int row, int column) {
    const ScanPointRecord record = scan->getRayPoint(row, column, nullptr);
    return Eigen::Vector3f(record.position.x, record.position.y, record.position.z);
}

}  // namespace

// Runs nine phases in a fixed order. Column hits select candidate voxels, which become rectangles
// (1 to 3); free views of these voxels decide which pixels are moving (4 and 5); the marks are
// extended upwards and downwards and filtered by time (6 and 7), then grown into the neighbourhood
// and checked again (8 and 9). Scans are handled one after the other in most phases, while the
// voxels of a scan are spread over threads.
void MovingObjectsFilterImpl::verifyUsingScans(const cv::Mat& missesImage,
                                               const std::vector<const IMobileScanData*>& scanList,
                                               const TrafoT<float>& deviceTrafo,
                                               const Eigen::Quaternion<float>& rotation,
                                               const std::shared_ptr<IProgress>& progress,
                                               const std::shared_ptr<Ux::ICancelInfo>& cancel) {
    // A scan listed twice would be processed twice into the same maps, which are keyed by its
    // pointer, and its column hits would be counted double.
    const std::vector<const IMobileScanData*> scans = distinct(scanList);
    const double cellSize = settings.cellSize;
    const int imageCols = missesImage.cols, imageRows = missesImage.rows;

    // Set-up: levels and the (sparse) column-hit maps.
    const VerificationLevels levels = VerificationLevels::make(cellSize, deviceTrafo);
    PerScan<ColumnHitMap> columnHits;
    for (const IMobileScanData* scan : scans) columnHits.emplace(scan, ColumnHitMap(&grid, levels.search));

    // Phase 1: column hits.
    for (const IMobileScanData* scan : scans) {
        // Each scan takes an equal part of this phase's tenth: with four scans each gets 0.025.
        countColumnHits(scan, rotation, checkedAt(columnHits, scan),
                        share(progress, 0.1 / static_cast<double>(scans.size())), cancel);
        checkCancel(cancel, 537);
    }
    checkCancel(cancel, 541);

    // The grid is aligned with the rotated frame, so voxels are turned into pixels with the
    // rotated lookup. The cross-view check in phase 5 uses the unrotated one, and phases 6 and 9
    // hand on both.
    const SequencePixelRayLookup rotatedLookup(scans, TrafoT<float>(Eigen::Vector3f::Zero(), rotation, true));
    const SequencePixelRayLookup identityLookup(
        scans, TrafoT<float>(Eigen::Vector3f::Zero(), Eigen::Quaternionf::Identity(), true));
    checkCancel(cancel, 548);

    // Phase 2: candidate selection.
    PerScan<VoxelMap<std::vector<ColRange>>> candidateRanges;
    // Creates the empty entry for each scan now, as checkedAt looks it up from several threads
    // below.
    for (const IMobileScanData* scan : scans) candidateRanges[scan];
    {
        const auto p = share(progress, 0.1);
        // Integer division, and the test below asks for more than this number. With 5 levels the
        // value is 2 and at least 3 must have hits; with 4 levels it is also 2 and again 3 are
        // needed. Single stray hits thus do not make a cell a candidate.
        const std::size_t majority = levels.band.size() / 2;
        // Image columns are the unit of work. The key contains x, so two workers never fill the
        // same voxel.
        Ux::Ambula::parallelFor(tbb::blocked_range<int>(0, imageCols, 1), [&](const tbb::blocked_range<int>& range) {
            for (int x = range.begin(); x != range.end(); ++x) {
                if (cancelled(cancel)) continue;
                for (const IMobileScanData* scan : scans) {
                    const ColumnHitMap& hits = checkedAt(columnHits, scan);
                    auto& candidates = checkedAt(candidateRanges, scan);
                    for (int y = 0; y < imageRows; ++y) {
                        // A zero in the misses image rules the cell out for all scans, before the
                        // costlier search for column ranges.
                        if (missesImage.at<std::uint8_t>(y, x) == 0) continue;
                        auto res = columnRangesOfCell(y, x, hits, levels.band, scan->getSeamColumn());
                        if (res.size() <= majority || levels.band.empty()) continue;
                        // One entry per level; swap hands the runs over without copying them.
                        for (auto& [z, runs] : res) candidates[VoxelKey(x, y, z)].swap(runs);
                    }
                }
                add(p, 100.0 / imageCols);
            }
        });
    }

    // Phase 3: rectangles.
    PerScan<VoxelMap<std::vector<cv::Rect>>> candidateRects;
    for (const IMobileScanData* scan : scans) candidateRects[scan];
    {
        const auto p = share(progress, 0.1);
        // At least 1, so that a run without candidates does not divide by zero.
        const double step = 100.0 / static_cast<double>(std::max<std::size_t>(1, totalEntries(candidateRanges)));
        for (const IMobileScanData* scan : scans) {
            const ScanPixelRayLookup& lookup = rotatedLookup.getLookup(scan);
            auto& rects = checkedAt(candidateRects, scan);
            auto& ranges = checkedAt(candidateRanges, scan);
            Ux::Ambula::parallelForEach(ranges.begin(), ranges.end(), [&](const auto& entry) {
                if (cancelled(cancel)) return;
                // Turns the column ranges of a voxel into pixel rectangles. The result is stored
                // under the same key, so the later phases can match rectangles, free views and
                // extensions by voxel.
                auto r = voxelRects(entry.first, entry.second, lookup);
                rects[entry.first].swap(r);
                add(p, step);
            });
        }
    }

    // Phase 4: free views, merged over the scans in their order.
    std::unordered_map<VoxelKey, std::vector<FreeRange>, KeyHash> freeRanges;
    {
        const auto p = share(progress, 0.2);
        const double step = 100.0 / static_cast<double>(std::max<std::size_t>(1, totalEntries(candidateRects)));
        for (const IMobileScanData* scan : scans) {
            const ScanPixelRayLookup& lookup = rotatedLookup.getLookup(scan);
            // Workers fill this map for one scan, and the loop after them copies it into the plain
            // map on a single thread. The views of a voxel therefore follow the order of the
            // scans, however the threads were timed.
            VoxelMap<std::vector<FreeRange>> found;
            auto& rects = checkedAt(candidateRects, scan);
            Ux::Ambula::parallelForEach(rects.begin(), rects.end(), [&](const auto& entry) {
                if (cancelled(cancel)) return;
                // Uses just the key of the candidate; its rectangles do not matter here. Voxels
                // without a free view get no entry, which phase 5 takes as no evidence.
                auto r = freeRangesOfVoxel(entry.first, lookup, scan);
                if (!r.empty()) found[entry.first].swap(r);
                add(p, step);
            });
            for (auto& [key, views] : found) {
                auto& all = freeRanges[key];
                all.insert(all.end(), views.begin(), views.end());
            }
        }
    }

    // Phase 5: cross-view check.
    PerScan<tbb::concurrent_unordered_map<CellKey, tbb::concurrent_vector<ColRange>, KeyHash>> movingRanges;
    for (const IMobileScanData* scan : scans) movingRanges[scan];
    {
        const auto p = share(progress, 0.2);
        const double step = 100.0 / static_cast<double>(std::max<std::size_t>(1, totalEntries(candidateRects)));
        for (const IMobileScanData* scan : scans) {
            const Kv_1_1::SmartPtr<Ux::PtDataScan> data = scan->getPointData();
            // A fresh mask of zeros in the size of the scan. The reference stays valid while masks
            // of further scans are added, since an unordered_map does not move its elements.
            cv::Mat& mask = masks[scan] = cv::Mat::zeros(data->getRowCount(), data->getColumnCount(), CV_8UC1);
            auto& moving = checkedAt(movingRanges, scan);
            auto& rects = checkedAt(candidateRects, scan);
            Ux::Ambula::parallelForEach(rects.begin(), rects.end(), [&](const auto& entry) {
                if (cancelled(cancel)) return;
                // A voxel that has no free view stays unmarked. Where a rectangle got at least one
                // marked pixel, its columns are noted under the ground cell without the level.
                // Voxels of different levels can share that cell and append at the same time,
                // hence the concurrent vector.
                const auto views = freeRanges.find(entry.first);
                if (views != freeRanges.end())
                    for (const cv::Rect& rect : entry.second)
                        if (markMovingPixels(mask, scan, rect, views->second, identityLookup) > 0)
                            moving[CellKey(entry.first.x(), entry.first.y())].push_back(
                                ColRange{rect.x, rect.x + rect.width});
                add(p, step);
            });
        }
    }

    // Phase 6: vertical extension out of the band.
    PerScan<VoxelMap<std::vector<ColRange>>> extensionRanges;
    for (const IMobileScanData* scan : scans) extensionRanges[scan];
    {
        const auto p = share(progress, 0.1);
        const double step = 100.0 / static_cast<double>(std::max<std::size_t>(1, totalEntries(candidateRects)));
        for (const IMobileScanData* scan : scans) {
            cv::Mat& mask = checkedAt(masks, scan);
            const ColumnHitMap& hits = checkedAt(columnHits, scan);
            auto& extensions = checkedAt(extensionRanges, scan);
            auto& rects = checkedAt(candidateRects, scan);
            // The walk over the levels starts from all candidates, and extendVertically drops
            // those that are not at the edge of the band or hold no moving pixel. It only collects
            // ranges in extensions; phase 7 decides about them.
            Ux::Ambula::parallelForEach(rects.begin(), rects.end(), [&](const auto& entry) {
                if (cancelled(cancel)) return;
                extendVertically(entry.first, entry.second, mask, scan, hits, levels, rotatedLookup, identityLookup,
                                 extensions, cancel);
                add(p, step);
            });
        }
    }

    // Phase 7: moving times per cell, then the extension hits seen at those times.
    tbb::concurrent_unordered_map<CellKey, AnchorSections, KeyHash> movingTimes;
    // Collects, over all scans, the times at which something moved in a cell. One worker handles a
    // whole image column, so the windows of a cell are changed by one thread only and need no
    // lock.
    Ux::Ambula::parallelFor(tbb::blocked_range<int>(0, imageCols, 1), [&](const tbb::blocked_range<int>& range) {
        for (int x = range.begin(); x != range.end(); ++x) {
            if (cancelled(cancel)) continue;
            for (const IMobileScanData* scan : scans) {
                const auto& moving = checkedAt(movingRanges, scan);
                for (int y = 0; y < imageRows; ++y) {
                    const auto runs = moving.find(CellKey(x, y));
                    if (runs == moving.end()) continue;  // an absent entry and an empty one mark nothing
                    AnchorSections& windows = movingTimes[CellKey(x, y)];
                    for (const ColRange& run : runs->second)
                        windows.insertSection(
                            TimeWindow(scan->getColumnStartTime(run.start), scan->getColumnEndTime(run.end)));
                }
            }
        }
    });
    for (const IMobileScanData* scan : scans) {
        cv::Mat& mask = checkedAt(masks, scan);
        const ScanPixelRayLookup& lookup = rotatedLookup.getLookup(scan);
        auto& extensions = checkedAt(extensionRanges, scan);
        Ux::Ambula::parallelForEach(extensions.begin(), extensions.end(), [&](const auto& entry) {
            const auto windows = movingTimes.find(CellKey(entry.first.x(), entry.first.y()));
            // No movement was confirmed in the ground cell below or above, so the extension is
            // dropped.
            if (windows == movingTimes.end()) return;
            for (const cv::Rect& rect : voxelRects(entry.first, entry.second, lookup)) {
                if (rect.width <= 0 || rect.height <= 0) continue;  // no row: nothing to mark
                // Three instants stand for the whole rectangle: the end of its first column, the
                // start of its last and the middle between them. With 100 and 180 the middle is
                // 140. One of them inside the moving times of the cell is enough to fill the
                // rectangle, which ties the extension to the moment the object was there.
                const long long t1 = scan->getColumnEndTime(rect.x);
                const long long t2 = scan->getColumnStartTime(rect.x + rect.width - 1);
                const long long t3 = (t1 + t2) / 2;
                if (windows->second.isAnchor(t1) || windows->second.isAnchor(t2) || windows->second.isAnchor(t3))
                    fillMoving(mask, rect);
            }
        });
    }

    // Phase 8: region growing from the marked regions.
    PerScan<VoxelMap<tbb::concurrent_vector<Eigen::Vector2i>>> grownPixels;
    for (const IMobileScanData* scan : scans) grownPixels[scan];
    for (const IMobileScanData* scan : scans) {
        checkCancel(cancel, 1088);
        const auto p = share(progress, 0.1 / static_cast<double>(scans.size()));
        const cv::Mat& mask = checkedAt(masks, scan);
        cv::Mat marks;
        // Writes to a separate image, so the mask itself stays as it is. Values above 250 become
        // 255 and everything else 0.
        cv::threshold(mask, marks, 250, 255, cv::THRESH_BINARY);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(marks, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
        const ColumnHitMap& hits = checkedAt(columnHits, scan);
        auto& grown = checkedAt(grownPixels, scan);
        const double step = contours.empty() ? 0.0 : 100.0 / static_cast<double>(contours.size());
        // The mask is only read here, and each contour collects its pixels in grown. The result of
        // one region thus does not depend on whether another has been grown before.
        Ux::Ambula::parallelForEach(contours.begin(), contours.end(), [&](const std::vector<cv::Point>& contour) {
            if (cancelled(cancel)) return;
            growRegion(contour, mask, scan, hits, rotation, grown);
            add(p, step);
        });
    }

    // Phase 9: the grown pixels' voxels against the scan's own free views.
    {
        const auto p = share(progress, 0.1);
        const double step = 100.0 / static_cast<double>(std::max<std::size_t>(1, totalEntries(grownPixels)));
        for (const IMobileScanData* scan : scans) {
            cv::Mat& mask = checkedAt(masks, scan);
            auto& grown = checkedAt(grownPixels, scan);
            Ux::Ambula::parallelForEach(grown.begin(), grown.end(), [&](const auto& entry) {
                if (cancelled(cancel)) return;
                // The concurrent vector is copied into a plain one for grownPixelRuns. A pixel may
                // occur in it more than once, because each contour keeps its own set of visited
                // pixels.
                const std::vector<ColRange> runs =
                    grownPixelRuns(std::vector<Eigen::Vector2i>(entry.second.begin(), entry.second.end()));
                // checkVoxelRanges reports ranges here, but this is the last phase and nothing
                // reads them; its effect is on the mask.
                std::vector<ColRange> scratch;
                checkVoxelRanges(mask, scan, runs, entry.first, rotatedLookup, identityLookup, scratch);
                add(p, step);
            });
        }
    }
    // A cancel during the last phases must not pass for a finished run.
    checkCancel(cancel, 1105);
}

// Follows an object beyond the band of levels, up from the highest or down from the lowest. Only a
// voxel at such an edge that already holds a moving pixel starts a walk. The walk stops at the
// first level that yields ranges and stores them under that level; a level without anything ends
// it with no result.
void MovingObjectsFilterImpl::extendVertically(const VoxelKey& key, const std::vector<cv::Rect>& rects, cv::Mat& mask,
                                               const IMobileScanData* scan, const ColumnHitMap& hits,
                                               const VerificationLevels& levels,
                                               const SequencePixelRayLookup& rotatedLookup,
                                               const SequencePixelRayLookup& identityLookup, VoxelMapOfRuns& extensions,
                                               const std::shared_ptr<Ux::ICancelInfo>& cancel) const {
    if (levels.band.empty()) return;
    const int z = key.z();
    // The sets are ordered, so the first element is the lowest level and the last the highest. If
    // the band has a single level it is both, and the walk goes upwards.
    const bool highest = z == *levels.band.rbegin(), lowest = z == *levels.band.begin();
    if (!highest && !lowest) return;
    bool marked = false;
    for (const cv::Rect& rect : rects)
        if (holdsMoving(mask, rect)) {
            marked = true;
            break;
        }
    if (!marked) return;
    const bool upward = highest;
    const std::set<int>& side = upward ? levels.above : levels.below;
    // Needed before the loop, which dereferences the first or last element.
    if (side.empty()) return;
    // Starts at the level next to the band and moves away from it. With 4, 5 and 6 above, the
    // order is 4, 5, 6, and 7 ends the loop; with -3 to -1 below it is -1, -2, -3.
    for (int k = upward ? *side.begin() : *side.rbegin();; k += upward ? 1 : -1) {
        if (upward ? k > *side.rbegin() : k < *side.begin()) return;
        // Returns without throwing, as this runs in a worker; verifyUsingScans throws once the
        // phases are through.
        if (cancel && cancel->isCancelled()) return;
        std::vector<ColRange> out;
        const VoxelKey level(key.x(), key.y(), k);
        const std::int64_t r = checkVoxelLevel(mask, scan, hits, level, rotatedLookup, identityLookup, out);
        if (!out.empty()) {
            extensions[level].swap(out);
            return;
        }
        // Zero ends the walk, because the object does not continue through this level. Any other
        // result without ranges goes on to the next one.
        if (r == 0) return;
    }
}

// Spreads from the moving pixels of one region to unmarked neighbours that probably belong to the
// same object. It does not change the mask; it sorts the reached pixels into voxels, and phase 9
// decides about them.
void MovingObjectsFilterImpl::growRegion(const std::vector<cv::Point>& contour, const cv::Mat& mask,
                                         const IMobileScanData* scan, const ColumnHitMap& hits,
                                         const Eigen::Quaternionf& rotation, VoxelMapOfPixels& grown) const {
    const cv::Rect bounds = cv::boundingRect(contour);
    const cv::Rect image(0, 0, mask.cols, mask.rows);
    const double cellSize = settings.cellSize;
    // Shared by all seeds of the region, so each pixel is taken once and measured against the
    // first seed that reaches it. It also keeps the many overlapping fills from repeating work.
    std::unordered_set<Eigen::Vector2i, KeyHash> visited;
    static const std::vector<Eigen::Vector2i> offsets{{0, 1}, {1, 0}, {0, -1}, {-1, 0}};
    const auto value = [&mask](const Eigen::Vector2i& p) {
        return MaskPixel::load(mask.ptr<std::uint8_t>(p.y()) + p.x());
    };
    // The image test must stay first, since the others read the mask and the scan at this
    // position. Pixels already moving and pixels with distance 0 are not entered.
    const auto accept = [&](const Eigen::Vector2i& b) {
        return image.contains(cv::Point(b.x(), b.y())) && visited.count(b) == 0 && value(b) != 255 &&
               scan->getDistance(b.y(), b.x()) != 0.0;
    };
    const auto visit = [&visited](const Eigen::Vector2i& b) { visited.insert(b); };
    for (int u = bounds.x; u < bounds.x + bounds.width; ++u)
        for (int v = bounds.y; v < bounds.y + bounds.height; ++v) {
            // The bounding box also contains pixels outside the region, so only those marked as
            // moving serve as seeds.
            if (value(Eigen::Vector2i(u, v)) != 255) continue;
            const Eigen::Vector3f seedPoint = pointOf(scan, v, u);
            const auto edge = [&](const Eigen::Vector2i& a, const Eigen::Vector2i& b) {
                // Neighbouring pixels must lie at nearly the same distance: 5.00 and 5.06 are
                // connected, 5.00 and 5.12 are not. This stops the fill at the outline of the
                // object. A difference that is not a number also stops it.
                if (!(std::abs(scan->getDistance(a.y(), a.x()) - scan->getDistance(b.y(), b.x())) < 0.1)) return false;
                const Eigen::Vector3f q = pointOf(scan, b.y(), b.x());
                const float horizontal = std::sqrt((q.x() - seedPoint.x()) * (q.x() - seedPoint.x()) +
                                                   (q.y() - seedPoint.y()) * (q.y() - seedPoint.y()));
                // Small steps can add up along a wall or the ground, so the reach is also limited
                // from the seed. With a cell size of 0.5 the fill stays within 1.0 horizontally
                // and 0.5 vertically.
                return static_cast<double>(horizontal) < 2.0 * cellSize &&
                       static_cast<double>(std::abs(q.z() - seedPoint.z())) < cellSize;
            };
            floodFill(Eigen::Vector2i(u, v), edge, accept, visit, offsets);
        }
    // The points are rotated before the key is taken, because the voxels live in the rotated
    // frame. Several contours may add to the same voxel at the same time.
    for (const Eigen::Vector2i& pixel : visited)
        grown[hits.keyOf(rotation * pointOf(scan, pixel.y(), pixel.x()))].push_back(pixel);
}

// Gives each scan a mask of zeros in its own size, which means that nothing moves.
void MovingObjectsFilterImpl::setEmptyMasks(const std::vector<const IMobileScanData*>& scans) {
    for (const IMobileScanData* scan : scans) {
        // The list comes here unfiltered, so a scan may occur twice; the first mask is kept.
        if (masks.count(scan) != 0) continue;
        const Kv_1_1::SmartPtr<Ux::PtDataScan> data = scan->getPointData();
        const int rows = data ? data->getRowCount() : 0;
        const int cols = data ? data->getColumnCount() : 0;
        masks.emplace(scan, cv::Mat::zeros(rows, cols, CV_8UC1));
    }
}

}  // namespace Ux::Ambula

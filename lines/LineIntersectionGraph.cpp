/*
 * Links detected lines in a graph whose vertices are indices into `lines` and whose edges carry a
 * code: 2 for lines matched within one grid column, 0 for lines chained within a feature, 1 for
 * lines that cross. setupLineIntersectionGraph turns detections into lines, features and voxel
 * sets batch by batch, then walks the detections in map order and adds the first two kinds of
 * edge. Once the walk is done, setupSpatialCorrespondences compares features that share a voxel,
 * using the virtual-style test `intersect`, and adds the crossings. The parallel steps write to
 * separate slots or separate lines, while edges are added serially or under graphMutex.
 */
#include <algorithm>
#include <cmath>
#include <exception>

#include <tbb/blocked_range.h>

#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/lines/LineCorrespondences.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

using Line = LineCorrespondencesBase::Line;
using BaseLine = Line::BaseLine;
using Feature = LineCorrespondencesBase::Feature;
using SpatialFeature = LineCorrespondencesBase::SpatialFeature;
using VoxelKey = Kv_1_1::Vec3d<int>;

constexpr float kPi = 3.14159265358979323846f;

// The distance of two base lines that cross in the plane seen through q (their 3D
// distance), or -1 when they do not cross there at an angle above alpha degrees and away
// from their ends by more than the fraction tau.
float baseLineDistance(const BaseLine& a, const BaseLine& b, const Eigen::Quaternionf& q, double alpha, double tau) {
    // Both segments are rotated by q and then lose their z, so the crossing is solved in 2D as pA
    // + u * vA = pB + w * vB. For A from (0,0) to (2,0) and B from (1,-1) to (1,3), den is -8, u
    // is 0.5 and w is 0.25, which is the point (1,0).
    const Eigen::Vector3f a0 = q * a.start(), a1 = q * a.end();
    const Eigen::Vector3f b0 = q * b.start(), b1 = q * b.end();
    const Eigen::Vector2f pA = a0.head<2>(), vA = (a1 - a0).head<2>();
    const Eigen::Vector2f pB = b0.head<2>(), vB = (b1 - b0).head<2>();
    const float den = vB.x() * vA.y() - vA.x() * vB.y();
    const float dx = pA.x() - pB.x(), dy = pA.y() - pB.y();
    const float u = (vB.y() * dx - vB.x() * dy) / den;
    const float w = (vA.y() * dx - vA.x() * dy) / den;
    // Segments that are parallel in the view, or have no length there, give den = 0 and so an
    // infinite or NaN u or w. They leave here, before the angle is computed.
    if (!std::isfinite(u) || !std::isfinite(w)) return -1.0f;
    // The angle depends on which way each segment runs, so 30 and 150 degrees can describe the
    // same crossing. The band from alpha to 180 - alpha treats both alike.
    const float theta = std::acos(vA.dot(vB) / (vA.norm() * vB.norm()));
    if (u < 0.0f || u > 1.0f || w < 0.0f || w > 1.0f) return -1.0f;
    const float lo = static_cast<float>(alpha) * kPi / 180.0f, hi = (180.0f - static_cast<float>(alpha)) * kPi / 180.0f;
    const float t = static_cast<float>(tau);
    // The condition is written as a negated conjunction so that a NaN theta, which acos gives when
    // rounding pushes the cosine past 1, is refused as well. With tau = 0.1 both u and w must lie
    // strictly between 0.1 and 0.9.
    if (!(lo < theta && theta < hi && t < u && u < 1.0f - t && t < w && w < 1.0f - t)) return -1.0f;
    // The view only decides whether the lines cross. The distance is that of the unrotated 3D
    // lines, taken along their common normal, and dividing by the norm of the cross product makes
    // it independent of the lengths of the directions.
    const Eigen::Vector3f cross = a.direction.cross(b.direction);
    return std::abs((b.origin - a.origin).dot(cross)) / cross.norm();
}

// The four base-line distances d00, d01, d10, d11; false as soon as one is negative or above
// maxDistance.
bool fourDistances(const Line& a, const Line& b, const Eigen::Quaternionf& q,
                   const LineCorrespondences_IntersectParams* p, double maxDistance, std::array<float, 4>& d) {
    // The slot is 2 * k + l, with k the base line of a and l that of b; the device test in
    // LineCorrespondences::intersect relies on this order. When false is returned, d may be only
    // partly filled and must not be read.
    int n = 0;
    for (int k = 0; k < 2; ++k) {
        for (int l = 0; l < 2; ++l) {
            const float v = baseLineDistance(a.baseLines[static_cast<std::size_t>(k)],
                                             b.baseLines[static_cast<std::size_t>(l)], q, p->TolAngle(), p->TolDist());
            if (v < 0.0f || static_cast<double>(v) > maxDistance) return false;
            d[static_cast<std::size_t>(n++)] = v;
        }
    }
    return true;
}

// A timeDistance of 0 switches the test off. The time of a line is taken from its first base line
// alone.
bool timesTooClose(const Line& a, const Line& b, long long timeDistance) {
    return timeDistance != 0 && std::llabs(a.baseLines[0].info.time - b.baseLines[0].info.time) < timeDistance;
}

// Connected component sets of a graph over n vertices.
std::vector<std::set<int>> componentsOver(int n, const std::vector<std::pair<int, int>>& edges) {
    // The vertices of this temporary graph are whatever the caller numbers 0 to n - 1;
    // setupSpatialCorrespondences passes feature indices, not line ids.
    LineGraph graph(static_cast<std::size_t>(n));
    for (const auto& [u, v] : edges) boost::add_edge(static_cast<std::size_t>(u), static_cast<std::size_t>(v), graph);
    return connectedComponentSets(graph);
}

}  // namespace

// The cheap device, time and normal tests come before the four distance computations. Two Hokuyo
// lines never count as crossing, and two lines of one other device must be far enough apart in
// time.
bool LineCorrespondences::intersect(const Line& a, const Line& b, const LineCorrespondences_IntersectParams* p,
                                    const long long& timeDistance) const {
    if (a.device == b.device) {
        if (a.device == Device::Hokuyo) return false;
        if (timesTooClose(a, b, timeDistance)) return false;
    }
    // The dot product is compared without abs, so lines with opposite normals are refused. The
    // tolerance is used directly as a cosine-like bound, not as an angle.
    if (static_cast<double>(a.normal.dot(b.normal)) < params->NormalTolerance()) return false;
    std::array<float, 4> d{};
    if (!fourDistances(a, b, a.normalToZ, p, params->MaxDistance(), d)) return false;
    if (a.device != b.device) {
        // Averages how much farther the first base line of one line is than its second, over both
        // base lines of the partner. The line measured is a when a is Hokuyo, otherwise b. With a
        // Hokuyo and d = {0.02, 0.03, 0.05, 0.06}, delta is ((0.02 - 0.05) + (0.03 - 0.06)) / 2 =
        // -0.03. Swapping the two formulas would compare the base lines of the wrong device.
        const float delta = a.device == Device::Hokuyo ? ((d[0] - d[2]) + (d[1] - d[3])) / 2.0f
                                                       : ((d[0] - d[1]) + (d[2] - d[3])) / 2.0f;
        if (static_cast<double>(delta) > params->MinDeltaDist()) return false;
    }
    // fourDistances has already refused negative values, so what this excludes is the case where
    // all four distances are exactly 0.
    return *std::max_element(d.begin(), d.end()) > 0.0f;
}

// Differs from the base variant in three ways: the crossing is judged in the unrotated xy plane,
// the normal tolerance is an angle in degrees turned into a cosine, and lines of different devices
// need no particular order of their base lines.
bool LineCorrespondencesZTranslation::intersect(const Line& a, const Line& b,
                                                const LineCorrespondences_IntersectParams* p,
                                                const long long& timeDistance) const {
    if (a.device == b.device) {
        if (a.device == Device::Hokuyo) return false;
        if (timesTooClose(a, b, timeDistance)) return false;
    }
    if (static_cast<double>(a.normal.dot(b.normal)) < std::cos(params->StrictNormalDeg() * M_PI / 180.0)) return false;
    std::array<float, 4> d{};
    if (!fourDistances(a, b, Eigen::Quaternionf::Identity(), p, params->MaxDistance(), d)) return false;
    return *std::max_element(d.begin(), d.end()) > 0.0f;
}

// The pairs are found before the lock is taken, so the mutex guards the graph alone. The search
// also writes antiCorrespondences into the lines of the range, so concurrent calls need ranges
// that do not overlap.
void LineCorrespondencesBase::determineColCorrespondences(const std::pair<int, int>& range) {
    const std::vector<std::pair<int, int>> pairs = columnCorrespondencePairs(range);
    const std::lock_guard<std::mutex> lock(graphMutex);
    for (const auto& [i, j] : pairs)
        boost::add_edge(static_cast<std::size_t>(i), static_cast<std::size_t>(j), LineGraphEdge{2}, *lineGraph);
}

// Compares each pair i < j in the half-open id range and returns the matches in ascending order.
// Besides the returned pairs it records anti-correspondences in the lines themselves. The accept
// angle is in radians, as it goes straight into std::cos.
std::vector<std::pair<int, int>> LineCorrespondencesBase::columnCorrespondencePairs(const std::pair<int, int>& range) {
    const auto* p = getParams()->lineCorrespondences_ColCorrespondParams();
    const double cosAngle = std::cos(p->AcceptAngle());
    const double accept = p->AcceptDistCorresp(), anti = p->AcceptDistAntiCorresp();
    std::vector<std::pair<int, int>> pairs;
    for (int i = range.first; i < range.second; ++i) {
        Line& lineI = lines[static_cast<std::size_t>(i)];
        const Eigen::Vector3f m = 0.5f * (lineI.baseLines[0].origin + lineI.baseLines[1].origin);
        for (int j = i + 1; j < range.second; ++j) {
            Line& lineK = lines[static_cast<std::size_t>(j)];
            const auto planeDistance = [&](const BaseLine& bk) {
                // f is the foot of the perpendicular from m onto the base line, which needs a unit
                // direction. Only the part of m - f along the normal of the other line counts, so
                // an offset within the plane is ignored: m - f = (0.3, 0, 0.02) with normal (0, 0,
                // 1) gives 0.02.
                const Eigen::Vector3f f = bk.origin + bk.direction * bk.direction.dot(m - bk.origin);
                return std::abs(static_cast<double>((m - f).dot(lineK.normal)));
            };
            bool passed = true, offPlane = false;
            for (const BaseLine& bk : lineK.baseLines) {
                // The abs accepts directions that run opposite ways. Failing here leaves offPlane
                // false, so a pair refused at this angle test becomes neither a correspondence nor
                // an anti-correspondence.
                if (!(std::abs(static_cast<double>(bk.direction.dot(lineI.baseLines[0].direction))) >= cosAngle)) {
                    passed = false;
                    break;
                }
                if (!(planeDistance(bk) <= accept)) {
                    passed = false;
                    offPlane = true;
                    break;
                }
            }
            if (passed) {
                // An anti-correspondence is a pair that missed `accept` on some base line but
                // stays within `anti` on both. With accept = 0.02 and anti = 0.1, plane distances
                // of 0.05 and 0.06 qualify, while 0.05 and 0.3 leave the pair unrelated. It is
                // stored in both lines so that it can be looked up from either side.
                pairs.emplace_back(i, j);
            } else if (offPlane && lineI.device == Device::Quibo && planeDistance(lineK.baseLines[0]) <= anti &&
                       planeDistance(lineK.baseLines[1]) <= anti) {
                lineI.antiCorrespondences.insert(j);
                lineK.antiCorrespondences.insert(i);
            }
        }
    }
    return pairs;
}

void LineCorrespondencesBase::setupLineIntersectionGraph(std::shared_ptr<IProgress> progress,
                                                         std::shared_ptr<Ux::ICancelInfo> cancel) {
    const Trajectory trajectory = trajectoryData.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    // The share counts all detections, including those of unused devices, because the walk reports
    // progress for them too. Four detections give 25 each; the empty case avoids a division by
    // zero.
    const double share = lineDetections.empty() ? 0.0 : 100.0 / static_cast<double>(lineDetections.size());
    const double voxelSize = getParams()->VoxelSize();
    std::vector<SpatialFeature> spatialFeatures;
    std::map<int, std::set<int>> antiCorrespondences;

    // A scanner detection's lines must lie inside its grid, for the line image.
    const auto insideGrid = [](const LineDetection& detection) {
        // Other devices get no line image, so their cells need no check. For a scanner line the
        // two end cells are enough, because the painted cells form a rectangle spanned by them.
        if (detection.device != Device::Quibo) return true;
        const LinesDetection::PointAccessorI& accessor = *detection.result->accessor;
        for (const auto& entry : detection.result->lines)
            for (const auto& l : entry.second)
                for (const LinesDetection::Cell& cell : {l.from, l.to})
                    if (cell.x < 0 || cell.x >= accessor.gridColumns || cell.y < 0 || cell.y >= accessor.gridRows)
                        return false;
        return true;
    };

    // The detections are worked through in order below: each polls the cancel object, adds its
    // edges and features and reports its progress. What a detection adds is made ahead of its
    // turn, for a batch of detections at once, so that each step runs as one loop over all the
    // batch's items (columns, contours, features) rather than as a loop per detection with
    // loops inside. A batch starts at the detection whose turn it is, takes the used ones after
    // it up to the first that the walk refuses (no device transform, scanner line outside the
    // grid), and gives its lines ids in detection order. A detection whose step fails keeps the
    // first failure in the order of the steps and makes nothing after it; the walk rethrows it
    // in that detection's turn.
    struct Work {
        std::uint8_t index = 0;
        LineDetection* detection = nullptr;
        TrafoT<double> deviceTrafo;
        std::vector<std::vector<Line>> columnLines;
        std::vector<std::exception_ptr> columnErrors;
        std::exception_ptr error;
        // The ids of this detection's lines are the half-open range [first, last), and `ranges`
        // splits it into one such range per grid column.
        int first = 0;
        int last = 0;
        std::vector<std::pair<int, int>> ranges;
        std::vector<std::vector<std::pair<int, int>>> columnPairs;
        LineImageContours contours;
        std::vector<std::vector<std::vector<int>>> patches;  // per contour, tiles one after the other
        std::vector<Feature> working;
        std::size_t chainedFeatures = 0;  // the leading features of `working` whose lines are chained by edges
        // Pairs of positions in `working`. The walk shifts them by the number of spatial features
        // collected so far to make them global.
        std::set<std::pair<int, int>> anti;
        std::vector<SpatialFeature> spatial;
    };
    // The batch keeps raw pointers to these entries while more are inserted. That works because
    // std::map does not move its elements; a vector or flat map would leave the pointers dangling.
    std::map<std::uint8_t, Work> made;
    constexpr std::size_t kDetectionsPerBatch = 16;

    const auto prepare = [&](decltype(lineDetections)::iterator from) {
        made.clear();
        std::vector<Work*> batch;
        for (auto it = from; it != lineDetections.end() && batch.size() < kDetectionsPerBatch; ++it) {
            LineDetection& detection = *it->second;
            // An unused device is passed over, while a detection that the walk will refuse ends
            // the batch without throwing, so the error surfaces in its own turn. The walk has
            // already run both tests on `from`, so the batch holds at least that detection.
            if (!useDevice(detection.device)) continue;
            const auto trafo = deviceTrafos.find(detection.device);
            if (trafo == deviceTrafos.end() || !insideGrid(detection)) break;
            Work& work = made[it->first];
            work.index = it->first;
            work.detection = &detection;
            work.deviceTrafo = trafo->second;
            // A negative column count is raised to 0 before the cast, as it would otherwise become
            // a huge unsigned size.
            const std::size_t columns = static_cast<std::size_t>(std::max(detection.result->accessor->gridColumns, 0));
            work.columnLines.resize(columns);
            work.columnErrors.resize(columns);
            batch.push_back(&work);
        }
        // Runs step(work, item) for items 0..count(work)-1 of every batch detection that has not
        // failed, in one loop; a failure is kept per item and the first one per detection, in
        // item order, becomes the detection's.
        const auto eachItem = [&](const auto& count, const auto& step) {
            // The items of all detections are laid out flat before the loop: two detections with 3
            // and 2 columns give five items. The counts are therefore read before any step runs,
            // and a step may change the container that was counted.
            std::vector<std::pair<Work*, std::size_t>> items;
            for (Work* work : batch)
                if (!work->error)
                    for (std::size_t i = 0; i < count(*work); ++i) items.emplace_back(work, i);
            // One slot per item, written by that item alone, so failures can be recorded from
            // several threads without a lock.
            std::vector<std::exception_ptr> errors(items.size());
            Ux::Ambula::parallelFor(std::size_t(0), items.size(), [&](std::size_t k) {
                const Ux::Ambula::SerialLoops serial;
                try {
                    step(*items[k].first, items[k].second);
                } catch (...) {
                    errors[k] = std::current_exception();
                }
            });
            for (std::size_t k = 0; k < items.size(); ++k)
                if (errors[k] && !items[k].first->error) items[k].first->error = errors[k];
        };
        const auto perDetection = [](const Work&) { return std::size_t(1); };

        // Lines per grid column.
        eachItem([](const Work& work) { return work.columnLines.size(); },
                 [&](Work& work, std::size_t c) {
                     const LinesDetection::Result& result = *work.detection->result;
                     std::vector<Line>& out = work.columnLines[c];
                     try {
                         for (const LinesDetection::Result::Line& detected : result.getLines(static_cast<int>(c))) {
                             Line line;
                             if (makeLine(trajectory, work.deviceTrafo, result, detected, work.index,
                                          work.detection->device, line))
                                 out.push_back(std::move(line));
                         }
                         // Runs before ids are handed out, so lines dropped here or refused by
                         // makeLine leave no gaps in the numbering.
                         filterColLines(out);
                     } catch (...) {
                         work.columnErrors[c] = std::current_exception();
                     }
                 });
        // Ids in detection order; the batch ends with the first detection whose lines failed.
        for (std::size_t b = 0; b < batch.size(); ++b) {
            Work& work = *batch[b];
            for (const std::exception_ptr& error : work.columnErrors)
                if (error && !work.error) work.error = error;
            // The walk will rethrow at this detection and go no further, so later ones are dropped
            // before their lines enter `lines`. The failed entry itself stays in `made`, since it
            // carries the exception.
            if (work.error) {
                for (std::size_t later = b + 1; later < batch.size(); ++later) made.erase(batch[later]->index);
                batch.resize(b + 1);
                break;
            }
            // Ids continue from the current size of `lines`. With 40 lines present and columns of
            // 3, 0 and 2 lines, the ranges are (40,43), (43,43) and (43,45), and last is 45. This
            // loop must stay serial, as the ids depend on the order of appending.
            work.first = static_cast<int>(lines.size());
            for (std::vector<Line>& column : work.columnLines) {
                const int start = static_cast<int>(lines.size());
                for (Line& line : column) lines.push_back(std::move(line));
                work.ranges.emplace_back(start, static_cast<int>(lines.size()));
            }
            work.last = static_cast<int>(lines.size());
            work.columnLines.clear();
            work.columnPairs.resize(work.ranges.size());
            const LinesDetection::PointAccessorI& accessor = *work.detection->result->accessor;
            // -1 marks a cell without a line, since ids start at 0. Devices other than Quibo keep
            // their image as it is, and the painting step skips an empty one.
            if (work.detection->device == Device::Quibo)
                work.detection->lineIndexImage =
                    cv::Mat(accessor.gridRows, accessor.gridColumns, CV_32S, cv::Scalar(-1));
        }

        // Column correspondences; their edges go in in column order in the walk.
        eachItem([](const Work& work) { return work.ranges.size(); },
                 [&](Work& work, std::size_t k) {
                     // `lines` has stopped growing for this batch, so the parallel steps from here
                     // on can hold references into it. Column ranges do not overlap, which keeps
                     // the anti-correspondence writes of different items apart.
                     if (work.ranges[k].first < work.ranges[k].second)
                         work.columnPairs[k] = columnCorrespondencePairs(work.ranges[k]);
                 });

        // The line image, painted in ascending id order, so where two lines' cells overlap the
        // larger id wins; then its tiles' contours.
        eachItem(perDetection, [&](Work& work, std::size_t) {
            cv::Mat& image = work.detection->lineIndexImage;
            if (image.empty()) return;
            for (int b = work.first; b < work.last; ++b) {
                const auto& d = lines[static_cast<std::size_t>(b)].detectedLine;
                // Bounds are inclusive and put in ascending order. When the line runs backwards,
                // its `to` cell is left out: from.x = 4 to to.x = 7 paints 4 to 7, but from.x = 7
                // to to.x = 4 paints 5 to 7.
                const int x0 = d.to.x >= d.from.x ? d.from.x : d.to.x + 1, x1 = d.to.x >= d.from.x ? d.to.x : d.from.x;
                const int y0 = d.to.y >= d.from.y ? d.from.y : d.to.y + 1, y1 = d.to.y >= d.from.y ? d.to.y : d.from.y;
                for (int y = y0; y <= y1; ++y)
                    for (int x = x0; x <= x1; ++x) image.at<int>(y, x) = b;
            }
            work.contours = lineImageContours(image);
            std::size_t count = 0;
            for (const auto& contours : work.contours.contours) count += contours.size();
            // Gives each contour of all tiles its own slot, which is also what sets the item count
            // of the next step.
            work.patches.resize(count);
        });

        // The line patches of every contour.
        eachItem([](const Work& work) { return work.patches.size(); },
                 [&](Work& work, std::size_t k) {
                     // Turns the flat index k back into a tile and a contour within it. With 3, 0
                     // and 2 contours per tile, k = 3 passes the first tile, leaving 0, then the
                     // empty second one, and ends at contour 0 of the third.
                     std::size_t tile = 0, contour = k;
                     while (contour >= work.contours.contours[tile].size())
                         contour -= work.contours.contours[tile++].size();
                     work.patches[k] = contourPatches(work.detection->lineIndexImage, work.contours, tile, contour);
                 });

        // Features: a scanner detection's from its patches (their lines marked as in a feature)
        // and the rest of its lines as one more; a line-LIDAR detection's lines in chunks.
        eachItem(perDetection, [&](Work& work, std::size_t) {
            const LineDetection& detection = *work.detection;
            if (detection.device == Device::Quibo) {
                std::vector<std::vector<int>> patches;
                for (auto& some : work.patches)
                    for (auto& patch : some) patches.push_back(std::move(patch));
                work.patches.clear();
                work.working = quiboOnlyFeatures(featuresOfPatches(detection.lineIndexImage, patches));
                // The anti pairs and the chained count are taken before `rest` is appended, so the
                // leftover lines are neither chained together nor given anti-correspondences.
                work.anti = getFeatureAntiCorrespondences(work.working);
                work.chainedFeatures = work.working.size();
                // A feature of a single line does not mark it, so that line also turns up in
                // `rest` below.
                for (const Feature& f : work.working)
                    for (const int id : f.lineIds)
                        if (f.lineIds.size() > 1) lines[static_cast<std::size_t>(id)].inFeature = true;
                Feature rest;
                rest.type = 3;
                for (int id = work.first; id < work.last; ++id)
                    if (!lines[static_cast<std::size_t>(id)].inFeature) rest.lineIds.push_back(id);
                work.working.push_back(std::move(rest));
            } else if (detection.device == Device::Hokuyo) {
                // 2500 lines give chunks of 1000, 1000 and 500. Type 4 is what
                // setupSpatialCorrespondences later recognises as a chunk.
                for (int start = work.first; start < work.last; start += 1000) {
                    Feature chunk;
                    chunk.type = 4;
                    for (int id = start; id < std::min(work.last, start + 1000); ++id) chunk.lineIds.push_back(id);
                    work.working.push_back(std::move(chunk));
                }
            }
            for (const Feature& f : work.working) {
                SpatialFeature sf;
                sf.feature = f;
                // All features share the same origin and voxel size. Voxel keys can be compared
                // between features only because of this.
                sf.voxels = LineVoxelGrid(Eigen::Vector3f::Zero(), voxelSize);
                sf.detectionIndex = work.index;
                work.spatial.push_back(std::move(sf));
            }
        });

        // The voxels each feature's base lines cross.
        eachItem([](const Work& work) { return work.spatial.size(); },
                 [&](Work& work, std::size_t k) {
                     SpatialFeature& sf = work.spatial[k];
                     for (const int id : sf.feature.lineIds) {
                         for (const BaseLine& b : lines[static_cast<std::size_t>(id)].baseLines) {
                             traverseVoxels(b.start(), b.end(), sf.voxels.origin, sf.voxels.voxelSize,
                                            [&](const VoxelKey& key) {
                                                // A line is entered in each voxel that either of its
                                                // base lines crosses, so two lines may meet in
                                                // several voxels.
                                                sf.voxels.voxels[key].insert(id);
                                                return true;
                                            });
                         }
                     }
                 });
    };

    for (auto it = lineDetections.begin(); it != lineDetections.end(); ++it) {
        AMBULA_CHECK_CANCEL(cancel);
        LineDetection& detection = *it->second;
        if (useDevice(detection.device)) {
            const auto trafo = deviceTrafos.find(detection.device);
            if (trafo == deviceTrafos.end()) AMBULA_THROW("No trafo for device provided.");
            // The line image is painted over every line's cells: a line given from outside with
            // cells beyond the grid is refused before anything is painted.
            if (!insideGrid(detection)) AMBULA_THROW("Line lies outside the detection grid.");

            auto found = made.find(it->first);
            // Empty for the first detection of a batch; prepare then leaves an entry for it even
            // if one of its steps failed. Entries of later detections are found here when their
            // turn comes.
            if (found == made.end()) {
                prepare(it);
                found = made.find(it->first);
            }
            Work& work = found->second;
            // Rethrown before this detection adds any edge. Edges of earlier detections are
            // already in the graph at that point.
            if (work.error) std::rethrow_exception(work.error);
            if (detection.device != Device::Quibo && detection.device != Device::Hokuyo)
                AMBULA_THROW("Unknown device encountered.");

            for (const auto& pairs : work.columnPairs)
                for (const auto& [i, j] : pairs)
                    boost::add_edge(static_cast<std::size_t>(i), static_cast<std::size_t>(j), LineGraphEdge{2},
                                    *lineGraph);
            // Consecutive ids are joined, which connects the whole feature with one edge fewer
            // than it has lines: ids 5, 8 and 9 give 5-8 and 8-9.
            for (std::size_t f = 0; f < work.chainedFeatures; ++f) {
                const std::vector<int>& ids = work.working[f].lineIds;
                for (std::size_t k = 1; k < ids.size(); ++k)
                    boost::add_edge(static_cast<std::size_t>(ids[k - 1]), static_cast<std::size_t>(ids[k]),
                                    LineGraphEdge{0}, *lineGraph);
            }
            // Must be read before the features are appended. With 30 features collected already,
            // the local anti pair (0,2) becomes 30 and 32, entered in both directions.
            const int s0 = static_cast<int>(spatialFeatures.size());
            for (SpatialFeature& sf : work.spatial) spatialFeatures.push_back(std::move(sf));
            for (const auto& [p, q] : work.anti) {
                antiCorrespondences[p + s0].insert(q + s0);
                antiCorrespondences[q + s0].insert(p + s0);
            }
            made.erase(found);
        }
        if (progress) progress->addProgress(share);
    }
    if (progress) progress->setProgress(100.0);
    // Comes after the walk because a crossing can join features of different detections, so all of
    // them must have been collected.
    setupSpatialCorrespondences(spatialFeatures, antiCorrespondences);
}

void LineCorrespondencesBase::setupSpatialCorrespondences(const std::vector<SpatialFeature>& spatialFeatures,
                                                          const std::map<int, std::set<int>>& antiCorrespondences) {
    const int n = static_cast<int>(spatialFeatures.size());
    const auto* intersectParams = getParams()->lineCorrespondences_IntersectParams();
    const long long timeDistance = TimeConversion::convertToIntegerTime(intersectParams->MinTemporalDistance());
    const auto isChunk = [&](int f) { return spatialFeatures[static_cast<std::size_t>(f)].feature.type == 4; };

    // Which features hold each voxel: only features sharing a voxel can cross.
    std::unordered_map<VoxelKey, std::vector<int>> featuresOfVoxel;
    for (int f = 0; f < n; ++f)
        for (const auto& cell : spatialFeatures[static_cast<std::size_t>(f)].voxels.voxels)
            featuresOfVoxel[cell.first].push_back(f);

    using Pairs = std::set<std::pair<int, int>>;
    // Each feature i has its own slot and is handled by one task. The tasks only read `lines` and
    // the voxel index, so no lock is needed.
    std::vector<std::map<int, Pairs>> correspondences(static_cast<std::size_t>(n));
    Ux::Ambula::parallelFor(tbb::blocked_range<int>(0, n), [&](const tbb::blocked_range<int>& range) {
        for (int i = range.begin(); i != range.end(); ++i) {
            const SpatialFeature& fi = spatialFeatures[static_cast<std::size_t>(i)];
            // The voxels i shares with each later feature, in i's grid order.
            std::map<int, std::vector<const std::pair<const VoxelKey, std::set<int>>*>> shared;
            // Requiring j > i handles each pair of features once and never compares a feature with
            // itself. Lines within one feature are therefore not tested for crossings here.
            for (const auto& cell : fi.voxels.voxels)
                for (const int j : featuresOfVoxel.at(cell.first))
                    if (j > i) shared[j].push_back(&cell);
            const auto anti = antiCorrespondences.find(i);
            for (const auto& [j, cells] : shared) {
                if (anti != antiCorrespondences.end() && anti->second.count(j)) continue;
                if (isChunk(i) && isChunk(j)) continue;
                const SpatialFeature& fj = spatialFeatures[static_cast<std::size_t>(j)];
                // Features of type 0 were already chained internally by the walk, so one crossing
                // is enough to join two of them. The search stops after the first voxel with a
                // hit, but keeps all crossings found in that voxel.
                const bool bothPlanar = fi.feature.type == 0 && fj.feature.type == 0;
                Pairs pairs;
                for (const auto* cell : cells) {
                    const std::set<int>& lineSetJ = fj.voxels.voxels.at(cell->first);
                    bool found = false;
                    for (const int a : cell->second) {
                        for (const int c : lineSetJ) {
                            if (intersect(lines[static_cast<std::size_t>(a)], lines[static_cast<std::size_t>(c)],
                                          intersectParams, timeDistance)) {
                                // Storing the smaller id first lets the set merge a crossing that
                                // is found again in another voxel.
                                pairs.emplace(std::min(a, c), std::max(a, c));
                                found = true;
                            }
                        }
                    }
                    if (bothPlanar && found) break;
                }
                if (!pairs.empty()) correspondences[static_cast<std::size_t>(i)][j] = std::move(pairs);
            }
        }
    });

    // Feature graph over the edges that involve a line-LIDAR chunk, each with the line ids of
    // its crossings.
    std::map<std::pair<int, int>, std::set<int>> edgeLines;
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i < n; ++i) {
        for (const auto& [j, pairs] : correspondences[static_cast<std::size_t>(i)]) {
            if (!isChunk(i) && !isChunk(j)) continue;
            const auto key = std::make_pair(i, j);
            auto it = edgeLines.find(key);
            if (it == edgeLines.end()) {
                it = edgeLines.emplace(key, std::set<int>()).first;
                edges.push_back(key);
            }
            for (const auto& [a, c] : pairs) {
                it->second.insert(a);
                it->second.insert(c);
            }
        }
    }
    // Keys are stored with the smaller feature first, so the lookup orders its arguments. It
    // returns null when the two features have no crossing that involves a chunk.
    const auto edgeSet = [&](int u, int v) -> const std::set<int>* {
        auto it = edgeLines.find({std::min(u, v), std::max(u, v)});
        return it == edgeLines.end() ? nullptr : &it->second;
    };

    // A chunk joined to two anti-corresponding features would bridge them: the lines it
    // shares with both are blocked.
    std::vector<std::pair<int, int>> bridged;
    // Looks for anti-corresponding features that are connected, directly or over several steps,
    // through chunk edges. As anti-correspondences are stored both ways, m2 > m takes each pair
    // once.
    for (const std::set<int>& component : componentsOver(n, edges)) {
        for (const int m : component) {
            const auto anti = antiCorrespondences.find(m);
            if (anti == antiCorrespondences.end()) continue;
            for (const int m2 : anti->second)
                if (m2 > m && component.count(m2)) bridged.emplace_back(m, m2);
        }
    }
    std::map<int, std::set<int>> blocked;
    for (const auto& [m, m2] : bridged) {
        for (int h = 0; h < n; ++h) {
            if (!isChunk(h)) continue;
            const std::set<int>* first = edgeSet(m, h);
            const std::set<int>* second = edgeSet(h, m2);
            if (!first || !second) continue;
            // If m crosses chunk h with lines {3, 50, 51} and m2 crosses it with {9, 51, 52}, the
            // common line is 51, and it is blocked for both m and m2. std::set keeps the ids
            // sorted, as set_intersection requires.
            std::vector<int> common;
            std::set_intersection(first->begin(), first->end(), second->begin(), second->end(),
                                  std::back_inserter(common));
            blocked[m].insert(common.begin(), common.end());
            blocked[m2].insert(common.begin(), common.end());
        }
    }

    for (int i = 0; i < n; ++i) {
        for (const auto& [j, pairs] : correspondences[static_cast<std::size_t>(i)]) {
            const auto blockedOf = [&blocked](int f) -> const std::set<int>* {
                const auto it = blocked.find(f);
                return it == blocked.end() || it->second.empty() ? nullptr : &it->second;
            };
            const std::set<int>* block = nullptr;
            // Blocking applies to pairs with a chunk; crossings between two other features pass
            // unfiltered. The set of i is used unless it is empty, then that of j. Continuing the
            // example, the crossing of m with 51 is dropped while the one with 50 still becomes an
            // edge.
            if (isChunk(i) || isChunk(j)) block = blockedOf(i) ? blockedOf(i) : blockedOf(j);
            for (const auto& [a, c] : pairs) {
                if (block && (block->count(a) || block->count(c))) continue;
                boost::add_edge(static_cast<std::size_t>(a), static_cast<std::size_t>(c), LineGraphEdge{1}, *lineGraph);
            }
        }
    }
}

}  // namespace Ux::Ambula

/*
 * Finds planar features among Quibo lines, working on an image whose pixels hold a line index or
 * -1. The image is cut into tiles and contours, a contour yields patches of coplanar lines, and
 * patches that share lines are joined into features. quiboOnlyFeatures then merges neighbouring
 * coplanar features and splits them at time gaps. A second path paints features into an index
 * image and reports pairs that are close neighbours with like normals but lie on offset planes.
 * Parallel loops write to their own slots, which are read in index order afterwards, so results do
 * not depend on thread timing.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

#include <nanoflann.hpp>
#include <opencv2/imgproc.hpp>

#include "LineImageTiles.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/foundation/SplitByGap.h"
#include "ambula/lines/LineCorrespondences.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

using Line = LineCorrespondencesBase::Line;
using Feature = LineCorrespondencesBase::Feature;

double radians(double degrees) { return degrees * M_PI / 180.0; }

// The normals of a set of lines as a nanoflann point cloud.
struct NormalCloud {
    std::vector<Eigen::Vector3f> normals;
    std::size_t kdtree_get_point_count() const { return normals.size(); }
    float kdtree_get_pt(std::size_t i, std::size_t dim) const { return normals[i][static_cast<Eigen::Index>(dim)]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        // Returning false makes nanoflann compute the bounding box from the points itself.
        return false;
    }
};
using NormalTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, NormalCloud>, NormalCloud, 3>;

}  // namespace

// Returns (start, length) pairs that cover the extent. Up to 500 there is a single range. Above
// that the last range lies inside the one before it, which already reaches the end: 1200 gives
// (0,500), (500,700) and (1000,200). A line in the part covered twice can appear in patches of two
// tiles; featuresOfPatches joins those through the shared id.
std::vector<std::pair<int, int>> tileRanges(int extent) {
    std::vector<std::pair<int, int>> ranges;
    const int size = std::min(extent, 500);
    if (size <= 0) return ranges;
    for (int start = 0; start < extent; start += size)
        ranges.emplace_back(start, start + 2 * size >= extent ? extent - start : size);
    return ranges;
}

// Keeps the columns of a mask that share a set row with a neighbouring column.
cv::Mat filterIsolatedColumns(const cv::Mat& mask) {
    cv::Mat out(mask.size(), CV_8U, cv::Scalar(0));
    const int columns = mask.cols;
    const auto shareRow = [&mask](int a, int b) {
        for (int r = 0; r < mask.rows; ++r)
            if (mask.at<std::uint8_t>(r, a) != 0 && mask.at<std::uint8_t>(r, b) != 0) return true;
        return false;
    };
    for (int c = 1; c + 1 < columns; ++c)
        if (shareRow(c, c - 1) || shareRow(c, c + 1)) mask.col(c).copyTo(out.col(c));
    // A border column has one neighbour and is copied when that neighbour was kept with any set
    // pixel; no shared row is asked for here. Masks of one or two columns come out empty.
    if (columns > 2) {
        if (cv::countNonZero(out.col(1)) > 0) mask.col(0).copyTo(out.col(0));
        if (cv::countNonZero(out.col(columns - 2)) > 0) mask.col(columns - 1).copyTo(out.col(columns - 1));
    }
    return out;
}

LineCorrespondencesBase::LineImageContours LineCorrespondencesBase::lineImageContours(const cv::Mat& lineImage) const {
    // Functions rather than matrix expressions: these run on many threads at once, and the
    // expressions' lazily made operator objects are published without a barrier the thread
    // checker can see.
    cv::Mat mask;
    cv::compare(lineImage, cv::Scalar(-1), mask, cv::CMP_NE);
    LineImageContours found;
    for (const auto& [y, h] : tileRanges(lineImage.rows))
        for (const auto& [x, w] : tileRanges(lineImage.cols)) found.tiles.emplace_back(x, y, w, h);
    // contours[t] belongs to tiles[t], and its points are relative to that tile's corner. The
    // vector gets its full size before the loop, so a thread touches just its own element.
    found.contours.resize(found.tiles.size());
    Ux::Ambula::parallelFor(std::size_t(0), found.tiles.size(), [&](std::size_t t) {
        // The tile is a view into the shared mask, but the filter returns a new image, so
        // findContours works on memory of its own.
        cv::Mat filtered = filterIsolatedColumns(mask(found.tiles[t]));
        cv::findContours(filtered, found.contours[t], cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    });
    return found;
}

// Collects the lines inside one contour that face the device, then takes them in turn as seeds:
// lines with a normal like the seed's go into a plane search, and its inliers are marked visited.
// Later seeds choose among unvisited lines only, so the patches of one contour share no line.
std::vector<std::vector<int>> LineCorrespondencesBase::contourPatches(const cv::Mat& lineImage,
                                                                      const LineImageContours& found, std::size_t tile,
                                                                      std::size_t contour) const {
    const auto* p = getParams()->lineCorrespondences_FindFeaturesBasedOnLineImageParams();
    const double cosObs = std::cos(radians(p->ObservationAngleThresholdDeg()));
    // The tree measures squared distances, hence the square. Unit normals at angle a lie 2
    // sin(a/2) apart, which is close to sin(a) for small angles: at 10 degrees 0.1743 against
    // 0.1736, so r2 is about 0.030.
    const float r2 = static_cast<float>(std::pow(std::sin(radians(p->AnglSimlNorm())), 2));
    const double ransacCos = std::cos(radians(p->RansacNormalAngleThresh()));
    const cv::Mat tileImage = lineImage(found.tiles[tile]);
    const std::vector<std::vector<cv::Point>>& contours = found.contours[tile];

    const cv::Rect r = cv::boundingRect(contours[contour]);
    cv::Mat filled(r.size(), CV_8U, cv::Scalar(0));
    cv::drawContours(filled, contours, static_cast<int>(contour), cv::Scalar(255), cv::FILLED, cv::LINE_8,
                     cv::noArray(), INT_MAX, cv::Point(-r.x, -r.y));
    std::set<int> seen;
    for (int j = 0; j < r.height; ++j) {
        for (int i = 0; i < r.width; ++i) {
            if (filled.at<std::uint8_t>(j, i) == 0) continue;
            const int v = tileImage.at<int>(r.y + j, r.x + i);
            if (v == -1) continue;
            const Line& line = lines.at(static_cast<std::size_t>(v));
            // u points from the line to its device, and the line stays when its normal is within
            // the observation angle of that ray; 60 degrees asks for a product of at least 0.5. If
            // both points coincide, u stays zero instead of being divided by zero, and the product
            // is 0.
            Eigen::Vector3f u = line.baseLines[0].info.devicePosition - line.baseLines[0].origin;
            if (u.norm() > 0.0f) u.normalize();
            if (static_cast<double>(u.dot(line.normal)) >= cosObs) seen.insert(v);
        }
    }
    std::vector<std::vector<int>> patches;
    // This limit and the other NotEnough limits are themselves too few: with a value of 5, at
    // least 6 lines are needed.
    if (static_cast<int>(seen.size()) <= p->NrLinesNotEnough()) return patches;
    const std::vector<int> items(seen.begin(), seen.end());
    NormalCloud cloud;
    for (const int id : items) cloud.normals.push_back(lines[static_cast<std::size_t>(id)].normal);
    NormalTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    std::set<int> visited;
    for (std::size_t qi = 0; qi < items.size(); ++qi) {
        if (visited.count(items[qi])) continue;
        std::vector<std::pair<uint32_t, float>> matches;
        nanoflann::SearchParams search;
        search.sorted = true;
        tree.radiusSearch(cloud.normals[qi].data(), r2, matches, search);
        // matches still holds visited lines and the seed itself; the visited ones are taken out
        // just below and the count is tested again. A seed skipped here is not marked, so a later
        // seed can still pick it up.
        if (static_cast<int>(matches.size()) <= p->MaxMatchesNotEnough()) continue;
        std::vector<int> candidates;
        for (const auto& match : matches)
            if (!visited.count(items[match.first])) candidates.push_back(items[match.first]);
        if (static_cast<int>(candidates.size()) <= p->MaxLinesNotEnough()) continue;
        Ux::LSFitPlane::PlaneParam plane;
        const std::vector<int> inliers =
            ransacPlaneFit(candidates, p->RansacDistanceThresh(), ransacCos, p->RansacNumIterations(), plane);
        // Ends the search in this contour, not just for this seed; patches found so far are
        // returned.
        if (inliers.empty()) break;
        // Many lines from few scan columns do not make a patch. The inliers of such a set stay
        // visited, so they are not tried again.
        std::set<int> columns;
        for (const int id : inliers) {
            visited.insert(id);
            columns.insert(lines[static_cast<std::size_t>(id)].baseLines[0].info.column);
        }
        if (static_cast<int>(columns.size()) > p->MaxColsNotEnough()) patches.push_back(inliers);
    }
    return patches;
}

std::vector<LineCorrespondencesBase::FeatureWithContour> LineCorrespondencesBase::findFeaturesBasedOnLineImage(
    const cv::Mat& lineImage) const {
    // One loop over the contours of all tiles; a contour's plane fits run on its own thread.
    const LineImageContours found = lineImageContours(lineImage);
    std::vector<std::pair<std::size_t, std::size_t>> items;
    for (std::size_t t = 0; t < found.contours.size(); ++t)
        for (std::size_t k = 0; k < found.contours[t].size(); ++k) items.emplace_back(t, k);
    std::vector<std::vector<std::vector<int>>> patchesOf(items.size());
    Ux::Ambula::parallelFor(std::size_t(0), items.size(), [&](std::size_t i) {
        const Ux::Ambula::SerialLoops serial;
        patchesOf[i] = contourPatches(lineImage, found, items[i].first, items[i].second);
    });
    std::vector<std::vector<int>> patches;
    for (auto& some : patchesOf)
        for (auto& patch : some) patches.push_back(std::move(patch));
    return featuresOfPatches(lineImage, patches);
}

std::vector<LineCorrespondencesBase::FeatureWithContour> LineCorrespondencesBase::featuresOfPatches(
    const cv::Mat& lineImage, const std::vector<std::vector<int>>& patches) const {
    // Lines of one surface are those joined through the patches; lines in no patch drop out.
    LineGraph graph;
    for (const std::vector<int>& patch : patches)
        for (std::size_t k = 1; k < patch.size(); ++k)
            boost::add_edge(static_cast<std::size_t>(patch[k - 1]), static_cast<std::size_t>(patch[k]), graph);
    std::vector<std::set<int>> components;
    for (std::set<int>& c : connectedComponentSets(graph))
        if (c.size() > 1) components.push_back(std::move(c));

    std::vector<FeatureWithContour> result(components.size());
    Ux::Ambula::parallelFor(std::size_t(0), components.size(), [&](std::size_t k) {
        const std::vector<int> ids(components[k].begin(), components[k].end());
        std::vector<cv::Point> pixels;
        for (const int id : ids) {
            const auto& d = lines[static_cast<std::size_t>(id)].detectedLine;
            // The first and last row at each column are enough for the hull. This needs from.x not
            // to exceed to.x, or the line adds no pixel.
            for (int c = d.from.x; c <= d.to.x; ++c) {
                pixels.emplace_back(c, d.from.y);
                pixels.emplace_back(c, d.to.y);
            }
        }
        std::vector<cv::Point> hull;
        cv::convexHull(pixels, hull);
        const cv::Rect box = cv::boundingRect(hull);
        // The margin of 2 pixels lets quiboOnlyFeatures see features next to this one when it
        // reads the index image inside rect. Clipping to the image keeps that access valid: a box
        // starting at x = 1 grows to left = 0, not -1.
        const int left = std::max(box.x - 2, 0), top = std::max(box.y - 2, 0);
        const int right = std::min(box.x + box.width + 2, lineImage.cols);
        const int bottom = std::min(box.y + box.height + 2, lineImage.rows);
        const cv::Rect grown(left, top, right - left, bottom - top);
        cv::Mat contourMask(grown.size(), CV_8U, cv::Scalar(0));
        std::vector<std::vector<cv::Point>> shifted(1);
        for (const cv::Point& q : hull) shifted[0].emplace_back(q.x - grown.x, q.y - grown.y);
        cv::drawContours(contourMask, shifted, 0, cv::Scalar(255), cv::FILLED);
        FeatureWithContour& out = result[k];
        out.rect = grown;
        out.contourMask = contourMask;
        out.feature.lineIds = ids;
        out.plane = PlaneTarget(Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero());
        out.plane.setFromPlaneFit(getPlaneParam(out.feature, nullptr));
    });
    // Ids within a feature ascend and the components share no line, so the first ids differ and
    // the order is unique.
    std::sort(result.begin(), result.end(), [](const FeatureWithContour& a, const FeatureWithContour& b) {
        return a.feature.lineIds.front() < b.feature.lineIds.front();
    });
    return result;
}

std::vector<LineCorrespondencesBase::Feature> LineCorrespondencesBase::findQuiboOnlyFeatures(
    const LineDetection& detection) const {
    if (detection.device != Device::Quibo) return {};
    return quiboOnlyFeatures(findFeaturesBasedOnLineImage(detection.lineIndexImage));
}

std::vector<LineCorrespondencesBase::Feature> LineCorrespondencesBase::quiboOnlyFeatures(
    const std::vector<FeatureWithContour>& patches) const {
    const auto* p = getParams()->lineCorrespondences_QuiboFeatParams();
    std::vector<Feature> patchFeatures;
    for (const FeatureWithContour& patch : patches) patchFeatures.push_back(patch.feature);
    // The image is empty when the patches' Quibo lines do not come from exactly one detection.
    // Then no edges are added, and the patches are still split by time one by one below.
    const cv::Mat idx = createFeatureIdxImage(patchFeatures);

    const int n = static_cast<int>(patches.size());
    // All patches get a vertex up front, so that one without a matching neighbour still forms its
    // own component.
    LineGraph graph(static_cast<std::size_t>(n));
    const double cosAngle = std::cos(radians(p->AcceptAngle()));
    for (int u = 0; u < n; ++u) {
        if (idx.empty()) break;
        std::set<int> neighbours;
        const cv::Mat window = idx(patches[static_cast<std::size_t>(u)].rect);
        for (int r = 0; r < window.rows; ++r)
            for (int c = 0; c < window.cols; ++c)
                if (window.at<int>(r, c) != -1) neighbours.insert(window.at<int>(r, c));
        if (neighbours.size() <= 1) continue;
        const PlaneTarget& pu = patches[static_cast<std::size_t>(u)].plane;
        for (const int v : neighbours) {
            if (v == u) continue;
            const PlaneTarget& pv = patches[static_cast<std::size_t>(v)].plane;
            // The product is signed, so planes facing opposite ways are not joined. The distance
            // is that of v's position from u's plane; when both patches see each other the test
            // runs both ways, and one success is enough to join them.
            if (pu.normal().dot(pv.normal()) > cosAngle &&
                std::abs((pv.position() - pu.position()).dot(pu.normal())) < p->AcceptDist())
                boost::add_edge(static_cast<std::size_t>(u), static_cast<std::size_t>(v), graph);
        }
    }

    const long long gap = TimeConversion::convertToIntegerTime(p->DeltaT());
    std::vector<Feature> result;
    for (const std::set<int>& component : connectedComponentSets(graph)) {
        // Keyed by the time of the first base line, which puts the lines in time order for the
        // split. Among lines with the same time, the one written last stays.
        std::map<long long, int> byTime;
        for (const int patch : component)
            for (const int id : patches[static_cast<std::size_t>(patch)].feature.lineIds)
                byTime[lines.at(static_cast<std::size_t>(id)).baseLines[0].info.time] = id;
        for (const std::set<int>& group : splitByGap(byTime, gap)) {
            // Counts the lines left after the split; a group of exactly MinBlocksize is kept.
            if (static_cast<int>(group.size()) < p->MinBlocksize()) continue;
            Feature f;
            f.lineIds.assign(group.begin(), group.end());
            result.push_back(std::move(f));
        }
    }
    std::sort(result.begin(), result.end(),
              [](const Feature& a, const Feature& b) { return a.lineIds.front() < b.lineIds.front(); });
    return result;
}

// Paints each feature's position in the list over the pixels of its Quibo lines, with -1
// elsewhere. The result is an empty matrix unless those lines come from exactly one detection, so
// callers must test for it before reading pixels.
cv::Mat LineCorrespondencesBase::createFeatureIdxImage(const std::vector<Feature>& featureList) const {
    std::set<std::uint8_t> detections;
    for (const Feature& f : featureList)
        for (const int id : f.lineIds) {
            const Line& line = lines.at(static_cast<std::size_t>(id));
            if (line.device == Device::Quibo) detections.insert(line.detectionIndex);
        }
    if (detections.size() != 1) return {};
    const LineDetection& detection = *checkedAt(lineDetections, *detections.begin());
    cv::Mat idx(detection.lineIndexImage.size(), CV_32S, cv::Scalar(-1));
    // Painted in ascending feature order: where two features' cells overlap, the larger index wins.
    for (std::size_t i = 0; i < featureList.size(); ++i) {
        for (const int id : featureList[i].lineIds) {
            const Line& line = lines[static_cast<std::size_t>(id)];
            if (line.device != Device::Quibo) continue;
            const auto& d = line.detectedLine;
            for (int y = std::min(d.from.y, d.to.y); y <= std::max(d.from.y, d.to.y); ++y)
                for (int x = std::min(d.from.x, d.to.x); x <= std::max(d.from.x, d.to.x); ++x)
                    if (y >= 0 && y < idx.rows && x >= 0 && x < idx.cols) idx.at<int>(y, x) = static_cast<int>(i);
        }
    }
    return idx;
}

// Returns pairs of list positions, smaller first, of features that are close in the image, similar
// in normal and near in time, yet at least DistPlanes apart along the normal. Candidates come from
// painted pixels, so both features of a pair hold at least one line and front() and back() are
// valid.
std::set<std::pair<int, int>> LineCorrespondencesBase::getFeatureAntiCorrespondences(
    const std::vector<Feature>& featureList) const {
    const auto* p = getParams()->lineCorrespondences_FeatureAntiCorrespondParams();
    const cv::Mat idx = createFeatureIdxImage(featureList);
    if (idx.empty()) return {};

    // Row walk: a change from one feature to another after fewer than MaxBreakCount empty
    // pixels is a candidate.
    std::vector<std::vector<std::pair<int, int>>> rowPairs(static_cast<std::size_t>(idx.rows));
    Ux::Ambula::parallelFor(0, idx.rows, [&](int row) {
        int j = 0;
        while (j < idx.cols && idx.at<int>(row, j) == -1) ++j;
        if (j == idx.cols) return;
        int f = idx.at<int>(row, j), gap = 0;
        for (; j < idx.cols; ++j) {
            const int h = idx.at<int>(row, j);
            if (h == f) {
                gap = 0;
            } else if (h == -1) {
                ++gap;
            } else {
                // With MaxBreakCount 3, a row 4, -1, -1, 7 has a gap of 2 and yields (4, 7); a
                // third -1 between them would yield nothing.
                if (gap < p->MaxBreakCount()) rowPairs[static_cast<std::size_t>(row)].emplace_back(f, h);
                f = h;
                gap = 0;
            }
        }
    });
    std::set<std::pair<int, int>> candidates;
    for (const auto& pairs : rowPairs)
        for (const auto& [f, h] : pairs) candidates.emplace(std::min(f, h), std::max(f, h));

    std::vector<PlaneTarget> planes;
    for (const Feature& f : featureList) {
        PlaneTarget plane(Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero());
        plane.setFromPlaneFit(getPlaneParam(f, nullptr));
        planes.push_back(plane);
    }
    const double cosNormal = std::cos(radians(p->NormalAcc()));
    const long long deltaT = TimeConversion::convertToIntegerTime(p->DeltaT());
    const auto firstColumns = [this](const Feature& f) {
        std::set<int> cols;
        for (const int id : f.lineIds) cols.insert(lines[static_cast<std::size_t>(id)].detectedLine.from.x);
        return cols;
    };
    const auto firstLineAt = [this](const Feature& f, int column) {
        for (const int id : f.lineIds)
            if (lines[static_cast<std::size_t>(id)].detectedLine.from.x == column) return id;
        return -1;
    };
    const auto distance = [](const Eigen::Vector3f& e, const PlaneTarget& plane) {
        return (e - plane.position().cast<float>()).dot(plane.normal().cast<float>());
    };

    std::set<std::pair<int, int>> result;
    for (const auto& [a, b] : candidates) {
        const Feature& fa = featureList[static_cast<std::size_t>(a)];
        const Feature& fb = featureList[static_cast<std::size_t>(b)];
        const PlaneTarget& pa = planes[static_cast<std::size_t>(a)];
        const PlaneTarget& pb = planes[static_cast<std::size_t>(b)];
        if (pa.normal().dot(pb.normal()) < cosNormal) continue;
        const Line& last = lines[static_cast<std::size_t>(fa.lineIds.back())];
        const Line& firstOfB = lines[static_cast<std::size_t>(fb.lineIds.front())];
        // Compares the end of a's last line with the start of b's first. If b starts earlier the
        // difference is negative and the pair goes on.
        if (firstOfB.baseLines[0].info.time - last.baseLines[1].info.time > deltaT) continue;
        const std::set<int> colsA = firstColumns(fa), colsB = firstColumns(fb);
        int cA = 0, cB = 0;
        bool shared = false;
        // Looks for a column in each feature at the smallest offset, the positive one first.
        // Columns {10, 11} and {12} fail at 0 and 1 and match at -1, giving cA = 11 and cB = 12.
        for (const int s : {0, 0, 1, -1, 2, -2, 3, -3}) {
            for (const int c : colsA) {
                if (colsB.count(c - s)) {
                    cA = c;
                    cB = c - s;
                    shared = true;
                    break;
                }
            }
            if (shared) break;
        }
        if (!shared) continue;
        const int lp = firstLineAt(fa, cA), lq = firstLineAt(fb, cB);
        if (lp < 0 || lq < 0) continue;
        const Line::BaseLine& bp = lines[static_cast<std::size_t>(lp)].baseLines[0];
        const Line::BaseLine& bq = lines[static_cast<std::size_t>(lq)].baseLines[0];
        // Averages the offset as seen from both planes. If b lies 0.1 in front of a, a's ends
        // measure -0.1 from b's plane and b's ends +0.1 from a's, so m is (-0.1 - 0.1 - 0.1 - 0.1)
        // / 4 = -0.1.
        const float m =
            (distance(bp.start(), pb) + distance(bp.end(), pb) - distance(bq.start(), pa) - distance(bq.end(), pa)) *
            0.25f;
        if (std::abs(static_cast<double>(m)) < p->DistPlanes()) continue;
        result.emplace(a, b);
    }
    return result;
}

}  // namespace Ux::Ambula

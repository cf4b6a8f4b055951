/*
 * Finds planar features among connected lines and draws their coverage as rasters. detectFeatures
 * takes components of the line graph as candidates, cuts those of more than three lines into time
 * groups, fits planes to the groups and makes one feature per plane; splitFeature does the same
 * for a single candidate. Fitting runs in parallel on slots sized beforehand, whereas the
 * inFeature flags and the feature list are written afterwards by one thread.
 * fillFeaturePopulations is a separate step on a list of existing features.
 */
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "PlaneFrame.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/lines/LineCorrespondences.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

using Line = LineCorrespondencesBase::Line;
using Feature = LineCorrespondencesBase::Feature;

// Gives plane coordinates in units of raster cells, not yet shifted to the raster's corner: at
// resolution 0.5, a point 3.0 along x lands at 6.
cv::Point2f planeGrid(const PlaneTarget& plane, const Eigen::Vector3f& p, float resolution) {
    const Eigen::Vector3f q = toPlaneFrame(plane, p);
    return {q.x() / resolution, q.y() / resolution};
}

// Fills the minimum-area rectangle around the line's four base-line ends with `value`.
void paintLineIntoPopulation(PlanePopulation& population, const Line& line, std::uint8_t value) {
    const Line::BaseLine& b0 = line.baseLines[0];
    const Line::BaseLine& b1 = line.baseLines[1];
    // Moves plane cells to raster cells: with originX = 4, plane cell 6 becomes column 2.
    const cv::Point2f shift(static_cast<float>(population.originX), static_cast<float>(population.originY));
    std::vector<cv::Point2f> ends;
    for (const Eigen::Vector3f& p : {b0.start(), b1.start(), b0.end(), b1.end()})
        ends.push_back(planeGrid(population.plane, p, population.resolution) - shift);
    cv::Point2f corners[4];
    cv::minAreaRect(ends).points(corners);
    cv::Point polygon[4];
    for (int k = 0; k < 4; ++k)  // nearbyint rounds halves to even in the default rounding mode
        polygon[k] =
            cv::Point(static_cast<int>(std::nearbyint(corners[k].x)), static_cast<int>(std::nearbyint(corners[k].y)));
    // The raster is sized from the plane's own lines, so other lines can reach past it;
    // fillConvexPoly clips them at the border.
    cv::fillConvexPoly(population.raster, polygon, 4, cv::Scalar(value), cv::LINE_8, 0);
}

}  // namespace

void LineCorrespondencesBase::detectFeatures(std::shared_ptr<IProgress> progress,
                                             std::shared_ptr<Ux::ICancelInfo> cancel) {
    // Targets hold indices into features, so both lists are emptied together.
    features.clear();
    targets.clear();
    std::vector<Feature> candidates;
    const int required = getParams()->NrRequCorrForExtractingFeat();
    for (const std::set<int>& component : connectedComponentSets(*lineGraph)) {
        Feature candidate;
        // Graph vertices without a line and lines of other devices are left out. The set is
        // ordered, so lineIds ascend.
        for (const int id : component)
            if (id < static_cast<int>(lines.size()) && lines[static_cast<std::size_t>(id)].device == Device::Quibo)
                candidate.lineIds.push_back(id);
        // The count has to exceed the parameter: with required = 5, a component of five lines is
        // dropped and one of six is kept.
        if (static_cast<int>(candidate.lineIds.size()) <= required) continue;
        candidates.push_back(std::move(candidate));
        AMBULA_CHECK_CANCEL(cancel);
    }
    const double step = candidates.empty() ? 0.0 : 100.0 / static_cast<double>(candidates.size());
    // The time groups of all candidates are fitted in one loop over (candidate, group), each
    // group's plane fits on its own thread; then the candidates are taken in order, each
    // with its features, progress step and cancel poll.
    struct Split {
        bool whole = false;
        std::vector<std::vector<int>> groups;
        std::vector<std::vector<std::vector<int>>> planes;
    };
    std::vector<Split> splits(candidates.size());
    std::vector<std::pair<std::size_t, std::size_t>> items;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        Split& split = splits[k];
        split.whole = candidates[k].lineIds.size() <= 3;
        if (split.whole) continue;
        split.groups = timeGroups(candidates[k]);
        split.planes.resize(split.groups.size());
        for (std::size_t g = 0; g < split.groups.size(); ++g) items.emplace_back(k, g);
    }
    // Tasks read the candidates' groups and write just their own slot. The inFeature flags are
    // changed only after this loop, so no task sees lines being modified.
    Ux::Ambula::parallelFor(std::size_t(0), items.size(), [&](std::size_t i) {
        const Ux::Ambula::SerialLoops serial;
        Split& split = splits[items[i].first];
        split.planes[items[i].second] = planesOfTimeGroup(split.groups[items[i].second]);
    });
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const Feature& candidate = candidates[k];
        // Clearing the whole candidate first leaves false on the lines that no fitted plane took.
        for (const int id : candidate.lineIds) lines[static_cast<std::size_t>(id)].inFeature = false;
        const std::vector<std::vector<Feature>> groups =
            splits[k].whole ? std::vector<std::vector<Feature>>{{candidate}} : featuresOfPlanes(splits[k].planes);
        for (const auto& group : groups) {
            for (const Feature& f : group) {
                for (const int id : f.lineIds) lines[static_cast<std::size_t>(id)].inFeature = true;
                features.push_back(f);
            }
        }
        if (progress) progress->addProgress(step);
        AMBULA_CHECK_CANCEL(cancel);
    }
    // Components are disjoint and used inliers are not offered to a later fit, so the front ids
    // differ and the order is unique. Sorting moves features, so indices into the list are
    // meaningful only after it.
    std::sort(features.begin(), features.end(),
              [](const Feature& a, const Feature& b) { return a.lineIds.front() < b.lineIds.front(); });
    if (progress) progress->setProgress(100.0);
}

// Returns one inner list per time group that yielded a plane. Unlike detectFeatures it changes
// neither the inFeature flags nor the feature list.
std::vector<std::vector<LineCorrespondencesBase::Feature>> LineCorrespondencesBase::splitFeature(
    const Feature& candidate) const {
    if (candidate.lineIds.size() <= 3) return {{candidate}};
    const std::vector<std::vector<int>> groups = timeGroups(candidate);
    // Each group's planes in its own slot, so the result does not depend on the order the
    // group tasks finish in.
    std::vector<std::vector<std::vector<int>>> planesOfGroup(groups.size());
    Ux::Ambula::parallelFor(std::size_t(0), groups.size(), [&](std::size_t g) {
        const Ux::Ambula::SerialLoops serial;
        planesOfGroup[g] = planesOfTimeGroup(groups[g]);
    });
    return featuresOfPlanes(planesOfGroup);
}

// Chains lines in list order: a line joins the last group if its time is within the gap of that
// group's last line. With a gap of 10, times 0, 8, 16 and 40 give {0, 8, 16} and {40}, although 0
// and 16 are farther apart than the gap. Earlier groups are not looked at again.
std::vector<std::vector<int>> LineCorrespondencesBase::timeGroups(const Feature& candidate) const {
    const auto* p = getParams()->lineCorrespondences_TemporarySplitOfFeatureParams();
    const long long gap = TimeConversion::convertToIntegerTime(p->TimeThreshold());
    std::vector<std::vector<int>> groups;
    for (const int id : candidate.lineIds) {
        const long long t = lines.at(static_cast<std::size_t>(id)).baseLines[0].info.time;
        if (!groups.empty() &&
            std::llabs(t - lines[static_cast<std::size_t>(groups.back().back())].baseLines[0].info.time) <= gap)
            groups.back().push_back(id);
        else groups.push_back({id});
    }
    return groups;
}

// Peels planes off the group one after another until too few lines remain or the allowed number of
// fits has failed. The loop ends because a success removes at least one line and a failure raises
// attempts.
std::vector<std::vector<int>> LineCorrespondencesBase::planesOfTimeGroup(const std::vector<int>& group) const {
    const auto* p = getParams()->lineCorrespondences_TemporarySplitOfFeatureParams();
    const std::size_t minLines = static_cast<std::size_t>(std::max(p->MinNumLinesInPlane(), 0));
    const int maxAttempts = p->MaxNumberUnsuccesfulAttempts();
    const double cosNormal = std::cos(p->RansacNormalAngleThresh() * M_PI / 180.0);
    std::vector<std::vector<int>> planes;
    if (group.size() < minLines || maxAttempts == 0) return planes;
    std::set<int> remaining(group.begin(), group.end());
    int attempts = 0;
    do {
        if (remaining.size() <= minLines) break;
        Ux::LSFitPlane::PlaneParam plane;
        const std::vector<int> inliers =
            ransacPlaneFit(remaining, p->RansacDistanceThresh(), cosNormal, p->RansacNumIterations(), plane);
        // Inliers leave the pool even when they are too few for a plane. With minLines = 4 and 20
        // lines, a fit with 12 inliers gives a plane and leaves 8; one with 3 then counts as a
        // failure and leaves 5.
        for (const int id : inliers) remaining.erase(id);
        // With minLines = 0 an empty result would pass the size test and remove nothing; counting
        // it as a failure keeps the loop finite.
        if (inliers.size() < minLines || inliers.empty()) ++attempts;
        else planes.push_back(inliers);
    } while (attempts < maxAttempts);
    return planes;
}

std::vector<std::vector<LineCorrespondencesBase::Feature>> LineCorrespondencesBase::featuresOfPlanes(
    const std::vector<std::vector<std::vector<int>>>& planesOfGroup) {
    std::vector<std::vector<Feature>> result;
    for (const auto& planes : planesOfGroup) {
        // Groups without a plane are dropped, so positions in the result need not match those in
        // planesOfGroup.
        if (planes.empty()) continue;
        std::vector<Feature> group;
        for (const std::vector<int>& inliers : planes) {
            Feature f;
            f.lineIds = inliers;
            group.push_back(std::move(f));
        }
        result.push_back(std::move(group));
    }
    return result;
}

// Returns a raster over the plane with 255 for the groups' own lines, 100 for other lines seen in
// the same image area and 0 elsewhere. Without a Quibo line the raster stays empty and nothing is
// painted.
std::shared_ptr<PlanePopulation> LineCorrespondencesBase::getPlanePopulation(
    const PlaneTarget& plane, const std::vector<LinesWithPixelAssignments>& groups, float resolution) const {
    // The raster is sized from the resolution: only a positive number gives a bounded raster.
    if (!(resolution > 0.0f) || !std::isfinite(resolution)) AMBULA_THROW("Population resolution must be positive.");
    std::vector<cv::Point2f> extent;
    std::set<int> seen, own;
    for (const LinesWithPixelAssignments& group : groups) {
        std::vector<cv::Point> cells;
        for (const int id : group.lineIds) {
            const Line& line = lines.at(static_cast<std::size_t>(id));
            if (line.device != Device::Quibo) continue;
            cells.emplace_back(line.detectedLine.from.x, line.detectedLine.from.y);
            cells.emplace_back(line.detectedLine.to.x, line.detectedLine.to.y);
            const Eigen::Vector3f start = 0.5f * (line.baseLines[0].start() + line.baseLines[1].start());
            const Eigen::Vector3f end = 0.5f * (line.baseLines[0].end() + line.baseLines[1].end());
            extent.push_back(planeGrid(plane, start, resolution));
            extent.push_back(planeGrid(plane, end, resolution));
        }
        if (!cells.empty() && group.lineIndexImage && !group.lineIndexImage->empty()) {
            std::vector<cv::Point> hull;
            cv::convexHull(cells, hull);
            // Cutting the box to the image keeps the pixel reads below within bounds, whatever the
            // detected end points are.
            const cv::Rect box =
                cv::boundingRect(hull) & cv::Rect(0, 0, group.lineIndexImage->cols, group.lineIndexImage->rows);
            for (int r = box.y; r < box.y + box.height; ++r)
                for (int c = box.x; c < box.x + box.width; ++c) {
                    const int v = group.lineIndexImage->at<int>(r, c);
                    if (v != -1) seen.insert(v);
                }
        }
        own.insert(group.lineIds.begin(), group.lineIds.end());
    }
    auto population = std::make_shared<PlanePopulation>();
    population->plane = plane;
    population->resolution = resolution;
    const cv::Rect b = extent.empty() ? cv::Rect() : cv::boundingRect(extent);
    population->raster = cv::Mat(b.height, b.width, CV_8U, cv::Scalar(0));
    population->originX = b.x;
    population->originY = b.y;
    if (!population->raster.empty()) {
        for (const int id : seen)
            if (!own.count(id)) paintLineIntoPopulation(*population, lines.at(static_cast<std::size_t>(id)), 100);
        // Own lines are painted last, so 255 wins where they overlap others.
        for (const int id : own) paintLineIntoPopulation(*population, lines.at(static_cast<std::size_t>(id)), 255);
    }
    return population;
}

void LineCorrespondencesBase::fillFeaturePopulations(std::vector<Feature>& featureList) const {
    const float resolution = static_cast<float>(getParams()->GetPlaneFeatPopRes());
    Ux::Ambula::parallelFor(std::size_t(0), featureList.size(), [&](std::size_t k) {
        Feature& feature = featureList[k];
        // Features of another type keep the population they had.
        if (feature.type != 0) return;
        PlaneTarget plane(Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero());
        plane.setFromPlaneFit(getPlaneParam(feature, nullptr));
        // A line index image belongs to one detection, so lines are grouped by detectionIndex. The
        // groups point into lineDetections, which must stay unchanged while they are in use.
        std::map<std::uint8_t, std::set<int>> byDetection;
        for (const int id : feature.lineIds)
            byDetection[lines.at(static_cast<std::size_t>(id)).detectionIndex].insert(id);
        std::vector<LinesWithPixelAssignments> groups;
        for (const auto& [index, ids] : byDetection)
            groups.push_back({ids, &checkedAt(lineDetections, index)->lineIndexImage});
        feature.population = getPlanePopulation(plane, groups, resolution);
    });
}

}  // namespace Ux::Ambula

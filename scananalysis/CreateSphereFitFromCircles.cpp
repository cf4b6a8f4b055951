/*
 * Fits a sphere of known radius to the scan points behind a group of circles, and picks that
 * radius from the configured ones. The points are gathered in world coordinates, a robust solve
 * finds a first centre, and a plain solve on the points near that sphere gives the final one.
 * Further checks on point count, mean error and a freely fitted radius can each reject the sphere.
 * The solves share one centre and one radius variable, so each starts where the previous one ended
 * and their order matters.
 */
#include "ambula/scananalysis/CreateSphereFitFromCircles.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <ceres/ceres.h>

#include "ScanAnalysisOptions.h"
#include "data/TimeConversion.h"
#include "ux/Models.h"
#include "ux/SphereFit.h"

namespace Ux::Ambula {

SphereDetectionParams SphereDetectionParams::fromOptions() {
    SphereDetectionParams p;
    p.radiusFilterThreshold = readOption(Options::SphereDetection_RadiusFilterThreshold);
    p.spherePtsErrorFilter = readOption(Options::SphereDetection_SpherePtsErrorFilter);
    // A negative count would widen to a huge unsigned value and reject every sphere.
    p.minPoints = static_cast<std::uint64_t>(std::max(0, readOption(Options::SphereDetection_MinPoints)));
    return p;
}

namespace {

// Runs with the solver's default options. The parameter blocks are updated in place, so callers
// read the result from their own variables.
bool solve(ceres::Problem& problem) {
    ceres::Solver::Options options;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    return summary.IsSolutionUsable();
}

}  // namespace

// Returns null when a check or solve fails, and then circleIds is unchanged. On success, circleIds
// has lost the circles with too few kept points, so a caller that needs the original set must pass
// a copy. The ids are indices into circles; at() throws for one out of range.
std::shared_ptr<MobileSphereFitData> fitSphereToCircles(const IMobileScanData* scan,
                                                        const std::vector<Circle3<float, Info>>& circles,
                                                        std::set<int>& circleIds, double radius,
                                                        const TrafoT<double>& deviceTrafo, const Trajectory& trajectory,
                                                        const SphereDetectionParams& params) {
    const double r = radius;
    if (circleIds.size() < 2 || scan == nullptr) return nullptr;
    // 2. The start centre: the largest circle (the later one among equals).
    int largest = *circleIds.begin();
    // The negated < lets an equal radius replace the current choice, which makes the later id win.
    for (int id : circleIds)
        if (!(circles.at(static_cast<std::size_t>(id)).radius < circles.at(static_cast<std::size_t>(largest)).radius))
            largest = id;
    const Eigen::Vector3d c0 = circles.at(static_cast<std::size_t>(largest)).center.cast<double>();

    // 3. The points along the arcs, in world coordinates.
    std::map<int, std::vector<Eigen::Vector3d>> pointsOf;
    std::vector<Ux::Point2d> pixels;
    std::size_t total = 0;
    for (int id : circleIds) {
        // The entry is created before the time check, so a circle outside the trajectory keeps an
        // empty list and is dropped by the density step.
        std::vector<Eigen::Vector3d>& list = pointsOf[id];
        const Circle3<float, Info>& circle = circles.at(static_cast<std::size_t>(id));
        const double t = TimeConversion::convertToSeconds(circle.info.time);
        if (!trajectory.contains(t)) continue;
        // One pose, taken at the circle's time, serves all its rows: device to trajectory frame
        // first, then to world.
        const TrafoT<double> T = trajectory.sample(t) * deviceTrafo;
        for (int k = circle.info.firstRow; k < circle.info.endRow; ++k) {
            const Kv_1_1::Vec3d<float> local = scan->getLocalPoint(k, circle.info.column).position;
            const Eigen::Vector3d p = T * Eigen::Vector3d(local.x, local.y, local.z);
            // Equivalent to a distance of at most 2r from the start centre. With r = 0.1 a point
            // 0.18 away passes (0.08 <= 0.1), while one 0.25 away does not (0.15).
            if (std::abs((p - c0).norm() - r) <= r) {
                list.push_back(p);
                // pixels runs parallel to the points: circleIds and pointsOf are both walked in
                // ascending id order, so the n-th pixel belongs to the n-th point. Changing either
                // order breaks the lookup further down.
                pixels.push_back(Ux::Point2d{circle.info.column, k});
                ++total;
            }
        }
    }
    if (total < params.minPoints) return nullptr;

    // 5. Robust centre.
    double centre[3] = {c0.x(), c0.y(), c0.z()};
    double rad = r;
    {
        ceres::Problem problem;
        for (const auto& [id, list] : pointsOf)
            for (const Eigen::Vector3d& p : list)
                problem.AddResidualBlock(
                    new ceres::AutoDiffCostFunction<SphereDistError, 1, 3, 1>(new SphereDistError(p)),
                    new ceres::TukeyLoss(0.5 * r), centre, &rad);
        // With minPoints at 0 the list can be empty. The problem would then not know rad, and
        // fixing it below would fail.
        if (problem.NumResidualBlocks() == 0) return nullptr;
        // Only the centre is free here. A parameter block can be fixed only after a residual block
        // has introduced it.
        problem.SetParameterBlockConstant(&rad);
        if (!solve(problem)) return nullptr;
    }
    const Eigen::Vector3d c1(centre[0], centre[1], centre[2]);

    // 6-7. The region and the plain problem on the points near the first sphere.
    Kv_1_1::SmartPtr<Ux::RegionSelection> region;
    if (const auto* pointSet = dynamic_cast<const Ux::PointSet*>(scan))
        region = Kv_1_1::makeSmart<Ux::RegionSelection>(pointSet->getScanDataInterf(), 0, 0, 0, 0);
    ceres::Problem problem;
    std::map<int, std::vector<Eigen::Vector3d>> kept;
    std::size_t k = 0, n = 0;
    for (const auto& [id, list] : pointsOf) {
        std::vector<Eigen::Vector3d>& into = kept[id];
        for (const Eigen::Vector3d& p : list) {
            // Keeps a shell of a quarter radius around the first sphere: for r = 0.1, distances
            // from 0.075 to 0.125. The test uses the fixed copy c1, while centre serves as start
            // value for the next solve.
            if (!(std::abs((p - c1).norm() - r) > 0.25 * r)) {
                into.push_back(p);
                problem.AddResidualBlock(
                    new ceres::AutoDiffCostFunction<SphereDistError, 1, 3, 1>(new SphereDistError(p)), nullptr, centre,
                    &rad);
                if (region) region->getPoint2dSet().push_back(pixels[k]);
                ++n;
            }
            // Counts rejected points too, since pixels holds an entry for each gathered point.
            ++k;
        }
    }
    // A fit without points has no region bounds and no sphere.
    if (n == 0 || n < params.minPoints) return nullptr;
    problem.SetParameterBlockConstant(&rad);
    if (!solve(problem)) return nullptr;
    // Copied now because the free-radius solve below overwrites centre.
    const Eigen::Vector3d c2(centre[0], centre[1], centre[2]);

    // 10-11. Distance statistics.
    double sum = 0.0, sumSq = 0.0;
    for (const auto& [id, list] : kept)
        for (const Eigen::Vector3d& p : list) {
            const double e = std::abs((p - c2).norm() - r);
            sum += e;
            sumSq += e * e;
        }
    const double meanError = sum / double(n);
    // Rounding can make the variance of nearly equal errors slightly negative; the max keeps sqrt
    // from giving NaN.
    const double stdDevError = std::sqrt(std::max(0.0, sumSq / double(n) - meanError * meanError));
    if (meanError > params.spherePtsErrorFilter) return nullptr;

    // 12. A free radius must stay near the nominal one; the result keeps c2 and r.
    problem.SetParameterBlockVariable(&rad);
    if (!solve(problem)) return nullptr;
    // The negated form also rejects a NaN radius. With a threshold of 0.2 and r = 0.1, radii from
    // 0.08 to 0.12 pass.
    if (!((1.0 - params.radiusFilterThreshold) * r <= rad && rad <= (1.0 + params.radiusFilterThreshold) * r))
        return nullptr;

    // 13. Density: circles of which no more than 60 % of the rows were kept leave the set.
    for (auto it = circleIds.begin(); it != circleIds.end();) {
        const Circle3<float, Info>& circle = circles.at(static_cast<std::size_t>(*it));
        const int rows = circle.info.endRow - circle.info.firstRow;
        const double density = rows > 0 ? double(kept[*it].size()) / double(rows) : 0.0;
        // With 10 rows, 6 kept points give 0.6 and the circle leaves, 7 let it stay. Points of a
        // leaving circle still count in the centre, the statistics and the region.
        it = density > 0.6 ? std::next(it) : circleIds.erase(it);
    }

    // 14-15.
    if (region) {
        region->validate();
        // Start values that any pixel replaces; n > 0 guarantees at least one. Right and bottom
        // are exclusive: the single pixel (5, 7) gives 5, 7, 6, 8.
        Ux::Rect box{1 << 30, 1 << 30, -1, -1};
        for (const Ux::Point2d& p : region->getPoint2dSet()) {
            box.left = std::min(box.left, p.x);
            box.top = std::min(box.top, p.y);
            box.right = std::max(box.right, p.x + 1);
            box.bottom = std::max(box.bottom, p.y + 1);
        }
        region->setRect(box.left, box.top, box.right, box.bottom);
    }
    auto result = std::make_shared<MobileSphereFitData>();
    result->center = c2;
    result->radius = r;
    result->numPoints = n;
    result->meanError = meanError;
    result->stdDevError = stdDevError;
    result->region = region;
    return result;
}

// Returns -1 when there is no radius, or a single one below 0.001, so callers must test for it.
// Among several, the one nearest to 0.0994 wins and the earlier one on a tie: of 0.07 and 0.1 it
// takes 0.1, being 0.0006 away instead of 0.0294.
double CreateSphereFitFromCircles::getSingleRadius() {
    const std::vector<double> radii = Ux::SphereFit::getDefaultRadius();
    if (radii.empty() || (radii.size() == 1 && radii[0] < 0.001)) {
        Ux::Models::instance()->appendLogMsgExt(L"No sphere radius given. Return -1.", 5, L"CreateSphereFitFromCircles",
                                                278, Kv_1_1::String());
        return -1.0;
    }
    if (radii.size() == 1) return radii[0];
    double best = radii[0];
    for (double r : radii)
        if (std::abs(r - 0.0994) < std::abs(best - 0.0994)) best = r;
    Kv_1_1::String message(L"Multiple sphere radii are given. Using ");
    message << best << L" m as radius.";
    Ux::Models::instance()->appendLogMsgExt(message, 5, L"CreateSphereFitFromCircles", 289, Kv_1_1::String());
    return best;
}

}  // namespace Ux::Ambula

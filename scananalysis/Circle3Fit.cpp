/*
 * Refines the centre and radius of a circle whose plane is already known, then measures how well
 * the points support it. The points are turned into the plane of the stored circle, fitted there
 * in two dimensions, and the result is carried back to space. The stored circle is both input and
 * output: its centre and normal must be set before the call, and the normal stays as it was.
 */
#include "ambula/scananalysis/Circle3Fit.h"

#include <algorithm>
#include <cmath>

#include <ceres/ceres.h>
#include <Eigen/Geometry>

namespace Ux::Ambula {

bool Circle3Fit::fit(const std::vector<Eigen::Vector3f>& points, float threshold, bool robust) {
    if (points.size() < 3) return false;
    // Shortest-arc rotation of the normal onto +z (a half turn for the opposite normal).
    const Eigen::Quaternionf q = Eigen::Quaternionf::FromTwoVectors(circle_.normal, Eigen::Vector3f::UnitZ());
    std::vector<Eigen::Vector2d> planar;
    planar.reserve(points.size());
    for (const Eigen::Vector3f& p : points) {
        // After this turn the circle's plane is z = 0 with the old centre as origin, so dropping z
        // projects the point onto the plane.
        const Eigen::Vector3f local = q * (p - circle_.center);
        planar.emplace_back(local.x(), local.y());
    }

    double cx = 0.0, cy = 0.0, r = circle_.radius;
    if (!robust) {
        const Circle3<double, EmptyCircleInfo> c = Circle2Fit<double>(planar);
        cx = c.center.x();
        cy = c.center.y();
        r = c.radius;
    } else {
        double centre[2] = {0.0, 0.0};
        double radius = circle_.radius;
        ceres::Problem::Options problemOptions;
        // One loss object on the stack serves all residual blocks, so the problem must not delete
        // it. The cost functions stay owned by the problem.
        problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(problemOptions);
        ceres::CauchyLoss loss(threshold);
        for (const Eigen::Vector2d& p : planar) {
            problem.AddResidualBlock(
                new ceres::AutoDiffCostFunction<DistanceFromCircleCost, 1, 2, 1>(new DistanceFromCircleCost(p)), &loss,
                centre, &radius);
        }
        ceres::Solver::Options options;
        options.max_num_iterations = 100;
        options.linear_solver_type = ceres::DENSE_QR;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        // A run that stops at the iteration limit still counts as usable; only a failed solve ends
        // here, with circle_ untouched.
        if (!summary.IsSolutionUsable()) return false;
        cx = centre[0];
        cy = centre[1];
        r = radius;
    }
    // The 2D centre is an offset from the old centre, so it is turned back and added. The solver's
    // radius has no bounds and may come out negative, hence the abs below.
    circle_.center = circle_.center + q.inverse() * Eigen::Vector3f(float(cx), float(cy), 0.0f);
    circle_.radius = static_cast<float>(std::abs(r));

    // Statistics, from zero for every fit.
    FitInfo info;
    const float limit = threshold * threshold;
    std::vector<double> distances;
    const Eigen::Vector3f* first = nullptr;
    const Eigen::Vector3f* last = nullptr;
    double sumSq = 0.0;
    for (const Eigen::Vector3f& p : points) {
        const float d = circle_.signedDistance(p);
        // Written as a negated <= so that a NaN distance is left out too.
        if (!(d * d <= limit)) continue;
        distances.push_back(d);
        sumSq += double(d) * double(d);
        ++info.numInliers;
        if (first == nullptr) first = &p;
        last = &p;
    }
    if (info.numInliers < 1) return false;
    info.rmsError = std::sqrt(sumSq / info.numInliers);
    double correlation = 0.0;
    // Mean product of neighbouring inlier distances: values of one sign in a row push it up,
    // alternating signs push it down. Distances 2, 2, -2 give (4 - 4) / 2 = 0.
    for (std::size_t i = 0; i + 1 < distances.size(); ++i) correlation += distances[i] * distances[i + 1];
    info.residualCorrelation = info.numInliers > 1 ? correlation / (info.numInliers - 1) : 0.0;
    Eigen::Vector3f a = *first - circle_.center;
    Eigen::Vector3f b = *last - circle_.center;
    if (a.squaredNorm() > 0.0f) a.normalize();
    if (b.squaredNorm() > 0.0f) b.normalize();
    // Rounding can push the dot product of unit vectors past +-1: clamp before acos.
    info.arcAngle = std::acos(std::clamp(a.dot(b), -1.0f, 1.0f));
    circle_.info = info;
    return true;
}

}  // namespace Ux::Ambula

#pragma once
// Circle3Fit: refits the centre and radius of a 3D circle in the plane of its current circle
// and reports the fit's statistics; Info: the payload of a circle found in a scan column.
//
// fit(points, threshold, robust):
//   1. fewer than three points: false, nothing changes;
//   2. the points are turned into the plane by the shortest-arc rotation q taking the normal
//      to +z (Eigen's Quaternion::FromTwoVectors) and moved to the current centre, z dropped;
//   3. Circle2Fit of the 2D points, or robust: Ceres with one DistanceFromCircleCost per
//      point, one shared Cauchy loss of scale `threshold`, dense QR, at most 100 iterations
//      (false without change when the solution is not usable);
//   4. centre += q^-1 (cx, cy, 0), radius = |r|; the normal stays;
//   5. statistics over the points in input order: inliers are the points with squared signed
//      distance <= threshold^2; rmsError, numInliers, arcAngle (angle at the centre between
//      the first and the last inlier, 0..pi) and residualCorrelation (sum of products of
//      consecutive inliers' signed distances / (numInliers - 1); 0 with one inlier).
//      Every fit starts its statistics from zero. No inlier: false (centre and radius stay
//      updated).

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "ambula/scananalysis/Circle3.h"

namespace Ux::Ambula {

class Circle3Fit {
public:
    struct FitInfo {
        double rmsError = 0.0;
        std::int32_t numInliers = 0;
        double arcAngle = 0.0;
        double residualCorrelation = 0.0;
    };
    using Circle = Circle3<float, FitInfo>;

    explicit Circle3Fit(const Circle& start) : circle_(start) {}

    bool fit(const std::vector<Eigen::Vector3f>& points, float threshold, bool robust);
    Circle getCircle() const { return circle_; }

private:
    Circle circle_;
};

// The payload of a circle found in a scan column.
struct Info {
    std::int32_t column = 0;
    std::int32_t firstRow = 0;
    std::int32_t endRow = 0;  // one past the last row
    Circle3Fit::FitInfo fitInfo;
    std::int64_t time = 0;
};

// The residual of a 2D point against a circle: |p - c| - r, over the blocks centre (2) and
// radius (1).
struct DistanceFromCircleCost {
    explicit DistanceFromCircleCost(const Eigen::Vector2d& point) : px(point.x()), py(point.y()) {}
    template <class T>
    bool operator()(const T* centre, const T* radius, T* residual) const {
        using std::sqrt;
        const T dx = T(px) - centre[0];
        const T dy = T(py) - centre[1];
        residual[0] = sqrt(dx * dx + dy * dy) - radius[0];
        return true;
    }
    const double px;
    const double py;
};

}  // namespace Ux::Ambula

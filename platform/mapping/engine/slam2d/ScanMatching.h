#pragma once
// Scan matching against a probability grid.
//
// A match scores a pose by the mean grid value at the scan's points moved by that pose.
// Candidates are discrete: angles theta0 + k * step for |k| <= n (step from the farthest
// point, so that it moves by about one cell per step), and whole-cell offsets of the moved
// points for |dx|, |dy| <= window / resolution.
//   - correlativeMatch: every candidate of a small window, each score weighted by
//     exp(-((wt |t - t0|)^2 + (wr |theta - theta0|)^2)) towards the prediction;
//   - exhaustiveMatch / branchAndBoundMatch: the best plain score above minScore in a larger
//     window; branch and bound bounds a block of 2^h x 2^h offsets by the sum of the
//     points' maxima over precomputed coarse grids, and finds exactly the exhaustive answer
//     (ties go to the smallest angle index, then x, then y offset);
//   - ceresRefine: the pose minimising sum_i (w_o / sqrt(N) (1 - M(T p_i)))^2 + w_t^2 |t - t0|^2
//     + w_r^2 (theta - theta0)^2, M the bicubic interpolation of the grid values.

#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam2d/Options2D.h"
#include "slam2d/Pose2.h"
#include "slam2d/ProbabilityGrid.h"

namespace ceres {
class CostFunction;
}

namespace mapping::engine::slam2d {

struct MatchResult {
    Pose2 pose;
    double score = 0.0;  // the mean grid value at the points (weighted for the correlative search)
    bool found = false;
};

struct SearchWindow {
    double linear = 0.1;
    double angular = 0.1;
};

MatchResult correlativeMatch(const ProbabilityGrid& grid, const Points2& points, const Pose2& prediction,
                             const SearchWindow& window, double translationCost, double rotationCost);

// The max-grids of a submap for branch and bound: level h holds, at cell c, the largest value
// of the cells c + (i, j), 0 <= i, j < 2^h.
class PrecomputedGrids {
public:
    PrecomputedGrids(const ProbabilityGrid& grid, int depth);
    int depth() const noexcept { return static_cast<int>(levels_.size()) - 1; }
    float value(int level, const Eigen::Vector2i& cell) const;
    const ProbabilityGrid& grid() const noexcept { return grid_; }

private:
    const ProbabilityGrid& grid_;
    std::vector<std::vector<float>> levels_;
};

MatchResult exhaustiveMatch(const ProbabilityGrid& grid, const Points2& points, const Pose2& initial,
                            const SearchWindow& window, double minScore);
MatchResult branchAndBoundMatch(const PrecomputedGrids& grids, const Points2& points, const Pose2& initial,
                                const SearchWindow& window, double minScore);

struct RefineResult {
    Pose2 pose;
    bool converged = false;
    // sigma^2 (J^T J)^-1 at the solution, over (x, y, theta), from the grid residuals.
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN());
};

RefineResult ceresRefine(const ProbabilityGrid& grid, const Points2& points, const Pose2& target, const Pose2& initial,
                         const CeresMatcherOptions& options);

// The grid residuals as a Ceres cost over (x, y, theta), for tests of its derivatives.
std::unique_ptr<ceres::CostFunction> createOccupiedSpaceCostFunction(const ProbabilityGrid& grid, const Points2& points,
                                                                     double weight);

}  // namespace mapping::engine::slam2d

/*
 * Finds the pose at which scan points fall on the occupied cells of a ProbabilityGrid. The
 * discrete searches try turns and whole-cell shifts around a start pose and score each by the mean
 * cell probability under the points: correlativeMatch favours candidates near the prediction,
 * while exhaustiveMatch and branchAndBoundMatch only ask for a score above a threshold.
 * ceresRefine then improves a pose below cell size on the interpolated grid and estimates its
 * covariance. All searches share the same angle steps, cell computation and tie-breaking, so their
 * results can be compared.
 */
#include "slam2d/ScanMatching.h"

#include <algorithm>
#include <cmath>

#include <ceres/ceres.h>
#include <ceres/cubic_interpolation.h>

namespace mapping::engine::slam2d {

namespace {

// The discrete candidate angles around theta0.
struct AngleSet {
    double step = 0.0;
    int count = 0;  // angles theta0 + k step, -count <= k <= count
};

// Chooses the step so that the farthest point moves by one cell length between neighbouring
// angles, using the law of cosines. With resolution 0.05 and a point at 5.0 the step is
// acos(0.99995), about 0.01 rad, and a window of 0.1 gives count = 10, or 21 angles. Starting
// `farthest` at the resolution avoids a division by zero when all points sit at the origin.
AngleSet anglesFor(const Points2& points, double resolution, double window) {
    double farthest = resolution;
    for (const Eigen::Vector2d& p : points) farthest = std::max(farthest, p.norm());
    const double step = std::acos(std::max(-1.0, 1.0 - resolution * resolution / (2.0 * farthest * farthest)));
    return {step, static_cast<int>(std::ceil(window / step))};
}

// The cells of the points turned by theta and moved by the initial translation.
std::vector<Eigen::Vector2i> cellsAt(const ProbabilityGrid& grid, const Points2& points, const Pose2& pose) {
    const double c = std::cos(pose.theta), s = std::sin(pose.theta);
    std::vector<Eigen::Vector2i> cells;
    cells.reserve(points.size());
    for (const Eigen::Vector2d& p : points)
        cells.push_back(grid.cellOf({c * p.x() - s * p.y() + pose.x, s * p.x() + c * p.y() + pose.y}));
    return cells;
}

// The points' cells as indices into the grid's values when every cell moved by up to `margin`
// cells stays inside the grid; empty otherwise.
std::vector<std::size_t> flatCells(const ProbabilityGrid& grid, const std::vector<Eigen::Vector2i>& cells, int margin) {
    std::vector<std::size_t> flat;
    flat.reserve(cells.size());
    for (const Eigen::Vector2i& c : cells) {
        // A single point too close to the edge rejects the whole set, because scoreAtFlat reads
        // memory without checks. The caller then falls back to scoreAt.
        if (c.x() < margin || c.y() < margin || c.x() >= grid.width() - margin || c.y() >= grid.height() - margin)
            return {};
        flat.push_back(static_cast<std::size_t>(c.y()) * static_cast<std::size_t>(grid.width()) +
                       static_cast<std::size_t>(c.x()));
    }
    return flat;
}

// Points shifted off the grid count as kMinProbability, so leaving the map is penalised rather
// than ignored. cells must not be empty; the matchers return early when there are no points.
double scoreAt(const ProbabilityGrid& grid, const std::vector<Eigen::Vector2i>& cells, int dx, int dy) {
    float sum = 0.0f;
    for (const Eigen::Vector2i& c : cells) sum += grid.value(c + Eigen::Vector2i(dx, dy));
    return static_cast<double>(sum) / static_cast<double>(cells.size());
}

// As scoreAt, over indices known to stay inside the grid (the same sum in the same order).
double scoreAtFlat(const ProbabilityGrid& grid, const std::vector<std::size_t>& flat, int dx, int dy) {
    const float* values = grid.values().data();
    // A shift by (dx, dy) is one constant offset in the flat array: at width 100, dx = 2 and dy =
    // -1 give -98. It is signed because shifts go both ways.
    const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(dy) * grid.width() + dx;
    float sum = 0.0f;
    for (const std::size_t i : flat) sum += values[static_cast<std::ptrdiff_t>(i) + shift];
    return static_cast<double>(sum) / static_cast<double>(flat.size());
}

// One discrete pose: an angle index and a shift in whole cells from the start pose.
struct Candidate {
    int angle;  // index k + count
    int dx, dy;
    double score;
};

// Candidate a beats b: a higher score, on equal scores the smaller (angle, dx, dy).
bool better(const Candidate& a, const Candidate& b) {
    // Together these comparisons form a strict total order, so the winner does not depend on the
    // order in which candidates are visited. branchAndBoundMatch needs this to agree with
    // exhaustiveMatch on ties.
    if (a.score != b.score) return a.score > b.score;
    if (a.angle != b.angle) return a.angle < b.angle;
    if (a.dx != b.dx) return a.dx < b.dx;
    return a.dy < b.dy;
}

// Turns cell shifts and the angle index back into a pose; index `count` is the unturned one.
// Search angles are not normalized on the way, so it happens here.
MatchResult resultOf(const Candidate& best, const Pose2& initial, const AngleSet& angles, double resolution) {
    MatchResult r;
    r.found = true;
    r.score = best.score;
    r.pose = {initial.x + best.dx * resolution, initial.y + best.dy * resolution,
              normalizeAngle(initial.theta + (best.angle - angles.count) * angles.step)};
    return r;
}

// Grid values M(x, y) through the bicubic interpolator; (x, y) in the grid frame.
class GridSampler {
public:
    // data_ points straight into the grid's values and interpolator_ refers to data_, so the grid
    // must outlive the sampler and must not grow while it is in use.
    explicit GridSampler(const ProbabilityGrid& grid)
        : grid_(grid), data_(grid.values().data(), 0, grid.height(), 0, grid.width()), interpolator_(data_) {}

    template <class T>
    T operator()(const T& x, const T& y) const {
        // The interpolator puts sample k at coordinate k, while cell k has its centre at k + 0.5,
        // hence the half-cell shift. At resolution 0.05 and origin 0, x = 0.125 is 2.5 cells and
        // maps to 2.0, exactly the value of cell 2.
        const T col = (x - grid_.origin().x()) / grid_.resolution() - 0.5;
        const T row = (y - grid_.origin().y()) / grid_.resolution() - 0.5;
        T value;
        interpolator_.Evaluate(row, col, &value);
        return value;
    }

private:
    const ProbabilityGrid& grid_;
    ceres::Grid2D<float, 1> data_;
    ceres::BiCubicInterpolator<ceres::Grid2D<float, 1>> interpolator_;
};

// r_i = weight / sqrt(N) (1 - M(R(theta) p_i + t)).
struct OccupiedSpaceCost {
    // Dividing by sqrt(N) makes the sum of squares weight^2 times the mean squared misfit, so the
    // balance against the translation and rotation terms does not shift with the number of points.
    OccupiedSpaceCost(const ProbabilityGrid& grid, const Points2& points, double weight)
        : sampler(grid), points(points), scale(weight / std::sqrt(static_cast<double>(points.size()))) {}

    template <class T>
    bool operator()(const T* pose, T* residuals) const {
        using std::cos;
        using std::sin;
        const T c = cos(pose[2]), s = sin(pose[2]);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const T x = c * points[i].x() - s * points[i].y() + pose[0];
            const T y = s * points[i].x() + c * points[i].y() + pose[1];
            // Small where the map is occupied: a value of 0.9 leaves 0.1 times the scale. Values
            // never updated read 0.1 and leave about 0.9.
            residuals[i] = scale * (1.0 - sampler(x, y));
        }
        return true;
    }

    GridSampler sampler;
    Points2 points;
    double scale;
};

// r = weight (t - t0) and weight (theta - theta0).
struct TranslationDeltaCost {
    double x0, y0, weight;
    template <class T>
    bool operator()(const T* pose, T* r) const {
        r[0] = weight * (pose[0] - x0);
        r[1] = weight * (pose[1] - y0);
        return true;
    }
};

struct RotationDeltaCost {
    double theta0, weight;
    template <class T>
    bool operator()(const T* pose, T* r) const {
        r[0] = weight * (pose[2] - theta0);
        return true;
    }
};

// Gives one residual per point, a number known only at run time. The caller owns the returned
// object: a ceres::Problem takes it over, other callers wrap it in a unique_ptr.
ceres::CostFunction* occupiedSpace(const ProbabilityGrid& grid, const Points2& points, double weight) {
    return new ceres::AutoDiffCostFunction<OccupiedSpaceCost, ceres::DYNAMIC, 3>(
        new OccupiedSpaceCost(grid, points, weight), static_cast<int>(points.size()));
}

}  // namespace

MatchResult correlativeMatch(const ProbabilityGrid& grid, const Points2& points, const Pose2& prediction,
                             const SearchWindow& window, double translationCost, double rotationCost) {
    MatchResult none;
    if (points.empty() || grid.empty()) return none;
    const double r = grid.resolution();
    const AngleSet angles = anglesFor(points, r, window.angular);
    // Rounded up so the window is covered in full: 0.12 at resolution 0.05 is 2.4 cells and
    // becomes 3, which makes 7 shifts per axis.
    const int linear = static_cast<int>(std::ceil(window.linear / r));
    // Any real score is above -1, so with points and a non-empty grid some candidate wins and the
    // result counts as found, however poor the fit. Callers have to judge the score themselves.
    Candidate best{0, 0, 0, -1.0};
    for (int a = 0; a <= 2 * angles.count; ++a) {
        const double dTheta = (a - angles.count) * angles.step;
        const Pose2 turned{prediction.x, prediction.y, prediction.theta + dTheta};
        // Shifts are whole cells, so the points are turned and assigned to cells once per angle,
        // and each (dx, dy) only adds integers.
        const std::vector<Eigen::Vector2i> cells = cellsAt(grid, points, turned);
        const std::vector<std::size_t> flat = flatCells(grid, cells, linear);
        for (int dx = -linear; dx <= linear; ++dx) {
            for (int dy = -linear; dy <= linear; ++dy) {
                const double dt = r * std::hypot(dx, dy);
                // A bell-shaped penalty that is 1 at the prediction and falls with distance and
                // turn. With translationCost 10, a shift of 0.1 and no turn, it is exp(-1), about
                // 0.37.
                const double weight =
                    std::exp(-(std::pow(translationCost * dt, 2) + std::pow(rotationCost * dTheta, 2)));
                const double score = flat.empty() ? scoreAt(grid, cells, dx, dy) : scoreAtFlat(grid, flat, dx, dy);
                const Candidate c{a, dx, dy, score * weight};
                if (better(c, best)) best = c;
            }
        }
    }
    return resultOf(best, prediction, angles, r);
}

// Builds a pyramid in which level L holds, for each cell, the maximum over the block of 2^L by 2^L
// cells that starts there and extends towards higher x and y. Each level keeps full resolution, so
// a block may start at any cell.
PrecomputedGrids::PrecomputedGrids(const ProbabilityGrid& grid, int depth) : grid_(grid) {
    const int w = grid.width(), h = grid.height();
    levels_.push_back(grid.values());
    for (int level = 1; level <= depth; ++level) {
        // This reference into levels_ is valid only until the push_back at the end of the loop
        // body, so `next` is completed first.
        const std::vector<float>& below = levels_.back();
        const int half = 1 << (level - 1);
        std::vector<float> next(below.size(), kMinProbability);
        const auto at = [&](int x, int y) {
            return (x < w && y < h) ? below[static_cast<std::size_t>(y) * w + x] : kMinProbability;
        };
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Four overlapping or adjoining blocks of the level below make up the larger one:
                // at level 2, half is 2, and the level 1 blocks at x and x + 2 cover x to x + 3.
                // Parts beyond the grid add kMinProbability, which cannot raise the maximum.
                next[static_cast<std::size_t>(y) * w + x] =
                    std::max(std::max(at(x, y), at(x + half, y)), std::max(at(x, y + half), at(x + half, y + half)));
            }
        }
        levels_.push_back(std::move(next));
    }
}

float PrecomputedGrids::value(int level, const Eigen::Vector2i& cell) const {
    // A block reaching into the grid from below or the left starts outside it: its maximum
    // is that of the cells of the block inside, taken from the clamped start.
    const int size = 1 << level;
    const int w = grid_.width(), h = grid_.height();
    // This also ends the recursion below: at level 0 the size is 1, so a negative cell is caught
    // here and level - 1 is never asked for.
    if (cell.x() >= w || cell.y() >= h || cell.x() + size <= 0 || cell.y() + size <= 0) return kMinProbability;
    if (cell.x() >= 0 && cell.y() >= 0) return levels_[level][static_cast<std::size_t>(cell.y()) * w + cell.x()];
    // Partly outside on the low side: combine the covering blocks of the lower levels.
    float best = kMinProbability;
    const int half = size / 2;
    // Splits the block into quadrants. At level 2, cell (-1, 0) asks level 1 at (-1, 0), (-1, 2),
    // (1, 0) and (1, 2); the two starting at x = 1 are read from the table, the others split once
    // more.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) best = std::max(best, value(level - 1, cell + Eigen::Vector2i(i * half, j * half)));
    return best;
}

// Scores every angle and shift in the window without a distance penalty. A candidate must be
// strictly above minScore, and with none the result is `none`.
MatchResult exhaustiveMatch(const ProbabilityGrid& grid, const Points2& points, const Pose2& initial,
                            const SearchWindow& window, double minScore) {
    MatchResult none;
    if (points.empty() || grid.empty()) return none;
    const double r = grid.resolution();
    const AngleSet angles = anglesFor(points, r, window.angular);
    const int linear = static_cast<int>(std::ceil(window.linear / r));
    Candidate best{0, 0, 0, minScore};
    bool found = false;
    for (int a = 0; a <= 2 * angles.count; ++a) {
        const Pose2 turned{initial.x, initial.y, initial.theta + (a - angles.count) * angles.step};
        const std::vector<Eigen::Vector2i> cells = cellsAt(grid, points, turned);
        const std::vector<std::size_t> flat = flatCells(grid, cells, linear);
        for (int dx = -linear; dx <= linear; ++dx) {
            for (int dy = -linear; dy <= linear; ++dy) {
                const double score = flat.empty() ? scoreAt(grid, cells, dx, dy) : scoreAtFlat(grid, flat, dx, dy);
                const Candidate c{a, dx, dy, score};
                if (c.score > minScore && (!found || better(c, best))) {
                    best = c;
                    found = true;
                }
            }
        }
    }
    return found ? resultOf(best, initial, angles, r) : none;
}

// Finds the same best candidate as exhaustiveMatch but skips whole blocks of shifts. A block's
// bound takes for each point the highest value any shift in the block could give it, so no shift
// inside can score more, and a block whose bound cannot win is dropped unopened.
MatchResult branchAndBoundMatch(const PrecomputedGrids& grids, const Points2& points, const Pose2& initial,
                                const SearchWindow& window, double minScore) {
    const ProbabilityGrid& grid = grids.grid();
    MatchResult none;
    if (points.empty() || grid.empty()) return none;
    const double r = grid.resolution();
    const AngleSet angles = anglesFor(points, r, window.angular);
    const int linear = static_cast<int>(std::ceil(window.linear / r));
    const int depth = grids.depth();
    const int size = 1 << depth;

    // Stands for the shifts dx to dx + 2^level - 1, and likewise for dy, at one angle. At level 0
    // it is a single shift and the bound is its score.
    struct Node {
        int angle, dx, dy, level;
        double bound;
    };
    std::vector<std::vector<Eigen::Vector2i>> cells(static_cast<std::size_t>(2 * angles.count + 1));
    std::vector<Node> stack;
    // Sums floats in point order like scoreAt, so at level 0 it yields the same number and ties
    // are recognised as ties.
    const auto bound = [&](int angle, int dx, int dy, int level) {
        float sum = 0.0f;
        for (const Eigen::Vector2i& c : cells[static_cast<std::size_t>(angle)])
            sum += grids.value(level, c + Eigen::Vector2i(dx, dy));
        return static_cast<double>(sum) / static_cast<double>(points.size());
    };
    // Blocks of the coarsest level tile the window; children are searched best bound first.
    std::vector<Node> roots;
    for (int a = 0; a <= 2 * angles.count; ++a) {
        const Pose2 turned{initial.x, initial.y, initial.theta + (a - angles.count) * angles.step};
        cells[static_cast<std::size_t>(a)] = cellsAt(grid, points, turned);
        // The last block may reach past the window: with linear = 7 and size = 8 the blocks start
        // at -7 and 1, and the second runs to 8. Its bound is still an upper limit, and shifts
        // beyond the window are dropped when blocks are split.
        for (int dx = -linear; dx <= linear; dx += size)
            for (int dy = -linear; dy <= linear; dy += size)
                roots.push_back({a, dx, dy, depth, bound(a, dx, dy, depth)});
    }
    const auto order = [](const Node& a, const Node& b) { return a.bound < b.bound; };  // best on top
    // Sorting from best to worst and then reversing puts the best root last, where the stack pops
    // first. Good candidates found early raise best.score and let more blocks be cut.
    std::stable_sort(roots.begin(), roots.end(), [&](const Node& a, const Node& b) { return order(b, a); });
    std::reverse(roots.begin(), roots.end());
    stack = std::move(roots);

    Candidate best{0, 0, 0, minScore};
    bool found = false;
    while (!stack.empty()) {
        const Node node = stack.back();
        stack.pop_back();
        // Until something is found, best.score is minScore and a bound equal to it is useless, as
        // a match must be above it. Afterwards equal bounds are still opened, because such a block
        // may hold a candidate that wins the tie. With a best of 0.62, a bound of 0.60 is dropped
        // and 0.62 is kept.
        if (node.bound < best.score || (!found && node.bound <= minScore)) continue;
        if (node.level == 0) {
            const Candidate c{node.angle, node.dx, node.dy, node.bound};
            if (c.score > minScore && (!found || better(c, best))) {
                best = c;
                found = true;
            }
            continue;
        }
        const int half = 1 << (node.level - 1);
        std::vector<Node> children;
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                const int dx = node.dx + i * half, dy = node.dy + j * half;
                // Removes the overhang of the edge blocks. The children's lower corners never fall
                // below the window, since they only move up from their parent's.
                if (dx > linear || dy > linear) continue;
                children.push_back({node.angle, dx, dy, node.level - 1, bound(node.angle, dx, dy, node.level - 1)});
            }
        }
        std::stable_sort(children.begin(), children.end(), order);  // lowest first: best is popped first
        for (const Node& c : children) stack.push_back(c);
    }
    return found ? resultOf(best, initial, angles, r) : none;
}

// Balances three terms: the grid fit, and the pull of translation and rotation towards `target`.
// `initial` is only where the solver starts, and it is also the pose returned when there are no
// points or the grid is empty.
RefineResult ceresRefine(const ProbabilityGrid& grid, const Points2& points, const Pose2& target, const Pose2& initial,
                         const CeresMatcherOptions& options) {
    RefineResult result;
    result.pose = initial;
    if (points.empty() || grid.empty()) return result;
    double pose[3] = {initial.x, initial.y, initial.theta};
    ceres::Problem problem;
    problem.AddResidualBlock(occupiedSpace(grid, points, options.occupiedSpaceWeight), nullptr, pose);
    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<TranslationDeltaCost, 2, 3>(
                                 new TranslationDeltaCost{target.x, target.y, options.translationWeight}),
                             nullptr, pose);
    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<RotationDeltaCost, 1, 3>(
                                 new RotationDeltaCost{target.theta, options.rotationWeight}),
                             nullptr, pose);
    ceres::Solver::Options solverOptions;
    solverOptions.linear_solver_type = ceres::DENSE_QR;
    solverOptions.max_num_iterations = options.maxNumIterations;
    solverOptions.num_threads = 1;
    solverOptions.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(solverOptions, &problem, &summary);
    // Also true when the solver stopped at maxNumIterations with a valid pose, not only when it
    // met its tolerances.
    result.converged = summary.IsSolutionUsable();
    result.pose = {pose[0], pose[1], normalizeAngle(pose[2])};

    // Covariance of the grid fit alone: sigma^2 (J^T J)^-1, sigma^2 from the residuals.
    const std::unique_ptr<ceres::CostFunction> cost(occupiedSpace(grid, points, 1.0));
    // Residuals and derivatives are evaluated anew at the final pose with weight 1. The common
    // factor in them cancels, since it scales the variance and J^T J alike, so the covariance does
    // not depend on the matcher's weights.
    std::vector<double> residuals(points.size());
    std::vector<double> jacobian(points.size() * 3);
    const double* parameters[] = {pose};
    double* jacobians[] = {jacobian.data()};
    // Three unknowns are estimated, so at least four points are needed to keep the divisor N - 3
    // above zero.
    if (cost->Evaluate(parameters, residuals.data(), jacobians) && points.size() > 3) {
        // Ceres writes Jacobians row by row, one row per point, which the map has to match.
        const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>> j(
            jacobian.data(), static_cast<Eigen::Index>(points.size()), 3);
        const Eigen::Matrix3d h = j.transpose() * j;
        double squares = 0.0;
        for (double v : residuals) squares += v * v;
        const double variance = squares / static_cast<double>(points.size() - 3);
        const Eigen::FullPivLU<Eigen::Matrix3d> lu(h);
        // J^T J is singular when the grid leaves some direction undetermined, for example when all
        // points lie where the values are flat. The covariance then keeps its default.
        if (lu.isInvertible()) result.covariance = variance * lu.inverse();
    }
    return result;
}

// The cost function copies the points but refers to the grid, so the grid must stay alive and
// unchanged for as long as the returned object is used.
std::unique_ptr<ceres::CostFunction> createOccupiedSpaceCostFunction(const ProbabilityGrid& grid, const Points2& points,
                                                                     double weight) {
    return std::unique_ptr<ceres::CostFunction>(occupiedSpace(grid, points, weight));
}

}  // namespace mapping::engine::slam2d

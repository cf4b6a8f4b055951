/*
 * Turns the key nodes of local SLAM into one consistent set of global poses by nonlinear least
 * squares. addKeyNode places each new node and submap with the latest correction and records
 * constraints; optimizeIfDue and finalOptimize then search for loop closures and solve. The search
 * appends Loop constraints that the solve right after it uses, and the solve's new global poses
 * decide which submaps the next search finds in reach. Nodes and submaps are referred to by index
 * throughout, so both lists are only appended to and keep their order.
 */
#include "slam2d/PoseGraph.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <ceres/ceres.h>
#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>

#include "kv/ParallelFor.h"

namespace mapping::engine::slam2d {

namespace {

// A template twin of normalizeAngle that also takes Ceres' automatic-differentiation numbers. The
// derivative of floor is zero, so wrapping shifts the value by whole turns and leaves the
// derivatives alone. For a = 3.5 the floor is 1 and the result 3.5 - 6.283 = -2.783.
template <class T>
T wrapAngle(const T& a) {
    using std::floor;
    const double twoPi = 6.283185307179586;
    return a - twoPi * floor((a + 3.141592653589793) / twoPi);
}

// r = W ((from^-1 node) - measured), the angle wrapped.
struct RelativePoseCost {
    Pose2 measured;
    double wt, wr;
    template <class T>
    bool operator()(const T* from, const T* node, T* r) const {
        using std::cos;
        using std::sin;
        // Turning the difference by minus the angle of `from` expresses it in that frame: with
        // from = (0, 0, pi/2) and node at (0, 2), c = 0 and s = 1 give (2, 0), two units straight
        // ahead.
        const T c = cos(from[2]), s = sin(from[2]);
        const T dx = node[0] - from[0], dy = node[1] - from[1];
        r[0] = wt * (c * dx + s * dy - measured.x);
        r[1] = wt * (-s * dx + c * dy - measured.y);
        r[2] = wr * wrapAngle(node[2] - from[2] - measured.theta);
        return true;
    }
};

// r = W (interpolate(a, b, f) - measured).
struct AbsolutePoseCost {
    // The fraction from bracket(). It stays constant during a solve, so a correction is shared
    // between the two nodes by 1 - f and f.
    double f;
    Pose2 measured;
    double wt, wr;
    template <class T>
    bool operator()(const T* a, const T* b, T* r) const {
        r[0] = wt * (a[0] + f * (b[0] - a[0]) - measured.x);
        r[1] = wt * (a[1] + f * (b[1] - a[1]) - measured.y);
        // The inner wrap makes the interpolation take the shorter way: for a = 3.0, b = -3.0 and f
        // = 0.5 the difference -6 becomes 0.283 and the angle 3.142, not 0. The outer wrap does
        // the same for the residual.
        r[2] = wr * wrapAngle(a[2] + f * wrapAngle(b[2] - a[2]) - measured.theta);
        return true;
    }
};

constexpr int kMaxSubmapsPerNode = 4;

// Picks indices evenly without any state, so a node gets the same answer in every search. With
// ratio 0.25 the floor steps up at indices 3, 7, 11 and so on; with ratio 1 every index is taken.
bool sampled(int index, double ratio) { return std::floor((index + 1) * ratio) > std::floor(index * ratio); }

// The key nodes around a time: (a, b, fraction); a == b outside the nodes' span.
std::array<double, 3> bracket(const std::vector<GraphNode>& nodes, double time) {
    // Binary search for the first node not earlier than the time, which needs the nodes in time
    // order. With nodes at 0, 2 and 4, time 3 finds index 2 and yields (1, 2, 0.5). The indices
    // travel as doubles to share one array with the fraction, and callers cast them back.
    const auto after =
        std::lower_bound(nodes.begin(), nodes.end(), time, [](const GraphNode& n, double t) { return n.time < t; });
    if (after == nodes.begin()) return {0.0, 0.0, 0.0};
    if (after == nodes.end()) {
        const double last = static_cast<double>(nodes.size() - 1);
        return {last, last, 0.0};
    }
    const auto b = static_cast<double>(after - nodes.begin());
    const double span = after->time - (after - 1)->time;
    return {b - 1.0, b, span > 0.0 ? (time - (after - 1)->time) / span : 0.0};
}

}  // namespace

// The correction is taken before the node is appended, so a node later than all others inherits
// the correction of the last one. New submaps get the same correction, which keeps them in place
// relative to the node until the next solve.
void PoseGraph::addKeyNode(const LocalNode& local, const std::vector<std::shared_ptr<Submap>>& submaps) {
    const Pose2 correction = nodes_.empty() ? Pose2{} : correctionAt(local.time);
    // Only the tail of the list is new. Taking it over in order keeps index i the same submap here
    // and in local SLAM, which node.submaps relies on.
    for (std::size_t i = submaps_.size(); i < submaps.size(); ++i)
        submaps_.push_back({submaps[i], compose(correction, submaps[i]->localPose), nullptr});

    GraphNode node;
    node.time = local.time;
    node.local = local.localPose;
    node.global = compose(correction, local.localPose);
    node.stationary = local.stationary;
    node.points = local.points;
    node.submaps = local.submaps;
    const int index = static_cast<int>(nodes_.size());
    for (int s : node.submaps) {
        // Measured between local poses, so the constraint is independent of the current global
        // estimate and of later corrections.
        const Pose2 relative = compose(submaps_[static_cast<std::size_t>(s)].submap->localPose.inverse(), node.local);
        constraints_.push_back({Constraint::Kind::Local, s, index, relative, options_.matcherTranslationWeight,
                                options_.matcherRotationWeight});
    }
    if (index > 0) {
        const GraphNode& previous = nodes_.back();
        const Pose2 relative = compose(previous.local.inverse(), node.local);
        // Comes on top of the node's local constraints, with an identity measurement in place of
        // the small motion that local SLAM may report while standing still.
        if (previous.stationary && node.stationary) {
            constraints_.push_back({Constraint::Kind::NoMovement, index - 1, index, Pose2{},
                                    options_.noMovementTranslationWeight, options_.noMovementRotationWeight});
        } else if (node.submaps.empty()) {
            // Without this link a node in no submap could have no constraint to the rest of the
            // graph, and the solve would leave it behind.
            constraints_.push_back({Constraint::Kind::Chain, index - 1, index, relative,
                                    options_.matcherTranslationWeight, options_.matcherRotationWeight});
        }
    }
    // Must come last: `previous` refers into nodes_, and the append can move its elements. `node`
    // is also moved from here.
    nodes_.push_back(std::move(node));
}

void PoseGraph::optimizeIfDue() {
    if (options_.optimizeEveryNNodes <= 0 ||
        nodes_.size() % static_cast<std::size_t>(options_.optimizeEveryNNodes) != 0)
        return;
    // Searching first lets new loop closures take part in this very solve.
    searchLoopClosures();
    solve();
}

// Runs whatever the node count is, so nodes added since the last periodic solve are covered too.
void PoseGraph::finalOptimize() {
    searchLoopClosures();
    solve();
}

void PoseGraph::searchLoopClosures() {
    if (options_.samplingRatio <= 0.0) return;
    std::vector<std::pair<int, int>> pairs;
    for (int n = 0; n < static_cast<int>(nodes_.size()); ++n) {
        const GraphNode& node = nodes_[static_cast<std::size_t>(n)];
        if (!sampled(n, options_.samplingRatio) || node.points.empty()) continue;
        // The nearest finished submaps in reach, at most kMaxSubmapsPerNode of them over the
        // node's life: revisits add submaps at the same places, and searching every one of
        // them would grow the work with the square of the run's length.
        std::vector<std::pair<double, int>> reach;
        int searchedBefore = 0;
        for (int s = 0; s < static_cast<int>(submaps_.size()); ++s) {
            const GraphSubmap& submap = submaps_[static_cast<std::size_t>(s)];
            if (searched_.count({n, s}) != 0) {
                ++searchedBefore;
                continue;
            }
            if (!submap.submap->finished) continue;
            if (std::find(node.submaps.begin(), node.submaps.end(), s) != node.submaps.end()) continue;
            const double distance = (node.global.translation() - submap.global.translation()).norm();
            if (distance <= options_.maxConstraintDistance) reach.emplace_back(distance, s);
        }
        std::sort(reach.begin(), reach.end());
        // Pairs searched earlier use up room whether or not they matched: after three of them, one
        // more submap may be tried, and after four the node is done.
        const int room = std::max(0, kMaxSubmapsPerNode - searchedBefore);
        for (int k = 0; k < std::min(room, static_cast<int>(reach.size())); ++k) pairs.emplace_back(n, reach[k].second);
    }
    // Gives the pairs a fixed (node, submap) order in place of the order by distance; results are
    // later collected in this order.
    std::sort(pairs.begin(), pairs.end());
    if (pairs.empty()) return;
    for (const auto& pair : pairs) searched_.insert(pair);

    // Each missing grid pyramid is listed once, although several pairs may need the same submap.
    // No two tasks then write the same `grids` pointer, and the matching pass below only reads
    // them.
    std::vector<int> needGrids;
    for (const auto& pair : pairs) {
        if (!submaps_[static_cast<std::size_t>(pair.second)].grids) needGrids.push_back(pair.second);
    }
    std::sort(needGrids.begin(), needGrids.end());
    needGrids.erase(std::unique(needGrids.begin(), needGrids.end()), needGrids.end());

    // One slot per pair lets the tasks store results without a lock, and constraints_ is touched
    // only after the parallel work.
    std::vector<std::optional<Constraint>> found(pairs.size());
    tbb::task_arena arena(static_cast<int>(std::max(1u, options_.numBackgroundThreads)));
    arena.execute([&] {
        Ux::Ambula::parallelFor(std::size_t{0}, needGrids.size(), [&](std::size_t i) {
            GraphSubmap& submap = submaps_[static_cast<std::size_t>(needGrids[i])];
            submap.grids = std::make_unique<PrecomputedGrids>(submap.submap->grid, options_.branchAndBoundDepth);
        });
        Ux::Ambula::parallelFor(std::size_t{0}, pairs.size(), [&](std::size_t i) {
            const GraphNode& node = nodes_[static_cast<std::size_t>(pairs[i].first)];
            const GraphSubmap& submap = submaps_[static_cast<std::size_t>(pairs[i].second)];
            // The current estimate of the node in the submap's frame, which is the frame of its
            // grid and the centre of the search window.
            const Pose2 initial = compose(submap.global.inverse(), node.global);
            const MatchResult match =
                branchAndBoundMatch(*submap.grids, node.points, initial,
                                    {options_.loopLinearWindow, options_.loopAngularWindow}, options_.minScore);
            if (!match.found) return;
            // The coarse match serves both as the starting point and as the pose the refinement is
            // held to, since it is better evidence than the drifting estimate it was searched
            // from.
            const RefineResult refined =
                ceresRefine(submap.submap->grid, node.points, match.pose, match.pose, options_.loopMatcher);
            if (!refined.converged) return;
            found[i] = Constraint{Constraint::Kind::Loop,
                                  pairs[i].second,
                                  pairs[i].first,
                                  refined.pose,
                                  options_.loopClosureTranslationWeight,
                                  options_.loopClosureRotationWeight};
        });
    });
    for (const auto& c : found) {
        if (c) constraints_.push_back(*c);
    }
}

void PoseGraph::alignToAbsolutePoses() {
    // Local SLAM's frame is arbitrary: before absolute poses first pull the graph, turn and move
    // it onto them (the rigid fit of the interpolated node positions to the measured ones).
    if (aligned_ || absolutePoses_.size() < 2 || nodes_.size() < 2) return;
    std::vector<Eigen::Vector2d> from, to;
    for (const auto& [time, pose] : absolutePoses_) {
        // Beyond the nodes' span bracket() would return an end node, and pairing its position with
        // a pose of another time would distort the fit.
        if (time < nodes_.front().time || time > nodes_.back().time) continue;
        const auto [a, b, f] = bracket(nodes_, time);
        const Pose2 at =
            interpolate(nodes_[static_cast<std::size_t>(a)].global, nodes_[static_cast<std::size_t>(b)].global, f);
        from.push_back(at.translation());
        to.push_back(pose.translation());
    }
    if (from.size() < 2) return;
    Eigen::Vector2d meanFrom = Eigen::Vector2d::Zero(), meanTo = Eigen::Vector2d::Zero();
    for (std::size_t i = 0; i < from.size(); ++i) {
        meanFrom += from[i];
        meanTo += to[i];
    }
    meanFrom /= static_cast<double>(from.size());
    meanTo /= static_cast<double>(to.size());
    double sxx = 0.0, sxy = 0.0, spread = 0.0;
    for (std::size_t i = 0; i < from.size(); ++i) {
        const Eigen::Vector2d p = from[i] - meanFrom, q = to[i] - meanTo;
        // Dot and cross products of the centred points sum up the cosine and sine of the best
        // turn. Offsets (1, 0) and (-1, 0) measured as (0, 1) and (0, -1) give sxx = 0, sxy = 2
        // and an angle of pi/2.
        sxx += p.dot(q);
        sxy += p.x() * q.y() - p.y() * q.x();
        spread += p.squaredNorm();
    }
    // The sum of squared distances from the mean: two positions 1.4 apart give 0.98 and are
    // refused. aligned_ stays false, so a later solve tries again with more data.
    if (spread < 1.0) return;  // too little motion to fix a heading
    const double angle = std::atan2(sxy, sxx);
    const Pose2 turn{0.0, 0.0, angle};
    const Eigen::Vector2d shift = meanTo - turn.rotate(meanFrom);
    const Pose2 alignment{shift.x(), shift.y(), angle};
    // Nodes and submaps move by the same rigid transform, so the residuals of the relative
    // constraints do not change.
    for (GraphNode& n : nodes_) n.global = compose(alignment, n.global);
    for (GraphSubmap& s : submaps_) s.global = compose(alignment, s.global);
    aligned_ = true;
}

void PoseGraph::solve() {
    if (nodes_.empty()) return;
    alignToAbsolutePoses();
    // Ceres keeps raw pointers into these arrays, so they get their full size here and must not be
    // resized before the solve ends.
    std::vector<std::array<double, 3>> nodeValues(nodes_.size()), submapValues(submaps_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        nodeValues[i] = {nodes_[i].global.x, nodes_[i].global.y, nodes_[i].global.theta};
    for (std::size_t i = 0; i < submaps_.size(); ++i)
        submapValues[i] = {submaps_[i].global.x, submaps_[i].global.y, submaps_[i].global.theta};

    ceres::Problem problem;
    for (const Constraint& c : constraints_) {
        const bool fromSubmap = c.kind == Constraint::Kind::Local || c.kind == Constraint::Kind::Loop;
        double* from = fromSubmap ? submapValues[static_cast<std::size_t>(c.from)].data()
                                  : nodeValues[static_cast<std::size_t>(c.from)].data();
        // Only loop closures can be wrong matches, so only they get a loss that limits the pull of
        // large residuals. The problem takes ownership of the loss and the cost function.
        ceres::LossFunction* loss =
            c.kind == Constraint::Kind::Loop ? new ceres::HuberLoss(options_.huberScale) : nullptr;
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<RelativePoseCost, 3, 3, 3>(
                                     new RelativePoseCost{c.relative, c.translationWeight, c.rotationWeight}),
                                 loss, from, nodeValues[static_cast<std::size_t>(c.node)].data());
    }
    bool absolute = false;
    for (const auto& [time, pose] : absolutePoses_) {
        if (time < nodes_.front().time - 0.5 || time > nodes_.back().time + 0.5) continue;
        const auto [a, b, f] = bracket(nodes_, time);
        const auto ia = static_cast<std::size_t>(a), ib = static_cast<std::size_t>(b);
        // Ceres does not accept the same parameter block twice in one residual, so a time that
        // falls on a single node adds nothing.
        if (ia == ib) continue;
        problem.AddResidualBlock(
            new ceres::AutoDiffCostFunction<AbsolutePoseCost, 3, 3, 3>(new AbsolutePoseCost{
                f, pose, options_.absolutePoseTranslationWeight, options_.absolutePoseRotationWeight}),
            nullptr, nodeValues[ia].data(), nodeValues[ib].data());
        absolute = true;
    }
    // Without absolute poses the first submap (or node) holds the frame.
    if (!absolute || !aligned_) {
        // Relative constraints alone stay satisfied when the whole graph is moved or turned, so
        // one pose has to be held fixed for a unique solution.
        double* anchor = submapValues.empty() ? nodeValues.front().data() : submapValues.front().data();
        // A block must be known to the problem before it can be set constant, and the first submap
        // may appear in no constraint.
        if (!problem.HasParameterBlock(anchor)) problem.AddParameterBlock(anchor, 3);
        problem.SetParameterBlockConstant(anchor);
    }
    if (problem.NumResidualBlocks() > 0) {
        ceres::Solver::Options solverOptions;
        solverOptions.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
        solverOptions.max_num_iterations = options_.optimizationMaxNumIterations;
        solverOptions.num_threads = 1;
        solverOptions.logging_type = ceres::SILENT;
        ceres::Solver::Summary summary;
        ceres::Solve(solverOptions, &problem, &summary);
        // After a failed solve the global poses stay as they were before it, apart from any
        // alignment already applied.
        if (!summary.IsSolutionUsable()) return;
    }
    // The optimizer treats angles as plain numbers and may leave [-pi, pi), so they are brought
    // back before storing.
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        nodes_[i].global = {nodeValues[i][0], nodeValues[i][1], normalizeAngle(nodeValues[i][2])};
    for (std::size_t i = 0; i < submaps_.size(); ++i)
        submaps_[i].global = {submapValues[i][0], submapValues[i][1], normalizeAngle(submapValues[i][2])};
}

// Interpolates the corrections of the two nodes rather than their poses, so the motion that local
// SLAM saw between them is kept. Before the first node or after the last, the correction of that
// end node applies unchanged.
Pose2 PoseGraph::correctionAt(double time) const {
    if (nodes_.empty()) return Pose2{};
    const auto [a, b, f] = bracket(nodes_, time);
    const GraphNode& na = nodes_[static_cast<std::size_t>(a)];
    const GraphNode& nb = nodes_[static_cast<std::size_t>(b)];
    return interpolate(compose(na.global, na.local.inverse()), compose(nb.global, nb.local.inverse()), f);
}

}  // namespace mapping::engine::slam2d

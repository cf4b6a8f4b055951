/*
 * Corrects the node poses of a trajectory by solving a graph of relative-pose constraints. addNode
 * chains the matched nodes as they arrive; optimize searches the newer ones for loop edges, using
 * matchScan against a map around an earlier node, then solves over all edges gathered so far and
 * writes the poses back into the nodes. Edges persist between calls and refer to nodes by index,
 * so the node vector may grow but must not be reordered or lose entries.
 */
#include "slam3d/PoseGraph3D.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include <ceres/ceres.h>
#include <ceres/manifold.h>

namespace mapping::engine::slam3d {

namespace {

struct RelativePoseError {
    RelativePoseError(const Pose3& relative, double wt, double wr) : relative_(relative), wt_(wt), wr_(wr) {}
    template <class T>
    bool operator()(const T* ta, const T* ra, const T* tb, const T* rb, T* residual) const {
        const Eigen::Quaternion<T> qa(ra[3], ra[0], ra[1], ra[2]);
        const Eigen::Quaternion<T> qb(rb[3], rb[0], rb[1], rb[2]);
        const Eigen::Matrix<T, 3, 1> pa(ta[0], ta[1], ta[2]);
        const Eigen::Matrix<T, 3, 1> pb(tb[0], tb[1], tb[2]);
        // The offset is compared in the first node's frame: with a at the origin turned 90 degrees
        // to the left and b at (0, 2, 0), the offset is (2, 0, 0).
        const Eigen::Matrix<T, 3, 1> dt = qa.conjugate() * (pb - pa) - relative_.translation.cast<T>();
        const Eigen::Quaternion<T> dq = relative_.rotation.conjugate().cast<T>() * qa.conjugate() * qb;
        // Both signs of a quaternion mean the same rotation; w >= 0 keeps the small-angle residual
        // pointing the right way.
        const T sign = dq.w() < T(0) ? T(-1) : T(1);
        for (int i = 0; i < 3; ++i) {
            residual[i] = T(wt_) * dt[i];
            residual[3 + i] = T(wr_) * T(2) * sign * dq.vec()[i];
        }
        return true;
    }
    const Pose3 relative_;
    const double wt_, wr_;
};

bool matched(const Node3& n) { return n.type == 0; }

}  // namespace

// Call in ascending index order. An unmatched node leaves lastMatched_ alone, so the next matched
// node is linked across the gap.
void PoseGraph3D::addNode(const std::vector<Node3>& nodes, std::size_t index) {
    const Node3& node = nodes[index];
    if (!matched(node)) return;
    if (lastMatched_ >= 0) {
        const Node3& previous = nodes[static_cast<std::size_t>(lastMatched_)];
        // The relative pose is fixed here from the poses as they stand now; later changes to the
        // nodes do not alter the edge.
        Edge3 local{static_cast<std::size_t>(lastMatched_), index,
                    previous.pose.inverse() * node.pose,    options_.matcherTranslationWeight,
                    options_.matcherRotationWeight,         false};
        edges_.push_back(local);
        if (node.stationary && previous.stationary) {
            // A second edge on the same pair, so the solve weighs standing still against the
            // motion that was measured.
            edges_.push_back({local.from, local.to, Pose3{}, options_.noMovementTranslationWeight,
                              options_.noMovementRotationWeight, false});
        }
    }
    lastMatched_ = static_cast<long>(index);
}

void PoseGraph3D::findLoopEdges(const std::vector<Node3>& nodes, std::size_t first) {
    const int span = std::max(1, options_.numRangeData);
    for (std::size_t i = first; i < nodes.size(); ++i) {
        const Node3& node = nodes[i];
        // Nodes this early have no partner 2 * span back, and the check also keeps i - span below
        // from wrapping. Empty nodes are skipped because the score divides by their point count.
        if (!matched(node) || !node.inserted || node.points.empty() || i < static_cast<std::size_t>(2 * span)) continue;
        // The nearest earlier inserted node, far enough back in the run.
        long best = -1;
        double bestDistance = options_.maxHorizontalDistance;
        // With a span of 10, node 25 looks at nodes 0 to 5 only; closer ones belong to the same
        // stretch of the run.
        for (std::size_t j = 0; j + static_cast<std::size_t>(2 * span) <= i; ++j) {
            if (!nodes[j].inserted) continue;
            const double d = (nodes[j].pose.translation - node.pose.translation).head<2>().norm();
            if (d < bestDistance) {
                bestDistance = d;
                best = static_cast<long>(j);
            }
        }
        if (best < 0) continue;
        // The map around that node.
        std::vector<SurfacePoint> world;
        std::unordered_set<long long> voxels;
        const std::size_t centre = static_cast<std::size_t>(best);
        // About one span of nodes centred on the partner, cut off at the start of the run: span 10
        // and centre 40 give nodes 35 to 44.
        const std::size_t from =
            centre > static_cast<std::size_t>(span / 2) ? centre - static_cast<std::size_t>(span / 2) : 0;
        for (std::size_t j = from;
             j < std::min(i - static_cast<std::size_t>(span), from + static_cast<std::size_t>(span)); ++j) {
            if (!nodes[j].inserted) continue;
            for (const SurfacePoint& p : nodes[j].points) {
                const Eigen::Vector3d w = nodes[j].pose * p.position;
                // The first point to reach a voxel stands for it, which keeps overlapping scans
                // from crowding the map. Normals are turned but not shifted.
                if (voxels.insert(voxelKey(w, options_.highResolution)).second)
                    world.push_back({w, nodes[j].pose.rotation * p.normal});
            }
        }
        const LocalMap map(std::move(world));
        if (map.empty()) continue;
        MatchSettings settings;
        settings.weights.pointsToPlane = options_.pointsToPlaneWeight;
        // The node's own 2D pose and up direction hold the match where the map around the
        // earlier node leaves it free (a narrow fan sliding along a corridor).
        settings.weights.translation2d = node.hasPlanar ? options_.translation2dWeight : 0.0;
        settings.weights.rotation2d = node.hasPlanar ? options_.rotation2dWeight : 0.0;
        // Weak on purpose of the search: the predicted pose may carry the drift that the loop edge
        // is to correct, so it should hardly hold the match back.
        settings.weights.translation3d = 1e-3;
        settings.weights.rotation3d = 1e-3;
        settings.weights.huberScale = options_.highResolution;
        // At a resolution of 0.1 the first round pairs within 0.3 and the later ones within 0.1,
        // which is also the inlier limit.
        settings.maxDistance = 3.0 * options_.highResolution;
        settings.rounds = 3;
        settings.maxIterations = options_.maxNumIterations;
        settings.threads = 1;
        const MatchResult result = matchScan(node.points, map, node.pose, node.planar, settings, node.up);
        // The share is taken of all the node's points, not just the paired ones: 120 inliers among
        // 150 pairs of 200 points score 0.6.
        const double score = static_cast<double>(result.inliers) / static_cast<double>(node.points.size());
        const Eigen::Vector3d move = result.pose.translation - node.pose.translation;
        if (score < options_.minScore || move.head<2>().norm() > options_.maxHorizontalDistance ||
            std::abs(move.z()) > options_.maxVerticalDistance ||
            result.pose.rotation.angularDistance(node.pose.rotation) > options_.maxRotationalDistance)
            continue;
        // The map was laid out with the nodes' current poses, so the matched pose is expressed
        // relative to the centre node's current pose as well.
        const Edge3 edge{centre,
                         i,
                         nodes[centre].pose.inverse() * result.pose,
                         options_.loopClosureTranslationWeight,
                         options_.loopClosureRotationWeight,
                         true};
        // edges_ feeds the solver, while loopEdges_ only lists the closures for callers. Nothing
        // checks for duplicates, so a node searched again in a later call can add its edge twice.
        edges_.push_back(edge);
        loopEdges_.push_back(edge);
    }
}

void PoseGraph3D::optimize(std::vector<Node3>& nodes, std::size_t first) {
    findLoopEdges(nodes, first);
    if (edges_.empty()) return;
    // The solver keeps raw pointers into these blocks (translation at 0, quaternion x, y, z, w at
    // 3), so the vector must not be resized before the solve ends.
    std::vector<std::array<double, 7>> blocks(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Pose3& p = nodes[i].pose;
        blocks[i] = {p.translation.x(), p.translation.y(), p.translation.z(), p.rotation.x(),
                     p.rotation.y(),    p.rotation.z(),    p.rotation.w()};
    }
    ceres::Problem problem;
    std::vector<bool> used(nodes.size(), false);
    for (const Edge3& e : edges_) {
        for (const std::size_t k : {e.from, e.to}) {
            // Only nodes on some edge become parameters, and each is registered once; `used` later
            // tells solved nodes from those that follow their neighbours.
            if (used[k]) continue;
            used[k] = true;
            problem.AddParameterBlock(blocks[k].data(), 3);
            problem.AddParameterBlock(blocks[k].data() + 3, 4, new ceres::EigenQuaternionManifold);
        }
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<RelativePoseError, 6, 3, 4, 3, 4>(
                                     new RelativePoseError(e.relative, e.translationWeight, e.rotationWeight)),
                                 e.robust ? new ceres::HuberLoss(options_.huberScale) : nullptr, blocks[e.from].data(),
                                 blocks[e.from].data() + 3, blocks[e.to].data(), blocks[e.to].data() + 3);
    }
    // Each matched node's observed up direction holds roll and pitch, as in local SLAM.
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (!used[k] || !(nodes[k].up.weight > 0.0)) continue;
        DirectionPrior up = nodes[k].up;
        // The node's own weight only decides whether the term exists; its strength here comes from
        // the graph's options.
        up.weight = options_.matcherRotationWeight;
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<DirectionError, 3, 4>(new DirectionError(up)), nullptr,
                                 blocks[k].data() + 3);
    }
    // Hold the first matched node.
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        // Relative edges fix no absolute position or heading, so without a held node the whole
        // graph could shift and turn freely.
        if (used[k]) {
            problem.SetParameterBlockConstant(blocks[k].data());
            problem.SetParameterBlockConstant(blocks[k].data() + 3);
            break;
        }
    }
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    options.max_num_iterations = 50;
    // One thread: the solver sums the cost and gradient per thread in the order its threads
    // take the residual blocks, so more threads would make the result depend on the thread
    // count; the graph holds one block per node and is solved in a few milliseconds.
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);

    // Matched nodes take their optimised poses; the others follow their neighbours.
    std::vector<Pose3> before(nodes.size());
    // The old poses are saved before any is overwritten, since the corrections below need both old
    // and new.
    for (std::size_t i = 0; i < nodes.size(); ++i) before[i] = nodes[i].pose;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!used[i]) continue;
        const auto& b = blocks[i];
        nodes[i].pose = {Eigen::Vector3d(b[0], b[1], b[2]), Eigen::Quaterniond(b[6], b[3], b[4], b[5]).normalized()};
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (used[i]) continue;
        long lo = static_cast<long>(i) - 1, hi = static_cast<long>(i) + 1;
        while (lo >= 0 && !used[static_cast<std::size_t>(lo)]) --lo;
        while (hi < static_cast<long>(nodes.size()) && !used[static_cast<std::size_t>(hi)]) ++hi;
        // The world-frame motion that the solve gave node k: if it went from x = 10 to 10.2
        // without turning, an unsolved neighbour at 11 goes to 11.2.
        const auto correction = [&](long k) {
            const std::size_t n = static_cast<std::size_t>(k);
            return nodes[n].pose * before[n].inverse();
        };
        Pose3 c;
        if (lo >= 0 && hi < static_cast<long>(nodes.size())) {
            // With solved neighbours at times 10 and 14, a node at time 11 gets f = 0.25, a
            // quarter of the way from the earlier correction to the later one.
            const double f = (nodes[i].time - nodes[static_cast<std::size_t>(lo)].time) /
                             (nodes[static_cast<std::size_t>(hi)].time - nodes[static_cast<std::size_t>(lo)].time);
            c = interpolate(correction(lo), correction(hi), f);
        } else if (lo >= 0) {
            c = correction(lo);
        } else if (hi < static_cast<long>(nodes.size())) {
            c = correction(hi);
        }
        // The correction multiplies from the left because it acts in the world frame, so it also
        // turns the node's position about the world origin.
        nodes[i].pose = c * before[i];
    }
}

}  // namespace mapping::engine::slam3d

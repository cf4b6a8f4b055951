/*
 * Checks the callbacks that Ceres runs after each iteration to report progress, to cancel, or to
 * end a solve whose trajectory has settled. A change callback keeps a snapshot of the poses,
 * compares the live ones with it from iteration 5 on, and ends the solve when the chosen quantile
 * of the changes is within the thresholds; measuring also refreshes the snapshot. The tests play
 * the solver: they move poses between calls and check the returned decision. Random runs compare
 * the quantile with an independent one, and measuring a subset with a run of that subset alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "TestSupport.h"
#include "ambula/bundler/BundlerIterationCallbacks.h"
#include "ambula/foundation/StatisticVal.h"

using namespace Ux::Ambula::BundlerIterationCallbacks;

namespace {

ceres::IterationSummary iteration(int i, bool successful = true) {
    ceres::IterationSummary s;
    s.iteration = i;
    s.step_is_successful = successful;
    return s;
}

// Node i sits at x = i under the key i * 1000, so tests can go from an index to a key. Zero gives
// an empty map.
std::map<long long, TrafoT<double>> straightNodes(int n) {
    std::map<long long, TrafoT<double>> nodes;
    for (int i = 0; i < n; ++i)
        nodes[i * 1000] = TrafoT<double>(Eigen::Vector3d(i, 0, 0), Eigen::Quaterniond::Identity(), true);
    return nodes;
}

// The translation is zero, so assigning this to a node also moves it to the origin unless it was
// there already.
TrafoT<double> turned(double angle) {
    return TrafoT<double>(Eigen::Vector3d::Zero(),
                          Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ())), true);
}

}  // namespace

TEST(SolverProgressAndCancelCallback, ReportsTheShareOfTheIterationLimitAndStopsOnCancel) {
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    auto cancel = std::make_shared<Ux::CancelFlag>();
    {
        SolverProgressAndCancelCallback callback(progress, cancel, 50);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(callback(iteration(i)), ceres::SOLVER_CONTINUE);
        // Iteration 70 of 50 would be 140 %; the reported value is capped at 100.
        EXPECT_EQ(callback(iteration(70)), ceres::SOLVER_CONTINUE);
        cancel->cancel();
        // Progress is still recorded on the cancelled call: 4 of 50 gives 8. It may also fall
        // back, here from 100.
        EXPECT_EQ(callback(iteration(4)), ceres::SOLVER_ABORT);
    }
    // Read after the callback's scope has closed, because the last 100 is set when the callback is
    // destroyed.
    EXPECT_EQ(progress->sets(), (std::vector<double>{0, 2, 4, 100, 8, 100}));

    SolverProgressAndCancelCallback withoutObjects(nullptr, nullptr, 50);
    EXPECT_EQ(withoutObjects(iteration(1)), ceres::SOLVER_CONTINUE);
}

TEST(TrajectoryChangeCallback, MeasuresFromIterationFiveOnSuccessfulStepsOnly) {
    auto nodes = straightNodes(200);
    // The snapshot is taken here, while the map itself is watched by reference: later edits to
    // nodes are seen, and the map has to outlive the callback.
    TrajectoryChangeCallback callback(0.99, 1e-4, 1.7453292519943296e-05, nodes);
    nodes[0].translation.x() += 5.0;  // one node of 200 moves far: the 99 % quantile stays 0
    for (int i = 0; i < 5; ++i) EXPECT_EQ(callback(iteration(i)), ceres::SOLVER_CONTINUE) << i;
    // Iteration 5 is late enough to measure, but an unsuccessful step does not end the solve even
    // though the quantile is 0.
    EXPECT_EQ(callback(iteration(5, false)), ceres::SOLVER_CONTINUE);
    EXPECT_EQ(callback(iteration(6)), ceres::SOLVER_TERMINATE_SUCCESSFULLY);
}

TEST(TrajectoryChangeCallback, ContinuesWhileMoreThanTheFractionMovesAndRefreshesItsSnapshot) {
    auto nodes = straightNodes(200);
    TrajectoryChangeCallback callback(0.99, 1e-4, 1.7453292519943296e-05, nodes);
    // With a fraction of 0.99, 2 of 200 nodes may move without counting; the third one pushes the
    // quantile above the thresholds.
    for (int k = 0; k < 3; ++k) nodes[k * 1000] = turned(0.01);  // 1.5 % of the nodes turn
    EXPECT_EQ(callback(iteration(5)), ceres::SOLVER_CONTINUE);
    // Compared with the refreshed snapshot nothing moved any more.
    EXPECT_EQ(callback(iteration(6)), ceres::SOLVER_TERMINATE_SUCCESSFULLY);
}

TEST(TrajectoryChangeCallback, ThresholdsAreStrict) {
    const Eigen::Quaterniond q = turned(0.01).rotation;
    // The nodes start unrotated, so the change is q itself. Computing its angle from the same
    // quaternion avoids the rounding that could put 0.01 on either side of the threshold.
    const double threshold = 2.0 * std::atan2(q.vec().norm(), std::abs(q.w()));  // the change, exactly
    auto nodes = straightNodes(3);
    TrajectoryChangeCallback callback(0.99, 1.0, threshold, nodes);
    for (auto& entry : nodes) entry.second.rotation = q;
    EXPECT_EQ(callback(iteration(5)), ceres::SOLVER_TERMINATE_SUCCESSFULLY);
}

TEST(TrajectoryChangeCallback, AChangeThatIsNotANumberKeepsTheSolveGoing) {
    auto nodes = straightNodes(3);
    TrajectoryChangeCallback callback(0.99, 1e-4, 1e-4, nodes);
    for (auto& entry : nodes) entry.second.translation.x() = std::numeric_limits<double>::quiet_NaN();
    // Comparisons with NaN are false, so asking whether the change exceeds the threshold would end
    // the solve here. The decision has to ask whether the change is within it.
    EXPECT_EQ(callback(iteration(5)), ceres::SOLVER_CONTINUE);
}

TEST(TrajectoryChangeCallback, AnEmptyTrajectoryEndsTheSolveAtIterationFive) {
    std::map<long long, TrafoT<double>> nodes;
    TrajectoryChangeCallback callback(0.99, 1e-4, 1e-4, nodes);
    // Having no nodes does not bypass the wait for iteration 5.
    EXPECT_EQ(callback(iteration(4)), ceres::SOLVER_CONTINUE);
    EXPECT_EQ(callback(iteration(5)), ceres::SOLVER_TERMINATE_SUCCESSFULLY);
}

// A step that moves 10 nodes of 200 (the rest held or outside its problem): while two of
// them still move, the solve goes on; measured over all 200 the same change looks settled.
TEST(TrajectoryChangeCallback, MeasuresOnlyTheNodesTheSolveCanMove) {
    auto nodes = straightNodes(200);
    std::vector<bool> movable(200, false);
    // Flags go by position in the map's key order, not by key: flag 190 belongs to key 190000.
    for (int k = 190; k < 200; ++k) movable[k] = true;
    TrajectoryChangeCallback restricted(0.99, 1e-4, 1.7453292519943296e-05, nodes);
    restricted.measureOnly(movable);
    TrajectoryChangeCallback everyNode(0.99, 1e-4, 1.7453292519943296e-05, nodes);
    for (int k = 190; k < 192; ++k) nodes[k * 1000].translation.y() += 0.01;
    // Two movers are exactly 1 % of 200 nodes, which the fraction of 0.99 lets pass, but they are
    // 20 % of the 10 measured ones. Each callback has its own snapshot, so the order of these two
    // calls does not matter.
    EXPECT_EQ(everyNode(iteration(5)), ceres::SOLVER_TERMINATE_SUCCESSFULLY);
    EXPECT_EQ(restricted(iteration(5)), ceres::SOLVER_CONTINUE);
    // Held nodes that change anyway (set by hand) do not count.
    nodes[0].translation.y() += 1.0;
    EXPECT_EQ(restricted(iteration(6)), ceres::SOLVER_TERMINATE_SUCCESSFULLY);

    TrajectoryChangeCallback wrongCount(0.99, 1e-4, 1e-4, nodes);
    // There has to be one flag per node; 199 flags for 200 nodes are refused.
    EXPECT_THROW(wrongCount.measureOnly(std::vector<bool>(199, true)), std::invalid_argument);
}

TEST(LoopClosingTrajectoryChangeCallback, WatchesTheCorrectionPoses) {
    std::map<long long, Ux::Ambula::BundlerVariables::LoopClosingNode> nodes;
    for (int i = 0; i < 4; ++i)
        nodes[i] = Ux::Ambula::BundlerVariables::LoopClosingNode{straightNodes(2), TrafoT<double>()};
    LoopClosingTrajectoryChangeCallback callback(0.5, 1e-4, 1e-4, nodes);
    // Only the pose of a loop closing node is compared, so this move of 3 inside its packed nodes
    // goes unnoticed.
    nodes[0].nodes.begin()->second.translation.x() += 3.0;  // packed poses are not variables
    EXPECT_EQ(callback(iteration(5)), ceres::SOLVER_TERMINATE_SUCCESSFULLY);
    for (auto& entry : nodes) entry.second.pose.translation.y() += 0.5;
    EXPECT_EQ(callback(iteration(6)), ceres::SOLVER_CONTINUE);
    EXPECT_EQ(callback(iteration(7)), ceres::SOLVER_TERMINATE_SUCCESSFULLY);
}

// The change quantile against the statistics' quantile of the same changes, over random
// moves, fractions at and between the ranks, and ties.
TEST(TrajectoryChangeCallback, QuantileAgreesWithTheValueStatistics) {
    // The fixed seed makes a failing trial repeatable.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> move(0.0, 2e-4);
    for (int trial = 0; trial < 40; ++trial) {
        // Gives 1 to 53 nodes. With a single node the fraction 2.0 / n below is 2, beyond the
        // valid range, and the two sides still have to agree.
        const int n = 1 + trial * 7 % 53;
        auto nodes = straightNodes(n);
        const auto before = nodes;
        Ux::StatisticValLimitsSet<double> reference(0, 0, 0, 0, 0);
        for (auto& [t, pose] : nodes) {
            // Rounding leaves 0, 1e-4 or 2e-4, so many changes are equal and some lie right at the
            // threshold.
            const double d = trial % 3 == 0 ? std::round(move(rng) * 1e4) / 1e4 : move(rng);  // ties
            pose.translation.x() += d;
            // Measured from the stored poses rather than taken from d: adding d to a larger x
            // rounds it, and near the threshold that difference could flip the decision.
            reference.add((pose.translation - before.at(t).translation).norm());
        }
        reference.calculate();
        for (const double fraction : {0.0, 0.5, 0.9, 0.99, 1.0, 1.0 / n, 2.0 / n, 1.0 - 1.0 / n}) {
            auto live = nodes;
            auto start = before;
            TrajectoryChangeCallback callback(fraction, 1e-4, 1.0, start);
            // Assigning replaces the contents of the same map object, so the callback's reference
            // stays valid and its snapshot still holds the old poses.
            start = live;  // the callback watches `start`, now moved like `nodes`
            // The negated form counts NaN as a change, as the callback does. Nothing rotates here,
            // so the translation alone decides.
            const bool expectedChange = !(reference.getQuantile(fraction) <= 1e-4);
            EXPECT_EQ(callback(iteration(5)) == ceres::SOLVER_CONTINUE, expectedChange) << n << " " << fraction;
        }
    }
}

// Measuring the flagged nodes of a run decides as a callback over a run of those nodes
// alone, the snapshot refreshes included, while the other nodes move as well: over
// fractions at and between the ranks, steps that move some nodes not at all, and
// unsuccessful steps.
TEST(TrajectoryChangeCallback, MeasuringSomeNodesDecidesAsARunOfThoseNodesAlone) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> move(0.0, 3e-4);
    std::uniform_real_distribution<double> turn(0.0, 3e-5);
    for (int trial = 0; trial < 24; ++trial) {
        const int n = 4 + trial * 11 % 37;
        // At most half of the nodes, so unflagged ones remain to disturb the measurement.
        const int moving = 1 + trial % std::max(1, n / 2);
        for (const double fraction : {0.5, 0.9, 0.99, 1.0, 1.0 / moving, 1.0 - 1.0 / moving}) {
            auto all = straightNodes(n);
            std::vector<bool> flags(static_cast<std::size_t>(n), false);
            TrajectoryChangeCallback::Nodes alone;
            for (int i = 0; i < moving; ++i) {
                // When n is a multiple of 7 the stride comes back to the same nodes, so fewer than
                // moving may be flagged: trial 7 has n = 7 and moving = 2, and picks node 0 twice.
                // The separate map is therefore built from the flags, not from this loop.
                const int k = (i * 7 + trial) % n;
                flags[static_cast<std::size_t>(k)] = true;
            }
            for (int k = 0; k < n; ++k)
                if (flags[static_cast<std::size_t>(k)]) alone.emplace(k * 1000LL, all.at(k * 1000LL));
            TrajectoryChangeCallback measuringSome(fraction, 1e-4, 1e-5, all);
            TrajectoryChangeCallback overThoseAlone(fraction, 1e-4, 1e-5, alone);
            measuringSome.measureOnly(flags);
            for (int it = 5; it < 12; ++it) {
                // Each step moves every node, some not at all; the unflagged ones by far more.
                for (auto& [t, pose] : all) {
                    const bool flagged = alone.count(t) != 0;
                    // Flagged nodes move by up to 3e-4, around the threshold of 1e-4, so decisions
                    // go both ways. The others move by up to 0.03, so counting one of them by
                    // mistake would show.
                    const double d = (it + t / 1000) % 3 == 0 ? 0.0 : move(rng) * (flagged ? 1.0 : 100.0);
                    const double a = (it + t / 1000) % 4 == 0 ? 0.0 : turn(rng);
                    TrafoT<double> step(Eigen::Vector3d(d, 0, 0),
                                        Eigen::Quaterniond(Eigen::AngleAxisd(a, Eigen::Vector3d::UnitY())), true);
                    pose = step * pose;
                    // Copying the finished pose gives both callbacks identical bits, so a
                    // difference can only come from how they measure.
                    if (flagged) alone[t] = pose;
                }
                // Between 5 and 11 this makes iteration 8 the unsuccessful one.
                const bool successful = it % 5 != 3;
                // Both callbacks are called in each iteration, because each refreshes a snapshot
                // of its own and skipping one would let them drift apart.
                EXPECT_EQ(measuringSome(iteration(it, successful)), overThoseAlone(iteration(it, successful)))
                    << n << " nodes, " << moving << " measured, fraction " << fraction << ", iteration " << it;
            }
        }
    }
}

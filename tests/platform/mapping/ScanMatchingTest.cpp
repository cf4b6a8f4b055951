/*
 * Builds a probability grid from simulated sweeps of a synthetic room, then checks the 2D scan
 * matchers against poses known in advance. One sweep generator feeds both the map and the scans,
 * so the true pose of a scan is exact. The tests cover three links of the chain: a coarse search
 * followed by a Ceres refinement, the branch and bound search against the exhaustive one, and the
 * analytic Jacobian of the refinement's cost function. Random poses come from fixed seeds.
 */
#include "slam2d/ScanMatching.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <ceres/ceres.h>

namespace {

using mapping::engine::slam2d::Points2;
using mapping::engine::slam2d::Pose2;
using mapping::engine::slam2d::ProbabilityGrid;

// A room of 8 m x 5 m with a 0.6 m x 0.4 m box, turned and moved off the grid's cell lines:
// the ranges of a 360 degree sweep of `beams` beams from a pose, as points in the sensor frame.
Points2 roomSweep(const Pose2& pose, int beams = 720) {
    struct Segment {
        Eigen::Vector2d a, b;
    };
    const Pose2 placement{0.0137, 0.0291, 0.17};
    std::vector<Segment> walls = {{{-3, -2}, {5, -2}},      {{5, -2}, {5, 3}},        {{5, 3}, {-3, 3}},
                                  {{-3, 3}, {-3, -2}},      {{1.2, 0.8}, {1.8, 0.8}}, {{1.8, 0.8}, {1.8, 1.2}},
                                  {{1.8, 1.2}, {1.2, 1.2}}, {{1.2, 1.2}, {1.2, 0.8}}};
    // The walls are moved once, before any ray is cast, so that sweeps from different poses see
    // one and the same room.
    for (Segment& s : walls) s = {placement.apply(s.a), placement.apply(s.b)};
    Points2 points;
    for (int i = 0; i < beams; ++i) {
        const double angle = 2.0 * M_PI * i / beams;
        // The beam angle is relative to the sensor; the ray is cast in the world frame, hence the
        // rotation by the pose.
        const Eigen::Vector2d d = pose.rotate({std::cos(angle), std::sin(angle)});
        const Eigen::Vector2d o = pose.translation();
        double best = 1e9;
        for (const Segment& s : walls) {
            const Eigen::Vector2d e = s.b - s.a;
            const double den = d.x() * e.y() - d.y() * e.x();
            // A wall parallel to the beam has no single intersection, and dividing by this value
            // would blow up.
            if (std::abs(den) < 1e-12) continue;
            const Eigen::Vector2d w = s.a - o;
            // Solves o + t * d = a + u * e with 2D cross products. As d has unit length, t is the
            // range itself, and u in [0, 1] means that the hit lies between the wall's end points.
            const double t = (w.x() * e.y() - w.y() * e.x()) / den;
            const double u = (w.x() * d.y() - w.y() * d.x()) / den;
            if (t > 0 && u >= 0 && u <= 1) best = std::min(best, t);
        }
        // The range is laid along the unrotated beam direction, which gives the point in the
        // sensor frame rather than in the world.
        points.push_back(best * Eigen::Vector2d(std::cos(angle), std::sin(angle)));
    }
    return points;
}

ProbabilityGrid roomGrid() {
    ProbabilityGrid grid(0.05);
    // Four viewpoints, each inserted three times, make twelve insertions. The points go in
    // transformed to the world frame, together with the position they were seen from.
    for (const Pose2& p : {Pose2{0, 0, 0}, Pose2{0.5, 0.3, 0.2}, Pose2{-1, -0.5, -0.3}, Pose2{2.5, -1, 1.0}})
        for (int k = 0; k < 3; ++k)
            grid.insert(mapping::engine::slam2d::transformed(p, roomSweep(p)), p.translation(), 0.7, 0.4, true);
    return grid;
}

// The distance of the true pose from the prediction, in metres and radians.
struct Offset {
    double dx, dy, dtheta;
};

class RoomMatch : public ::testing::TestWithParam<Offset> {};

TEST_P(RoomMatch, CorrelativeThenCeresRecoverTheOffset) {
    // Static, so the grid is built once and shared by the parameter cases that run in this
    // process.
    static const ProbabilityGrid grid = roomGrid();
    const Pose2 truth{0.3 + GetParam().dx, 0.2 + GetParam().dy, 0.1 + GetParam().dtheta};
    const Points2 scan = roomSweep(truth, 360);
    const Pose2 prediction{0.3, 0.2, 0.1};
    // The largest offsets in the table, 0.1 m and 0.08 rad, stay below the window's 0.15 and 0.1.
    const auto coarse = mapping::engine::slam2d::correlativeMatch(grid, scan, prediction, {0.15, 0.1}, 0.1, 0.1);
    ASSERT_TRUE(coarse.found);
    // The refinement gets the coarse pose for both pose arguments, so the original prediction no
    // longer has a say in it.
    const auto fine = mapping::engine::slam2d::ceresRefine(grid, scan, coarse.pose, coarse.pose, {1.0, 1.0, 1.0, 20});
    // 5 mm is a tenth of the 0.05 the grid is built with, so a result that merely lands in the
    // right cell is not enough.
    EXPECT_NEAR(fine.pose.x, truth.x, 0.005);
    EXPECT_NEAR(fine.pose.y, truth.y, 0.005);
    EXPECT_NEAR(fine.pose.theta, truth.theta, 0.1 * M_PI / 180.0);
}

INSTANTIATE_TEST_SUITE_P(Table, RoomMatch,
                         ::testing::Values(Offset{0, 0, 0}, Offset{0.02, 0, 0}, Offset{0, -0.03, 0},
                                           Offset{0.08, 0.06, 0}, Offset{0, 0, 0.03}, Offset{-0.05, 0.04, -0.06},
                                           Offset{0.1, -0.1, 0.08}, Offset{0.013, 0.027, 0.011}));

}  // namespace

namespace {

// Branch and bound finds exactly the exhaustive search's answer (score and pose).
TEST(ScanMatching, BranchAndBoundEqualsExhaustiveSearchOnSmallGrids) {
    const ProbabilityGrid grid = roomGrid();
    std::mt19937 random(7);
    std::uniform_real_distribution<double> offset(-0.3, 0.3), turn(-0.15, 0.15);
    // The generator is not reseeded between depths, so the three depths are tested on twelve
    // successive poses.
    for (int depth : {1, 3, 5}) {
        const mapping::engine::slam2d::PrecomputedGrids grids(grid, depth);
        for (int k = 0; k < 4; ++k) {
            const Pose2 truth{0.2 + offset(random), -0.1 + offset(random), turn(random)};
            Points2 scan = roomSweep(truth, 90);
            const Pose2 initial{0.2, -0.1, 0.0};
            const mapping::engine::slam2d::SearchWindow window{0.4, 0.2};
            const auto exhaustive = mapping::engine::slam2d::exhaustiveMatch(grid, scan, initial, window, 0.3);
            const auto bnb = mapping::engine::slam2d::branchAndBoundMatch(grids, scan, initial, window, 0.3);
            ASSERT_EQ(bnb.found, exhaustive.found);
            // Exact equality of doubles is intended: both searches have to compute the score alike
            // and settle on the same candidate.
            EXPECT_EQ(bnb.score, exhaustive.score);
            EXPECT_EQ(bnb.pose.x, exhaustive.pose.x);
            EXPECT_EQ(bnb.pose.y, exhaustive.pose.y);
            EXPECT_EQ(bnb.pose.theta, exhaustive.pose.theta);
            EXPECT_NEAR(bnb.pose.x, truth.x, 0.06);
            EXPECT_NEAR(bnb.pose.y, truth.y, 0.06);
        }
        // Above every score: neither finds anything.
        const Points2 scan = roomSweep(Pose2{0.2, -0.1, 0.0}, 90);
        EXPECT_FALSE(mapping::engine::slam2d::branchAndBoundMatch(grids, scan, {}, {0.2, 0.1}, 0.95).found);
        EXPECT_FALSE(mapping::engine::slam2d::exhaustiveMatch(grid, scan, {}, {0.2, 0.1}, 0.95).found);
    }
}

// The grid residuals' Jacobian against central differences at random poses.
TEST(ScanMatching, OccupiedSpaceJacobianMatchesCentralDifferences) {
    const ProbabilityGrid grid = roomGrid();
    std::mt19937 random(3);
    std::uniform_real_distribution<double> offset(-0.2, 0.2);
    const Points2 scan = roomSweep(Pose2{0.1, 0.1, 0.05}, 60);
    const auto cost = mapping::engine::slam2d::createOccupiedSpaceCostFunction(grid, scan, 2.0);
    const std::size_t n = scan.size();
    for (int k = 0; k < 5; ++k) {
        double pose[3] = {0.1 + offset(random), 0.1 + offset(random), 0.05 + offset(random)};
        // Row-major, as Ceres lays it out: the derivative of residual i by pose component j is at
        // 3 * i + j.
        std::vector<double> residuals(n), jacobian(3 * n);
        const double* parameters[] = {pose};
        double* jacobians[] = {jacobian.data()};
        ASSERT_TRUE(cost->Evaluate(parameters, residuals.data(), jacobians));
        for (int j = 0; j < 3; ++j) {
            const double h = 1e-6;
            double plus[3] = {pose[0], pose[1], pose[2]}, minus[3] = {pose[0], pose[1], pose[2]};
            // One component moves at a time, by 1e-6 each way, so the quotient below divides by
            // 2e-6.
            plus[j] += h;
            minus[j] -= h;
            std::vector<double> rp(n), rm(n);
            const double* pp[] = {plus};
            const double* pm[] = {minus};
            // A null Jacobian array asks Ceres cost functions for the residuals alone.
            cost->Evaluate(pp, rp.data(), nullptr);
            cost->Evaluate(pm, rm.data(), nullptr);
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_NEAR(jacobian[3 * i + static_cast<std::size_t>(j)], (rp[i] - rm[i]) / (2 * h), 1e-4);
        }
    }
}

}  // namespace

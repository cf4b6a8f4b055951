// The constraint builders on a run of the synthetic rig: at the true trajectory the IMU and
// gravity terms vanish (up to the discretisation of the 200 Hz IMU), a perturbed trajectory
// shows in them.

#include <gtest/gtest.h>

#include <cmath>

#include "CostFunctionTestSupport.h"
#include "SimTestConfigs.h"
#include "ambula/bundler/AnchorSectionGravityAlignment.h"
#include "ambula/bundler/ImuConstraints.h"
#include "sim/Perturbation.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

using namespace Ux::Ambula;
using ambula_test::largestResidual;

namespace {

// The small room, 12 s with three stops, coarse scans and line LIDAR (they are not used),
// a 1 kHz IMU.
sim::SimulationConfig quickRoom() {
    sim::SimulationConfig config = sim_test::quickRoom();
    config.imu.rate = 1000.0;
    return config;
}

const sim::Recording& recording() {
    static const sim::Recording run(quickRoom());
    return run;
}

}  // namespace

TEST(ConstraintsOnSimulatedRun, ImuTermsVanishAtTheTrueTrajectory) {
    // Nodes every 0.1 s: the velocity terms compare mean velocities over the node intervals
    // with the IMU between their midpoints, which differ by about snap * dt^3 / 24.
    const sim::GroundTruth& truth = recording().truth();
    BundlingProblem problem(truth.trajectoryData(), truth.stops(), 0.1, 1.0);
    const ImuConstraints imu(recording().scanPointers(), {1.0, 1.0, recording().config().imu.gravity});
    const std::vector<const BundlerCostFunction*> terms = imu.addToBundler(problem);
    // Velocity and rotation terms over the moves, velocity terms over the three stops.
    ASSERT_GT(terms.size(), 100u);

    BundlerVariables variables = problem.getVariables();
    EXPECT_LT(largestResidual(terms, variables), 2e-3);

    // 1 cm of noise on the nodes shows clearly.
    const TrajectoryData perturbed = sim::perturbTrajectory(truth.trajectoryData(), {{}, 0.0, 0.0, 0.01, 0.0}, 3);
    BundlingProblem wrong(perturbed, truth.stops(), 0.1, 1.0);
    const std::vector<const BundlerCostFunction*> wrongTerms = imu.addToBundler(wrong);
    BundlerVariables wrongVariables = wrong.getVariables();
    EXPECT_GT(largestResidual(wrongTerms, wrongVariables), 0.1);
}

TEST(ConstraintsOnSimulatedRun, GravityTermsOfTheScansVanishAtTheTrueTrajectory) {
    const sim::GroundTruth& truth = recording().truth();
    BundlingProblem problem(truth.trajectoryData(), truth.stops(), 0.25, 1.0);
    const AnchorSectionGravityAlignment gravity(1.0, recording().scanPointers(), {});
    const std::vector<const BundlerCostFunction*> terms = gravity.addToBundler(problem);
    ASSERT_FALSE(terms.empty());
    EXPECT_FALSE(problem.levellingWithPlanesRequired());
    BundlerVariables variables = problem.getVariables();
    // acos(1 - 1e-8) at perfect alignment.
    EXPECT_LT(largestResidual(terms, variables), 2e-4);
    for (const BundlerCostFunction* term : terms) EXPECT_FALSE(term->getVariables(variables).empty());
}

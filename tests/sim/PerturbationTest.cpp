/*
 * Checks how a true trajectory is turned into a disturbed one. Each test takes the ground truth of
 * the corridor loop, perturbs it with chosen errors and a seed, and compares the result node by
 * node with the truth or with a value computed here from the path length. Systematic errors are
 * checked against a formula, random ones by their spread and by repeating the seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "SimTestConfigs.h"
#include "sim/GroundTruth.h"
#include "sim/Perturbation.h"
#include "sim/Presets.h"

namespace {

using V3 = Eigen::Vector3d;

TrajectoryData corridorTruth() {
    const sim::ScenePreset preset = sim::corridorLoop();
    const sim::PlatformMotion motion(preset.motion);
    return sim::GroundTruth(motion, sim::RigConfig(), sim::Clock(500.0), preset.scene, 0.1).trajectoryData();
}

// The heading of the turned x axis in the horizontal plane, between -pi and pi. Differences
// between two such values therefore have to be taken modulo a turn.
double yawOf(const Eigen::Quaterniond& q) {
    const V3 x = q * V3::UnitX();
    return std::atan2(x.y(), x.x());
}

// The path length from the first node to node upTo, summed over the straight pieces between nodes.
// It is 0 for the first node, and upTo must be a valid index.
double travelled(const TrajectoryData& data, std::size_t upTo) {
    double s = 0.0;
    for (std::size_t k = 1; k <= upTo; ++k)
        s += (data.nodes[k].pose.translation - data.nodes[k - 1].pose.translation).norm();
    return s;
}

TEST(Perturbation, NoPerturbationKeepsTheTrajectory) {
    const TrajectoryData truth = corridorTruth();
    const TrajectoryData same = sim::perturbTrajectory(truth, sim::TrajectoryPerturbation(), 3);
    ASSERT_EQ(same.nodes.size(), truth.nodes.size());
    for (std::size_t k = 0; k < truth.nodes.size(); ++k) {
        EXPECT_LT((same.nodes[k].pose.translation - truth.nodes[k].pose.translation).norm(), 1e-12);
        EXPECT_LT(same.nodes[k].pose.rotation.angularDistance(truth.nodes[k].pose.rotation), 1e-12);
        EXPECT_EQ(same.nodes[k].time, truth.nodes[k].time);
    }
    EXPECT_EQ(same.deviceTrafos.size(), truth.deviceTrafos.size());
    // An empty trajectory has no first node to refer to and must come back empty.
    EXPECT_TRUE(sim::perturbTrajectory(TrajectoryData(), sim::TrajectoryPerturbation(), 1).nodes.empty());
}

TEST(Perturbation, DriftAndYawErrorGrowWithTheDistanceTravelled) {
    const TrajectoryData truth = corridorTruth();
    sim::TrajectoryPerturbation p;
    p.driftPerMetre = V3(0.01, -0.005, 0.002);
    p.yawErrorPerMetre = 0.001;
    p.yawError = 0.02;
    const TrajectoryData drifted = sim::perturbTrajectory(truth, p, 1);
    const V3 start = truth.nodes.front().pose.translation;
    // Node 0 is included: there the distance is 0, so the position stays at the start and only the
    // constant yaw error of 0.02 applies.
    for (std::size_t k = 0; k < truth.nodes.size(); k += 37) {
        const double s = travelled(truth, k);
        // The constant part plus the part that grows with the path: after 50 m, 0.02 + 0.001 * 50
        // = 0.07 rad.
        const double yaw = p.yawError + p.yawErrorPerMetre * s;
        EXPECT_NEAR(
            std::remainder(yawOf(drifted.nodes[k].pose.rotation) - yawOf(truth.nodes[k].pose.rotation) - yaw, 2 * M_PI),
            0.0, 1e-9);
        // Positions turn about the start and drift.
        const V3 expected = start + p.driftPerMetre * s +
                            Eigen::AngleAxisd(yaw, V3::UnitZ()) * (truth.nodes[k].pose.translation - start);
        EXPECT_LT((drifted.nodes[k].pose.translation - expected).norm(), 1e-9);
    }
    // Once around the loop: the end is far from the true end although the truth closes the loop.
    EXPECT_GT((drifted.nodes.back().pose.translation - truth.nodes.back().pose.translation).norm(), 0.5);
}

TEST(Perturbation, NoiseIsReproducibleFromTheSeed) {
    const TrajectoryData truth = corridorTruth();
    sim::TrajectoryPerturbation p;
    p.translationNoise = 0.02;
    p.rotationNoise = 0.005;
    const TrajectoryData a = sim::perturbTrajectory(truth, p, 11);
    const TrajectoryData b = sim::perturbTrajectory(truth, p, 11);
    // Another seed, to show that the noise really depends on it.
    const TrajectoryData c = sim::perturbTrajectory(truth, p, 12);
    double sum2 = 0.0, angle2 = 0.0;
    // The first node, the reference an adjustment holds, stays exact.
    EXPECT_EQ(a.nodes[0].pose.translation, truth.nodes[0].pose.translation);
    EXPECT_EQ(a.nodes[0].pose.rotation.coeffs(), truth.nodes[0].pose.rotation.coeffs());
    for (std::size_t k = 1; k < truth.nodes.size(); ++k) {
        // The same seed must give the same bits, so no tolerance is used.
        EXPECT_EQ(a.nodes[k].pose.translation, b.nodes[k].pose.translation);
        EXPECT_EQ(a.nodes[k].pose.rotation.coeffs(), b.nodes[k].pose.rotation.coeffs());
        EXPECT_NE(a.nodes[k].pose.translation, c.nodes[k].pose.translation);
        sum2 += (a.nodes[k].pose.translation - truth.nodes[k].pose.translation).squaredNorm();
        angle2 += std::pow(a.nodes[k].pose.rotation.angularDistance(truth.nodes[k].pose.rotation), 2);
        EXPECT_NEAR(a.nodes[k].pose.rotation.norm(), 1.0, 1e-12);
    }
    // The first node carries no noise and would lower the estimate, so it is left out of the
    // count.
    const double n = static_cast<double>(truth.nodes.size() - 1);
    // The squared length adds up three axes, each with variance 0.02 squared. Dividing by 3n gives
    // back the spread per axis, here to within a tenth. The same holds for the rotation, whose
    // squared angle is nearly the sum of three squared small angles.
    EXPECT_NEAR(std::sqrt(sum2 / (3 * n)), 0.02, 0.002);
    EXPECT_NEAR(std::sqrt(angle2 / (3 * n)), 0.005, 0.0005);
}

TEST(Perturbation, RefusesNegativeNoiseAndNonFiniteErrors) {
    const TrajectoryData truth = corridorTruth();
    sim::TrajectoryPerturbation negative;
    // A standard deviation cannot be negative.
    negative.rotationNoise = -0.1;
    EXPECT_THROW(sim::perturbTrajectory(truth, negative, 1), std::invalid_argument);
    sim::TrajectoryPerturbation infinite;
    // One infinite rate would make the yaw of the nodes unusable, so it is refused before any
    // result is returned.
    infinite.yawErrorPerMetre = INFINITY;
    EXPECT_THROW(sim::perturbTrajectory(truth, infinite, 1), std::invalid_argument);
}

}  // namespace

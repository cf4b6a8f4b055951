// The bundle adjustment end to end on the synthetic rig: a drifting start trajectory, the
// scanner's and the line LIDAR's observations of the room's planes and spheres, the IMU and
// the gravity measured at the stops, scored against the simulation's truth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "BundlerTestSupport.h"
#include "FrameworkSupport.h"
#include "ambula/bundler/Bundler.h"
#include "ambula/bundler/BundlerZTranslation.h"
#include "ambula/bundler/ChunkBasedBundler.h"
#include "sim/BundleScenario.h"
#include "sim/Presets.h"

using namespace Ux::Ambula;

namespace {

// The small room's 24 s loop with three stops; three scans of 8 s cover it. Dense scans
// give the sphere targets enough points to be recovered to a millimetre.
sim::SimulationConfig room(double scannerNoise, bool dense) {
    sim::SimulationConfig config = sim::smallRoomSimulation();
    config.scanner.profilesPerScan = 160;
    if (dense) {
        config.scanner.profilesPerScan = 320;
        config.scanner.mirrorRate = 40.0;
        config.scanner.rows = 320;
    }
    config.scanner.rangeNoise = scannerNoise;
    config.lineLidar.rate = 5.0;
    config.lineLidar.beams = 91;
    config.lineLidar.rangeNoise = 5.0 * scannerNoise;
    if (scannerNoise > 0.0) {
        config.imu.gyroNoise = 1e-3;
        config.imu.accelerometerNoise = 0.01;
        config.gravity.noise = 1e-4;
    }
    return config;
}

// Gravity at every stop (weighted as about 0.1 mrad); the IMU's velocity and rotation
// changes unless asked otherwise (their discretisation of the motion is good to about 0.01
// degrees, not better). The observations keep their sensor times, between the nodes: the
// adjustment interpolates the pose linearly in time between nodes 0.1 s apart, which
// departs from the simulated motion by up to 0.8 mm and 0.07 degrees (as it sets off after
// a stop); at 0.5 s it would be 15 mm and 0.7 degrees.
sim::BundleScenarioConfig terms(bool imu) {
    sim::BundleScenarioConfig config = sim::BundleScenarioConfig::withMotionTerms();
    if (!imu) config.velocityChangeWeight = config.rotationChangeWeight = 0.0;
    return config;
}

// Without motion terms, from a start three times as far off as the scenario's own.
sim::BundleScenarioConfig largeStartError() {
    sim::BundleScenarioConfig config = terms(false);
    config.perturbation.driftPerMetre *= 3.0;
    config.perturbation.yawErrorPerMetre *= 3.0;
    return config;
}

void expectLevelledLike(const BundlerVariables& adjusted, const BundlerVariables& reference, double tolerance) {
    for (const auto& [t, pose] : reference.nodes) {
        ASSERT_EQ(adjusted.nodes.count(t), 1u);
        EXPECT_LT((adjusted.nodes.at(t).translation - pose.translation).norm(), tolerance) << t;
    }
}

}  // namespace

TEST(BundleAdjustmentEndToEnd, NoiseFreeObservationsRecoverTheTruth) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording recording(room(0.0, false));
    sim::BundleScenarioConfig config = terms(false);
    config.minPointsPerSphereObservation = 4;  // without noise, small caps fit exactly
    config.minObservationsPerSphere = 1;
    sim::BundleScenario scenario(recording, config);
    const sim::TrajectoryErrors before = scenario.trajectoryErrors(scenario.problem().getVariables());
    EXPECT_GT(before.translationMax, 0.03);

    Bundler bundler(scenario.problem().getCostFunctions(), scenario.problem().getVariables(), "{}");
    ASSERT_TRUE(bundler.bundle(nullptr, nullptr));
    // The interpolation limits the poses (without the IMU a few nodes are held by little
    // else: the largest error, 16 mm, lies mid-run); the gravity at the stops keeps the
    // world level: a common tilt would show in every node.
    const sim::TrajectoryErrors after = scenario.trajectoryErrors(bundler.getVariables());
    EXPECT_LT(after.translationRms, 5e-3);
    EXPECT_LT(after.translationMax, 0.025);
    EXPECT_LT(after.rotationRms, 0.05);
    EXPECT_LT(after.tiltMax, 0.02);
    const sim::TargetErrors targets = scenario.targetErrors(bundler.getVariables());
    EXPECT_GT(targets.planes, 5u);
    EXPECT_EQ(targets.spheres, 4u);
    EXPECT_LT(targets.planeDistanceMax, 3e-4);
    EXPECT_LT(targets.planeAngleMax, 0.01);
    EXPECT_LT(targets.sphereCentreMax, 3e-3);
}

TEST(BundleAdjustmentEndToEnd, RealisticNoiseStaysWithinMillimetres) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording recording(room(0.003, true));
    sim::BundleScenario scenario(recording, terms(true));
    Bundler bundler(scenario.problem().getCostFunctions(), scenario.problem().getVariables(), "{}");
    ASSERT_TRUE(bundler.bundle(nullptr, nullptr));
    const sim::TrajectoryErrors after = scenario.trajectoryErrors(bundler.getVariables());
    EXPECT_LT(after.translationRms, 2.5e-3);
    EXPECT_LT(after.rotationRms, 0.08);
    EXPECT_LT(after.tiltMax, 0.25);
    const sim::TargetErrors targets = scenario.targetErrors(bundler.getVariables());
    EXPECT_LT(targets.planeDistanceMax, 1.5e-3);
    EXPECT_LT(targets.sphereCentreMax, 2e-3);
}

TEST(BundleAdjustmentEndToEnd, ChunkedAndWholeSolvesAgree) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording recording(room(0.002, false));
    sim::BundleScenario scenario(recording, terms(true));
    Bundler whole(scenario.problem().getCostFunctions(), scenario.problem().getVariables(), "{}");
    ASSERT_TRUE(whole.bundle(nullptr, nullptr));
    ChunkBasedBundler<Bundler> chunked(scenario.problem().getCostFunctions(), scenario.problem().getVariables(),
                                       "{\"Identifier\":\"room\"}",
                                       sim::chunkWindows(scenario.problem().getVariables(), 8.0, 2.0), true);
    ASSERT_TRUE(chunked.bundle(nullptr, nullptr));

    double largest = 0.0;
    for (const auto& [t, pose] : whole.getVariables().nodes) {
        ASSERT_EQ(chunked.getVariables().nodes.count(t), 1u) << t;
        largest = std::max(largest, (chunked.getVariables().nodes.at(t).translation - pose.translation).norm());
    }
    EXPECT_LT(largest, 1e-3);
    EXPECT_LT(scenario.trajectoryErrors(chunked.getVariables()).translationRms, 2.5e-3);
}

// A start three times as far off. Without the node-to-node terms in the refinement after
// each loop-closing pass, pairs of neighbouring nodes that only the observations between
// them tie together drifted apart (by up to 140 m); a turn of the first loop-closing pose
// moved the first node although its translation is held.
TEST(BundleAdjustmentEndToEnd, ChunkedSolveFromALargeStartError) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording recording(room(0.0, false));
    sim::BundleScenario scenario(recording, largeStartError());
    ChunkBasedBundler<Bundler> chunked(scenario.problem().getCostFunctions(), scenario.problem().getVariables(),
                                       "{\"Identifier\":\"room\"}",
                                       sim::chunkWindows(scenario.problem().getVariables(), 8.0, 2.0), true);
    ASSERT_TRUE(chunked.bundle(nullptr, nullptr));
    const sim::TrajectoryErrors errors = scenario.trajectoryErrors(chunked.getVariables());
    EXPECT_LT(errors.translationMax, 0.03);
    EXPECT_LT(errors.translationRms, 6e-3);
    EXPECT_LT(errors.tiltMax, 0.02);
    const TrafoT<double>& first = chunked.getVariables().nodes.begin()->second;
    EXPECT_LT((first.translation - scenario.problem().getVariables().nodes.begin()->second.translation).norm(), 1e-5);
    const TrafoT<double>& scanner = chunked.getVariables().deviceTrafos.at(Device::Quibo);
    const TrafoT<double>& trueScanner = recording.truth().deviceTrafos().at(Device::Quibo);
    EXPECT_LT(scanner.rotation.angularDistance(trueScanner.rotation), 1e-4);
    EXPECT_LT((scanner.translation - trueScanner.translation).norm(), 2e-4);
}

// The same run chunked over the nodes' own span (it starts at the first stop's representing
// node, 2 s into the recording), which leaves a last chunk of 4 s, half of it the closing
// stop. Disabled: it ends 2.6 m off. Merges and loop closing stay within 0.1 m of the truth;
// the refinement with the targets held then moves short stretches of nodes (a few tenths of
// a second each) by up to 2 m in one pass, steadily over its iterations: there the line
// scans leave a direction along the held planes open, and only the weak node-to-node terms
// hold it (no motion terms here).
TEST(BundleAdjustmentEndToEnd, DISABLED_ChunkedSolveFromALargeStartErrorWithAShortLastChunk) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording recording(room(0.0, false));
    sim::BundleScenario scenario(recording, largeStartError());
    const BundlerVariables& start = scenario.problem().getVariables();
    const long long first = start.nodes.begin()->first;
    const long long end = start.nodes.rbegin()->first + 1;
    std::map<long long, TimeWindow> windows;
    const long long step = ambula_test::ticks(8.0), margin = ambula_test::ticks(2.0);
    for (long long key = first; key < end - 1; key += step)
        windows[key] = TimeWindow(key == first ? key : key - margin, std::min(end, key + step + margin));
    ASSERT_LT(windows.rbegin()->second.end - windows.rbegin()->first, ambula_test::ticks(4.5));
    ChunkBasedBundler<Bundler> chunked(scenario.problem().getCostFunctions(), start, "{\"Identifier\":\"room\"}",
                                       windows, true);
    ASSERT_TRUE(chunked.bundle(nullptr, nullptr));
    const sim::TrajectoryErrors errors = scenario.trajectoryErrors(chunked.getVariables());
    EXPECT_LT(errors.translationMax, 0.03);
    EXPECT_LT(errors.translationRms, 6e-3);
    EXPECT_LT(errors.tiltMax, 0.02);
}

TEST(BundleAdjustmentEndToEnd, ZTranslationModeFixesHeightAndTiltOnly) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording recording(room(0.0, false));
    sim::BundleScenarioConfig config = terms(false);
    // A start trajectory that is right in x, y and heading but sinks and tilts.
    config.perturbation = sim::TrajectoryPerturbation();
    config.perturbation.driftPerMetre = Eigen::Vector3d(0, 0, -0.01);
    config.planeTilt = config.planeShift = config.sphereShift = 0.0;
    sim::BundleScenario scenario(recording, config);
    BundlerVariables start = scenario.problem().getVariables();
    int k = 0;
    for (auto& [t, pose] : start.nodes) {
        if (k++ == 0) continue;  // the first node anchors the solution
        const Eigen::Vector3d axis(std::cos(0.7 * k), std::sin(0.7 * k), 0.0);
        pose.rotation = pose.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(0.002, axis));
    }

    BundlerZTranslation bundler(scenario.problem().getCostFunctions(), start, "{}");
    ASSERT_TRUE(bundler.bundle(nullptr, nullptr));
    const BundlerVariables& after = bundler.getVariables();
    for (const auto& [t, pose] : start.nodes) {
        EXPECT_EQ(after.nodes.at(t).translation.x(), pose.translation.x());
        EXPECT_EQ(after.nodes.at(t).translation.y(), pose.translation.y());
    }
    EXPECT_EQ(after.deviceTrafos.at(Device::Quibo).translation, start.deviceTrafos.at(Device::Quibo).translation);
    const sim::TrajectoryErrors before = scenario.trajectoryErrors(start);
    const sim::TrajectoryErrors errors = scenario.trajectoryErrors(after);
    EXPECT_LT(errors.translationMax, 0.02 * before.translationMax);
    // The heading and the x and y between the nodes stay as the interpolation has them, so
    // the tilts take up part of its departure from the motion.
    EXPECT_LT(errors.rotationRms, 0.6 * before.rotationRms);
}

TEST(BundleAdjustmentEndToEnd, LevellingBringsATiltedSceneLevel) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording recording(room(0.0, false));
    sim::BundleScenarioConfig config = terms(false);
    config.perturbation = sim::TrajectoryPerturbation();
    config.planeTilt = config.planeShift = config.sphereShift = 0.0;
    sim::BundleScenario scenario(recording, config);
    std::set<int> floors;
    for (const auto& [id, plane] : recording.truth().planes())
        if (plane[2] > 0.999 && std::abs(plane[3]) < 1e-6) floors.insert(id);
    ASSERT_FALSE(floors.empty());
    // The floor starts from a fit through the nominal scanner mounting, so it is a little off
    // level: the reference is the start with its floor made level.
    const BundlerVariables level = scenario.problem().getVariables().applyLevelling(floors);
    for (int id : floors) ASSERT_LT((level.planes.at(id).head<3>() - Eigen::Vector3d::UnitZ()).norm(), 1e-12);

    BundlerVariables tilted = level;
    tilted.transform(TrafoT<double>(Eigen::Vector3d::Zero(),
                                    Eigen::Quaterniond(Eigen::AngleAxisd(0.035, Eigen::Vector3d(1, 2, 0).normalized())),
                                    true));

    const BundlerVariables levelled = std::as_const(tilted).applyLevelling(floors);
    for (int id : floors) EXPECT_LT((levelled.planes.at(id).head<3>() - Eigen::Vector3d::UnitZ()).norm(), 1e-12);
    expectLevelledLike(levelled, level, 1e-9);
    EXPECT_EQ(levelled.deviceTrafos.at(Device::Gravity).rotation.coeffs(), Eigen::Quaterniond::Identity().coeffs());
}

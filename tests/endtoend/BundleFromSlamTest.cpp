// The bundle adjustment started from the trajectory the library computes itself: the 2D
// trajectory from the recording, the 3D one from it, then the adjustment of the room's
// planes and spheres with the IMU and the gravity at the stops. It must reach what the
// adjustment reaches from the perturbed truth (BundleAdjustmentTest).

#include <gtest/gtest.h>

#include <cstdio>

#include "FrameworkSupport.h"
#include "ambula/bundler/Bundler.h"
#include "ambula/trajectory/TrajectoryCalculator2D.h"
#include "ambula/trajectory/TrajectoryCalculator3D.h"
#include "engine/SlamService.h"
#include "mapping/testing/ScopedService.h"
#include "sim/BundleScenario.h"
#include "sim/Presets.h"

namespace {

TEST(BundleAdjustmentFromSlam, ReachesTheAccuracyOfThePerturbedStart) {
    ambula_test::ScopedAmbulaOptions options;
    // The room with dense scans and realistic noise, as the adjustment's own tests use it.
    sim::SimulationConfig config = sim::smallRoomSimulation();
    config.scanner.profilesPerScan = 320;
    config.scanner.mirrorRate = 40.0;
    config.scanner.rows = 320;
    config.scanner.rangeNoise = 0.003;
    config.lineLidar.rate = 5.0;
    config.lineLidar.beams = 91;
    config.lineLidar.rangeNoise = 0.015;
    config.imu.gyroNoise = 1e-3;
    config.imu.accelerometerNoise = 0.01;
    config.gravity.noise = 1e-4;
    const sim::Recording recording(config);

    TrajectoryData start = recording.truth().nominalTrajectoryData();
    {
        const mapping::testing::ScopedService bound(mapping::engine::slamService());
        TrajectoryData twoD;
        twoD.nodes = Ux::Ambula::calculate2DTrajectory(recording.sensorData(), Ux::Ambula::getOptions2D(), nullptr,
                                                       nullptr, nullptr, nullptr);
        twoD.deviceTrafos[Device::Hokuyo] = TrafoT<double>();
        twoD.deviceTrafos[Device::Quibo] = recording.truth().nominalScannerTrafo();
        const std::vector<const IMobileScanData*> scans = recording.scanPointers();
        start.nodes = Ux::Ambula::calculate3DTrajectory(scans, twoD, Ux::Ambula::getOptions3D(scans), nullptr,
                                                        *recording.sensorData(), nullptr, nullptr);
    }
    ASSERT_GT(start.nodes.size(), 20u);

    sim::BundleScenarioConfig terms = sim::BundleScenarioConfig::withMotionTerms();
    terms.startTrajectory = &start;
    sim::BundleScenario scenario(recording, terms);
    const sim::TrajectoryErrors before = scenario.trajectoryErrors(scenario.problem().getVariables());
    Ux::Ambula::Bundler bundler(scenario.problem().getCostFunctions(), scenario.problem().getVariables(), "{}");
    ASSERT_TRUE(bundler.bundle(nullptr, nullptr));
    const sim::TrajectoryErrors after = scenario.trajectoryErrors(bundler.getVariables());
    const sim::TargetErrors targets = scenario.targetErrors(bundler.getVariables());
    std::printf(
        "[ figures  ] start %.1f mm RMS; adjusted %.2f mm RMS, %.3f deg RMS, tilt max %.3f deg; planes %.2f mm, "
        "spheres %.2f mm (%zu)\n",
        1000.0 * before.translationRms, 1000.0 * after.translationRms, after.rotationRms, after.tiltMax,
        1000.0 * targets.planeDistanceMax, 1000.0 * targets.sphereCentreMax, targets.spheres);
    EXPECT_LT(after.translationRms, 2.5e-3);
    EXPECT_LT(after.rotationRms, 0.08);
    EXPECT_LT(after.tiltMax, 0.25);
    EXPECT_GT(targets.spheres, 0u);
    EXPECT_LT(targets.planeDistanceMax, 1.5e-3);
    EXPECT_LT(targets.sphereCentreMax, 2e-3);
}

}  // namespace

// The chain from the recording to the 3D trajectory on the synthetic rig: the 2D trajectory
// computed by calculate2DTrajectory with getOptions2D's document, then calculate3DTrajectory
// with those nodes, the nominal scanner mounting and getOptions3D's document. Scored against
// the rig's truth after a translation and a turn about z.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "FrameworkSupport.h"
#include "Slam3DTestSupport.h"
#include "ambula/trajectory/TrajectoryCalculator2D.h"
#include "ambula/trajectory/TrajectoryCalculator3D.h"
#include "engine/SlamService.h"
#include "mapping/testing/ScopedService.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

constexpr double kDegree = M_PI / 180.0;

std::vector<TrajectoryNode> computeChain(const sim::Recording& recording) {
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    const ambula_test::ScopedAmbulaOptions options;
    TrajectoryData twoD;
    twoD.nodes = Ux::Ambula::calculate2DTrajectory(recording.sensorData(), Ux::Ambula::getOptions2D(), nullptr, nullptr,
                                                   nullptr, nullptr);
    twoD.deviceTrafos[Device::Hokuyo] = TrafoT<double>();
    twoD.deviceTrafos[Device::Quibo] = recording.truth().nominalScannerTrafo();
    const std::vector<const IMobileScanData*> scans = recording.scanPointers();
    return Ux::Ambula::calculate3DTrajectory(scans, twoD, Ux::Ambula::getOptions3D(scans), nullptr,
                                             *recording.sensorData(), nullptr, nullptr);
}

// An IMU as a real one records: white noise on both sensors and a gyro bias of 0.2 deg/s on
// every axis.
sim::SimulationConfig withRealisticImu(sim::SimulationConfig config) {
    config.imu.gyroNoise = 0.002;
    config.imu.accelerometerNoise = 0.02;
    config.imu.gyroBias = Eigen::Vector3d(0.2, -0.2, 0.2) * kDegree;
    return config;
}

sim::SimulationConfig room() {
    sim::SimulationConfig config = sim::smallRoomSimulation();
    config.scanner.profilesPerScan = 160;  // three scans cover the run
    return config;
}

struct ChainCase {
    const char* name;
    sim::SimulationConfig (*scene)();
    std::uint64_t seed;
    bool realisticImu;
    double position;  // bounds on the RMS errors; a negative bound is not checked
    double height;
    double rollPitch;  // on roll and on pitch each, radians
    double tilt;       // on the whole tilt error sqrt(roll^2 + pitch^2), radians
};

// Test names and listings show the case by its name, not as a dump of its bytes.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class Trajectory3DChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Trajectory3DChain, MeetsItsBounds) {
    const ChainCase& c = GetParam();
    sim::SimulationConfig config = ambula_test::withSensorNoise(c.scene());
    if (c.realisticImu) config = withRealisticImu(config);
    config.seed = c.seed;
    const sim::Recording recording(config);
    const std::vector<TrajectoryNode> nodes = computeChain(recording);
    ASSERT_GT(nodes.size(), 50u);
    // No tracking loss: every node carries finite match figures.
    for (const TrajectoryNode& n : nodes) EXPECT_TRUE(n.valid) << n.time;
    const ambula_test::Scores3D s = ambula_test::score3D(recording.truth(), nodes);
    std::printf(
        "[ figures  ] %s: %zu nodes, position RMS %.1f mm, z %.1f mm, yaw %.3f deg, roll %.3f deg, pitch %.3f deg\n",
        c.name, nodes.size(), 1000.0 * s.position, 1000.0 * s.height, s.yaw / kDegree, s.roll / kDegree,
        s.pitch / kDegree);
    EXPECT_LE(s.position, c.position);
    if (c.height >= 0.0) {
        EXPECT_LE(s.height, c.height);
    }
    if (c.rollPitch >= 0.0) {
        EXPECT_LE(s.roll, c.rollPitch);
        EXPECT_LE(s.pitch, c.rollPitch);
    }
    if (c.tilt >= 0.0) {
        EXPECT_LE(std::hypot(s.roll, s.pitch), c.tilt);
    }
}

sim::SimulationConfig corridor() { return sim::corridorLoopSimulation(); }

INSTANTIATE_TEST_SUITE_P(
    OnTheRig, Trajectory3DChain,
    ::testing::Values(ChainCase{"CorridorSeed1", corridor, 1, false, 0.03, 0.02, 0.15 * kDegree, -1.0},
                      ChainCase{"CorridorSeed2", corridor, 2, false, 0.03, 0.02, 0.15 * kDegree, -1.0},
                      ChainCase{"SmallRoom", room, 1, false, 0.03, -1.0, -1.0, -1.0},
                      ChainCase{"CorridorRealisticImu", corridor, 1, true, 0.04, -1.0, -1.0, 0.2 * kDegree}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

}  // namespace

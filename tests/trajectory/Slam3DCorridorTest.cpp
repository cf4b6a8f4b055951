// The 3D engine on the synthetic rig's corridor run: the data converter's packages of every
// scan, the true 2D trajectory as absolute poses, the default document with the rig's grid
// resolution. Scored against the ground truth after the best alignment by a translation and
// a turn about the vertical.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "FrameworkSupport.h"
#include "Slam3DTestSupport.h"
#include "ambula/trajectory/ROSDataConverter.h"
#include "ambula/trajectory/TrajectoryCalculator3D.h"
#include "data/TimeConversion.h"
#include "engine/SlamService.h"
#include "mapping/Mapper.h"
#include "mapping/testing/ScopedService.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

using Ux::Ambula::ROSDataConverter;

// Number and name together identify a sensor. The ids used when data is added in runCorridor have
// to repeat the pairs registered with addTrajectory.
mapping::SensorId sensor(int type, const std::string& name) { return mapping::SensorId(mapping::Sensor{type, name}); }

// Two views of one run: the trajectory's own nodes, and the denser list that getRefinedTrajectory
// returns for the same trajectory.
struct CorridorRun {
    std::vector<mapping::TrajectoryNode> nodes;
    std::vector<mapping::TrajectoryNode> refined;
};

// The planar part of the true trajectory: x, y and the heading, z = 0.
Trajectory trueTwoDimensional(const sim::Recording& recording) {
    // Works on a copy of the truth's nodes and replaces only their poses, so the time stamps stay
    // those of the truth.
    std::vector<TrajectoryNode> nodes = recording.truth().trajectoryData().nodes;
    for (TrajectoryNode& n : nodes) {
        const auto planar = n.pose.toPose2D();
        // The first column of the planar matrix is the turned x axis, so its angle is the heading.
        // A column of (0, 1) gives 90 degrees. Roll, pitch and height are dropped, which leaves
        // the 3D engine to find them itself.
        const double yaw = std::atan2(planar.matrix()(1, 0), planar.matrix()(0, 0));
        n.pose = TrafoT<double>(Eigen::Vector3d(planar.matrix()(0, 2), planar.matrix()(1, 2), 0.0),
                                Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())), true);
    }
    return Trajectory(nodes);
}

CorridorRun runCorridor(const sim::Recording& recording) {
    // The service must be bound before getOptions and the mapper below are used, and it stays
    // bound until the nodes have been copied out.
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    const sim::SimulationConfig& config = recording.config();
    const Trajectory planar = trueTwoDimensional(recording);
    const TrafoT<double> scannerTrafo = recording.truth().nominalScannerTrafo();

    // The rig's grid resolution 10 * 2 pi * q / omega (q the head's angular speed, omega the
    // mirror's): ten head steps per profile.
    const double h = 10.0 * 2.0 * M_PI / config.scanner.profilesPerScan;
    nlohmann::json document = nlohmann::json::parse(mapping::Mapper::getOptions("3D"));
    auto& s = document["TrajectoryBuilder"]["slowRotationTrajectoryBuilder3dOptions"];
    // With 1000 profiles per scan, for example, h is 0.0628 and the voxel filter below gets
    // 0.0209. Both follow the scanner's setting, so a denser scan is mapped on a finer grid.
    s["submapsOptions"]["highResolution"] = h;
    s["voxelFilterResolution"] = h / 3.0;
    mapping::Mapper mapper(document.dump(), nullptr);
    const std::string imuName = "imu";
    mapping::TrajectoryBuilder builder = mapper.addTrajectory(
        {sensor(1, imuName), sensor(0, ROSDataConverter::quiboName), sensor(8, ROSDataConverter::hokuyoName),
         sensor(6, ROSDataConverter::virtual2DSensor), sensor(7, ROSDataConverter::virtualScanningStatusSensor)},
        nullptr);

    // Carries the end of the last window from one scan to the next. A scan without windows leaves
    // it unchanged.
    long long previousEnd = TimeWindow::OPEN_START;
    for (std::size_t k = 0; k < recording.scanCount(); ++k) {
        const sim::SimulatedScan& scan = recording.scan(k);
        const ROSDataConverter converter(&scan, *recording.sensorData(), 1);
        std::vector<TimeWindow> windows = converter.createMappingPackages(0.17453292519943295);
        // Closes the gap between two scans, so that the sensor data recorded in between is packed
        // as well. If the previous scan ended at 50 and this one's first window starts at 53, the
        // window is moved back to 50.
        if (k > 0 && !windows.empty()) windows.front().start = previousEnd;
        if (!windows.empty()) previousEnd = windows.back().end;
        for (const TimeWindow& window : windows) {
            // The true planar trajectory enters here as the source of the absolute 2D poses, so
            // the run tests the 3D part without errors from a 2D engine.
            const SensorData package =
                converter.createROSDataForMappingPackage(window, scannerTrafo, &planar, true, true);
            const auto timed = package.createTimedData();
            for (const auto& [time, data] : *timed) {
                // Within one time entry the IMU samples, poses and scanning status go in ahead of
                // the range data. Keep this order, so that the builder already has them when the
                // ranges of the same time arrive.
                for (const auto& [name, r] : data.imu) builder.addImuData(sensor(1, name), *r);
                for (const auto& [name, r] : data.absolutePose2D) builder.addAbsolutePose2DData(sensor(6, name), *r);
                for (const auto& [name, r] : data.scanningStatus) builder.addScanningStatusData(sensor(7, name), *r);
                for (const auto& [name, r] : data.rangefinder2D) builder.add2DRangefinderData(sensor(8, name), *r);
                for (const auto& [name, r] : data.rangefinder)
                    builder.addRangefinderData(sensor(0, name), r->UnknownPointsRemoved());
            }
        }
    }
    // The order matters: the trajectory is finished first, then optimised as a whole, and only
    // then read. Both node lists are therefore taken after the final optimisation.
    mapper.FinishTrajectory(builder);
    mapper.RunFinalOptimization();
    CorridorRun run;
    const mapping::Trajectory plain = mapper.getTrajectory(0);
    // The nodes are copied into the result because the mapper is local and ends with this
    // function.
    for (auto it = plain.begin(); it != plain.end(); ++it) run.nodes.push_back(*it);
    const mapping::Trajectory refined = mapper.getRefinedTrajectory(0, 0.03);
    for (auto it = refined.begin(); it != refined.end(); ++it) run.refined.push_back(*it);
    return run;
}

// RMS rotation error, at the IMU times, of a node list interpolated (slerp) between its nodes.
// The 2D poses are the true ones, so the headings need no alignment.
double rotationRmsAtImuTimes(const sim::Recording& recording, const std::vector<mapping::TrajectoryNode>& nodes) {
    const auto rotationOf = [](const mapping::TrajectoryNode& n) {
        return Eigen::Quaterniond(n.pose.rotation.w, n.pose.rotation.x, n.pose.rotation.y, n.pose.rotation.z);
    };
    double sum = 0.0;
    long count = 0;
    // The index only moves forward, so samples and nodes are passed through once. This relies on
    // both being in time order.
    std::size_t k = 0;
    for (const auto& [ticks, sample] : recording.sensorData()->imuSensors.at("imu")) {
        const double t = sample->getTimeStamp().get();
        // Samples outside the nodes' span are left out, as there is nothing to interpolate
        // between. The list must not be empty, since its first and last node are read here.
        if (t < nodes.front().time.get() || t > nodes.back().time.get()) continue;
        while (k + 1 < nodes.size() && nodes[k + 1].time.get() < t) ++k;
        if (k + 1 >= nodes.size()) break;
        // After the loop above the sample lies between nodes k and k + 1, so the fraction runs
        // from 0 to 1. Nodes at 10.0 and 10.2 with a sample at 10.05 give 0.25.
        const double f = (t - nodes[k].time.get()) / (nodes[k + 1].time.get() - nodes[k].time.get());
        const Eigen::Quaterniond q = rotationOf(nodes[k]).slerp(f, rotationOf(nodes[k + 1]));
        // The angle is in radians and is the same for q and -q, so the sign the engine picks for a
        // quaternion does not count as an error.
        const double e = recording.truth().pose(ticks).rotation.angularDistance(q);
        sum += e * e;
        ++count;
    }
    // If no sample fell into the span this is 0 / 0, a NaN, and the caller's comparison then fails
    // rather than passing unnoticed.
    return std::sqrt(sum / static_cast<double>(count));
}

// The corridor run with its scans, simulated once for the program.
const sim::Recording& corridorRecording() {
    // Whichever test asks first pays for the simulation, and later ones share the result. It is
    // handed out as const, so no test can alter the input of another.
    static const std::unique_ptr<sim::Recording> recording =
        std::make_unique<sim::Recording>(sim::corridorLoopSimulation());
    return *recording;
}

TEST(Slam3DOnTheCorridor, CalculatedFromTheTwoDimensionalTrajectoryAndTheOptionDocument) {
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording& recording = corridorRecording();
    TrajectoryData twoD;
    const Trajectory planar = trueTwoDimensional(recording);
    // Each node takes the planar pose at its own time, so the 2D input has the same stamps as the
    // truth.
    for (const TrajectoryNode& n : recording.truth().trajectoryData().nodes)
        twoD.nodes.emplace_back(n.time, planar.sample(n.time), TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                                Eigen::Matrix3d::Zero(), true);
    twoD.deviceTrafos[Device::Hokuyo] = TrafoT<double>();
    twoD.deviceTrafos[Device::Quibo] = recording.truth().nominalScannerTrafo();
    const std::vector<const IMobileScanData*> scans = recording.scanPointers();
    const std::string document = Ux::Ambula::getOptions3D(scans);
    std::stringstream state;
    const std::vector<TrajectoryNode> nodes =
        Ux::Ambula::calculate3DTrajectory(scans, twoD, document, &state, *recording.sensorData(), nullptr, nullptr);
    ASSERT_GT(nodes.size(), 100u);
    const ambula_test::Scores3D s = ambula_test::score3D(recording.truth(), nodes);
    const double degree = M_PI / 180.0;
    std::printf(
        "[ figures  ] calculate3DTrajectory: %zu nodes, position RMS %.4f m, z RMS %.4f m, roll %.4f deg, "
        "pitch %.4f deg\n",
        nodes.size(), s.position, s.height, s.roll / degree, s.pitch / degree);
    // From the true 2D trajectory the engine reaches 2.4 mm, 2.1 mm, 0.01 deg and 0.05 deg.
    EXPECT_LE(s.position, 0.01);
    EXPECT_LE(s.height, 0.01);
    EXPECT_LE(s.roll, 0.1 * degree);
    EXPECT_LE(s.pitch, 0.1 * degree);

    // The stored state's segments tile the run; the middle one recalculated leaves the others.
    const std::string stored = state.str();
    // Reading moves a stream's position, so each reader of the stored state gets its own stream
    // over the same text.
    std::stringstream forSegments(stored);
    const std::vector<mapping::TimeWindow> segments = Ux::Ambula::getTrajectorySegments(forSegments, 0);
    // Three segments are the least that give the middle one a neighbour on both sides: 3 / 2 picks
    // index 1. Fewer would leave nothing outside on one side to compare.
    ASSERT_GE(segments.size(), 3u);
    EXPECT_DOUBLE_EQ(segments.front().start.get(), nodes.front().time);
    EXPECT_DOUBLE_EQ(segments.back().end.get(), nodes.back().time);
    // Exact equality of each start with the previous end rules out gaps and overlaps. Together
    // with the two checks on the ends, the segments cover the run from first to last node.
    for (std::size_t k = 1; k < segments.size(); ++k) EXPECT_EQ(segments[k].start, segments[k - 1].end);
    const mapping::TimeWindow& middle = segments[segments.size() / 2];
    std::stringstream forRestart(stored);
    const std::string builderOptions = Ux::Ambula::getTrajectoryBuilderOptions3D(scans);
    // The two times lie 0.5 and 1.0 after the middle segment's start, which places them inside it
    // as long as it lasts longer than that. The document is the one used for the first
    // calculation, so the options do not differ between the runs.
    const std::vector<TrajectoryNode> again = Ux::Ambula::recalculate3DTrajectory(
        scans, twoD, *recording.sensorData(), forRestart, 0, document, builderOptions,
        {mapping::Time(middle.start.get() + 0.5), mapping::Time(middle.start.get() + 1.0)}, nullptr, nullptr, nullptr);
    // Nodes are paired by index below, so recalculating must neither add nor remove any.
    ASSERT_EQ(again.size(), nodes.size());
    std::size_t inside = 0;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        // Nodes on either border count as inside, because a border time belongs to the
        // neighbouring segment too. Their poses may change and are not compared.
        if (nodes[k].time >= middle.start.get() && nodes[k].time <= middle.end.get()) {
            ++inside;
            continue;
        }
        // Compared without a tolerance: nodes outside the segment have to come back bit for bit,
        // not merely close. Even a quaternion with all signs flipped would fail, although it is
        // the same rotation.
        EXPECT_EQ(again[k].pose.translation, nodes[k].pose.translation) << nodes[k].time;
        EXPECT_EQ(again[k].pose.rotation.coeffs(), nodes[k].pose.rotation.coeffs()) << nodes[k].time;
    }
    // Shows that the chosen segment really held nodes, so the comparison did not simply cover the
    // whole run.
    EXPECT_GT(inside, 0u);
    const ambula_test::Scores3D r = ambula_test::score3D(recording.truth(), again);
    std::printf("[ figures  ] after recalculating the segment %.1f .. %.1f s: position RMS %.4f m\n",
                middle.start.get() - 1000.0, middle.end.get() - 1000.0, r.position);
}

TEST(Slam3DOnTheCorridor, MatchesTheTruth) {
    const sim::Recording& recording = corridorRecording();
    const CorridorRun run = runCorridor(recording);
    ASSERT_GT(run.nodes.size(), 100u);
    int lost = 0;
    std::vector<TrajectoryNode> nodes;
    for (const mapping::TrajectoryNode& n : run.nodes) {
        if (n.type == 1) ++lost;
        const Eigen::Vector3d t(n.pose.translation.x, n.pose.translation.y, n.pose.translation.z);
        // This constructor takes w first, whereas coeffs() in the test above lists x, y, z, w.
        // Swapping the order would give a wrong rotation without any error.
        const Eigen::Quaterniond q(n.pose.rotation.w, n.pose.rotation.x, n.pose.rotation.y, n.pose.rotation.z);
        // Lost nodes are converted like the others and so count in the score. Their number is
        // checked separately below.
        nodes.emplace_back(n.time.get(), TrafoT<double>(t, q, true), TrajectoryNode::Type::Regular,
                           Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true);
    }
    const ambula_test::Scores3D s = ambula_test::score3D(recording.truth(), nodes);
    const double degree = M_PI / 180.0;
    std::printf(
        "[ figures  ] %zu nodes (%d lost): position RMS %.4f m, z RMS %.4f m, roll RMS %.4f deg, pitch RMS %.4f deg\n",
        run.nodes.size(), lost, s.position, s.height, s.roll / degree, s.pitch / degree);
    // Both lists are measured at the same IMU times with the same interpolation, so the difference
    // comes from the nodes themselves.
    const double plainRotation = rotationRmsAtImuTimes(recording, run.nodes);
    const double refinedRotation = rotationRmsAtImuTimes(recording, run.refined);
    std::printf(
        "[ figures  ] rotation RMS at the IMU times: plain nodes %.4f deg, refined %.4f deg (%zu refined nodes)\n",
        plainRotation / degree, refinedRotation / degree, run.refined.size());
    // Makes sure the refined list is really denser: 200 plain nodes would call for more than 1000
    // refined ones.
    EXPECT_GT(run.refined.size(), 5 * run.nodes.size());
    // The gyro between the nodes follows the rotation the nodes alone miss (0.04 deg against
    // 0.10 deg).
    EXPECT_LE(refinedRotation, 0.8 * plainRotation);
    // The engine reaches 2.5 mm, 2.1 mm, 0.01 deg and 0.02 deg; the run loses no node.
    EXPECT_EQ(lost, 0);
    // The position limit is four times the error noted above, which leaves room for small numeric
    // changes while still catching a real loss of accuracy.
    EXPECT_LE(s.position, 0.01);
    EXPECT_LE(s.height, 0.01);
    EXPECT_LE(s.roll, 0.1 * degree);
    EXPECT_LE(s.pitch, 0.1 * degree);
}

}  // namespace

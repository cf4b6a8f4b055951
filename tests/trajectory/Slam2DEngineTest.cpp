/*
 * Runs the 2D mapping engine on simulated corridor recordings and holds the resulting nodes to
 * error limits taken against the simulation's truth. The accuracy tests build a recording, some
 * with changed sensor settings, fetch an option document through libraryOptions, run the engine on
 * the recorded sensor data and score the nodes after alignment. The thread test compares two runs
 * with each other instead, then reads the nodes back from the state the first run saved. Each test
 * makes its own recording, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "FrameworkSupport.h"
#include "Slam2DTestSupport.h"
#include "ambula/trajectory/TrajectoryCalculator2D.h"
#include "sim/Recording.h"

namespace {

constexpr double kDegree = M_PI / 180.0;

// getOptions2D's document, with the host's "D2" section when given.
std::string libraryOptions(const std::string& section = "", unsigned threads = 0) {
    // The D2 entry has to be set before getOptions2D builds the document, and the service has to
    // be bound by then. Both guards end with this function, so callers receive plain text and must
    // bind a service themselves if they go on to create a mapper.
    const ambula_test::ScopedAmbulaOptions options;
    if (!section.empty())
        AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("D2"), Kv_1_1::String(section.c_str()));
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    nlohmann::json d = nlohmann::json::parse(Ux::Ambula::getOptions2D());
    // Zero keeps the thread count that the document already holds.
    if (threads > 0) d["Mapping"]["numBackgroundThreads"] = threads;
    return d.dump();
}

const char* const kNoLoopClosure =
    R"({"Mapping":{"poseGraphOptions":{"constraintBuilderOptions":{"samplingRatio":0.0}}}})";

// A node counts as lost as soon as either of its first two vectors is longer than 0.4. For
// example, (0.3, 0.3, 0) has length 0.424 and is lost, while (0.2, 0.3, 0) has 0.361 and is not.
bool trackingLost(const mapping::TrajectoryNode& n) {
    const auto norm = [](const mapping::Vector3<double>& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); };
    return norm(n.firstVectors[0]) > 0.4 || norm(n.firstVectors[1]) > 0.4;
}

void report(const char* name, const ambula_test::PlanarScore& s) {
    std::printf("%s: %zu nodes, rms %.4f m, max %.4f m, yaw rms %.4f deg\n", name, s.count, s.positionRms,
                s.positionMax, s.yawRms / kDegree);
}

TEST(Slam2DEngine, CorridorWithTheLibrarysDocumentIsAccurate) {
    const sim::Recording recording(ambula_test::corridor2D());
    const ambula_test::EngineRun run = ambula_test::runEngine2D(*recording.sensorData(), libraryOptions(), true);
    const ambula_test::PlanarScore score = ambula_test::scorePlanar(run.nodes, recording.truth());
    report("corridor", score);
    EXPECT_GT(score.count, 500u);
    EXPECT_LE(score.positionRms, 0.03);
    EXPECT_LE(score.positionMax, 0.08);
    EXPECT_LE(score.yawRms, 0.3 * kDegree);
    EXPECT_EQ(run.callbacks, static_cast<int>(run.nodes.size()));

    // The optimised sweeps, placed by the aligned trajectory, lie on the scene's walls.
    std::vector<double> distances;
    const auto& truthPlanes = recording.truth().planes();
    for (std::size_t i = 0; i < run.optimised.size(); i += 10) {
        const auto& sweep = run.optimised[i];
        const double t = sweep.getTimeStamp().get();
        // The binary search needs the nodes in time order and yields the first node not earlier
        // than the sweep. A sweep is used only if that node's time agrees with its stamp to within
        // 1e-6, so no pose is interpolated here.
        const auto after =
            std::lower_bound(run.nodes.begin(), run.nodes.end(), t,
                             [](const mapping::TrajectoryNode& n, double time) { return n.time.get() < time; });
        if (after == run.nodes.begin() || after == run.nodes.end()) continue;
        const auto& node = *after;  // within a sweep of the stamp: use the node's pose
        if (std::abs(node.time.get() - t) > 1e-6) continue;
        const auto& q = node.pose.rotation;
        // This short form of the yaw holds for a rotation about z alone, where x and y are zero.
        // With w = z = 0.7071 it gives atan2(1, 0), a quarter turn.
        const double yaw = std::atan2(2.0 * q.w * q.z, 1.0 - 2.0 * q.z * q.z);
        const Eigen::MatrixXd& a = score.alignment;
        const double turn = std::atan2(a(1, 0), a(0, 0));
        for (std::size_t k = 0; k < sweep.getRanges().size(); k += 7) {
            const auto& p = sweep.getRanges()[k].position;
            const Eigen::Vector2d local(std::cos(yaw) * p.x - std::sin(yaw) * p.y + node.pose.translation.x,
                                        std::sin(yaw) * p.x + std::cos(yaw) * p.y + node.pose.translation.y);
            // The alignment found by scorePlanar carries the engine's frame into the truth's
            // frame. Without it the points could not be compared with the scene's planes.
            const Eigen::Vector2d world = a.topLeftCorner(2, 2) * local + a.topRightCorner(2, 1);
            (void)turn;
            // The start value survives if no plane passes the wall filter, which would push the
            // median far over its limit instead of hiding the problem.
            double best = 1e9;
            for (const auto& [id, plane] : truthPlanes) {
                if (std::abs(plane.z()) > 0.1) continue;  // walls only
                const double height = recording.truth().pose(TimeConversion::convertToIntegerTime(t)).translation.z();
                // A plane holds its normal in x, y, z and its offset in w, so with a unit normal
                // this is the point's distance. Normal (1, 0, 0) and offset 5 put a point at x =
                // 4.99 at 0.01. Planes have no edges here, so a point beyond a wall's end still
                // measures against its extension.
                best = std::min(
                    best, std::abs(plane.x() * world.x() + plane.y() * world.y() + plane.z() * height - plane.w()));
            }
            distances.push_back(best);
        }
    }
    // Stops the test before the median is read from an empty list, and shows that the skips above
    // left enough points to judge.
    ASSERT_GT(distances.size(), 1000u);
    // Only the middle element ends up in its sorted place, which is all the median needs. With an
    // even count it is the upper of the two middle values.
    std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
    const double median = distances[distances.size() / 2];
    std::printf("optimised sweeps: median wall distance %.4f m over %zu points\n", median, distances.size());
    EXPECT_LE(median, 0.01);
}

TEST(Slam2DEngine, WithoutLoopClosureTheCorridorStaysWithinTenCentimetres) {
    const sim::Recording recording(ambula_test::corridor2D());
    const auto run = ambula_test::runEngine2D(*recording.sensorData(), libraryOptions(kNoLoopClosure));
    const auto score = ambula_test::scorePlanar(run.nodes, recording.truth());
    report("no loop closure", score);
    EXPECT_LE(score.positionMax, 0.10);
}

TEST(Slam2DEngine, GyroBiasAndImuNoiseWithLoopClosure) {
    sim::SimulationConfig config = ambula_test::corridor2D();
    // The bias lies on the vertical axis, so it acts on the heading. Left uncorrected, 0.2 degrees
    // per second would add up to 12 degrees in a minute.
    config.imu.gyroBias = Eigen::Vector3d(0.0, 0.0, 0.2 * kDegree);
    config.imu.gyroNoise = 0.002;
    config.imu.accelerometerNoise = 0.02;
    const sim::Recording recording(config);
    const auto run = ambula_test::runEngine2D(*recording.sensorData(), libraryOptions());
    const auto score = ambula_test::scorePlanar(run.nodes, recording.truth());
    report("gyro bias", score);
    EXPECT_LE(score.positionRms, 0.04);
}

TEST(Slam2DEngine, AbsolutePosesWithoutLoopClosure) {
    sim::SimulationConfig config = ambula_test::corridor2D();
    config.absolutePoses.rate = 1.0;
    config.absolutePoses.positionNoise = 0.05;
    const sim::Recording recording(config);
    const auto run = ambula_test::runEngine2D(*recording.sensorData(), libraryOptions(kNoLoopClosure));
    const auto score = ambula_test::scorePlanar(run.nodes, recording.truth());
    report("absolute poses", score);
    EXPECT_LE(score.positionRms, 0.05);
}

TEST(Slam2DEngine, ABlindStretchIsMarkedAsTrackingLossAndTheRestStaysAccurate) {
    sim::SimulationConfig config = ambula_test::corridor2D();
    config.lineLidar.blindStart = 15.0;  // while driving along the east corridor
    config.lineLidar.blindLength = 1.0;
    const sim::Recording recording(config);
    const auto run = ambula_test::runEngine2D(*recording.sensorData(), libraryOptions());
    // The window repeats the blind start and length set above, so change them together. It opens
    // 0.05 late to leave out nodes at the very edge of the stretch.
    const double start = config.startTime + 15.0 + 0.05, end = config.startTime + 16.0;
    int inStretch = 0;
    for (const auto& n : run.nodes) {
        if (n.time.get() > start && n.time.get() < end) {
            ++inStretch;
            EXPECT_TRUE(trackingLost(n)) << n.time.get();
        }
    }
    // Without this count the loop would also pass if no node fell into the stretch.
    EXPECT_GT(inStretch, 3);
    const auto score =
        ambula_test::scorePlanar(run.nodes, recording.truth(), [](const auto& n) { return !trackingLost(n); });
    report("blind stretch", score);
    EXPECT_LE(score.positionRms, 0.04);
}

TEST(Slam2DEngine, NodesAreBitIdenticalOnOneAndFifteenThreadsAndSurviveTheState) {
    const sim::Recording recording(ambula_test::corridor2D());
    const auto one = ambula_test::runEngine2D(*recording.sensorData(), libraryOptions("", 1));
    const auto many = ambula_test::runEngine2D(*recording.sensorData(), libraryOptions("", 15));
    // The loop indexes both lists with one counter, so unequal lengths must end the test here.
    ASSERT_EQ(one.nodes.size(), many.nodes.size());
    for (std::size_t i = 0; i < one.nodes.size(); ++i) {
        EXPECT_EQ(one.nodes[i].time, many.nodes[i].time);
        EXPECT_EQ(one.nodes[i].pose, many.nodes[i].pose) << i;
        EXPECT_EQ(one.nodes[i].type, many.nodes[i].type);
    }

    // A mapper made from the state reports the same nodes; loadTrajectories reads them too.
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    std::istringstream state(one.state);
    mapping::Mapper restored(libraryOptions(), &state);
    const mapping::Trajectory back = restored.getTrajectory(0);
    ASSERT_EQ(back.size(), one.nodes.size());
    std::size_t i = 0;
    for (const auto& n : back) {
        // Exact equality is intended: saving and loading must not round a pose, nor the vectors
        // that trackingLost reads.
        EXPECT_EQ(n.pose, one.nodes[i].pose);
        EXPECT_EQ(n.firstVectors, one.nodes[i].firstVectors);
        ++i;
    }
    // The mapper's constructor has already read from the first stream, so the second load gets a
    // fresh one.
    std::istringstream again(one.state);
    EXPECT_EQ(restored.loadTrajectories(&again).at(0).size(), one.nodes.size());
    EXPECT_THROW(restored.FinishTrajectory(0), std::runtime_error);  // stored trajectories are finished
}

}  // namespace

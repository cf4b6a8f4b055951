#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include <tbb/global_control.h>
#include <nlohmann/json.hpp>

#include "FrameworkSupport.h"
#include "RunWatch.h"
#include "Slam2DTestSupport.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/trajectory/StopDetector.h"
#include "ambula/trajectory/TrajectoryCalculator2D.h"
#include "sim/Recording.h"

namespace {

std::vector<mapping::TrajectoryNode> asEngineNodes(const std::vector<TrajectoryNode>& nodes) {
    std::vector<mapping::TrajectoryNode> out;
    for (const TrajectoryNode& n : nodes) {
        mapping::TrajectoryNode m;
        m.time = mapping::Time(n.time);
        m.pose.translation = {n.pose.translation.x(), n.pose.translation.y(), n.pose.translation.z()};
        m.pose.rotation = {n.pose.rotation.x(), n.pose.rotation.y(), n.pose.rotation.z(), n.pose.rotation.w()};
        out.push_back(m);
    }
    return out;
}

struct RunResult {
    std::vector<TrajectoryNode> nodes;
    std::string state;
};

// getOptions2D's document with the engine's loop-closure threads set (0 keeps the library's choice).
std::string documentWithThreads(unsigned threads) {
    nlohmann::json document = nlohmann::json::parse(Ux::Ambula::getOptions2D());
    if (threads > 0) document["Mapping"]["numBackgroundThreads"] = threads;
    return document.dump();
}

// calculate2DTrajectory with getOptions2D's document and the given boolean options.
RunResult calculate(const sim::Recording& recording, const std::vector<std::pair<const char*, bool>>& flags = {},
                    unsigned threads = 0, std::shared_ptr<IProgress> progress = nullptr,
                    std::shared_ptr<Ux::ICancelInfo> cancel = nullptr) {
    const ambula_test::ScopedAmbulaOptions options;
    for (const auto& [key, value] : flags) AmbulaOptions::getOption<bool>(Kv_1_1::String(key), value);
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    std::ostringstream state;
    RunResult run;
    run.nodes = Ux::Ambula::calculate2DTrajectory(recording.sensorData(), documentWithThreads(threads), nullptr, &state,
                                                  std::move(progress), std::move(cancel));
    run.state = state.str();
    return run;
}

// The corridor's light 2D configuration with another seed, the room alike, and the corridor
// with an IMU as noisy as a real one.
sim::SimulationConfig corridorSeed(std::uint64_t seed) {
    sim::SimulationConfig config = ambula_test::corridor2D();
    config.seed = seed;
    return config;
}
sim::SimulationConfig room2D() { return ambula_test::light2D(sim::smallRoomSimulation()); }
sim::SimulationConfig noisyImuCorridor() {
    sim::SimulationConfig config = ambula_test::corridor2D();
    const double degree = M_PI / 180.0;
    config.imu.gyroNoise = 0.002;
    config.imu.accelerometerNoise = 0.02;
    config.imu.gyroBias = Eigen::Vector3d(0.2, -0.2, 0.2) * degree;
    return config;
}

TEST(Trajectory2D, TheCorridorRunIsAccurateAndReadsBackFromItsState) {
    const sim::Recording recording(ambula_test::corridor2D());
    const RunResult run = calculate(recording);
    const auto score = ambula_test::scorePlanar(asEngineNodes(run.nodes), recording.truth());
    EXPECT_LE(score.positionRms, 0.03);

    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    const ambula_test::ScopedAmbulaOptions options;
    std::istringstream state(run.state);
    const std::vector<TrajectoryNode> back = Ux::Ambula::load2DTrajectory(&state);
    ASSERT_EQ(back.size(), run.nodes.size());
    int intermediate = 0;
    for (std::size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].time, run.nodes[i].time);
        EXPECT_EQ(back[i].pose.translation, run.nodes[i].pose.translation);
        EXPECT_EQ(back[i].pose.rotation.coeffs(), run.nodes[i].pose.rotation.coeffs());
        intermediate += back[i].type == TrajectoryNode::Type::Marked ? 1 : 0;
        EXPECT_TRUE(back[i].firstVectors.isZero());
    }
    EXPECT_GT(intermediate, 0);  // engine type 1 stays 1 when read back

    // A damaged state is the engine's error, passed through.
    std::istringstream damaged(run.state.substr(0, run.state.size() / 2));
    EXPECT_THROW(Ux::Ambula::load2DTrajectory(&damaged), std::runtime_error);
}

TEST(Trajectory2D, TheSecondPassIsNoWorseThanTheFirst) {
    const sim::Recording recording(ambula_test::corridor2D());
    const auto first = ambula_test::scorePlanar(asEngineNodes(calculate(recording).nodes), recording.truth());
    const RunResult second = calculate(recording, {{"Optimize2DTrajectory", true}});
    const auto score = ambula_test::scorePlanar(asEngineNodes(second.nodes), recording.truth());
    std::printf("first pass rms %.4f m, second pass rms %.4f m\n", first.positionRms, score.positionRms);
    EXPECT_LE(score.positionRms, first.positionRms + 0.005);
    // The state is the second pass's: it reads back as the returned nodes.
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    const ambula_test::ScopedAmbulaOptions options;
    std::istringstream state(second.state);
    const auto back = Ux::Ambula::load2DTrajectory(&state);
    ASSERT_EQ(back.size(), second.nodes.size());
    EXPECT_EQ(back.back().pose.translation, second.nodes.back().pose.translation);
}

TEST(Trajectory2D, IgnoringTrackingLossDropsTheBlindStretch) {
    sim::SimulationConfig config = ambula_test::corridor2D();
    config.lineLidar.blindStart = 15.0;
    config.lineLidar.blindLength = 1.0;
    const sim::Recording recording(config);
    const RunResult run = calculate(recording, {{"Ignore2DTrackingLossNodes", true}});
    const double start = config.startTime + 15.0 + 0.05, end = config.startTime + 16.0;
    for (const TrajectoryNode& n : run.nodes) EXPECT_FALSE(n.time > start && n.time < end) << n.time;
    EXPECT_GT(run.nodes.size(), 500u);
    EXPECT_LE(ambula_test::scorePlanar(asEngineNodes(run.nodes), recording.truth()).positionRms, 0.04);
}

struct AccuracyCase {
    const char* name;
    sim::SimulationConfig (*config)();
    bool fast;                                                // "Fast2DTrajectory"
    double positionRms, positionMax, yawRmsDegrees, revisit;  // bounds; revisit < 0: no revisit checked
};

// Position RMS and maximum, yaw RMS after the planar rigid alignment, and for a closed run the
// distance between the run's first and last node measured against the true one (the
// platform stands on the same spot at both ends).
const AccuracyCase accuracyCases[] = {
    // The run's two end nodes stand on the same spot, but each carries one of the run's
    // largest errors (2.9 cm first, 3.7 cm last, against 1.4 cm RMS over the loop): neither
    // is among the nodes the loop-closure search samples, and the loop is closed by nodes
    // about a second before the last stop. Their difference is 4.9 cm on this seed (2.9 cm
    // on seed 2): the bound is the reached one.
    {"CorridorSeed1", [] { return corridorSeed(1); }, false, 0.03, 0.08, 0.3, 0.055},
    {"CorridorSeed2", [] { return corridorSeed(2); }, false, 0.03, 0.08, 0.3, 0.03},
    {"Room", room2D, false, 0.03, 0.08, 0.3, -1.0},
    {"CorridorFast", [] { return corridorSeed(1); }, true, 0.05, 0.15, 0.5, -1.0},
    {"CorridorNoisyImu", noisyImuCorridor, false, 0.04, 0.1, 0.4, -1.0},
};

void PrintTo(const AccuracyCase& c, std::ostream* out) { *out << c.name; }

class Trajectory2DAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

TEST_P(Trajectory2DAccuracy, OnTheRig) {
    const AccuracyCase& c = GetParam();
    const double degree = M_PI / 180.0;
    const sim::Recording recording(c.config());
    const RunResult run = calculate(recording, {{"Fast2DTrajectory", c.fast}});
    ASSERT_GT(run.nodes.size(), 100u);
    const auto score = ambula_test::scorePlanar(asEngineNodes(run.nodes), recording.truth());
    const auto truePosition = [&](const TrajectoryNode& n) {
        return recording.truth().pose(TimeConversion::convertToIntegerTime(n.time)).translation;
    };
    const Eigen::Vector2d estimated =
        (run.nodes.back().pose.translation - run.nodes.front().pose.translation).head<2>();
    const Eigen::Vector2d truth = (truePosition(run.nodes.back()) - truePosition(run.nodes.front())).head<2>();
    const double revisit = (score.alignment.topLeftCorner(2, 2) * estimated - truth).norm();
    std::printf("[ figures  ] %s: %zu nodes, position RMS %.4f m, max %.4f m, yaw RMS %.4f deg, start revisit %.4f m\n",
                c.name, run.nodes.size(), score.positionRms, score.positionMax, score.yawRms / degree, revisit);
    EXPECT_LE(score.positionRms, c.positionRms);
    EXPECT_LE(score.positionMax, c.positionMax);
    EXPECT_LE(score.yawRms, c.yawRmsDegrees * degree);
    if (c.revisit >= 0.0) {
        EXPECT_LE(revisit, c.revisit);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Trajectory2DAccuracy, ::testing::ValuesIn(accuracyCases),
                         [](const ::testing::TestParamInfo<AccuracyCase>& info) { return info.param.name; });

// The stop detector on the recording of a 2D run (another seed than the detector's own
// test), knowing only the first stop, with the options scaled to the rig's 6 s stops.
TEST(Trajectory2D, TheStopDetectorFindsTheOtherStopsOfTheRun) {
    const sim::Recording recording(corridorSeed(2));
    const ambula_test::ScopedAmbulaOptions options;
    AmbulaOptions::getOption<int>(Kv_1_1::String("StopDetector_NMeasurePtsInDecisionInterval"), 10);
    AmbulaOptions::getOption<double>(Kv_1_1::String("StopDetector_MinTimeOfStoppedAnchorSection"), 2.0);
    AmbulaOptions::getOption<double>(Kv_1_1::String("StopDetector_MinCutOffTimeAtBorder"), 0.5);
    const std::vector<TimeWindow> truth(recording.truth().stops().begin(), recording.truth().stops().end());
    ASSERT_EQ(truth.size(), 3u);
    AnchorSections first;
    first.insertSection(truth[0]);
    const Ux::Ambula::StopDetector detector(recording.sensorData(), TimeWindow(), first);
    const AnchorSections found = detector.addToAnchorSections(AnchorSections());
    ASSERT_EQ(found.size(), 3u);
    std::size_t i = 0;
    for (const TimeWindow& stop : found) {
        const TimeWindow& t = truth[i++];
        const long long overlap = std::min(stop.end, t.end) - std::max(stop.start, t.start);
        EXPECT_GE(static_cast<double>(overlap), 0.6 * static_cast<double>(t.end - t.start)) << i;
    }
}

// The same run on one loop-closure thread and on all of them gives the same nodes, bit for
// bit; a run cancelled half-way ends within a second and leaves no thread of its own behind.
// The room's run: its loop-closure searches (tens of pairs each) run in parallel, at a third of
// the corridor's cost.
TEST(Trajectory2D, ThreadCountIndependentAndCancelledHalfWay) {
    const sim::Recording recording(room2D());
    const RunResult all = calculate(recording);
    RunResult one;
    {
        const tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        one = calculate(recording, {}, 1);
    }
    ASSERT_EQ(one.nodes.size(), all.nodes.size());
    for (std::size_t k = 0; k < all.nodes.size(); ++k) {
        ASSERT_EQ(one.nodes[k].time, all.nodes[k].time) << k;
        ASSERT_EQ(one.nodes[k].pose.translation, all.nodes[k].pose.translation) << k;
        ASSERT_EQ(one.nodes[k].pose.rotation.coeffs(), all.nodes[k].pose.rotation.coeffs()) << k;
    }

    const int before = ambula_test::runningThreads();
    const auto cancel = std::make_shared<ambula_test::CancelAtProgress>(50.0);
    EXPECT_THROW(calculate(recording, {}, 0, cancel, cancel), Ux::Ambula::CancelException);
    ASSERT_TRUE(cancel->isCancelled());
    EXPECT_LT(cancel->secondsSinceRaised(), 1.0);
    int after = ambula_test::runningThreads();
    for (int k = 0; k < 100 && after > before; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = ambula_test::runningThreads();
    }
    EXPECT_LE(after, before);
}

}  // namespace

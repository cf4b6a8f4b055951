/*
 * Checks calculate2DTrajectory, convertTrajectoryNode2D and load2DTrajectory without a real
 * mapping engine. Small synthetic sensor data go through the library into a recording engine,
 * which logs the calls it receives and returns nodes, trajectories or failures set in its script.
 * The tests then compare that log, the returned nodes, the reported progress and the exceptions
 * with what the input should give. Options, engine and service binding belong to the fixture and
 * are made anew for each test, so script and options have to be set before the call they are meant
 * to affect.
 */
#include "ambula/trajectory/TrajectoryCalculator2D.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "FrameworkSupport.h"
#include "RecordingEngine.h"
#include "TestSupport.h"
#include "ambula/foundation/Exceptions.h"
#include "data/TimeConversion.h"
#include "mapping/testing/ScopedService.h"

namespace {

using ambula_test::RecordedCall;
using mapping::SensorId;

long long ticks(double seconds) { return TimeConversion::convertToIntegerTime(seconds); }

// Returns the valid points first, then the unknown ones as NaN: profile(1.5, 3, 2) has x = 1, 2, 3
// followed by two NaN points. Each point time is -0.01, not 0, which lets the second-pass test
// tell raw profiles from optimised ones.
mapping::RangefinderData profile(double t, int points, int unknown) {
    std::vector<mapping::TimedRangefinderPoint> p(static_cast<std::size_t>(points + unknown));
    for (int i = 0; i < points; ++i) p[static_cast<std::size_t>(i)].position = {1.0f + i, 2.0f, 0.0f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int i = points; i < points + unknown; ++i) p[static_cast<std::size_t>(i)].position = {nan, nan, nan};
    for (auto& q : p) q.time = -0.01f;
    return mapping::RangefinderData(mapping::Time(t), {}, p);
}

// Records at whole seconds 1 ... 10 for "imu" and "scanningStatus", profiles of "scan" at
// 1.5 ... 9.5 (3 points and 2 without a return each).
std::shared_ptr<SensorData> recordedData(bool absolutePoses = false, bool secondScanner = false) {
    auto data = std::make_shared<SensorData>();
    for (int k = 1; k <= 10; ++k) {
        data->imuSensors["imu"][ticks(k)] = std::make_shared<const mapping::ImuData>(
            mapping::Time(k), mapping::Vector3<double>{0, 0, 9.81}, mapping::Vector3<double>{});
        data->scanningStatusSensors["scanningStatus"][ticks(k)] =
            std::make_shared<const mapping::ScanningStatusData>(mapping::Time(k), false, false);
        // Stopping at k = 9 puts the last profile at 9.5 s. With the ten whole seconds this makes
        // 19 distinct times, the number of entries the progress check counts on.
        if (k < 10)
            data->rangefinderSensors["scan"][ticks(k + 0.5)] =
                std::make_shared<const mapping::RangefinderData>(profile(k + 0.5, 3, 2));
        // "aux" has 4 points, all with a return, while "scan" has 5 raw and 3 usable ones, so a
        // point count alone tells which scanner a message came from.
        if (secondScanner && k < 10)
            data->rangefinderSensors["aux"][ticks(k + 0.5)] =
                std::make_shared<const mapping::RangefinderData>(profile(k + 0.5, 4, 0));
        if (absolutePoses)
            data->absolutePose2DSensors["scan"][ticks(k)] = std::make_shared<const mapping::AbsolutePose2DData>(
                mapping::Time(k), mapping::Rigid3<double>(), mapping::AbsolutePose2DData::Vectors{},
                mapping::AbsolutePose2DData::Vectors{});
    }
    return data;
}

// The type is part of the identity: "scan" under 0 (range) and under 6 (absolute 2D pose) are two
// sensors. The tests also use 1 for the IMU and 7 for the scanning status.
SensorId sensor(int type, const char* name) { return SensorId(mapping::Sensor{type, name}); }

struct Fixture : ::testing::Test {
    ambula_test::ScopedAmbulaOptions options;
    std::shared_ptr<ambula_test::RecordingService> engine = std::make_shared<ambula_test::RecordingService>();
    // Declared after engine because it is initialised from it; swapping the two members would bind
    // a pointer that is not yet constructed.
    mapping::testing::ScopedService bound{engine};

    std::vector<TrajectoryNode> run(std::shared_ptr<const SensorData> data, std::ostream* state = nullptr,
                                    std::shared_ptr<IProgress> progress = nullptr,
                                    std::shared_ptr<Ux::ICancelInfo> cancel = nullptr) {
        return Ux::Ambula::calculate2DTrajectory(std::move(data), "{\"run\":1}", nullptr, state, std::move(progress),
                                                 std::move(cancel));
    }
    // Returns copies in recorded order, and an empty vector if the operation never happened.
    // Reading the first one with at(0) then throws and fails the test instead of reading past the
    // end.
    std::vector<RecordedCall> calls(const std::string& operation) const {
        std::vector<RecordedCall> out;
        for (const auto& c : engine->calls())
            if (c.operation == operation) out.push_back(c);
        return out;
    }
    void setString(const char* key, const char* value) {
        // The value goes in as the second argument of a read and the result is dropped. Tests that
        // change an option after a run open a new ScopedAmbulaOptions first, so that the earlier
        // run's options do not carry over.
        AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String(key), Kv_1_1::String(value));
    }
    void setBool(const char* key, bool value) { AmbulaOptions::getOption<bool>(Kv_1_1::String(key), value); }
};

using Calculate2D = Fixture;

TEST_F(Calculate2D, RegistersEverySensorItFeeds) {
    run(recordedData());
    EXPECT_EQ(calls("addTrajectory").at(0).sensors,
              (std::set<SensorId>{sensor(0, "scan"), sensor(1, "imu"), sensor(7, "scanningStatus")}));
    // Without clearing, at(0) below would still find the addTrajectory call of the previous run.
    engine->clear();
    run(recordedData(true));
    EXPECT_EQ(calls("addTrajectory").at(0).sensors.size(), 4u);
    // The pose sensor shares the name "scan" with the scanner, so it has to be registered as a
    // fourth sensor under its own type.
    EXPECT_EQ(calls("addTrajectory").at(0).sensors.count(sensor(6, "scan")), 1u);
    engine->clear();
    run(recordedData(false, true));
    const auto ids = calls("addTrajectory").at(0).sensors;
    EXPECT_EQ(ids.count(sensor(0, "scan")), 1u);
    EXPECT_EQ(ids.count(sensor(0, "aux")), 1u);
    for (const auto& c : calls("range")) EXPECT_EQ(ids.count(c.sensor), 1u);  // nothing fed unregistered
}

TEST_F(Calculate2D, FeedsEachEntryInTheOrderPoseImuStatusRangeAndNamesInOrder) {
    auto data = recordedData(true);
    // Sorts before "imu" but is added after it, so the expected order shows that names, not
    // insertion, decide. The extra profile at 2.0 s brings all four kinds of record together at
    // one time.
    data->imuSensors["a-imu"][ticks(2.0)] = std::make_shared<const mapping::ImuData>(
        mapping::Time(2.0), mapping::Vector3<double>{}, mapping::Vector3<double>{});
    data->rangefinderSensors["scan"][ticks(2.0)] = std::make_shared<const mapping::RangefinderData>(profile(2.0, 3, 2));
    run(data);
    std::vector<std::pair<std::string, std::string>> atTwo;
    for (const auto& c : engine->calls())
        if (c.time == 2.0) atTwo.emplace_back(c.operation, c.sensor.get().name);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"pose2D", "scan"}, {"imu", "a-imu"}, {"imu", "imu"}, {"status", "scanningStatus"}, {"range", "scan"}};
    EXPECT_EQ(atTwo, expected);
    for (const auto& c : calls("range")) EXPECT_EQ(c.pointCount, 3u);  // unknown points removed
    const std::vector<std::string> ops = engine->operations();
    // The last three calls of a run without a state stream: the trajectory is finished first, then
    // optimised, and only then read.
    const std::vector<std::string> tail(ops.end() - 3, ops.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"finish", "optimize", "getTrajectory"}));
}

TEST_F(Calculate2D, AStopTimeEndsFeedingAfterTheFirstProfileLaterThanIt) {
    // 50000000 ticks are 5 s of data time, at 10 million ticks per second. The profile at 5.5 s is
    // the first one later than that; it is still fed and ends the feeding.
    setString("Dbg_StopTimeTrajectory", "50000000");
    const auto progress = std::make_shared<ambula_test::RecordingProgress>();
    run(recordedData(), nullptr, progress);
    const auto ranges = calls("range");
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.back().time, 5.5);
    for (const auto& c : engine->calls()) EXPECT_LE(c.time, 5.5);
    ASSERT_GE(progress->sets().size(), 2u);
    // Feeding takes up 80 of the 100 progress points, so stopping early sets the progress to 80
    // instead of leaving it at the last step.
    EXPECT_EQ(progress->sets().front(), 80.0);
    EXPECT_LT(progress->total() - 100.0, 1e-9);
    // The entry steps before the jump: the 9 entries up to 5 s of 19; the entry at 5.5 s ends it.
    double before = 0.0;
    for (double a : progress->adds()) before += a;
    // Each of the 19 entries is worth 80/19 points; the nine from 1 s to 5 s in half-second steps
    // add up to about 37.9.
    EXPECT_NEAR(before, 0.8 * 100.0 * 9.0 / 19.0, 1e-9);
}

// Zero means no limit, so all nine profiles arrive. Text that is not a number surfaces as
// std::invalid_argument and is not turned into a framework error.
TEST_F(Calculate2D, StopTimeZeroFeedsEverythingAndATextStopTimeFails) {
    setString("Dbg_StopTimeTrajectory", "0");
    run(recordedData());
    EXPECT_EQ(calls("range").size(), 9u);
    const ambula_test::ScopedAmbulaOptions fresh;
    setString("Dbg_StopTimeTrajectory", "abc");
    EXPECT_THROW(run(recordedData()), std::invalid_argument);
}

TEST_F(Calculate2D, OnlyEngineRuntimeErrorsWhileFeedingBecomeTheCartographerError) {
    struct Case {
        const char* operation;
        int at;
        bool replaced;
    };
    // The second range call and the first IMU call fail during feeding and get the Cartographer
    // message. Construction, finishing and serialising lie outside that stretch, so their
    // runtime_error must arrive unchanged.
    for (const Case c : {Case{"range", 2, true}, Case{"imu", 1, true}, Case{"finish", 1, false},
                         Case{"construct", 1, false}, Case{"serialize", 1, false}}) {
        engine->clear();
        engine->script().failOperation = c.operation;
        engine->script().failAt = c.at;
        engine->script().failure = [] { throw std::runtime_error("engine failure"); };
        // Serialising needs a stream to write to; without one the "serialize" case would have
        // nothing to fail on.
        std::ostringstream state;
        try {
            run(recordedData(), &state);
            ADD_FAILURE() << c.operation;
        } catch (const Ux::InternalErrorException& e) {
            EXPECT_TRUE(c.replaced) << c.operation;
            EXPECT_EQ(ambula_test::utf8(e.getDesc()), "Cartographer error calculating 2d trajectory.");
            EXPECT_EQ(ambula_test::utf8(e.getFunction()), "calculate2DTrajectory");
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.replaced) << c.operation;
            EXPECT_STREQ(e.what(), "engine failure");
        }
    }
    // A framework exception while feeding passes unchanged.
    engine->clear();
    engine->script().failOperation = "status";
    engine->script().failAt = 3;
    engine->script().failure = [] { throw Ux::InternalErrorException(L"framework", L"f", L"file", 1); };
    EXPECT_INTERNAL_ERROR(run(recordedData()), "framework");
}

// Reports cancellation from the k-th question on.
class CancelAfter : public Ux::ICancelInfo {
public:
    explicit CancelAfter(int k) : k_(k) {}
    // Counts before comparing: k = 1 cancels at the first question, k = 4 answers false three
    // times and true from then on. The counter is mutable because the interface's method is const,
    // and atomic so that questions from several threads are counted correctly.
    bool isCancelled() const override { return ++asked_ >= k_; }

private:
    int k_;
    mutable std::atomic<int> asked_{0};
};

TEST_F(Calculate2D, CancellationAfterEntryKLeavesWithExactlyKEntriesFed) {
    for (int k : {1, 4}) {
        engine->clear();
        EXPECT_THROW(run(recordedData(), nullptr, nullptr, std::make_shared<CancelAfter>(k)),
                     Ux::Ambula::CancelException);
        // A set of times counts entries, not calls, because the IMU and status records of one
        // second belong to one entry. For k = 4 it holds 1, 1.5, 2 and 2.5.
        std::set<double> times;
        for (const auto& c : engine->calls())
            if (c.operation == "imu" || c.operation == "status" || c.operation == "range") times.insert(c.time);
        EXPECT_EQ(times.size(), static_cast<std::size_t>(k));
        EXPECT_EQ(engine->count("finish"), 0);
    }
}

// Fills only the first two columns of the first matrix; pose, type and the other vectors keep
// their defaults.
mapping::TrajectoryNode scriptedNode(double t, mapping::Vector3<double> column0, mapping::Vector3<double> column1) {
    mapping::TrajectoryNode n;
    n.time = mapping::Time(t);
    n.firstVectors[0] = column0;
    n.firstVectors[1] = column1;
    return n;
}

TEST_F(Calculate2D, TrackingLossNodesAreDroppedAboveNormPointFourInColumnZeroOrOne) {
    // The limit itself is kept: 0.4 stays and 0.41 goes, in either column. Node 5 has no component
    // above 0.3 but a norm of sqrt(0.18), about 0.424, so it is dropped; a check by component
    // would keep it.
    engine->script().nodes[0] = {scriptedNode(1, {0.4, 0, 0}, {}), scriptedNode(2, {0.41, 0, 0}, {}),
                                 scriptedNode(3, {}, {0, 0.4, 0}), scriptedNode(4, {}, {0, 0, 0.41}),
                                 scriptedNode(5, {0.3, 0.3, 0}, {})};
    EXPECT_EQ(run(recordedData()).size(), 5u);  // the option is off
    const ambula_test::ScopedAmbulaOptions fresh;
    setBool("Ignore2DTrackingLossNodes", true);
    std::vector<double> kept;
    for (const auto& n : run(recordedData())) kept.push_back(n.time);
    EXPECT_EQ(kept, (std::vector<double>{1, 3}));
}

TEST(ConvertTrajectoryNode2D, TurnsTheColumnsByThePoseAsEigenDoes) {
    std::mt19937 random(11);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int k = 0; k < 20; ++k) {
        // Eigen's constructor takes w first, whereas the engine's pose below is given x, y, z, w.
        // The compiler may evaluate the four draws in any order, which does no harm because the
        // checks hold for any rotation.
        const Eigen::Quaterniond q = Eigen::Quaterniond(g(random), g(random), g(random), g(random)).normalized();
        mapping::TrajectoryNode node;
        node.time = mapping::Time(100.0 + k);
        node.pose = mapping::Rigid3<double>({g(random), g(random), g(random)}, {q.x(), q.y(), q.z(), q.w()});
        node.type = 1;
        for (auto* vectors : {&node.firstVectors, &node.secondVectors})
            for (auto& v : *vectors) v = {g(random), g(random), g(random)};
        const TrajectoryNode out = Ux::Ambula::convertTrajectoryNode2D(node);
        EXPECT_EQ(out.time, 100.0 + k);
        // Type 1 comes back as Marked from load2DTrajectory, but this conversion gives Regular for
        // it.
        EXPECT_EQ(out.type, TrajectoryNode::Type::Regular);
        EXPECT_TRUE(out.valid && out.pose.valid);
        // Exact equality: the rotation is copied without being normalised again. The turned
        // columns go through arithmetic and get a tolerance.
        EXPECT_EQ(out.pose.rotation.coeffs(), q.coeffs());
        for (int c = 0; c < 3; ++c) {
            EXPECT_LT((out.firstVectors.col(c) - q * Ux::Ambula::toEigenVector3(node.firstVectors[c])).norm(), 1e-12);
            EXPECT_LT((out.secondVectors.col(c) - q * Ux::Ambula::toEigenVector3(node.secondVectors[c])).norm(), 1e-12);
        }
    }
}

TEST_F(Calculate2D, TheSecondPassOptimisesEachSensorAndWritesOneState) {
    setBool("Optimize2DTrajectory", true);
    const auto progress = std::make_shared<ambula_test::RecordingProgress>();
    std::ostringstream state;
    run(recordedData(false, true), &state, progress);
    EXPECT_EQ(engine->count("construct"), 2);  // no third pass
    EXPECT_EQ(engine->count("serialize"), 1);
    EXPECT_EQ(state.str(), "recorded-state");
    const auto optimised = calls("optimizeRangeFinderData");
    ASSERT_EQ(optimised.size(), 2u);
    EXPECT_EQ(optimised[0].messages.size(), 9u);
    // Range sensors are handled in name order, and the optimiser gets the profiles with their
    // unknown points still in: 4 for "aux", 3 + 2 = 5 for "scan".
    EXPECT_EQ(optimised[0].messages[0].getRanges().size(), 4u);  // "aux" first, as recorded
    EXPECT_EQ(optimised[1].messages[0].getRanges().size(), 5u);  // "scan" with its unknown points
    // The second pass feeds each sensor's own optimised messages (point times 0).
    const auto ops = engine->operations();
    // The search starts at the second operation to skip the first pass's construct. If there were
    // no second one, the index would equal the size, the loop would not run, and the counts of 9
    // below would fail.
    const auto secondStart = std::find(ops.begin() + 1, ops.end(), "construct") - ops.begin();
    const auto all = engine->calls();
    int aux = 0, scan = 0;
    for (std::size_t i = static_cast<std::size_t>(secondStart); i < all.size(); ++i) {
        if (all[i].operation != "range") continue;
        EXPECT_EQ(all[i].messages.at(0).getRanges().at(0).time, 0.0f);
        (all[i].sensor.get().name == "aux" ? aux : scan)++;
        // Unknown points are removed only on the way into the mapper, so "scan" is down from 5 to
        // 3 here.
        EXPECT_EQ(all[i].pointCount, all[i].sensor.get().name == "aux" ? 4u : 3u);
    }
    EXPECT_EQ(aux, 9);
    EXPECT_EQ(scan, 9);
    // Both passes share one progress range and must not add up to 200.
    EXPECT_NEAR(progress->total(), 100.0, 1e-9);
}

TEST_F(Calculate2D, InputWithoutAnImuRangeOrStatusSensorIsRefusedBeforeAMapperIsMade) {
    auto noImu = recordedData();
    noImu->imuSensors.clear();
    auto noRange = recordedData();
    noRange->rangefinderSensors.clear();
    auto noStatus = recordedData();
    noStatus->scanningStatusSensors.clear();
    // The first input is a null pointer; the others each lack one kind of sensor. Each comes from
    // its own recordedData() call, so clearing one leaves the rest whole.
    for (const auto& data : {std::shared_ptr<SensorData>(), noImu, noRange, noStatus}) {
        const auto e = ambula_test::captureInternalError([&] { run(data); });
        EXPECT_EQ(ambula_test::utf8(e.getFunction()), "calculate2DTrajectory");
    }
    EXPECT_EQ(engine->count("construct"), 0);
}

using Load2D = Fixture;

TEST_F(Load2D, ReadsExactlyOneTrajectoryWithZeroMatrices) {
    // The columns are non-zero on purpose: the loaded nodes must have zero matrices even though
    // the engine supplies values.
    mapping::TrajectoryNode a = scriptedNode(1.5, {1, 2, 3}, {4, 5, 6});
    a.pose = mapping::Rigid3<double>({1, 2, 0}, {0, 0, std::sin(0.2), std::cos(0.2)});
    mapping::TrajectoryNode b = a;
    b.type = 1;
    // The id is 3, not 0, so the loader has to take the one trajectory there is, whatever its id.
    engine->script().loadedTrajectories[3] = {a, b};
    std::istringstream state("bytes");
    const auto nodes = Ux::Ambula::load2DTrajectory(&state);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].time, 1.5);
    EXPECT_EQ(nodes[0].pose.translation, Eigen::Vector3d(1, 2, 0));
    EXPECT_EQ(nodes[0].type, TrajectoryNode::Type::Regular);
    EXPECT_EQ(nodes[1].type, TrajectoryNode::Type::Marked);
    EXPECT_TRUE(nodes[0].firstVectors.isZero() && nodes[0].secondVectors.isZero());
    EXPECT_TRUE(nodes[0].valid);
    EXPECT_EQ(calls("loadTrajectories").at(0).state, "bytes");
    // The mapper is constructed without the state; the stream's content reaches the engine through
    // loadTrajectories instead.
    EXPECT_EQ(calls("construct").at(0).hasState, false);

    // One trajectory without nodes is valid and gives an empty result, unlike a state with no
    // trajectory at all, which is refused.
    engine->script().loadedTrajectories[3] = {};
    std::istringstream empty("bytes");
    EXPECT_TRUE(Ux::Ambula::load2DTrajectory(&empty).empty());
}

TEST_F(Load2D, RefusesWithTheirMessages) {
    std::istringstream state("bytes");
    engine->script().loadedTrajectories.clear();
    EXPECT_INTERNAL_ERROR(Ux::Ambula::load2DTrajectory(&state), "Found 0 trajectories, but expects 1.");
    engine->script().loadedTrajectories[0] = {};
    engine->script().loadedTrajectories[1] = {};
    EXPECT_INTERNAL_ERROR(Ux::Ambula::load2DTrajectory(&state), "Found 2 trajectories, but expects 1.");
    mapping::TrajectoryNode two;
    two.type = 2;
    // Replaces the whole map so that the count check passes and the node type is reached. This
    // node stays in the script, so the messages expected below also show that those checks come
    // before the nodes are converted.
    engine->script().loadedTrajectories = {{0, {two}}};
    EXPECT_INTERNAL_ERROR(Ux::Ambula::load2DTrajectory(&state), "Unknown trajectory node type: 2");
    EXPECT_INTERNAL_ERROR(Ux::Ambula::load2DTrajectory(nullptr), "No state stream given.");
    // One extra character is enough to be refused, so the name is not matched by prefix. It is put
    // back below so that the options check can be reached.
    engine->script().name = "Cartographer-Master1";
    EXPECT_INTERNAL_ERROR(Ux::Ambula::load2DTrajectory(&state), "Mapper not known: \"Cartographer-Master1\"");
    engine->script().name = "Cartographer-Master";
    engine->script().optionsAccepted = false;
    EXPECT_INTERNAL_ERROR(Ux::Ambula::load2DTrajectory(&state), "Invalid options provided.");
    // Binds no service on top of the fixture's engine. The script still rejects the options, so
    // this message shows that the service is looked up first.
    const mapping::testing::ScopedService none(nullptr);
    EXPECT_INTERNAL_ERROR(Ux::Ambula::load2DTrajectory(&state), "No mapping service available.");
}

TEST_F(Load2D, MergesTheHostsSectionAndSetsNothingOfItsOwn) {
    // The section's members are merged beside "dimension", not nested under "D2". The exact text
    // comparison below also rules out any further setting added by the loader.
    setString("D2", "{\"host\":{\"value\":1}}");
    engine->script().loadedTrajectories[0] = {};
    std::istringstream state("bytes");
    Ux::Ambula::load2DTrajectory(&state);
    EXPECT_EQ(calls("construct").at(0).text, "{\"dimension\":2,\"host\":{\"value\":1}}");
}

}  // namespace

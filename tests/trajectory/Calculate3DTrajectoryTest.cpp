// The producer and consumer run of the 3D trajectory against the recording engine.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>

#include "FrameworkSupport.h"
#include "RecordingEngine.h"
#include "TestScan.h"
#include "TestSupport.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/trajectory/TrajectoryCalculator3D.h"
#include "data/TimeConversion.h"
#include "mapping/testing/ScopedService.h"
#include "ux/PtDataScan.h"

namespace {

using Ux::Ambula::calculate3DTrajectory;

// Integer times count 10,000,000 ticks per second, so this is second 1000, the time of the first
// node in twoDimensional().
const long long kT0 = 10000000000LL;

// A scan whose head turns 1.44 degrees per column (7 columns per 10 degree package).
// The remaining scan operations are the empty ones of the shared test scan.
class HeadScan : public ambula_test::TestScan {
public:
    // 175 columns at 7 per package give the 25 windows that the tests count.
    int columns = 175;
    bool stationary = false;
    // Radians per column: 2 pi / 250, or 1.44 degrees. Over 175 columns the head turns 252
    // degrees.
    double turn = 0.025132741228718345;
    long long start = kT0;

    Kv_1_1::String getName() const override { return "head"; }
    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override {
        // The point data is twice as wide as getColumnCount() reports. The column methods
        // therefore take the index modulo `columns`: column 175 has the angle and times of column
        // 0.
        return Kv_1_1::makeSmart<Ux::PtDataScan>(20, 2 * columns);
    }
    bool isStationary() const override { return stationary; }
    double getRotationSpeed() const override { return 1500.0; }
    int getColumnCount() const override { return columns; }
    double getColumnAngle(int c) const override { return 0.3 + (c % columns) * turn; }
    // A column lasts 400000 ticks (0.04 s), so a window of 7 takes 0.28 s and the whole scan 7 s.
    // `columns` must not be zero because of the modulo.
    long long getColumnStartTime(int c) const override { return start + (c % columns) * 400000LL; }
    // Ends one tick before the next column starts, so neighbouring columns neither overlap nor
    // leave a gap.
    long long getColumnEndTime(int c) const override { return getColumnStartTime(c) + 399999; }
};

// Sensor records from second 999 to 1020: a sweep every 0.25 s and an IMU sample every 0.05 s.
// They begin before the first scan and outlast a second one placed right behind it, which ends at
// 1014.
SensorData recorded(const std::string& imuName = "imu") {
    SensorData data;
    for (long long t = kT0 - 10000000; t <= kT0 + 200000000; t += 2500000)
        data.rangefinderSensors["scan"][t] = std::make_shared<const mapping::RangefinderData>(
            mapping::Time(TimeConversion::convertToSeconds(t)), mapping::Vector3<double>(),
            std::vector<mapping::TimedRangefinderPoint>(2));
    // The samples describe a device at rest: gravity along z as acceleration, then a zero angular
    // velocity.
    for (long long t = kT0 - 10000000; t <= kT0 + 200000000; t += 500000)
        data.imuSensors[imuName][t] =
            std::make_shared<const mapping::ImuData>(mapping::Time(TimeConversion::convertToSeconds(t)),
                                                     mapping::Vector3<double>(0, 0, 9.81), mapping::Vector3<double>());
    return data;
}

// A 2D trajectory of 101 valid nodes, 0.2 s apart from second 1000 to 1020, all at the identity
// pose. Without `withScanner` the Quibo transform is absent, which makes its lookup fail.
TrajectoryData twoDimensional(bool withScanner = true) {
    TrajectoryData data;
    for (int k = 0; k <= 100; ++k)
        data.nodes.emplace_back(1000.0 + 0.2 * k, TrafoT<double>(), TrajectoryNode::Type::Regular,
                                Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true);
    data.deviceTrafos[Device::Hokuyo] = TrafoT<double>();
    if (withScanner) data.deviceTrafos[Device::Quibo] = TrafoT<double>();
    return data;
}

class Calculate3D : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the engine exists before it is
    // bound and outlives the binding. GoogleTest makes a new fixture for each test, so calls and
    // script settings don't carry over.
    std::shared_ptr<ambula_test::RecordingService> engine_ = std::make_shared<ambula_test::RecordingService>();
    mapping::testing::ScopedService bound_{engine_};
    ambula_test::ScopedAmbulaOptions options_;
};

TEST_F(Calculate3D, TwentyFiveWindowsInBatchesWithProgress) {
    HeadScan scan;
    const SensorData data = recorded("myImu");
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    mapping::TrajectoryNode node;
    node.time = mapping::Time(1000.5);
    // The scripted engine returns this one node for trajectory 0, and it is the single node
    // expected in the result.
    engine_->script().nodes[0] = {node};
    const std::vector<TrajectoryNode> nodes =
        calculate3DTrajectory({&scan}, twoDimensional(), "{}", nullptr, data, progress, nullptr);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(engine_->count("range"), 25);
    const std::vector<double> adds = progress->adds();
    // The 25 windows arrive in batches of 10, 10 and 5. Each window is worth 3.6 points, hence 36,
    // 36 and 18. That adds up to 90, and the rest is covered by the final setProgress(100).
    ASSERT_EQ(adds.size(), 3u);
    EXPECT_DOUBLE_EQ(adds[0], 36.0);
    EXPECT_DOUBLE_EQ(adds[1], 36.0);
    EXPECT_DOUBLE_EQ(adds[2], 18.0);
    ASSERT_FALSE(progress->sets().empty());
    EXPECT_EQ(progress->sets().back(), 100.0);
    // The IMU is registered under the recorded name.
    for (const ambula_test::RecordedCall& call : engine_->calls()) {
        if (call.operation != "addTrajectory") continue;
        EXPECT_EQ(call.sensors.count(mapping::SensorId(mapping::Sensor{1, "myImu"})), 1u);
    }
}

TEST_F(Calculate3D, RotationCheck) {
    HeadScan still;
    // 175 columns of 0.001 rad make about 10 degrees. getRotationSpeed() still returns 1500, so
    // the refusal comes from the column angles and not from the reported speed.
    still.turn = 0.001;  // 10 degrees over the scan
    const SensorData data = recorded();
    EXPECT_INTERNAL_ERROR(calculate3DTrajectory({&still}, twoDimensional(), "{}", nullptr, data, nullptr, nullptr),
                          "Scanner is not rotating. 3D Trajectory not possible.");
    // The check runs before a mapper is constructed, so a refused scan costs no engine work.
    EXPECT_EQ(engine_->count("construct"), 0);
    // A standing scan is not checked.
    still.stationary = true;
    EXPECT_NO_THROW(calculate3DTrajectory({&still}, twoDimensional(), "{}", nullptr, data, nullptr, nullptr));
}

// Each refusal is provoked alone, with the previous cause put right first, so that one check can't
// hide another. The final count covers all three calls: none got as far as constructing a mapper.
TEST_F(Calculate3D, RefusedBeforeAnyTask) {
    HeadScan scan;
    const SensorData data = recorded();
    EXPECT_INTERNAL_ERROR(calculate3DTrajectory({&scan}, TrajectoryData(), "{}", nullptr, data, nullptr, nullptr),
                          "Cannot calculate 3d trajectory if no 2d trajectory is present.");
    engine_->script().optionsAccepted = false;
    EXPECT_INTERNAL_ERROR(calculate3DTrajectory({&scan}, twoDimensional(), "{}", nullptr, data, nullptr, nullptr),
                          "Invalid options provided.");
    engine_->script().optionsAccepted = true;
    // Despite its name, the call serves as a setter here: calculate3DTrajectory is expected to
    // meet the 0 and throw.
    AmbulaOptions::getOption<int>(Kv_1_1::String("Trajectory3D_NumVerticalPointsPerScanline"), 0);
    EXPECT_THROW(calculate3DTrajectory({&scan}, twoDimensional(), "{}", nullptr, data, nullptr, nullptr),
                 Ux::InternalErrorException);
    EXPECT_EQ(engine_->count("construct"), 0);
}

TEST_F(Calculate3D, ErrorsEndTheRunWithTheirOwnText) {
    HeadScan scan;
    const SensorData data = recorded();
    // A missing scanner transform fails in the producer and reaches the caller.
    EXPECT_EQ(ambula_test::outOfRangeText([&] {
                  calculate3DTrajectory({&scan}, twoDimensional(false), "{}", nullptr, data, nullptr, nullptr);
              }),
              "invalid unordered_map<K, T> key");
    // An engine failure while fed.
    engine_->script().failOperation = "range";
    engine_->script().failAt = 3;
    // A std::runtime_error from the engine is replaced by a fixed message, so "engine broke"
    // doesn't reach the caller. The std::logic_error further down keeps its type and text.
    engine_->script().failure = [] { throw std::runtime_error("engine broke"); };
    EXPECT_INTERNAL_ERROR(calculate3DTrajectory({&scan}, twoDimensional(), "{}", nullptr, data, nullptr, nullptr),
                          "Cartographer error calculating 3d trajectory.");
    // Any other error of the consumer passes unchanged, without hanging the producer.
    engine_->clear();
    engine_->script().failAt = 2;
    engine_->script().failure = [] { throw std::logic_error("not a runtime error"); };
    try {
        calculate3DTrajectory({&scan}, twoDimensional(), "{}", nullptr, data, nullptr, nullptr);
        // Reached only if the call returns normally. ADD_FAILURE doesn't throw, so the handler
        // below can't swallow it.
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "not a runtime error");
    }
}

TEST_F(Calculate3D, PassedStopTimeEndsAllFeeding) {
    HeadScan first, second;
    // Starts exactly where the first scan ends, 7 s later, so the two scans give 50 windows
    // without a break.
    second.start = kT0 + 175 * 400000LL;
    const SensorData data = recorded();
    // 3 s after the start: the second batch (windows 10 to 19) passes it.
    AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("Dbg_StopTimeTrajectory"), Kv_1_1::String("10030000000"));
    calculate3DTrajectory({&first, &second}, twoDimensional(), "{}", nullptr, data, nullptr, nullptr);
    // The first batch ends at 10 x 0.28 = 2.8 s, before the stop time. The second reaches 5.6 s
    // and is still fed whole, so 20 of the 50 windows arrive: the stop takes effect between
    // batches, not inside one.
    EXPECT_EQ(engine_->count("range"), 20);
}

TEST_F(Calculate3D, CancelEndsTheRun) {
    HeadScan scan;
    const SensorData data = recorded();
    auto cancel = std::make_shared<Ux::CancelFlag>();
    // Cancelled before the call, so the outcome doesn't depend on how far the threads have got.
    cancel->cancel();
    EXPECT_THROW(calculate3DTrajectory({&scan}, twoDimensional(), "{}", nullptr, data, nullptr, cancel),
                 Ux::Ambula::CancelException);
}

TEST_F(Calculate3D, RestartBuildsOnlyWindowsEndingInTheReportedWindow) {
    HeadScan first, second;
    second.start = kT0 + 175 * 400000LL;
    const SensorData data = recorded();
    // The engine reports the second scan's span.
    engine_->script().reportedWindow = {mapping::Time(TimeConversion::convertToSeconds(second.start)),
                                        mapping::Time(TimeConversion::convertToSeconds(second.start + 175 * 400000LL))};
    std::stringstream state("stored");
    // The times passed here (1005 to 1006) lie in the first scan, while the engine reports 1007 to
    // 1014. Getting exactly the second scan's 25 windows shows that the reported span decides. The
    // stored state is restarted, so no trajectory is added.
    Ux::Ambula::recalculate3DTrajectory({&first, &second}, twoDimensional(), data, state, 0, "{}", "{}",
                                        {mapping::Time(1005.0), mapping::Time(1006.0)}, nullptr, nullptr, nullptr);
    EXPECT_EQ(engine_->count("restart"), 1);
    EXPECT_EQ(engine_->count("addTrajectory"), 0);
    EXPECT_EQ(engine_->count("range"), 25);
}

TEST(ConvertTrajectoryNode3D, TypesAndMatrices) {
    mapping::TrajectoryNode node;
    node.time = mapping::Time(1000.0);
    // The components are in the order x, y, z, w, which makes this a turn of 90 degrees about z.
    node.pose.rotation = {0.0, 0.0, std::sin(M_PI / 4), std::cos(M_PI / 4)};
    // Vector 0 becomes column 0 of the converted matrix, turned by the node's rotation: (1, 0, 0)
    // turns into (0, 1, 0), so the check reads row 1, column 0.
    node.firstVectors[0] = mapping::Vector3<double>(1, 0, 0);
    const long long t = TimeConversion::convertToIntegerTime(1000.0);
    struct Case {
        int type;
        std::set<long long> stationary;
        TrajectoryNode::Type expected;
    };
    // A stationary time one tick away still matches the node, one two ticks away does not. In the
    // last case the time matches exactly, yet type 1 wins and gives Marked.
    for (const Case& c :
         {Case{0, {}, TrajectoryNode::Type::Regular}, Case{0, {t + 1}, TrajectoryNode::Type::Stationary},
          Case{0, {t - 2}, TrajectoryNode::Type::Regular}, Case{1, {t}, TrajectoryNode::Type::Marked}}) {
        node.type = c.type;
        const TrajectoryNode n = Ux::Ambula::convertTrajectoryNode3D(node, c.stationary);
        EXPECT_EQ(n.type, c.expected) << c.type;
        EXPECT_NEAR(n.firstVectors(1, 0), 1.0, 1e-12);  // (1, 0, 0) turned by 90 degrees about z
        EXPECT_TRUE(n.valid);
    }
    // The loop leaves the type at 1, so it is set back. A single NaN component is then enough to
    // make the node invalid, without an error.
    node.type = 0;
    node.firstVectors[2].x = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(Ux::Ambula::convertTrajectoryNode3D(node, {}).valid);
    node.type = 5;
    EXPECT_INTERNAL_ERROR(Ux::Ambula::convertTrajectoryNode3D(node, {}), "Unknown node type.");
}

}  // namespace

// Rough calibration by scan matching: buckets, runs, the averaged profile, the debug folder
// and the errors, with a stand-in service whose scan matcher records what it is given.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FrameworkSupport.h"
#include "ScratchFolder.h"
#include "TestSupport.h"
#include "ambula/calibration/MobileScannerSystemRoughCalibration.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/trajectory/ROSDataConverter.h"
#include "core/CancelInfo.h"
#include "data/AmbulaOptions.h"
#include "engine/SlamService.h"
#include "kv/Directory.h"
#include "mapping/Mapper.h"
#include "mapping/MapperService.h"
#include "mapping/testing/ScopedService.h"
#include "sim/CalibrationBay.h"
#include "sim/Recording.h"

namespace {

// Options take the first reader's value: set before anything reads them.
void setOption(const char* key, double value) { AmbulaOptions::getOption<double>(Kv_1_1::String(key), value); }
// The type of the argument picks the overload and with it the option's type: 0 sets an int option,
// 0.1 a double one.
void setOption(const char* key, int value) { AmbulaOptions::getOption<int>(Kv_1_1::String(key), value); }

using Ux::Ambula::RoughSystemCalibrationPeak;
using Ux::Ambula::calculateRoughSystemCalibration;
using Ux::Ambula::getBestRoughSystemCalibrationPeaks;
using Ux::Ambula::prepareRoughCalibrationDebugFolder;
constexpr double kDeg = M_PI / 180.0;

// What the stand-in matcher saw, and what it answers.
struct MatcherLog {
    // Both lists grow by one cloud per match call, so the same index in each belongs to the same
    // call.
    std::vector<std::vector<mapping::RangefinderPoint>> first, second;
    std::vector<std::string> options;
    std::vector<mapping::Pose3DWithOverlap> answer;
    std::function<void()> onMatch;
};

// Stands in for the real matcher: it copies both clouds into the shared log and returns the
// prepared answer, which is empty unless a test fills it. As match is const, everything it records
// goes through the shared pointer.
class LoggingMatcher : public mapping::engine::ScanMatcherEngine {
public:
    explicit LoggingMatcher(std::shared_ptr<MatcherLog> log) : log_(std::move(log)) {}
    std::vector<mapping::Pose3DWithOverlap> match(const std::vector<mapping::RangefinderPoint>& first,
                                                  const std::vector<mapping::RangefinderPoint>& second) const override {
        log_->first.push_back(first);
        log_->second.push_back(second);
        // Runs after the clouds are logged, so a match during which a test cancels is still
        // recorded.
        if (log_->onMatch) log_->onMatch();
        return log_->answer;
    }

private:
    std::shared_ptr<MatcherLog> log_;
};

// Only createScanMatcher does anything here. The other overrides exist to make the class concrete;
// they drop their input and return zero or empty results, so a test cannot observe calls to them.
class LoggingMapper : public mapping::engine::MapperEngine {
public:
    explicit LoggingMapper(std::shared_ptr<MatcherLog> log) : log_(std::move(log)) {}
    std::unique_ptr<mapping::engine::ScanMatcherEngine> createScanMatcher() const override {
        return std::make_unique<LoggingMatcher>(log_);
    }
    int addTrajectory(const std::set<mapping::SensorId>&, mapping::NodeCallback) override { return 0; }
    int restartTrajectoryBuilding(int, const mapping::TimeWindow&, const std::string&, mapping::TimeWindow&,
                                  mapping::NodeCallback) override {
        return 0;
    }
    void addImuData(int, const mapping::SensorId&, const mapping::ImuData&) override {}
    void addAbsolutePose2DData(int, const mapping::SensorId&, const mapping::AbsolutePose2DData&) override {}
    void addScanningStatusData(int, const mapping::SensorId&, const mapping::ScanningStatusData&) override {}
    void addRangefinderData(int, const mapping::SensorId&, const mapping::RangefinderData&) override {}
    void add2DRangefinderData(int, const mapping::SensorId&, const mapping::RangefinderData&) override {}
    void finishTrajectory(int) override {}
    void runFinalOptimization() override {}
    void serializeState(std::ostream&) override {}
    std::vector<mapping::TrajectoryNode> getTrajectory(int) override { return {}; }
    std::vector<mapping::TrajectoryNode> getRefinedTrajectory(int, double) override { return {}; }
    std::vector<mapping::RangefinderData> optimizeRangeFinderData(
        int, const std::vector<mapping::RangefinderData>&) override {
        return {};
    }
    std::vector<mapping::TimeWindow> getTrajectoryRestartSegments(int) override { return {}; }
    std::map<int, std::vector<mapping::TrajectoryNode>> loadTrajectories(std::istream&) override { return {}; }

private:
    std::shared_ptr<MatcherLog> log_;
};

// Passes one log down through mapper and matcher, so a test reads everything from a single place.
// Name and acceptance are constructor arguments, which lets the error test vary one of them at a
// time.
class LoggingService : public mapping::engine::Service {
public:
    LoggingService(std::shared_ptr<MatcherLog> log, std::string name, bool accept)
        : log_(std::move(log)), name_(std::move(name)), accept_(accept) {}
    std::string name() const override { return name_; }
    std::string defaultOptions(const std::string& dimension) const override {
        // Takes the real engine's defaults, so the calibration edits a genuine options document
        // and the test can look up the changed keys in their true places.
        return mapping::engine::slamService()->defaultOptions(dimension);
    }
    bool checkOptions(const std::string& options) const override {
        // Logged before the answer is given, so rejected options are recorded too.
        log_->options.push_back(options);
        return accept_;
    }
    std::unique_ptr<mapping::engine::MapperEngine> createMapper(const std::string&, std::istream*) const override {
        return std::make_unique<LoggingMapper>(log_);
    }

private:
    std::shared_ptr<MatcherLog> log_;
    std::string name_;
    bool accept_;
};

mapping::Pose3DWithOverlap poseOf(double overlap, double yaw, double z) {
    // A pose whose inverse has this yaw and height.
    const Eigen::Quaterniond q(Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitZ()));
    // With R = Rz(-yaw) and t = -R(0, 0, z), the inverse has rotation Rz(yaw) and translation (0,
    // 0, z). For z = 0.12 the pose itself has height -0.12.
    const Eigen::Vector3d t = -(q * Eigen::Vector3d(0.0, 0.0, z));
    // The scalar part goes last here, whereas Eigen's own four-number constructor takes it first.
    return {overlap, mapping::Rigid3<double>({t.x(), t.y(), t.z()}, {q.x(), q.y(), q.z(), q.w()})};
}

// Peaks chosen from a list of (overlap, yaw in degrees, z): buckets of 10 degrees and 0.1 m.
TEST(ScanMatchingRoughCalibration, BucketsKeepTheMostFrequentAndTheHigherOfEqualCounts) {
    ambula_test::ScopedAmbulaOptions options;
    // Only the height bucket is set; the yaw bucket keeps its default, which the cases take to be
    // 10 degrees.
    setOption("SystemCalibration_ScanMatcherTransBucketSize", 0.1);
    struct Case {
        const char* name;
        std::vector<std::array<double, 3>> poses;      // overlap, yaw (degrees), z
        std::vector<std::pair<double, double>> peaks;  // yaw (degrees), z
    };
    std::vector<std::array<double, 3>> counts553;
    // Yaw buckets 1, 2 and 3 with 5, 5 and 3 good poses (z all in bucket 0), then 13 poor ones.
    for (int k = 0; k < 5; ++k) counts553.push_back({0.9, 15.0, 0.05});
    for (int k = 0; k < 5; ++k) counts553.push_back({0.9, 25.0, 0.05});
    for (int k = 0; k < 3; ++k) counts553.push_back({0.9, 35.0, 0.05});
    // As many poor poses as good ones, 13 and 13, so the cut at the better half falls exactly
    // between them. A poor pose that slipped in would show as a second height of 0.3.
    for (int k = 0; k < 13; ++k) counts553.push_back({0.1, -75.0, 0.35});
    // Yaw and height are bucketed separately. Among buckets with equal counts only the highest
    // stays, so counts 5, 5, 3 give buckets 2 and 3, not 1 and 2. Each remaining yaw is then
    // paired with each remaining height, hence four peaks from two of each. The better half rounds
    // down: two of five poses, none of one. Truncation puts -43 degrees at -40, where rounding
    // down would give -50, and makes bucket 0 twice as wide as the others.
    const std::vector<Case> cases = {
        {"counts 5, 5, 3", counts553, {{20.0, 0.0}, {30.0, 0.0}}},
        {"yaws in (-10, 10) degrees in bucket 0",
         {{0.9, -9.9, 0.0},
          {0.9, 9.9, 0.0},
          {0.9, -0.1, 0.0},
          {0.9, 0.1, 0.0},
          {0.1, 0, 0},
          {0.1, 0, 0},
          {0.1, 0, 0},
          {0.1, 0, 0}},
         {{0.0, 0.0}}},
        {"the better half of five",
         {{0.9, 42.0, 0.12}, {0.8, 42.0, 0.12}, {0.1, -5.0, 0.0}, {0.2, -5.0, 0.0}, {0.3, -5.0, 0.0}},
         {{40.0, 0.1}}},
        {"truncation toward zero",
         {{0.9, -43.0, -0.12}, {0.9, -43.0, -0.12}, {0.1, 0, 0}, {0.1, 0, 0}},
         {{-40.0, -0.1}}},
        {"one pose", {{0.9, 42.0, 0.1}}, {}},
        {"none", {}, {}},
        {"at most four",
         {{0.9, 15, 0.05},
          {0.9, 25, 0.15},
          {0.9, 35, 0.25},
          {0.9, 15, 0.05},
          {0.9, 25, 0.15},
          {0.9, 35, 0.25},
          {0.9, 45, 0.35},
          {0.1, 0, 0},
          {0.1, 0, 0},
          {0.1, 0, 0},
          {0.1, 0, 0},
          {0.1, 0, 0},
          {0.1, 0, 0},
          {0.1, 0, 0}},
         {{30.0, 0.2}, {30.0, 0.3}, {40.0, 0.2}, {40.0, 0.3}}},  // counts 2, 2, 2, 1 in both
    };
    for (const Case& c : cases) {
        std::vector<mapping::Pose3DWithOverlap> poses;
        for (const auto& p : c.poses) poses.push_back(poseOf(p[0], p[1] * kDeg, p[2]));
        const std::vector<RoughSystemCalibrationPeak> peaks = getBestRoughSystemCalibrationPeaks(poses, 2);
        // Has to be an ASSERT: the loop below indexes the expected list by the size of the result.
        // The order of the peaks is checked along with their values.
        ASSERT_EQ(peaks.size(), c.peaks.size()) << c.name;
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            EXPECT_NEAR(peaks[i].yaw, c.peaks[i].first * kDeg, 1e-12) << c.name << " " << i;
            EXPECT_NEAR(peaks[i].zOffset, c.peaks[i].second, 1e-12) << c.name << " " << i;
        }
    }
}

TEST(ScanMatchingRoughCalibration, BucketSizesMustBePositiveAndFinite) {
    // Each pair of option and value gets a fresh scope, since an option is fixed by its first
    // reader. NaN is listed because it fails every ordered comparison, so a plain test for size <=
    // 0 would let it pass.
    for (const char* key :
         {"SystemCalibration_ScanMatcherRotBucketSize", "SystemCalibration_ScanMatcherTransBucketSize"})
        for (const double size :
             {0.0, -0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
            ambula_test::ScopedAmbulaOptions options;
            setOption(key, size);
            EXPECT_INTERNAL_ERROR(getBestRoughSystemCalibrationPeaks({poseOf(0.9, 0.1, 0.1), poseOf(0.8, 0.1, 0.1)}, 2),
                                  std::string("The option \"") + key + "\" must be positive and finite.")
                << size;
        }
}

// One stationary scan of the bay with `profiles` head steps (one package per step when a
// step exceeds 10 degrees).
struct SmallScan {
    // The settings are changed before the recording is built from them, which is why the recording
    // is created in the body.
    explicit SmallScan(int profiles) {
        config = sim::calibrationBaySimulation();
        config.scanner.maxScans = 1;
        config.scanner.profilesPerScan = profiles;
        recording = std::make_unique<sim::Recording>(config);
    }
    // Points into the recording, so the SmallScan must outlive any use of the scan.
    const IMobileScanData* scan() const { return &recording->scan(0); }
    sim::SimulationConfig config;
    std::unique_ptr<sim::Recording> recording;
};

// Binds the logging service for each test under the one name that the rough calibration is shown
// to accept. log_ has to stay declared before bound_, because members are initialized in
// declaration order and bound_ hands the log on.
class WithLoggingService : public ::testing::Test {
protected:
    std::shared_ptr<MatcherLog> log_ = std::make_shared<MatcherLog>();
    ambula_test::ScopedAmbulaOptions options_;
    std::unique_ptr<mapping::testing::ScopedService> bound_ = std::make_unique<mapping::testing::ScopedService>(
        std::make_shared<LoggingService>(log_, "Cartographer-Master", true));
};

TEST_F(WithLoggingService, RunsOfEighteenPackagesAreMatchedAndShorterOnesOnlyCounted) {
    for (const int profiles : {18, 17}) {
        // The log is shared by both passes; without this the match of 18 packages would be counted
        // again for 17.
        log_->first.clear();
        const SmallScan small(profiles);
        ASSERT_TRUE(small.scan()->isStationary());
        // Checks the premise of the test: profiles and packages must be equal in number, or 18 and
        // 17 would not sit on either side of the limit.
        ASSERT_EQ(Ux::Ambula::ROSDataConverter::createMappingPackages(small.scan(), 10.0 * kDeg).size(),
                  static_cast<std::size_t>(profiles));
        const auto progress = std::make_shared<ambula_test::RecordingProgress>();
        const auto access = small.scan()->acquireAccess();
        calculateRoughSystemCalibration(small.scan(), small.recording->sensorData(), progress, nullptr);
        EXPECT_EQ(log_->first.size(), profiles == 18 ? 1u : 0u);
        // A matched run reports 80 and the final step 20. A run that is too short adds no 80, so
        // the sum stops at 20 and the closing set to 100 makes up the gap.
        const std::vector<double> adds = profiles == 18 ? std::vector<double>{80.0, 20.0} : std::vector<double>{20.0};
        EXPECT_EQ(progress->adds(), adds) << profiles;
        EXPECT_EQ(progress->sets(), std::vector<double>{100.0});
        if (profiles == 18) {
            EXPECT_GT(log_->first[0].size(), 100u);
            for (const auto& p : log_->first[0]) ASSERT_GE(p.vectors.size(), 2u);
        }
    }
    // The two keys set, compact text.
    const nlohmann::json document = nlohmann::json::parse(log_->options.back());
    EXPECT_EQ(document["ScanMatcher"]["fastCorrelativeScanMatcherOptions"]["linearZSearchWindow"], 0.5);
    EXPECT_EQ(document["ScanMatcher"]["fastCorrelativeScanMatcherOptions"]["debugOutputFolder"], "");
    EXPECT_EQ(log_->options.back().find('\n'), std::string::npos);
}

// The profile averaged over the standstill: a shorter and an empty sweep do not pull the
// entries towards the sensor, a NaN drops its entry, extra points are ignored; the copies at
// +s and -s follow all points at the LIDAR's height.
TEST_F(WithLoggingService, TheAveragedProfileIsNotShrunkByShortOrEmptySweeps) {
    setOption("RoughSystemCalibration_Z_Stretch", 0.25);
    const SmallScan small(18);
    // Works on a copy. The loop below puts new records in place of the shared pointers and does
    // not alter the records, so the recording's own sweeps stay as they are.
    SensorData data = *small.recording->sensorData();
    auto& sweeps = data.rangefinderSensors.at("scan");
    ASSERT_GT(sweeps.size(), 4u);
    // Every point lies on y = 2x, so an averaged entry can be checked from its x alone and any
    // mix-up of the coordinates shows.
    const auto sweep = [](std::vector<float> xs) {
        std::vector<mapping::TimedRangefinderPoint> points;
        for (const float x : xs) points.push_back({mapping::Vector3<float>(x, 2.0f * x, 0.0f), 0.0f, {}});
        return points;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The standstill's time span: that of the scanner messages of its packages.
    long long lower = std::numeric_limits<long long>::max(), upper = std::numeric_limits<long long>::min();
    {
        // The block gives the access back before it is acquired again for the calibration.
        const auto access = small.scan()->acquireAccess();
        const Ux::Ambula::ROSDataConverter converter(small.scan(), data, 1);
        for (const TimeWindow& w : converter.createMappingPackages(10.0 * kDeg)) {
            const SensorData package =
                converter.createROSDataForMappingPackage(w, TrafoT<double>(), nullptr, false, true);
            for (const auto& [time, record] : package.rangefinderSensors.at(Ux::Ambula::ROSDataConverter::quiboName)) {
                lower = std::min(lower, time);
                upper = std::max(upper, time);
            }
        }
    }
    int k = 0;
    for (auto& [time, record] : sweeps) {
        const bool inside = time >= lower && time <= upper;
        // The first sweep in the span is a full one, followed by the three irregular ones. With
        // five sweeps the fourth entry is present in three, with sum 12: dividing by three gives
        // 4, while dividing by all five would give 2.4, a point pulled towards the sensor.
        std::vector<float> xs = {1.0f, 2.0f, 3.0f, 4.0f};
        if (inside && k == 1) xs = {1.0f, 2.0f};                   // shorter
        if (inside && k == 2) xs = {};                             // empty
        if (inside && k == 3) xs = {1.0f, 2.0f, nan, 4.0f, 9.0f};  // a NaN and an extra point
        record = std::make_shared<mapping::RangefinderData>(record->getTimeStamp(), record->getOrigin(), sweep(xs));
        if (inside) ++k;
    }
    // Ensures that all three irregular sweeps lie inside the standstill, with at least one full
    // sweep after them; otherwise the test could pass without exercising them.
    ASSERT_GT(k, 4);
    const auto access = small.scan()->acquireAccess();
    calculateRoughSystemCalibration(small.scan(), std::make_shared<const SensorData>(data), nullptr, nullptr);
    ASSERT_EQ(log_->second.size(), 1u);
    const std::vector<mapping::RangefinderPoint>& cloud = log_->second[0];
    // Three entries are left of four, since the NaN removed the one at x = 3, and each appears in
    // three layers. The layers follow one another, so entry i of a layer is at 3 * layer + i.
    ASSERT_EQ(cloud.size(), 9u);
    const float xs[] = {1.0f, 2.0f, 4.0f};
    const float zs[] = {0.0f, 0.25f, -0.25f};
    for (int layer = 0; layer < 3; ++layer)
        for (int i = 0; i < 3; ++i) {
            const auto& p = cloud[static_cast<std::size_t>(3 * layer + i)].position;
            EXPECT_FLOAT_EQ(p.x, xs[i]) << layer << " " << i;
            EXPECT_FLOAT_EQ(p.y, 2.0f * xs[i]) << layer << " " << i;
            EXPECT_FLOAT_EQ(p.z, zs[layer]) << layer << " " << i;
            // Unlike the points of the first cloud, which carry at least two vectors each, the
            // profile's points carry none.
            EXPECT_TRUE(cloud[static_cast<std::size_t>(3 * layer + i)].vectors.empty());
        }
}

TEST_F(WithLoggingService, ErrorsNameTheirCause) {
    const SmallScan small(18);
    const auto data = small.recording->sensorData();
    // Held for the whole test, so that no case below fails for want of access to the scan.
    const auto access = small.scan()->acquireAccess();
    EXPECT_INTERNAL_ERROR(calculateRoughSystemCalibration(nullptr, data, nullptr, nullptr), "No scan provided.");
    EXPECT_INTERNAL_ERROR(calculateRoughSystemCalibration(small.scan(), nullptr, nullptr, nullptr),
                          "No sensor data provided.");
    {
        // Limited to this block, so the zero does not reach the later cases.
        const ambula_test::ScopedAmbulaOptions zero;
        setOption("Trajectory3D_NumVerticalPointsPerScanline", 0);
        EXPECT_INTERNAL_ERROR(calculateRoughSystemCalibration(small.scan(), data, nullptr, nullptr),
                              "The option \"Trajectory3D_NumVerticalPointsPerScanline\" must be positive.");
    }
    SensorData withoutSweeps = *data;
    withoutSweeps.rangefinderSensors.erase("scan");
    // A missing sensor is not turned into an internal error: the failed map lookup comes through
    // with its own text.
    EXPECT_EQ(ambula_test::outOfRangeText([&] {
                  calculateRoughSystemCalibration(small.scan(), std::make_shared<const SensorData>(withoutSweeps),
                                                  nullptr, nullptr);
              }),
              "invalid unordered_map<K, T> key");
    const auto failure = ambula_test::captureInternalError([&] {
        // Binds no service for this one call; the binding ends while the exception leaves the
        // lambda, and the fixture's service is in place for the cases after it.
        const mapping::testing::ScopedService none(nullptr);
        calculateRoughSystemCalibration(small.scan(), data, nullptr, nullptr);
    });
    EXPECT_EQ(ambula_test::utf8(failure.getDesc()), "No mapping service available.");
    // The position, function and file carried by the error are part of the expectation, so this
    // test has to follow any change in what the library reports.
    EXPECT_EQ(failure.getLine(), 55u);
    EXPECT_EQ(ambula_test::utf8(failure.getFunction()), "Ux::Ambula::calculateRoughSystemCalibration");
    EXPECT_EQ(ambula_test::utf8(failure.getFile()), "MobileScannerSystemRoughCalibration");
    {
        // Has the accepted name and differs from the fixture's service only in refusing the
        // options, so the failure can come from nothing else.
        const mapping::testing::ScopedService rejecting(
            std::make_shared<LoggingService>(log_, "Cartographer-Master", false));
        const auto rejected = ambula_test::captureInternalError(
            [&] { calculateRoughSystemCalibration(small.scan(), data, nullptr, nullptr); });
        EXPECT_EQ(ambula_test::utf8(rejected.getDesc()), "Invalid options provided.");
        EXPECT_EQ(rejected.getLine(), 82u);
    }
    {
        // The reverse case: the options are accepted and only the name differs.
        const mapping::testing::ScopedService other(std::make_shared<LoggingService>(log_, "Other-Mapper", true));
        EXPECT_INTERNAL_ERROR(calculateRoughSystemCalibration(small.scan(), data, nullptr, nullptr),
                              "The mapping service's mapper \"Other-Mapper\" offers no scan matcher for the rough "
                              "calibration.");
    }
    // Uses the overload for several scans, with a valid scan first, to show that a null further
    // back in the list is also reported.
    EXPECT_INTERNAL_ERROR(calculateRoughSystemCalibration(std::vector<const IMobileScanData*>{small.scan(), nullptr},
                                                          data, nullptr, nullptr),
                          "No scan provided.");
}

// Cancels before a run's matching (line 232), after the runs (246) and before a scan (264).
TEST_F(WithLoggingService, CancelsAtEachStep) {
    const SmallScan small(18);
    const auto data = small.recording->sensorData();
    // Turns the place of the cancel into a number, which tells the three polls apart. Zero means
    // that nothing was thrown and matches no expected value; exceptions of other types pass
    // through.
    const auto lineOf = [&](const std::function<void()>& f) -> unsigned {
        try {
            f();
        } catch (const Ux::Ambula::CancelException& e) {
            EXPECT_EQ(ambula_test::utf8(e.getFunction()), "Ux::Ambula::calculateRoughSystemCalibration");
            return e.getLine();
        }
        return 0;
    };
    const auto progress = std::make_shared<ambula_test::RecordingProgress>();
    {
        const auto cancel = std::make_shared<Ux::CancelFlag>();
        // Set before the call, so the first poll already stops it and the matcher is never
        // reached.
        cancel->cancel();
        const auto access = small.scan()->acquireAccess();
        EXPECT_EQ(lineOf([&] { calculateRoughSystemCalibration(small.scan(), data, progress, cancel); }), 232u);
        // Has to be checked before the next call, which runs through to the matcher and fills the
        // log.
        EXPECT_TRUE(log_->first.empty());
        // Without progress no cancel is polled.
        EXPECT_NO_THROW(calculateRoughSystemCalibration(small.scan(), data, nullptr, cancel));
    }
    {
        const auto cancel = std::make_shared<Ux::CancelFlag>();
        // Cancels from inside the match, when the poll ahead of it has already passed, so the poll
        // after the runs is the one that throws.
        log_->onMatch = [&] { cancel->cancel(); };
        const auto access = small.scan()->acquireAccess();
        EXPECT_EQ(lineOf([&] { calculateRoughSystemCalibration(small.scan(), data, progress, cancel); }), 246u);
        // The callback holds a reference to this block's cancel flag, so it must be removed before
        // the flag goes out of scope.
        log_->onMatch = nullptr;
    }
    {
        const auto cancel = std::make_shared<Ux::CancelFlag>();
        cancel->cancel();
        // The overload for several scans polls ahead of the scan itself, so a flag already set
        // ends it there and not at the poll before the matching.
        EXPECT_EQ(lineOf([&] {
                      calculateRoughSystemCalibration(std::vector<const IMobileScanData*>{small.scan()}, data, progress,
                                                      cancel);
                  }),
                  264u);
    }
}

TEST(ScanMatchingRoughCalibration, DebugFolderKeepsEveryUserFile) {
    ambula_test::FrameworkStateGuard guard;
    const ambula_test::ScratchFolder scratch("rough-debug");
    namespace fs = std::filesystem;
    const fs::path folder = scratch.path() / "out";
    const fs::path elsewhere = scratch.path() / "elsewhere";
    fs::create_directories(folder / "mine");
    fs::create_directories(elsewhere);
    std::ofstream(folder / "notes.txt") << "user";
    std::ofstream(folder / "mine" / "data.txt") << "user";
    std::ofstream(elsewhere / "target.txt") << "user";
    // A link to a folder outside: a cleanup that followed it would delete target.txt, whose
    // survival is checked below.
    fs::create_directory_symlink(elsewhere, folder / "link");
    const Kv_1_1::String text(folder.string().c_str());
    // The first call creates the subfolder; the second must recognise it as the library's own and
    // return the path again. Each pass writes the file anew after the call, so it exists when the
    // loop ends.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(prepareRoughCalibrationDebugFolder(text), folder.string());
        ASSERT_TRUE(fs::is_directory(folder / "fastMatcher"));
        std::ofstream(folder / "fastMatcher" / "match-0000.txt") << "ours";
    }
    // The library's own subfolder is emptied at every call, everything else stays.
    EXPECT_TRUE(fs::exists(folder / "fastMatcher" / "match-0000.txt"));
    // The third call is the one that shows the emptying: the file written in the last pass must be
    // gone, while the user's files and the link remain.
    prepareRoughCalibrationDebugFolder(text);
    EXPECT_FALSE(fs::exists(folder / "fastMatcher" / "match-0000.txt"));
    for (const fs::path& kept : {folder / "notes.txt", folder / "mine" / "data.txt", elsewhere / "target.txt"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(folder / "link"));

    // A user's own "fastMatcher" is neither emptied nor used.
    const fs::path second = scratch.path() / "second";
    // This subfolder exists before the library has ever used the folder, so it counts as the
    // user's. The empty result means that no debug output is written.
    fs::create_directories(second / "fastMatcher");
    std::ofstream(second / "fastMatcher" / "keep.txt") << "user";
    EXPECT_EQ(prepareRoughCalibrationDebugFolder(Kv_1_1::String(second.string().c_str())), "");
    EXPECT_TRUE(fs::exists(second / "fastMatcher" / "keep.txt"));

    // One character, a root and a file: no debug output.
    EXPECT_EQ(prepareRoughCalibrationDebugFolder(Kv_1_1::String("x")), "");
    EXPECT_EQ(prepareRoughCalibrationDebugFolder(Kv_1_1::String("//")), "");
    // The path exists but is a regular file, so it cannot hold a subfolder.
    EXPECT_EQ(prepareRoughCalibrationDebugFolder(Kv_1_1::String((folder / "notes.txt").string().c_str())), "");
    // The one-character name is a relative path; this makes sure the refused call did not create
    // it in the working directory.
    EXPECT_FALSE(fs::exists("x"));
}

}  // namespace

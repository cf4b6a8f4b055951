/*
 * Checks how the 3D options text is derived from a list of scans, and how trajectory segments are
 * fetched through the bound mapping service. The tests parse the text from getOptions3D and
 * compare single members, found by JSON pointer, with figures worked out here or with the engine's
 * own defaults. The scans are fakes with known column angles and start times, so the turning speed
 * and the resolution that follows from it can be calculated by hand. Both the bound service and
 * the ambula options influence the result, so they have to be in place before the call.
 */
#include "ambula/trajectory/TrajectoryCalculator3D.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "FrameworkSupport.h"
#include "RecordingEngine.h"
#include "ScratchFolder.h"
#include "TestScan.h"
#include "TestSupport.h"
#include "engine/SlamService.h"
#include "mapping/Mapper.h"
#include "mapping/testing/ScopedService.h"
#include "ux/PtDataScan.h"

namespace {

using nlohmann::json;
using Ux::Ambula::getOptions3D;

// A scan whose head turns by `step` radians per column, columns 40 ms apart, at `rpm`.
// The remaining scan operations are the empty ones of the shared test scan.
class TurningScan : public ambula_test::TestScan {
public:
    // With the defaults below, neighbouring columns are 0.0251327 rad and 0.04 s apart, which is a
    // turning speed of about 0.628 rad/s.
    int columns = 100;
    double step = 0.0251327;  // 2 pi / 250
    double rpm = 1500.0;
    bool stationary = false;
    // Times are in ticks of 100 ns, so 400000 ticks are the 40 ms between columns. It is a
    // replaceable function so that a test can supply irregular start times, such as pairs of equal
    // ones.
    std::function<long long(int)> startTime = [](int i) { return 10000000000LL + i * 400000LL; };

    Kv_1_1::String getName() const override { return "turning"; }
    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override {
        return Kv_1_1::makeSmart<Ux::PtDataScan>(10, 2 * columns);
    }
    bool isStationary() const override { return stationary; }
    double getRotationSpeed() const override { return rpm; }
    int getColumnCount() const override { return columns; }
    // The 0.3 rad offset must not matter: the expected speed is built from the step alone, so only
    // differences between columns may enter it.
    double getColumnAngle(int column) const override { return 0.3 + column * step; }
    long long getColumnStartTime(int column) const override { return startTime(column); }
    // A column ends one tick before the next begins: column 0 ends at 10000399999 and column 1
    // starts at 10000400000.
    long long getColumnEndTime(int column) const override { return startTime(column) + 399999; }
};

// Throws when the member is missing, so a lookup also proves presence. The result refers into `d`,
// so a temporary document may be passed only if the value is taken out within the same expression.
const json& at(const json& d, const std::string& pointer) { return d.at(json::json_pointer(pointer)); }

// Pointer prefixes into the options document. The last two are built from `P`, so they have to
// stay below it: constants of one source file are initialised from top to bottom.
const std::string S = "/TrajectoryBuilder/slowRotationTrajectoryBuilder3dOptions";
const std::string P = "/Mapping/poseGraphOptions";
const std::string C = P + "/constraintBuilderOptions";
const std::string O = P + "/optimizationProblemOptions";

// Binds the real engine's service for each test and gives it its own option scope. Tests that need
// another service, or none, bind it locally on top of this one.
class Options3DTest : public ::testing::Test {
protected:
    mapping::testing::ScopedService bound_{mapping::engine::slamService()};
    ambula_test::ScopedAmbulaOptions options_;
};

TEST_F(Options3DTest, ComputedValuesWithTheirTypes) {
    TurningScan stationary;
    stationary.stationary = true;
    // If this scan were used, the resolution would come out 500 times larger, since the rpm
    // divides it and 1500 / 3 = 500.
    stationary.rpm = 3.0;  // ignored: the first moving scan counts
    TurningScan scan;
    const json d = json::parse(getOptions3D({&stationary, &scan}));
    const double q = Ux::Ambula::getColumnAngularSpeedQuantile(&scan);
    EXPECT_NEAR(q, 0.0251327 / 0.04, 1e-9);
    const double omega = 1500.0 * 6.283185307179586 * 0.016666666666666666;
    // With these numbers omega is about 157.08 rad/s, the quotient is 0.4 and h is about 0.251.
    // The table compares doubles for equality, so the factors and their order count: dividing by
    // 60 instead of multiplying by 0.01666 could change the last bit.
    const double h = (62.83185307179586 / omega) * q;
    struct Case {
        std::string path;
        json::value_t type;
        json value;
    };
    // From h of about 0.251 follow a voxel filter resolution of about 0.084 and a truncation
    // distance of about 1.005.
    const Case cases[] = {
        {S + "/submapsOptions/highResolution", json::value_t::number_float, h},
        {S + "/voxelFilterResolution", json::value_t::number_float, h * 0.3333333333333333},
        {S + "/submapsOptions/rangeDataInserterOptionsHighResolution/tsdfRangeDataInserter/truncationDistance",
         json::value_t::number_float, h * 4.0},
        {S + "/submapsOptions/numRangeData", json::value_t::number_integer, 27},
        {P + "/optimizeEveryNNodes", json::value_t::number_integer, 36},
        {"/Mapping/numBackgroundThreads", json::value_t::number_unsigned,
         static_cast<unsigned>(Ux::Ambula::backgroundThreadCount(std::thread::hardware_concurrency()))},
        {S + "/rangeDataMatchingIterations", json::value_t::number_unsigned, 2u},
        {S + "/tsdf3dMatchingOptions/tsdfFilterOptions/maxAllowedNormalLengthDeviation", json::value_t::number_integer,
         0},
        {S + "/ceresScanMatcherOptions/calculateCostsInDetails", json::value_t::boolean, false},
        {C + "/ceresScanMatcherOptions3d/calculateCostsInDetails", json::value_t::boolean, false},
        {S + "/debugOutputPath", json::value_t::string, ""},
        {P + "/debugOutputPath", json::value_t::string, ""},
        {S + "/submapsOptions/rangeDataInserterOptionsLowResolution/rangeDataInserterType", json::value_t::string,
         "TSDF_MULTIDIR_INSERTER_3D"},
        {O + "/noMovementTranslationWeight", json::value_t::number_float, 1.0e9},
    };
    // In the text an integer carries no sign mark: signed and unsigned members both read back
    // as integers, reals keep their decimal point or exponent.
    const auto kind = [](json::value_t t) {
        // The parser reads a non-negative integer such as 27 as unsigned, while the table lists it
        // as signed. Folding the two together keeps the check on integer against real.
        return t == json::value_t::number_unsigned ? json::value_t::number_integer : t;
    };
    for (const Case& c : cases) {
        const json& v = at(d, c.path);
        // The type needs its own check because JSON numbers compare by value across types: 27 and
        // 27.0 are equal.
        EXPECT_EQ(kind(v.type()), kind(c.type)) << c.path;
        EXPECT_EQ(v, c.value) << c.path;
    }
    // The member appears only once the fast matcher's debug option is on, which
    // ShortFolderAndFastMatcherFolder checks.
    EXPECT_FALSE(d.contains(json::json_pointer(C + "/fastCorrelativeScanMatcherOptions3d/debugOutputFolder")));
    // The document passes the engine's check.
    EXPECT_TRUE(mapping::Mapper::checkOptions(d.dump()));
}

TEST_F(Options3DTest, WeightsAndCopiesInOrder) {
    TurningScan scan;
    const json defaults = json::parse(mapping::Mapper::getOptions("3D"));
    const json d = json::parse(getOptions3D({&scan}));
    // The expected weights start from the engine's defaults rather than fixed numbers, so the test
    // still holds when those defaults change.
    const double W = at(defaults, C + "/loopClosureTranslationWeight").get<double>();
    // The intra-submap weights must take the default matcher weights before those are overwritten
    // with the loop closure ones further down. Copied in the other order, the translation weight
    // here would be W.
    EXPECT_EQ(at(d, C + "/intraSubmapTranslationWeight"), at(defaults, P + "/matcherTranslationWeight"));
    EXPECT_EQ(at(d, C + "/intraSubmapRotationWeight"), at(defaults, P + "/matcherRotationWeight"));
    EXPECT_DOUBLE_EQ(at(d, C + "/loopClosureRotationWeight").get<double>(), W * 0.10000006666678668);
    EXPECT_DOUBLE_EQ(at(d, O + "/huberScale").get<double>(), W * 0.2);
    EXPECT_EQ(at(d, O + "/huberScaleIntraSubmap"), at(d, O + "/huberScale"));
    EXPECT_EQ(at(d, O + "/huberScaleSubmapToSubmap"), at(d, O + "/huberScale"));
    // By now the matcher weights are the loop closure weights, no longer the defaults read above.
    EXPECT_EQ(at(d, P + "/matcherTranslationWeight").get<double>(), W);
    EXPECT_EQ(at(d, P + "/matcherRotationWeight"), at(d, C + "/loopClosureRotationWeight"));
    EXPECT_EQ(at(d, C + "/submapLoopClosureRotationWeight"), at(d, C + "/loopClosureRotationWeight"));
    EXPECT_DOUBLE_EQ(at(d, C + "/chunkToSubmapWeightRotation").get<double>(),
                     2.0 * at(d, C + "/loopClosureRotationWeight").get<double>());
    EXPECT_DOUBLE_EQ(at(d, C + "/chunkToSubmapWeightTranslation").get<double>(), 2.0 * W);
    // The builder's member alone.
    EXPECT_EQ(json::parse(Ux::Ambula::getTrajectoryBuilderOptions3D({&scan})), d["TrajectoryBuilder"]);
}

// Two hardware threads are left free, but the count never drops below one: 16 gives 14, 4 gives 2
// and 3 gives 1. Zero matters because hardware_concurrency may return it when the number is
// unknown, and an unsigned 0 - 2 would wrap to a huge value.
TEST(Options3DThreads, BackgroundThreads) {
    struct Case {
        unsigned hardware;
        int threads;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 1}, Case{4, 2}, Case{16, 14}})
        EXPECT_EQ(Ux::Ambula::backgroundThreadCount(c.hardware), c.threads) << c.hardware;
}

TEST_F(Options3DTest, DegenerateScansGiveValuesTheEngineRejects) {
    TurningScan still;
    // Zero rpm makes omega 0 and the resolution infinite. JSON has no infinity, so the member
    // reads back as null, and the engine's check then refuses the document.
    still.rpm = 0.0;
    const json d = json::parse(getOptions3D({&still}));
    EXPECT_TRUE(at(d, S + "/submapsOptions/highResolution").is_null());
    EXPECT_FALSE(mapping::Mapper::checkOptions(d.dump()));
    // One column: q = 0, and everything from h is 0.
    TurningScan single;
    single.columns = 1;
    EXPECT_EQ(at(json::parse(getOptions3D({&single})), S + "/submapsOptions/highResolution").get<double>(), 0.0);
    // Equal start times are skipped, not infinite.
    TurningScan twins;
    // Integer division pairs the columns: 0 and 1 start together, 2 and 3 start 400000 ticks
    // later. Every second time difference is therefore 0 and would give an infinite speed if it
    // were divided by.
    twins.startTime = [](int i) { return 10000000000LL + (i / 2) * 400000LL; };
    EXPECT_TRUE(std::isfinite(Ux::Ambula::getColumnAngularSpeedQuantile(&twins)));
}

// An empty list and a list of stationary scans end in the same error, because neither holds a
// moving scan.
TEST_F(Options3DTest, Failures) {
    EXPECT_INTERNAL_ERROR(getOptions3D({}), "No mobile scan avaialble.");
    TurningScan stationary;
    stationary.stationary = true;
    EXPECT_INTERNAL_ERROR(getOptions3D({&stationary}), "No mobile scan avaialble.");
    {
        const mapping::testing::ScopedService none(nullptr);
        // The list holds only a stationary scan, yet the missing service is what gets reported, so
        // the service is checked before the scans.
        EXPECT_INTERNAL_ERROR(getOptions3D({&stationary}), "No mapping service available.");
    }
    auto other = std::make_shared<ambula_test::RecordingService>();
    other->script().name = "Other-Mapper";
    const mapping::testing::ScopedService bound(other);
    TurningScan scan;
    // A moving scan is passed here so that the error can only come from the mapper's name.
    EXPECT_INTERNAL_ERROR(getOptions3D({&scan}), "Unknown mapper: Other-Mapper");
}

TEST_F(Options3DTest, DebugFolders) {
    ambula_test::ScratchFolder scratch("options3d");
    const std::filesystem::path root = scratch.path() / "graph";
    TurningScan scan;
    // Passing a value to getOption is how these tests set an option; it has to happen before
    // getOptions3D, which picks the folder up from there.
    AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("PoseGraphOutputFolder"), Kv_1_1::String(root.wstring()));
    // A folder of the user's named "local" that was there before, with a file.
    std::filesystem::create_directories(root / "local");
    { std::ofstream(root / "local" / "mine.txt") << "keep"; }
    const json d = json::parse(getOptions3D({&scan}));
    EXPECT_EQ(at(d, S + "/debugOutputPath").get<std::string>(), root.string());
    EXPECT_TRUE(at(d, S + "/ceresScanMatcherOptions/calculateCostsInDetails").get<bool>());
    // "local" was there already and the root with it; the call has to add the other folders
    // without objecting to either.
    for (const char* sub : {"local", "trackingLoss", "constraint", "imu", "fastMatcher"})
        EXPECT_TRUE(std::filesystem::is_directory(root / sub)) << sub;
    EXPECT_TRUE(std::filesystem::exists(root / "Options3D.json"));
    // The file in the folder holds the same document as the returned text.
    EXPECT_EQ(json::parse(std::ifstream(root / "Options3D.json")), d);

    // The library's own folder is emptied on the next call, a link inside goes without its target.
    const std::filesystem::path target = scratch.path() / "target";
    // The target lies outside the output folder, so its file can only disappear if the clean-up
    // follows the link.
    std::filesystem::create_directories(target);
    { std::ofstream(target / "precious.txt") << "x"; }
    { std::ofstream(root / "constraint" / "old.txt") << "old"; }
    std::filesystem::create_directory_symlink(target, root / "constraint" / "link");
    // This has to be the second call: "constraint" exists only because the first one made it,
    // which is what marks it as the library's own, unlike "local".
    getOptions3D({&scan});
    EXPECT_FALSE(std::filesystem::exists(root / "constraint" / "old.txt"));
    // symlink_status looks at the link itself. A plain exists() follows it and would describe the
    // target instead.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "constraint" / "link")));
    EXPECT_TRUE(std::filesystem::exists(target / "precious.txt"));
    // The user's folder keeps its file.
    EXPECT_TRUE(std::filesystem::exists(root / "local" / "mine.txt"));
}

// A one-character folder name still switches on the detailed costs, but no folder is created and
// the constraint builder's path stays empty.
TEST_F(Options3DTest, ShortFolderAndFastMatcherFolder) {
    TurningScan scan;
    AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("PoseGraphOutputFolder"), Kv_1_1::String("x"));
    const json d = json::parse(getOptions3D({&scan}));
    EXPECT_TRUE(at(d, S + "/ceresScanMatcherOptions/calculateCostsInDetails").get<bool>());
    EXPECT_EQ(at(d, C + "/debugOutputPath").get<std::string>(), "");
    EXPECT_FALSE(std::filesystem::exists("x/local"));

    ambula_test::ScopedAmbulaOptions fresh;
    AmbulaOptions::getOption<bool>(Kv_1_1::String("DebugFastCorrelativeMatcher"), true);
    const json e = json::parse(getOptions3D({&scan}));
    // The switch alone adds the member, with an empty value since no output folder is set in this
    // part.
    EXPECT_EQ(at(e, C + "/fastCorrelativeScanMatcherOptions3d/debugOutputFolder"), "");
}

// A missing service and an unreadable state give the same description, so callers cannot tell them
// apart by it.
TEST(TrajectorySegments, MapperErrors) {
    std::stringstream garbage("not a state");
    {
        const mapping::testing::ScopedService none(nullptr);
        EXPECT_INTERNAL_ERROR(Ux::Ambula::getTrajectorySegments(garbage, 0), "Mapper-error");
    }
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    const auto error = ambula_test::captureInternalError([&] { Ux::Ambula::getTrajectorySegments(garbage, 0); });
    EXPECT_EQ(ambula_test::utf8(error.getDesc()), "Mapper-error");
    EXPECT_EQ(ambula_test::utf8(error.getFunction()), "Ux::Ambula::getTrajectorySegments");
}

// The first segment runs backwards, from 3 to 1. It has to come back like that, neither sorted nor
// repaired, and the state text is irrelevant because the recording service answers from its
// script.
TEST(TrajectorySegments, PassedUnchanged) {
    auto engine = std::make_shared<ambula_test::RecordingService>();
    engine->script().restartSegments = {{mapping::Time(3.0), mapping::Time(1.0)},
                                        {mapping::Time(1.0), mapping::Time(2.0)}};
    const mapping::testing::ScopedService bound(engine);
    std::stringstream state("anything");
    const auto segments = Ux::Ambula::getTrajectorySegments(state, 4);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].start.get(), 3.0);
    EXPECT_EQ(segments[1].end.get(), 2.0);
}

}  // namespace

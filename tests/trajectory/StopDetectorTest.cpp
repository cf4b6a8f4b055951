/*
 * Drives the stop detector with synthetic range profiles whose deviation is known in advance, so
 * that measures, cut-offs, stops and error messages can be compared with hand-computed values. The
 * helpers build a stream of profiles that stand or move, the tests set options, and a detector is
 * then constructed from the stream, a time window and the already known anchor sections.
 * Construction does the analysis, so options must be set before it; its outcome is read through
 * addToAnchorSections, getTimeWindowsOfMovement or the text files of printResult. Two private
 * steps, the cut-off estimate and the decision rule, are also called directly with plain tables of
 * values. The expected numbers rest on the default options: 20 profiles per measure, one measure
 * every 4 profiles, 20 measures per decision interval.
 */
#include "ambula/trajectory/StopDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "FrameworkSupport.h"
#include "ScratchFolder.h"
#include "TestSupport.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

// Reaches the detector's private steps for the tables of the cut-off and the decision rule.
class StopDetectorTestAccess {
public:
    // Replaces the detector's own measures by the table, one value every 10 ticks, so value i is
    // at time 10 * i and the anchor sections passed here are in those small ticks. The detector's
    // earlier results no longer belong to its measures afterwards, which is why it is taken by
    // non-const reference.
    static double cutOff(StopDetector& detector, const std::vector<double>& values, const AnchorSections& anchors) {
        detector.measures.clear();
        for (std::size_t i = 0; i < values.size(); ++i)
            detector.measures.push_back({static_cast<long long>(i) * 10, values[i]});
        return detector.determineCutOff(anchors);
    }
    // Leaves the detector unchanged: the values go into a local list with time 0 throughout, so
    // the outcome depends on the values, their number, the cut-off and the detector's options.
    static bool isStationary(const StopDetector& detector, const std::vector<double>& values, double cutOff) {
        std::vector<StopDetector::MeasureOverTime> m;
        for (double v : values) m.push_back({0, v});
        return detector.isStationary(m.begin(), m.end(), cutOff);
    }
};

}  // namespace Ux::Ambula

namespace {

using Ux::Ambula::StopDetector;
using Ux::Ambula::StopDetectorTestAccess;

// Times are integer ticks of 100 ns: 10^10 ticks are 1000 s, and the step of 250000 ticks below is
// 25 ms. The start is well away from zero, so a time can also be placed just before the first
// profile.
const long long kStart = 10000000000LL;  // 1000 s
const long long kStep = 250000;          // 40 Hz
const double kNaN = std::numeric_limits<double>::quiet_NaN();

long long profileTime(int k, long long step = kStep) { return kStart + k * step; }

// Range profiles named "scan" at the given times; point p of profile k lies at
// distance(k, p) along a direction that depends on p.
std::shared_ptr<const SensorData> profiles(const std::vector<long long>& times, std::size_t points,
                                           const std::function<double(int, std::size_t)>& distance) {
    auto data = std::make_shared<SensorData>();
    auto& stream = data->rangefinderSensors["scan"];
    for (std::size_t k = 0; k < times.size(); ++k) {
        std::vector<mapping::TimedRangefinderPoint> ranges(points);
        for (std::size_t p = 0; p < points; ++p) {
            const double angle = 0.01 * static_cast<double>(p);
            const double d = distance(static_cast<int>(k), p);
            // A NaN distance makes both x and y NaN; this is how a test marks a point as invalid
            // in one profile while keeping the number of points equal.
            ranges[p].position = mapping::Vector3<float>(static_cast<float>(d * std::cos(angle)),
                                                         static_cast<float>(d * std::sin(angle)), 0.0f);
        }
        // The stream is keyed by ticks while the profile itself carries seconds, so both are
        // derived from the same entry of the list. A time listed twice would keep just the later
        // profile.
        stream[times[k]] = std::make_shared<const mapping::RangefinderData>(
            mapping::Time(TimeConversion::convertToSeconds(times[k])), mapping::Vector3<double>(), std::move(ranges));
    }
    return data;
}

std::vector<long long> uniformTimes(int count, long long step = kStep) {
    std::vector<long long> times;
    for (int k = 0; k < count; ++k) times.push_back(profileTime(k, step));
    return times;
}

// Standing: every point alternates by +-1 mm from profile to profile, so every measure is
// exactly 1 mm. Moving: the range grows at 1 m/s.
double standing(int k, std::size_t p) { return 5.0 + 0.001 * (((k + static_cast<int>(p)) % 2) == 0 ? 1.0 : -1.0); }
// The 0.025 m per profile equals 1 m/s only at the default step of 25 ms. The part depending on p
// is constant over time and drops out of a point's deviation from its mean. Starting 15 m beyond
// the standing range makes an interval that mixes both kinds deviate far more than the cut-off
// allows.
double moving(int k, std::size_t p) { return 20.0 + 0.025 * k + 0.001 * static_cast<double>(p); }

// Sets options before a detector reads them (the first reader's value holds).
void setOption(const char* key, double value) { AmbulaOptions::getOption<double>(Kv_1_1::String(key), value); }
// The literal picks the overload and with it the option's type: 0 sets an int, 0.0 a double.
void setOption(const char* key, int value) { AmbulaOptions::getOption<int>(Kv_1_1::String(key), value); }

std::vector<TimeWindow> sectionsOf(const AnchorSections& sections) { return {sections.begin(), sections.end()}; }

AnchorSections sections(std::initializer_list<TimeWindow> windows) {
    AnchorSections s;
    for (const TimeWindow& w : windows) s.insertSection(w);
    return s;
}

// GoogleTest builds a new fixture for each test, so the option scope starts afresh every time.
// Tests that need different values per loop pass open a further scope inside the loop, because a
// value once read stays in force within its scope.
class StopDetectorTest : public ::testing::Test {
protected:
    ambula_test::ScopedAmbulaOptions options_;
};

// Constructing Param is what registers the options, so their order in the container is the order
// of reading. That order differs from the order of the field checks: the increment is read fourth,
// after the cut-off and the fraction.
TEST_F(StopDetectorTest, DefaultsAreReadInOrderAndPass) {
    const StopDetector::Param param;
    EXPECT_EQ(param.nrOfScansInMeasureInterval, 20);
    EXPECT_EQ(param.incrementerOfMeasureScans, 4);
    EXPECT_EQ(param.maxCutOff, 0.01);
    EXPECT_EQ(param.fractionRequiredToBeAboveCutoffForMoving, 0.05);
    EXPECT_EQ(param.nMeasurePtsInDecisionInterval, 20u);
    EXPECT_EQ(param.fracOfPtsContainingNansToBeInvalid, 0.75);
    EXPECT_EQ(param.minTimeOfStoppedAnchorSection, 30.0);
    EXPECT_EQ(param.minCutOffTimeAtBorder, 3.0);
    EXPECT_NO_THROW(param.checkConsistency());
    const std::vector<std::wstring> expected = {L"StopDetector_NrOfScansInMeasureInterval",
                                                L"StopDetector_MaxCutOff",
                                                L"StopDetector_FractionRequiredToBeAboveCutoffForMoving",
                                                L"StopDetector_IncrementerOfMeasureScans",
                                                L"StopDetector_NMeasurePtsInDecisionInterval",
                                                L"StopDetector_FracOfPtsContainingNansToBeInvalid",
                                                L"StopDetector_MinTimeOfStoppedAnchorSection",
                                                L"StopDetector_MinCutOffTimeAtBorder"};
    // Stops here on a wrong count, since the loop below turns each index into an attribute token.
    // The equality also shows that reading the parameters registers nothing beyond these eight.
    ASSERT_EQ(options_.attributes().dynamicAttributeCount(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(
            options_.attributes().getAttrName(Ux::AttrContainer::FIRST_DYNAMIC_TOKEN + static_cast<unsigned>(i)).wstr(),
            expected[i])
            << i;
}

// Each case changes a Param that otherwise holds the defaults, mostly placing one value on a limit
// and another just beyond it. Limits that depend on a second field need both changed: the fraction
// must be at least 1/N, so N = 2 needs 0.5, and the border may be at most half the minimum time,
// so 1e-4 s needs a border of 0.
TEST(StopDetectorParam, ConsistencyBounds) {
    struct Case {
        const char* name;
        std::function<void(StopDetector::Param&)> change;
        const char* message;  // nullptr: passes
    };
    // The expected messages also fix the order of the checks. With N = 1 the default fraction 0.05
    // is below 1/N too, yet the message is the one about N; with a minimum time of 0.9e-4 the
    // default border of 3 s is too large as well, yet the minimum time is reported. The NaN cases
    // require checks that reject a value for which every comparison is false.
    const Case cases[] = {
        {"N 2",
         [](auto& p) {
             p.nrOfScansInMeasureInterval = 2;
             p.fractionRequiredToBeAboveCutoffForMoving = 0.5;
         },
         nullptr},
        {"N 1", [](auto& p) { p.nrOfScansInMeasureInterval = 1; }, "NrOfScansInMeasureInterval is too small"},
        {"fraction 1/N", [](auto& p) { p.fractionRequiredToBeAboveCutoffForMoving = 0.05; }, nullptr},
        {"fraction 0.04", [](auto& p) { p.fractionRequiredToBeAboveCutoffForMoving = 0.04; },
         "fractionRequiredToBeAboveCutoffForMoving is too small/large"},
        {"fraction 1", [](auto& p) { p.fractionRequiredToBeAboveCutoffForMoving = 1.0; }, nullptr},
        {"fraction 1.01", [](auto& p) { p.fractionRequiredToBeAboveCutoffForMoving = 1.01; },
         "fractionRequiredToBeAboveCutoffForMoving is too small/large"},
        {"fraction NaN", [](auto& p) { p.fractionRequiredToBeAboveCutoffForMoving = kNaN; },
         "fractionRequiredToBeAboveCutoffForMoving is too small/large"},
        {"maxCutOff 1e-5", [](auto& p) { p.maxCutOff = 1e-5; }, nullptr},
        {"maxCutOff 10", [](auto& p) { p.maxCutOff = 10.0; }, nullptr},
        {"maxCutOff 0.9e-5", [](auto& p) { p.maxCutOff = 0.9e-5; }, "maxCutOff has no sensible value"},
        {"maxCutOff 10.01", [](auto& p) { p.maxCutOff = 10.01; }, "maxCutOff has no sensible value"},
        {"maxCutOff NaN", [](auto& p) { p.maxCutOff = kNaN; }, "maxCutOff has no sensible value"},
        {"inc 1", [](auto& p) { p.incrementerOfMeasureScans = 1; }, nullptr},
        {"inc 0", [](auto& p) { p.incrementerOfMeasureScans = 0; }, "incrementerOfMeasureScans is too small"},
        {"M 2", [](auto& p) { p.nMeasurePtsInDecisionInterval = 2; }, nullptr},
        {"M 1", [](auto& p) { p.nMeasurePtsInDecisionInterval = 1; }, "nMeasurePtsInDecisionInterval is too small"},
        {"M huge", [](auto& p) { p.nMeasurePtsInDecisionInterval = static_cast<std::uint64_t>(-1); }, nullptr},
        {"nan fraction 0.05", [](auto& p) { p.fracOfPtsContainingNansToBeInvalid = 0.05; }, nullptr},
        {"nan fraction 0.04", [](auto& p) { p.fracOfPtsContainingNansToBeInvalid = 0.04; },
         "fracOfPtsContainingNansToBeInvalid has no sensible value"},
        {"nan fraction 1.1", [](auto& p) { p.fracOfPtsContainingNansToBeInvalid = 1.1; },
         "fracOfPtsContainingNansToBeInvalid has no sensible value"},
        {"min time 1e-4",
         [](auto& p) {
             p.minTimeOfStoppedAnchorSection = 1e-4;
             p.minCutOffTimeAtBorder = 0;
         },
         nullptr},
        {"min time 0.9e-4", [](auto& p) { p.minTimeOfStoppedAnchorSection = 0.9e-4; },
         "minTimeOfStoppedAnchorSection is too small"},
        {"border 15", [](auto& p) { p.minCutOffTimeAtBorder = 15.0; }, nullptr},
        {"border 15.0001", [](auto& p) { p.minCutOffTimeAtBorder = 15.0001; },
         "minCutOffTimeAtBorder is larger than half of minTimeOfStoppedAnchorSection"},
    };
    ambula_test::ScopedAmbulaOptions options;
    for (const Case& c : cases) {
        // A new Param per case brings the defaults back, because the changes are made to the
        // object and not to the options.
        StopDetector::Param param;
        c.change(param);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(param.checkConsistency()) << c.name;
        } else {
            EXPECT_INTERNAL_ERROR(param.checkConsistency(), c.message) << c.name;
        }
    }
}

// Moving, then standing for a given number of decision intervals (80 profiles each with the
// defaults), then moving: the measure intervals at the stop's first and last decision
// interval just fit inside the standing profiles.
struct StopRun {
    std::vector<long long> times;
    std::shared_ptr<const SensorData> data;
    int standFrom = 0, standTo = 0;  // standing profiles [standFrom, standTo)
};

StopRun stopRun(int intervalsBefore, int stoppedIntervals, int intervalsAfter, long long step) {
    StopRun run;
    const int total = 80 * (intervalsBefore + stoppedIntervals + intervalsAfter);
    run.times = uniformTimes(total, step);
    // The measure at profile c uses profiles c - 10 to c + 9. With 3 intervals before the stop,
    // its first measure is at 240 and needs 230 to 249, hence the 10 extra standing profiles in
    // front. The measure at 236 still reaches back to 226 and so catches moving profiles, which
    // keeps the previous decision interval moving.
    run.standFrom = 80 * intervalsBefore - 10;
    run.standTo = 80 * (intervalsBefore + stoppedIntervals) + 10;
    const int from = run.standFrom, to = run.standTo;
    run.data = profiles(run.times, 50,
                        [=](int k, std::size_t p) { return k >= from && k < to ? standing(k, p) : moving(k, p); });
    return run;
}

// A border of 3 s is cut from both ends before the length is compared with the minimum of 30 s. A
// stop of 36.0 s leaves exactly 30 s and is dropped; 36.1 s leaves 30.1 s and is kept.
TEST_F(StopDetectorTest, BorderCutKeepsOnlyStopsLongerThanTheMinimum) {
    struct Case {
        double stopSeconds;
        bool kept;
    };
    for (const Case& c : {Case{36.0, false}, Case{36.1, true}}) {
        // 18 decision intervals of 80 profiles span the potential stop.
        const long long step = TimeConversion::convertToIntegerTime(c.stopSeconds / (18 * 80));
        const StopRun run = stopRun(3, 18, 3, step);
        const AnchorSections known = sections({{run.times[run.standFrom], run.times[run.standTo]}});
        const StopDetector detector(run.data, TimeWindow(), known);
        const std::vector<TimeWindow> stops = sectionsOf(detector.addToAnchorSections(AnchorSections()));
        if (!c.kept) {
            EXPECT_TRUE(stops.empty()) << c.stopSeconds;
            continue;
        }
        ASSERT_EQ(stops.size(), 1u) << c.stopSeconds;
        const long long border = TimeConversion::convertToIntegerTime(3.0);
        // The stop begins at the first measure of its first decision interval, profile 3 * 80 =
        // 240, and ends at the first measure of the interval after it, profile 21 * 80 = 1680; the
        // border then moves both inwards.
        EXPECT_EQ(stops[0].start, run.times[240] + border);
        EXPECT_EQ(stops[0].end, run.times[1680] - border);
        // The detected stop joins the known ones.
        EXPECT_EQ(detector.addToAnchorSections(known).size(), 1u);
    }
}

// This run has the 36 s stop that is too short to become an anchor section after the border cut. A
// window inside it still does not count as movement, so this query follows the decision per
// interval and not the list of kept stops.
TEST_F(StopDetectorTest, TimeWindowsOfMovement) {
    const StopRun run = stopRun(3, 18, 3, kStep);
    const AnchorSections known = sections({{run.times[run.standFrom], run.times[run.standTo]}});
    const StopDetector detector(run.data, TimeWindow(), known);
    const TimeWindow inStop(run.times[300], run.times[400]);
    const TimeWindow beforeStop(run.times[100], run.times[200]);
    const TimeWindow acrossBorder(run.times[200], run.times[300]);
    const std::vector<TimeWindow> moving = detector.getTimeWindowsOfMovement(sections({inStop, beforeStop}));
    ASSERT_EQ(moving.size(), 1u);
    EXPECT_EQ(moving[0], beforeStop);
    // A window that lies partly in the stop counts as movement: profiles 200 to 239 belong to a
    // moving decision interval.
    EXPECT_EQ(detector.getTimeWindowsOfMovement(sections({acrossBorder})).size(), 1u);
    EXPECT_TRUE(detector.getTimeWindowsOfMovement(AnchorSections()).empty());
}

TEST_F(StopDetectorTest, DeviationQuantileOfTheMeasureInterval) {
    struct Case {
        int n;
        std::size_t k;
    };
    ambula_test::ScratchFolder folder("stops-k");
    // printResult writes into the current directory under fixed names, so the test works in a
    // scratch folder. Being declared after the folder, this object is destroyed before it.
    ambula_test::CurrentDirectory here(folder.path());
    for (const Case& c : {Case{20, 12}, Case{5, 2}, Case{3, 1}, Case{2, 1}}) {
        ambula_test::ScopedAmbulaOptions options;
        setOption("StopDetector_NrOfScansInMeasureInterval", c.n);
        // The default fraction of 0.05 is below 1/N for the small N and would fail the consistency
        // check; 0.5 is the lowest value that suits N = 2 and fits the others too.
        setOption("StopDetector_FractionRequiredToBeAboveCutoffForMoving", 0.5);
        // A pattern of period N: every measure interval holds each offset once.
        const auto offset = [&](int k) { return 0.01 * ((k % c.n) * (k % c.n)); };
        // The points of a profile share one range, so they have the same deviation and the step
        // that combines points cannot change the result.
        const auto data = profiles(uniformTimes(200), 10, [&](int k, std::size_t) { return 1.0 + offset(k); });
        const AnchorSections known = sections({{profileTime(0), profileTime(100)}});
        StopDetector(data, TimeWindow(), known).printResult();

        std::vector<double> deviations;
        double mean = 0.0;
        for (int j = 0; j < c.n; ++j) mean += offset(j) / c.n;
        for (int j = 0; j < c.n; ++j) deviations.push_back(std::abs(offset(j) - mean));
        std::sort(deviations.begin(), deviations.end());
        std::ifstream in("HokuyoData_NotStoppedMedianOfMedDevOverIntervalForEveryPx.txt");
        double time = 0.0, measure = 0.0;
        int lines = 0;
        while (in >> time >> measure) {
            // The tolerance allows for ranges stored as float and for a measure that has gone
            // through text.
            EXPECT_NEAR(measure, deviations[c.k], 2e-6) << "N " << c.n;
            ++lines;
        }
        // 200 profiles with a measure every 4 give 50 lines. The recording lasts just 5 s, below
        // the 30 s minimum for a stop, so the measures land in this file even when they are under
        // the cut-off. The count also shows that each case replaces the file of the one before.
        EXPECT_EQ(lines, 50) << "N " << c.n;
    }
}

// A measure centred too close to an end of the stream keeps its 20 profiles by shifting them
// inwards instead of using fewer. Measures whose shifted intervals coincide must therefore be
// identical.
TEST_F(StopDetectorTest, MeasureIntervalsAtTheEdgesAreShiftedInside) {
    ambula_test::ScratchFolder folder("stops-edges");
    ambula_test::CurrentDirectory here(folder.path());
    // Profiles 0-19 move, the rest stand: the first measures (centred on 0, 4, 8) all use
    // profiles 0-19, the last ones (centred near the end) the last 20 profiles.
    const auto data =
        profiles(uniformTimes(200), 10, [](int k, std::size_t p) { return k < 20 ? moving(k, p) : standing(k, p); });
    // The known section spans 38 measures, of which only the 8 up to profile 28 touch a moving
    // profile, so their median remains that of standing.
    StopDetector(data, TimeWindow(), sections({{profileTime(0), profileTime(150)}})).printResult();
    std::ifstream in("HokuyoData_NotStoppedMedianOfMedDevOverIntervalForEveryPx.txt");
    std::vector<std::pair<double, double>> rows;
    for (double t, m; in >> t >> m;) rows.emplace_back(t, m);
    ASSERT_EQ(rows.size(), 50u);
    EXPECT_DOUBLE_EQ(rows[0].first, TimeConversion::convertToSeconds(profileTime(0)));
    EXPECT_DOUBLE_EQ(rows[1].first, TimeConversion::convertToSeconds(profileTime(4)));
    EXPECT_EQ(rows[0].second, rows[2].second);  // the same interval, 0-19
    // Over 20 moving profiles the deviations are 0.0125 m, 0.0375 m and so on, each occurring
    // twice; index 12 of the sorted list is 6.5 * 0.025 = 0.1625 m.
    EXPECT_GT(rows[2].second, 0.1);
    EXPECT_NE(rows[3].second, rows[2].second);  // centred on 12: profiles 2-21
    EXPECT_NEAR(rows.back().second, 0.001, 1e-6);
    EXPECT_TRUE(std::filesystem::exists("HokuyoData_StoppedMedianOfMedDevOverIntervalForEveryPx.txt"));
    // The standing profiles are too short a stretch to make a stop, so this file is created but
    // stays empty.
    EXPECT_EQ(std::filesystem::file_size("HokuyoData_StoppedMedianOfMedDevOverIntervalForEveryPx.txt"), 0u);
}

// With 100 points the default share of 0.75 is reached at exactly 75 invalid points. At 74 the
// remaining points still give the standing measure; at 75 the measures are void, the probe window
// counts as movement and no stop is found.
TEST_F(StopDetectorTest, InvalidPointsVoidAMeasureFromTheirShareOn) {
    for (const std::size_t nanPoints : {std::size_t{74}, std::size_t{75}}) {
        ambula_test::ScopedAmbulaOptions options;
        // The 400 profiles last 10 s and could never hold a stop of the default 30 s. The border
        // has to shrink as well, since it may not exceed half the minimum time.
        setOption("StopDetector_MinTimeOfStoppedAnchorSection", 1.0);
        setOption("StopDetector_MinCutOffTimeAtBorder", 0.5);
        const auto data = profiles(uniformTimes(400), 100, [&](int k, std::size_t p) {
            // One bad profile is enough to void a point in every interval that holds it.
            return p < nanPoints && k % 10 == 0 ? kNaN : standing(k, p);
        });
        const AnchorSections known = sections({{profileTime(0), profileTime(100)}});
        const StopDetector detector(data, TimeWindow(), known);
        const TimeWindow probe(profileTime(200), profileTime(250));
        const bool voided = nanPoints == 75;
        EXPECT_EQ(detector.getTimeWindowsOfMovement(sections({probe})).size(), voided ? 1u : 0u) << nanPoints;
        EXPECT_EQ(detector.addToAnchorSections(AnchorSections()).size(), voided ? 0u : 1u) << nanPoints;
    }
}

// Decision intervals take 20 measures each, and a remainder too small for one of its own joins the
// last: 59 measures give 0 to 19 and 20 to 58. The disturbance changes the measures 43 to 48, so
// it makes the whole second interval move and leaves the first untouched.
TEST_F(StopDetectorTest, FiftyNineMeasuresMakeIntervalsOfTwentyAndThirtyNine) {
    setOption("StopDetector_MinTimeOfStoppedAnchorSection", 1e-4);
    setOption("StopDetector_MinCutOffTimeAtBorder", 0.0);
    // 236 profiles: measures at 0, 4, ..., 232. A disturbance around profile 180 (measure 45)
    // lies in the extended last interval only.
    const auto data = profiles(uniformTimes(236), 20, [](int k, std::size_t p) {
        return k >= 178 && k <= 182 ? moving(k, p) : standing(k, p);
    });
    const StopDetector detector(data, TimeWindow(), sections({{profileTime(0), profileTime(100)}}));
    const std::vector<TimeWindow> stops = sectionsOf(detector.addToAnchorSections(AnchorSections()));
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], TimeWindow(profileTime(0) + 40, profileTime(80) - 40));  // border inc * N / 2 ticks
    // The first interval stands and reaches back to the stream's first profile.
    EXPECT_TRUE(detector.getTimeWindowsOfMovement(sections({{profileTime(0), profileTime(80)}})).empty());
    // The profiles 90 to 100 stand still themselves, but they lie in the second interval, whose
    // decision holds for its full length.
    EXPECT_EQ(detector.getTimeWindowsOfMovement(sections({{profileTime(90), profileTime(100)}})).size(), 1u);
}

// The cut-off is 1.2 times the median of the anchored measures, kept between 1e-5 and maxCutOff. A
// median of 0.001 gives 0.0012, 0.05 would give 0.06 and is limited to 0.01, and 0 is raised to
// 1e-5.
TEST_F(StopDetectorTest, CutOffTable) {
    const auto data = profiles(uniformTimes(200), 10, standing);
    StopDetector detector(data, TimeWindow(), sections({{profileTime(0), profileTime(100)}}));
    const AnchorSections all = sections({{0, 1000}});
    struct Case {
        double median;
        double cutOff;
    };
    for (const Case& c : {Case{0.001, 0.0012}, Case{0.05, 0.01}, Case{0.0, 1e-5}}) {
        const std::vector<double> values(20, c.median);
        EXPECT_NEAR(StopDetectorTestAccess::cutOff(detector, values, all), c.cutOff, 1e-15) << c.median;
    }
    // An even run takes the mean of its two middle values.
    std::vector<double> even(20, 0.0);
    for (int i = 0; i < 20; ++i) even[static_cast<std::size_t>(i)] = 0.0001 * (i < 10 ? 1 : 3);
    // The middle values are 0.0001 and 0.0003, so the median is 0.0002 and the cut-off 0.00024.
    EXPECT_NEAR(StopDetectorTestAccess::cutOff(detector, even, all), 1.2 * 0.0002, 1e-15);
    // The run is the first stretch of anchored measures (times 0, 10, ...).
    EXPECT_INTERNAL_ERROR(StopDetectorTestAccess::cutOff(detector, even, sections({{0, 190}})),
                          "Anchor section is too short for estimation of cutoff.");
    // The section from 1 to 9 falls between the measures at 0 and 10 and contains none, which is a
    // different error from a run that is too short. The section ending at 190 above does not count
    // the measure at 190 and so has 19, one fewer than the 20 that pass.
    EXPECT_INTERNAL_ERROR(StopDetectorTestAccess::cutOff(detector, even, sections({{1, 9}})),
                          "No anchor section found.");
}

// With 20 measures and a fraction of 0.05, a single one above the cut-off is enough for movement;
// a measure equal to the cut-off is not above it. One of 39 is a share of only about 0.026 and
// still means movement, so a longer interval does not need a second outlier.
TEST_F(StopDetectorTest, DecisionRuleNeedsFractionOfMeasuresAboveTheCutOff) {
    const auto data = profiles(uniformTimes(200), 10, standing);
    const StopDetector detector(data, TimeWindow(), sections({{profileTime(0), profileTime(100)}}));
    struct Case {
        std::vector<double> values;
        bool stationary;
    };
    std::vector<double> quiet(20, 0.001);
    std::vector<double> oneAbove = quiet;
    oneAbove[7] = 0.00121;
    std::vector<double> atCutOff = quiet;
    atCutOff[7] = 0.0012;
    std::vector<double> long39(39, 0.001);
    long39[38] = 0.5;
    for (const Case& c : {Case{quiet, true}, Case{oneAbove, false}, Case{atCutOff, true}, Case{long39, false}})
        EXPECT_EQ(StopDetectorTestAccess::isStationary(detector, c.values, 0.0012), c.stationary);
}

TEST_F(StopDetectorTest, Failures) {
    const auto good = profiles(uniformTimes(200), 10, standing);
    const AnchorSections known = sections({{profileTime(0), profileTime(100)}});

    EXPECT_THROW(StopDetector(nullptr, TimeWindow(), known), Ux::InternalErrorException);
    EXPECT_INTERNAL_ERROR(StopDetector(std::make_shared<SensorData>(), TimeWindow(), known),
                          "No scan entry in range finder data");
    auto empty = std::make_shared<SensorData>();
    // Indexing creates the entry with no profiles in it, which is a separate case from a missing
    // entry.
    empty->rangefinderSensors["scan"];
    EXPECT_INTERNAL_ERROR(StopDetector(empty, TimeWindow(), known), "Scan entries are empty");
    const auto ragged = profiles(uniformTimes(200), 10, standing);
    {
        // Profile 50 gets 9 points where the others have 10. The window that leaves it out starts
        // at profile 60, so the known section has to move there too and still span at least 20
        // measures.
        auto copy = std::make_shared<SensorData>(*ragged);
        copy->rangefinderSensors["scan"][profileTime(50)] = std::make_shared<const mapping::RangefinderData>(
            mapping::Time(0.0), mapping::Vector3<double>(), std::vector<mapping::TimedRangefinderPoint>(9));
        EXPECT_INTERNAL_ERROR(StopDetector(copy, TimeWindow(), known), "One scan is missing some scan points.");
        // Outside the window the odd profile is not read.
        EXPECT_NO_THROW(StopDetector(copy, TimeWindow(profileTime(60), profileTime(200)),
                                     sections({{profileTime(60), profileTime(150)}})));
    }
    // Fewer profiles in the window than one measure interval, none included.
    for (const TimeWindow& w :
         {TimeWindow(profileTime(0), profileTime(19)), TimeWindow(profileTime(500), profileTime(600)),
          TimeWindow(profileTime(50), profileTime(10))}) {
        // The second window starts after the last profile, 199, and the third ends before it
        // begins.
        EXPECT_THROW(StopDetector(good, w, known), Ux::InternalErrorException);
    }
    // Starting one tick early and ending after the data, the section covers the whole recording
    // and leaves no profile outside an anchor section.
    EXPECT_INTERNAL_ERROR(StopDetector(good, TimeWindow(), sections({{profileTime(0) - 1, profileTime(300)}})),
                          "All Hokuyo points are in an anchor section.");
    EXPECT_INTERNAL_ERROR(StopDetector(good, TimeWindow(), AnchorSections()),
                          "No anchor section found (required to estimate cutoff in StopDetector)");
    // A section wholly outside the recording counts the same as having none.
    EXPECT_INTERNAL_ERROR(StopDetector(good, TimeWindow(), sections({{profileTime(300), profileTime(400)}})),
                          "No anchor section found (required to estimate cutoff in StopDetector)");
    // This section does overlap the recording, so it passes the earlier check, but it lies between
    // two profiles and holds no measure; the cut-off estimate then reports it.
    EXPECT_INTERNAL_ERROR(StopDetector(good, TimeWindow(), sections({{profileTime(5) + 1, profileTime(5) + 2}})),
                          "No anchor section found.");
    // The measures at profiles 0 to 36 are only 10, half of what the cut-off estimate needs.
    EXPECT_INTERNAL_ERROR(StopDetector(good, TimeWindow(), sections({{profileTime(0), profileTime(40)}})),
                          "Anchor section is too short for estimation of cutoff.");
}

// The option is set as an int but kept unsigned, so -1 becomes a huge count. The consistency check
// has only a lower limit for it and passes; the construction then fails because 50 measures cannot
// fill such an interval.
TEST_F(StopDetectorTest, NegativeDecisionIntervalIsTooLongForAnyRun) {
    setOption("StopDetector_NMeasurePtsInDecisionInterval", -1);
    EXPECT_NO_THROW(StopDetector::Param().checkConsistency());
    EXPECT_INTERNAL_ERROR(StopDetector(profiles(uniformTimes(200), 10, standing), TimeWindow(),
                                       sections({{profileTime(0), profileTime(100)}})),
                          "Not enough points to perform stop detection.");
}

// The constructor checks the options it has read by itself, so a caller gets the consistency
// message without calling checkConsistency first.
TEST_F(StopDetectorTest, InconsistentOptionsStopTheConstruction) {
    setOption("StopDetector_IncrementerOfMeasureScans", 0);
    EXPECT_INTERNAL_ERROR(StopDetector(profiles(uniformTimes(200), 10, standing), TimeWindow(),
                                       sections({{profileTime(0), profileTime(100)}})),
                          "incrementerOfMeasureScans is too small");
}

}  // namespace

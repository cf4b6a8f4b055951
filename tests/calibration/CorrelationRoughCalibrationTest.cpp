/*
 * Checks the rough calibration's building blocks on small hand-made inputs: the peak finder, the
 * choice of yaw and height from correlation matrices, the binned medians, and the extraction of
 * line LIDAR distances and scanner points. The helpers build sweeps and scan grids whose right
 * answers can be worked out by hand, and Peer opens the private steps to the tests. NaN stands for
 * a miss in the input and for a bin without a value in the results. Internal errors are compared
 * by message text, so rewording a message breaks a test. Tests that extract points from scans open
 * a ScopedAmbulaOptions first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "CalibrationGridScan.h"
#include "CorrelationRoughCalibrationTestPeer.h"
#include "FrameworkSupport.h"
#include "TestSupport.h"
#include "ambula/foundation/Exceptions.h"
#include "data/TimeConversion.h"

namespace {

using Ux::Ambula::CorrelationRoughCalibrationTestPeer;
using Calibration = Ux::Ambula::CorrelationBasedMobileScannerRoughSystemCalibration;
using Peer = CorrelationRoughCalibrationTestPeer;
using Point = Calibration::HorizontalPoint;
constexpr double kDeg = M_PI / 180.0;
// Marks a beam without an echo. One NaN coordinate is enough to make a point unusable, as with
// {kNan, 0, 0} in the resolution test.
const float kNan = std::numeric_limits<float>::quiet_NaN();

// Builds one line LIDAR sweep with its origin at zero. The time is also the key under which
// callers file the sweep in RangeData, so both must be given the same value.
std::shared_ptr<const mapping::RangefinderData> sweep(long long time, const std::vector<Eigen::Vector3f>& points) {
    std::vector<mapping::TimedRangefinderPoint> ranges;
    for (const Eigen::Vector3f& p : points) {
        mapping::TimedRangefinderPoint r;
        r.position = {p.x(), p.y(), p.z()};
        ranges.push_back(r);
    }
    return std::make_shared<const mapping::RangefinderData>(mapping::Time(TimeConversion::convertToSeconds(time)),
                                                            mapping::Vector3<double>(0, 0, 0), std::move(ranges));
}

// A sweep with one point per degree at this range.
std::shared_ptr<const mapping::RangefinderData> circle(long long time, float range) {
    // Point k lies at k degrees, so the first pair of points yields a resolution of about one
    // degree and the sweep fills the whole turn.
    std::vector<Eigen::Vector3f> points;
    for (int k = 0; k < 360; ++k) points.emplace_back(range * std::cos(k * kDeg), range * std::sin(k * kDeg), 0.0f);
    return sweep(time, points);
}

// Both sweeps see 5.0 in all directions, so a prediction between the times 1000000 and 2000000 is
// 5.0 whatever the yaw. Points stamped 1500000 lie midway and have a sweep on either side.
Calibration::RangeData twoCircles() { return {{1000000, circle(1000000, 5.0f)}, {2000000, circle(2000000, 5.0f)}}; }

// --- peak finder ---

TEST(FindPeaks, TableOfCurves) {
    // withEnds and withoutEnds are the expected indices when the first and last sample may or may
    // not count as peaks.
    struct Case {
        std::vector<float> samples;
        std::vector<int> withEnds, withoutEnds;
    };
    // With no prominence given, a second peak must stand out clearly: in {0, 10, 7, 9.5, 0} the
    // rise of 2.5 from 7 is not enough at a range of 10. A plateau is reported by its first
    // sample, so {3, 3, 1, 3, 3} gives 0 and 3. Monotone curves, flat curves and two samples give
    // no peak even when ends count.
    const std::vector<Case> cases = {
        {{0, 5, 0, 5, 0}, {1, 3}, {1, 3}},
        {{5, 0, 5, 0, 5}, {0, 2, 4}, {2}},
        {{0, 10, 9, 9.5, 0}, {1}, {1}},
        {{0, 10, 7, 9.5, 0}, {1}, {1}},
        {{1, 0, 2}, {0, 2}, {}},
        {{0, 2, 1, 3, 2, 4}, {5}, {}},
        {{3, 3, 1, 3, 3}, {0, 3}, {3}},
        {{1, 2, 3, 4}, {}, {}},
        {{1, 1, 1}, {}, {}},
        {{0, 1}, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ux::Ambula::findPeaks(c.samples, nullptr, true), c.withEnds) << ::testing::PrintToString(c.samples);
        EXPECT_EQ(Ux::Ambula::findPeaks(c.samples, nullptr, false), c.withoutEnds)
            << ::testing::PrintToString(c.samples);
        // The float and double overloads must agree on the whole table.
        const std::vector<double> asDouble(c.samples.begin(), c.samples.end());
        EXPECT_EQ(Ux::Ambula::findPeaks(asDouble, nullptr, true), c.withEnds);
    }
    // The second peak rises 0.5 from the dip at 9, which exceeds an explicit prominence of 0.1, so
    // index 3 now joins index 1.
    const float prominence = 0.1f;
    EXPECT_EQ(Ux::Ambula::findPeaks(std::vector<float>{0, 10, 9, 9.5, 0}, &prominence, true), (std::vector<int>{1, 3}));
    const double prominenceD = 0.1;
    EXPECT_EQ(Ux::Ambula::findPeaks(std::vector<double>{0, 10, 9, 9.5, 0}, &prominenceD, false),
              (std::vector<int>{1, 3}));
}

// Two samples are the least accepted length; {0, 1} in the table above returns an empty list
// instead of throwing.
TEST(FindPeaks, FewerThanTwoSamplesAreALengthError) {
    EXPECT_THROW(Ux::Ambula::findPeaks(std::vector<float>{1.0f}, nullptr, true), std::length_error);
    EXPECT_THROW(Ux::Ambula::findPeaks(std::vector<float>{}, nullptr, true), std::length_error);
    EXPECT_THROW(Ux::Ambula::findPeaks(std::vector<double>{2.0}, nullptr, false), std::length_error);
}

// --- peaks of the correlation matrices ---

// One row per matrix: each column's score is its one entry.
cv::Mat scores(const std::vector<double>& values) {
    // With a single row the median of a column is the entry itself, which lets a test write the
    // score curve directly. The type must be CV_64F to match the at<double> access.
    cv::Mat m(1, static_cast<int>(values.size()), CV_64F);
    for (std::size_t c = 0; c < values.size(); ++c) m.at<double>(0, static_cast<int>(c)) = values[c];
    return m;
}

TEST(CorrelationPeaks, MinimaWithinOneAndAHalfTimesTheBestAreKept) {
    // Column c stands for the yaw c * step, so a minimum in column 3 is expected at 0.03.
    const double step = 0.01;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> scores;
        std::vector<std::pair<int, double>> expected;  // column, score
    };
    // The best score is 1, which puts the limit at 1.5: the minimum of 2 is dropped and the one of
    // 1.4 stays.
    for (const Case& c : {Case{{3, 1, 3, 2, 3}, {{1, 1.0}}}, Case{{3, 1, 3, 1.4, 3}, {{1, 1.0}, {3, 1.4}}},
                          // A column without finite entries scores as the worst column, not as 0.
                          Case{{3, nan, 3, 1, 3}, {{3, 1.0}}}}) {
        const Calibration::PeakMap peaks = Peer::peaks(step, {{0.4, scores(c.scores)}});
        ASSERT_EQ(peaks.size(), 1u);
        const std::vector<Calibration::MedianPeak>& kept = peaks.at(0.4);
        ASSERT_EQ(kept.size(), c.expected.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_DOUBLE_EQ(kept[i].angle, c.expected[i].first * step);
            EXPECT_DOUBLE_EQ(kept[i].median, c.expected[i].second);
        }
    }
    // The lowest score sits in the first column and the curve only rises from there, so there is
    // no minimum between neighbours to report.
    EXPECT_INTERNAL_ERROR(Peer::peaks(step, {{0.4, scores({1, 2, 3, 4, 5})}}), "No peaks found.");
    // With no finite entry in the whole matrix there is no worst column to borrow a score from,
    // and the same error results.
    EXPECT_INTERNAL_ERROR(Peer::peaks(step, {{0.4, scores({nan, nan, nan})}}), "No peaks found.");
    // The median of a column: the lower middle of its finite values.
    cv::Mat m(4, 3, CV_64F, cv::Scalar(5.0));
    // Beside the NaN the finite values 1, 2 and 3 remain, so column 1 scores 2. Its neighbours
    // stay at 5, which makes it a minimum.
    m.at<double>(0, 1) = 1.0;
    m.at<double>(1, 1) = 2.0;
    m.at<double>(2, 1) = 3.0;
    m.at<double>(3, 1) = nan;
    const Calibration::PeakMap p = Peer::peaks(step, {{0.5, m}});
    EXPECT_DOUBLE_EQ(p.at(0.5).front().median, 2.0);
}

// getBestPeak takes the peak with the lowest median over all offsets, then counts the offsets that
// have some peak within the tolerance of its yaw. If any offset lacks one, it fails and reports
// the fraction that agreed.
TEST(CorrelationPeaks, BestPeakNeedsEveryOffsetToAgree) {
    using MP = Calibration::MedianPeak;
    // Equal medians: the smaller offset wins.
    auto best = Calibration::getBestPeak({{0.4, {MP{0.3, 0.01}}}, {0.5, {MP{0.31, 0.01}}}}, 0.05);
    // Both offsets hold a median of 0.01, and their yaws are 0.01 apart, well within the tolerance
    // of 0.05.
    EXPECT_DOUBLE_EQ(best.zOffset, 0.4);
    EXPECT_DOUBLE_EQ(best.yaw, 0.3);
    // The best median decides; the others only need a peak near its yaw.
    best = Calibration::getBestPeak({{0.4, {MP{0.3, 0.02}, MP{1.02, 0.03}}}, {0.5, {MP{1.0, 0.005}, MP{0.32, 0.007}}}},
                                    0.05);
    // The lowest median is 0.005 at yaw 1.0. Offset 0.4 agrees through its peak at 1.02, although
    // that is the poorer of its two.
    EXPECT_DOUBLE_EQ(best.zOffset, 0.5);
    EXPECT_DOUBLE_EQ(best.yaw, 1.0);
    // Here the later offset has the lower median, so the smaller offset is preferred in a tie but
    // not otherwise.
    best = Calibration::getBestPeak({{0.4, {MP{0.3, 0.02}}}, {0.5, {MP{0.32, 0.005}}}}, 0.05);
    EXPECT_DOUBLE_EQ(best.zOffset, 0.5);
    // Across the seam: 0.05 and 6.25 rad are 0.083 rad apart.
    best = Calibration::getBestPeak({{0.4, {MP{0.05, 0.01}}}, {0.5, {MP{6.25, 0.02}}}}, 0.1);
    // A plain difference of 6.2 would exceed the tolerance of 0.1; the yaws have to be compared
    // around the circle.
    EXPECT_DOUBLE_EQ(best.yaw, 0.05);
    // One offset is always stable with a positive tolerance, never with 0.
    EXPECT_DOUBLE_EQ(Calibration::getBestPeak({{0.4, {MP{2.0, 0.01}}}}, 1e-9).yaw, 2.0);
    // The peak is at distance 0 from itself, and the comparison is strict, so with tolerance 0
    // even its own offset does not count and the fraction is 0.
    EXPECT_INTERNAL_ERROR(Calibration::getBestPeak({{0.4, {MP{2.0, 0.01}}}}, 0.0), "Peaks too unstable: 0");
    // The best yaw is 1.0. The peak at 1.01 agrees and the one at 2.0 does not, so two of three
    // offsets are stable.
    EXPECT_INTERNAL_ERROR(
        Calibration::getBestPeak({{0.3, {MP{1.0, 0.01}}}, {0.4, {MP{1.01, 0.02}}}, {0.5, {MP{2.0, 0.02}}}}, 0.05),
        "Peaks too unstable: 0.6666666666666666");
    // No offsets at all and an offset with an empty peak list are separate errors; the second is
    // raised even though the other offset has a peak.
    EXPECT_INTERNAL_ERROR(Calibration::getBestPeak({}, 0.1), "No peaks provided.");
    EXPECT_INTERNAL_ERROR(Calibration::getBestPeak({{0.4, {MP{1.0, 0.01}}}, {0.5, {}}}, 0.1),
                          "Must detect a peak for every z offset.");
}

// --- bins and correlations ---

TEST(CorrelationBins, MediansOnTheResidualGridNeedThreeResiduals) {
    // A residual is the change in scanner distance between two points compared with the change in
    // the predicted line LIDAR distance. On the circles the second part is zero.
    const Calibration c = Peer::fromSweeps(twoCircles());
    // Constant line-LIDAR distances: the residuals are the scanner's differences alone.
    std::vector<Point> points;
    // All points share the angle 0.1, so with a step of 1 they land in bin 0. Four points at pixel
    // distance 1 give three residuals, the fewest that yield a median.
    for (const double d : {1.0, 1.00019, 1.0003, 1.00045}) points.push_back(Point{0.1, d, 1500000});
    std::vector<double> column = Peer::pixelColumn(c, 0.0, 1.0, 1, points);
    ASSERT_EQ(column.size(), 7u);  // 1 + trunc(2 pi / 1)
    // 0.00019, 0.00011 and 0.00015 all fall into bin 1 of the 0.0001 grid.
    EXPECT_NEAR(column[0], 0.0001, 1e-15);
    // Bins that received no residual hold NaN rather than 0, since 0 would look like a perfect
    // match.
    for (std::size_t b = 1; b < column.size(); ++b) EXPECT_TRUE(std::isnan(column[b]));
    points.pop_back();  // two residuals: no median
    column = Peer::pixelColumn(c, 0.0, 1.0, 1, points);
    EXPECT_TRUE(std::isnan(column[0]));
    // A pixel distance beyond the points: nothing at all.
    column = Peer::pixelColumn(c, 0.0, 1.0, 10, points);
    for (const double v : column) EXPECT_TRUE(std::isnan(v));
}

// Of an even number of values both medians take the lower middle one: residual grid bins
// 1, 1, 2, 3 give bin 1; column values 4, 1, 3, 2 give 2.
TEST(CorrelationBins, MediansOfAnEvenCountAreTheLowerMiddle) {
    const Calibration c = Peer::fromSweeps(twoCircles());
    std::vector<Point> points;
    // The neighbouring differences are about 0.00015, 0.00015, 0.00025 and 0.00035. They lie near
    // the middle of their grid bins, so rounding in the subtraction cannot move them to another
    // bin.
    for (const double d : {1.0, 1.00015, 1.0003, 1.00055, 1.0009}) points.push_back(Point{0.1, d, 1500000});
    const std::vector<double> column = Peer::pixelColumn(c, 0.0, 1.0, 1, points);
    EXPECT_NEAR(column[0], 0.0001, 1e-15);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN takes no part, which leaves four values. The upper middle would be 3 and the mean of
    // the two middle ones 2.5, so the expected 2 tells the three rules apart.
    cv::Mat m(5, 3, CV_64F, cv::Scalar(5.0));
    const double values[5] = {4.0, 1.0, nan, 3.0, 2.0};
    for (int r = 0; r < 5; ++r) m.at<double>(r, 1) = values[r];
    const Calibration::PeakMap p = Peer::peaks(0.01, {{0.5, m}});
    EXPECT_DOUBLE_EQ(p.at(0.5).front().median, 2.0);
}

// A candidate pairs a point i with a later step from j to j + 1 whose angles enclose that of i.
// The expected pairs all lie on rising steps, with the lower angle included and the upper one not.
TEST(CorrelationBins, TemporalCandidatesAreThinnedPerBin) {
    const Calibration c = Peer::fromSweeps(twoCircles());
    // Angles of one sequence: bin 0 (0.2, 0.5) holds 13 candidate pairs, bin 1 (1.5) none.
    const std::vector<double> angles = {0.2, 0.2, 1.5, 0.2, 1.5, 1.5, 0.2, 0.2, 1.5, 0.5, 0.2, 1.5};
    std::vector<Point> points;
    for (const double a : angles) points.push_back(Point{a, 3.0, 1500000});
    // Written as (i, j). For example (9, 10) holds because 0.5 lies between the 0.2 of point 10
    // and the 1.5 of point 11.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> all = {
        {0, 1}, {0, 3}, {0, 7}, {0, 10}, {1, 3}, {1, 7}, {1, 10}, {3, 7}, {3, 10}, {6, 7}, {6, 10}, {7, 10}, {9, 10}};
    for (const std::size_t perBin : {0u, 5u, 6u, 13u, 14u}) {
        const std::vector<Calibration::TemporalCorrelation> t = Peer::temporal(c, 1.0, perBin, points);
        // Limits up to 5 switch the thinning off. With 6 the stride is 13 / 6 = 2, which keeps
        // positions 0, 2, ... 12: seven pairs, so perBin is a target and not a strict bound. With
        // 14 the quotient is 0 and has to be raised to 1.
        const std::size_t stride = perBin > 5 ? std::max<std::size_t>(1, 13 / perBin) : 1;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
        for (std::size_t k = 0; k < all.size(); k += stride) expected.push_back(all[k]);
        ASSERT_EQ(t.size(), expected.size()) << perBin;
        for (std::size_t k = 0; k < t.size(); ++k) {
            EXPECT_EQ(t[k].index, expected[k].first);
            EXPECT_EQ(t[k].index0, expected[k].second);
            EXPECT_EQ(t[k].index1, expected[k].second + 1);
            // Linear interpolation in angle: for the pair (9, 10) weight1 is 0.3 / 1.3, about
            // 0.23, and weight0 about 0.77. Points whose angle equals that of j get weight1 = 0.
            const double w1 = (angles[t[k].index] - angles[t[k].index0]) / (angles[t[k].index1] - angles[t[k].index0]);
            EXPECT_DOUBLE_EQ(t[k].weight1, w1);
            EXPECT_DOUBLE_EQ(t[k].weight0, 1.0 - w1);
        }
    }
    EXPECT_EQ(Peer::temporal(c, 1.0, 6, points).size(), 7u);
    // The last point of the sequence never brackets: j + 1 = n.
    const std::vector<Point> two = {Point{0.2, 3.0, 0}, Point{0.2, 3.0, 0}};
    EXPECT_TRUE(Peer::temporal(c, 1.0, 0, two).empty());
}

TEST(CorrelationBins, PredictedDistancesInterpolateInTimeAndAngle) {
    Calibration c = Peer::fromSweeps(twoCircles());
    // Editing the matrix in place makes the sources distinguishable: 5 is the first sweep, 6 the
    // second, and 7 is angle bin 0 in both.
    Calibration::DistanceMatrix& m = Peer::matrix(c);
    m.col(1).setConstant(6.0);
    m.row(0).setConstant(7.0);
    const std::vector<Point> points = {
        Point{1.0, 1.0, 1250000},                // a quarter of the way to the second sweep
        Point{1.0, 1.0, 1000000},                // at the first sweep: a = 0
        Point{1.0, 1.0, 2000000},                // at the last sweep: no later sweep
        Point{1.0, 1.0, 999999},                 // before the first sweep
        Point{2.0 * M_PI - 1e-9, 1.0, 1000000},  // just below 2 pi: wraps onto bin 0
    };
    const std::vector<double> h = Peer::interpolated(c, 0.0, points);
    // At 1.0 rad, far from bin 0, a quarter of the way in time gives 5 + 0.25 * (6 - 5) = 5.25.
    EXPECT_NEAR(h[0], 5.25, 1e-12);
    EXPECT_NEAR(h[1], 5.0, 1e-12);
    // Interpolation needs a sweep at or before the point and one strictly after it. Outside that
    // span the result is NaN, not the nearest sweep's value.
    EXPECT_TRUE(std::isnan(h[2]));
    EXPECT_TRUE(std::isnan(h[3]));
    EXPECT_NEAR(h[4], 7.0, 1e-4);
    // The yaw shifts the look-up: bin 0 lies one degree on.
    EXPECT_NEAR(Peer::interpolated(c, 2.0 * M_PI - 1.0 - 1e-9, {points[1]})[0], 7.0, 1e-4);
}

TEST(CorrelationBins, UnusableStepsAndSizesAreRefusedBeforeAllocating) {
    Calibration c = Peer::fromSweeps(twoCircles());
    // The step and size checks run only when there are points, so one point is planted here; the
    // end of the test clears it to show the difference.
    Peer::points(c)[0.4] = {Point{0.1, 1.0, 1500000}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 4e-7 is positive but still below the accepted resolution. NaN and infinity matter because a
    // plain "less than" check would let both through.
    for (const double step : {0.0, -0.01, 4e-7, nan, std::numeric_limits<double>::infinity()}) {
        EXPECT_INTERNAL_ERROR(c.calculatePixelCorrelations(step, 1), "Angular resolution too small.") << step;
        EXPECT_INTERNAL_ERROR(c.calculateTemporalCorrelations(step, 1), "Angular resolution too small.") << step;
    }
    EXPECT_INTERNAL_ERROR(c.calculatePixelCorrelations(0.01, 0),
                          "Invalid pixel distance value. Must be greater than 0.");
    // 0.0001 rad would ask for 62833 x 62833 doubles (31 GB).
    EXPECT_INTERNAL_ERROR(c.calculatePixelCorrelations(0.0001, 1), "Correlation matrix too large: 62832 x 62832");
    EXPECT_INTERNAL_ERROR(c.calculateTemporalCorrelations(0.0001, 1), "Correlation matrix too large: 62832 x 62832");
    // Without points there is nothing to test.
    Peer::points(c).clear();
    // Both arguments are invalid here, yet the result is an empty map and not an error.
    EXPECT_TRUE(c.calculatePixelCorrelations(0.0, 0).empty());
}

// --- extraction of the line LIDAR's data ---

TEST(CorrelationExtraction, AngularResolutionFromTheFirstFinitePair) {
    // The first sweep misses everything; the resolution comes from the second.
    Calibration::RangeData sweeps = {
        {100, sweep(100, {{kNan, kNan, kNan}, {kNan, kNan, kNan}, {1, 0, 0}})},
        {200, sweep(200, {{kNan, 0, 0}, {2, 0, 0}, {2 * std::cos(0.01f), 2 * std::sin(0.01f), 0}})}};
    const Calibration c = Peer::fromSweeps(sweeps);
    // The lone finite point of the first sweep forms no pair, and the NaN in the second sweep's
    // first point rules out its first pair. The remaining two points are 0.01 rad apart.
    EXPECT_NEAR(Peer::resolution(c), 0.01, 1e-6);
    // 2 pi / 0.01 is 628.3, cut to 628 rows. Each sweep gets a column, numbered from 0 in time
    // order, including the sweep that gave no resolution.
    EXPECT_EQ(c.getScan2DDistances().rows(), 628);
    EXPECT_EQ(c.getScan2DDistances().cols(), 2);
    EXPECT_EQ(Peer::columns(c), (std::map<long long, std::int32_t>{{100, 0}, {200, 1}}));
    // A pair across the 0 / 2 pi seam is one step, not almost a turn (the middle beam of a
    // 270-degree line LIDAR).
    const float a = static_cast<float>(0.5 * kDeg);
    sweeps = {{100, sweep(100, {{kNan, kNan, kNan}, {std::cos(a), -std::sin(a), 0}, {std::cos(a), std::sin(a), 0}})}};
    const Calibration seam = Peer::fromSweeps(sweeps);
    EXPECT_NEAR(Peer::resolution(seam), 1.0 * kDeg, 1e-6);
    // The tolerance of one row is needed because the resolution comes from float coordinates, and
    // a tiny error can move 2 pi / resolution across 360.
    EXPECT_NEAR(static_cast<double>(seam.getScan2DDistances().rows()), 360.0, 1.0);
}

TEST(CorrelationExtraction, ResolutionLimits) {
    // 5e-7 rad is the smallest resolution accepted (it rounds to 1e-6).
    const float above = 5.0000004e-7f, below = 4.9e-7f;
    const Calibration fine = Peer::fromSweeps({{100, sweep(100, {{1, 0, 0}, {1, above, 0}})}});
    // Rounding serves the limit check alone: the stored resolution stays at 5e-7 and is not raised
    // to 1e-6.
    EXPECT_NEAR(Peer::resolution(fine), 5e-7, 1e-12);
    EXPECT_INTERNAL_ERROR(Peer::fromSweeps({{100, sweep(100, {{1, 0, 0}, {1, below, 0}})}}),
                          "Angular resolution too small.");
    // So fine a resolution over many sweeps is a matrix beyond the bound: refused, not allocated.
    Calibration::RangeData many;
    // About 12.6 million rows are accepted for the single sweep above; 100 sweeps multiply that to
    // some 1.26 billion doubles.
    for (long long t = 1; t <= 100; ++t) many[t] = sweep(t, {{1, 0, 0}, {1, above, 0}});
    const std::string message =
        ambula_test::utf8(ambula_test::captureInternalError([&] { Peer::fromSweeps(many); }).getDesc());
    // Only the start of the message is compared, since the exact row count depends on float
    // rounding.
    EXPECT_EQ(message.rfind("Correlation matrix too large: ", 0), 0u) << message;
    EXPECT_INTERNAL_ERROR(Peer::fromSweeps({}), "Range data is empty.");
    // Both points of a pair must come from the same sweep. Here each sweep has just one finite
    // point, and the two are not combined.
    EXPECT_INTERNAL_ERROR(Peer::fromSweeps({{1, sweep(1, {{1, 0, 0}})}, {2, sweep(2, {{kNan, 1, 0}, {1, 1, 0}})}}),
                          "Cannot find valid pair of scan points to determine angular resolution.");
}

TEST(CorrelationExtraction, TheLaterPointOfABinStays) {
    std::vector<Eigen::Vector3f> points;
    for (int k = 0; k < 360; ++k) points.emplace_back(5 * std::cos(k * kDeg), 5 * std::sin(k * kDeg), 0.0f);
    // The angle is about 0.00017 rad, far less than one degree. The new value 6 is farther than
    // the old 5, which shows that order decides and not the shorter distance.
    points.emplace_back(6.0f, 0.001f, 0.0f);  // bin 0 again
    points.emplace_back(kNan, kNan, kNan);    // a miss changes nothing
    const Calibration c = Peer::fromSweeps({{100, sweep(100, points)}});
    EXPECT_NEAR(c.getScan2DDistances()(0, 0), 6.0, 1e-6);
    EXPECT_NEAR(c.getScan2DDistances()(90, 0), 5.0, 1e-6);
}

// --- extraction of the horizontal points ---

// Rows at polar angles 60 ... 120 degrees (1 degree apart), columns 0, 1 (first half) and
// 2, 3 (second half, looking the opposite way).
ambula_test::CalibrationGridScan gridScan(long long timeBase) {
    // The last argument is the seam column, the last one of the first half; columns 2 and 3
    // therefore belong to the second half.
    ambula_test::CalibrationGridScan scan(61, 4, 1);
    for (int r = 0; r < 61; ++r) scan.polar[static_cast<std::size_t>(r)] = (60.0 + r) * kDeg;
    scan.azimuths = {0.1, 0.2, 0.1 + M_PI, 0.2 + M_PI};
    // The time encodes the cell: 100 per column plus the row, which stays below 100. Tests can
    // read from a point's time where it came from.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 61; ++r) scan.times[scan.at(r, c)] = timeBase + 100 * c + r;
    return scan;
}

TEST(CorrelationExtraction, EachColumnGivesItsNearestBand) {
    ambula_test::ScopedAmbulaOptions options;
    // Row 30 is horizontal and each further row looks one degree lower. For band 3 the line of
    // sight to a depth of 0.5 at distance 3.5 falls by 8.1 degrees, which is row 38.
    ambula_test::CalibrationGridScan scan = gridScan(1000);
    // z = 0.5: band 3 runs from row 38 to row 36, band 5 from row 35 to row 34.
    scan.setRange(38, 0, 3.2);
    // Column 0 now has a hit in band 3 and one in band 5. The nearer band wins and the column
    // contributes one point, not two.
    scan.setRange(35, 0, 5.3);
    scan.setRange(35, 2, 5.3);  // only band 5 in column 2
    // Row 37 belongs to band 3, which accepts distances from 3 up to 4, so the 2.0 is discarded.
    scan.setRange(37, 3, 2.0);  // a range outside the band of its rows
    const Calibration c(&scan, twoCircles(), {0.5}, nullptr, nullptr);
    const std::vector<Point>& points = Peer::points(c).at(0.5);
    ASSERT_EQ(points.size(), 2u);
    // Descending column order.
    EXPECT_EQ(points[0].time, 1000 + 200 + 35);
    EXPECT_NEAR(points[0].distance, 5.3, 1e-6);
    EXPECT_NEAR(points[0].angle, 0.1 + M_PI, 1e-6);
    EXPECT_EQ(points[1].time, 1000 + 38);
    EXPECT_NEAR(points[1].distance, 3.2, 1e-6);

    // A chosen point must have a time, because it is later matched to the sweeps by it. The
    // message names the column first and then the row.
    scan.hasTime[scan.at(38, 0)] = false;
    EXPECT_INTERNAL_ERROR(Calibration(&scan, twoCircles(), {0.5}, nullptr, nullptr),
                          "Cannot get time of point colrow: 0 38");
}

TEST(CorrelationExtraction, MaximumDistanceSetsTheBands) {
    struct Case {
        double maxDistance;
        std::size_t points;
    };
    // Bands [0, 1) ... [9, 10) with 10: the point at 10.2 is beyond; 10.5 adds [10, 11).
    for (const Case& k : {Case{10.0, 0}, Case{10.5, 1}, Case{0.0, 0}, Case{-3.0, 0}}) {
        ambula_test::ScopedAmbulaOptions options;
        // The constructor reads this limit, so it has to be set before the calibration is built.
        AmbulaOptions::getOption<double>("SystemRoughCalibration_MaximumCorrespondenceMeasurementDistance",
                                         k.maxDistance);
        ambula_test::CalibrationGridScan scan = gridScan(0);
        // Row 33 looks three degrees down, close to the 2.7 degrees that reach a depth of 0.5 at
        // distance 10.5, so it serves the band from 10 to 11.
        scan.setRange(33, 1, 10.2);
        const Calibration c(&scan, twoCircles(), {0.5}, nullptr, nullptr);
        EXPECT_EQ(Peer::points(c).at(0.5).size(), k.points) << k.maxDistance;
        // The windows bound the bands from both sides, so there is one more of them than bands: 11
        // for a limit of 10, 12 for 10.5, and one without any band for 0.
        EXPECT_EQ(Peer::rowWindows(scan, 0.5, k.maxDistance, 61, 2).size(),
                  k.maxDistance > -1.0 ? static_cast<std::size_t>(std::ceil(k.maxDistance + 1.0)) : 0u);
    }
    ambula_test::ScopedAmbulaOptions options;
    // An infinite limit has no finite number of bands and must be refused with a message that
    // names the option to correct.
    AmbulaOptions::getOption<double>("SystemRoughCalibration_MaximumCorrespondenceMeasurementDistance",
                                     std::numeric_limits<double>::infinity());
    ambula_test::CalibrationGridScan scan = gridScan(0);
    const std::string message = ambula_test::utf8(ambula_test::captureInternalError([&] {
                                                      Calibration(&scan, twoCircles(), {0.5}, nullptr, nullptr);
                                                  }).getDesc());
    EXPECT_NE(message.find("SystemRoughCalibration_MaximumCorrespondenceMeasurementDistance"), std::string::npos);
}

TEST(CorrelationExtraction, EntriesOfSeveralScansStandInTheirOrder) {
    ambula_test::ScopedAmbulaOptions options;
    // Pointers to the elements are taken after the loop has finished; a push_back may reallocate
    // and would leave earlier ones dangling.
    std::vector<ambula_test::CalibrationGridScan> scans;
    for (long long base : {10000, 20000, 30000}) {
        scans.push_back(gridScan(base));
        for (int c = 0; c < 4; ++c) scans.back().setRange(38, c, 3.2);
    }
    const auto timesOf = [](const Calibration& c) {
        std::vector<long long> t;
        // Subtracting row 38 and dividing by 100 leaves the scan's base and the column: 10238
        // becomes 102.
        for (const Point& p : Peer::points(c).at(0.5)) t.push_back((p.time - 38) / 100);
        return t;
    };
    // Columns as time / 100: scan 1 holds 100 ... 103, scan 2 200 ... 203, scan 3 300 ... 303.
    const Calibration two({&scans[0], &scans[1]}, twoCircles(), {0.5}, nullptr, nullptr);
    // This order matches appending each scan's columns in ascending order and reversing the whole
    // list after each scan. It matters because correlations pair points by their position in the
    // list.
    EXPECT_EQ(timesOf(two), (std::vector<long long>{203, 202, 201, 200, 100, 101, 102, 103}));
    const Calibration three({&scans[0], &scans[1], &scans[2]}, twoCircles(), {0.5}, nullptr, nullptr);
    // The third scan goes in front in descending order, and the earlier eight entries are reversed
    // once more.
    EXPECT_EQ(timesOf(three), (std::vector<long long>{303, 302, 301, 300, 103, 102, 101, 100, 200, 201, 202, 203}));
}

TEST(CorrelationExtraction, ScansWithoutSecondHalfOrColumns) {
    ambula_test::ScopedAmbulaOptions options;
    // The seam at the last column: every column uses the first half's rows.
    ambula_test::CalibrationGridScan scan(61, 2, 1);
    for (int r = 0; r < 61; ++r) scan.polar[static_cast<std::size_t>(r)] = (60.0 + r) * kDeg;
    scan.setRange(38, 1, 3.2);
    const Calibration c(&scan, twoCircles(), {0.5}, nullptr, nullptr);
    EXPECT_EQ(Peer::points(c).at(0.5).size(), 1u);
    // Without columns the offset still gets an entry with an empty list, so at(0.5) finds it.
    // Without rows there is no polar angle to search, which is an error.
    ambula_test::CalibrationGridScan empty(61, 0, -1);
    const Calibration none(&empty, twoCircles(), {0.5}, nullptr, nullptr);
    EXPECT_TRUE(Peer::points(none).at(0.5).empty());
    ambula_test::CalibrationGridScan noRows(0, 4, 1);
    EXPECT_INTERNAL_ERROR(Calibration(&noRows, twoCircles(), {0.5}, nullptr, nullptr), "Invalid theta.");
}

TEST(CorrelationExtraction, ConstructorsReportProgressAndHonourCancel) {
    ambula_test::ScopedAmbulaOptions options;
    ambula_test::CalibrationGridScan a = gridScan(0), b = gridScan(5000);
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    const Calibration c({&a, &b}, twoCircles(), {0.4, 0.5}, progress, nullptr);
    // Progress is split evenly over the scans, 100 / 2 = 50 for each, and is then set to exactly
    // 100 at the end.
    EXPECT_EQ(progress->adds(), (std::vector<double>{50.0, 50.0}));
    EXPECT_EQ(progress->sets(), (std::vector<double>{100.0}));
    // Points are grouped by z offset and not by scan: two scans and two offsets give two entries.
    EXPECT_EQ(Peer::points(c).size(), 2u);

    auto cancel = std::make_shared<Ux::CancelFlag>();
    // The flag is raised before construction, so the constructor itself has to check it and throw.
    cancel->cancel();
    EXPECT_THROW(Calibration({&a, &b}, twoCircles(), {0.5}, nullptr, cancel), Ux::Ambula::CancelException);
    EXPECT_INTERNAL_ERROR(
        Calibration(std::vector<const IMobileScanData*>{&a, nullptr}, twoCircles(), {0.5}, nullptr, nullptr),
        "No scan provided.");
    // The one-scan form reads the sweeps of the scan's own sensor "scan".
    EXPECT_INTERNAL_ERROR(Calibration(&a, {0.5}, nullptr, nullptr), "No 2d scanner \"scan\" found");
    // A sensor under another name is not used as a substitute; the lookup needs the exact key
    // "scan".
    a.sensorData = std::make_shared<SensorData>();
    a.sensorData->rangefinderSensors["hokuyo"] = twoCircles();
    EXPECT_INTERNAL_ERROR(Calibration(&a, {0.5}, nullptr, nullptr), "No 2d scanner \"scan\" found");
    a.sensorData->rangefinderSensors["scan"] = twoCircles();
    const Calibration own(&a, {0.5}, progress, nullptr);
    // One column for each of the two sweeps shows that they were taken from the scan's sensor
    // data.
    EXPECT_EQ(own.getScan2DDistances().cols(), 2);
}

}  // namespace

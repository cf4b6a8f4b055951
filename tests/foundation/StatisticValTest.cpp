/*
 * Checks the statistics classes against a plain reference that sorts the values and counts. Values
 * enter one at a time through add(), and calculate() then fills in mean, deviation, median and
 * limits, which are read as fields; getQuantile() is asked after that. One kind works on the exact
 * values, while the rounded kind counts them in bins of width step and reports lower bin edges for
 * limits, median and quantiles. Random comparisons with fixed seeds come first, followed by small
 * cases worked out by hand and edge cases such as no values, equal values and NaN.
 */
#include "ambula/foundation/StatisticVal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Brute-force statistics over a sorted copy of the values.
template <class T>
struct SortedReference {
    // Ascending from construction on; the binary searches and the removal of duplicates below rely
    // on that order.
    std::vector<T> sorted;

    explicit SortedReference(std::vector<T> values) : sorted(std::move(values)) {
        std::sort(sorted.begin(), sorted.end());
    }
    // Returned as a double so that the shares and means below are not integer divisions.
    double n() const { return static_cast<double>(sorted.size()); }
    std::vector<T> distinct() const {
        std::vector<T> d = sorted;
        // std::unique removes only neighbouring duplicates, which is enough because the values are
        // sorted.
        d.erase(std::unique(d.begin(), d.end()), d.end());
        return d;
    }
    // Multiplies by 1 / n, whereas shareAtOrAbove divides by n. The two can round differently, and
    // the tests compare limits and quantiles for exact equality, so the form matters when a share
    // falls right on a fraction.
    double shareAtOrBelow(T v) const {
        // upper_bound points behind the last copy of v, so duplicates of v are included in the
        // count.
        const auto c = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
        return static_cast<double>(c) * (1.0 / n());
    }
    double shareAtOrAbove(T v) const {
        const auto c = sorted.end() - std::lower_bound(sorted.begin(), sorted.end(), v);
        return static_cast<double>(c) / n();
    }
    // The smallest value whose share from the bottom exceeds the fraction (0 if none).
    T lowLimit(double fraction) const {
        for (T v : distinct())
            if (shareAtOrBelow(v) > fraction) return v;
        return T(0);
    }
    // Mirror of lowLimit, walking down from the largest value. For 1 to 100 and fraction 0.05, the
    // value 96 has share 5 / 100, which is not above, and 95 has 6 / 100, so the result is 95.
    T highLimit(double fraction) const {
        const std::vector<T> d = distinct();
        for (auto v = d.rbegin(); v != d.rend(); ++v)
            if (shareAtOrAbove(*v) > fraction) return *v;
        return T(0);
    }
    // The smallest value whose share reaches q; equality is enough here, unlike for the limits.
    // For 1, 2, 3, 4 and q = 0.5 the value 2 has share 0.5 and is returned.
    T quantile(double q) const {
        if (sorted.empty()) return T(0);
        for (T v : distinct())
            if (q <= shareAtOrBelow(v)) return v;
        // Reached when rounding keeps even the share of the largest value below q, as can happen
        // for q = 1.
        return sorted.back();
    }
    // The start value 0.0 makes the sum a double even when T is float.
    double mean() const { return std::accumulate(sorted.begin(), sorted.end(), 0.0) / n(); }
    // Divides by n and not n - 1. The mean is subtracted before squaring, so equal values cannot
    // produce a negative sum.
    double deviation() const {
        const double m = mean();
        double sum = 0.0;
        for (T v : sorted) sum += (v - m) * (v - m);
        return std::sqrt(sum / n());
    }
};

const double QUANTILES[] = {0.0, 0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 1.0};

// Values on a coarse lattice, so that duplicates are common.
std::vector<double> latticeValues(std::mt19937& random, std::size_t n, double spacing) {
    // There are 81 lattice points, so the 5000 values of the largest case hold at most 81 distinct
    // ones. Equal multiples of the spacing are equal doubles, which makes the duplicates exact.
    std::uniform_int_distribution<int> k(-40, 40);
    std::vector<double> values(n);
    for (double& v : values) v = k(random) * spacing;
    return values;
}

struct RandomCase {
    std::size_t size;
    double spacing;
    double secondFraction;  // the second pair of limit fractions (callers may change it)
};

const RandomCase RANDOM_CASES[] = {
    {1, 0.25, 0.05},  {2, 0.25, 0.05}, {3, 0.5, 0.05},    {7, 0.25, 0.2},      {49, 0.25, 0.05},
    {100, 0.1, 0.05}, {100, 1.0, 0.2}, {999, 0.37, 0.05}, {5000, 0.001, 0.05},
};

TEST(StatisticValLimitsSet, AgreesWithSortedReferenceOnRandomValues) {
    std::mt19937 random(1109);
    for (const RandomCase& c : RANDOM_CASES) {
        for (int repeat = 0; repeat < 5; ++repeat) {
            const std::vector<double> values = latticeValues(random, c.size, c.spacing);
            SCOPED_TRACE(testing::Message() << "n " << c.size << " spacing " << c.spacing << " repeat " << repeat);
            const SortedReference<double> ref(values);

            Ux::StatisticValLimitsSet<double> s(0, 0, 0, 0, 0);
            // Set before calculate() so that the second pair of limits follows them. The first
            // pair keeps its default fraction of 0.01.
            s.lowFraction2 = s.highFraction2 = c.secondFraction;
            for (double v : values) s.add(v);
            s.calculate();

            EXPECT_EQ(s.count, values.size());
            // Duplicates share an entry in values, so its size is the number of distinct values
            // while count includes repeats.
            EXPECT_EQ(s.values.size(), ref.distinct().size());
            EXPECT_EQ(s.min, ref.sorted.front());
            EXPECT_EQ(s.max, ref.sorted.back());
            EXPECT_NEAR(s.mean, ref.mean(), 1e-9);
            EXPECT_NEAR(s.stdDev, ref.deviation(), 1e-6);
            // Limits, median and quantiles are picked from the input and can be compared exactly.
            // Mean and deviation come from sums whose rounding depends on the order of adding,
            // hence the tolerances above.
            EXPECT_EQ(s.lowLimit1, ref.lowLimit(0.01));
            EXPECT_EQ(s.highLimit1, ref.highLimit(0.01));
            EXPECT_EQ(s.lowLimit2, ref.lowLimit(c.secondFraction));
            EXPECT_EQ(s.highLimit2, ref.highLimit(c.secondFraction));
            EXPECT_EQ(s.median, ref.quantile(0.5));
            for (double q : QUANTILES) EXPECT_EQ(s.getQuantile(q), ref.quantile(q)) << "q " << q;
        }
    }
}

TEST(StatisticValLimitsSetRounded, AgreesWithSortedReferenceOverBins) {
    std::mt19937 random(1110);
    const double step = 0.3;
    for (const RandomCase& c : RANDOM_CASES) {
        const std::vector<double> values = latticeValues(random, c.size, c.spacing);
        SCOPED_TRACE(testing::Message() << "n " << c.size << " spacing " << c.spacing);
        std::vector<double> bins;
        // floor, not truncation, gives the bin: -0.2 / 0.3 is about -0.67 and belongs to bin -1.
        for (double v : values) bins.push_back(std::floor(v / step));
        // Two references are needed: limits, median and quantiles follow the bin numbers, while
        // min, max, mean and deviation follow the unrounded values.
        const SortedReference<double> ref(bins);
        const SortedReference<double> exact(values);

        Ux::StatisticValLimitsSetRounded<double> s(0, 0, 0, 0, step, 0);
        for (double v : values) s.add(v);
        s.calculate();

        EXPECT_EQ(s.count, values.size());
        EXPECT_EQ(s.histogram.size(), ref.distinct().size());
        EXPECT_EQ(s.min, exact.sorted.front());
        EXPECT_EQ(s.max, exact.sorted.back());
        EXPECT_NEAR(s.mean, exact.mean(), 1e-9);
        EXPECT_NEAR(s.stdDev, exact.deviation(), 1e-6);
        // The reference yields a bin number, and multiplying it by step turns it into the lower
        // edge of that bin.
        EXPECT_EQ(s.lowLimit1, ref.lowLimit(0.01) * step);
        EXPECT_EQ(s.highLimit1, ref.highLimit(0.01) * step);
        EXPECT_EQ(s.lowLimit2, ref.lowLimit(0.05) * step);
        EXPECT_EQ(s.highLimit2, ref.highLimit(0.05) * step);
        EXPECT_EQ(s.median, ref.quantile(0.5) * step);
        for (double q : QUANTILES) EXPECT_EQ(s.getQuantile(q), ref.quantile(q) * step) << "q " << q;
    }
}

TEST(StatisticValLimitsSetRounded, FloatBinsFollowSinglePrecisionDivision) {
    std::mt19937 random(1111);
    std::uniform_real_distribution<float> angle(-0.2f, 0.2f);
    const float step = 0.0017453292f;
    std::vector<float> values(2000);
    for (float& v : values) v = angle(random);
    std::vector<float> bins;
    // Both operands are float, so the quotient is rounded to single precision before floor.
    // Dividing in double could put a value close to an edge into the neighbouring bin.
    for (float v : values) bins.push_back(std::floor(v / step));
    const SortedReference<float> ref(bins);

    Ux::StatisticValLimitsSetRounded<float> s(0, 0, 0, 0, step, 0);
    for (float v : values) s.add(v);
    s.calculate();

    EXPECT_EQ(s.median, ref.quantile(0.5) * step);
    EXPECT_EQ(s.lowLimit1, ref.lowLimit(0.01) * step);
    EXPECT_EQ(s.highLimit2, ref.highLimit(0.05) * step);
    EXPECT_EQ(s.getQuantile(0.9), ref.quantile(0.9) * step);
    EXPECT_NEAR(s.mean, SortedReference<float>(values).mean(), 1e-4);
}

TEST(StatisticValMedianSet, MedianIsTheUpperMiddleOfTheSortedValues) {
    std::mt19937 random(1112);
    for (std::size_t n : {1u, 2u, 3u, 4u, 50u, 51u, 1000u}) {
        std::vector<double> values = latticeValues(random, n, 0.25);
        Ux::StatisticValMedianSet<float> s;
        // Multiples of 0.25 in this range are exact in float, so the cast loses nothing and the
        // median can be compared for equality.
        for (double v : values) s.add(static_cast<float>(v));
        s.calculate();
        std::sort(values.begin(), values.end());
        EXPECT_EQ(s.count, n);
        // For n = 4 this is index 2, the third value; for n = 3 it is index 1, the true middle.
        EXPECT_EQ(s.median, static_cast<float>(values[n / 2])) << "n " << n;
        // After calculate() the stored values are in ascending order, whatever order they were
        // added in.
        EXPECT_TRUE(std::is_sorted(s.values.begin(), s.values.end()));
        EXPECT_NEAR(s.mean, SortedReference<double>(values).mean(), 1e-5);
        EXPECT_NEAR(s.stdDev, SortedReference<double>(values).deviation(), 1e-4);
    }
}

TEST(StatisticValSet, MeanDeviationAndExtremes) {
    std::mt19937 random(1113);
    const std::vector<double> values = latticeValues(random, 777, 0.13);
    const SortedReference<double> ref(values);
    Ux::StatisticValSet<double> s;
    for (double v : values) s.add(v);
    s.calculate();
    EXPECT_EQ(s.count, values.size());
    EXPECT_EQ(s.min, ref.sorted.front());
    EXPECT_EQ(s.max, ref.sorted.back());
    EXPECT_NEAR(s.mean, ref.mean(), 1e-9);
    EXPECT_NEAR(s.stdDev, ref.deviation(), 1e-9);
}

TEST(StatisticVal, EmptyStatisticsKeepTheirConstructedValues) {
    // The arguments are mean, min, max, deviation and median. The rounded kind takes step as its
    // fifth argument and the median as its sixth.
    Ux::StatisticValLimitsSet<double> exact(1, 2, 3, 4, 5);
    exact.calculate();
    EXPECT_EQ(exact.mean, 1);
    EXPECT_EQ(exact.min, 2);
    EXPECT_EQ(exact.max, 3);
    EXPECT_EQ(exact.stdDev, 4);
    EXPECT_EQ(exact.median, 5);
    EXPECT_EQ(exact.lowLimit1, 0);
    EXPECT_EQ(exact.highLimit2, 0);
    EXPECT_EQ(exact.lowFraction1, 0.01);
    EXPECT_EQ(exact.highFraction1, 0.01);
    EXPECT_EQ(exact.lowFraction2, 0.05);
    EXPECT_EQ(exact.highFraction2, 0.05);

    Ux::StatisticValLimitsSetRounded<double> rounded(1, 2, 3, 4, 0.5, 6);
    rounded.calculate();
    EXPECT_EQ(rounded.mean, 1);
    EXPECT_EQ(rounded.stdDev, 4);
    EXPECT_EQ(rounded.step, 0.5);
    EXPECT_EQ(rounded.median, 6);

    for (double q : QUANTILES) {
        // A quantile of no values is 0, not the median given to the constructor.
        EXPECT_EQ(exact.getQuantile(q), 0.0);
        EXPECT_EQ(rounded.getQuantile(q), 0.0);
    }

    Ux::StatisticValMedianSet<float> median;
    median.calculate();
    EXPECT_EQ(median.mean, 0.0f);
    EXPECT_EQ(median.median, 0.0f);
    Ux::StatisticValSet<double> plain;
    plain.calculate();
    EXPECT_EQ(plain.mean, 0.0);
    EXPECT_EQ(plain.stdDev, 0.0);
}

TEST(StatisticVal, RecordsConstructedAloneStartAtZeroOrUnitStep) {
    // The plain records start with fractions of 0, whereas the set kinds above start with 0.01 and
    // 0.05.
    const Ux::StatisticValLimits<double> limits;
    EXPECT_EQ(limits.lowFraction1, 0.0);
    EXPECT_EQ(limits.highFraction2, 0.0);
    EXPECT_EQ(limits.lowLimit2, 0.0);
    const Ux::StatisticValLimitsRounded<double> rounded;
    EXPECT_EQ(rounded.step, 1.0);
    EXPECT_EQ(rounded.median, 0.0);
}

TEST(StatisticVal, OneValueIsEveryStatistic) {
    Ux::StatisticValLimitsSet<double> exact;
    exact.add(-2.75);
    exact.calculate();
    for (double field : {exact.mean, exact.min, exact.max, exact.lowLimit1, exact.lowLimit2, exact.highLimit1,
                         exact.highLimit2, exact.median})
        EXPECT_EQ(field, -2.75);
    EXPECT_EQ(exact.stdDev, 0.0);

    Ux::StatisticValLimitsSetRounded<double> rounded(0, 0, 0, 0, 0.5, 0);
    rounded.add(-2.75);
    rounded.calculate();
    EXPECT_EQ(rounded.min, -2.75);
    EXPECT_EQ(rounded.max, -2.75);
    // -2.75 / 0.5 = -5.5 is floored to -6, and -6 * 0.5 = -3.0. The limits can therefore lie below
    // min, which keeps the value itself.
    for (double field : {rounded.lowLimit1, rounded.lowLimit2, rounded.highLimit1, rounded.highLimit2, rounded.median})
        EXPECT_EQ(field, -3.0);  // the lower edge of bin -6
}

// Sum of squares / n - mean^2 of n equal values, accumulated as add() does.
template <class T>
T naiveVariance(T value, int n) {
    // The sums are kept in T and not in double, because the rounding error of T is what the test
    // needs to bring about.
    T sum = 0;
    T squares = 0;
    for (int i = 0; i < n; ++i) {
        sum += value;
        squares += value * value;
    }
    return squares / static_cast<T>(n) - (sum / static_cast<T>(n)) * (sum / static_cast<T>(n));
}

TEST(StatisticVal, EqualValuesGiveDeviationZeroNotNaN) {
    // Equal values whose variance rounds just below zero: seven 0.7 in double, five in float.
    ASSERT_LT(naiveVariance(0.7, 7), 0.0);
    ASSERT_LT(naiveVariance(0.7f, 5), 0.0f);

    Ux::StatisticValLimitsSet<double> exact;
    Ux::StatisticValLimitsSetRounded<double> rounded(0, 0, 0, 0, 0.1, 0);
    Ux::StatisticValSet<double> plain;
    for (int i = 0; i < 7; ++i) {
        exact.add(0.7);
        rounded.add(0.7);
        plain.add(0.7);
    }
    Ux::StatisticValMedianSet<float> median;
    Ux::StatisticValLimitsSetRounded<float> roundedFloat(0, 0, 0, 0, 0.1f, 0);
    for (int i = 0; i < 5; ++i) {
        median.add(0.7f);
        roundedFloat.add(0.7f);
    }
    exact.calculate();
    rounded.calculate();
    plain.calculate();
    median.calculate();
    roundedFloat.calculate();
    EXPECT_EQ(exact.stdDev, 0.0);
    EXPECT_EQ(rounded.stdDev, 0.0);
    EXPECT_EQ(plain.stdDev, 0.0);
    EXPECT_EQ(median.stdDev, 0.0f);
    EXPECT_EQ(roundedFloat.stdDev, 0.0f);
}

// The two kinds differ for an even count. Of 1 to 4, the first value whose share reaches one half
// is 2, while index 4 / 2 of the sorted values holds 3. For an odd count both rules give the
// middle value.
TEST(StatisticVal, MedianRulesOfTheSetKinds) {
    Ux::StatisticValLimitsSet<double> exact;
    Ux::StatisticValMedianSet<float> median;
    for (int v = 1; v <= 4; ++v) {
        exact.add(v);
        median.add(static_cast<float>(v));
    }
    exact.calculate();
    median.calculate();
    EXPECT_EQ(exact.median, 2.0);    // lower middle
    EXPECT_EQ(median.median, 3.0f);  // upper middle
}

// With ten values the smallest already has share 0.1, above both 0.01 and 0.05, so both low limits
// are 1 and, likewise, both high limits are 10.
TEST(StatisticValLimitsSet, LimitsNeedAShareStrictlyAboveTheFraction) {
    Ux::StatisticValLimitsSet<double> tenths;
    for (int v = 1; v <= 10; ++v) tenths.add(v);
    tenths.calculate();
    EXPECT_EQ(tenths.lowLimit1, 1.0);
    EXPECT_EQ(tenths.lowLimit2, 1.0);
    EXPECT_EQ(tenths.highLimit1, 10.0);
    EXPECT_EQ(tenths.highLimit2, 10.0);

    // With 100 distinct values the bottom one alone has share 0.01 exactly: not above.
    Ux::StatisticValLimitsSet<double> hundredths;
    for (int v = 1; v <= 100; ++v) hundredths.add(v);
    hundredths.calculate();
    EXPECT_EQ(hundredths.lowLimit1, 2.0);
    EXPECT_EQ(hundredths.highLimit1, 99.0);
    // The value 5 has share 0.05 exactly, which is not above the fraction, so the limit moves on
    // to 6.
    EXPECT_EQ(hundredths.lowLimit2, 6.0);
    EXPECT_EQ(hundredths.highLimit2, 95.0);
}

TEST(StatisticValLimitsSetRounded, BinsOfNegativeAndPositiveValues) {
    Ux::StatisticValLimitsSetRounded<double> s(0, 0, 0, 0, 0.5, 0);
    for (double v : {-0.2, 0.2, 0.7}) s.add(v);
    s.calculate();
    // The quotients -0.4, 0.4 and 1.4 fall into bins -1, 0 and 1. Truncating toward zero would
    // merge the first two and make bin 0 twice as wide as the others.
    EXPECT_EQ(s.histogram, (std::map<std::int32_t, std::int32_t>{{-1, 1}, {0, 1}, {1, 1}}));
    EXPECT_EQ(s.min, -0.2);
    EXPECT_EQ(s.max, 0.7);
    // Bins -1 and 0 together hold two of the three values, the first share to reach one half, so
    // the median is the lower edge of bin 0.
    EXPECT_EQ(s.median, 0.0);
    EXPECT_EQ(s.lowLimit1, -0.5);
    EXPECT_EQ(s.highLimit1, 0.5);
}

// With 49 values, 49 * (1 / 49) rounds below 1: no share reaches 1, yet the quantile at 1
// is the largest value (a bundler's convergence test asks for it with fraction 1).
TEST(StatisticVal, QuantileOneIsTheLargestValueAlsoWhereSharesRoundBelowOne) {
    // Confirms the rounding that the test is about; otherwise a plain search by share would find
    // the largest value too.
    ASSERT_LT(49.0 * (1.0 / 49.0), 1.0);
    Ux::StatisticValLimitsSet<double> exact;
    Ux::StatisticValLimitsSetRounded<double> rounded(0, 0, 0, 0, 0.5, 0);
    for (int v = 1; v <= 49; ++v) {
        exact.add(v * 0.1);
        rounded.add(v * 0.1);
    }
    exact.calculate();
    rounded.calculate();
    EXPECT_EQ(exact.getQuantile(1.0), 4.9);
    EXPECT_EQ(rounded.getQuantile(1.0), 4.5);  // the lower edge of the top bin
    // Any share is above 0, so the quantile at 0 is the first entry: the smallest value, or the
    // lower edge 0.0 of the bin that holds 0.1.
    EXPECT_EQ(exact.getQuantile(0.0), 0.1);
    EXPECT_EQ(rounded.getQuantile(0.0), 0.0);
}

TEST(StatisticVal, CalculatingTwiceChangesNothing) {
    Ux::StatisticValLimitsSet<double> exact;
    Ux::StatisticValLimitsSetRounded<float> rounded(0, 0, 0, 0, 0.25f, 0);
    Ux::StatisticValMedianSet<float> median;
    Ux::StatisticValSet<double> plain;
    for (double v : {1.0, 2.0, 4.0, 8.0}) {
        exact.add(v);
        rounded.add(static_cast<float>(v));
        median.add(static_cast<float>(v));
        plain.add(v);
    }
    exact.calculate();
    rounded.calculate();
    median.calculate();
    plain.calculate();
    // Copies taken after the first calculate() are the reference for the second one. If
    // calculate() overwrote its running sums with the mean or deviation, the second call would
    // give other numbers.
    const auto exactOnce = exact;
    const auto roundedOnce = rounded;
    const auto medianOnce = median;
    const auto plainOnce = plain;
    exact.calculate();
    rounded.calculate();
    median.calculate();
    plain.calculate();

    EXPECT_EQ(exact.mean, 3.75);
    EXPECT_EQ(exact.mean, exactOnce.mean);
    EXPECT_EQ(exact.stdDev, exactOnce.stdDev);
    EXPECT_EQ(exact.median, exactOnce.median);
    EXPECT_EQ(rounded.mean, roundedOnce.mean);
    EXPECT_EQ(rounded.stdDev, roundedOnce.stdDev);
    EXPECT_EQ(rounded.lowLimit1, roundedOnce.lowLimit1);
    EXPECT_EQ(median.mean, medianOnce.mean);
    EXPECT_EQ(median.stdDev, medianOnce.stdDev);
    EXPECT_EQ(plain.mean, plainOnce.mean);
    EXPECT_EQ(plain.stdDev, plainOnce.stdDev);
}

TEST(StatisticVal, NaNValuesAreNotAdded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Ux::StatisticValLimitsSet<double> exact;
    Ux::StatisticValLimitsSetRounded<double> rounded(0, 0, 0, 0, 0.5, 0);
    Ux::StatisticValMedianSet<float> median;
    // NaN comes first, in the middle and last, so that neither the starting values of min and max
    // nor the later updates may pick it up. It compares false with everything and would also break
    // the ordering that sorting needs.
    for (double v : {nan, 1.0, nan, 3.0, nan}) {
        exact.add(v);
        rounded.add(v);
        median.add(static_cast<float>(v));
    }
    exact.calculate();
    rounded.calculate();
    median.calculate();
    EXPECT_EQ(exact.count, 2u);
    EXPECT_EQ(exact.min, 1.0);
    EXPECT_EQ(exact.max, 3.0);
    EXPECT_EQ(exact.mean, 2.0);
    EXPECT_EQ(rounded.count, 2u);
    EXPECT_EQ(rounded.mean, 2.0);
    EXPECT_EQ(median.count, 2u);
    // Index 2 / 2 = 1 of the two remaining values 1 and 3.
    EXPECT_EQ(median.median, 3.0f);
}

TEST(StatisticValLimitsSetRounded, BinsBeyondTheIntegerRangeAreClamped) {
    Ux::StatisticValLimitsSetRounded<double> s(0, 0, 0, 0, 1e-4, 0);
    // The quotient is about 1e304. Converting a floating-point value that the integer type cannot
    // hold is undefined in C++, so the bin has to be limited before the conversion.
    EXPECT_EQ(s.binOf(1e300), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(s.binOf(-std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::min());
    // A quotient of about -0.5 must still floor to -1 and not become 0.
    EXPECT_EQ(s.binOf(-0.00005), -1);
}

}  // namespace

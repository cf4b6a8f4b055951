/*
 * Checks that PeriodicValue reduces a number into the range from 0 up to but excluding the period,
 * marks an unusable period as invalid, and gives the signed difference of two values along the
 * shorter way round. Tables hold the edge cases, and random values check the reduction in general.
 */
#include "ambula/foundation/PeriodicValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using Ux::Ambula::PeriodicValue;
constexpr double kTwoPi = 6.283185307179586;
constexpr double PI = 3.141592653589793;
const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(PeriodicValue, ReducesIntoOnePeriod) {
    const struct {
        double value;
        double period;
        double expected;
        bool invalid;
    } cases[] = {
        {-kTwoPi, kTwoPi, 0.0, false},
        {7.0, kTwoPi, 7.0 - kTwoPi, false},
        {1.0, 0.0, 1.0, true},
        {1.0, NaN, 1.0, true},
        {0.5, kTwoPi, 0.5, false},
        {0.0, kTwoPi, 0.0, false},
        {kTwoPi, kTwoPi, 0.0, false},
        {-0.5, kTwoPi, kTwoPi - 0.5, false},
        {2 * kTwoPi + 0.1, kTwoPi, 0.1, false},
        {-3 * kTwoPi - 0.1, kTwoPi, kTwoPi - 0.1, false},
        // period - (tiny) rounds to the period itself, which becomes 0.
        {-1e-20, kTwoPi, 0.0, false},
        {370.0, 360.0, 10.0, false},
    };
    // With a period of 0 or NaN the value stays as given and only the invalid mark is set.
    for (const auto& c : cases) {
        const PeriodicValue v(c.value, c.period);
        EXPECT_EQ(v.invalid, c.invalid) << c.value << " / " << c.period;
        EXPECT_NEAR(v.value, c.expected, 1e-12) << c.value << " / " << c.period;
        // NaN compares unequal to itself, so the stored period cannot be checked with EXPECT_EQ in
        // that case.
        if (!std::isnan(c.period)) {
            EXPECT_EQ(v.period, c.period);
        }
    }
}

TEST(PeriodicValue, RandomValuesLandInTheHalfOpenPeriod) {
    std::mt19937 random(1111);
    std::uniform_real_distribution<double> value(-100.0, 100.0);
    for (int i = 0; i < 10000; ++i) {
        const double x = value(random);
        const PeriodicValue v(x, kTwoPi);
        ASSERT_GE(v.value, 0.0) << x;
        ASSERT_LT(v.value, kTwoPi) << x;
        // Same angle: x and the reduced value differ by a whole number of periods.
        const double turns = (x - v.value) / kTwoPi;
        // For x = -0.5 the reduced value is about 5.783, which gives -1 turn.
        ASSERT_NEAR(turns, std::round(turns), 1e-9) << x;
    }
}

TEST(PeriodicValue, DifferenceLiesInTheOpenClosedHalfPeriod) {
    const struct {
        double a;
        double b;
        double periodA;
        double periodB;
        double expected;
    } cases[] = {
        {0.1, kTwoPi - 0.1, kTwoPi, kTwoPi, 0.2},
        {kTwoPi - 0.1, 0.1, kTwoPi, kTwoPi, -0.2},
        {1.0, 0.25, kTwoPi, kTwoPi, 0.75},
        {PI, 0.0, kTwoPi, kTwoPi, PI},  // half a period is kept positive
        {0.0, PI, kTwoPi, kTwoPi, PI},
        {PI + 0.5, 0.0, kTwoPi, kTwoPi, 0.5 - PI},
        {1.0, 0.5, kTwoPi, PI, 0.0},  // periods differ
        {1.0, 0.5, 0.0, 0.0, 0.0},    // invalid
        {1.0, 0.5, NaN, NaN, 0.0},
    };
    for (const auto& c : cases) {
        // 0.1 minus (kTwoPi - 0.1) is 0.2 - kTwoPi, and adding one period gives 0.2. PI + 0.5 is
        // more than half a period, so one period is subtracted. Unequal or invalid periods give 0.
        const double d = PeriodicValue(c.a, c.periodA).difference(PeriodicValue(c.b, c.periodB));
        EXPECT_NEAR(d, c.expected, 1e-12) << c.a << " - " << c.b;
    }
}

}  // namespace

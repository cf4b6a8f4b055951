/*
 * Checks the conversion between seconds and integer ticks of 100 ns, and the fraction of the way a
 * time lies between two others. The cases favour the limits of 64-bit integers and of double
 * precision, where simple arithmetic would overflow or lose ticks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/TimeConversion.h"

namespace {
constexpr long long kMin = std::numeric_limits<long long>::min();
constexpr long long kMax = std::numeric_limits<long long>::max();
}  // namespace

TEST(TimeConversion, TicksAreHundredNanoseconds) {
    static_assert(TimeConversion::timeResolution == 10000000LL);
    EXPECT_EQ(TimeConversion::convertToIntegerTime(1.0), 10000000LL);
    EXPECT_EQ(TimeConversion::convertToSeconds(25000000LL), 2.5);
    EXPECT_EQ(TimeConversion::convertToSeconds(-1LL), -1e-7);
}

TEST(TimeConversion, SecondsRoundToTheNearestTick) {
    struct Case {
        double seconds;
        long long ticks;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 1/256 s is 39062.5 ticks and becomes 39063, with the negative mirrored to -39063; 3/256 s is
    // 117187.5 and becomes 117188.
    const Case cases[] = {
        {0.0, 0},
        {1.23456789, 12345679},
        {-1.23456789, -12345679},
        {0.6e-7, 1},
        {0.4e-7, 0},
        {-0.6e-7, -1},
        // k/256 s is an exact half tick: halves round away from zero.
        {1.0 / 256, 39063},
        {-1.0 / 256, -39063},
        {3.0 / 256, 117188},
        {1e11, 1000000000000000000LL},
        // Beyond the 64-bit range the result saturates; NaN gives 0.
        {1e12 * 1e7, kMax},
        {-1e12 * 1e7, kMin},
        {inf, kMax},
        {-inf, kMin},
        {nan, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(TimeConversion::convertToIntegerTime(c.seconds), c.ticks) << c.seconds;
}

TEST(TimeConversion, RoundTripKeepsTicks) {
    // The last value, 1.7e16 ticks, is above 2^53, but it is a whole number of seconds and so
    // exact as a double.
    for (long long t : {0LL, 1LL, -1LL, 123456789012LL, -98765432101LL, 1700000000LL * 10000000LL})
        EXPECT_EQ(TimeConversion::convertToIntegerTime(TimeConversion::convertToSeconds(t)), t) << t;
}

TEST(TimeConversion, FractionIsExactAtTheEndsAndLinearBetween) {
    struct Case {
        long long start, end;
    };
    // Includes the full 64-bit range and an interval that runs backwards; both ends must still
    // give exactly 0 and 1.
    const Case cases[] = {
        {0, 10},
        {-30, 70},
        {1700000000LL * 10000000LL, 1700000000LL * 10000000LL + 3},
        {kMin, kMax},
        {kMin + 1, kMin + 2},
        {kMax - 7, kMax},
        {kMax, kMin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        EXPECT_EQ(TimeConversion::getInterpolationFraction(c.start, c.end, c.start), 0.0);
        EXPECT_EQ(TimeConversion::getInterpolationFraction(c.start, c.end, c.end), 1.0);
    }
    // (45 + 30) / 100 = 0.75. Times outside the interval are not clamped, as the next two show.
    EXPECT_EQ(TimeConversion::getInterpolationFraction(-30, 70, 45), 0.75);
    EXPECT_EQ(TimeConversion::getInterpolationFraction(0, 10, 15), 1.5);
    EXPECT_EQ(TimeConversion::getInterpolationFraction(0, 10, -5), -0.5);
    // Differences that overflow 64 bits.
    EXPECT_EQ(TimeConversion::getInterpolationFraction(kMin, kMax, 0), 0.5);
    // The distance from -1 to kMax is 2^63, one more than fits, and half of it is 2^62.
    EXPECT_EQ(TimeConversion::getInterpolationFraction(-1, 1, kMax), std::ldexp(1.0, 62));
    EXPECT_EQ(TimeConversion::getInterpolationFraction(0, 1, kMin), -std::ldexp(1.0, 63));
    // An interval of zero length gives 0 instead of a division by zero.
    EXPECT_EQ(TimeConversion::getInterpolationFraction(5, 5, 100), 0.0);
}

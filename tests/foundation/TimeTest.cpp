/*
 * Pins the int64 time helpers at the ends of their range: saturating sums and differences clamp to
 * kMinTime or kNoTime, while plain differences and midpoints must come out exact where 64-bit
 * intermediate results would wrap.
 */
#include <gtest/gtest.h>

#include "ambula/foundation/Time.h"

using namespace Ux::Ambula;

TEST(Time, SaturatingArithmeticAtTheLimits) {
    // Only results outside int64 clamp: 0 - kMinTime would be 2^63, one above kNoTime, while
    // kMinTime + kNoTime is exactly -1.
    const struct {
        int64 a, d, sum, difference;
    } cases[] = {
        {5, 3, 8, 2},
        {kNoTime - 1, 5, kNoTime, kNoTime - 6},
        {kMinTime + 1, 5, kMinTime + 6, kMinTime},
        {kNoTime, kNoTime, kNoTime, 0},
        {kMinTime, kNoTime, -1, kMinTime},
        {0, kMinTime, kMinTime, kNoTime},
        {-7, -3, -10, -4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saturatingAdd(c.a, c.d), c.sum) << c.a << " " << c.d;
        EXPECT_EQ(saturatingSubtract(c.a, c.d), c.difference) << c.a << " " << c.d;
    }
}

TEST(Time, DifferencesAndMidpointsDoNotOverflow) {
    EXPECT_TRUE(timeDifference(kNoTime, kMinTime) == static_cast<WideTime>(kNoTime) * 2 + 1);
    EXPECT_TRUE(timeDifference(kMinTime, kNoTime) < 0);
    EXPECT_EQ(midpointTime(kNoTime, kNoTime - 2), kNoTime - 1);
    EXPECT_EQ(midpointTime(kMinTime, kNoTime), 0);  // -1 / 2 truncates toward zero
    EXPECT_EQ(midpointTime(-3, 0), -1);
    static_assert(kNoTime == 0x7fffffffffffffffLL, "the no-time marker is INT64_MAX");
}

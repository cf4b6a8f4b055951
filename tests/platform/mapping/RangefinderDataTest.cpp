/*
 * Checks that UnknownPointsRemoved returns a copy without the points that lie exactly at zero or
 * have a non-finite coordinate. A table pairs positions with the expected outcome, and survivors
 * are recognised by the time given to each row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mapping/RangefinderData.h"

using mapping::TimedRangefinderPoint;
using mapping::Vector3;

namespace {
TimedRangefinderPoint point(float x, float y, float z, float time) {
    TimedRangefinderPoint p;
    p.position = {x, y, z};
    p.time = time;
    // The time is repeated in the vectors, so vectors attached to the wrong point are noticed.
    p.vectors = {{time, 0.0f, 0.0f}, {0.0f, time, 0.0f}};
    return p;
}
}  // namespace

TEST(RangefinderData, UnknownPointsRemovedDropsUnmeasuredPointsAndKeepsTheRest) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        Vector3<float> position;
        bool kept;
    };
    // Negative zero compares equal to zero and is dropped, and one bad coordinate is enough. The
    // 1e-30 point stays: it is not zero, though its square would underflow to zero in float.
    const std::vector<Case> cases = {
        {{1.0f, 2.0f, 3.0f}, true},  {{0.0f, 0.0f, 0.0f}, false},  {{-0.0f, 0.0f, -0.0f}, false},
        {{nan, 1.0f, 1.0f}, false},  {{1.0f, nan, 1.0f}, false},   {{1.0f, 1.0f, inf}, false},
        {{-inf, 0.0f, 0.0f}, false}, {{0.0f, 0.0f, 1e-30f}, true}, {{0.0f, -5.0f, 0.0f}, true},
    };
    std::vector<TimedRangefinderPoint> points;
    std::vector<float> keptTimes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Gives each row its own time; rows 0, 7 and 8 are kept, the last two with -0.07 and
        // -0.08.
        const float time = -0.01f * static_cast<float>(i);
        points.push_back(point(cases[i].position.x, cases[i].position.y, cases[i].position.z, time));
        if (cases[i].kept) keptTimes.push_back(time);
    }
    const mapping::RangefinderData data(mapping::Time(12.5), Vector3<double>(1, 2, 3), points);

    const mapping::RangefinderData cleaned = data.UnknownPointsRemoved();

    EXPECT_EQ(cleaned.getTimeStamp(), mapping::Time(12.5));
    EXPECT_EQ(cleaned.getOrigin(), Vector3<double>(1, 2, 3));
    // Stops here on a wrong count, since the loop below indexes by the expected size.
    ASSERT_EQ(cleaned.getRanges().size(), keptTimes.size());
    for (std::size_t i = 0; i < keptTimes.size(); ++i) {
        const TimedRangefinderPoint& p = cleaned.getRanges()[i];
        EXPECT_EQ(p.time, keptTimes[i]);  // in the original order
        ASSERT_EQ(p.vectors.size(), 2u);
        EXPECT_EQ(p.vectors[0].x, keptTimes[i]);
    }
    EXPECT_EQ(data.getRanges().size(), cases.size());  // the original is untouched
}

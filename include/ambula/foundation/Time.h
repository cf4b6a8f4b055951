#pragma once
// Integer times of the bundle adjustment: ticks of the data-structures library's time base
// (TimeConversion), their "no time" marker and overflow-safe arithmetic on them.

#include <limits>

namespace Ux::Ambula {

// An integer time or a difference of two.
using int64 = long long;

// Marks a missing time in every record (a window {kNoTime, kNoTime} is "none").
constexpr int64 kNoTime = std::numeric_limits<int64>::max();
constexpr int64 kMinTime = std::numeric_limits<int64>::min();

// Wide enough for the exact difference or sum of two times.
__extension__ typedef __int128 WideTime;

// a - b, exact.
constexpr WideTime timeDifference(int64 a, int64 b) { return static_cast<WideTime>(a) - b; }

// a + d and a - d, clamped to [kMinTime, kNoTime].
constexpr int64 saturatingAdd(int64 a, int64 d) {
    const WideTime sum = static_cast<WideTime>(a) + d;
    return sum > kNoTime ? kNoTime : sum < kMinTime ? kMinTime : static_cast<int64>(sum);
}
constexpr int64 saturatingSubtract(int64 a, int64 d) {
    const WideTime difference = timeDifference(a, d);
    return difference > kNoTime ? kNoTime : difference < kMinTime ? kMinTime : static_cast<int64>(difference);
}

// (a + b) / 2, truncated toward zero, without overflow.
constexpr int64 midpointTime(int64 a, int64 b) { return static_cast<int64>((static_cast<WideTime>(a) + b) / 2); }

}  // namespace Ux::Ambula

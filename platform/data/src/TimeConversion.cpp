/*
 * Converts between seconds and integer ticks, and finds where a tick lies between two others
 * without overflow. Out-of-range values saturate and NaN becomes 0.
 */
#include "data/TimeConversion.h"

#include <cmath>
#include <limits>

long long TimeConversion::convertToIntegerTime(const double& seconds) {
    const double ticks = seconds * static_cast<double>(timeResolution);
    if (std::isnan(ticks)) return 0;
    // 2^63 is the first double outside the range of long long.
    constexpr double kLimit = 9223372036854775808.0;
    if (ticks >= kLimit) return std::numeric_limits<long long>::max();
    // Strict, because -2^63 itself still fits into long long.
    if (ticks < -kLimit) return std::numeric_limits<long long>::min();
    return std::llround(ticks);
}

double TimeConversion::convertToSeconds(const long long& time) {
    return static_cast<double>(time) / static_cast<double>(timeResolution);
}

double TimeConversion::getInterpolationFraction(const long long& start, const long long& end, const long long& t) {
    if (start == end) return 0.0;
    __extension__ typedef __int128 Wide;  // differences of two int64 need 65 bits
    const Wide num = static_cast<Wide>(t) - start;
    const Wide den = static_cast<Wide>(end) - start;
    // Not clamped: start 10, end 20 and t 25 give 1.5, so callers must check the range themselves.
    return static_cast<double>(num) / static_cast<double>(den);
}

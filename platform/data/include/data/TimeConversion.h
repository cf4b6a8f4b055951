#pragma once
// Integer time of the recorded data: signed 64-bit ticks of 1e-7 s (100 ns).
// INT64_MAX marks a missing time in the bundle adjustment's records.

#include <cstdint>

struct TimeConversion {
    // Ticks per second.
    static constexpr long long timeResolution = 10000000LL;

    // Seconds to ticks, rounded to nearest (halves away from zero). Values beyond the
    // 64-bit range saturate; NaN gives 0.
    static long long convertToIntegerTime(const double& seconds);
    static double convertToSeconds(const long long& time);
    // (t - start) / (end - start), computed without overflow: exactly 0 at start and
    // exactly 1 at end, linear (and extrapolated) elsewhere; 0 when start equals end.
    static double getInterpolationFraction(const long long& start, const long long& end, const long long& t);
};

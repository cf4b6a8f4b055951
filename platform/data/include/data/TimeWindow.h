#pragma once
// TimeWindow: a span {start, end} of integer times (TimeConversion ticks).

#include <cstdint>
#include <limits>

struct TimeWindow {
    // The open start: the smallest 64-bit integer plus one.
    static constexpr long long OPEN_START = std::numeric_limits<long long>::min() + 1;
    // Together with itself as start, the window "none".
    static constexpr long long NONE = std::numeric_limits<long long>::max();

    long long start = OPEN_START;
    long long end = NONE;

    constexpr TimeWindow() = default;
    constexpr TimeWindow(long long start_, long long end_) : start(start_), end(end_) {}

    // start <= t < end.
    constexpr bool contains(const long long& t) const { return start <= t && t < end; }

    friend constexpr bool operator==(const TimeWindow& a, const TimeWindow& b) {
        return a.start == b.start && a.end == b.end;
    }
    friend constexpr bool operator!=(const TimeWindow& a, const TimeWindow& b) { return !(a == b); }
};

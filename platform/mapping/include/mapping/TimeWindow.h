#pragma once
// mapping::TimeWindow: a span of wrapper times {start, end}.

#include "mapping/Time.h"

namespace mapping {

struct TimeWindow {
    Time start;
    Time end;

    friend bool operator==(const TimeWindow& a, const TimeWindow& b) { return a.start == b.start && a.end == b.end; }
    friend bool operator!=(const TimeWindow& a, const TimeWindow& b) { return !(a == b); }
};

}  // namespace mapping

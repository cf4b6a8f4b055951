#pragma once
// Times and durations of the SLAM wrapper: seconds as a double. A time minus a time is a
// duration; a time plus or minus a duration is a time.

#include "mapping/StrongAlias.h"

namespace mapping {

using Time = StrongAlias<double, struct TimeTag>;
using Duration = StrongAlias<double, struct DurationTag>;

constexpr Duration operator-(const Time& a, const Time& b) { return Duration(a.get() - b.get()); }
constexpr Time operator+(const Time& t, const Duration& d) { return Time(t.get() + d.get()); }
constexpr Time operator-(const Time& t, const Duration& d) { return Time(t.get() - d.get()); }

constexpr Duration operator+(const Duration& a, const Duration& b) { return Duration(a.get() + b.get()); }
constexpr Duration operator-(const Duration& a, const Duration& b) { return Duration(a.get() - b.get()); }
constexpr Duration operator-(const Duration& d) { return Duration(-d.get()); }
constexpr Duration operator*(const Duration& d, double factor) { return Duration(d.get() * factor); }
constexpr Duration operator*(double factor, const Duration& d) { return Duration(factor * d.get()); }

}  // namespace mapping

/*
 * Wraps a value into one period on construction and takes differences the shorter way round.
 */
#include "ambula/foundation/PeriodicValue.h"

#include <cmath>

namespace Ux::Ambula {

namespace {
double fractionalPart(double x) {
    double integral = 0.0;
    return std::modf(x, &integral);
}
}  // namespace

PeriodicValue::PeriodicValue(double value, double period) : value(value), period(period), invalid(false) {
    if (period == 0.0 || std::isnan(period)) {
        invalid = true;
    } else if (value >= 0.0) {
        if (value >= period) this->value = fractionalPart(value / period) * period;
    } else {
        // With period 360, -30 becomes 360 - 30 = 330; -360 has no fractional part and gives 360,
        // which the next line turns into 0.
        this->value = period - fractionalPart(-value / period) * period;
        if (this->value == period) this->value = 0.0;
    }
}

double PeriodicValue::difference(const PeriodicValue& other) const {
    if (period != other.period) return 0.0;
    const PeriodicValue r(value - other.value, period);
    if (r.invalid) return 0.0;
    // 10 minus 350 wraps to 20, while 350 minus 10 gives 340 and so -20.
    if (r.value > period / 2.0) return r.value - period;
    if (!(r.value > -period / 2.0)) return r.value + period;
    return r.value;
}

}  // namespace Ux::Ambula

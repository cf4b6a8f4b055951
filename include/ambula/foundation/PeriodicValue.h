#pragma once
// PeriodicValue: an angle-like value reduced into one period [0, period).

namespace Ux::Ambula {

struct PeriodicValue {
    // A value at or above the period becomes frac(value / period) * period; a negative (or
    // NaN) value becomes period - frac(-value / period) * period, and a result of exactly
    // the period becomes 0. A period of 0 or NaN marks the value invalid and leaves it as given.
    PeriodicValue(double value, double period);

    // this - other, wrapped into (-period / 2, period / 2]; 0 when the periods differ or the
    // difference is invalid.
    double difference(const PeriodicValue& other) const;

    double value;
    double period;
    bool invalid;
};

}  // namespace Ux::Ambula

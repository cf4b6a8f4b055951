#pragma once
// Ux::StatisticVal and its family: summaries of a stream of values.
//
// Use: construct, optionally change the limit fractions, add() any number of values,
// calculate() once, then read the public fields and ask getQuantile() as often as needed.
//
//   StatisticVal                 mean, min, max, stdDev
//   StatisticValLimits           + lower and upper limits at two pairs of fractions, median
//   StatisticValLimitsSet        + every distinct value with its number of occurrences
//   StatisticValLimitsRounded    + the width of a histogram bin
//   StatisticValLimitsSetRounded + a histogram of bins floor(x / step)
//   StatisticValMedian           + median
//   StatisticValMedianSet        + every value added
//   StatisticValSet              + count only
//
// While values are being added, `mean` holds their sum and `stdDev` the sum of their
// squares; calculate() turns both into the mean and the population standard deviation in
// place. A second calculate() changes nothing. NaN values are not added (they have no
// place in an ordered set); adding after calculate() is not supported.
//
// A lower limit at fraction f is the smallest value whose cumulative share of the values,
// counted from the bottom, exceeds f; an upper limit likewise counted from the top. A
// quantile at q is the smallest value whose cumulative share reaches q; where rounding
// keeps every share below q (q = 1 with 49 values, say), it is the largest value.

#include <cstdint>
#include <map>
#include <vector>

#include "kv/SmartPtr.h"

namespace Ux {

template <class T>
class StatisticVal : public Kv_1_1::BaseNode {
public:
    explicit StatisticVal(T mean = T(0), T min = T(0), T max = T(0), T stdDev = T(0))
        : mean(mean), min(min), max(max), stdDev(stdDev) {}

    T mean;
    T min;
    T max;
    T stdDev;
};

template <class T>
class StatisticValLimits : public StatisticVal<T> {
public:
    // Limits and fractions start at 0.
    explicit StatisticValLimits(T mean = T(0), T min = T(0), T max = T(0), T stdDev = T(0), T median = T(0))
        : StatisticVal<T>(mean, min, max, stdDev), median(median) {}

    T lowLimit1 = T(0);
    T highLimit1 = T(0);
    T lowLimit2 = T(0);
    T highLimit2 = T(0);
    double lowFraction1 = 0.0;
    double highFraction1 = 0.0;
    double lowFraction2 = 0.0;
    double highFraction2 = 0.0;
    T median;
};

template <class T>
class StatisticValLimitsSet : public StatisticValLimits<T> {
public:
    // Fractions 0.01 for the first pair of limits and 0.05 for the second.
    explicit StatisticValLimitsSet(T mean = T(0), T min = T(0), T max = T(0), T stdDev = T(0), T median = T(0));

    void add(T x);
    void calculate();
    // The smallest value whose cumulative share reaches q; 0 for an empty set.
    T getQuantile(double q) const;

    std::uint64_t count = 0;
    std::map<T, std::int32_t> values;  // exact value -> occurrences

private:
    bool calculated_ = false;
};

template <class T>
class StatisticValLimitsRounded : public StatisticValLimits<T> {
public:
    explicit StatisticValLimitsRounded(T mean = T(0), T min = T(0), T max = T(0), T stdDev = T(0), T step = T(1),
                                       T median = T(0))
        : StatisticValLimits<T>(mean, min, max, stdDev, median), step(step) {}

    T step;  // width of a histogram bin
};

// Limits, median and quantiles are lower bin edges (bin index times step); min, max, mean
// and stdDev stay exact. Values whose bin lies outside the 32-bit range go to the first or
// last representable bin.
template <class T>
class StatisticValLimitsSetRounded : public StatisticValLimitsRounded<T> {
public:
    // Fractions 0.01 for the first pair of limits and 0.05 for the second.
    explicit StatisticValLimitsSetRounded(T mean = T(0), T min = T(0), T max = T(0), T stdDev = T(0), T step = T(1),
                                          T median = T(0));

    void add(T x);
    void calculate();
    // The lower edge of the first bin whose cumulative share reaches q; 0 when empty.
    T getQuantile(double q) const;
    // floor(x / step) as a signed 32-bit bin index.
    std::int32_t binOf(T x) const;

    std::uint64_t count = 0;
    std::map<std::int32_t, std::int32_t> histogram;  // bin index -> number of values

private:
    bool calculated_ = false;
};

template <class T>
class StatisticValMedian : public StatisticVal<T> {
public:
    explicit StatisticValMedian(T mean = T(0), T min = T(0), T max = T(0), T stdDev = T(0), T median = T(0))
        : StatisticVal<T>(mean, min, max, stdDev), median(median) {}

    T median;
};

// The median is the element at index count / 2 of the sorted values: for an even count the
// upper of the two middle values.
template <class T>
class StatisticValMedianSet : public StatisticValMedian<T> {
public:
    StatisticValMedianSet() = default;

    void add(T x);
    // Also sorts `values` ascending.
    void calculate();

    std::uint64_t count = 0;
    std::vector<T> values;

private:
    bool calculated_ = false;
};

template <class T>
class StatisticValSet : public StatisticVal<T> {
public:
    StatisticValSet() = default;

    void add(T x);
    void calculate();

    std::uint64_t count = 0;

private:
    bool calculated_ = false;
};

}  // namespace Ux

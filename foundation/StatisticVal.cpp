#include "ambula/foundation/StatisticVal.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace Ux {

namespace {

// Adds x to the running sums and the extremes; the first value sets both extremes.
template <class T>
void accumulate(StatisticVal<T>& s, std::uint64_t& count, T x) {
    s.mean += x;
    s.stdDev += x * x;
    if (count == 0) {
        s.min = x;
        s.max = x;
    } else if (!(x >= s.min)) {
        s.min = x;
    } else if (x > s.max) {
        s.max = x;
    }
    ++count;
}

// Turns the sums into the mean and the population standard deviation. A variance that
// rounding pushes just below zero (equal values) gives 0, not NaN.
template <class T>
void finishMeanAndDeviation(StatisticVal<T>& s, std::uint64_t count) {
    const T n = static_cast<T>(count);
    s.mean = s.mean / n;
    const T variance = s.stdDev / n - s.mean * s.mean;
    s.stdDev = std::sqrt(std::max(T(0), variance));
}

// Walks (key, occurrences) entries in the iterators' order and sets each limit from the
// first entry whose cumulative share, share(c), exceeds its fraction; stops once both are set.
template <class It, class T, class ToValue, class Share>
void findLimits(It entry, It end, double fraction1, double fraction2, T& limit1, T& limit2, ToValue toValue,
                Share share) {
    bool found1 = false;
    bool found2 = false;
    std::uint64_t c = 0;
    for (; entry != end && !(found1 && found2); ++entry) {
        c += static_cast<std::uint64_t>(entry->second);
        const double s = share(c);
        if (!found1 && s > fraction1) {
            limit1 = toValue(entry->first);
            found1 = true;
        }
        if (!found2 && s > fraction2) {
            limit2 = toValue(entry->first);
            found2 = true;
        }
    }
}

// Both sides of a limits statistic over an ordered map of (key, occurrences). Shares
// counted from the bottom are c * (1 / count), from the top c / count.
template <class Map, class T, class ToValue>
void findAllLimits(const Map& entries, std::uint64_t count, StatisticValLimits<T>& s, ToValue toValue) {
    const double inverse = 1.0 / static_cast<double>(count);
    findLimits(entries.begin(), entries.end(), s.lowFraction1, s.lowFraction2, s.lowLimit1, s.lowLimit2, toValue,
               [inverse](std::uint64_t c) { return static_cast<double>(c) * inverse; });
    const double n = static_cast<double>(count);
    findLimits(entries.rbegin(), entries.rend(), s.highFraction1, s.highFraction2, s.highLimit1, s.highLimit2, toValue,
               [n](std::uint64_t c) { return static_cast<double>(c) / n; });
}

// The first entry, ascending, whose cumulative share c * (1 / count) reaches q; the last
// entry when rounding keeps every share below q. The map must not be empty.
template <class Map>
typename Map::const_iterator quantileEntry(const Map& entries, std::uint64_t count, double q) {
    const double inverse = 1.0 / static_cast<double>(count);
    std::uint64_t c = 0;
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        c += static_cast<std::uint64_t>(entry->second);
        if (q <= static_cast<double>(c) * inverse) return entry;
    }
    return std::prev(entries.end());
}

}  // namespace

// ---- StatisticValLimitsSet ----

template <class T>
StatisticValLimitsSet<T>::StatisticValLimitsSet(T mean, T min, T max, T stdDev, T median)
    : StatisticValLimits<T>(mean, min, max, stdDev, median) {
    this->lowFraction1 = 0.01;
    this->highFraction1 = 0.01;
    this->lowFraction2 = 0.05;
    this->highFraction2 = 0.05;
}

template <class T>
void StatisticValLimitsSet<T>::add(T x) {
    if (std::isnan(x)) return;
    ++values[x];
    accumulate(*this, count, x);
}

template <class T>
void StatisticValLimitsSet<T>::calculate() {
    if (count == 0 || calculated_) return;
    finishMeanAndDeviation(*this, count);
    findAllLimits(values, count, *this, [](T value) { return value; });
    this->median = getQuantile(0.5);
    calculated_ = true;
}

template <class T>
T StatisticValLimitsSet<T>::getQuantile(double q) const {
    if (count == 0 || values.empty()) return T(0);
    return quantileEntry(values, count, q)->first;
}

// ---- StatisticValLimitsSetRounded ----

template <class T>
StatisticValLimitsSetRounded<T>::StatisticValLimitsSetRounded(T mean, T min, T max, T stdDev, T step, T median)
    : StatisticValLimitsRounded<T>(mean, min, max, stdDev, step, median) {
    this->lowFraction1 = 0.01;
    this->highFraction1 = 0.01;
    this->lowFraction2 = 0.05;
    this->highFraction2 = 0.05;
}

template <class T>
std::int32_t StatisticValLimitsSetRounded<T>::binOf(T x) const {
    const double bin = static_cast<double>(std::floor(x / this->step));
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    if (!(bin >= lowest)) return std::numeric_limits<std::int32_t>::min();
    if (bin > highest) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(bin);
}

template <class T>
void StatisticValLimitsSetRounded<T>::add(T x) {
    if (std::isnan(x)) return;
    ++histogram[binOf(x)];
    accumulate(*this, count, x);
}

template <class T>
void StatisticValLimitsSetRounded<T>::calculate() {
    if (count == 0 || calculated_) return;
    finishMeanAndDeviation(*this, count);
    findAllLimits(histogram, count, *this, [](std::int32_t bin) { return static_cast<T>(bin); });
    this->lowLimit1 *= this->step;
    this->lowLimit2 *= this->step;
    this->highLimit1 *= this->step;
    this->highLimit2 *= this->step;
    this->median = getQuantile(0.5);
    calculated_ = true;
}

template <class T>
T StatisticValLimitsSetRounded<T>::getQuantile(double q) const {
    if (count == 0 || histogram.empty()) return T(0);
    return static_cast<T>(quantileEntry(histogram, count, q)->first) * this->step;
}

// ---- StatisticValMedianSet ----

template <class T>
void StatisticValMedianSet<T>::add(T x) {
    if (std::isnan(x)) return;
    values.push_back(x);
    accumulate(*this, count, x);
}

template <class T>
void StatisticValMedianSet<T>::calculate() {
    if (count == 0 || calculated_) return;
    finishMeanAndDeviation(*this, count);
    std::sort(values.begin(), values.end());
    // values.size() equals count unless a caller edited the public vector.
    if (!values.empty()) this->median = values[values.size() / 2];
    calculated_ = true;
}

// ---- StatisticValSet ----

template <class T>
void StatisticValSet<T>::add(T x) {
    if (std::isnan(x)) return;
    accumulate(*this, count, x);
}

template <class T>
void StatisticValSet<T>::calculate() {
    if (count == 0 || calculated_) return;
    finishMeanAndDeviation(*this, count);
    calculated_ = true;
}

// The instances the library offers.
template class StatisticValLimits<double>;
template class StatisticValLimitsRounded<double>;
template class StatisticValLimitsSet<double>;
template class StatisticValLimitsSetRounded<double>;
template class StatisticValLimitsSetRounded<float>;
template class StatisticValMedianSet<float>;
template class StatisticValSet<double>;

}  // namespace Ux

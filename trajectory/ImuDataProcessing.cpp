/*
 * Reduces recorded IMU samples in two ways: to a component-wise mean, and to a subset without the
 * samples around sudden changes. Both take a whole map or an iterator range of one, and the map
 * forms hand over to the range forms. The filter walks its range twice, first gathering statistics
 * of the changes between neighbours, then judging each pair against limits derived from them.
 * Samples that pass the filter are shared with the input through their pointers, whereas the mean
 * is a new sample.
 */
#include "ambula/trajectory/ImuDataProcessing.h"

#include <cmath>
#include <iterator>

#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/StatisticVal.h"

namespace Ux::Ambula::ImuDataProcessing {

namespace {

double norm(const mapping::Vector3<double>& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// Twice the larger distance of the two 5 % limits from the median; at least 1e-5.
double threshold(Ux::StatisticValLimitsSet<double>& changes) {
    // The median and the limits are read only after this call. With a median of 0, a lower limit
    // of -0.02 and an upper one of 0.03, the spread is 0.03 and the threshold 0.06.
    changes.calculate();
    const double spread =
        std::max(std::abs(changes.highLimit2 - changes.median), std::abs(changes.lowLimit2 - changes.median));
    const double t = 2.0 * spread;
    // Peaks are tested with >=, so a threshold of 0 would turn each unchanged pair of a steady
    // signal into a peak; the floor prevents that and also replaces NaN.
    return std::abs(t) < 1e-5 || std::isnan(t) ? 1e-5 : t;
}

struct Change {
    double acceleration;
    double rotationRate;
};

// Compares magnitudes, not vectors: going from (9.8, 0, 0) to (0, 9.8, 0) counts as no change. The
// sign is kept for the statistics and dropped only in the peak test.
Change changeBetween(const mapping::ImuData& previous, const mapping::ImuData& current) {
    return {norm(current.getLinearAcceleration()) - norm(previous.getLinearAcceleration()),
            norm(current.getAngularVelocity()) - norm(previous.getAngularVelocity())};
}

}  // namespace

mapping::ImuData averageImuData(const ImuMap& imuData) { return averageImuData(imuData.begin(), imuData.end()); }

mapping::ImuData averageImuData(const ImuMap::const_iterator& first, const ImuMap::const_iterator& last) {
    // An empty range would otherwise divide by a zero count and dereference the end iterator
    // below.
    if (first == last) AMBULA_THROW("No IMU samples to average: the range of IMU data is empty");
    double a[3] = {0.0, 0.0, 0.0};
    double w[3] = {0.0, 0.0, 0.0};
    std::size_t n = 0;
    for (auto it = first; it != last; ++it, ++n) {
        const auto& acceleration = it->second->getLinearAcceleration();
        const auto& rate = it->second->getAngularVelocity();
        for (std::size_t i = 0; i < 3; ++i) {
            a[i] += acceleration[i];
            w[i] += rate[i];
        }
    }
    const double count = static_cast<double>(n);
    // The mean carries the time stamp of the first sample, not that of the middle of the range.
    return mapping::ImuData(first->second->getTimeStamp(),
                            mapping::Vector3<double>(a[0] / count, a[1] / count, a[2] / count),
                            mapping::Vector3<double>(w[0] / count, w[1] / count, w[2] / count));
}

ImuMap peakFilterIMUData(const ImuMap& imuData) { return peakFilterIMUData(imuData.begin(), imuData.end()); }

ImuMap peakFilterIMUData(const ImuMap::const_iterator& first, const ImuMap::const_iterator& last) {
    ImuMap result;
    // This return must come before std::next(first), which may not step past the end of an empty
    // range.
    if (first == last) return result;

    Ux::StatisticValLimitsSet<double> accelerationChanges(0.0, 0.0, 0.0, 0.0, 0.0);
    Ux::StatisticValLimitsSet<double> rotationRateChanges(0.0, 0.0, 0.0, 0.0, 0.0);
    for (auto previous = first, current = std::next(first); current != last; previous = current, ++current) {
        const Change c = changeBetween(*previous->second, *current->second);
        accelerationChanges.add(c.acceleration);
        rotationRateChanges.add(c.rotationRate);
    }
    const double accelerationThreshold = threshold(accelerationChanges);
    const double rotationRateThreshold = threshold(rotationRateChanges);

    for (auto previous = first, current = std::next(first); current != last; previous = current, ++current) {
        const Change c = changeBetween(*previous->second, *current->second);
        // A NaN change compares false and leaves the pair calm.
        const bool peak =
            std::abs(c.acceleration) >= accelerationThreshold || std::abs(c.rotationRate) >= rotationRateThreshold;
        // A peak drops the pair, not yet its samples, since each may still enter through its other
        // neighbour. A spike at C in A B C D E makes B-C and C-D peaks, so only C is lost; a range
        // of one sample has no pair and gives an empty result.
        if (peak) continue;
        result[previous->first] = previous->second;
        result[current->first] = current->second;
    }
    return result;
}

}  // namespace Ux::Ambula::ImuDataProcessing

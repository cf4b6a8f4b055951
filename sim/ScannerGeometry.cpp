/*
 * Works out tables of angles and integer times once in the constructor, from which the queries
 * then answer by lookup. One table set runs over the rows of a mirror turn, the other over the
 * profiles of the head's rotation. Columns from 0 up to the profile count look to the front, the
 * following ones to the back, and a column modulo the profile count gives the head position. A
 * pixel's time is the start of its profile plus the offset of its row for that side.
 */
#include "sim/ScannerGeometry.h"

#include <cmath>
#include <stdexcept>

#include "data/TimeConversion.h"

namespace sim {

namespace {
constexpr double kPi = 3.141592653589793;
}

ScannerGeometry::ScannerGeometry(const ScannerConfig& config, long long scanStartTicks) : config_(config) {
    if (config_.profilesPerScan < 2) throw std::invalid_argument("a scan needs at least 2 profiles");
    if (config_.rows < 2) throw std::invalid_argument("a scan needs at least 2 rows");
    // The conditions are written as negated requirements because a NaN makes each comparison false
    // and is thereby rejected too.
    if (!(config_.topPolarAngle > 0.0 && config_.topPolarAngle < config_.bottomPolarAngle &&
          config_.bottomPolarAngle < kPi))
        throw std::invalid_argument("scanner polar angles must satisfy 0 < top < bottom < pi");
    if (!(config_.mirrorRate > 0.0) || !std::isfinite(config_.mirrorRate))
        throw std::invalid_argument("the mirror rate must be positive");
    if (!(config_.minRange >= 0.0 && config_.minRange < config_.maxRange))
        throw std::invalid_argument("scanner ranges must satisfy 0 <= minRange < maxRange");
    if (!(config_.rangeNoise >= 0.0)) throw std::invalid_argument("the scanner's range noise must not be negative");
    if (!std::isfinite(config_.startHeadAngle)) throw std::invalid_argument("the start head angle must be finite");

    const int rows = config_.rows;
    polar_.resize(static_cast<std::size_t>(rows));
    sinPolar_.resize(polar_.size());
    cosPolar_.resize(polar_.size());
    frontOffset_.resize(polar_.size());
    backOffset_.resize(polar_.size());
    const double secondsPerRadian = 1.0 / (2.0 * kPi * config_.mirrorRate);
    for (int r = 0; r < rows; ++r) {
        const std::size_t i = static_cast<std::size_t>(r);
        polar_[i] = config_.topPolarAngle + (config_.bottomPolarAngle - config_.topPolarAngle) * r / (rows - 1);
        sinPolar_[i] = std::sin(polar_[i]);
        cosPolar_[i] = std::cos(polar_[i]);
        // At a polar angle of pi/2 the front is met after a quarter of the mirror turn and the
        // back after three quarters. Going down the rows, front times fall and back times rise.
        frontOffset_[i] = TimeConversion::convertToIntegerTime((kPi - polar_[i]) * secondsPerRadian);
        backOffset_[i] = TimeConversion::convertToIntegerTime((kPi + polar_[i]) * secondsPerRadian);
    }

    const int profiles = config_.profilesPerScan;
    cosHead_.resize(static_cast<std::size_t>(profiles));
    sinHead_.resize(cosHead_.size());
    // The extra last entry is the end of the last profile, which columnEnd reads.
    profileStart_.resize(static_cast<std::size_t>(profiles) + 1);
    for (int k = 0; k <= profiles; ++k) {
        profileStart_[static_cast<std::size_t>(k)] =
            scanStartTicks + TimeConversion::convertToIntegerTime(k / config_.mirrorRate);
        if (k == profiles) break;
        const double phi = config_.startHeadAngle + 2.0 * kPi * k / profiles;
        cosHead_[static_cast<std::size_t>(k)] = std::cos(phi);
        sinHead_[static_cast<std::size_t>(k)] = std::sin(phi);
    }
    // Offsets are rounded to integer times, so close rows could coincide. Requiring strict order
    // after rounding keeps the times within a column distinct.
    for (int r = 1; r < rows; ++r) {
        const std::size_t i = static_cast<std::size_t>(r);
        if (frontOffset_[i] >= frontOffset_[i - 1] || backOffset_[i] <= backOffset_[i - 1])
            throw std::invalid_argument("scanner rows are too dense for distinct pixel times");
    }
}

double ScannerGeometry::headAngle(int column) const {
    const int profile = column % config_.profilesPerScan;
    return config_.startHeadAngle + 2.0 * kPi * profile / config_.profilesPerScan;
}

Eigen::Vector3d ScannerGeometry::direction(int row, int column) const {
    const std::size_t r = static_cast<std::size_t>(row);
    const std::size_t k = static_cast<std::size_t>(column % config_.profilesPerScan);
    // A back column has the same head angle as its front partner, and flipping the horizontal part
    // points it to the opposite side.
    const double side = column < config_.profilesPerScan ? 1.0 : -1.0;
    const double horizontal = side * sinPolar_[r];
    return Eigen::Vector3d(horizontal * cosHead_[k], horizontal * sinHead_[k], cosPolar_[r]);
}

long long ScannerGeometry::columnStart(int column) const {
    return profileStart_[static_cast<std::size_t>(column % config_.profilesPerScan)];
}

long long ScannerGeometry::columnEnd(int column) const {
    // The next profile's start is this one's end, so there are no gaps, and both columns of a
    // profile share one interval.
    return profileStart_[static_cast<std::size_t>(column % config_.profilesPerScan) + 1];
}

long long ScannerGeometry::pixelTime(int row, int column) const {
    const std::size_t r = static_cast<std::size_t>(row);
    const bool front = column < config_.profilesPerScan;
    return columnStart(column) + (front ? frontOffset_[r] : backOffset_[r]);
}

}  // namespace sim

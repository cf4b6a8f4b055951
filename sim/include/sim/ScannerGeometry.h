#pragma once
// ScannerGeometry: the rays and times of one scan of the rotating-head scanner.
//
// A scan has P = profilesPerScan mirror revolutions (profiles) and 2P columns. Profile k is
// recorded at head angle phi_k = startHeadAngle + 2 pi k / P (increasing, not wrapped); its
// front half profile, which looks towards phi_k, is column k, and its back half profile,
// which looks towards phi_k + pi, is column k + P. So column c and column c + P lie in one
// vertical plane and look along it to opposite sides; the seam column is P - 1.
//
// Row r lies at the polar angle theta_r from the scanner's +z axis, evenly spaced from
// topPolarAngle (row 0) to bottomPolarAngle (the last row), the same in both halves:
//   front direction (sin theta cos phi, sin theta sin phi, cos theta),
//   back direction  (-sin theta cos phi, -sin theta sin phi, cos theta).
// Every ray starts at the scanner's origin.
//
// Times: profile k spans [start_k, start_(k+1)) with start_k = scan start + k / mirrorRate
// (integer times). The mirror turns from the nadir up the front to the zenith and down the
// back, at mirror angle psi = pi - theta_r for front pixels and psi = pi + theta_r for back
// pixels; a pixel's time is start_k + psi / (2 pi mirrorRate). So along a profile the front
// column runs from its last row up to row 0 and the back column from row 0 down, and pixel
// times increase strictly in that order and from profile to profile. Both columns of a
// profile report the profile's span as their start and end times.

#include <vector>

#include <Eigen/Core>

#include "sim/SimulationConfig.h"

namespace sim {

class ScannerGeometry {
public:
    // Throws std::invalid_argument for an unusable configuration.
    ScannerGeometry(const ScannerConfig& config, long long scanStartTicks);

    const ScannerConfig& config() const { return config_; }
    int rows() const { return config_.rows; }
    int profiles() const { return config_.profilesPerScan; }
    int columns() const { return 2 * config_.profilesPerScan; }
    int seamColumn() const { return config_.profilesPerScan - 1; }
    bool contains(int row, int column) const { return row >= 0 && row < rows() && column >= 0 && column < columns(); }

    // Seconds of one scan (one head turn).
    double scanDuration() const { return config_.profilesPerScan / config_.mirrorRate; }
    // Head turn rate in revolutions per minute.
    double rotationSpeed() const { return 60.0 / scanDuration(); }
    // Mirror rate in revolutions per minute: the scanner's rotation rate, one profile per
    // revolution.
    double mirrorRotationSpeed() const { return 60.0 * config_.mirrorRate; }

    double headAngle(int column) const;
    double polarAngle(int row) const { return polar_[static_cast<std::size_t>(row)]; }
    // The unit ray direction of a pixel in the scanner frame.
    Eigen::Vector3d direction(int row, int column) const;

    long long scanStart() const { return profileStart_.front(); }
    // The end of the scan: the start of the profile after the last.
    long long scanEnd() const { return profileStart_.back(); }
    long long columnStart(int column) const;
    long long columnEnd(int column) const;
    long long pixelTime(int row, int column) const;

private:
    ScannerConfig config_;
    std::vector<double> polar_, sinPolar_, cosPolar_;
    std::vector<double> cosHead_, sinHead_;
    std::vector<long long> profileStart_;              // P + 1 entries: the last is the scan's end
    std::vector<long long> frontOffset_, backOffset_;  // pixel time after its profile's start, per row
};

}  // namespace sim

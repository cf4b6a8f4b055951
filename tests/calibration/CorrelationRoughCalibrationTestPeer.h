/*
 * Passes calls and references straight through to the calibration, so tests can run single steps
 * on chosen input and look at or alter the state between them. Nothing is computed or copied on
 * the way except the returned results. A typical test builds an object with fromSweeps, plants
 * points or distances, and then calls one step.
 */
#pragma once
// The tests' access to the correlation calibration's private steps and members.

#include <map>
#include <utility>
#include <vector>

#include "ambula/calibration/CorrelationBasedMobileScannerSystemRoughCalibration.h"

namespace Ux::Ambula {

// Private access depends on the calibration naming this struct as a friend, so its name and
// namespace must stay in step with that declaration.
struct CorrelationRoughCalibrationTestPeer {
    using C = CorrelationBasedMobileScannerRoughSystemCalibration;

    // A calibration with only the line LIDAR's data.
    static C fromSweeps(const C::RangeData& sweeps) {
        // With no scans and no offsets there are no horizontal points until a test plants some
        // through points().
        return C(std::vector<const IMobileScanData*>{}, sweeps, {}, nullptr, nullptr);
    }
    static double resolution(const C& c) { return c.angularResolution; }
    static const std::map<long long, std::int32_t>& columns(const C& c) { return c.scanTimeToColumn; }
    // The reference is writable and lives no longer than c; const calibrations pick the overload
    // below.
    static std::map<double, std::vector<C::HorizontalPoint>>& points(C& c) { return c.horizontalPoints; }
    static const std::map<double, std::vector<C::HorizontalPoint>>& points(const C& c) { return c.horizontalPoints; }
    static C::DistanceMatrix& matrix(C& c) { return c.scan2DDistances; }

    static std::vector<std::pair<std::int32_t, std::int32_t>> rowWindows(const IMobileScanData& scan, double z,
                                                                         double maxDistance, int rows, int half) {
        return C::rowWindows(&scan, z, maxDistance, rows, half);
    }
    static std::vector<double> interpolated(const C& c, double yaw, const std::vector<C::HorizontalPoint>& p) {
        return c.calculateInterpolatedHokuyoDistances(yaw, p);
    }
    static std::vector<double> pixelColumn(const C& c, double yaw, double step, std::size_t distance,
                                           const std::vector<C::HorizontalPoint>& p) {
        return c.calculatePixelCorrelations(yaw, step, distance, p);
    }
    static std::vector<double> temporalColumn(const C& c, double yaw, double step,
                                              const std::vector<C::TemporalCorrelation>& t,
                                              const std::vector<C::HorizontalPoint>& p) {
        // The indices in t refer to positions in p, so both must belong to the same sequence.
        return c.calculateTemporalCorrelations(yaw, step, t, p);
    }
    static std::vector<C::TemporalCorrelation> temporal(const C& c, double step, std::size_t perBin,
                                                        const std::vector<C::HorizontalPoint>& p) {
        return c.determineTemporalCorrelations(step, perBin, p);
    }
    static C::PeakMap peaks(double step, const std::map<double, cv::Mat>& m) {
        return C::determineCorrelationPeaks(step, m);
    }
};

}  // namespace Ux::Ambula

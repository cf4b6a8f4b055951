#pragma once
// The tests' access to the fine calibration's private steps and members.

#include <memory>
#include <vector>

#include "ambula/calibration/MobileScannerSystemCalibration.h"

namespace Ux::Ambula {

struct MobileScannerSystemCalibrationTestPeer {
    using C = MobileScannerSystemCalibration;

    static C::LineMap fitLines(std::vector<Eigen::Vector3f> points, const std::vector<long long>& times,
                               double maxDistance, double maxGap, bool vertical) {
        return C::fitLines(std::move(points), times, maxDistance, maxGap, vertical);
    }
    static TrafoT<double> getTrafo(const Eigen::Matrix<double, 6, 1>& p) { return C::getTrafo(p); }
    static std::vector<TrafoT<double>> getMinMaxTrafos(const C::TrafoEulerAndTrans& centre,
                                                       const C::TrafoEulerAndTrans& range) {
        return C::getMinMaxTrafos(centre, range);
    }
    static C::LineMap findVerticalLines(const IMobileScanData* scan, std::shared_ptr<IProgress> progress,
                                        C::PointFilter filter) {
        return C::findVerticalLines(scan, std::move(progress), std::move(filter));
    }
    static C::LineMap findHorizontalLines(std::shared_ptr<const SensorData> data, std::shared_ptr<IProgress> progress,
                                          C::PointFilter filter) {
        return C::findHorizontalLines(std::move(data), std::move(progress), std::move(filter));
    }
    static const IMobileScanData* scan(const C& c) { return c.scan; }
    static double timeTolerance(const C& c) { return c.timeTolerance; }
};

}  // namespace Ux::Ambula

#pragma once
// ROSDataConverter: one recorded mobile scan and the sensor data recorded with it as the
// message packages of a 3D mapping run.
//
// createMappingPackages cuts the first half of the scan's point-data columns into
// consecutive time windows, each covering a head turn below maxAngle (the first window
// opens at TimeWindow::OPEN_START, the others at their first column's start time; each ends
// at its last column's end time). createROSDataForMappingPackage gathers, for one window,
// under the sensor names of the 3D run:
//   rangefinderSensors[quiboName]                 the scanner message (createMappingQuiboData)
//   absolutePose2DSensors[virtual2DSensor]        2D poses at the window end and at the IMU times
//   imuSensors[recorded IMU name]                 the window's IMU samples (averaged over the
//                                                 scan for a standing scan, on request)
//   rangefinder2DSensors[hokuyoName]              the window's line-LIDAR profiles
//   scanningStatusSensors[virtualScanningStatusSensor]  one status record at the window end
//
// createMappingQuiboData samples the window's columns at every verticalStep-th row and keeps
// the points that lie on a small, bright, nearly planar patch facing the scanner, each with
// four offsets to neighbouring points, oriented so that offset 0 x offset 1 points towards
// the scanner.
//
// The converter keeps no mutable state; the scan and the sensor data must outlive it. Bad
// input is refused with Ux::InternalErrorException before any work is done.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ambula/foundation/TrafoT.h"
#include "data/IMobileScanData.h"
#include "data/SensorData.h"
#include "data/TimeWindow.h"
#include "data/Trajectory.h"
#include "mapping/AbsolutePose2DData.h"
#include "mapping/RangefinderData.h"

namespace Ux::Ambula {

class ROSDataConverter {
public:
    static const std::string quiboName;                    // "zzQuibo"
    static const std::string hokuyoName;                   // "hokuyo"
    static const std::string virtual2DSensor;              // "scan"
    static const std::string virtualScanningStatusSensor;  // "scanningStatus"

    ROSDataConverter(const IMobileScanData* scan, const SensorData& sensorData, int verticalStep);

    std::vector<TimeWindow> createMappingPackages(double maxAngle) const;
    // maxAngle (radians) must be positive.
    static std::vector<TimeWindow> createMappingPackages(const IMobileScanData* scan, double maxAngle);

    SensorData createROSDataForMappingPackage(const TimeWindow& window, const TrafoT<double>& scannerTrafo,
                                              const Trajectory* trajectory2D, bool averageImuWhenStationary,
                                              bool includeScannerPoints) const;

    mapping::RangefinderData createMappingQuiboData(const TimeWindow& window, const TrafoT<double>& scannerTrafo,
                                                    const Trajectory* trajectory2D) const;

    static std::shared_ptr<const mapping::AbsolutePose2DData> makeAbsolutePose2DData(
        const mapping::Time& time, const TrafoT<double>& pose, const mapping::AbsolutePose2DData::Vectors& first,
        const mapping::AbsolutePose2DData::Vectors& second);

private:
    const IMobileScanData* scan_;
    const SensorData& sensorData_;
    int verticalStep_;
};

}  // namespace Ux::Ambula

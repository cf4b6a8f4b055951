#pragma once
// Rough calibration by scan matching: wherever the platform stood still while the scanner
// head turned through at least 18 consecutive packages of 10 degrees, the line LIDAR's
// profile, averaged over that standstill and laid out in three layers (at its height and
// RoughSystemCalibration_Z_Stretch above and below), is matched against the scanner's points
// of the same time with the mapping wrapper's scan matcher. The poses found give, through
// getBestRoughSystemCalibrationPeaks, the most frequent yaw and height buckets among the
// better half of them.
//
// Errors are Ux::InternalErrorException with the source file
// "MobileScannerSystemRoughCalibration"; cancellation is CancelException.

#include <memory>
#include <string>
#include <vector>

#include "ambula/calibration/RoughSystemCalibrationPeak.h"
#include "core/CancelInfo.h"
#include "core/Progress.h"
#include "data/IMobileScanData.h"
#include "data/SensorData.h"
#include "kv/String.h"
#include "mapping/ScanMatcher.h"

namespace Ux::Ambula {

// The peaks of all scans' poses (two buckets of each kind, at most four peaks).
std::vector<RoughSystemCalibrationPeak> calculateRoughSystemCalibration(
    const std::vector<const IMobileScanData*>& scans, std::shared_ptr<const SensorData> sensorData,
    std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel);

// The scan matcher's poses of every used standstill of one scan (the scan must be held by
// the caller's access).
std::vector<mapping::Pose3DWithOverlap> calculateRoughSystemCalibration(const IMobileScanData* scan,
                                                                        std::shared_ptr<const SensorData> sensorData,
                                                                        std::shared_ptr<IProgress> progress,
                                                                        std::shared_ptr<Ux::ICancelInfo> cancel);

// The `count` most frequent yaw buckets and, inside, z buckets of the better half of the
// poses by overlap; each peak lies on its bucket's edge nearer zero.
std::vector<RoughSystemCalibrationPeak> getBestRoughSystemCalibrationPeaks(
    std::vector<mapping::Pose3DWithOverlap> poses, int count);

// The debug folder of the scan matcher: the folder named (at least two characters) is
// created when missing and never emptied; its subfolder "fastMatcher" is made and marked by
// the library, and only a marked one is emptied (links are removed, never followed). Returns
// the folder's path, or the empty string when there is no usable folder (logged).
std::string prepareRoughCalibrationDebugFolder(const Kv_1_1::String& folder);

}  // namespace Ux::Ambula

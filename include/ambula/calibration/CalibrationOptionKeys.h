#pragma once
// The option keys read by the scanner-to-line-LIDAR calibrations, with the defaults
// compiled into their readers (read them with Ux::Ambula::readOption).

#include "ambula/foundation/OptionKeys.h"

namespace Ux::Ambula::Options {

// Correlation-based rough calibration: how far (metres) horizontal scanner points are sought.
inline constexpr OptionKey<double> SystemRoughCalibration_MaximumCorrespondenceMeasurementDistance{
    "SystemRoughCalibration_MaximumCorrespondenceMeasurementDistance", 10.0};

// Fine calibration: the most horizontal line-LIDAR lines kept.
inline constexpr OptionKey<int> SystemCalibration_MaxNumHorizontalLines{"SystemCalibration_MaxNumHorizontalLines",
                                                                        100000};
// Fine calibration run: the Tukey parameter of the final solve and the first search distance.
inline constexpr OptionKey<double> SystemCalibration_MaximumFinalDistance{"SystemCalibration_MaximumFinalDistance",
                                                                          0.01};
inline constexpr OptionKey<double> SystemCalibrationMaximmumInitialCorrrespondenceDistance{
    "SystemCalibrationMaximmumInitialCorrrespondenceDistance", 1.0};

// Rough calibration by scan matching (its string "RoughSystemCalibrationOutputFolder" is read directly).
inline constexpr OptionKey<int> Trajectory3D_NumVerticalPointsPerScanline{"Trajectory3D_NumVerticalPointsPerScanline",
                                                                          500};
inline constexpr OptionKey<double> RoughSystemCalibration_Z_Stretch{"RoughSystemCalibration_Z_Stretch", 0.1};
inline constexpr OptionKey<double> SystemCalibration_ScanMatcherRotBucketSize{
    "SystemCalibration_ScanMatcherRotBucketSize", 0.17453292519943295};
inline constexpr OptionKey<double> SystemCalibration_ScanMatcherTransBucketSize{
    "SystemCalibration_ScanMatcherTransBucketSize", 0.17453292519943295};

}  // namespace Ux::Ambula::Options

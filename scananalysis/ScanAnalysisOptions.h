/*
 * Pairs the text of each option with a typed default in a compile-time constant, so code that
 * reads an option passes the constant and repeats neither the text nor the value. The constants
 * are inline, which lets several source files include them without clashing definitions. One text
 * has two constants with different defaults, so the choice of constant decides the default.
 */
#pragma once
// The option keys of scan analysis, with the defaults compiled into their readers.

#include "ambula/foundation/OptionKeys.h"

namespace Ux::Ambula::Options {

inline constexpr OptionKey<double> RemoveSphereTargets_UpperRadiusFactor{"RemoveSphereTargets_UpperRadiusFactor", 0.95};
inline constexpr OptionKey<double> RemoveSphereTargets_LowerRadiusFactor{"RemoveSphereTargets_LowerRadiusFactor", 0.75};
// Read in the constructor of SpatialSphereCorrespondenceCreation: true also adds the detector's
// fitted spheres to the scan's objects for display; the terms for the bundler are the same either
// way.
inline constexpr OptionKey<bool> Debugging_AddLocalSpheresOfBundler{"Debugging_AddLocalSpheresOfBundler", false};
inline constexpr OptionKey<double> SphereDetection_RadiusFilterThreshold{"SphereDetection_RadiusFilterThreshold", 0.2};
inline constexpr OptionKey<double> SphereDetection_SpherePtsErrorFilter{"SphereDetection_SpherePtsErrorFilter", 0.005};
inline constexpr OptionKey<int> SphereDetection_MinPoints{"SphereDetection_MinPoints", 30};
// Degrees, going by the name, while the ReflSmoother angles below have defaults in radians.
inline constexpr OptionKey<double> FloorPlaneDetection_MaxNormalZAngleDegree{
    "FloorPlaneDetection_MaxNormalZAngleDegree", 10.0};
inline constexpr OptionKey<double> FloorPlaneDetection_ZDistanceTolerance{"FloorPlaneDetection_ZDistanceTolerance",
                                                                          0.1};

}  // namespace Ux::Ambula::Options

namespace Ux::Ambula::Options {

inline constexpr OptionKey<double> LocalScanPointsFilterPopulationRatio{"LocalScanPointsFilterPopulationRatio", 0.95};
inline constexpr OptionKey<int> NumRowsForCeilingDistance{"NumRowsForCeilingDistance", 10};
inline constexpr OptionKey<int> NumRowsForFloorDistance{"NumRowsForFloorDistance", 10};
// Shares its text with the constant below, so a change of the text must be made in both.
inline constexpr OptionKey<double> LocalScanPointsFilter_MaxLocalDistance{"LocalScanPointsFilter_MaxLocalDistance",
                                                                          0.4};
// The same key as read by the 2D analysis, with its own default.
inline constexpr OptionKey<double> LocalScanPointsFilter_MaxLocalDistanceOfAnalysis{
    "LocalScanPointsFilter_MaxLocalDistance", 3.0};
inline constexpr OptionKey<double> LocalScanPointsFilter_DistanceToLineThreshold{
    "LocalScanPointsFilter_DistanceToLineThreshold", 0.005};

}  // namespace Ux::Ambula::Options

namespace Ux::Ambula::Options {

inline constexpr OptionKey<int> ReflSmoother_NumberOfSubdivisionLevels{"ReflSmoother_NumberOfSubdivisionLevels", 3};
inline constexpr OptionKey<double> ReflSmoother_CellUnitSize{"ReflSmoother_CellUnitSize", 1.5};
inline constexpr OptionKey<double> ReflSmoother_GaussianMean{"ReflSmoother_GaussianMean", 0.1};
inline constexpr OptionKey<double> ReflSmoother_GaussianStdDev{"ReflSmoother_GaussianStdDev", 0.6};
// In radians: pi/2, or 90 degrees, so four of them make a full turn.
inline constexpr OptionKey<double> ReflSmoother_PhiSplitAngle{"ReflSmoother_PhiSplitAngle", 1.5707963267948966};
// Also in radians: pi/12, or 15 degrees, a sixth of the split angle.
inline constexpr OptionKey<double> ReflSmoother_PhiSplitAngleOverlap{"ReflSmoother_PhiSplitAngleOverlap",
                                                                     0.2617993877991494};
inline constexpr OptionKey<int> ReflSmoother_TargetPointsPerScanlineForAveraging{
    "ReflSmoother_TargetPointsPerScanlineForAveraging", 300};

}  // namespace Ux::Ambula::Options

#pragma once
// Straight runs in one ordered sequence of 3D points (a line-LIDAR profile in scan order,
// or one scan column at one row step), and the plane through the lines of a column pair.
//
// extractLines grows a line from a five-point seed, refitting it whenever the run grows,
// trims its ends, tests whether its two halves agree, and where they do not, cuts the run
// at five-point windows that fit badly. Every line fit is OpenCV's least-squares fitLine on
// the points in single precision; point arithmetic is single precision and a squared
// distance is compared with the square of the double threshold.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "ux/LSFitPlane.h"

namespace Ux::Ambula {

struct LineExtractionParams {
    double shortLineLength;      // below this first-to-end distance a line loses its first two points
    double maxPointDistance;     // largest distance of a point from the current line
    double maxPointGap;          // largest distance between consecutive points of a line
    double maxHalfLineDistance;  // largest distance of the second half's point from the first half's line
    double maxHalfLineAngle;     // largest angle between the two half lines, radians
    double minWindowRms;         // lower bound of the bad-window threshold

    // The presets of the two detectors.
    static LineExtractionParams lineLidarProfiles() { return {0.3, 0.02, 0.05, 0.01, 0.017453292519943295, 0.01}; }
    static LineExtractionParams scanColumns() { return {0.2, 0.005, 0.3, 0.005, 0.017453292519943295, 0.005}; }
};

// One extracted line: the segment origin + t direction for t in [tMin, tMax]; `first` and
// `last` are indices into the input sequence (the line's first and last rows; tMax comes
// from the point at last - 1).
struct ExtractedLine {
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    Eigen::Vector3d direction = Eigen::Vector3d::UnitX();
    double tMin = 0.0;
    double tMax = 0.0;
    std::int32_t first = 0;
    std::int32_t last = 0;
};

// The lines of the sequence in order of increasing `first`. A point none of whose
// coordinates exceeds 1e-5 in magnitude is missing and starts no seed; a point that is not
// finite ends a seed or a growth. Pure; safe to run concurrently.
std::vector<ExtractedLine> extractLines(std::vector<Eigen::Vector3f> points, const LineExtractionParams& params);

// The least-squares plane through all points of the lists, its normal turned to face the
// origin as seen from the first point. `deviation` is the mean, over k groups (point j of
// every list goes to group j mod k), of the angle between the group's own plane normal and
// the plane's normal, radians.
Ux::LSFitPlane::PlaneParam fitLinePlane(const std::vector<std::vector<Eigen::Vector3d>>& lists, int k,
                                        double& deviation);

}  // namespace Ux::Ambula

#pragma once
// The result of the rough scanner-to-line-LIDAR calibrations.

namespace Ux::Ambula {

struct RoughSystemCalibrationPeak {
    // Height of the line LIDAR's plane below the scanner, metres: the slice at height
    // -zOffset in the scanner's frame (one of the candidate offsets the caller gave).
    double zOffset = 0.0;
    // Radians: added to a scanner point's horizontal angle, it gives the angle under which
    // the line LIDAR sees that point.
    double yaw = 0.0;
};

}  // namespace Ux::Ambula

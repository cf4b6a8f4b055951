#pragma once
// ToleranceThresholds: where the line LIDAR's plane can lie, seen from the scanner, over a
// set of possible mountings.
//
// Built from transforms scanner -> line LIDAR (each maps scanner points into the line
// LIDAR's frame, whose x/y plane is the line LIDAR's plane) and probe points in the
// scanner's frame, whose distances from the scanner are the probe distances. At each probe
// distance r it finds, over every transform and every horizontal direction, the smallest
// and the largest polar angle (from the scanner's +z axis) of the plane's points at
// distance r. Where the sphere of radius r does not reach the plane in a direction, the
// nearest polar angle (0 or pi) stands for it.
//
// getThreshold(MaxPolarAngle, r) and getThreshold(MinPolarAngle, r) give these bounds:
// exactly at a probe distance its own values; between two probe distances the wider of
// their two bands (the polar angle of the plane changes monotonically with the distance in
// each direction, so the plane stays inside); before the first and beyond the last probe
// distance the nearest one's band.

#include <vector>

#include <Eigen/Core>

#include "ambula/foundation/TrafoT.h"

class ToleranceThresholds {
public:
    enum ThresholdName { MaxPolarAngle = 2, MinPolarAngle = 3 };

    // Throws std::invalid_argument without transforms or probe points, or for a non-finite
    // probe point.
    ToleranceThresholds(const std::vector<TrafoT<double>>& scannerToLineLidar,
                        const std::vector<Eigen::Vector3d>& probePoints);

    // Radians; for a name other than the two above, or a NaN distance, NaN.
    double getThreshold(int name, double distance) const;

    // The probe distances, ascending, with their bands.
    const std::vector<double>& distances() const { return distances_; }

private:
    std::vector<double> distances_;
    std::vector<double> minAngles_, maxAngles_;
};

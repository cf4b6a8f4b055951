#pragma once
// Makers of the IMU velocity-change cost objects (3 residuals each). Each returns a new
// ceres::CostFunction that the caller owns.
//
// The residual ties the velocity change dv that the IMU measured in its frame at t2 to the
// node positions at t1 < t2 < t3 (dt1 = t2 - t1 and dt2 = t3 - t2 in seconds), the node
// rotation at t2, the device rotation and the gravity magnitude g (the device's parameter
// block):
//   r = weight (R(q q_d) dv - (0, 0, (dt1 + dt2) g / 2) - ((p3 - p2) / dt2 - (p2 - p1) / dt1)).
// Quaternion blocks are x, y, z, w; translations x, y, z.

#include <ceres/cost_function.h>

#include <Eigen/Core>

#include "ambula/foundation/InterpolatedPoseT.h"

namespace Ux::Ambula {

// Three consecutive nodes. Blocks: device rotation, node rotation at t2, node translations
// at t1, t2 and t3, gravity.
ceres::CostFunction* CreateAccelerationCostFunction(double weight, const Eigen::Vector3d& velocityChange, double dt1,
                                                    double dt2);

// t2 represents an anchor section (the platform stood still): one translation stands for
// all three positions. Blocks: device rotation, node rotation, node translation, gravity.
ceres::CostFunction* CreateStationaryAccelerationCostFunction(double weight, const Eigen::Vector3d& velocityChange,
                                                              double dt1, double dt2);

// The nodes are packed into loop-closing nodes: time i lies in the interval (start i,
// end i) of the loop-closing poses, and pose i is its packed pose description. The
// intervals pick the block layout:
//   all three times in one interval (A, B):
//     device rotation, rot A, rot B, trans A, trans B, gravity;
//   the third time in the next interval (upper pose X) or the first in the previous one
//   (lower pose X):
//     device rotation, rot A, rot B, rot X, trans X, trans A, trans B, gravity;
//   three consecutive intervals (poses N0 to N3):
//     device rotation, rot N0 to N3, trans N0 to N3, gravity.
// Intervals that do not meet throw "Invalid interpolation mode." before anything is made.
ceres::CostFunction* CreateInterpolatedAccelerationCostFunction(
    double weight, const Eigen::Vector3d& velocityChange, double dt1, double dt2, long long start1, long long end1,
    long long time1, long long start2, long long end2, long long time2, long long start3, long long end3,
    long long time3, const InterpolatedPoseT<double>& pose1, const InterpolatedPoseT<double>& pose2,
    const InterpolatedPoseT<double>& pose3);

// Packed, and t2 in an anchor section: all three samples are the one at `time`, so the
// positions cancel. Blocks: device rotation, rot A, rot B, trans A, trans B, gravity.
ceres::CostFunction* CreateInterpolatedStationaryAccelerationCostFunction(double weight,
                                                                          const Eigen::Vector3d& velocityChange,
                                                                          double dt1, double dt2, long long start,
                                                                          long long end, long long time,
                                                                          const InterpolatedPoseT<double>& pose);

}  // namespace Ux::Ambula

#pragma once
// Makers of the IMU rotation-change cost objects (3 residuals each). Each returns a new
// ceres::CostFunction that the caller owns.
//
// The residual ties the rotation m that the IMU integrated between two consecutive node
// times t1 < t2 (the device frame at t2 relative to the device frame at t1) to the node
// rotations q1, q2 and the device rotation q_d. With
//   E = q2* q1 q_d m q_d*  (Hamilton products, left to right)
// the residual is weight (E.x, E.y, E.z): the vector part as it stands, zero when the
// predicted rotation at t2 equals the actual one. Quaternion blocks are x, y, z, w.

#include <ceres/cost_function.h>

#include <Eigen/Geometry>

#include "ambula/foundation/InterpolatedPoseT.h"

namespace Ux::Ambula {

// Blocks: device rotation, node rotation at t1, node rotation at t2.
ceres::CostFunction* CreateRotationCostFunction(double weight, const Eigen::Quaterniond& rotationChange);

// The nodes are packed into loop-closing nodes: time i lies in the interval (start i,
// end i) of the loop-closing rotations, pose i is its packed pose description. When both
// times lie in one interval (A, B) the blocks are: device rotation, rot A, rot B; when the
// second interval follows the first (B, C): device rotation, rot A, rot B, rot C. Intervals
// that do not meet throw "Expecting sequential intervals." before anything is made.
ceres::CostFunction* CreateInterpolatedRotationCostFunction(double weight, const Eigen::Quaterniond& rotationChange,
                                                            long long start1, long long end1, long long time1,
                                                            long long start2, long long end2, long long time2,
                                                            const InterpolatedPoseT<double>& pose1,
                                                            const InterpolatedPoseT<double>& pose2);

}  // namespace Ux::Ambula

#pragma once
// Factories of the bundle adjustment's residual terms. Each returns a BundlerCostFunction
// whose getter finds its parameter blocks in a BundlerVariables and whose creator makes a
// fresh automatically differentiated Ceres cost object. Checks run when a bundler asks a
// term for its blocks, not when the term is made.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ambula/bundler/BundlerCostFunction.h"
#include "ambula/foundation/Time.h"
#include "data/Device.h"

namespace Ux::Ambula::CostFunctionCreation {

using int64 = Ux::Ambula::int64;

// Keeps the relative pose of the nodes t1 and t2 at its value when the solve started
// (nine residuals: the relative pose applied to the three unit axes).
std::unique_ptr<BundlerCostFunction> deltaPose(int64 t1, int64 t2, double weight, LossFunctionPtr loss);

// Keeps the planar pose (x, y, yaw) of node t at its value when the solve started.
std::unique_ptr<BundlerCostFunction> pinPose2D(int64 t, double weight, LossFunctionPtr loss);

// Pulls a gravity vector measured by the device at t (inside an anchor section) onto the
// z axis of the gravity frame (Device::Gravity): one angle residual.
std::unique_ptr<BundlerCostFunction> gravityAlignmentOfAnchorSection(Device device, const Eigen::Vector3d& gravity,
                                                                     int64 t, double weight, LossFunctionPtr loss);

// Points measured by the device at time must lie on plane planeId (signed distances).
std::unique_ptr<BundlerCostFunction> pointsOnPlane(const Device& device, const std::vector<Eigen::Vector3d>& points,
                                                   const int64& time, int planeId, double weight, LossFunctionPtr loss);

// Points measured by the device at time must lie on sphere sphereId.
std::unique_ptr<BundlerCostFunction> pointsToSphere(const Device& device, const std::vector<Eigen::Vector3d>& points,
                                                    const int64& time, int sphereId, double weight,
                                                    LossFunctionPtr loss);

// The normal of plane planeId keeps the given angle (radians) to the shared plane's normal.
std::unique_ptr<BundlerCostFunction> planeToPlaneAngle(int sharedPlaneId, int planeId, double angle, double weight,
                                                       LossFunctionPtr loss);

// IMU velocity change over the node times t1 < t2 < t3.
std::unique_ptr<BundlerCostFunction> velocityChange(const Device& device, const Eigen::Vector3d& velocityChange,
                                                    int64 t1, int64 t2, int64 t3, double weight, LossFunctionPtr loss);

// IMU rotation change between the consecutive node times t1 < t2.
std::unique_ptr<BundlerCostFunction> rotationChange(const Device& device, Eigen::Quaterniond rotationChange, int64 t1,
                                                    int64 t2, double weight, LossFunctionPtr loss);

}  // namespace Ux::Ambula::CostFunctionCreation

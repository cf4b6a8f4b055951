#pragma once
// Plane: a point of a plane and its normal, in the coordinates of a scan. Both vectors
// zero means "no plane" (the floor-plane detection's answer when it finds none), which is
// also what a default-constructed Plane holds.

#include <Eigen/Core>

namespace Ux::Ambula {

struct Plane {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
};

}  // namespace Ux::Ambula

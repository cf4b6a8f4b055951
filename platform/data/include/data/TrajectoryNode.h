#pragma once
// TrajectoryNode: one node of a platform trajectory: its time in seconds, the platform
// pose, the node's type, two 3x3 matrices whose columns are the two vector triples the
// SLAM engine reports with the node (rotated into the world frame), and whether the node
// is usable.

#include <Eigen/Core>

#include "ambula/foundation/TrafoT.h"

struct TrajectoryNode {
    // The stored values are part of recorded data.
    enum class Type : int {
        Regular = 0,     // a 2D node, or a 3D node of engine type 0
        Marked = 1,      // a node of engine type 1, kept as such
        Stationary = 2,  // a 3D node of engine type 0 at a time the platform stood still
    };

    double time = 0.0;  // seconds
    TrafoT<double> pose;
    Type type = Type::Regular;
    Eigen::Matrix3d firstVectors = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d secondVectors = Eigen::Matrix3d::Zero();
    bool valid = true;

    TrajectoryNode() = default;
    TrajectoryNode(double seconds, const TrafoT<double>& pose_, const Type& type_, const Eigen::Matrix3d& first,
                   const Eigen::Matrix3d& second, bool flag)
        : time(seconds), pose(pose_), type(type_), firstVectors(first), secondVectors(second), valid(flag) {}
};

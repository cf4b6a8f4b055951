#pragma once
// PlatformMotion: the analytic, smooth motion of the platform frame (the line-LIDAR head,
// Device::Hokuyo) in the world.
//
// The platform drives along a planar path, a uniform quintic B-spline through the given
// control points (closed: a loop; open: from the first to the last point, which the curve
// passes through), parameterised by u: u = k lies near control point k. Its heading is the
// tangent direction of the path (a wheeled platform), its height and its small roll and
// pitch are smooth functions of u, so the platform is exactly at rest whenever u stands
// still. The run is cut into moves and stops: the stops are given (they become the anchor
// sections), the moves fill the time between them. Each move starts and ends at rest,
// accelerates over `rampTime` with a smoothstep velocity profile, and all moves share one
// cruise rate du/dt, so that the whole path portion [pathStart, pathEnd] is covered.
//
// Position and orientation are C2 in time (the quintic path is C4 in u, the time warp u(t)
// is C2), so the IMU's angular rate and specific force are continuous. Times are seconds
// since the recording start; outside [0, duration] the pose stays at its end value.
//
// Orientation: R = Rz(yaw) Ry(pitch) Rx(roll).

#include <vector>

#include <Eigen/Core>

#include "ambula/foundation/TrafoT.h"

namespace sim {

// A stop: the platform stands still during [start, start + length] (seconds since the
// recording start).
struct Stop {
    double start = 0.0;
    double length = 0.0;
};

struct MotionConfig {
    std::vector<Eigen::Vector2d> pathPoints;  // control points of the path, world x and y
    bool closedPath = true;
    // The portion of the path driven, in u; on a closed path pathEnd may exceed the number
    // of control points (the loop is driven further).
    double pathStart = 0.0;
    double pathEnd = 1.0;
    double duration = 30.0;  // seconds
    std::vector<Stop> stops;
    double rampTime = 1.5;  // seconds to reach cruise speed after a stop (shorter moves use half their time)

    double height = 0.5;            // height of the platform frame above the world's z = 0
    double heightAmplitude = 0.01;  // metres
    double rollAmplitude = 0.012;   // radians
    double pitchAmplitude = 0.009;  // radians
    double wobbleWavelength = 3.7;  // u per period of the height, roll and pitch wobble
};

// The state of a frame moving with the platform: pose (frame -> world), and the world-frame
// velocity, acceleration, angular velocity and angular acceleration.
struct Kinematics {
    TrafoT<double> pose;
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d angularAcceleration = Eigen::Vector3d::Zero();
};

class PlatformMotion {
public:
    // Throws std::invalid_argument for an unusable configuration: fewer than 6 control points
    // (closed) or 2 (open), a non-positive duration, a path portion outside an open path or
    // of no length, stops outside [0, duration], overlapping or unordered, or a path with a
    // point of zero tangent.
    explicit PlatformMotion(const MotionConfig& config);

    const MotionConfig& config() const { return config_; }
    double duration() const { return config_.duration; }
    // The stops, in time order.
    const std::vector<Stop>& stops() const { return config_.stops; }
    // True inside a stop (closed interval).
    bool isStopped(double seconds) const;

    TrafoT<double> pose(double seconds) const;
    Kinematics kinematics(double seconds) const;
    // The kinematics of a frame fixed on the platform at `mounting` (frame -> platform).
    Kinematics deviceKinematics(double seconds, const TrafoT<double>& mounting) const;

    // The path parameter u at a time, with its first and second time derivatives.
    struct Warp {
        double u = 0.0, du = 0.0, ddu = 0.0;
    };
    Warp warp(double seconds) const;

private:
    struct Segment {
        double start = 0.0;  // seconds
        double duration = 0.0;
        double u0 = 0.0;      // u at the segment start
        double du = 0.0;      // u gained over the segment (0 for a stop)
        double ramp = 0.0;    // acceleration time of a move
        double cruise = 0.0;  // du/dt at cruise
    };
    // Derivatives 0 to order (at most 3) of the path's (x, y) at u.
    void path(double u, Eigen::Vector2d derivatives[4], int order) const;
    // The pose at u from the path's value and tangent there.
    TrafoT<double> poseAt(double u, const Eigen::Vector2d derivatives[4], double frequency) const;
    Eigen::Vector2d controlPoint(long long index) const;

    MotionConfig config_;
    std::vector<Segment> segments_;
};

}  // namespace sim

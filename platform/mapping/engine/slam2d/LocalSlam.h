#pragma once
// Local SLAM of one trajectory: the sweeps of the line LIDAR, one by one, against the
// active submaps, with the IMU for gravity, rotation and prediction.
//
// Per sweep, in order:
//   1. no IMU sample yet: the sweep gives no node;
//   2. prediction at the sweep's stamp: the rotation from the IMU since the last sweep, the
//      translation from the recent velocity (held at rest while the status says stationary);
//   3. each point moved from its own time to the stamp (the IMU's rotation and the velocity),
//      levelled by the IMU's gravity and projected onto the plane;
//   4. range limits, the voxel filter, the adaptive voxel filter;
//   5. unless stationary: the correlative search around the prediction, then the Ceres
//      refinement (too few points, or no map yet: the prediction is kept, unmatched);
//   6. the motion filter decides: key node (inserted into the active submaps), intermediate
//      node, or none.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "mapping/ImuData.h"
#include "mapping/RangefinderData.h"
#include "mapping/TrajectoryNode.h"
#include "slam2d/Options2D.h"
#include "slam2d/Pose2.h"
#include "slam2d/ProbabilityGrid.h"

namespace mapping::engine::slam2d {

// Orientation of the platform from the IMU: the gyro integrated, tilt corrected towards the
// averaged accelerometer's gravity with the given time constant. orientationAt interpolates
// the history of the last seconds.
class ImuTracker {
public:
    explicit ImuTracker(double gravityTimeConstant) : timeConstant_(gravityTimeConstant) {}

    bool initialised() const noexcept { return !history_.empty(); }
    void addImu(const ImuData& data);
    // The orientation (world from platform, yaw starting at 0) at time t, extrapolated with the
    // last angular velocity beyond the last sample.
    Eigen::Quaterniond orientationAt(double t) const;
    // The change of velocity (tracker's world frame, gravity removed) over (t0, t1], from the
    // accelerometer samples in that span.
    Eigen::Vector3d velocityChange(double t0, double t1) const;

private:
    double timeConstant_;
    Eigen::Quaterniond orientation_ = Eigen::Quaterniond::Identity();
    Eigen::Vector3d gravity_ = Eigen::Vector3d::UnitZ();  // in the platform frame
    Eigen::Vector3d angularVelocity_ = Eigen::Vector3d::Zero();
    double time_ = 0.0;
    double gravityMagnitude_ = 9.81;
    std::deque<std::pair<double, Eigen::Quaterniond>> history_;
    std::deque<std::pair<double, Eigen::Vector3d>> accelerations_;  // world frame, gravity removed
};

// The yaw of an orientation (heading of the platform's x axis) and the tilt left after it:
// q = Rz(yaw) * tilt.
double yawOf(const Eigen::Quaterniond& q);
Eigen::Quaterniond tiltOf(const Eigen::Quaterniond& q);

// The sweep's points at the stamp, levelled and in the plane (stamp frame of the sweep):
// point i measured at stamp + time_i is turned by the orientation change since and moved by
// velocity (platform frame at the stamp, planar) times its time.
Points2 deskewSweep(const std::vector<TimedRangefinderPoint>& points, double stamp,
                    const std::function<Eigen::Quaterniond(double)>& orientationAt,
                    const Eigen::Vector2d& velocityInStampFrame, double minRange, double maxRange);

Points2 voxelFilter(const Points2& points, double size);
// Points every `step` on the segments between neighbouring points (in sweep order) closer than
// maxGap: the surfaces between the beams, so that sparse far returns do not leave a comb of
// cells that only the same beams match again.
Points2 surfaceBetweenBeams(const Points2& points, double step, double maxGap);
Points2 adaptiveVoxelFilter(const Points2& points, double minSize, double maxLength, int minNumPoints);

enum class MotionDecision { None, Intermediate, Key };
struct MotionFilterLimits {
    double maxTime, maxDistance, maxAngle, maxInterpolatedDistance, maxInterpolatedAngle;
};
// Against the last key node and the last reported node (absent: a key node).
MotionDecision decideMotion(const MotionFilterLimits& limits, double time, const Pose2& pose,
                            const std::optional<std::pair<double, Pose2>>& lastKey,
                            const std::optional<Pose2>& lastNode);

struct Submap {
    Pose2 localPose;  // the grid's frame in the local map
    ProbabilityGrid grid;
    int insertions = 0;
    bool finished = false;
    explicit Submap(const Pose2& pose, double resolution) : localPose(pose), grid(resolution) {}
};

// What local SLAM made of one sweep.
struct LocalNode {
    double time = 0.0;
    Pose2 localPose;
    bool key = false;
    bool stationary = false;
    bool matched = false;
    Points2 points;                    // filtered, in the node frame (key nodes)
    std::vector<int> submaps;          // submaps the key node went into
    TrajectoryNode::Vectors health{};  // the tracking health triple
};

class LocalSlam {
public:
    explicit LocalSlam(const Options2D& options) : options_(options), imu_(options.imuGravityTimeConstant) {}

    void addImu(const ImuData& data) { imu_.addImu(data); }
    void setStationary(bool stationary) { stationary_ = stationary; }
    // The node this sweep makes, if any.
    std::optional<LocalNode> addSweep(const RangefinderData& sweep);

    const std::vector<std::shared_ptr<Submap>>& submaps() const noexcept { return submaps_; }

private:
    Pose2 predict(double time) const;
    Eigen::Vector2d velocityChange(double t0, double t1) const;  // local frame
    void insert(LocalNode& node, const Points2& points, const Points2& surface);

    Options2D options_;
    ImuTracker imu_;
    bool stationary_ = false;
    std::optional<std::pair<double, Pose2>> last_;        // last sweep's time and pose
    Eigen::Vector2d velocity_ = Eigen::Vector2d::Zero();  // local frame, at the last sweep
    std::optional<std::pair<double, Pose2>> lastKey_;
    std::optional<Pose2> lastNode_;
    std::vector<std::shared_ptr<Submap>> submaps_;
};

}  // namespace mapping::engine::slam2d

#pragma once
// Local SLAM of one 3D trajectory: one node per scanner message, at its time stamp.
//
// Prediction: x, y and yaw from the absolute 2D poses (interpolated at the stamp); roll and
// pitch from the last node's orientation carried on by the gyro, for the first node from the
// IMU's gravity estimate (smoothed with imuGravityTimeConstant, turned with the gyro); z from
// the last node (the 2D pose's z for the first one).
// Gyro bias: the mean rate of the samples in windows whose scanning status, and that of the
// window before, say the platform stands; the gyro is integrated afresh whenever that mean
// changes.
// Up direction: over the last 2 x imuGravityTimeConstant seconds the specific force, turned
// into the body frame at the stamp by the gyro, sums to R^T (v(b) - v(a) + g (b - a) z), the
// horizontal velocity change taken from the 2D poses. Its direction is a prior of the match
// that holds roll and pitch to gravity, so that they do not drift with the map.
// The message's points are moved from their own times to the stamp (the gyro's rotation and
// the 2D poses' translation between the two times), kept between minRange and maxRange of
// the scanner, thinned to one per voxelFilterResolution voxel, and given the unit normal
// offset 0 x offset 1 (which faces the scanner). They are matched point-to-plane against the
// local map of the last numRangeData inserted messages (voxels of highResolution).
//
// A match is a tracking loss when fewer than 30 % of the points lie within highResolution of
// the map's planes, or when it moves z farther than trackingLossDeltaZ from the prediction:
// the node then has type 1, the predicted pose and a NaN first triple, and is not inserted.
// Otherwise it has type 0, the matched pose and as first triple (share of inliers, RMS
// distance of the inliers, number of matched points). While the last scanning status says
// the platform stands, a node keeps the pose of the node before it. Second triples are zero.

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "mapping/AbsolutePose2DData.h"
#include "mapping/ImuData.h"
#include "mapping/RangefinderData.h"
#include "mapping/ScanningStatusData.h"
#include "mapping/TrajectoryNode.h"
#include "slam3d/Options3D.h"
#include "slam3d/PointMatcher3D.h"
#include "slam3d/Pose3.h"

namespace mapping::engine::slam3d {

struct Node3 {
    double time = 0.0;
    Pose3 pose;
    int type = 0;
    TrajectoryNode::Vectors first{};
    TrajectoryNode::Vectors second{};
    std::vector<SurfacePoint> points;  // body frame at the stamp
    // The priors the node was matched with (weight 0 when unknown, as after a restore).
    Prior2D planar;
    bool hasPlanar = false;
    DirectionPrior up;
    bool inserted = false;
    bool stationary = false;
};

struct Pose2D {
    double x = 0.0, y = 0.0, z = 0.0, yaw = 0.0;
};

class LocalSlam3D {
public:
    explicit LocalSlam3D(const Options3D& options);

    void addImu(const ImuData& data);
    void addPose2D(const AbsolutePose2DData& data);
    void addStatus(const ScanningStatusData& data);
    const Node3& addScan(const RangefinderData& data);

    const std::vector<Node3>& nodes() const { return nodes_; }
    std::vector<Node3>& nodes() { return nodes_; }
    void setNodes(std::vector<Node3> nodes) { nodes_ = std::move(nodes); }

    bool hasPoses2D() const { return !poses2d_.empty(); }
    Pose2D pose2DAt(double time) const;
    // The gyro's integrated orientation at a time (relative to the first sample).
    Eigen::Quaterniond gyroOrientation(double time) const;
    bool hasGyro() const { return gyro_.size() >= 2; }
    // The gyro bias estimated from the standing windows so far (zero before any).
    const Eigen::Vector3d& gyroBias() const { return bias_; }
    // The up direction observed at a time (see above); weight 0 when the IMU does not cover
    // the span.
    DirectionPrior observedUp(double time) const;
    // Times at which the scanning status changes to or from standing, with the new state.
    const std::map<double, bool>& statusChanges() const { return statusChanges_; }

private:
    struct ImuSample {
        double time;
        Eigen::Vector3d acceleration;
        Eigen::Vector3d rate;
    };

    Pose3 predict(double stamp);
    void integrateGyro(const ImuSample& sample);
    std::vector<SurfacePoint> preparePoints(const RangefinderData& data, const Pose3& prediction) const;
    const LocalMap& localMap();

    Options3D options_;
    // Gravity estimate in the body frame, brought up to gravityTime_.
    Eigen::Vector3d gravity_ = Eigen::Vector3d::Zero();
    bool gravityKnown_ = false;
    double gravityTime_ = 0.0;
    std::deque<ImuData> pendingImu_;  // samples not yet taken into the gravity estimate
    Eigen::Vector3d lastRate_ = Eigen::Vector3d::Zero();
    std::vector<ImuSample> samples_;  // in time order, one per time
    std::size_t biasFrom_ = 0;        // first sample not yet assigned to a status window
    Eigen::Vector3d biasSum_ = Eigen::Vector3d::Zero();
    long biasCount_ = 0;
    Eigen::Vector3d bias_ = Eigen::Vector3d::Zero();
    std::vector<std::pair<double, Eigen::Quaterniond>> gyro_;
    Eigen::Vector3d gyroRate_ = Eigen::Vector3d::Zero();
    std::map<double, Pose2D> poses2d_;
    std::map<double, bool> status_;
    std::map<double, bool> statusChanges_;
    std::vector<Node3> nodes_;
    std::unique_ptr<LocalMap> map_;
    bool mapStale_ = true;
};

// Voxel keys of a point.
long long voxelKey(const Eigen::Vector3d& p, double size);

}  // namespace mapping::engine::slam3d

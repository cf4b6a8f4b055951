#pragma once
// PoseExtrapolator: the platform pose at a time at or after the newest known pose.
//
// It keeps the poses of the last poseHistoryDuration (at least two) and derives a linear
// and an angular velocity from the oldest and the newest of them. IMU samples are
// integrated by ImuTrackers: one stands at the newest pose, a copy of it moves forward
// with the extrapolations. Translation is extrapolated with the linear velocity; rotation
// with the IMU where samples reach, else with the angular velocity of the poses.
//
// extrapolatePose keeps its last result and returns it again for the same time until the
// next addPose. Failures throw std::runtime_error naming the operation; errors of the
// trackers (ImuTrackerError) pass through.

#include <deque>
#include <memory>
#include <optional>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ambula/foundation/TrafoT.h"
#include "ambula/trajectory/ImuTracker.h"
#include "mapping/ImuData.h"
#include "mapping/Time.h"

namespace Ux::Ambula {

struct TimedPose {
    mapping::Time time;
    TrafoT<double> pose;
};

class PoseExtrapolator {
public:
    PoseExtrapolator(mapping::Duration poseQueueDuration, double imuGravityTimeConstant);
    PoseExtrapolator(const PoseExtrapolator&) = delete;
    PoseExtrapolator& operator=(const PoseExtrapolator&) = delete;
    ~PoseExtrapolator();

    // An extrapolator with one pose at the sample's time: zero translation and the
    // orientation the sample's gravity gives.
    static std::unique_ptr<PoseExtrapolator> InitializeWithImu(mapping::Duration poseQueueDuration,
                                                               double imuGravityTimeConstant,
                                                               const mapping::ImuData& imuData);

    void addPose(mapping::Time time, const TrafoT<double>& pose);
    void addImuData(const mapping::ImuData& imuData);
    TrafoT<double> extrapolatePose(mapping::Time time);
    // The gravity-aligned orientation at a time, from a copy of the tracker at the newest pose.
    Eigen::Quaterniond estimateGravityOrientation(mapping::Time time);

    // 0 when there is no pose (no extrapolation).
    mapping::Time getLastPoseTime() const;
    mapping::Time getLastExtrapolatedTime() const;

private:
    void advanceImuTracker(mapping::Time time, ImuTracker* tracker) const;
    Eigen::Quaterniond extrapolateRotation(mapping::Time time, ImuTracker* tracker) const;
    Eigen::Vector3d extrapolateTranslation(mapping::Time time) const;
    void trimImuData();
    void updateVelocitiesFromPoses();

    mapping::Duration m_poseHistoryDuration;
    std::deque<TimedPose> m_poses;
    Eigen::Vector3d m_poseLinearVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d m_poseAngularVelocity = Eigen::Vector3d::Zero();
    double m_accelerationTimeConstant;
    std::deque<mapping::ImuData> m_imuSamples;
    std::unique_ptr<ImuTracker> m_tracker;
    std::unique_ptr<ImuTracker> m_extrapolationTracker;
    // The last extrapolation, valid until the next pose arrives.
    std::optional<TimedPose> m_lastExtrapolation;
};

}  // namespace Ux::Ambula

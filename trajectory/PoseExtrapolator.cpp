/*
 * Predicts poses past the newest known one from a queue of timed poses and a queue of IMU samples.
 * Each added pose refreshes the linear and angular velocity, carries the main tracker to the pose
 * time and copies it as the start for extrapolation. Extrapolating moves only that copy, so
 * between two added poses the requested times must not go backwards. The translation grows with
 * the linear velocity, and the rotation is the turn of the copy relative to the main tracker.
 */
#include "ambula/trajectory/PoseExtrapolator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

Eigen::Vector3d toEigen(const mapping::Vector3<double>& v) { return Eigen::Vector3d(v.x, v.y, v.z); }

// The inverse of a quaternion: its conjugate divided by its squared norm; zero for zero.
Eigen::Quaterniond inverseOf(const Eigen::Quaterniond& q) {
    const double n = q.squaredNorm();
    // A zero quaternion has no inverse; returning zero avoids the division by 0.
    if (n == 0.0) return Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
    return Eigen::Quaterniond(q.w() / n, -q.x() / n, -q.y() / n, -q.z() / n);
}

long long ticks(mapping::Time t) { return TimeConversion::convertToIntegerTime(t.get()); }

}  // namespace

PoseExtrapolator::PoseExtrapolator(mapping::Duration poseQueueDuration, double imuGravityTimeConstant)
    : m_poseHistoryDuration(poseQueueDuration), m_accelerationTimeConstant(imuGravityTimeConstant) {}

PoseExtrapolator::~PoseExtrapolator() = default;

std::unique_ptr<PoseExtrapolator> PoseExtrapolator::InitializeWithImu(mapping::Duration poseQueueDuration,
                                                                      double imuGravityTimeConstant,
                                                                      const mapping::ImuData& imuData) {
    auto extrapolator = std::make_unique<PoseExtrapolator>(poseQueueDuration, imuGravityTimeConstant);
    extrapolator->addImuData(imuData);
    // The tracker is made here, before addPose, which would otherwise create one with an identity
    // orientation; this way the first pose already has the tilt given by the measured
    // acceleration.
    extrapolator->m_tracker = std::make_unique<ImuTracker>(imuGravityTimeConstant, imuData.getTimeStamp());
    extrapolator->m_tracker->addImuLinearAccelerationObservation(toEigen(imuData.getLinearAcceleration()));
    extrapolator->m_tracker->addImuAngularVelocityObservation(toEigen(imuData.getAngularVelocity()));
    // The tracker already stands at this time, so the step has zero length and turns nothing.
    extrapolator->m_tracker->advance(imuData.getTimeStamp());
    extrapolator->addPose(imuData.getTimeStamp(),
                          TrafoT<double>(Eigen::Vector3d::Zero(), extrapolator->m_tracker->orientation(), true));
    return extrapolator;
}

// Time 0 stands for an empty pose queue.
mapping::Time PoseExtrapolator::getLastPoseTime() const {
    return m_poses.empty() ? mapping::Time(0.0) : m_poses.back().time;
}

mapping::Time PoseExtrapolator::getLastExtrapolatedTime() const {
    return m_extrapolationTracker ? m_extrapolationTracker->time() : mapping::Time(0.0);
}

// Trimming drops the front pose while the second one is already old enough, so the queue still
// spans the wanted duration where it can and keeps at least two poses once it has them. With a
// duration of 1.5 s and poses at 0, 1, 2 and 3 s, only the one at 0 goes.
void PoseExtrapolator::addPose(mapping::Time time, const TrafoT<double>& pose) {
    if (!m_tracker) {
        mapping::Time start = time;
        // Starting at an IMU sample older than the pose lets advanceImuTracker work through the
        // samples up to the pose.
        if (!m_imuSamples.empty() && m_imuSamples.front().getTimeStamp() < time)
            start = m_imuSamples.front().getTimeStamp();
        m_tracker = std::make_unique<ImuTracker>(m_accelerationTimeConstant, start);
    }
    m_poses.push_back(TimedPose{time, pose});
    // The last extrapolation was made from the old poses.
    m_lastExtrapolation.reset();
    while (m_poses.size() > 2 && m_poses[1].time <= time - m_poseHistoryDuration) m_poses.pop_front();
    // Must precede the advance, which falls back on the angular velocity of the poses where no IMU
    // sample applies.
    updateVelocitiesFromPoses();
    advanceImuTracker(time, m_tracker.get());
    // Only after the advance may old samples go, because the tracker has just read them.
    trimImuData();
    // Extrapolation restarts from the state at the new pose; the former copy was based on the
    // previous one.
    m_extrapolationTracker = std::make_unique<ImuTracker>(*m_tracker);
}

void PoseExtrapolator::addImuData(const mapping::ImuData& imuData) {
    // A sample at exactly the time of the last pose is still accepted.
    if (!m_poses.empty() && m_poses.back().time > imuData.getTimeStamp())
        throw std::runtime_error("PoseExtrapolator::addImuData: given ImuData is earlier than last pose.");
    m_imuSamples.push_back(imuData);
    trimImuData();
}

TrafoT<double> PoseExtrapolator::extrapolatePose(mapping::Time time) {
    if (m_poses.empty()) throw std::runtime_error("PoseExtrapolator::extrapolatePose: no pose in queue.");
    const TimedPose& newest = m_poses.back();
    if (time < newest.time)
        throw std::runtime_error("PoseExtrapolator::extrapolatePose: time is earlier than newestTimedPose");
    // An equal time (or a NaN comparison) reuses the last result.
    const bool cached = m_lastExtrapolation &&
                        !(time.get() < m_lastExtrapolation->time.get() || time.get() > m_lastExtrapolation->time.get());
    if (!cached) {
        const Eigen::Vector3d translation = newest.pose.translation + extrapolateTranslation(time);
        // The turn since the newest pose is multiplied from the right, so it is applied in the
        // frame of that pose.
        const Eigen::Quaterniond rotation =
            TrafoT<double>::multiply(newest.pose.rotation, extrapolateRotation(time, m_extrapolationTracker.get()));
        m_lastExtrapolation = TimedPose{time, TrafoT<double>(translation, rotation, true)};
    }
    return m_lastExtrapolation->pose;
}

Eigen::Quaterniond PoseExtrapolator::estimateGravityOrientation(mapping::Time time) {
    if (!m_tracker)
        throw std::runtime_error("PoseExtrapolator::estimateGravityOrientation: ImuTracker not initialized");
    // A copy is advanced so that the query leaves the main tracker, and with it later poses,
    // untouched.
    ImuTracker copy = *m_tracker;
    advanceImuTracker(time, &copy);
    return copy.orientation();
}

// Brings the given tracker to the time by replaying the queued IMU samples that lie between. The
// sample queue stays as it is, so the main tracker and its copies can each replay the same
// samples.
void PoseExtrapolator::advanceImuTracker(mapping::Time time, ImuTracker* tracker) const {
    if (!(time >= tracker->time()))
        throw std::runtime_error(
            "PoseExtrapolator::advanceImuTracker: time to advance imuTracker to is earlier than imuTracker time.");
    if (m_imuSamples.empty() || time < m_imuSamples.front().getTimeStamp()) {
        // No IMU data yet: hold gravity and turn with the poses' angular velocity.
        tracker->advance(time);
        tracker->addImuLinearAccelerationObservation(Eigen::Vector3d::UnitZ());
        // Set after the advance, so this velocity drives the next step and not the one just made.
        tracker->addImuAngularVelocityObservation(m_poseAngularVelocity);
        return;
    }
    // No sample covers the stretch before the first one, so it is bridged with the angular
    // velocity the tracker already has.
    if (tracker->time() < m_imuSamples.front().getTimeStamp()) tracker->advance(m_imuSamples.front().getTimeStamp());
    const mapping::Time trackerTime = tracker->time();
    // Finds the first sample not older than the tracker; one at exactly the tracker's time is
    // observed again. The search relies on samples queued in time order.
    auto it = std::lower_bound(m_imuSamples.begin(), m_imuSamples.end(), trackerTime,
                               [](const mapping::ImuData& s, const mapping::Time& t) { return s.getTimeStamp() < t; });
    const long long end = ticks(time);
    for (; it != m_imuSamples.end() && ticks(it->getTimeStamp()) <= end; ++it) {
        // Each sample is observed before the step to its own time, so its angular velocity covers
        // the interval that ends there. With samples at 1.0 and 1.1 s and a tracker at 1.0 s, the
        // second one's rate turns the tracker from 1.0 to 1.1 s.
        tracker->addImuLinearAccelerationObservation(toEigen(it->getLinearAcceleration()));
        tracker->addImuAngularVelocityObservation(toEigen(it->getAngularVelocity()));
        tracker->advance(it->getTimeStamp());
    }
    // The rest of the way uses the last angular velocity. The test is needed because a sample in
    // the same tick as the target can lie slightly after it, and a step backwards would throw.
    if (tracker->time() < time) tracker->advance(time);
}

Eigen::Quaterniond PoseExtrapolator::extrapolateRotation(mapping::Time time, ImuTracker* tracker) const {
    if (time < tracker->time())
        throw std::runtime_error("PoseExtrapolator::extrapolateRotation: time is earlier than imuTracker time.");
    advanceImuTracker(time, tracker);
    // Both trackers were equal when the last pose was added, so this product is the turn made
    // since then.
    return TrafoT<double>::multiply(inverseOf(m_tracker->orientation()), tracker->orientation());
}

Eigen::Vector3d PoseExtrapolator::extrapolateTranslation(mapping::Time time) const {
    return (time - m_poses.back().time).get() * m_poseLinearVelocity;
}

// Keeps the last sample at or before the newest pose, because it still describes the motion there:
// samples at 1, 2 and 3 s with a pose at 2.5 s leave 2 and 3. Without poses nothing is dropped.
void PoseExtrapolator::trimImuData() {
    while (m_imuSamples.size() > 1 && !m_poses.empty() && m_poses.back().time >= m_imuSamples[1].getTimeStamp())
        m_imuSamples.pop_front();
}

void PoseExtrapolator::updateVelocitiesFromPoses() {
    // A single pose gives no velocity; the values held so far stay in force.
    if (m_poses.size() < 2) return;
    const TimedPose& oldest = m_poses.front();
    const TimedPose& newest = m_poses.back();
    const double dt = (newest.time - oldest.time).get();
    // Over less than a millisecond the division would magnify small pose errors into large
    // velocities. A NaN span is refused as well.
    if (!(dt >= 0.001)) return;
    m_poseLinearVelocity = (newest.pose.translation - oldest.pose.translation) / dt;
    Eigen::Quaterniond d = TrafoT<double>::multiply(inverseOf(oldest.pose.rotation), newest.pose.rotation);
    if (d.squaredNorm() > 0.0) d.normalize();
    // q and -q are the same rotation; a non-negative w picks the shorter way round.
    if (d.w() < 0.0) d.coeffs() = -d.coeffs();
    const double half = std::atan2(d.vec().norm(), d.w());
    // The vector part has length sin(half), so this factor scales it to the full angle, with the
    // limit 2 for tiny turns. A 90 degree turn in 2 s has half = 0.785 and length 0.707; the
    // factor is 2.22 and the result 0.785 rad/s.
    const double factor = 2.0 * half >= 1e-7 ? 2.0 * half / std::sin(half) : 2.0;
    m_poseAngularVelocity = d.vec() * factor / dt;
}

}  // namespace Ux::Ambula

#pragma once
// ImuTracker: the orientation of the IMU (IMU frame -> world frame) between pose updates.
//
// advance(t) integrates the last angular velocity sample from the tracker's time to t.
// Every linear acceleration sample is smoothed exponentially into a gravity vector (the
// first sample, or any while the tracker's time is not positive, replaces it outright; a
// later one has weight 1 - exp(-dt / tau), dt the time since the previous sample), and the
// orientation is then turned by the smallest rotation that makes the gravity vector point
// along world +z.
//
// Misuse throws ImuTrackerError, a std::exception whose what() names the operation:
//   - advance to a time before the tracker's time (or to NaN);
//   - an acceleration after which the orientation does not map gravity within a cosine of
//     0.99 of +z (the updated state is kept), or one that leaves the gravity vector without
//     a direction (zero or not finite; the state is left as it was);
//   - an angular velocity that is not finite (the state is left as it was).

#include <exception>
#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "mapping/Time.h"

namespace Ux::Ambula {

class ImuTrackerError : public std::exception {
public:
    explicit ImuTrackerError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class ImuTracker {
public:
    ImuTracker(double imuGravityTimeConstant, mapping::Time time);

    void advance(mapping::Time time);
    void addImuLinearAccelerationObservation(const Eigen::Vector3d& imuLinearAcceleration);
    void addImuAngularVelocityObservation(const Eigen::Vector3d& imuAngularVelocity);

    Eigen::Quaterniond orientation() const { return m_orientation; }
    mapping::Time time() const { return m_time; }

private:
    double m_accelerationTimeConstant;
    mapping::Time m_time;
    mapping::Time m_lastAccelerationTime;  // m_time at the last acceleration sample; <= 0: none yet
    Eigen::Quaterniond m_orientation;
    Eigen::Vector3d m_gravity;
    Eigen::Vector3d m_angularVelocity;
};

}  // namespace Ux::Ambula

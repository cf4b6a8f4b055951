#pragma once
// mapping::ImuData: one IMU sample: its time stamp, the measured linear acceleration (m/s²)
// and angular velocity (rad/s), both in the IMU frame.

#include "mapping/Time.h"
#include "mapping/Vector3.h"

namespace mapping {

class ImuData {
public:
    ImuData(const Time& time, const Vector3<double>& linearAcceleration, const Vector3<double>& angularVelocity)
        : time_(time), linearAcceleration_(linearAcceleration), angularVelocity_(angularVelocity) {}

    const Time& getTimeStamp() const noexcept { return time_; }
    const Vector3<double>& getLinearAcceleration() const noexcept { return linearAcceleration_; }
    const Vector3<double>& getAngularVelocity() const noexcept { return angularVelocity_; }

private:
    Time time_;
    Vector3<double> linearAcceleration_;
    Vector3<double> angularVelocity_;
};

}  // namespace mapping

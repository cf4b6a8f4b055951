/*
 * Keeps an orientation and a gravity vector in the sensor frame, fed by angular velocities and
 * accelerations. Advancing the time turns both by the stored angular velocity; an acceleration is
 * blended into gravity and then tilts the orientation to agree with it. Observations leave the
 * clock where it is, so a new angular velocity takes effect with the next advance. Input that
 * would break the state ends in an ImuTrackerError.
 */
#include "ambula/trajectory/ImuTracker.h"

#include <cmath>

namespace Ux::Ambula {

namespace {

// q applied to v with the unit-quaternion formula, q not normalised: v + w t + u x t,
// t = 2 (u x v).
Eigen::Vector3d apply(const Eigen::Quaterniond& q, const Eigen::Vector3d& v) {
    const Eigen::Vector3d u = q.vec();
    const Eigen::Vector3d t = 2.0 * u.cross(v);
    return v + q.w() * t + u.cross(t);
}

Eigen::Quaterniond conj(const Eigen::Quaterniond& q) { return Eigen::Quaterniond(q.w(), -q.x(), -q.y(), -q.z()); }

void normalizeIfNonZero(Eigen::Quaterniond& q) {
    if (q.squaredNorm() > 0.0) q.normalize();
}

}  // namespace

ImuTracker::ImuTracker(double imuGravityTimeConstant, mapping::Time time)
    : m_accelerationTimeConstant(imuGravityTimeConstant), m_time(time), m_lastAccelerationTime(0.0),
      m_orientation(Eigen::Quaterniond::Identity()), m_gravity(Eigen::Vector3d::UnitZ()),
      m_angularVelocity(Eigen::Vector3d::Zero()) {}

void ImuTracker::advance(mapping::Time time) {
    // Written as a negated >= so that a NaN time is refused too. An equal time passes and gives a
    // zero turn.
    if (!(time.get() >= m_time.get())) throw ImuTrackerError("ImuTracker::advance: time should be large than m_time.");
    const double dt = time.get() - m_time.get();
    const Eigen::Vector3d v = dt * m_angularVelocity;
    const double thetaSquared = v.squaredNorm();
    Eigen::Quaterniond r;
    // Below an angle of 1e-4 rad the half-angle sine is replaced by its linear form, which avoids
    // dividing by a theta near 0.
    if (thetaSquared > 1e-8) {
        const double theta = std::sqrt(thetaSquared);
        const Eigen::Vector3d axisPart = v * (std::sin(0.5 * theta) / theta);
        r = Eigen::Quaterniond(std::cos(0.5 * theta), axisPart.x(), axisPart.y(), axisPart.z());
    } else {
        r = Eigen::Quaterniond(1.0, 0.5 * v.x(), 0.5 * v.y(), 0.5 * v.z());
    }
    m_orientation = m_orientation * r;
    normalizeIfNonZero(m_orientation);
    // Gravity is held in the sensor frame, so it turns the opposite way to the sensor; hence the
    // conjugate.
    m_gravity = apply(conj(r), m_gravity);
    m_time = time;
}

void ImuTracker::addImuLinearAccelerationObservation(const Eigen::Vector3d& imuLinearAcceleration) {
    // Weight of the old gravity. The first observation gets e = 0 and replaces gravity outright;
    // with a time constant of 10 and 1 s since the last one, e is about 0.905 and the new value
    // counts for about 0.095.
    const double e = m_lastAccelerationTime.get() > 0.0
                         ? std::exp((m_lastAccelerationTime.get() - m_time.get()) / m_accelerationTimeConstant)
                         : 0.0;
    const Eigen::Vector3d gravity = (1.0 - e) * imuLinearAcceleration + e * m_gravity;
    // A gravity vector without a direction cannot orient anything; keep the last state.
    const double gravityNorm = gravity.norm();
    if (!(std::isfinite(gravityNorm) && gravityNorm > 0.0))
        throw ImuTrackerError("ImuTracker::addImuLinearAccelerationObservation: orientation and gravity do not agree.");

    m_lastAccelerationTime = m_time;
    m_gravity = gravity;
    const double x = m_orientation.x(), y = m_orientation.y(), z = m_orientation.z(), w = m_orientation.w();
    // The third row of the rotation matrix, that is the world's z axis seen from the sensor.
    const Eigen::Vector3d up(2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y));
    Eigen::Quaterniond correction;
    // The correction turns the measured gravity onto that axis. Multiplied from the right, it acts
    // in the sensor frame before the old orientation does.
    correction.setFromTwoVectors(m_gravity, up);
    m_orientation = m_orientation * correction;
    normalizeIfNonZero(m_orientation);

    const Eigen::Vector3d worldGravity = apply(m_orientation, m_gravity);
    // Once turned into the world, gravity must lie within about 8 degrees of z (cosine above
    // 0.99). The negated comparisons also catch NaN.
    if (!(worldGravity.z() > 0.0) || !(worldGravity.z() / worldGravity.norm() > 0.99))
        throw ImuTrackerError("ImuTracker::addImuLinearAccelerationObservation: orientation and gravity do not agree.");
}

void ImuTracker::addImuAngularVelocityObservation(const Eigen::Vector3d& imuAngularVelocity) {
    if (!imuAngularVelocity.allFinite())
        throw ImuTrackerError("ImuTracker::addImuAngularVelocityObservation: angular velocity is not finite.");
    m_angularVelocity = imuAngularVelocity;
}

}  // namespace Ux::Ambula

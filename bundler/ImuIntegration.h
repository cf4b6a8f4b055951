#pragma once
// Integration of IMU samples over a time span, with a zero-order hold of each sample until
// the next sample's time.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ambula/bundler/ImuConstraints.h"

namespace Ux::Ambula {

struct ImuIntegral {
    // Integral of the specific force, in the IMU frame at the start (m/s).
    Eigen::Vector3d velocityChange = Eigen::Vector3d::Zero();
    // The IMU frame at the end relative to the IMU frame at the start.
    Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
};

// Integrates [start, end] from the sample at `position` (which must not be the end of
// samples unless start >= end) and leaves `position` at the sample whose hold covers `end`,
// so that an integration from `end` onwards continues from there. The first piece uses the
// sample at `position` even when its time is later than start.
//
// Per piece of length dt with angular rate w and specific force a: theta = w dt; the
// rotation is multiplied (on the right) by the exact quaternion of theta, or by the
// first-order (theta / 2, 1) when |theta| <= 1e-4 rad; then a dt, turned by the updated
// rotation, is added to the velocity change. Quaternions are not renormalised.
ImuIntegral integrateImu(const ImuConstraints::ImuSamples& samples, long long start, long long end,
                         ImuConstraints::ImuSamples::const_iterator& position);

}  // namespace Ux::Ambula

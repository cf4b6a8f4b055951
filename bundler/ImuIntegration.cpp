// Integration of IMU samples with a zero-order hold.

#include "ImuIntegration.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ambula/foundation/Time.h"
#include "ambula/foundation/TrafoT.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

Eigen::Vector3d toEigen(const mapping::Vector3<double>& v) { return Eigen::Vector3d(v.x, v.y, v.z); }

// The rotation of theta = angle * axis as a quaternion; to first order for small angles.
Eigen::Quaterniond rotationQuaternion(const Eigen::Vector3d& theta) {
    const double squaredAngle = theta.squaredNorm();
    if (squaredAngle > 1e-8) {
        const double angle = std::sqrt(squaredAngle);
        const Eigen::Vector3d u = std::sin(angle / 2.0) * theta / angle;
        return Eigen::Quaterniond(std::cos(angle / 2.0), u.x(), u.y(), u.z());
    }
    return Eigen::Quaterniond(1.0, theta.x() / 2.0, theta.y() / 2.0, theta.z() / 2.0);
}

}  // namespace

ImuIntegral integrateImu(const ImuConstraints::ImuSamples& samples, long long start, long long end,
                         ImuConstraints::ImuSamples::const_iterator& position) {
    ImuIntegral integral;
    long long current = start;
    while (current < end) {
        const mapping::ImuData& sample = *position->second;
        const auto next = std::next(position);
        const long long nextTime =
            next == samples.end() ? kNoTime : TimeConversion::convertToIntegerTime(next->second->getTimeStamp().get());
        // The piece never runs backwards, also for stamps that disagree with their keys.
        const long long pieceEnd = std::max(current, std::min(end, nextTime));
        const double dt = TimeConversion::convertToSeconds(pieceEnd - current);

        integral.rotation =
            TrafoT<double>::multiply(integral.rotation, rotationQuaternion(toEigen(sample.getAngularVelocity()) * dt));
        integral.velocityChange +=
            TrafoT<double>::rotate(integral.rotation, toEigen(sample.getLinearAcceleration()) * dt);

        current = pieceEnd;
        if (pieceEnd >= nextTime) position = next;
    }
    return integral;
}

}  // namespace Ux::Ambula

#pragma once
// Poses of the 3D engine: a translation and a unit quaternion (body -> world), with the
// angles the engine reads and writes: yaw as the heading of the rotated x axis, roll and
// pitch of R = Rz(yaw) Ry(pitch) Rx(roll).

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "mapping/Rigid3.h"

namespace mapping::engine::slam3d {

struct Pose3 {
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();

    Eigen::Vector3d operator*(const Eigen::Vector3d& p) const { return rotation * p + translation; }
    Pose3 operator*(const Pose3& b) const { return {rotation * b.translation + translation, rotation * b.rotation}; }
    Pose3 inverse() const {
        const Eigen::Quaterniond inv = rotation.conjugate();
        return {-(inv * translation), inv};
    }
};

inline double yawOf(const Eigen::Quaterniond& q) {
    const Eigen::Vector3d x = q * Eigen::Vector3d::UnitX();
    return std::atan2(x.y(), x.x());
}

inline Eigen::Quaterniond fromYawPitchRoll(double yaw, double pitch, double roll) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                              Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                              Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()));
}

// The tilt (pitch and roll, no yaw) that turns the body-frame up direction onto world +z.
inline Eigen::Quaterniond tiltFromUp(const Eigen::Vector3d& bodyUp) {
    const double roll = std::atan2(bodyUp.y(), bodyUp.z());
    const double pitch = std::atan2(-bodyUp.x(), std::hypot(bodyUp.y(), bodyUp.z()));
    return fromYawPitchRoll(0.0, pitch, roll);
}

inline Rigid3<double> toRigid3(const Pose3& p) {
    return Rigid3<double>({p.translation.x(), p.translation.y(), p.translation.z()},
                          {p.rotation.x(), p.rotation.y(), p.rotation.z(), p.rotation.w()});
}

inline Pose3 toPose3(const Rigid3<double>& r) {
    return {Eigen::Vector3d(r.translation.x, r.translation.y, r.translation.z),
            Eigen::Quaterniond(r.rotation.w, r.rotation.x, r.rotation.y, r.rotation.z).normalized()};
}

// Linear in translation, spherical in rotation.
inline Pose3 interpolate(const Pose3& a, const Pose3& b, double f) {
    return {a.translation + f * (b.translation - a.translation), a.rotation.slerp(f, b.rotation)};
}

}  // namespace mapping::engine::slam3d

#pragma once
// Scores of 3D trajectories on the synthetic rig, and the rig with the sensor noise the
// example records with.

#include <cmath>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "data/TimeConversion.h"
#include "data/TrajectoryNode.h"
#include "sim/GroundTruth.h"
#include "sim/SimulationConfig.h"

namespace ambula_test {

// RMS errors after the best translation and turn about z (gravity is observed, so only these
// are free): position, height, heading, and the roll and pitch parts (body x and y) of the
// rotation error, radians.
struct Scores3D {
    double position = 0.0, height = 0.0, yaw = 0.0, roll = 0.0, pitch = 0.0;
};

inline Scores3D score3D(const sim::GroundTruth& truth, const std::vector<TrajectoryNode>& nodes) {
    Scores3D s;
    if (nodes.empty()) return s;
    std::vector<TrafoT<double>> reference;
    Eigen::Vector3d me = Eigen::Vector3d::Zero(), mt = Eigen::Vector3d::Zero();
    for (const TrajectoryNode& n : nodes) {
        reference.push_back(truth.pose(TimeConversion::convertToIntegerTime(n.time)));
        me += n.pose.translation;
        mt += reference.back().translation;
    }
    const double count = static_cast<double>(nodes.size());
    me /= count;
    mt /= count;
    // The turn about z in closed form on the horizontal, the translation from the means.
    double sxx = 0.0, sxy = 0.0;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const Eigen::Vector2d a = (nodes[k].pose.translation - me).head<2>();
        const Eigen::Vector2d b = (reference[k].translation - mt).head<2>();
        sxx += a.dot(b);
        sxy += a.x() * b.y() - a.y() * b.x();
    }
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(std::atan2(sxy, sxx), Eigen::Vector3d::UnitZ()));
    const auto heading = [](const Eigen::Quaterniond& q) {
        const Eigen::Vector3d x = q * Eigen::Vector3d::UnitX();
        return std::atan2(x.y(), x.x());
    };
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const Eigen::Vector3d d = turn * (nodes[k].pose.translation - me) + mt - reference[k].translation;
        s.position += d.squaredNorm();
        s.height += d.z() * d.z();
        const Eigen::Quaterniond estimated = turn * nodes[k].pose.rotation;
        const double dy = std::remainder(heading(estimated) - heading(reference[k].rotation), 2.0 * M_PI);
        s.yaw += dy * dy;
        const Eigen::Quaterniond q = reference[k].rotation.conjugate() * estimated;
        const Eigen::Vector3d v = 2.0 * q.vec() * (q.w() < 0 ? -1.0 : 1.0);
        s.roll += v.x() * v.x();
        s.pitch += v.y() * v.y();
    }
    s.position = std::sqrt(s.position / count);
    s.height = std::sqrt(s.height / count);
    s.yaw = std::sqrt(s.yaw / count);
    s.roll = std::sqrt(s.roll / count);
    s.pitch = std::sqrt(s.pitch / count);
    return s;
}

// The sensor noise of the example's runs: scanner and line-LIDAR ranges, IMU, gravity.
inline sim::SimulationConfig withSensorNoise(sim::SimulationConfig config) {
    config.scanner.rangeNoise = 0.002;
    config.lineLidar.rangeNoise = 0.01;
    config.imu.gyroNoise = 1e-3;
    config.imu.accelerometerNoise = 0.01;
    config.gravity.noise = 1e-4;
    return config;
}

}  // namespace ambula_test

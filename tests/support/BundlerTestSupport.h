#pragma once
// Helpers for bundle-adjustment tests: trajectories built from a pose function, anchor
// sections from seconds, and comparisons of poses.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ambula/foundation/TrafoT.h"
#include "data/AnchorSections.h"
#include "data/TimeConversion.h"
#include "data/TrajectoryData.h"

namespace ambula_test {

inline long long ticks(double seconds) { return TimeConversion::convertToIntegerTime(seconds); }

// A smooth, non-trivial platform motion: forward along a gentle curve with some roll,
// pitch and height change, so that no component is exactly zero.
inline TrafoT<double> curvedPose(double s) {
    const Eigen::Quaterniond q = Eigen::AngleAxisd(0.3 * std::sin(0.2 * s) + 0.05 * s, Eigen::Vector3d::UnitZ()) *
                                 Eigen::AngleAxisd(0.02 * std::sin(0.5 * s), Eigen::Vector3d::UnitY()) *
                                 Eigen::AngleAxisd(0.03 * std::cos(0.3 * s), Eigen::Vector3d::UnitX());
    return TrafoT<double>(Eigen::Vector3d(s, 0.5 * std::sin(0.4 * s), 0.1 * s + 0.02), q, true);
}

// Nodes every `step` seconds from `start` to `stop` (inclusive), with the standard device
// transforms: identity for the line-LIDAR head, the external-reference and the gravity
// frames, and a fixed mounting for the scanner.
inline TrajectoryData makeTrajectoryData(double start, double stop, double step,
                                         const std::function<TrafoT<double>(double)>& poseAt = curvedPose) {
    TrajectoryData data;
    const int n = static_cast<int>(std::floor((stop - start) / step + 1e-9));
    for (int i = 0; i <= n; ++i) {
        const double s = start + i * step;
        data.nodes.emplace_back(s, poseAt(s), TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                                Eigen::Matrix3d::Zero(), true);
    }
    data.deviceTrafos[Device::Hokuyo] = TrafoT<double>();
    data.deviceTrafos[Device::Quibo] =
        TrafoT<double>(Eigen::Vector3d(0.1, -0.05, 0.4),
                       Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, 1.0, 0.1).normalized())), true);
    data.deviceTrafos[Device::ExternalReference] = TrafoT<double>();
    data.deviceTrafos[Device::Gravity] = TrafoT<double>();
    return data;
}

inline AnchorSections makeAnchors(std::initializer_list<std::pair<double, double>> windows) {
    AnchorSections sections;
    for (const auto& w : windows) sections.insertSection(TimeWindow(ticks(w.first), ticks(w.second)));
    return sections;
}

inline bool samePose(const TrafoT<double>& a, const TrafoT<double>& b) {
    return a.translation == b.translation && a.rotation.coeffs() == b.rotation.coeffs() && a.valid == b.valid;
}

inline double poseDistance(const TrafoT<double>& a, const TrafoT<double>& b) {
    const double dq = std::min((a.rotation.coeffs() - b.rotation.coeffs()).norm(),
                               (a.rotation.coeffs() + b.rotation.coeffs()).norm());
    return (a.translation - b.translation).norm() + dq;
}

}  // namespace ambula_test

#pragma once
// Planar rigid transforms: a rotation by theta about z followed by a translation (x, y).
// compose(a, b) applies b first; the angle is kept in [-pi, pi).

#include <cmath>
#include <vector>

#include <Eigen/Core>

namespace mapping::engine::slam2d {

inline double normalizeAngle(double a) {
    constexpr double kTwoPi = 6.283185307179586;
    return a - kTwoPi * std::floor((a + 3.141592653589793) / kTwoPi);
}

struct Pose2 {
    double x = 0.0, y = 0.0, theta = 0.0;

    Eigen::Vector2d translation() const { return {x, y}; }
    Eigen::Vector2d apply(const Eigen::Vector2d& p) const {
        const double c = std::cos(theta), s = std::sin(theta);
        return {c * p.x() - s * p.y() + x, s * p.x() + c * p.y() + y};
    }
    Eigen::Vector2d rotate(const Eigen::Vector2d& v) const {
        const double c = std::cos(theta), s = std::sin(theta);
        return {c * v.x() - s * v.y(), s * v.x() + c * v.y()};
    }
    Pose2 inverse() const {
        const double c = std::cos(theta), s = std::sin(theta);
        return {-(c * x + s * y), s * x - c * y, normalizeAngle(-theta)};
    }
};

inline Pose2 compose(const Pose2& a, const Pose2& b) {
    const Eigen::Vector2d t = a.apply(b.translation());
    return {t.x(), t.y(), normalizeAngle(a.theta + b.theta)};
}

// Linear in translation and angle (along the shorter way), f in [0, 1].
inline Pose2 interpolate(const Pose2& a, const Pose2& b, double f) {
    return {a.x + f * (b.x - a.x), a.y + f * (b.y - a.y),
            normalizeAngle(a.theta + f * normalizeAngle(b.theta - a.theta))};
}

using Points2 = std::vector<Eigen::Vector2d>;

inline Points2 transformed(const Pose2& pose, const Points2& points) {
    const double c = std::cos(pose.theta), s = std::sin(pose.theta);
    Points2 out;
    out.reserve(points.size());
    for (const Eigen::Vector2d& p : points) out.emplace_back(c * p.x() - s * p.y() + pose.x, s * p.x() + c * p.y() + pose.y);
    return out;
}

}  // namespace mapping::engine::slam2d

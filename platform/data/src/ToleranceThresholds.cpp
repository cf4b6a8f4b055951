#include "data/ToleranceThresholds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kDirections = 720;

// The polar angle of the plane n . p + c = 0 at distance r in the horizontal direction phi,
// the solution nearest the horizon; 0 or pi where the sphere does not reach the plane.
double polarAngleOfPlane(const Eigen::Vector3d& n, double c, double r, double phi) {
    const double a = n.x() * std::cos(phi) + n.y() * std::sin(phi);
    const double b = n.z();
    const double rho = std::hypot(a, b);
    if (rho == 0.0) return kPi / 2;
    // a sin(theta) + b cos(theta) = rho cos(theta - alpha), alpha = atan2(a, b).
    const double alpha = std::atan2(a, b);
    const double s = r > 0.0 ? -c / (r * rho) : (c > 0.0 ? -2.0 : (c < 0.0 ? 2.0 : 0.0));
    const double delta = std::acos(std::clamp(s, -1.0, 1.0));
    // Of alpha +- delta, the one inside [0, pi] that lies nearest pi / 2.
    double best = std::numeric_limits<double>::quiet_NaN();
    for (const double theta : {alpha + delta, alpha - delta}) {
        const double t = std::clamp(theta, 0.0, kPi);
        if (std::isnan(best) || std::fabs(t - kPi / 2) < std::fabs(best - kPi / 2)) best = t;
    }
    return best;
}

}  // namespace

ToleranceThresholds::ToleranceThresholds(const std::vector<TrafoT<double>>& trafos,
                                         const std::vector<Eigen::Vector3d>& probes) {
    if (trafos.empty() || probes.empty())
        throw std::invalid_argument("ToleranceThresholds needs transforms and probe points");
    for (const Eigen::Vector3d& p : probes) {
        if (!p.allFinite()) throw std::invalid_argument("ToleranceThresholds: probe points must be finite");
        distances_.push_back(p.norm());
    }
    std::sort(distances_.begin(), distances_.end());
    distances_.erase(std::unique(distances_.begin(), distances_.end()), distances_.end());
    for (const double r : distances_) {
        double lo = kPi, hi = 0.0;
        for (const TrafoT<double>& t : trafos) {
            // The line LIDAR's plane in the scanner's frame: (R p + t).z = 0.
            const Eigen::Matrix3d R = t.rotation.normalized().toRotationMatrix();
            const Eigen::Vector3d n = R.row(2).transpose();
            const double c = t.translation.z();
            // Evenly spread directions, and the two along the plane's tilt, where the extremes lie.
            std::vector<double> directions;
            for (int k = 0; k < kDirections; ++k) directions.push_back(2.0 * kPi * k / kDirections);
            const double tilt = std::atan2(n.y(), n.x());
            directions.push_back(tilt);
            directions.push_back(tilt + kPi);
            for (const double phi : directions) {
                const double theta = polarAngleOfPlane(n, c, r, phi);
                lo = std::min(lo, theta);
                hi = std::max(hi, theta);
            }
        }
        minAngles_.push_back(lo);
        maxAngles_.push_back(hi);
    }
}

double ToleranceThresholds::getThreshold(int name, double distance) const {
    if ((name != MaxPolarAngle && name != MinPolarAngle) || std::isnan(distance))
        return std::numeric_limits<double>::quiet_NaN();
    const std::vector<double>& values = name == MaxPolarAngle ? maxAngles_ : minAngles_;
    const auto it = std::lower_bound(distances_.begin(), distances_.end(), distance);
    if (it == distances_.end()) return values.back();
    const std::size_t i = static_cast<std::size_t>(it - distances_.begin());
    if (*it == distance || i == 0) return values[i];
    return name == MaxPolarAngle ? std::max(values[i - 1], values[i]) : std::min(values[i - 1], values[i]);
}

#include "sim/PlatformMotion.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

namespace sim {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Derivative m (0 to 3) of the quintic cardinal B-spline M5, supported on [0, 6) and
// symmetric about 3. On [k, k + 1], M5(x) = 1/120 sum_{i <= k} (-1)^i C(6, i) (x - i)^5;
// evaluating at x <= 3 only (by the symmetry M5(x) = M5(6 - x)) keeps the cancellation small.
double cardinalQuintic(double x, int m) {
    if (x < 0.0 || x >= 6.0) return 0.0;
    double sign = 1.0;
    if (x > 3.0) {
        x = 6.0 - x;
        if (m % 2 == 1) sign = -1.0;
    }
    static const double binomial[4] = {1.0, 6.0, 15.0, 20.0};
    static const double factorial[6] = {1.0, 1.0, 2.0, 6.0, 24.0, 120.0};
    const int power = 5 - m;
    double sum = 0.0;
    for (int i = 0; i <= 3 && i <= x; ++i) {
        const double base = x - i;
        double term = binomial[i];
        for (int k = 0; k < power; ++k) term *= base;
        sum += (i % 2 == 0) ? term : -term;
    }
    return sign * sum / factorial[power];
}

// The wobbles of height, roll and pitch: amplitude, frequency factor and phase.
constexpr double kRollFrequency = 1.31, kRollPhase = 0.7;
constexpr double kPitchFrequency = 0.83, kPitchPhase = 1.9;

// A smooth wobble a sin(w u + phase) and its first and second derivatives in u.
struct Wobble {
    double value, first, second;
};
Wobble wobble(double amplitude, double frequency, double phase, double u) {
    const double s = std::sin(frequency * u + phase);
    const double c = std::cos(frequency * u + phase);
    return {amplitude * s, amplitude * frequency * c, -amplitude * frequency * frequency * s};
}

}  // namespace

PlatformMotion::PlatformMotion(const MotionConfig& config) : config_(config) {
    const long long n = static_cast<long long>(config_.pathPoints.size());
    if (n < 4) throw std::invalid_argument("a platform path needs at least 4 control points");
    for (const Eigen::Vector2d& p : config_.pathPoints)
        if (!p.allFinite()) throw std::invalid_argument("path control points must be finite");
    if (!(config_.duration > 0.0) || !std::isfinite(config_.duration))
        throw std::invalid_argument("the motion's duration must be positive");
    if (!(config_.rampTime > 0.0)) throw std::invalid_argument("the ramp time must be positive");
    if (!std::isfinite(config_.pathStart) || !std::isfinite(config_.pathEnd) || config_.pathEnd < config_.pathStart)
        throw std::invalid_argument("the path portion must be finite with pathEnd >= pathStart");
    if (!config_.closedPath && (config_.pathStart < 0.0 || config_.pathEnd > static_cast<double>(n - 1)))
        throw std::invalid_argument("the path portion must lie within [0, control points - 1] on an open path");
    if (!(config_.wobbleWavelength > 0.0)) throw std::invalid_argument("the wobble wavelength must be positive");

    std::vector<Stop> stops = config_.stops;
    std::sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) { return a.start < b.start; });
    double cursor = 0.0;
    for (const Stop& stop : stops) {
        if (!(stop.length > 0.0) || stop.start < cursor || stop.start + stop.length > config_.duration)
            throw std::invalid_argument("stops must have positive lengths, lie within the duration and not overlap");
        cursor = stop.start + stop.length;
    }
    config_.stops = stops;

    // Segments in time order: moves fill the gaps between stops.
    cursor = 0.0;
    const auto addMove = [&](double end) {
        if (end - cursor <= 0.0) return;
        Segment s;
        s.start = cursor;
        s.duration = end - cursor;
        s.ramp = std::min(config_.rampTime, 0.5 * s.duration);
        segments_.push_back(s);
    };
    for (const Stop& stop : stops) {
        addMove(stop.start);
        Segment s;
        s.start = stop.start;
        s.duration = stop.length;
        segments_.push_back(s);
        cursor = stop.start + stop.length;
    }
    addMove(config_.duration);

    // One cruise rate for all moves: a move of duration D and ramp a gains cruise * (D - a).
    double cruiseTime = 0.0;
    for (const Segment& s : segments_)
        if (s.ramp > 0.0) cruiseTime += s.duration - s.ramp;
    const double span = config_.pathEnd - config_.pathStart;
    if (span > 0.0 && cruiseTime <= 0.0) throw std::invalid_argument("the stops leave no time to move");
    const double cruise = cruiseTime > 0.0 ? span / cruiseTime : 0.0;
    double u = config_.pathStart;
    for (Segment& s : segments_) {
        s.u0 = u;
        if (s.ramp > 0.0) {
            s.cruise = cruise;
            s.du = cruise * (s.duration - s.ramp);
        }
        u += s.du;
    }

    // The heading needs a tangent everywhere on the driven portion.
    const int samples = std::max(2, static_cast<int>(std::ceil(span * 64.0)));
    for (int i = 0; i <= samples; ++i) {
        Eigen::Vector2d d[4];
        path(config_.pathStart + span * i / samples, d, 1);
        if (d[1].norm() < 1e-6) throw std::invalid_argument("the platform path has a point without tangent");
    }
}

Eigen::Vector2d PlatformMotion::controlPoint(long long index) const {
    const long long n = static_cast<long long>(config_.pathPoints.size());
    const auto at = [&](long long i) { return config_.pathPoints[static_cast<std::size_t>(i)]; };
    if (config_.closedPath) return at(((index % n) + n) % n);
    // Open: points mirrored through the end points, so the curve passes through both ends.
    if (index < 0) return 2.0 * at(0) - at(std::min(-index, n - 1));
    if (index > n - 1) return 2.0 * at(n - 1) - at(std::max(2 * (n - 1) - index, 0LL));
    return at(index);
}

void PlatformMotion::path(double u, Eigen::Vector2d derivatives[4], int order) const {
    for (int m = 0; m <= order; ++m) derivatives[m].setZero();
    // B(u) = sum_j P_j M5(u - j + 3), so that B(k) lies near P_k.
    const long long base = static_cast<long long>(std::floor(u));
    for (long long j = base - 2; j <= base + 3; ++j) {
        const Eigen::Vector2d p = controlPoint(j);
        const double x = u - static_cast<double>(j) + 3.0;
        for (int m = 0; m <= order; ++m) derivatives[m] += cardinalQuintic(x, m) * p;
    }
}

bool PlatformMotion::isStopped(double seconds) const {
    for (const Stop& stop : config_.stops)
        if (seconds >= stop.start && seconds <= stop.start + stop.length) return true;
    return false;
}

PlatformMotion::Warp PlatformMotion::warp(double seconds) const {
    if (segments_.empty()) return {config_.pathStart, 0.0, 0.0};
    const double t = std::clamp(seconds, 0.0, config_.duration);
    auto it = std::upper_bound(segments_.begin(), segments_.end(), t,
                               [](double value, const Segment& s) { return value < s.start; });
    const Segment& s = *(it == segments_.begin() ? it : it - 1);
    Warp w;
    if (s.ramp <= 0.0) {
        w.u = s.u0;
        return w;
    }
    const double local = std::clamp(t - s.start, 0.0, s.duration);
    const double a = s.ramp;
    const double v = s.cruise;
    // Velocity profile: v h(x) while accelerating, v at cruise, mirrored when braking,
    // with h(x) = 3x^2 - 2x^3 and its integral H(x) = x^3 - x^4 / 2.
    if (local < a) {
        const double x = local / a;
        w.u = s.u0 + v * a * (x * x * x - 0.5 * x * x * x * x);
        w.du = v * (3.0 * x * x - 2.0 * x * x * x);
        w.ddu = v * (6.0 * x - 6.0 * x * x) / a;
    } else if (local <= s.duration - a) {
        w.u = s.u0 + 0.5 * v * a + v * (local - a);
        w.du = v;
    } else {
        const double y = (s.duration - local) / a;
        w.u = s.u0 + s.du - v * a * (y * y * y - 0.5 * y * y * y * y);
        w.du = v * (3.0 * y * y - 2.0 * y * y * y);
        w.ddu = -v * (6.0 * y - 6.0 * y * y) / a;
    }
    return w;
}

TrafoT<double> PlatformMotion::poseAt(double u, const Eigen::Vector2d derivatives[4], double frequency) const {
    const double z = config_.heightAmplitude * std::sin(frequency * u);
    const double roll = config_.rollAmplitude * std::sin(kRollFrequency * frequency * u + kRollPhase);
    const double pitch = config_.pitchAmplitude * std::sin(kPitchFrequency * frequency * u + kPitchPhase);
    const double yaw = std::atan2(derivatives[1].y(), derivatives[1].x());
    Eigen::Quaterniond rotation = Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())) *
                                  Eigen::Quaterniond(Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY())) *
                                  Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()));
    rotation.normalize();
    return TrafoT<double>(Eigen::Vector3d(derivatives[0].x(), derivatives[0].y(), config_.height + z), rotation, true);
}

Kinematics PlatformMotion::kinematics(double seconds) const {
    const Warp w = warp(seconds);
    Eigen::Vector2d d[4];
    path(w.u, d, 3);

    const double frequency = kTwoPi / config_.wobbleWavelength;
    const Wobble z = wobble(config_.heightAmplitude, frequency, 0.0, w.u);
    const Wobble roll = wobble(config_.rollAmplitude, kRollFrequency * frequency, kRollPhase, w.u);
    const Wobble pitch = wobble(config_.pitchAmplitude, kPitchFrequency * frequency, kPitchPhase, w.u);

    // Heading of the tangent and its derivatives in u: psi' = c / q with c = x'y'' - y'x''
    // and q = x'^2 + y'^2.
    const double yaw = std::atan2(d[1].y(), d[1].x());
    const double c = d[1].x() * d[2].y() - d[1].y() * d[2].x();
    const double q = d[1].squaredNorm();
    const double cPrime = d[1].x() * d[3].y() - d[1].y() * d[3].x();
    const double qPrime = 2.0 * d[1].dot(d[2]);
    const double yawFirst = c / q;
    const double yawSecond = (cPrime * q - c * qPrime) / (q * q);

    // Chain rule through u(t).
    const auto rate = [&](double first) { return first * w.du; };
    const auto acceleration = [&](double first, double second) { return second * w.du * w.du + first * w.ddu; };
    const double yawRate = rate(yawFirst), pitchRate = rate(pitch.first), rollRate = rate(roll.first);
    const double yawAcc = acceleration(yawFirst, yawSecond);
    const double pitchAcc = acceleration(pitch.first, pitch.second);
    const double rollAcc = acceleration(roll.first, roll.second);

    const Eigen::Quaterniond qz(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
    const Eigen::Quaterniond qy(Eigen::AngleAxisd(pitch.value, Eigen::Vector3d::UnitY()));

    Kinematics k;
    k.pose = poseAt(w.u, d, frequency);
    const Eigen::Vector3d dp(d[1].x(), d[1].y(), z.first);
    const Eigen::Vector3d ddp(d[2].x(), d[2].y(), z.second);
    k.velocity = dp * w.du;
    k.acceleration = ddp * w.du * w.du + dp * w.ddu;

    // Angular velocity of Rz Ry Rx in the world: the three Euler rates about their axes.
    const Eigen::Vector3d ez = Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d pitchAxis = qz * Eigen::Vector3d::UnitY();
    const Eigen::Vector3d rollAxis = (qz * qy) * Eigen::Vector3d::UnitX();
    const Eigen::Vector3d yawPitchRate = yawRate * ez + pitchRate * pitchAxis;
    k.angularVelocity = yawPitchRate + rollRate * rollAxis;
    // d/dt of the pitch axis is (yaw rate ez) x axis; of the roll axis (yaw + pitch rate) x axis.
    k.angularAcceleration = yawAcc * ez + pitchAcc * pitchAxis + pitchRate * (yawRate * ez).cross(pitchAxis) +
                            rollAcc * rollAxis + rollRate * yawPitchRate.cross(rollAxis);
    return k;
}

TrafoT<double> PlatformMotion::pose(double seconds) const {
    // The pose part of kinematics(), without the derivatives (scans ask for it per pixel).
    const double u = warp(seconds).u;
    Eigen::Vector2d d[4];
    path(u, d, 1);
    const double frequency = kTwoPi / config_.wobbleWavelength;
    return poseAt(u, d, frequency);
}

Kinematics PlatformMotion::deviceKinematics(double seconds, const TrafoT<double>& mounting) const {
    const Kinematics p = kinematics(seconds);
    Kinematics d = p;
    d.pose = p.pose * mounting;
    d.pose.valid = true;
    const Eigen::Vector3d lever = TrafoT<double>::rotate(p.pose.rotation, mounting.translation);
    d.velocity = p.velocity + p.angularVelocity.cross(lever);
    d.acceleration =
        p.acceleration + p.angularAcceleration.cross(lever) + p.angularVelocity.cross(p.angularVelocity.cross(lever));
    return d;
}

}  // namespace sim

/*
 * Derives the scanner's pose in the line LIDAR's frame from a rig's mounting transforms, once for
 * the true and once for the nominal mounting. Euler parameters convert to such transforms and
 * back, and further functions reduce a transform to a few comparable numbers or turn a calibration
 * error into a mounting error.
 */
#include "sim/CalibrationTruth.h"

#include <cmath>

#include <Eigen/Geometry>

#include "ambula/foundation/PeriodicValue.h"

namespace sim {

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
}  // namespace

double wrapTwoPi(double angle) { return Ux::Ambula::PeriodicValue(angle, kTwoPi).value; }

// Relies on wrapTwoPi yielding [0, 2 pi), so the result lies in (-pi, pi]: 3.5 becomes about
// -2.783.
double wrapPi(double angle) {
    const double a = wrapTwoPi(angle);
    return a > kPi ? a - kTwoPi : a;
}

TrafoT<double> calibrationTrafo(const CalibrationParameters& p) {
    const Eigen::Quaterniond q = Eigen::AngleAxisd(p.eulerAngles.x(), Eigen::Vector3d::UnitX()) *
                                 Eigen::AngleAxisd(p.eulerAngles.y(), Eigen::Vector3d::UnitY()) *
                                 Eigen::AngleAxisd(p.eulerAngles.z(), Eigen::Vector3d::UnitZ());
    return TrafoT<double>(p.translation, q, true);
}

CalibrationParameters calibrationParameters(const TrafoT<double>& trafo) {
    CalibrationParameters p;
    p.translation = trafo.translation;
    // Eigen may return a different triple from the one that built the rotation, so compare
    // rotations, not angles.
    p.eulerAngles = trafo.rotation.normalized().toRotationMatrix().eulerAngles(0, 1, 2);
    return p;
}

CalibrationTruth::CalibrationTruth(const RigConfig& rig, const LineLidarConfig& lineLidar)
    : true_(rig.lineLidarTrafo.inverse() * rig.trueScannerTrafo()),
      nominal_(rig.lineLidarTrafo.inverse() * rig.scannerTrafo) {
    // Inverts m = rangeScale * r + rangeOffset: with scale 1.02 and offset 0.01, m = 2.05 gives r
    // = 2. A zero rangeScale has no inverse.
    correction_.scale = 1.0 / lineLidar.rangeScale;
    correction_.offset = -lineLidar.rangeOffset / lineLidar.rangeScale;
}

RoughCalibration CalibrationTruth::roughOf(const TrafoT<double>& t) {
    const Eigen::Vector3d x = TrafoT<double>::rotate(t.rotation, Eigen::Vector3d::UnitX());
    RoughCalibration r;
    r.zOffset = t.translation.z();
    r.yaw = wrapTwoPi(std::atan2(x.y(), x.x()));
    return r;
}

RelativeCalibration CalibrationTruth::relative(const TrafoT<double>& t, const CalibrationParameters& start) {
    RelativeCalibration r;
    // The difference is applied on the left, in the line LIDAR's frame: r.trafo * start gives t.
    r.trafo = t * calibrationTrafo(start).inverse();
    r.translation = r.trafo.translation;
    const Eigen::Vector3d x = TrafoT<double>::rotate(r.trafo.rotation, Eigen::Vector3d::UnitX());
    r.yaw = wrapPi(std::atan2(x.y(), x.x()));
    const Eigen::Vector3d z = TrafoT<double>::rotate(r.trafo.rotation, Eigen::Vector3d::UnitZ());
    // atan2 stays accurate for tiny tilts, where an arc cosine of z would lose digits.
    r.tilt = std::atan2(z.head<2>().norm(), z.z());
    return r;
}

TrafoT<double> miscalibration(const RigConfig& rig, const CalibrationParameters& error) {
    // true = L^-1 S X = M L^-1 S  =>  X = S^-1 L M L^-1 S.
    const TrafoT<double>& s = rig.scannerTrafo;
    const TrafoT<double>& l = rig.lineLidarTrafo;
    return s.inverse() * l * calibrationTrafo(error) * l.inverse() * s;
}

}  // namespace sim

#pragma once
// The mounting between the scanner and the line LIDAR in the terms the calibrations report,
// to score them against.
//
// Frames: the calibrations estimate the transform scanner -> line LIDAR, which maps a point
// in the scanner's frame into the line LIDAR's frame:
//     T = lineLidarTrafo^-1 * scannerTrafo * scannerError      (true)
//     T = lineLidarTrafo^-1 * scannerTrafo                      (nominal)
// Its rough form (the rough calibrations' result):
//   - zOffset: the height of the scanner's origin above the line LIDAR's plane (the line
//     LIDAR's plane lies at height -zOffset in the scanner's frame);
//   - yaw: the angle that, added to the horizontal angle of a scanner point, gives the
//     angle under which the line LIDAR sees it (T's rotation of the scanner's x axis,
//     projected onto the line LIDAR's plane), in [0, 2 pi).
// Six-parameter calibrations (translation, Euler angles about X, Y, Z with R = Rx Ry Rz, so
// that a point is turned about Z first) describe a start calibration S; the fine
// calibration changes it on the left, result = E * S, with E a turn about the line LIDAR's
// z axis and a shift in its plane. relativeTo gives the E that turns the start into the
// truth. Rotations are compared as transforms, never as Euler triples.

#include <Eigen/Core>

#include "ambula/foundation/TrafoT.h"
#include "sim/SimulationConfig.h"

namespace sim {

struct CalibrationParameters {
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    Eigen::Vector3d eulerAngles = Eigen::Vector3d::Zero();  // about X, Y, Z, radians
};

// translation, rotation qX(rx) qY(ry) qZ(rz); valid.
TrafoT<double> calibrationTrafo(const CalibrationParameters& parameters);
// The parameters of a transform: its translation and the Euler angles (X, Y, Z) of its rotation.
CalibrationParameters calibrationParameters(const TrafoT<double>& trafo);

struct RoughCalibration {
    double zOffset = 0.0;
    double yaw = 0.0;  // [0, 2 pi)
};

// E = truth * start^-1 and what it is made of.
struct RelativeCalibration {
    TrafoT<double> trafo;                                   // E
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();  // E's translation
    double yaw = 0.0;                                       // E's turn of the x axis about z, in (-pi, pi]
    double tilt = 0.0;  // the angle between E's z axis and z: 0 when E only turns about z
};

// The line LIDAR's range correction that undoes its range error: a measured point P becomes
// scale * P + offset * P / |P|.
struct RangeCorrection {
    double scale = 1.0;
    double offset = 0.0;
};

class CalibrationTruth {
public:
    CalibrationTruth(const RigConfig& rig, const LineLidarConfig& lineLidar);
    explicit CalibrationTruth(const SimulationConfig& config) : CalibrationTruth(config.rig, config.lineLidar) {}

    const TrafoT<double>& trueScannerToLineLidar() const { return true_; }
    const TrafoT<double>& nominalScannerToLineLidar() const { return nominal_; }

    RoughCalibration rough() const { return roughOf(true_); }
    RoughCalibration nominalRough() const { return roughOf(nominal_); }
    static RoughCalibration roughOf(const TrafoT<double>& scannerToLineLidar);

    // The truth relative to a start calibration.
    RelativeCalibration relativeTo(const CalibrationParameters& start) const { return relative(true_, start); }
    static RelativeCalibration relative(const TrafoT<double>& scannerToLineLidar, const CalibrationParameters& start);

    // The nominal mounting as a start calibration.
    CalibrationParameters nominalParameters() const { return calibrationParameters(nominal_); }
    const RangeCorrection& rangeCorrection() const { return correction_; }

private:
    TrafoT<double> true_;
    TrafoT<double> nominal_;
    RangeCorrection correction_;
};

// The scannerError that makes the true scanner -> line LIDAR transform M * nominal, with
// M = calibrationTrafo(error) acting in the line LIDAR's frame (as the fine calibration's
// estimate does).
TrafoT<double> miscalibration(const RigConfig& rig, const CalibrationParameters& error);

// An angle reduced into [0, 2 pi).
double wrapTwoPi(double angle);
// An angle reduced into (-pi, pi].
double wrapPi(double angle);

}  // namespace sim

/*
 * Checks the true calibration between scanner and line LIDAR, in its rough form (yaw and height),
 * as parameters relative to a nominal start, and as a transform. Known errors are put into a rig
 * and must come back out of the truth built from that rig. The range tests go further and simulate
 * line LIDAR sweeps over the calibration bay, then trace each examined point back through the
 * platform's pose at its own time to the surface or ray it came from. The last test covers range
 * errors that the simulation must refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <Eigen/Geometry>

#include "sim/CalibrationBay.h"
#include "sim/CalibrationTruth.h"
#include "sim/SensorSimulation.h"

namespace {

using V3 = Eigen::Vector3d;
constexpr double kDeg = M_PI / 180.0;

// A rig whose scanner sits 0.45 m up and is turned about the vertical axis only. The rest, the
// line LIDAR's mounting included, keeps its defaults.
sim::RigConfig rigWithYaw(double yaw) {
    sim::RigConfig rig;
    rig.scannerTrafo =
        TrafoT<double>(V3(0.08, -0.03, 0.45), Eigen::Quaterniond(Eigen::AngleAxisd(yaw, V3::UnitZ())), true);
    return rig;
}

// Measures the angle between two rotations instead of comparing coefficients, because a quaternion
// and its negative stand for the same rotation.
double rotationAngle(const TrafoT<double>& a, const TrafoT<double>& b) {
    return a.rotation.angularDistance(b.rotation);
}

TEST(CalibrationTruth, DefaultRigIsFortyFiveCentimetresAboveAndTurnedByTwentyFiveDegrees) {
    const sim::CalibrationTruth truth(sim::RigConfig{}, sim::LineLidarConfig{});
    EXPECT_NEAR(truth.rough().zOffset, 0.45, 1e-12);
    EXPECT_NEAR(truth.rough().yaw, 25.0 * kDeg, 1e-12);
    // The default rig carries no mounting error, so the true and the nominal yaw agree.
    EXPECT_NEAR(truth.nominalRough().yaw, 25.0 * kDeg, 1e-12);
    // Scale 1 and offset 0 leave a range as it is.
    EXPECT_DOUBLE_EQ(truth.rangeCorrection().scale, 1.0);
    EXPECT_DOUBLE_EQ(truth.rangeCorrection().offset, 0.0);
}

TEST(CalibrationTruth, RoughYawWrapsIntoOneTurn) {
    struct Case {
        double rigYawDegrees;
        double expectedDegrees;
    };
    // The yaw has to end up in [0, 360) degrees: -100 becomes 260, 360.25 becomes 0.25, and 725
    // loses two turns and becomes 5. The values on both sides of the seam would expose a wrap that
    // is off by one turn.
    for (const Case& c : {Case{-100.0, 260.0}, Case{-0.5, 359.5}, Case{0.0, 0.0}, Case{359.75, 359.75},
                          Case{360.25, 0.25}, Case{725.0, 5.0}}) {
        const sim::CalibrationTruth truth(rigWithYaw(c.rigYawDegrees * kDeg), sim::LineLidarConfig{});
        const double yaw = truth.rough().yaw;
        EXPECT_GE(yaw, 0.0) << c.rigYawDegrees;
        EXPECT_LT(yaw, 2.0 * M_PI) << c.rigYawDegrees;
        // The plain difference is enough and stricter than one modulo a turn: for a yaw of zero, a
        // result just below 360 degrees fails.
        EXPECT_NEAR(yaw, c.expectedDegrees * kDeg, 1e-9) << c.rigYawDegrees;
    }
}

TEST(CalibrationTruth, MiscalibrationComesBackRelativeToTheNominalStart) {
    struct Case {
        double rigYawDegrees, dx, dy, dz, dyawDegrees;
    };
    // The error yaw is expected back with its sign, so -3 must not return as 357, and 179 lies
    // close to the end of the signed range. On the rig at -100 degrees that last error takes the
    // rough yaw from 260 to 439, which wraps to 79. The rough yaws are therefore compared modulo
    // one turn further down.
    for (const Case& c : {Case{25.0, 0.03, -0.02, 0.0, 1.5}, Case{25.0, 0.0, 0.0, 0.06, 4.0},
                          Case{-100.0, -0.05, 0.04, 0.01, -3.0}, Case{-100.0, 0.0, 0.0, 0.0, 179.0}}) {
        sim::RigConfig rig = rigWithYaw(c.rigYawDegrees * kDeg);
        sim::CalibrationParameters error;
        error.translation = V3(c.dx, c.dy, c.dz);
        error.eulerAngles = V3(0.0, 0.0, c.dyawDegrees * kDeg);
        // The error is worked out from the rig while it is still without one, then stored in it.
        // The truth has to be built after this step to contain it.
        rig.scannerError = sim::miscalibration(rig, error);
        const sim::CalibrationTruth truth(rig, sim::LineLidarConfig{});
        // Measured from the nominal parameters, the calibration must be exactly the error that was
        // put in.
        const sim::RelativeCalibration r = truth.relativeTo(truth.nominalParameters());
        EXPECT_NEAR(r.translation.x(), c.dx, 1e-12);
        EXPECT_NEAR(r.translation.y(), c.dy, 1e-12);
        EXPECT_NEAR(r.translation.z(), c.dz, 1e-12);
        EXPECT_NEAR(r.yaw, c.dyawDegrees * kDeg, 1e-12);
        // The error turns about the vertical axis only, so it must not show up as tilt.
        EXPECT_NEAR(r.tilt, 0.0, 1e-12);
        // The truth is the error applied to the nominal mounting, compared as transforms.
        const TrafoT<double> expected = sim::calibrationTrafo(error) * truth.nominalScannerToLineLidar();
        EXPECT_LT(rotationAngle(expected, truth.trueScannerToLineLidar()), 1e-12);
        EXPECT_LT((expected.translation - truth.trueScannerToLineLidar().translation).norm(), 1e-12);
        // The rough form moves with the error: the yaw by dyaw, the height by dz.
        EXPECT_NEAR(std::remainder(truth.rough().yaw - truth.nominalRough().yaw - c.dyawDegrees * kDeg, 2 * M_PI), 0.0,
                    1e-12);
        EXPECT_NEAR(truth.rough().zOffset - truth.nominalRough().zOffset, c.dz, 1e-12);
    }
}

TEST(CalibrationTruth, ParametersAndTransformsAgreeOnRandomMountings) {
    // A fixed seed makes each run test the same fifty mountings.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> angle(-3.0, 3.0), shift(-1.0, 1.0);
    for (int k = 0; k < 50; ++k) {
        sim::CalibrationParameters p;
        p.translation = V3(shift(random), shift(random), shift(random));
        // The middle angle is halved to at most 1.5 rad, just short of a quarter turn (1.571). At
        // a quarter turn the first and third axes line up, and their angles could no longer be
        // told apart.
        p.eulerAngles = V3(angle(random), angle(random) / 2, angle(random));
        const TrafoT<double> t = sim::calibrationTrafo(p);
        // R = Rx Ry Rz: Z is applied first.
        const Eigen::Matrix3d r =
            (Eigen::AngleAxisd(p.eulerAngles.x(), V3::UnitX()) * Eigen::AngleAxisd(p.eulerAngles.y(), V3::UnitY()) *
             Eigen::AngleAxisd(p.eulerAngles.z(), V3::UnitZ()))
                .toRotationMatrix();
        EXPECT_LT((t.rotation.toRotationMatrix() - r).norm(), 1e-12);
        // The way back is judged by the transform, not by the three angles, so another set of
        // angles for the same rotation would pass too.
        const TrafoT<double> back = sim::calibrationTrafo(sim::calibrationParameters(t));
        EXPECT_LT(rotationAngle(back, t), 1e-9);
        // The translation is expected bit for bit, since no arithmetic should touch it on the way.
        EXPECT_EQ(back.translation, t.translation);
    }
}

// A noise-free line LIDAR with a range error over the bay: corrected by the truth's
// correction, every point lies on the surface its beam hit.
TEST(CalibrationTruth, RangeCorrectionPutsLineLidarPointsBackOnTheirSurfaces) {
    const sim::SimulationConfig base = sim::calibrationBaySimulation();
    sim::LineLidarConfig lidar = base.lineLidar;
    lidar.rate = 2.0;
    // Without noise, the scale and offset below are the only errors the correction has to undo.
    lidar.rangeNoise = 0.0;
    lidar.rangeScale = 1.02;
    lidar.rangeOffset = 0.03;
    const sim::PlatformMotion motion(base.motion);
    const sim::Clock clock(base.startTime);
    const sim::LineLidarRecording recording =
        sim::simulateLineLidar(base.scene, motion, base.rig, lidar, clock, base.seed);
    const sim::RangeCorrection correction = sim::CalibrationTruth(base.rig, lidar).rangeCorrection();
    ASSERT_FALSE(recording.sweeps.empty());
    std::size_t checked = 0;
    double worst = 0.0;
    for (const auto& [stamp, record] : recording.sweeps) {
        // The surface ids are stored under the sweep's own time stamp, one per beam, in the order
        // of the points.
        const std::vector<int>& surfaces = recording.beamSurfaces.at(stamp);
        for (std::size_t i = 0; i < record->getRanges().size(); ++i) {
            const mapping::TimedRangefinderPoint& point = record->getRanges()[i];
            const V3 p(point.position.x, point.position.y, point.position.z);
            // A beam without a return has non-finite coordinates and the surface id -1. It has to
            // be skipped here, because there is no surface to measure a distance to.
            if (!p.allFinite()) {
                EXPECT_EQ(surfaces[i], -1);
                continue;
            }
            // Scales the point and then moves it along its beam, so a range r becomes scale * r +
            // offset and the direction stays the same.
            const V3 corrected = correction.scale * p + correction.offset * p.normalized();
            // A point's time counts in seconds from the sweep's stamp. Turning it into ticks and
            // adding it gives each beam its own time, and so its own pose while the platform
            // moves.
            const long long ticks = stamp + TimeConversion::convertToIntegerTime(static_cast<double>(point.time));
            const TrafoT<double> sensor = motion.pose(clock.relative(ticks)) * base.rig.lineLidarTrafo;
            const double d = base.scene.distanceToSurface(surfaces[i], sensor * corrected, clock.relative(ticks));
            worst = std::max(worst, d);
            ++checked;
        }
    }
    // Guards against a test that passes because hardly any point was checked.
    EXPECT_GT(checked, 10000u);
    // The limit of 1e-6 m leaves room for coordinates kept as floats: between 4 and 8 m,
    // neighbouring floats are about 5e-7 m apart.
    EXPECT_LT(worst, 1e-6);
}

// Without a range error the ranges are what they always were: the ray's distance, exactly.
TEST(CalibrationTruth, DefaultRangeFieldsKeepTheRecordedSweepsUnchanged) {
    const sim::SimulationConfig base = sim::calibrationBaySimulation();
    sim::LineLidarConfig lidar = base.lineLidar;
    lidar.rate = 1.0;
    lidar.rangeNoise = 0.0;
    const sim::PlatformMotion motion(base.motion);
    const sim::Clock clock(base.startTime);
    const sim::LineLidarRecording recording =
        sim::simulateLineLidar(base.scene, motion, base.rig, lidar, clock, base.seed);
    std::size_t compared = 0;
    for (const auto& [stamp, record] : recording.sweeps) {
        // Every seventh beam is compared. The index is also the beam's number, from which its
        // angle is computed below.
        for (std::size_t i = 0; i < record->getRanges().size(); i += 7) {
            const mapping::TimedRangefinderPoint& point = record->getRanges()[i];
            const long long ticks = stamp + TimeConversion::convertToIntegerTime(static_cast<double>(point.time));
            const double seconds = clock.relative(ticks);
            const TrafoT<double> sensor = motion.pose(seconds) * base.rig.lineLidarTrafo;
            const double a = sim::lineLidarBeamAngle(lidar, static_cast<int>(i));
            const V3 direction(std::cos(a), std::sin(a), 0.0);
            const sim::RayHit hit = base.scene.castRay(
                sensor.translation, TrafoT<double>::rotate(sensor.rotation, direction), seconds, lidar.maxRange);
            // Misses and hits nearer than the minimum range are left out, as there is no distance
            // to compare for them.
            if (!hit.hit() || hit.distance < lidar.minRange) continue;
            const V3 expected = hit.distance * direction;
            // The expected value is computed in double and rounded to float once, at the end.
            // Equality is exact, so even an extra rounding step in the simulation would show.
            EXPECT_EQ(point.position.x, static_cast<float>(expected.x()));
            EXPECT_EQ(point.position.y, static_cast<float>(expected.y()));
            EXPECT_EQ(point.position.z, static_cast<float>(expected.z()));
            ++compared;
        }
    }
    EXPECT_GT(compared, 1000u);
}

TEST(CalibrationTruth, UnusableRangeErrorsAreRefused) {
    const sim::SimulationConfig base = sim::calibrationBaySimulation();
    const sim::PlatformMotion motion(base.motion);
    const sim::Clock clock(base.startTime);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double scale, offset;
    };
    // The scale must be finite and positive, the offset finite. NaN needs its own cases because
    // each ordered comparison with it is false, so a test such as scale <= 0 would let it through.
    for (const Case& c : {Case{0.0, 0.0}, Case{-1.0, 0.0}, Case{nan, 0.0}, Case{inf, 0.0}, Case{1.0, nan},
                          Case{1.0, inf}, Case{1.0, -inf}}) {
        sim::LineLidarConfig lidar = base.lineLidar;
        lidar.rangeScale = c.scale;
        lidar.rangeOffset = c.offset;
        // The refusal has to come from the simulation call itself. The LIDAR's settings are copied
        // afresh for each case, so no bad value carries over to the next.
        EXPECT_THROW(sim::simulateLineLidar(base.scene, motion, base.rig, lidar, clock, base.seed),
                     std::invalid_argument)
            << c.scale << " " << c.offset;
    }
}

}  // namespace

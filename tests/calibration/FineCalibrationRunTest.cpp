/*
 * Runs the complete fine calibration on a simulated bay whose scanner is mounted with a known
 * error, and compares the mounting it finds with the simulated one. A Bay builds the recording and
 * the truth from one config, so both carry the same error of 3 cm, -2 cm and 1.5 degrees of yaw.
 * The tests extract lines in the Calibration constructor, then let run() search from the nominal
 * mounting. Others look at the residual quantile, at distant starts and thread counts, at a free
 * range correction, and at failed or cancelled runs, which must leave their outputs alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <tbb/global_control.h>
#include <Eigen/Geometry>

#include "FrameworkSupport.h"
#include "MobileScannerSystemCalibrationTestPeer.h"
#include "TestSupport.h"
#include "ambula/foundation/Exceptions.h"
#include "sim/CalibrationBay.h"
#include "sim/CalibrationTruth.h"
#include "sim/Recording.h"

namespace {

using Ux::Ambula::MobileScannerSystemCalibrationTestPeer;
using Peer = MobileScannerSystemCalibrationTestPeer;
using Calibration = Ux::Ambula::MobileScannerSystemCalibration;
using V3 = Eigen::Vector3d;
constexpr double kDeg = M_PI / 180.0;

Calibration::TrafoEulerAndTrans params(const V3& t, const V3& a) {
    Calibration::TrafoEulerAndTrans p;
    p.translation = t;
    p.eulerAngles = a;
    return p;
}

Calibration::TrafoEulerAndTrans toParams(const sim::CalibrationParameters& p) {
    return params(p.translation, p.eulerAngles);
}

const Calibration::TrafoEulerAndTrans kConstructionRange = params(V3(0.1, 0.1, 0.6), V3(0.02, 0.02, 0.05));
// Wide enough for the error that Bay injects: 5 cm against 3 and 2 cm, and 0.035 rad, about 2
// degrees, against 1.5. The zeros leave z, roll and pitch at their start values.
const Calibration::TrafoEulerAndTrans kRunRange = params(V3(0.05, 0.05, 0.0), V3(0.0, 0.0, 0.035));

// Holds a recording together with the truth it was simulated from. The scale and offset falsify
// the line LIDAR's ranges; their defaults of 1 and 0 leave them unchanged.
struct Bay {
    Bay(bool noisy, double rangeScale = 1.0, double rangeOffset = 0.0) {
        sim::SimulationConfig config = sim::calibrationBaySimulation();
        if (!noisy) {
            config.scanner.rangeNoise = 0.0;
            config.lineLidar.rangeNoise = 0.0;
        }
        config.lineLidar.rangeScale = rangeScale;
        config.lineLidar.rangeOffset = rangeOffset;
        config.scanner.maxScans = 2;
        sim::CalibrationParameters error;
        error.translation = V3(0.03, -0.02, 0.0);
        error.eulerAngles = V3(0.0, 0.0, 1.5 * kDeg);
        // The error must enter the config before the next two lines, because the recording and the
        // truth are both built from it. Setting it later would simulate the nominal mounting.
        config.rig.scannerError = sim::miscalibration(config.rig, error);
        recording = std::make_unique<sim::Recording>(config);
        truth = std::make_unique<sim::CalibrationTruth>(config);
    }
    std::unique_ptr<sim::Recording> recording;
    std::unique_ptr<sim::CalibrationTruth> truth;
};

// Built once and shared by tests that need undistorted ranges; the test with a range error builds
// its own Bay.
const Bay& bay(bool noisy) {
    static const Bay quiet(false), loud(true);
    return noisy ? loud : quiet;
}

// Gives the yaw of `a` relative to `b`, in radians with its sign, so callers take the absolute
// value before comparing it with a bound.
double yawBetween(const TrafoT<double>& a, const TrafoT<double>& b) {
    const sim::RelativeCalibration r = sim::CalibrationTruth::relative(a, sim::calibrationParameters(b));
    return r.yaw;
}

TEST(FineCalibrationRun, RecoversTheMountingOnTheCalibrationBay) {
    for (const bool noisy : {false, true}) {
        ambula_test::ScopedAmbulaOptions options;
        const Bay& b = bay(noisy);
        const Calibration c(&b.recording->scan(0), b.recording->sensorData(), kConstructionRange, 0.05, nullptr);
        Calibration::Settings settings;
        // The start is the nominal mounting without the injected error, so a run that returned its
        // start unchanged would miss the truth by centimetres and fail.
        settings.start = toParams(b.truth->nominalParameters());
        settings.range = kRunRange;
        TrafoT<double> result;
        std::size_t inliers = 0;
        double cost = 0.0;
        c.run(settings, result, inliers, cost, nullptr, nullptr);
        const TrafoT<double>& truth = b.truth->trueScannerToLineLidar();
        const TrafoT<double> start = Calibration::getTrafo(settings.start.translation, settings.start.eulerAngles);
        // Without noise the bounds are 0.5 mm and 0.01 degrees; with noise they widen to 2 mm and
        // 0.05 degrees.
        const double position = noisy ? 0.002 : 0.0005;
        const double angle = noisy ? 0.05 * kDeg : 0.01 * kDeg;
        EXPECT_NEAR(result.translation.x(), truth.translation.x(), position) << noisy;
        EXPECT_NEAR(result.translation.y(), truth.translation.y(), position) << noisy;
        EXPECT_LT(std::fabs(yawBetween(result, truth)), angle) << noisy << " " << yawBetween(result, truth) / kDeg;
        // z, roll and pitch are the start's: the result is a turn about z after the start.
        EXPECT_NEAR(result.translation.z(), start.translation.z(), 1e-12);
        EXPECT_NEAR(sim::CalibrationTruth::relative(result, sim::calibrationParameters(start)).tilt, 0.0, 1e-9);
        EXPECT_GE(cost, 0.0);
        EXPECT_GE(inliers, 100u);
    }
}

TEST(FineCalibrationRun, QuantileOfTheResiduals) {
    // Only the addresses of these entries matter, as distinct keys for the residuals; twelve are
    // more than the eleven used.
    const Calibration::Correspondence c[12] = {};
    std::map<const Calibration::Correspondence*, double> r;
    // With no residuals the quantile is 0, not an error or NaN.
    EXPECT_EQ(Peer::quantile90(r), 0.0);
    // Ten values in one bin [0.0003, 0.0004), taken as evenly filled: 90 % of the way through.
    for (int i = 0; i < 10; ++i) r[&c[i]] = 0.00035;
    // The bin is 0.0001 wide, so 0.0003 + 0.9 * 0.0001 = 0.00039.
    EXPECT_NEAR(Peer::quantile90(r), 0.00039, 1e-15);
    // Nine in bin 1 and one in bin 5: 90 % is reached at the top of bin 1.
    for (int i = 0; i < 9; ++i) r[&c[i]] = 0.00015;
    // The same keys are written again, so the map still holds ten values and none from the step
    // before.
    r[&c[9]] = 0.00055;
    EXPECT_NEAR(Peer::quantile90(r), 0.0002, 1e-15);
    // Eight in bin 1, two in bin 5: 90 % lies halfway through bin 5.
    r[&c[8]] = 0.00055;
    // Nine of ten values are needed and bin 1 supplies eight. The ninth is one of the two in bin
    // 5, hence 0.0005 + 0.5 * 0.0001.
    EXPECT_NEAR(Peer::quantile90(r), 0.00055, 1e-15);
    // A NaN residual is left out.
    r[&c[10]] = std::nan("");
    // If the NaN counted towards the total, 90 % of eleven would be 9.9 values and the result
    // would move up to about 0.000595.
    EXPECT_NEAR(Peer::quantile90(r), 0.00055, 1e-15);
}

TEST(FineCalibrationRun, TooFewPairsLeaveTheOutputsUnchanged) {
    ambula_test::ScopedAmbulaOptions options;
    // This calibration has no lines, so the search finds no pairs and run() has to give up.
    const Calibration c = Peer::empty();
    Calibration::Settings settings;
    settings.range = kRunRange;
    // The three outputs start with values that no run would produce by chance, so an early write
    // would be seen.
    TrafoT<double> result(V3(1, 2, 3), Eigen::Quaterniond::Identity(), true);
    std::size_t n = 7;
    double cost = 5.0;
    EXPECT_INTERNAL_ERROR(c.run(settings, result, n, cost, nullptr, nullptr), "Not enough correspondences provided.");
    EXPECT_EQ(result.translation, V3(1, 2, 3));
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(cost, 5.0);
    // The message changes from too few pairs to settings that are not finite, though there are
    // still no pairs: the settings are checked first.
    settings.start.translation.x() = std::nan("");
    EXPECT_INTERNAL_ERROR(c.run(settings, result, n, cost, nullptr, nullptr),
                          "The calibration settings must be finite.");
}

}  // namespace

namespace {

// The solve with free range scale and offset: a line LIDAR that reads 1 % long plus 2 cm.
TEST(FineCalibrationRun, RansacWithFreeRangeCorrectionOnTheBay) {
    ambula_test::ScopedAmbulaOptions options;
    // At 2 m such a sensor reads about 4 cm too far, which still fits the 5 cm distance bound of
    // the search below.
    const Bay b(true, 1.01, 0.02);
    const Calibration c(&b.recording->scan(0), b.recording->sensorData(), kConstructionRange, 0.05, nullptr);
    // Search around the truth: the vertical lines moved by the true mounting.
    const TrafoT<double>& truth = b.truth->trueScannerToLineLidar();
    Calibration::LineMap moved;
    // Once the true mounting is applied to the vertical lines, the motion left to find is the
    // identity; that is why translation and yaw are expected near zero further down.
    for (const auto& [key, line] : c.getVerticalLines()) moved.emplace(key, truth * line);
    const std::vector<TrafoT<double>> corners =
        Peer::getMinMaxTrafos(Calibration::TrafoEulerAndTrans{}, params(V3(0.01, 0.01, 0.0), V3(0, 0, 0.005)));
    const Calibration::CorrespondenceMap map =
        Peer::determineCorrespondences({}, c.getHorizontalLines(), moved, 0.05, &corners, 0.05);
    // With scale and offset free the RANSAC refuses fewer than 60 pairs, so a poor search is
    // reported here instead of as an exception.
    ASSERT_GE(Peer::count(map), 60u);
    // The two false flags leave range scale and range offset free; true would hold them fixed.
    const Calibration::OptimResult r = Peer::ransac(c, map, false, false);
    const sim::RangeCorrection& expected = b.truth->rangeCorrection();
    EXPECT_NEAR(r.rangeScale, expected.scale, 1e-3);
    EXPECT_NEAR(r.rangeOffset, expected.offset, 0.002);
    EXPECT_NEAR(r.trafo.translation.x(), 0.0, 0.002);
    EXPECT_NEAR(r.trafo.translation.y(), 0.0, 0.002);
    const V3 x = TrafoT<double>::rotate(r.trafo.rotation, V3::UnitX());
    EXPECT_LT(std::fabs(std::atan2(x.y(), x.x())), 0.05 * kDeg);
}

TEST(FineCalibrationRun, IterationsStartsAndThreads) {
    for (const bool noisy : {false, true}) {
        ambula_test::ScopedAmbulaOptions options;
        const Bay& b = bay(noisy);
        const Calibration c(&b.recording->scan(0), b.recording->sensorData(), kConstructionRange, 0.05, nullptr);
        const TrafoT<double>& truth = b.truth->trueScannerToLineLidar();
        Calibration::Settings settings;
        settings.start = toParams(b.truth->nominalParameters());
        settings.range = kRunRange;
        // calibrate returns the counts of iterations, RANSAC runs and settling rounds, which run()
        // does not hand out.
        const auto reference = Peer::calibrate(c, settings);
        // Every iteration but the last runs the RANSAC; the last search is the final pass,
        // which settling follows until the inlier pairs repeat (at least two rounds).
        EXPECT_EQ(reference.ransacRuns, reference.iterations - 1);
        EXPECT_GE(reference.ransacRuns, 2);
        EXPECT_GE(reference.settlingRounds, 2);
        EXPECT_LE(reference.settlingRounds, 10);
        // A start 3 degrees and 5 cm further off, with a range that covers it, ends at the
        // same place: the searches and RANSACs differ, the settled pairs do not.
        Calibration::Settings off = settings;
        off.start.translation += V3(0.03, -0.04, 0.0);
        off.start.eulerAngles.z() += 3.0 * kDeg;
        // In the worst case the shifts add up to 6 cm on each axis and 4.5 degrees, about 0.079
        // rad, all inside 0.12 m and 0.1 rad.
        off.range = params(V3(0.12, 0.12, 0.0), V3(0, 0, 0.1));
        TrafoT<double> a, d;
        std::size_t na = 0, nd = 0;
        double ca = 0, cd = 0;
        c.run(settings, a, na, ca, nullptr, nullptr);
        c.run(off, d, nd, cd, nullptr, nullptr);
        // The two runs must agree far more closely with each other, 0.5 mm, than with the truth, 3
        // mm, because both should settle on the same noisy pairs.
        EXPECT_LT((a.translation - d.translation).head<2>().norm(), 0.0005) << noisy;
        EXPECT_LT(std::fabs(yawBetween(a, d)), 0.005 * kDeg) << noisy;
        EXPECT_LT((a.translation - truth.translation).head<2>().norm(), 0.003) << noisy;
    }
}

TEST(FineCalibrationRun, OneThreadAndManyGiveOneResult) {
    ambula_test::ScopedAmbulaOptions options;
    const Bay& b = bay(true);
    const Calibration c(&b.recording->scan(0), b.recording->sensorData(), kConstructionRange, 0.05, nullptr);
    Calibration::Settings settings;
    settings.start = toParams(b.truth->nominalParameters());
    settings.range = kRunRange;
    TrafoT<double> a, d;
    std::size_t na = 0, nd = 0;
    double ca = 0, cd = 0;
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    c.run(settings, a, na, ca, progress, nullptr);
    // Each iteration moves the progress by 3 points, the final pass and the settling take
    // the rest, and the run ends at 100.
    const std::vector<double> adds = progress->adds();
    ASSERT_GE(adds.size(), 3u);
    for (const double add : adds) EXPECT_GE(add, 0.0);
    // Progress moves by increments alone; an absolute set would overwrite what other work had
    // already reported to the same object.
    EXPECT_EQ(progress->sets(), std::vector<double>{});
    EXPECT_NEAR(progress->total(), 100.0, 1e-9);
    {
        // The inner block ends the one-thread limit before the cancelled run below.
        tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        c.run(settings, d, nd, cd, nullptr, nullptr);
    }
    // The inlier counts must be equal, while the transforms may differ by rounding, up to 1e-9.
    EXPECT_EQ(na, nd);
    EXPECT_LT((a.translation - d.translation).norm(), 1e-9);
    EXPECT_LT(a.rotation.angularDistance(d.rotation), 1e-9);
    // Cancel reaches the run through its RANSAC; the outputs stay.
    auto cancel = std::make_shared<Ux::CancelFlag>();
    // The flag is raised before the run starts, so the outcome does not depend on timing.
    cancel->cancel();
    TrafoT<double> untouched(V3(9, 9, 9), Eigen::Quaterniond::Identity(), true);
    EXPECT_THROW(c.run(settings, untouched, na, ca, nullptr, cancel), Ux::Ambula::CancelException);
    EXPECT_EQ(untouched.translation, V3(9, 9, 9));
}

}  // namespace

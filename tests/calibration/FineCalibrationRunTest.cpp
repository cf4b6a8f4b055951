#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "FrameworkSupport.h"
#include "MobileScannerSystemCalibrationTestPeer.h"
#include "TestSupport.h"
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
const Calibration::TrafoEulerAndTrans kRunRange = params(V3(0.05, 0.05, 0.0), V3(0.0, 0.0, 0.035));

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
        config.rig.scannerError = sim::miscalibration(config.rig, error);
        recording = std::make_unique<sim::Recording>(config);
        truth = std::make_unique<sim::CalibrationTruth>(config);
    }
    std::unique_ptr<sim::Recording> recording;
    std::unique_ptr<sim::CalibrationTruth> truth;
};

const Bay& bay(bool noisy) {
    static const Bay quiet(false), loud(true);
    return noisy ? loud : quiet;
}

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
        settings.start = toParams(b.truth->nominalParameters());
        settings.range = kRunRange;
        TrafoT<double> result;
        std::size_t inliers = 0;
        double cost = 0.0;
        c.run(settings, result, inliers, cost, nullptr, nullptr);
        const TrafoT<double>& truth = b.truth->trueScannerToLineLidar();
        const TrafoT<double> start = Calibration::getTrafo(settings.start.translation, settings.start.eulerAngles);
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
    const Calibration::Correspondence c[12] = {};
    std::map<const Calibration::Correspondence*, double> r;
    EXPECT_EQ(Peer::quantile90(r), 0.0);
    // Ten values in one bin [0.0003, 0.0004), taken as evenly filled: 90 % of the way through.
    for (int i = 0; i < 10; ++i) r[&c[i]] = 0.00035;
    EXPECT_NEAR(Peer::quantile90(r), 0.00039, 1e-15);
    // Nine in bin 1 and one in bin 5: 90 % is reached at the top of bin 1.
    for (int i = 0; i < 9; ++i) r[&c[i]] = 0.00015;
    r[&c[9]] = 0.00055;
    EXPECT_NEAR(Peer::quantile90(r), 0.0002, 1e-15);
    // Eight in bin 1, two in bin 5: 90 % lies halfway through bin 5.
    r[&c[8]] = 0.00055;
    EXPECT_NEAR(Peer::quantile90(r), 0.00055, 1e-15);
    // A NaN residual is left out.
    r[&c[10]] = std::nan("");
    EXPECT_NEAR(Peer::quantile90(r), 0.00055, 1e-15);
}

TEST(FineCalibrationRun, TooFewPairsLeaveTheOutputsUnchanged) {
    ambula_test::ScopedAmbulaOptions options;
    const Calibration c = Peer::empty();
    Calibration::Settings settings;
    settings.range = kRunRange;
    TrafoT<double> result(V3(1, 2, 3), Eigen::Quaterniond::Identity(), true);
    std::size_t n = 7;
    double cost = 5.0;
    EXPECT_INTERNAL_ERROR(c.run(settings, result, n, cost, nullptr, nullptr), "Not enough correspondences provided.");
    EXPECT_EQ(result.translation, V3(1, 2, 3));
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(cost, 5.0);
    settings.start.translation.x() = std::nan("");
    EXPECT_INTERNAL_ERROR(c.run(settings, result, n, cost, nullptr, nullptr),
                          "The calibration settings must be finite.");
}

}  // namespace

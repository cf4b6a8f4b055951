#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <tbb/global_control.h>
#include <Eigen/Geometry>

#include "CorrelationRoughCalibrationTestPeer.h"
#include "FrameworkSupport.h"
#include "TestSupport.h"
#include "ambula/calibration/CorrelationBasedMobileScannerSystemRoughCalibration.h"
#include "sim/CalibrationBay.h"
#include "sim/CalibrationTruth.h"
#include "sim/Recording.h"

namespace {

using Calibration = Ux::Ambula::CorrelationBasedMobileScannerRoughSystemCalibration;
using V3 = Eigen::Vector3d;
constexpr double kDeg = M_PI / 180.0;

std::vector<double> zCandidates() {
    std::vector<double> z;
    for (int k = 0; k <= 8; ++k) z.push_back(0.30 + 0.05 * k);
    return z;
}

struct Rig {
    double rigYawDegrees;
    double dyawDegrees;
    double dz;
};

sim::SimulationConfig bayWith(const Rig& run) {
    sim::SimulationConfig config = sim::calibrationBaySimulation();
    config.rig.scannerTrafo = TrafoT<double>(
        V3(0.08, -0.03, 0.45), Eigen::Quaterniond(Eigen::AngleAxisd(run.rigYawDegrees * kDeg, V3::UnitZ())), true);
    sim::CalibrationParameters error;
    error.translation = V3(0.0, 0.0, run.dz);
    error.eulerAngles = V3(0.0, 0.0, run.dyawDegrees * kDeg);
    config.rig.scannerError = sim::miscalibration(config.rig, error);
    return config;
}

std::vector<const IMobileScanData*> allScans(const sim::Recording& recording) {
    std::vector<const IMobileScanData*> scans;
    for (std::size_t k = 0; k < recording.scanCount(); ++k) scans.push_back(&recording.scan(k));
    return scans;
}

double circularDifference(double a, double b) { return std::fabs(std::remainder(a - b, 2.0 * M_PI)); }

// All six scans of the bay: the stationary ones of both stops and the moving ones between,
// whose start angles are offset by half a head step so that the 0.25-degree bins fill.
TEST(CorrelationRoughCalibrationEndToEnd, FindsHeightAndYawOnTheCalibrationBay) {
    ambula_test::ScopedAmbulaOptions options;
    for (const Rig& run : {Rig{25.0, 4.0, 0.06}, Rig{-100.0, 0.0, 0.0}}) {
        const sim::SimulationConfig config = bayWith(run);
        const sim::Recording recording(config);
        const sim::RoughCalibration truth = sim::CalibrationTruth(config).rough();
        const Calibration calibration(allScans(recording), recording.sensorData()->rangefinderSensors.at("scan"),
                                      zCandidates(), nullptr, nullptr);
        const double step = 0.25 * kDeg;
        const Calibration::PeakMap pixel = calibration.determinePixelCorrelationPeaks(step, 1);
        const Ux::Ambula::RoughSystemCalibrationPeak best = Calibration::getBestPeak(pixel, 3.0 * kDeg);
        EXPECT_LT(circularDifference(best.yaw, truth.yaw), 2.0 * kDeg)
            << run.rigYawDegrees << " " << best.yaw / kDeg << " " << truth.yaw / kDeg;
        // The pixel correlation's column medians hardly change with the slice on this bay:
        // its height is not scored, only its yaw.

        const Calibration::PeakMap temporal = calibration.determineTemporalCorrelationPeaks(step, 10);
        const Ux::Ambula::RoughSystemCalibrationPeak bestT = Calibration::getBestPeak(temporal, 3.0 * kDeg);
        EXPECT_LT(circularDifference(bestT.yaw, truth.yaw), 2.0 * kDeg) << bestT.yaw / kDeg << " " << truth.yaw / kDeg;
        // The nearest candidate or the next one: a slice's points spread in height over their
        // distance band, which biases the height by a few centimetres.
        EXPECT_LE(std::fabs(bestT.zOffset - truth.zOffset), 0.075) << bestT.zOffset << " " << truth.zOffset;
    }
}

}  // namespace

namespace {

// One scan of the rig fills a 0.25-degree bin with at most two residuals: no bin has a
// median, and the peaks cannot be found.
TEST(CorrelationRoughCalibrationEndToEnd, OneScanLeavesEveryBinEmpty) {
    ambula_test::ScopedAmbulaOptions options;
    sim::SimulationConfig config = sim::calibrationBaySimulation();
    config.scanner.maxScans = 1;
    const sim::Recording recording(config);
    const Calibration calibration(&recording.scan(0), recording.sensorData()->rangefinderSensors.at("scan"), {0.45},
                                  nullptr, nullptr);
    EXPECT_INTERNAL_ERROR(calibration.determinePixelCorrelationPeaks(0.25 * kDeg, 1), "No peaks found.");
}

// The rows chosen for offset z and band d look at height -z at horizontal distance d + 0.5,
// within one row spacing.
TEST(CorrelationRoughCalibrationEndToEnd, RowWindowsLookAtTheSlice) {
    sim::SimulationConfig config = sim::calibrationBaySimulation();
    config.scanner.maxScans = 1;
    config.lineLidar.rate = 2.0;
    const sim::Recording recording(config);
    const sim::SimulatedScan& scan = recording.scan(0);
    const double spacing = scan.geometry().polarAngle(1) - scan.geometry().polarAngle(0);
    for (const double z : {0.3, 0.45, 0.7}) {
        const auto windows = Ux::Ambula::CorrelationRoughCalibrationTestPeer::rowWindows(
            scan, z, 10.0, scan.geometry().rows(), scan.getSeamColumn() + 1);
        ASSERT_EQ(windows.size(), 11u);
        for (std::size_t d = 0; d < windows.size(); ++d) {
            const double target = std::atan2(z, d + 0.5) + M_PI / 2;
            EXPECT_LE(std::fabs(scan.geometry().polarAngle(windows[d].first) - target), spacing) << z << " " << d;
            EXPECT_LE(std::fabs(scan.geometry().polarAngle(windows[d].second) - target), spacing) << z << " " << d;
        }
    }
}

// The matrices do not depend on the number of threads.
TEST(CorrelationRoughCalibrationEndToEnd, OneThreadAndManyGiveTheSameMatrices) {
    ambula_test::ScopedAmbulaOptions options;
    sim::SimulationConfig config = sim::calibrationBaySimulation();
    config.scanner.maxScans = 3;
    const sim::Recording recording(config);
    const auto& sweeps = recording.sensorData()->rangefinderSensors.at("scan");
    const std::vector<const IMobileScanData*> scans = allScans(recording);
    const auto run = [&] {
        const Calibration c(scans, sweeps, {0.4, 0.45, 0.5}, nullptr, nullptr);
        return std::make_pair(c.calculatePixelCorrelations(1.0 * kDeg, 1),
                              c.calculateTemporalCorrelations(1.0 * kDeg, 6));
    };
    const auto many = run();
    decltype(run()) one;
    {
        tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        one = run();
    }
    for (const auto* pair : {&many.first, &many.second}) ASSERT_EQ(pair->size(), 3u);
    const auto same = [](const std::map<double, cv::Mat>& a, const std::map<double, cv::Mat>& b) {
        for (const auto& [z, m] : a) {
            const cv::Mat& n = b.at(z);
            for (int r = 0; r < m.rows; ++r)
                for (int c = 0; c < m.cols; ++c) {
                    const double x = m.at<double>(r, c), y = n.at<double>(r, c);
                    if (!(std::isnan(x) && std::isnan(y)) && x != y) return false;
                }
        }
        return true;
    };
    EXPECT_TRUE(same(many.first, one.first));
    EXPECT_TRUE(same(many.second, one.second));
}

}  // namespace

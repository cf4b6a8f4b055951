// Rough calibration by scan matching on the calibration bay with the real engine.

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <map>
#include <vector>

#include <Eigen/Geometry>

#include "FrameworkSupport.h"
#include "TestSupport.h"
#include "ambula/calibration/MobileScannerSystemRoughCalibration.h"
#include "data/AmbulaOptions.h"
#include "engine/SlamService.h"
#include "mapping/testing/ScopedService.h"
#include "sim/CalibrationBay.h"
#include "sim/CalibrationTruth.h"
#include "sim/Recording.h"

namespace {

// Options take the first reader's value: set before anything reads them.
void setOption(const char* key, double value) { AmbulaOptions::getOption<double>(Kv_1_1::String(key), value); }

using V3 = Eigen::Vector3d;
constexpr double kDeg = M_PI / 180.0;

// Builds the bay with a scanner mounted at the given yaw and an error about and along z only. The
// mounting is set first because miscalibration receives the rig and has to see the final pose.
sim::SimulationConfig bayWith(double rigYawDegrees, double dyawDegrees, double dz) {
    sim::SimulationConfig config = sim::calibrationBaySimulation();
    config.rig.scannerTrafo = TrafoT<double>(
        V3(0.08, -0.03, 0.45), Eigen::Quaterniond(Eigen::AngleAxisd(rigYawDegrees * kDeg, V3::UnitZ())), true);
    sim::CalibrationParameters error;
    error.translation = V3(0.0, 0.0, dz);
    error.eulerAngles = V3(0.0, 0.0, dyawDegrees * kDeg);
    config.rig.scannerError = sim::miscalibration(config.rig, error);
    return config;
}

// Brings an angle into [-pi, pi], so that differences across the seam stay small: 3.1 - (-3.1) =
// 6.2 becomes about -0.083.
double wrapped(double a) { return std::remainder(a, 2.0 * M_PI); }

// Runs each test against the real engine. The binding is declared after the option scope and
// therefore ends before it.
class ScanMatchingBay : public ::testing::Test {
protected:
    ambula_test::ScopedAmbulaOptions options_;
    mapping::testing::ScopedService bound_{mapping::engine::slamService()};
};

struct Rig {
    double rigYawDegrees, dyawDegrees, dz;
};
// The index into this array is the cache key of standstillPoses. The best-candidate tests use
// entry 0, which has a yaw and a height error; the peak tests run over both entries.
const Rig kRigs[] = {{25.0, 4.0, 0.02}, {-43.0, 0.0, 0.0}};

// The poses of both standstill scans of the bay's first stop, per scan, and the truth: made
// once per rig and shared by the tests (the options in force are the defaults).
struct StandstillPoses {
    sim::RoughCalibration truth;
    std::vector<std::vector<mapping::Pose3DWithOverlap>> perScan;
};

// Matching is done on the first request for a rig and then reused. The returned reference stays
// valid when the other rig is added, because std::map does not move its elements.
const StandstillPoses& standstillPoses(std::size_t rigIndex) {
    static std::map<std::size_t, StandstillPoses> cache;
    auto it = cache.find(rigIndex);
    if (it != cache.end()) return it->second;
    const Rig rig = kRigs[rigIndex];
    sim::SimulationConfig config = bayWith(rig.rigYawDegrees, rig.dyawDegrees, rig.dz);
    // Two scans cover the first stop; without this limit the bay records six, as the test of the
    // second stop asserts.
    config.scanner.maxScans = 2;
    const sim::Recording recording(config);
    StandstillPoses result;
    result.truth = sim::CalibrationTruth(config).rough();
    for (std::size_t k = 0; k < recording.scanCount(); ++k) {
        // EXPECT rather than ASSERT, since ASSERT macros return without a value and this function
        // has to return one.
        EXPECT_TRUE(recording.scan(k).isStationary());
        const auto access = recording.scan(k).acquireAccess();
        result.perScan.push_back(
            Ux::Ambula::calculateRoughSystemCalibration(&recording.scan(k), recording.sensorData(), nullptr, nullptr));
    }
    return cache.emplace(rigIndex, std::move(result)).first->second;
}

// Declared ahead so the tests can come before the shared bodies. The flag selects yaw or height,
// which lets each quantity pass or fail as a test of its own.
void bestCandidateOfAStandstill(bool checkHeights);
void peaksHoldTheTruth(bool checkHeights);

TEST_F(ScanMatchingBay, TheBestCandidateOfAStandstillHasTheMountingYaw) { bestCandidateOfAStandstill(false); }
TEST_F(ScanMatchingBay, TheBestCandidateOfAStandstillHasTheMountingHeight) { bestCandidateOfAStandstill(true); }
TEST_F(ScanMatchingBay, PeaksHoldTheTruthsYaw) { peaksHoldTheTruth(false); }
TEST_F(ScanMatchingBay, PeaksHoldTheTruthsHeight) { peaksHoldTheTruth(true); }

// The best candidate of one standstill: yaw within half a degree, height within 2 cm.
void bestCandidateOfAStandstill(bool checkHeights) {
    const StandstillPoses& found = standstillPoses(0);
    const sim::RoughCalibration& truth = found.truth;
    ASSERT_FALSE(found.perScan.empty());
    const std::vector<mapping::Pose3DWithOverlap>& poses = found.perScan[0];
    ASSERT_FALSE(poses.empty());
    const mapping::Rigid3<double>& p = poses[0].pose;
    // The truth is compared with the inverse of the matcher's pose. Its yaw is read from the
    // rotated x axis: an axis of (0.906, 0.423) gives atan2 = 25 degrees.
    const TrafoT<double> inverse = TrafoT<double>(p, true).inverse();
    const V3 x = TrafoT<double>::rotate(inverse.rotation, V3::UnitX());
    if (!checkHeights) {
        EXPECT_LT(std::fabs(wrapped(std::atan2(x.y(), x.x()) - truth.yaw)), 0.5 * kDeg)
            << std::atan2(x.y(), x.x()) / kDeg << " " << truth.yaw / kDeg;
    } else {
        EXPECT_LT(std::fabs(inverse.translation.z() - truth.zOffset), 0.02)
            << inverse.translation.z() << " " << truth.zOffset;
    }
}

// The bay's second stop sees other structure than the first: its standstill scans' best
// candidates have the mounting's yaw and height as well.
TEST_F(ScanMatchingBay, TheBestCandidatesOfTheSecondStopHaveTheMountingsYawAndHeight) {
    // Makes its own recording because the cached one ends after the first stop's two scans; scans
    // 4 and 5 are the last two of six.
    const Rig rig = kRigs[0];
    const sim::SimulationConfig config = bayWith(rig.rigYawDegrees, rig.dyawDegrees, rig.dz);
    const sim::Recording recording(config);
    const sim::RoughCalibration truth = sim::CalibrationTruth(config).rough();
    ASSERT_EQ(recording.scanCount(), 6u);
    for (std::size_t k : {4u, 5u}) {
        ASSERT_TRUE(recording.scan(k).isStationary());
        const auto access = recording.scan(k).acquireAccess();
        const auto poses =
            Ux::Ambula::calculateRoughSystemCalibration(&recording.scan(k), recording.sensorData(), nullptr, nullptr);
        ASSERT_FALSE(poses.empty()) << k;
        const TrafoT<double> inverse = TrafoT<double>(poses[0].pose, true).inverse();
        const V3 x = TrafoT<double>::rotate(inverse.rotation, V3::UnitX());
        EXPECT_LT(std::fabs(wrapped(std::atan2(x.y(), x.x()) - truth.yaw)), 0.5 * kDeg) << k;
        EXPECT_LT(std::fabs(inverse.translation.z() - truth.zOffset), 0.02)
            << k << ": " << inverse.translation.z() << " " << truth.zOffset;
    }
}

// The poses of both standstill scans of the bay's first stop for each rig; the peaks by the
// default buckets hold the truth's buckets, those by buckets of 2 degrees and 0.05 m lie
// within 2.5 degrees and 0.06 m of it.
void peaksHoldTheTruth(bool checkHeights) {
    for (std::size_t r = 0; r < std::size(kRigs); ++r) {
        const Rig rig = kRigs[r];
        const StandstillPoses& found = standstillPoses(r);
        const sim::RoughCalibration& truth = found.truth;
        std::vector<mapping::Pose3DWithOverlap> poses;
        // Candidates of both scans go into one list, so the bucket counts below are taken over the
        // two together.
        for (const auto& scan : found.perScan) poses.insert(poses.end(), scan.begin(), scan.end());
        {
            ambula_test::ScopedAmbulaOptions defaults;
            const auto peaks = Ux::Ambula::getBestRoughSystemCalibrationPeaks(poses, 2);
            ASSERT_FALSE(peaks.empty()) << rig.rigYawDegrees;
            // Ten degrees in radians; the same number serves as bucket width for the height. The
            // truth is truncated: 25 degrees / 10 = 2.5 lands in bucket 2. The peak is already a
            // multiple of b, so it is rounded, as a quotient just below 2 would otherwise truncate
            // to 1.
            const double b = 0.17453292519943295;
            const double yaw = wrapped(truth.yaw);
            if (!checkHeights) {
                EXPECT_EQ(static_cast<int>(std::lround(peaks[0].yaw / b)), static_cast<int>(yaw / b))
                    << rig.rigYawDegrees << " " << peaks[0].yaw / kDeg << " " << yaw / kDeg;
            } else {
                EXPECT_EQ(static_cast<int>(std::lround(peaks[0].zOffset / b)), static_cast<int>(truth.zOffset / b))
                    << peaks[0].zOffset << " " << truth.zOffset;
            }
        }
        // A new scope is needed because an option keeps the value of its first reader, and the
        // call with default buckets has already read these two.
        ambula_test::ScopedAmbulaOptions narrow;
        setOption("SystemCalibration_ScanMatcherRotBucketSize", 2.0 * kDeg);
        setOption("SystemCalibration_ScanMatcherTransBucketSize", 0.05);
        const auto peaks = Ux::Ambula::getBestRoughSystemCalibrationPeaks(poses, 2);
        ASSERT_FALSE(peaks.empty());
        if (!checkHeights) {
            // Truncation alone can put the peak almost 2 degrees from the truth, so this bound
            // leaves half a degree for the matching itself.
            EXPECT_LT(std::fabs(wrapped(peaks[0].yaw - truth.yaw)), 2.5 * kDeg)
                << peaks[0].yaw / kDeg << " " << truth.yaw / kDeg;
        } else {
            // Likewise 5 cm for the bucket and 1 cm for the matching.
            EXPECT_LT(std::fabs(peaks[0].zOffset - truth.zOffset), 0.06) << peaks[0].zOffset << " " << truth.zOffset;
        }
    }
}

}  // namespace

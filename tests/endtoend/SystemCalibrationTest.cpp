// The host's sequence of the system calibration on the calibration bay: both rough
// calibrations, then the fine one started from the nominal x, y, roll and pitch with the
// correlation's height and yaw; every result compared with the rig's truth.
//
// The simulated bays and the rough results are shared by the tests through one cache: a bay
// is simulated and roughly calibrated once per (rig, seed, noise).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <tbb/global_control.h>
#include <Eigen/Geometry>

#include "../calibration/MobileScannerSystemCalibrationTestPeer.h"
#include "FrameworkSupport.h"
#include "TestSupport.h"
#include "ambula/calibration/CorrelationBasedMobileScannerSystemRoughCalibration.h"
#include "ambula/calibration/MobileScannerSystemCalibration.h"
#include "ambula/calibration/MobileScannerSystemRoughCalibration.h"
#include "ambula/foundation/Exceptions.h"
#include "data/AmbulaOptions.h"
#include "engine/SlamService.h"
#include "mapping/testing/ScopedService.h"
#include "sim/CalibrationBay.h"
#include "sim/CalibrationTruth.h"
#include "sim/Recording.h"

namespace {

using V3 = Eigen::Vector3d;
using Correlation = Ux::Ambula::CorrelationBasedMobileScannerRoughSystemCalibration;
using Fine = Ux::Ambula::MobileScannerSystemCalibration;
using Peer = Ux::Ambula::MobileScannerSystemCalibrationTestPeer;
using Peak = Ux::Ambula::RoughSystemCalibrationPeak;
constexpr double kDeg = M_PI / 180.0;

double wrapped(double a) { return std::remainder(a, 2.0 * M_PI); }

Fine::TrafoEulerAndTrans params(const V3& t, const V3& a) {
    Fine::TrafoEulerAndTrans p;
    p.translation = t;
    p.eulerAngles = a;
    return p;
}

struct Miscalibration {
    V3 translation;
    double yawDegrees;
};
// The example's default and a second rig turned the other way.
const Miscalibration kRigs[] = {{V3(0.03, -0.02, 0.05), 3.0}, {V3(-0.02, 0.04, 0.0), -6.0}};

std::vector<double> heightCandidates() {
    std::vector<double> heights;
    for (int k = 0; k <= 8; ++k) heights.push_back(0.30 + 0.05 * k);
    return heights;
}

// The whole one-cycle bay: the correlation's peaks need its six scans (with four, one seed's
// peaks disagree across the heights); the fine calibration uses the first stationary scan.
sim::SimulationConfig bayConfig(int rig, std::uint64_t seed, bool noisy) {
    sim::SimulationConfig config = sim::calibrationBaySimulation();
    config.seed = seed;
    if (!noisy) {
        config.scanner.rangeNoise = 0.0;
        config.lineLidar.rangeNoise = 0.0;
    }
    sim::CalibrationParameters error;
    error.translation = kRigs[rig].translation;
    error.eulerAngles = V3(0.0, 0.0, kRigs[rig].yawDegrees * kDeg);
    config.rig.scannerError = sim::miscalibration(config.rig, error);
    return config;
}

// One simulated bay with its correlation result and the fine calibration's lines.
struct Bay {
    explicit Bay(const sim::SimulationConfig& c) : config(c), recording(c), truth(c) {
        for (std::size_t k = 0; k < recording.scanCount(); ++k) scans.push_back(&recording.scan(k));
    }
    const Correlation::RangeData& sweeps() const { return recording.sensorData()->rangefinderSensors.at("scan"); }

    sim::SimulationConfig config;
    sim::Recording recording;
    sim::CalibrationTruth truth;
    std::vector<const IMobileScanData*> scans;
    std::unique_ptr<Fine> fine;
    mutable std::optional<Peak> correlation;  // computed when first asked for
};

// Temporal peaks at 0.5 degrees: within the bounds on every bay here, at a quarter of the
// cost of 0.25 degrees.
Peak correlationPeak(const Correlation& c) {
    return Correlation::getBestPeak(c.determineTemporalCorrelationPeaks(0.5 * kDeg, 10), 3.0 * kDeg);
}

std::unique_ptr<Fine> fineCalibration(const Bay& bay, std::shared_ptr<IProgress> progress = nullptr) {
    return std::make_unique<Fine>(&bay.recording.scan(0), bay.recording.sensorData(),
                                  params(V3(0.1, 0.1, 0.6), V3(0.02, 0.02, 0.08)), 0.05, std::move(progress));
}

const Bay& bay(int rig, std::uint64_t seed, bool noisy = true) {
    static std::map<std::tuple<int, std::uint64_t, bool>, std::unique_ptr<Bay>> cache;
    std::unique_ptr<Bay>& entry = cache[{rig, seed, noisy}];
    if (!entry) {
        // Built aside: a bay whose calibration throws is not cached half-done.
        auto built = std::make_unique<Bay>(bayConfig(rig, seed, noisy));
        built->fine = fineCalibration(*built);
        entry = std::move(built);
    }
    return *entry;
}

// The bay's correlation result, computed once.
const Peak& correlationOf(const Bay& b) {
    if (!b.correlation) {
        const Correlation correlation(b.scans, b.sweeps(), heightCandidates(), nullptr, nullptr);
        b.correlation = correlationPeak(correlation);
    }
    return *b.correlation;
}

// The host's fine start: x, y, roll and pitch nominal; height and yaw of the correlation
// (its yaw as a turn from the nominal's rough yaw, added to the nominal's Euler z).
// The run's search box around its estimate.
Fine::Settings rangeOnly() {
    Fine::Settings settings;
    settings.range = params(V3(0.06, 0.06, 0.0), V3(0.0, 0.0, 0.06));
    return settings;
}

Fine::Settings pipelineStart(const Bay& b) {
    const sim::CalibrationParameters nominal = b.truth.nominalParameters();
    Fine::Settings settings = rangeOnly();
    settings.start = params(nominal.translation, nominal.eulerAngles);
    settings.start.translation.z() = correlationOf(b).zOffset;
    settings.start.eulerAngles.z() += wrapped(correlationOf(b).yaw - b.truth.nominalRough().yaw);
    return settings;
}

// The same start moved to the truth's x, y and yaw (height, roll and pitch kept).
Fine::Settings truthStart(const Bay& b) {
    Fine::Settings settings = pipelineStart(b);
    const sim::CalibrationParameters real = sim::calibrationParameters(b.truth.trueScannerToLineLidar());
    settings.start.translation.x() = real.translation.x();
    settings.start.translation.y() = real.translation.y();
    settings.start.eulerAngles.z() += wrapped(b.truth.rough().yaw - correlationOf(b).yaw);
    return settings;
}

struct FineResult {
    TrafoT<double> trafo;
    std::size_t inliers = 0;
    double cost = 0.0;
};

FineResult runFine(const Bay& b, const Fine::Settings& settings, std::shared_ptr<IProgress> progress = nullptr,
                   std::shared_ptr<Ux::ICancelInfo> cancel = nullptr) {
    FineResult r;
    b.fine->run(settings, r.trafo, r.inliers, r.cost, std::move(progress), std::move(cancel));
    return r;
}

// Errors of a fine result against the truth: x, y (metres) and yaw (radians).
struct FineError {
    double x, y, yaw;
};
FineError fineError(const Bay& b, const TrafoT<double>& result) {
    const TrafoT<double>& t = b.truth.trueScannerToLineLidar();
    return {result.translation.x() - t.translation.x(), result.translation.y() - t.translation.y(),
            sim::CalibrationTruth::relative(result, sim::calibrationParameters(t)).yaw};
}

class SystemCalibrationPipeline : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(SystemCalibrationPipeline, RecoversTheMountingOnTheBay) {
    const auto [rig, seed] = GetParam();
    const Bay& b = bay(rig, static_cast<std::uint64_t>(seed));
    const sim::RoughCalibration rough = b.truth.rough();
    const Peak& correlation = correlationOf(b);
    EXPECT_LT(std::fabs(wrapped(correlation.yaw - rough.yaw)), 2.0 * kDeg)
        << correlation.yaw / kDeg << " vs " << rough.yaw / kDeg;
    EXPECT_LT(std::fabs(correlation.zOffset - rough.zOffset), 0.05) << correlation.zOffset << " vs " << rough.zOffset;

    const FineResult fine = runFine(b, pipelineStart(b));
    const FineError e = fineError(b, fine.trafo);
    EXPECT_LT(std::fabs(e.x), 0.002);
    EXPECT_LT(std::fabs(e.y), 0.002);
    EXPECT_LT(std::fabs(e.yaw), 0.05 * kDeg) << e.yaw / kDeg;
    // The pipeline's height is the correlation's: the fine calibration keeps it.
    EXPECT_NEAR(fine.trafo.translation.z(), correlation.zOffset, 1e-9);
    EXPECT_GE(fine.inliers, 100u);
    EXPECT_GE(fine.cost, 0.0);
}

INSTANTIATE_TEST_SUITE_P(RigsAndSeeds, SystemCalibrationPipeline,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(1, 2, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return "Rig" + std::to_string(std::get<0>(info.param)) + "Seed" +
                                    std::to_string(std::get<1>(info.param));
                         });

void expectNoiseFreeAccuracy(double translation, double yaw) {
    // Without noise the seed changes nothing: one bay per rig.
    for (int rig : {0, 1}) {
        const Bay& b = bay(rig, 1, false);
        const FineError e = fineError(b, runFine(b, pipelineStart(b)).trafo);
        EXPECT_LT(std::fabs(e.x), translation) << rig;
        EXPECT_LT(std::fabs(e.y), translation) << rig;
        EXPECT_LT(std::fabs(e.yaw), yaw) << rig << " " << e.yaw / kDeg;
    }
}

TEST(SystemCalibration, NoiseFreeFineResultsReachTheTruthClosely) { expectNoiseFreeAccuracy(0.0005, 0.01 * kDeg); }

// The reported deviations (translation x, y and the turn of the x axis, which a yaw
// deviation gives) against the actual errors over eight seeds of the first rig, each run as
// the host runs it (the correlation's height and yaw as the start): per seed, and the ratio
// of their RMS values per component.
struct DeviationsAndErrors {
    double rmsRatio[3] = {0, 0, 0};
};
DeviationsAndErrors checkDeviations() {
    double errors[3] = {0, 0, 0}, deviations[3] = {0, 0, 0};
    for (int seed = 1; seed <= 8; ++seed) {
        const Bay& b = bay(0, static_cast<std::uint64_t>(seed));
        const Fine::Settings settings = pipelineStart(b);
        const auto outcome = Peer::calibrate(*b.fine, settings);
        const TrafoT<double> t0 = Fine::getTrafo(settings.start.translation, settings.start.eulerAngles);
        const FineError e = fineError(b, outcome.estimate.trafo * t0);
        const double error[3] = {e.x, e.y, e.yaw};
        const double deviation[3] = {outcome.estimate.translationStdDev.x(), outcome.estimate.translationStdDev.y(),
                                     outcome.estimate.rotationStdDev.x()};
        const double slack[3] = {0.0003, 0.0003, 0.005 * kDeg};
        for (int i = 0; i < 3; ++i) {
            EXPECT_LT(std::fabs(error[i]), 4.0 * deviation[i] + slack[i]) << "seed " << seed << " component " << i;
            errors[i] += error[i] * error[i];
            deviations[i] += deviation[i] * deviation[i];
        }
    }
    DeviationsAndErrors r;
    for (int i = 0; i < 3; ++i) {
        r.rmsRatio[i] = std::sqrt(errors[i] / deviations[i]);
        ::testing::Test::RecordProperty("errorToDeviation" + std::to_string(i), std::to_string(r.rmsRatio[i]));
    }
    return r;
}

TEST(SystemCalibration, EachErrorStaysWithinFourReportedDeviations) { checkDeviations(); }

// The errors' RMS over the deviations' RMS per component (1.8, 1.1 and 1.7 on this bay). The
// fine calibration holds the start's height, so a rough height one grid step (5 cm) off
// carries a part into x and y (about 0.2 mm) that the covariance of the pairs' scatter cannot
// hold: on an earlier bay, where the correlation's height was 5 cm low on most seeds, the
// ratios were 3.4, 4.2 and 3.0.
TEST(SystemCalibration, ErrorsAndDeviationsAgreeInTheirRms) {
    const DeviationsAndErrors r = checkDeviations();
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(r.rmsRatio[i], 0.33) << i;
        EXPECT_LE(r.rmsRatio[i], 3.0) << i;
    }
}

// Progress that checks it only rises and remembers where it ended.
class RisingProgress : public IProgress {
public:
    void setProgress(double percent) override { move(percent); }
    void addProgress(double points) override {
        std::lock_guard<std::mutex> lock(mutex_);
        moveLocked(total_ + points);
    }
    double total() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return total_;
    }
    bool rose() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rising_;
    }

private:
    void move(double percent) {
        std::lock_guard<std::mutex> lock(mutex_);
        moveLocked(percent);
    }
    void moveLocked(double percent) {
        if (percent < total_ - 1e-9 || percent > 100.0 + 1e-6) rising_ = false;
        total_ = percent;
    }
    mutable std::mutex mutex_;
    double total_ = 0.0;
    bool rising_ = true;
};

// A cancel object that answers yes from its (n + 1)-th query on.
class CancelAfter : public Ux::ICancelInfo {
public:
    explicit CancelAfter(long n) : n_(n) {}
    bool isCancelled() const override { return queries_.fetch_add(1) >= n_; }
    long queries() const { return queries_.load(); }

private:
    long n_;
    mutable std::atomic<long> queries_{0};
};

TEST(SystemCalibration, ProgressRisesInEveryStage) {
    const Bay& b = bay(0, 1);
    {
        const auto progress = std::make_shared<RisingProgress>();
        const Correlation correlation(b.scans, b.sweeps(), {0.45, 0.5}, progress, nullptr);
        EXPECT_TRUE(progress->rose());
        EXPECT_NEAR(progress->total(), 100.0, 1e-6);
    }
    {
        const auto progress = std::make_shared<RisingProgress>();
        fineCalibration(b, progress);
        EXPECT_TRUE(progress->rose());
        EXPECT_NEAR(progress->total(), 100.0, 1e-6);
    }
    {
        // The list form of the fine calibration's lines, over two scans.
        const auto progress = std::make_shared<RisingProgress>();
        const Fine both({b.scans[0], b.scans[1]}, b.recording.sensorData(),
                        params(V3(0.1, 0.1, 0.6), V3(0.02, 0.02, 0.08)), 0.05, progress);
        EXPECT_TRUE(progress->rose());
        EXPECT_NEAR(progress->total(), 100.0, 1e-6);
    }
    {
        // The run: 3 % per iteration of search and RANSAC, the rest over the final pass and
        // the settling.
        const auto progress = std::make_shared<RisingProgress>();
        runFine(b, pipelineStart(b), progress);
        EXPECT_TRUE(progress->rose());
        EXPECT_NEAR(progress->total(), 100.0, 1e-6);
    }
}

TEST(SystemCalibration, ACancelEndsEachStageAndLeavesTheRunsOutputs) {
    const Bay& b = bay(0, 1);
    // The correlation asks after every scan.
    EXPECT_THROW(Correlation(b.scans, b.sweeps(), {0.45, 0.5}, nullptr, std::make_shared<CancelAfter>(0)),
                 Ux::Ambula::CancelException);
    EXPECT_THROW(Correlation(b.scans, b.sweeps(), {0.45, 0.5}, nullptr, std::make_shared<CancelAfter>(3)),
                 Ux::Ambula::CancelException);
    {
        const mapping::testing::ScopedService bound(mapping::engine::slamService());
        EXPECT_THROW(Ux::Ambula::calculateRoughSystemCalibration(b.scans, b.recording.sensorData(), nullptr,
                                                                 std::make_shared<CancelAfter>(0)),
                     Ux::Ambula::CancelException);
    }
    // The run asks inside its RANSACs and before each settling round: cancelled at the first
    // and at the last query (a settling round), its outputs keep what they held.
    const auto counting = std::make_shared<CancelAfter>(1L << 40);
    runFine(b, pipelineStart(b), nullptr, counting);
    ASSERT_GT(counting->queries(), 1);
    for (long n : {0L, counting->queries() - 1}) {
        TrafoT<double> result;
        result.translation = V3(7, 8, 9);
        std::size_t inliers = 11;
        double cost = 12.0;
        EXPECT_THROW(b.fine->run(pipelineStart(b), result, inliers, cost, nullptr, std::make_shared<CancelAfter>(n)),
                     Ux::Ambula::CancelException)
            << n;
        EXPECT_EQ(result.translation, V3(7, 8, 9));
        EXPECT_EQ(inliers, 11u);
        EXPECT_EQ(cost, 12.0);
    }
}

TEST(SystemCalibration, OneThreadGivesTheSameResults) {
    const Bay& b = bay(1, 1);
    const std::vector<double> heights = {0.45, 0.50};
    const Correlation many(b.scans, b.sweeps(), heights, nullptr, nullptr);
    const FineResult fineMany = runFine(b, pipelineStart(b));
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const Correlation single(b.scans, b.sweeps(), heights, nullptr, nullptr);
    const auto peaksMany = many.determineTemporalCorrelationPeaks(0.5 * kDeg, 10);
    const auto peaksSingle = single.determineTemporalCorrelationPeaks(0.5 * kDeg, 10);
    ASSERT_EQ(peaksMany.size(), peaksSingle.size());
    for (const auto& [z, peaks] : peaksMany) {
        ASSERT_EQ(peaksSingle.at(z).size(), peaks.size()) << z;
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            EXPECT_EQ(peaksSingle.at(z)[k].angle, peaks[k].angle);
            EXPECT_EQ(peaksSingle.at(z)[k].median, peaks[k].median);
        }
    }
    const std::unique_ptr<Fine> fineSingleLines = fineCalibration(b);
    FineResult fineSingle;
    fineSingleLines->run(pipelineStart(b), fineSingle.trafo, fineSingle.inliers, fineSingle.cost, nullptr, nullptr);
    EXPECT_EQ(fineSingle.inliers, fineMany.inliers);
    EXPECT_LT((fineSingle.trafo.translation - fineMany.trafo.translation).norm(), 1e-9);
    EXPECT_LT(fineSingle.trafo.rotation.angularDistance(fineMany.trafo.rotation), 1e-9);
}

// The scan matcher's rough calibration on the bay: not yet within its bounds (its first
// peak was up to 106 degrees off), and a whole bay takes it tens of seconds.
// The scan-matching rough calibration of one bay with buckets of 2 degrees and 5 cm; its
// progress rises to 100.
std::vector<Ux::Ambula::RoughSystemCalibrationPeak> scanMatchingPeaks(const Bay& b) {
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    ambula_test::ScopedAmbulaOptions options;
    AmbulaOptions::getOption<double>(Kv_1_1::String("SystemCalibration_ScanMatcherRotBucketSize"), 2.0 * kDeg);
    AmbulaOptions::getOption<double>(Kv_1_1::String("SystemCalibration_ScanMatcherTransBucketSize"), 0.05);
    const auto progress = std::make_shared<RisingProgress>();
    auto peaks = Ux::Ambula::calculateRoughSystemCalibration(b.scans, b.recording.sensorData(), progress, nullptr);
    EXPECT_TRUE(progress->rose());
    EXPECT_NEAR(progress->total(), 100.0, 1e-6);
    return peaks;
}

TEST(SystemCalibration, ScanMatchingRecoversTheYaw) {
    for (int rig : {0, 1}) {
        const Bay& b = bay(rig, 1);
        const auto peaks = scanMatchingPeaks(b);
        ASSERT_FALSE(peaks.empty());
        EXPECT_LT(std::fabs(wrapped(peaks[0].yaw - b.truth.rough().yaw)), 2.5 * kDeg) << rig;
    }
}

// With buckets of 2 degrees and 0.05 m the first peak holds both the yaw and the height, on
// every bay: each of the bay's stops sees structure that bounds the height from above and below.
TEST(SystemCalibration, ScanMatchingRecoversHeightAndYaw) {
    for (int rig : {0, 1})
        for (std::uint64_t seed : {1, 2, 3}) {
            const Bay& b = bay(rig, seed);
            const auto peaks = scanMatchingPeaks(b);
            ASSERT_FALSE(peaks.empty());
            const sim::RoughCalibration rough = b.truth.rough();
            EXPECT_LT(std::fabs(wrapped(peaks[0].yaw - rough.yaw)), 2.5 * kDeg) << rig << " " << seed;
            EXPECT_LT(std::fabs(peaks[0].zOffset - rough.zOffset), 0.06) << rig << " " << seed;
        }
}

TEST(SystemCalibration, TheFineResultDoesNotDependOnItsStart) {
    for (int rig : {0, 1})
        for (std::uint64_t seed : {1}) {
            const Bay& b = bay(rig, seed);
            const FineResult a = runFine(b, pipelineStart(b));
            const FineResult t = runFine(b, truthStart(b));
            EXPECT_LT((t.trafo.translation - a.trafo.translation).head<2>().norm(), 0.0005) << rig << " " << seed;
            EXPECT_LT(std::fabs(sim::CalibrationTruth::relative(t.trafo, sim::calibrationParameters(a.trafo)).yaw),
                      0.005 * kDeg)
                << rig << " " << seed;
        }
}

}  // namespace

// The moving objects filter end to end on the corridor preset, scored against the pixels
// that truly hit a walker (the simulation's labels score only; they feed nothing).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <tbb/global_control.h>
#include <opencv2/core.hpp>

#include "MovingObjectsTestSettings.h"
#include "TestSupport.h"
#include "ambula/scananalysis/MovingObjectsFilter.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

using Ux::Ambula::MovingObjectsFilter;

MovingObjectsFilter::Settings sharedSettings() { return ambula_test::movingObjectsSettings(); }

struct Score {
    long walkerPixels = 0, walkerSet = 0, walkerUndecided = 0, staticPixels = 0, staticSet = 0, pixels = 0, set = 0;
    double precision() const { return set > 0 ? static_cast<double>(walkerSet) / static_cast<double>(set) : 1.0; }
    double recall() const { return walkerPixels > 0 ? static_cast<double>(walkerSet) / walkerPixels : 0.0; }
    double staticShare() const { return staticPixels > 0 ? static_cast<double>(staticSet) / staticPixels : 0.0; }
};

std::unique_ptr<MovingObjectsFilter> runFilter(const sim::Recording& recording,
                                               std::shared_ptr<IProgress> progress = nullptr) {
    MovingObjectsFilter::LineScans sweeps;
    for (const auto& [time, record] : recording.sensorData()->rangefinderSensors.at("scan"))
        sweeps.emplace(time, record);
    return MovingObjectsFilter::build(sharedSettings(), recording.truth().registeredScannerTrajectory(),
                                      recording.truth().deviceTrafo(Device::Quibo), Eigen::Quaterniond::Identity(),
                                      sweeps, recording.scanPointers(), std::move(progress), nullptr);
}

// Pixels with a return, scored; `walkerName` picks the walkers counted (empty: all).
Score score(const sim::Recording& recording, const MovingObjectsFilter& filter, const std::string& walkerName = {}) {
    Score s;
    for (std::size_t i = 0; i < recording.scanCount(); ++i) {
        const sim::SimulatedScan& scan = recording.scan(i);
        const cv::Mat& mask = filter.getMovingObjectsMask(&scan);
        EXPECT_EQ(mask.rows, scan.geometry().rows());
        EXPECT_EQ(mask.cols, scan.geometry().columns());
        for (int c = 0; c < mask.cols; ++c)
            for (int r = 0; r < mask.rows; ++r) {
                const int id = scan.surfaceAt(r, c);
                if (id < 0) continue;
                ++s.pixels;
                const sim::Surface& surface = recording.scene().surface(id);
                const bool walker = surface.kind == sim::SurfaceKind::MovingObject;
                const std::uint8_t value = mask.at<std::uint8_t>(r, c);
                s.set += value == 255 ? 1 : 0;
                if (walker && (walkerName.empty() || surface.name == walkerName)) {
                    ++s.walkerPixels;
                    s.walkerSet += value == 255 ? 1 : 0;
                    s.walkerUndecided += value == 125 ? 1 : 0;
                } else if (!walker) {
                    ++s.staticPixels;
                    s.staticSet += value == 255 ? 1 : 0;
                }
            }
    }
    return s;
}

bool sameMasks(const sim::Recording& recording, const MovingObjectsFilter& a, const MovingObjectsFilter& b) {
    for (std::size_t i = 0; i < recording.scanCount(); ++i)
        if (cv::norm(a.getMovingObjectsMask(&recording.scan(i)), b.getMovingObjectsMask(&recording.scan(i)),
                     cv::NORM_INF) != 0.0)
            return false;
    return true;
}

TEST(MovingObjectsFilterCorridor, MarksTheWalkersAndLittleElse) {
    const sim::Recording recording(sim::corridorLoopSimulation());
    const auto progress = std::make_shared<ambula_test::RecordingProgress>();
    const auto filter = runFilter(recording, progress);
    for (const double step : progress->adds()) EXPECT_GE(step, 0.0);
    EXPECT_LE(progress->total(), 100.0 + 1e-6);
    std::printf("progress at the end: %.2f %%\n", progress->total());
    const Score s = score(recording, *filter);
    std::printf(
        "walkers: %ld pixels, %ld set of %ld set in all: precision %.3f recall %.3f, 125: %ld; "
        "static pixels set %.4f %%\n",
        s.walkerPixels, s.walkerSet, s.set, s.precision(), s.recall(), s.walkerUndecided, 100.0 * s.staticShare());
    EXPECT_GT(s.walkerPixels, 100);
    EXPECT_GE(s.precision(), 0.9);
    // The candidate runs leave about 46 % of the walker pixels outside every candidate
    // rectangle (single-column runs are dropped), so recall stays near 0.5 here.
    EXPECT_GE(s.recall(), 0.5);
    EXPECT_LE(s.staticShare(), 0.002);
}

TEST(MovingObjectsFilterCorridor, WithoutWalkersAlmostNothingIsMarked) {
    sim::CorridorVariant variant;
    variant.walkers = false;
    const sim::Recording recording(sim::corridorLoopSimulation(variant));
    const auto filter = runFilter(recording);
    const Score s = score(recording, *filter);
    std::printf("no walkers: %ld of %ld pixels set (%.5f %%)\n", s.set, s.pixels, 100.0 * s.set / s.pixels);
    EXPECT_LE(static_cast<double>(s.set) / static_cast<double>(s.pixels), 0.0001);
}

TEST(MovingObjectsFilterCorridor, AWalkerBeforeADarkSurfaceStaysUndecided) {
    sim::CorridorVariant variant;
    variant.walkers = false;
    variant.walkerAtDarkPanel = true;
    const sim::Recording recording(sim::corridorLoopSimulation(variant));
    const auto filter = runFilter(recording);
    const Score s = score(recording, *filter, "person at the dark panel");
    std::printf("walker at the dark panel: %ld pixels, %ld at 125, %ld at 255\n", s.walkerPixels, s.walkerUndecided,
                s.walkerSet);
    EXPECT_GT(s.walkerPixels, 50);
    // Views through the walker fall on the dark panel: never a moving verdict. (Only scans
    // that have a voxel as a candidate give free views of it; here that is the one scan that
    // saw the walker, whose own views of the place are not free, so the pixels stay 0.)
    EXPECT_EQ(s.walkerSet, 0);
}

TEST(MovingObjectsFilterCorridor, OneThreadRepeatsItselfAndAllThreadsScoreAlike) {
    const sim::Recording recording(sim::corridorLoopSimulation());
    std::unique_ptr<MovingObjectsFilter> first, second;
    {
        const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        first = runFilter(recording);
        second = runFilter(recording);
    }
    EXPECT_TRUE(sameMasks(recording, *first, *second));
    const auto all = runFilter(recording);
    const Score serial = score(recording, *first), parallel = score(recording, *all);
    EXPECT_NEAR(serial.precision(), parallel.precision(), 0.02);
    EXPECT_NEAR(serial.recall(), parallel.recall(), 0.02);
}

}  // namespace

namespace {

TEST(MovingObjectsFilterCorridor, AnEmptyBandGivesAllZeroMasks) {
    const sim::Recording recording(sim::corridorLoopSimulation());
    // A device transform with the scanner 1.5 m below the line LIDAR: the floor under the
    // device lies above the scanner, so the band of levels is empty.
    TrafoT<double> device = recording.truth().deviceTrafo(Device::Quibo);
    device.translation.z() = -1.5;
    MovingObjectsFilter::LineScans sweeps;
    for (const auto& [time, record] : recording.sensorData()->rangefinderSensors.at("scan"))
        sweeps.emplace(time, record);
    const auto filter =
        MovingObjectsFilter::build(sharedSettings(), recording.truth().registeredScannerTrajectory(), device,
                                   Eigen::Quaterniond::Identity(), sweeps, recording.scanPointers(), nullptr, nullptr);
    for (std::size_t i = 0; i < recording.scanCount(); ++i) {
        const cv::Mat& mask = filter->getMovingObjectsMask(&recording.scan(i));
        EXPECT_EQ(mask.rows, recording.scan(i).geometry().rows());
        EXPECT_EQ(mask.cols, recording.scan(i).geometry().columns());
        EXPECT_EQ(cv::countNonZero(mask), 0);
    }
}

}  // namespace

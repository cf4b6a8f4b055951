// Moving objects filter end to end on the corridor preset (six scans, 63 s of recording):
// build() with one thread and with all, against the run's duration; and the memory of the
// column-hit maps of one scan, kept sparse (keys that receive points), beside the up-front
// preparation of every cell x search level with its own concurrent map, on the corridor's
// grid and on grids 4 and 16 times its area around the same scans.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <tbb/concurrent_unordered_map.h>
#include <tbb/global_control.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ambula/scananalysis/MovingObjectsFilter.h"
#include "ambula/scananalysis/MovingObjectsVerification.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

using Ux::Ambula::ColumnHitMap;
using Ux::Ambula::GroundGrid;
using Ux::Ambula::MovingObjectsFilter;

MovingObjectsFilter::Settings sharedSettings() {
    MovingObjectsFilter::Settings s;
    s.cellSize = 0.2;
    s.margin = 2.0;
    s.missRatioThreshold = 0.6;
    s.minMissCount = 5;
    s.hitLineThickness = 1;
    return s;
}

const sim::Recording& corridor() {
    static const sim::Recording recording(sim::corridorLoopSimulation());
    return recording;
}

const MovingObjectsFilter::LineScans& sweeps() {
    static const MovingObjectsFilter::LineScans all = [] {
        MovingObjectsFilter::LineScans s;
        for (const auto& [time, record] : corridor().sensorData()->rangefinderSensors.at("scan"))
            s.emplace(time, record);
        return s;
    }();
    return all;
}

void BM_BuildCorridor(benchmark::State& state) {
    const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0))
                                           : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const sim::Recording& recording = corridor();
    const Trajectory trajectory = recording.truth().registeredScannerTrajectory();
    for (auto _ : state) {
        auto filter = MovingObjectsFilter::build(
            sharedSettings(), trajectory, recording.truth().deviceTrafo(Device::Quibo), Eigen::Quaterniond::Identity(),
            sweeps(), recording.scanPointers(), nullptr, nullptr);
        benchmark::DoNotOptimize(filter.get());
    }
    state.counters["xRealTime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * recording.config().motion.duration, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildCorridor)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes in use from malloc, small chunks and mapped ones (the TBB containers allocate through it
// unless the scalable allocator is loaded).
// A progress sink that notes when each share of the build reports: the phases follow one
// another, so the time between the last reports of two consecutive shares is the later
// phase's wall time (phase 7 reports nothing and counts into phase 8).
class PhaseClock : public IProgress {
public:
    // Upper ends of the shares in percent: misses image, phases 1-6, 8, 9.
    static constexpr double ENDS[9] = {10, 19, 28, 37, 55, 73, 82, 91, 100};

    PhaseClock() : start_(std::chrono::steady_clock::now()) { last_.fill(-1.0); }
    void setProgress(double percent) override { note(percent); }
    void addProgress(double points) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const double before = total_;
        total_ += points;
        int phase = 0;
        while (phase < 8 && before >= ENDS[phase] - 1e-9) ++phase;
        last_[static_cast<std::size_t>(phase)] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    // Seconds per share; a share that reported nothing gets 0.
    std::array<double, 9> phaseSeconds() const {
        std::array<double, 9> seconds{};
        double previous = 0.0;
        for (std::size_t i = 0; i < 9; ++i) {
            if (last_[i] < 0.0) continue;
            seconds[i] = last_[i] - previous;
            previous = last_[i];
        }
        return seconds;
    }

private:
    void note(double percent) {
        std::lock_guard<std::mutex> lock(mutex_);
        total_ = percent;
    }
    std::mutex mutex_;
    std::chrono::steady_clock::time_point start_;
    double total_ = 0.0;
    std::array<double, 9> last_;
};

void BM_BuildCorridorPhases(benchmark::State& state) {
    const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0))
                                           : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const sim::Recording& recording = corridor();
    const Trajectory trajectory = recording.truth().registeredScannerTrajectory();
    std::array<double, 9> seconds{};
    for (auto _ : state) {
        const auto clock = std::make_shared<PhaseClock>();
        auto filter = MovingObjectsFilter::build(
            sharedSettings(), trajectory, recording.truth().deviceTrafo(Device::Quibo), Eigen::Quaterniond::Identity(),
            sweeps(), recording.scanPointers(), clock, nullptr);
        benchmark::DoNotOptimize(filter.get());
        seconds = clock->phaseSeconds();
    }
    const char* names[9] = {"ms_misses",   "ms_p1_hits",     "ms_p2_candidates", "ms_p3_rects", "ms_p4_free",
                            "ms_p5_check", "ms_p6_vertical", "ms_p7p8_grow",     "ms_p9_grown"};
    for (std::size_t i = 0; i < 9; ++i) state.counters[names[i]] = 1000.0 * seconds[i];
}
BENCHMARK(BM_BuildCorridorPhases)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t allocatedBytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

GroundGrid gridScaled(int factor) {
    const Trajectory trajectory = corridor().truth().registeredScannerTrajectory();
    double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
    for (double t = trajectory.getStartTime(); t < trajectory.getStopTime(); t += 1.0) {
        const Eigen::Vector3d p = trajectory.sample(t).translation;
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    // A wider margin grows the site around the same scans: factor = area ratio (edge sqrt).
    const GroundGrid base = GroundGrid::around(minX, maxX, minY, maxY, sharedSettings());
    if (factor == 1) return base;
    const double edge = factor == 4 ? 2.0 : 4.0;
    MovingObjectsFilter::Settings wide = sharedSettings();
    const double w = base.cols * base.cellSize, h = base.rows * base.cellSize;
    wide.margin = sharedSettings().margin + 0.5 * (edge - 1.0) * std::max(w, h);
    return GroundGrid::around(minX, maxX, minY, maxY, wide);
}

void BM_ColumnHitMemory(benchmark::State& state) {
    const int factor = static_cast<int>(state.range(0));
    const GroundGrid grid = gridScaled(factor);
    const auto levels =
        Ux::Ambula::VerificationLevels::make(0.2, corridor().truth().deviceTrafo(Device::Quibo).cast<float>());
    std::size_t sparse = 0, keys = 0;
    for (auto _ : state) {
        const std::size_t before = allocatedBytes();
        ColumnHitMap map(&grid, levels.search);
        Ux::Ambula::countColumnHits(&corridor().scan(0), Eigen::Quaternionf::Identity(), map, nullptr, nullptr);
        sparse = allocatedBytes() - before;
        keys = map.keyCount();
        benchmark::DoNotOptimize(keys);
    }
    // The up-front form: one concurrent map per cell and search level, measured on the
    // corridor's grid and scaled by the cell count.
    static const double bytesPerPreparedKey = [&] {
        const GroundGrid base = gridScaled(1);
        const std::size_t before = allocatedBytes();
        auto prepared = std::make_unique<std::vector<tbb::concurrent_unordered_map<int, std::int64_t>>>(
            static_cast<std::size_t>(base.cellCount()) * levels.search.size());
        const std::size_t bytes = allocatedBytes() - before;
        return static_cast<double>(bytes) / static_cast<double>(prepared->size());
    }();
    state.counters["cells"] = static_cast<double>(grid.cellCount());
    state.counters["sparseKeys"] = static_cast<double>(keys);
    state.counters["sparseMiB"] = static_cast<double>(sparse) / (1 << 20);
    state.counters["preparedMiB"] =
        bytesPerPreparedKey * static_cast<double>(grid.cellCount()) * levels.search.size() / (1 << 20);
    state.counters["bytesPerPreparedKey"] = bytesPerPreparedKey;
}
BENCHMARK(BM_ColumnHitMemory)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

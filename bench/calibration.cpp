// The scanner-to-line-LIDAR calibrations on the calibration bay, and the simulator's own
// share: the time to simulate a bay recording per recorded second.

#include <benchmark/benchmark.h>

#include "sim/CalibrationBay.h"
#include "sim/Recording.h"

namespace {

// A whole bay recording of `cycles` standstill-and-move cycles (4 cycles + 2 scans).
void BM_SimulateCalibrationBay(benchmark::State& state) {
    const sim::SimulationConfig config = sim::calibrationBaySimulation(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const sim::Recording recording(config);
        benchmark::DoNotOptimize(recording.scanCount());
    }
    const double seconds = config.motion.duration * static_cast<double>(state.iterations());
    // Wall seconds of simulation per recorded second is the inverse of this rate.
    state.counters["recorded s/s"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimulateCalibrationBay)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#include <map>
#include <memory>
#include <vector>

#include <tbb/global_control.h>

#include "ambula/calibration/CorrelationBasedMobileScannerSystemRoughCalibration.h"

namespace {

constexpr double kDegree = 0.017453292519943295;

// A bay recording with at least `scans` scans (cycles of 4 scans plus 2), kept per size.
const sim::Recording& bayRecording(int scans) {
    static std::map<int, std::unique_ptr<sim::Recording>> recordings;
    std::unique_ptr<sim::Recording>& r = recordings[scans];
    if (!r) {
        sim::SimulationConfig config = sim::calibrationBaySimulation(std::max(1, (scans - 2 + 3) / 4));
        config.scanner.maxScans = scans;
        r = std::make_unique<sim::Recording>(config);
    }
    return *r;
}

// Construction and both peak searches on `scans` scans, 8 z offsets (two scans leave the
// 0.25-degree bins with two residuals at most, so sizes start at three): wall time against the
// recorded time of those scans (6 s each).
void BM_CorrelationRoughCalibration(benchmark::State& state) {
    const int scans = static_cast<int>(state.range(0));
    const double step = static_cast<double>(state.range(1)) / 100.0 * kDegree;
    const int threads = static_cast<int>(state.range(2));
    const sim::Recording& recording = bayRecording(scans);
    std::vector<const IMobileScanData*> list;
    for (std::size_t k = 0; k < recording.scanCount(); ++k) list.push_back(&recording.scan(k));
    const auto& sweeps = recording.sensorData()->rangefinderSensors.at("scan");
    const std::vector<double> z = {0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7};
    std::unique_ptr<tbb::global_control> limit;
    if (threads > 0) limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
    for (auto _ : state) {
        const Ux::Ambula::CorrelationBasedMobileScannerRoughSystemCalibration c(list, sweeps, z, nullptr, nullptr);
        benchmark::DoNotOptimize(c.determinePixelCorrelationPeaks(step, 1));
        benchmark::DoNotOptimize(c.determineTemporalCorrelationPeaks(step, 10));
    }
    const double recorded = 6.0 * static_cast<double>(recording.scanCount());
    state.counters["recorded s"] = recorded;
    state.counters["x real time"] =
        benchmark::Counter(recorded * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// {scans, step in 1/100 degree, threads (0: all)}
BENCHMARK(BM_CorrelationRoughCalibration)
    ->Args({3, 25, 0})
    ->Args({4, 25, 0})
    ->Args({8, 25, 0})
    ->Args({4, 50, 0})
    ->Args({4, 10, 0})
    ->Args({4, 25, 1})
    ->Args({4, 25, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

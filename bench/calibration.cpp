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

// Mapping packages of the corridor run's scans against the rate at which the scanner
// records them. Counter "vs_scanner" = packages built per second / packages recorded per
// second (36 per head turn of 10 s on the corridor rig).
#include <benchmark/benchmark.h>

#include <memory>

#include "ambula/trajectory/ROSDataConverter.h"
#include "data/TimeConversion.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

const sim::Recording& corridor() {
    static const std::unique_ptr<sim::Recording> recording = [] {
        sim::SimulationConfig config = sim::corridorLoopSimulation();
        config.scanner.maxScans = 2;
        return std::make_unique<sim::Recording>(config);
    }();
    return *recording;
}

void BM_MappingPackages(benchmark::State& state) {
    const sim::Recording& recording = corridor();
    const Trajectory truth = recording.truth().trajectoryData().buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    const TrafoT<double> scannerTrafo = recording.truth().deviceTrafo(Device::Quibo);
    const int step = static_cast<int>(state.range(0));
    long long packages = 0;
    for (auto _ : state) {
        for (std::size_t s = 0; s < recording.scanCount(); ++s) {
            const sim::SimulatedScan& scan = recording.scan(s);
            const Ux::Ambula::ROSDataConverter converter(&scan, *recording.sensorData(), step);
            for (const TimeWindow& window : converter.createMappingPackages(0.17453292519943295)) {
                const SensorData package =
                    converter.createROSDataForMappingPackage(window, scannerTrafo, &truth, true, true);
                benchmark::DoNotOptimize(package.rangefinderSensors.size());
                ++packages;
            }
        }
    }
    const double recordedRate = 36.0 / 10.0;  // packages per second of recording
    state.counters["packages"] = benchmark::Counter(static_cast<double>(packages), benchmark::Counter::kIsRate);
    state.counters["vs_scanner"] =
        benchmark::Counter(static_cast<double>(packages) / recordedRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MappingPackages)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The whole chain on the corridor run, driven 1, 2 and 4 times around: the 2D trajectory
// from the recording, the 3D trajectory from the scans and the 2D nodes, and the bundle
// adjustment started from the 3D result (whole solve, the example's terms and weights).
// Each stage is timed alone; its inputs are computed (untimed) before it. Counters:
// recorded seconds, the real-time factor (recorded seconds per wall second), nodes, and the
// CPUs the process may run on (run under taskset for the thread scaling); for the bundle
// adjustment also the RMS position error of its 3D start and of its result (start_mm,
// error_mm, after the translation and turn about the vertical that the problem leaves free).
//
// The growth exponent of a stage is log(t(4 laps) / t(1 lap)) / log 4; the bundle
// adjustment's share is its time over the sum of the three stages at one lap.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <chrono>
#include <map>
#include <memory>

#include "ambula/bundler/Bundler.h"
#include "ambula/trajectory/TrajectoryCalculator2D.h"
#include "ambula/trajectory/TrajectoryCalculator3D.h"
#include "data/AmbulaOptions.h"
#include "engine/SlamService.h"
#include "mapping/testing/ScopedService.h"
#include "sim/BundleScenario.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

// One run of the corridor and the stage results computed so far.
struct Chain {
    std::unique_ptr<sim::Recording> recording;
    std::vector<TrajectoryNode> twoD, threeD;
    double recordedSeconds = 0.0;
};

void installOptions() {
    static const bool installed = [] {
        AmbulaOptions::install(Kv_1_1::makeSmart<AmbulaOptions>());
        return true;
    }();
    (void)installed;
}

std::vector<TrajectoryNode> run2D(const Chain& chain) {
    return Ux::Ambula::calculate2DTrajectory(chain.recording->sensorData(), Ux::Ambula::getOptions2D(), nullptr,
                                             nullptr, nullptr, nullptr);
}

TrajectoryData twoDInput(const Chain& chain) {
    TrajectoryData twoD;
    twoD.nodes = chain.twoD;
    twoD.deviceTrafos[Device::Hokuyo] = TrafoT<double>();
    twoD.deviceTrafos[Device::Quibo] = chain.recording->truth().nominalScannerTrafo();
    return twoD;
}

std::vector<TrajectoryNode> run3D(const Chain& chain) {
    const std::vector<const IMobileScanData*> scans = chain.recording->scanPointers();
    return Ux::Ambula::calculate3DTrajectory(scans, twoDInput(chain), Ux::Ambula::getOptions3D(scans), nullptr,
                                             *chain.recording->sensorData(), nullptr, nullptr);
}

// The chain of the corridor driven `laps` times around, with every stage before `stage`
// (0: 2D, 1: 3D, 2: bundle) computed.
Chain& chain(int laps, int stage) {
    static std::map<int, Chain> chains;
    installOptions();
    Chain& c = chains[laps];
    if (!c.recording) {
        sim::CorridorVariant variant;
        variant.laps = laps;
        c.recording = std::make_unique<sim::Recording>(sim::corridorLoopSimulation(variant));
        c.recordedSeconds = c.recording->truth().motion().duration();
    }
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    if (stage > 0 && c.twoD.empty()) c.twoD = run2D(c);
    if (stage > 1 && c.threeD.empty()) c.threeD = run3D(c);
    return c;
}

int allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

void count(benchmark::State& state, const Chain& c, std::size_t nodes) {
    state.counters["recorded_s"] = c.recordedSeconds;
    state.counters["realtime"] =
        benchmark::Counter(c.recordedSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["cpus"] = allowedCpus();
}

void BM_Chain2D(benchmark::State& state) {
    Chain& c = chain(static_cast<int>(state.range(0)), 0);
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    std::size_t nodes = 0;
    for (auto _ : state) {
        const std::vector<TrajectoryNode> result = run2D(c);
        nodes = result.size();
        if (c.twoD.empty()) c.twoD = result;
    }
    count(state, c, nodes);
}

void BM_Chain3D(benchmark::State& state) {
    Chain& c = chain(static_cast<int>(state.range(0)), 1);
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    std::size_t nodes = 0;
    for (auto _ : state) {
        const std::vector<TrajectoryNode> result = run3D(c);
        nodes = result.size();
        if (c.threeD.empty()) c.threeD = result;
    }
    count(state, c, nodes);
}

// The example's bundle adjustment: nodes every 0.1 s, gravity at the stops and the IMU's
// velocity and rotation changes, started from the 3D result. Building the problem is timed
// apart (counter build_s).
void BM_ChainBundle(benchmark::State& state) {
    Chain& c = chain(static_cast<int>(state.range(0)), 2);
    TrajectoryData start = c.recording->truth().nominalTrajectoryData();
    start.nodes = c.threeD;
    sim::BundleScenarioConfig config = sim::BundleScenarioConfig::withMotionTerms();
    config.startTrajectory = &start;
    const auto t0 = std::chrono::steady_clock::now();
    sim::BundleScenario scenario(*c.recording, config);
    const double build = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::size_t nodes = 0;
    for (auto _ : state) {
        Ux::Ambula::Bundler bundler(scenario.problem().getCostFunctions(), scenario.problem().getVariables(), "{}");
        bundler.bundle(nullptr, nullptr);
        nodes = bundler.getVariables().nodes.size();
        state.counters["error_mm"] = 1000.0 * scenario.trajectoryErrors(bundler.getVariables()).translationRms;
    }
    count(state, c, nodes);
    state.counters["build_s"] = build;
    // The 3D start's own error: a bundle error far above it means the adjustment failed, far
    // below it that it mended the start.
    state.counters["start_mm"] = 1000.0 * scenario.trajectoryErrors(scenario.problem().getVariables()).translationRms;
}

BENCHMARK(BM_Chain2D)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Chain3D)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ChainBundle)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// The example's scan-analysis chain against the recording's duration: the finer scan of the
// corridor run (simulated), circles, sphere targets into the bundle adjustment and its solve,
// floor planes, moving objects, local scan points and reflectance compensation; one thread
// and all, with the share of each step and of the simulator. Peak memory of the chain for the
// corridor and a run four times as long, each measured in a child process of its own.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "ScanAnalysisStage.h"
#include "ambula/bundler/Bundler.h"
#include "data/AmbulaOptions.h"
#include "sim/Presets.h"
#include "sim/ReflectanceDistortion.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The example's corridor run (medium size), `laps` times round the loop.
sim::SimulationConfig corridor(int laps) {
    sim::SimulationConfig config = sim::corridorLoopSimulation();
    config.scanner.rangeNoise = 0.002;
    config.lineLidar.rangeNoise = 0.01;
    config.imu.gyroNoise = 1e-3;
    config.imu.accelerometerNoise = 0.01;
    config.gravity.noise = 1e-4;
    config.seed = 1;
    if (laps > 1) {
        const double lap = config.motion.pathEnd - config.motion.pathStart;
        config.motion.pathEnd = config.motion.pathStart + laps * lap;
        const double duration = config.motion.duration;
        config.motion.duration = laps * duration;
        const auto stops = config.motion.stops;
        for (int k = 1; k < laps; ++k)
            for (auto stop : stops) {
                if (stop.start <= 0.0) continue;  // the last stop of the lap before holds here
                stop.start += k * duration;
                config.motion.stops.push_back(stop);
            }
    }
    return config;
}

struct ChainTimes {
    std::map<std::string, double> steps;
    double recorded = 0.0;
};

// One run of the chain; `reduced` scans at half the sphere targets' resolution.
ChainTimes runChain(int laps, bool reduced) {
    const auto options = Kv_1_1::makeSmart<AmbulaOptions>();
    AmbulaOptions::install(options);
    ChainTimes times;
    const sim::SimulationConfig config = corridor(laps);
    const sim::Recording recording(config);
    times.recorded = recording.truth().motion().duration();
    Clock::time_point t0 = Clock::now();
    sim::Recording scans(example::scanAnalysisSimulation(config, reduced));
    std::vector<std::vector<std::uint16_t>> albedo;
    for (std::size_t i = 0; i < scans.scanCount(); ++i) albedo.push_back(sim::distortReflectances(scans.scan(i)));
    times.steps["simulator"] = since(t0);
    const example::Circles circles = example::detectCircles(scans);
    times.steps["circles"] = circles.seconds;
    sim::BundleScenarioConfig terms = sim::BundleScenarioConfig::withMotionTerms();
    terms.perturbationSeed = 1;
    const example::DetectedSphereBundle detected = example::buildDetectedSphereBundle(recording, terms, circles);
    times.steps["spheres"] = detected.seconds;
    t0 = Clock::now();
    const Ux::Ambula::BundlingProblem& problem = detected.scenario->problem();
    Ux::Ambula::Bundler bundler(problem.getCostFunctions(), problem.getVariables(), "{}");
    bundler.bundle(nullptr, nullptr);
    times.steps["bundle"] = since(t0);
    const example::ChainResult chain = example::runScanAnalysisChain(scans, albedo, bundler.getVariables(),
                                                                     detected.scenario->startTrajectory(), true);
    for (const example::StepTime& step : chain.times) times.steps[step.name] = step.seconds;
    AmbulaOptions::install(nullptr);
    return times;
}

int threadsOf(const benchmark::State& state) {
    return state.range(0) == 0 ? tbb::info::default_concurrency() : static_cast<int>(state.range(0));
}

// The chain at the example's resolution, 1 thread and all: x_realtime is the recording's
// duration over the chain's wall time (simulator excluded); share_* are the steps' parts of
// that wall time, share_simulator the simulator's time against it.
void BM_ScanAnalysisChain(benchmark::State& state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, threadsOf(state));
    ChainTimes times;
    for (auto _ : state) times = runChain(1, false);
    double chain = 0.0;
    for (const auto& [name, seconds] : times.steps)
        if (name != "simulator") chain += seconds;
    state.counters["threads"] = threadsOf(state);
    state.counters["recorded_s"] = times.recorded;
    state.counters["chain_s"] = chain;
    state.counters["x_realtime"] = times.recorded / chain;
    for (const auto& [name, seconds] : times.steps) {
        std::string key = "share_" + name;
        for (char& c : key)
            if (c == ' ') c = '_';
        state.counters[key] = seconds / chain;
    }
}
BENCHMARK(BM_ScanAnalysisChain)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The child's part of the memory measurement: one chain run, then exit.
void BM_ScanAnalysisChainChild(benchmark::State& state) {
    const char* laps = std::getenv("AMBULA_CHAIN_LAPS");
    if (!laps) {
        state.SkipWithError("run by BM_ScanAnalysisChainPeakMemory only");
        return;
    }
    for (auto _ : state) runChain(std::atoi(laps), std::getenv("AMBULA_CHAIN_REDUCED") != nullptr);
    // The peak of this process's own memory (VmHWM): the kernel's maxrss of a child also
    // counts the parent's memory at the time it was started.
    std::ifstream status("/proc/self/status");
    std::ofstream out(std::getenv("AMBULA_CHAIN_PEAK_FILE"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) out << std::stol(line.substr(6)) << "\n";
}
BENCHMARK(BM_ScanAnalysisChainChild)->Iterations(1)->Unit(benchmark::kSecond);

// Peak resident memory of a process that runs the chain once (laps 1 and 4; second argument
// 1: scans at half resolution).
void BM_ScanAnalysisChainPeakMemory(benchmark::State& state) {
    const std::string laps = std::to_string(state.range(0));
    const bool reduced = state.range(1) != 0;
    long peakKiB = 0;
    for (auto _ : state) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("AMBULA_CHAIN_LAPS=" + laps);
        const std::string peakFile = "/tmp/ambula-chain-peak-" + std::to_string(getpid());
        env.push_back("AMBULA_CHAIN_PEAK_FILE=" + peakFile);
        if (reduced) env.emplace_back("AMBULA_CHAIN_REDUCED=1");
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe", filter = "--benchmark_filter=BM_ScanAnalysisChainChild";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) {
            state.SkipWithError("cannot start the child");
            return;
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the child failed");
            return;
        }
        std::ifstream in(peakFile);
        if (!(in >> peakKiB)) {
            state.SkipWithError("the child reported no peak");
            return;
        }
        in.close();
        std::remove(peakFile.c_str());
    }
    state.counters["laps"] = double(state.range(0));
    state.counters["peak_MiB"] = double(peakKiB) / 1024.0;
}
BENCHMARK(BM_ScanAnalysisChainPeakMemory)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

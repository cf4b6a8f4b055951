// The line-correspondence chain as a host drives it (sim/LineChain.h) on the corridor of the
// line-scanner preset from the bundle scenario's perturbed start:
//  - the whole chain against the recording's duration, each step as a share (detection,
//    correspondences, stream round trip, terms, solve), on all cores;
//  - the line part (detection to terms) for 1, 2 and 4 laps, with the growth exponent of its
//    cost over the run length;
//  - the line part on 1, 4 and all threads, with the efficiency against 1 thread;
//  - side by side: the adjustment with line terms and the same adjustment with the
//    scenario's own plane terms, which know the true surfaces (accuracy and solve time), and
//    the line terms made again from the first adjustment;
//  - the chunked solve of the line problem (12 s chunks, 2 s overlap) against the whole one,
//    without and with the pre-bundle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <thread>

#include <tbb/global_control.h>

#include "sim/BundleScenario.h"
#include "sim/LineChain.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Laps of the corridor loop (once around, back to the start, each), with 6 s stops at both ends.
sim::Recording& corridor(int laps) {
    static std::map<int, std::unique_ptr<sim::Recording>> recordings;
    auto& recording = recordings[laps];
    if (!recording) {
        sim::SimulationConfig config = sim::corridorLoopLineSimulation();
        config.motion.pathEnd = config.motion.pathStart + 28.0 * laps;
        config.motion.duration = 12.0 + 51.0 * laps;
        config.motion.stops = {{0.0, 6.0}, {config.motion.duration - 6.0, 6.0}};
        recording = std::make_unique<sim::Recording>(config);
    }
    return *recording;
}

int threadsOf(std::int64_t arg) {
    return arg > 0 ? static_cast<int>(arg) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::map<int, double> linePartByLaps;     // all threads
std::map<int, double> linePartByThreads;  // 1 lap

// range(0): laps; range(1): threads (0: all); range(2): 1 to solve as well.
void BM_LineChain(benchmark::State& state) {
    const int laps = static_cast<int>(state.range(0));
    const int threads = threadsOf(state.range(1));
    const bool solve = state.range(2) != 0;
    sim::Recording& recording = corridor(laps);
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    sim::LineChainFigures sum;
    double solveSeconds = 0.0, after = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        sim::BundleScenario scenario(recording, sim::lineTermsOnly());
        state.ResumeTiming();
        const sim::LineChain chain(recording, scenario, {});
        const sim::LineChainFigures& f = chain.figures();
        sum.detectionSeconds += f.detectionSeconds;
        sum.correspondenceSeconds += f.correspondenceSeconds;
        sum.streamSeconds += f.streamSeconds;
        sum.termSeconds += f.termSeconds;
        if (solve) {
            const auto t0 = Clock::now();
            const auto adjusted = sim::solveLineProblem(scenario.problem(), BundlingMode::Standard);
            solveSeconds += since(t0);
            after = scenario.trajectoryErrors(adjusted).translationRms;
        }
    }
    const double n = static_cast<double>(state.iterations());
    const double duration = recording.truth().motion().duration();
    const double linePart = sum.linePartSeconds() / n;
    const double total = linePart + solveSeconds / n;
    state.counters["laps"] = laps;
    state.counters["threads"] = threads;
    state.counters["recording_s"] = duration;
    state.counters["linePart_s"] = linePart;
    state.counters["linePartRealTime"] = duration / linePart;
    state.counters["detection%"] = 100.0 * sum.detectionSeconds / n / total;
    state.counters["correspondences%"] = 100.0 * sum.correspondenceSeconds / n / total;
    state.counters["stream%"] = 100.0 * sum.streamSeconds / n / total;
    state.counters["terms%"] = 100.0 * sum.termSeconds / n / total;
    if (solve) {
        state.counters["solve%"] = 100.0 * solveSeconds / n / total;
        state.counters["chainRealTime"] = duration / total;
        state.counters["after_mm"] = 1000.0 * after;
    }
    if (state.range(1) == 0) {
        linePartByLaps[laps] = linePart;
        if (laps > 1 && linePartByLaps.count(1))
            state.counters["growthExponent"] = std::log(linePart / linePartByLaps[1]) / std::log(double(laps));
    }
    if (laps == 1 && !solve) {
        linePartByThreads[threads] = linePart;
        if (threads > 1 && linePartByThreads.count(1))
            state.counters["efficiency"] = linePartByThreads[1] / (linePart * threads);
    }
}
BENCHMARK(BM_LineChain)
    ->Args({1, 0, 1})
    ->Args({1, 1, 0})
    ->Args({1, 4, 0})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({4, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// range(0): 0 the line terms, 1 the scenario's own plane terms (scanner and line-LIDAR points
// on the true surfaces' planes, which start 3 cm and 0.01 rad off), 2 the line terms made a
// second time from the first adjustment's trajectory and solved from there (the first pass's
// time included in the figures).
void BM_LinesAgainstOraclePlanes(benchmark::State& state) {
    const bool oracle = state.range(0) == 1;
    const bool secondPass = state.range(0) == 2;
    sim::Recording& recording = corridor(1);
    double solveSeconds = 0.0, chainSeconds = 0.0;
    sim::TrajectoryErrors errors;
    for (auto _ : state) {
        sim::BundleScenarioConfig config = sim::lineTermsOnly();
        if (oracle) config.planes = config.lineLidar = true;
        sim::BundleScenario scenario(recording, config);
        if (!oracle) {
            const sim::LineChain chain(recording, scenario, {});
            chainSeconds += chain.figures().linePartSeconds();
        }
        const auto t0 = Clock::now();
        const auto adjusted = sim::solveLineProblem(scenario.problem(), BundlingMode::Standard);
        solveSeconds += since(t0);
        errors = scenario.trajectoryErrors(adjusted);
        if (secondPass) {
            const TrajectoryData firstPass = adjusted.getAppliedTrajectoryData();
            config.startTrajectory = &firstPass;
            sim::BundleScenario again(recording, config);
            const sim::LineChain chain(recording, again, {});
            chainSeconds += chain.figures().linePartSeconds();
            const auto t1 = Clock::now();
            const auto readjusted = sim::solveLineProblem(again.problem(), BundlingMode::Standard);
            solveSeconds += since(t1);
            errors = again.trajectoryErrors(readjusted);
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["oracle"] = oracle;
    state.counters["passes"] = oracle ? 0 : secondPass ? 2 : 1;
    state.counters["translationRms_mm"] = 1000.0 * errors.translationRms;
    state.counters["rotationRms_deg"] = errors.rotationRms;
    state.counters["solve_s"] = solveSeconds / n;
    state.counters["linePart_s"] = chainSeconds / n;
}
BENCHMARK(BM_LinesAgainstOraclePlanes)
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// range(0): 1 to run the chunked solve's pre-bundle. The chunked and the whole solve of the
// same line problem (corridor lap, one pass): their errors against the truth, the largest
// distance between their node positions and their solve times.
void BM_LinesChunkedAgainstWhole(benchmark::State& state) {
    const bool preBundle = state.range(0) != 0;
    sim::Recording& recording = corridor(1);
    double wholeSeconds = 0.0, chunkedSeconds = 0.0, largest = 0.0;
    sim::TrajectoryErrors whole, chunked;
    for (auto _ : state) {
        sim::BundleScenario scenario(recording, sim::lineTermsOnly());
        const sim::LineChain chain(recording, scenario, {});
        const auto t0 = Clock::now();
        const auto wholeVariables = sim::solveLineProblem(scenario.problem(), BundlingMode::Standard);
        wholeSeconds += since(t0);
        const auto t1 = Clock::now();
        const auto chunkedVariables =
            sim::solveLineProblem(scenario.problem(), BundlingMode::Standard, 12.0, 2.0, nullptr, preBundle);
        chunkedSeconds += since(t1);
        whole = scenario.trajectoryErrors(wholeVariables);
        chunked = scenario.trajectoryErrors(chunkedVariables);
        largest = 0.0;
        for (const auto& [t, pose] : chunkedVariables.nodes)
            largest = std::max(largest, (pose.translation - wholeVariables.nodes.at(t).translation).norm());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["preBundle"] = preBundle;
    state.counters["whole_mm"] = 1000.0 * whole.translationRms;
    state.counters["chunked_mm"] = 1000.0 * chunked.translationRms;
    state.counters["chunkedMax_mm"] = 1000.0 * chunked.translationMax;
    state.counters["chunkedRot_deg"] = chunked.rotationRms;
    state.counters["largestDifference_mm"] = 1000.0 * largest;
    state.counters["wholeSolve_s"] = wholeSeconds / n;
    state.counters["chunkedSolve_s"] = chunkedSeconds / n;
}
BENCHMARK(BM_LinesChunkedAgainstWhole)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

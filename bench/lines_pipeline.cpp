// The whole line-correspondence computation (createLineCorrespondences) on the corridor of the
// line-scanner preset with the true trajectory: against the recording's duration, the share of
// each stage, with 1, 4 and all threads, and for runs of 1, 2 and 4 laps with the growth
// exponent of the cost over the run length.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <thread>

#include <tbb/global_control.h>

#include "ambula/lines/LineCorrespondences.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "sim/SensorSimulation.h"

namespace LD = Ux::Ambula::LinesDetection;
using Ux::Ambula::LineCorrespondences;
using Ux::Ambula::LineCorrespondencesBase;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The pipeline's stages one by one, each timed.
class TimedStages : public LineCorrespondences {
public:
    TimedStages(const Detections& d, const TrajectoryData& t, Kv_1_1::SmartPtr<const Params> p)
        : LineCorrespondences(d, t, std::move(p)) {}
    // Later stages work on what earlier ones leave in the object, such as features and targets, so
    // the order is fixed; BM_Pipeline builds a new object for each call. The slots match the
    // counter names there: filling the target populations counts into slot 3, and the grid,
    // assignment, deletion and sub-targets share slot 4.
    std::array<double, 5> run() {
        std::array<double, 5> s{};
        auto t = Clock::now();
        setupLineIntersectionGraph(nullptr, nullptr);
        s[0] = since(t);
        t = Clock::now();
        detectFeatures(nullptr, nullptr);
        s[1] = since(t);
        t = Clock::now();
        fillFeaturePopulations(features);
        s[2] = since(t);
        t = Clock::now();
        detectTargets(nullptr, nullptr);
        fillTargetPopulations(features, targets);
        s[3] = since(t);
        t = Clock::now();
        const LineVoxelGrid grid = setupUnassignedSpatialLines();
        determineLineToTargetCorrespondences(grid);
        deleteSingleFeatureTargets();
        setupSubTargets();
        s[4] = since(t);
        return s;
    }
};

Kv_1_1::SmartPtr<const LineCorrespondences::Params> params() {
    Kv_1_1::SmartPtr<LineCorrespondences::Params> p(new LineCorrespondences::Params);
    p->init(Kv_1_1::BaseNode::CREATE_NEW, nullptr);
    return Kv_1_1::SmartPtr<const LineCorrespondences::Params>(p);
}

struct Run {
    // The detections hold raw pointers to scans of this recording, so it has to live as long as
    // they do.
    std::unique_ptr<sim::Recording> recording;
    LineCorrespondencesBase::Detections detections;
    double seconds = 0.0;
};

const Run& corridorRun(int laps) {
    // Simulation and line detection run once per lap count. A first call finds the null pointer
    // that operator[] inserted and fills it; later calls return the same Run.
    static std::map<int, std::unique_ptr<Run>> runs;
    auto& run = runs[laps];
    if (run) return *run;
    run = std::make_unique<Run>();
    sim::SimulationConfig config = sim::corridorLoopLineSimulation();
    config.motion.pathEnd = config.motion.pathStart + 24.0 * laps;
    // Path and duration grow with the laps, except for 12 s that match the two stop entries of
    // 6.0. One lap gives 63 s, two give 114 s and four give 216 s.
    config.motion.duration = 12.0 + 51.0 * laps;
    config.motion.stops = {{0.0, 6.0}, {config.motion.duration - 6.0, 6.0}};
    run->recording = std::make_unique<sim::Recording>(config);
    const sim::Recording& rec = *run->recording;
    for (std::size_t i = 0; i < rec.scanCount(); ++i) {
        const sim::SimulatedScan& scan = rec.scan(i);
        run->detections.push_back(
            {&scan,
             {{Device::Quibo, std::make_shared<const LD::Result>(LD::detectLines(&scan))},
              {Device::Hokuyo, std::make_shared<const LD::Result>(LD::detectLines(
                                   scan.getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName)))}}});
    }
    run->seconds = config.motion.duration;
    return *run;
}

int threadsOf(std::int64_t arg) {
    // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound of 1.
    return arg > 0 ? static_cast<int>(arg) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::map<int, double> secondsByLaps;

void BM_Pipeline(benchmark::State& state) {
    const int laps = static_cast<int>(state.range(0));
    const int threads = threadsOf(state.range(1));
    // Fetched before the thread limit applies and outside the timed loop, so preparing the run
    // does not enter the result.
    const Run& run = corridorRun(laps);
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    std::array<double, 5> stages{};
    double total = 0.0;
    for (auto _ : state) {
        TimedStages object(run.detections, run.recording->truth().trajectoryData(), params());
        const auto s = object.run();
        for (std::size_t k = 0; k < 5; ++k) stages[k] += s[k];
    }
    for (double s : stages) total += s;
    // Covers the five stages alone; constructing the TimedStages object is left out here, although
    // the time the library reports includes it.
    const double perRun = total / static_cast<double>(state.iterations());
    state.counters["laps"] = laps;
    state.counters["threads"] = threads;
    state.counters["realTime"] = run.seconds / perRun;
    const char* names[5] = {"graph%", "features%", "featPop%", "targets%", "assign%"};
    for (std::size_t k = 0; k < 5; ++k) state.counters[names[k]] = 100.0 * stages[k] / total;
    if (state.range(1) == 0) {
        secondsByLaps[laps] = perRun;
        // Takes the cost as proportional to laps to the power e and solves for e: if four laps
        // cost 8 times as much as one, e = log 8 / log 4 = 1.5. One lap is excluded because log 1
        // = 0 would be the divisor, and without a stored one-lap time the counter is omitted.
        if (laps > 1 && secondsByLaps.count(1))
            state.counters["growthExponent"] = std::log(perRun / secondsByLaps[1]) / std::log(double(laps));
    }
}
// The arguments are laps and threads, with 0 for all threads. {1, 0} comes first because {2, 0}
// and {4, 0} need its time for the growth exponent.
BENCHMARK(BM_Pipeline)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

// The line intersection graph stage (base lines, column correspondences, scanner-only
// features, anti-correspondences, spatial crossings) on the corridor of the line-scanner
// preset with the true trajectory: per scan against the scan's duration, and for runs of 1,
// 2 and 4 laps, with the growth exponent of the cost over the run length; with 1, 4 and all
// threads.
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

// Runs the graph stage only: the pipeline's later stages are not part of this measurement.
class GraphStage : public LineCorrespondences {
public:
    // The detections' scan pointers refer to a Run, which must therefore outlive the stage;
    // corridorRun keeps its runs until the program ends.
    GraphStage(const Detections& d, const TrajectoryData& t, Kv_1_1::SmartPtr<const Params> p)
        : LineCorrespondences(d, t, std::move(p)) {}
    void run() { setupLineIntersectionGraph(nullptr, nullptr); }
    // Both benchmarks read this after run(), when the stage has done its work.
    std::size_t lineCount() const { return getLines().size(); }
};

// init() is called while the pointer is still non-const; callers then get a read-only view.
Kv_1_1::SmartPtr<const LineCorrespondences::Params> params() {
    Kv_1_1::SmartPtr<LineCorrespondences::Params> p(new LineCorrespondences::Params);
    p->init(Kv_1_1::BaseNode::CREATE_NEW, nullptr);
    return Kv_1_1::SmartPtr<const LineCorrespondences::Params>(p);
}

// The recording owns the scans to which the detections point, so the two stay together. The
// seconds are the sum of the scan durations, not the length of the whole trajectory.
struct Run {
    std::unique_ptr<sim::Recording> recording;
    std::vector<std::shared_ptr<const LD::Result>> results;
    LineCorrespondencesBase::Detections detections;
    double seconds = 0.0;
};

// `laps` times around the corridor loop, standing 6 s at the start and the end.
const Run& corridorRun(int laps) {
    static std::map<int, std::unique_ptr<Run>> runs;
    // The reference is to the map's own entry: a new key starts as null, and the assignment below
    // fills the cache for later calls with the same laps.
    auto& run = runs[laps];
    if (run) return *run;
    run = std::make_unique<Run>();
    sim::SimulationConfig config = sim::corridorLoopLineSimulation();
    config.motion.pathEnd = config.motion.pathStart + 24.0 * laps;
    // The 12 s are the two stops, and each lap adds 51 s of motion. Two laps last 114 s, with
    // stops from 0 to 6 s and from 108 to 114 s.
    config.motion.duration = 12.0 + 51.0 * laps;
    config.motion.stops = {{0.0, 6.0}, {config.motion.duration - 6.0, 6.0}};
    run->recording = std::make_unique<sim::Recording>(config);
    const sim::Recording& rec = *run->recording;
    for (std::size_t i = 0; i < rec.scanCount(); ++i) {
        const sim::SimulatedScan& scan = rec.scan(i);
        auto scanner = std::make_shared<const LD::Result>(LD::detectLines(&scan));
        auto lidar = std::make_shared<const LD::Result>(
            LD::detectLines(scan.getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName)));
        run->detections.push_back({&scan, {{Device::Quibo, scanner}, {Device::Hokuyo, lidar}}});
        run->seconds += scan.geometry().scanDuration();
    }
    return *run;
}

int threadsOf(std::int64_t arg) {
    return arg > 0 ? static_cast<int>(arg) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void BM_GraphStagePerScan(benchmark::State& state) {
    const int threads = threadsOf(state.range(0));
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    const Run& run = corridorRun(1);
    // The second scan is used alone; at() throws if the run has fewer than two.
    const LineCorrespondencesBase::Detections one = {run.detections.at(1)};
    // The detection stores a pointer to a more general scan type. The cast back is valid because
    // corridorRun entered a SimulatedScan.
    const double seconds = static_cast<const sim::SimulatedScan*>(one[0].first)->geometry().scanDuration();
    std::size_t lines = 0;
    for (auto _ : state) {
        // Constructing the stage and its parameters falls inside the measured time here, whereas
        // BM_GraphStageLaps takes its own clock around run().
        GraphStage stage(one, run.recording->truth().trajectoryData(), params());
        stage.run();
        lines = stage.lineCount();
    }
    state.counters["threads"] = threads;
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["realTime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GraphStagePerScan)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The map outlives a single benchmark run, so that longer runs can find the one-lap time as their
// reference.
std::map<int, double> secondsPerLapRun;  // wall seconds per stage run, by laps (all threads)

void BM_GraphStageLaps(benchmark::State& state) {
    const int laps = static_cast<int>(state.range(0));
    const int threads = threadsOf(state.range(1));
    const Run& run = corridorRun(laps);
    // The limit is set after the run is fetched, so building it is not slowed down by a low thread
    // count.
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    std::size_t lines = 0;
    double total = 0.0;
    for (auto _ : state) {
        GraphStage stage(run.detections, run.recording->truth().trajectoryData(), params());
        // The clock starts after construction, so perRun and the figures derived from it cover the
        // graph stage alone.
        const auto start = std::chrono::steady_clock::now();
        stage.run();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        lines = stage.lineCount();
    }
    const double perRun = total / static_cast<double>(state.iterations());
    state.counters["laps"] = laps;
    state.counters["threads"] = threads;
    state.counters["scans"] = static_cast<double>(run.detections.size());
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["realTime"] = run.seconds / perRun;
    if (state.range(1) == 0) {
        secondsPerLapRun[laps] = perRun;
        // The exponent is 1 for linear and 2 for quadratic growth: if 1 lap takes 2 s and 4 laps
        // take 8 s, log(4) / log(4) = 1; with 32 s it is 2. One lap is excluded because log(1) is
        // 0, and count(1) keeps operator[] from inserting a zero reference.
        if (laps > 1 && secondsPerLapRun.count(1))
            state.counters["growthExponent"] = std::log(perRun / secondsPerLapRun[1]) / std::log(double(laps));
    }
}
// The one-lap case on all threads has to come before the longer ones, or they report no growth
// exponent.
BENCHMARK(BM_GraphStageLaps)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({4, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

// The line-correspondence stream on the room of the line-scanner preset: reading an object
// back (with the base-line rebuild over the workspace's scans) against recomputing it from
// the same detections, and the write and read throughput of the stream.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>

#include "ambula/lines/LineCorrespondences.h"
#include "sim/BundleScenario.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "sim/SensorSimulation.h"
#include "sim/WorkspaceScans.h"

namespace LD = Ux::Ambula::LinesDetection;
using Ux::Ambula::LineCorrespondences;
using Ux::Ambula::LineCorrespondencesBase;

namespace {

Kv_1_1::SmartPtr<const LineCorrespondences::Params> params() {
    Kv_1_1::SmartPtr<LineCorrespondences::Params> p(new LineCorrespondences::Params);
    p->init(Kv_1_1::BaseNode::CREATE_NEW, nullptr);
    return Kv_1_1::SmartPtr<const LineCorrespondences::Params>(p);
}

// Room takes nothing but the start trajectory from the scenario, so planes, spheres and the line
// LIDAR are switched off.
sim::BundleScenarioConfig scenarioConfig() {
    sim::BundleScenarioConfig config;
    config.planes = false;
    config.spheres = false;
    config.lineLidar = false;
    return config;
}

// Detections, start trajectory and the written object of the room, made once.
struct Room {
    Room() : recording(sim::smallRoomLineSimulation()), scenario(recording, scenarioConfig()) {
        for (std::size_t i = 0; i < recording.scanCount(); ++i) {
            const sim::SimulatedScan& scan = recording.scan(i);
            detections.push_back(
                {&scan,
                 {{Device::Quibo, std::make_shared<const LD::Result>(LD::detectLines(&scan))},
                  {Device::Hokuyo, std::make_shared<const LD::Result>(LD::detectLines(
                                       scan.getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName)))}}});
        }
        // Built from the same inputs as in BM_RecomputeFromDetections, so reading and recomputing
        // are compared on the same data.
        object =
            std::make_unique<LineCorrespondences>(detections, scenario.startTrajectory(), params(), nullptr, nullptr);
        std::ostringstream out;
        object->writeTo(out);
        // Kept in memory, so no file access enters the read times.
        stream = out.str();
    }
    // Declared first because the scenario is constructed from it and the detections point to its
    // scans. Members are destroyed in reverse order, so it also outlives both.
    sim::Recording recording;
    sim::BundleScenario scenario;
    LineCorrespondencesBase::Detections detections;
    std::unique_ptr<LineCorrespondences> object;
    std::string stream;
};

Room& room() {
    // Constructed at the first call, which the benchmarks make before their timed loops.
    static Room r;
    return r;
}

void BM_RecomputeFromDetections(benchmark::State& state) {
    Room& r = room();
    for (auto _ : state) {
        // The timed pass includes making the parameters and destroying the object, as it does in
        // BM_ReadFromStream.
        LineCorrespondences object(r.detections, r.scenario.startTrajectory(), params(), nullptr, nullptr);
        benchmark::DoNotOptimize(&object);
    }
}
BENCHMARK(BM_RecomputeFromDetections)->Unit(benchmark::kMillisecond);

void BM_ReadFromStream(benchmark::State& state) {
    Room& r = room();
    // Has to stay alive during the loop, because reading rebuilds the base lines from the
    // workspace's scans. Set up here, it is not timed.
    const sim::ScopedWorkspaceScans workspace(r.recording);
    for (auto _ : state) {
        // Reading consumes the stream, so each pass needs a new one; the copy of the string it
        // makes counts into the time.
        std::istringstream in(r.stream);
        LineCorrespondences object(in, params());
        benchmark::DoNotOptimize(&object);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(r.stream.size()));
    state.counters["stream_bytes"] = static_cast<double>(r.stream.size());
}
BENCHMARK(BM_ReadFromStream)->Unit(benchmark::kMillisecond);

void BM_WriteToStream(benchmark::State& state) {
    Room& r = room();
    for (auto _ : state) {
        // Starts empty in each pass, so the growth of the buffer is part of the time.
        std::ostringstream out;
        r.object->writeTo(out);
        benchmark::DoNotOptimize(out.tellp());
    }
    // The same object is written in each pass, so the size of the stream stored in Room serves as
    // the byte count.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(r.stream.size()));
}
BENCHMARK(BM_WriteToStream)->Unit(benchmark::kMicrosecond);

}  // namespace

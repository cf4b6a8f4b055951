// Line detection on the corridor run of the line-scanner preset: the line LIDAR's profiles
// (recorded at 40 Hz) and the scanner's column pairs (one pair per profile pair at the
// scanner's column rate), as real-time factors; with 1, 4 and all threads. And the unpacking
// of a packed normal against normalising a vector with Eigen.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <tbb/global_control.h>

#include "ambula/lines/LinesDetection.h"
#include "ambula/lines/Normal16.h"
#include "data/TimeConversion.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "sim/SensorSimulation.h"

namespace LD = Ux::Ambula::LinesDetection;

namespace {

// Two scans are simulated because the scan benchmark uses scan(1), the second one.
const sim::Recording& corridor() {
    static const sim::Recording recording([] {
        sim::SimulationConfig config = sim::corridorLoopLineSimulation();
        config.scanner.maxScans = 2;
        return config;
    }());
    return recording;
}

// hardware_concurrency() may return 0 when the number is unknown; the max() then still yields one
// thread.
int threadsOf(const benchmark::State& state) {
    return state.range(0) > 0 ? static_cast<int>(state.range(0))
                              : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Seconds of recording per profile map: 4 s of sweeps.
SensorData::TimeMap<mapping::RangefinderData> profileWindow(double seconds) {
    // The first entry is dereferenced below, so the sensor must be present and have at least one
    // profile.
    const auto& all = corridor().sensorData()->rangefinderSensors.at(sim::kLineLidarSensorName);
    SensorData::TimeMap<mapping::RangefinderData> window;
    // The window is counted from the first profile's time and excludes its end; at 40 Hz, 4 s hold
    // about 160 profiles. A shorter recording simply gives fewer.
    const long long end = all.begin()->first + TimeConversion::convertToIntegerTime(seconds);
    for (auto it = all.begin(); it != all.end() && it->first < end; ++it) window.insert(*it);
    return window;
}

// The profiles are copied into their window before the loop, so the time covers detection and the
// counting of lines.
void BM_DetectLinesInProfiles(benchmark::State& state) {
    const int threads = threadsOf(state);
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    const double seconds = 4.0;
    const auto profiles = profileWindow(seconds);
    std::size_t lines = 0;
    for (auto _ : state) {
        const LD::Result result = LD::detectLines(profiles);
        // The count restarts in each pass, so the counter shows the lines of one detection, not
        // the sum over the iterations.
        lines = 0;
        for (const auto& entry : result.lines) lines += entry.second.size();
        benchmark::DoNotOptimize(lines);
    }
    state.counters["threads"] = threads;
    state.counters["profiles"] = static_cast<double>(profiles.size());
    state.counters["lines"] = static_cast<double>(lines);
    // Recorded seconds processed per second of wall time.
    state.counters["realTime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DetectLinesInProfiles)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// This measures the overload that takes a whole scan, with the scan's own duration as the recorded
// time.
void BM_DetectLinesInScan(benchmark::State& state) {
    const int threads = threadsOf(state);
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    const sim::SimulatedScan& scan = corridor().scan(1);
    const double seconds = scan.geometry().scanDuration();
    std::size_t lines = 0;
    for (auto _ : state) {
        const LD::Result result = LD::detectLines(&scan);
        lines = 0;
        for (const auto& entry : result.lines) lines += entry.second.size();
        benchmark::DoNotOptimize(lines);
    }
    state.counters["threads"] = threads;
    // Two neighbouring columns make one profile pair, so there are half as many pairs as columns.
    state.counters["columnPairs"] = scan.geometry().columns() / 2;
    state.counters["lines"] = static_cast<double>(lines);
    // kIsRate only divides by the elapsed time, so the iterations are multiplied in here: a 4 s
    // scan detected 10 times in 2 s gives a factor of 20.
    state.counters["realTime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DetectLinesInScan)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three independent Gaussian components favour no direction, so the codes spread over the whole
// sphere. The fixed seed repeats them in every run.
std::vector<std::uint16_t> randomCodes() {
    std::mt19937_64 rng(16);
    std::normal_distribution<double> gauss;
    std::vector<std::uint16_t> codes;
    for (int i = 0; i < 4096; ++i)
        codes.push_back(Ux::Ambula::packNormal16(Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng))));
    return codes;
}

void BM_UnpackNormal16(benchmark::State& state) {
    const std::vector<std::uint16_t> codes = randomCodes();
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask works as a modulo because 4096 is a power of two: index 4096 wraps to 0. It
        // avoids a division, which would weigh heavily beside so short an operation.
        benchmark::DoNotOptimize(Ux::Ambula::unpackNormal16(codes[i++ & 4095]));
    }
}
BENCHMARK(BM_UnpackNormal16);

// The seed, the number of inputs and the masked index match BM_UnpackNormal16, so the two loops
// carry a similar overhead and their times can be compared.
void BM_EigenNormalized(benchmark::State& state) {
    std::mt19937_64 rng(16);
    std::normal_distribution<double> gauss;
    std::vector<Eigen::Vector3d> vectors;
    for (int i = 0; i < 4096; ++i) vectors.emplace_back(gauss(rng), gauss(rng), gauss(rng));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vectors[i++ & 4095].normalized());
    }
}
BENCHMARK(BM_EigenNormalized);

}  // namespace

// Stop detection, IMU peak filter and trajectory comparison against the recording's real
// time.
//
// Counters: "realtime" is recorded seconds per second of wall time; the stop detector's
// "peak_bytes_per_point" is the most memory the detector held at once (its working data
// included) per range point of the window.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "ambula/trajectory/ImuDataProcessing.h"
#include "ambula/trajectory/StopDetector.h"
#include "ambula/trajectory/TrajectoryComparison.h"
#include "data/Trajectory.h"

// Heap accounting for the peak-memory counter: the global allocation functions are
// replaced by malloc and free with a byte count. GCC cannot see that the two pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};
void noteAllocation(void* p) {
    if (p == nullptr) return;
    const long long now = g_current.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
void noteRelease(void* p) {
    if (p != nullptr) g_current.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    noteAllocation(p);
    return p;
}
void operator delete(void* p) noexcept {
    noteRelease(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    noteRelease(p);
    std::free(p);
}

namespace {

const long long kTicks = 10000000LL;
const int kProfileRate = 40;
const std::size_t kBeams = 1081;

// Line-LIDAR profiles over `seconds`: the platform stands for the first 40 s and then for
// 20 s of every minute, and moves (ranges drift at 1 m/s) in between; 5 mm of noise.
std::shared_ptr<const SensorData> profiles(int seconds) {
    auto data = std::make_shared<SensorData>();
    auto& stream = data->rangefinderSensors["scan"];
    std::uint64_t state = 12345;
    const auto noise = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return 0.005 * (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * 3.46;
    };
    double travelled = 0.0;
    for (int k = 0; k < seconds * kProfileRate; ++k) {
        const double t = static_cast<double>(k) / kProfileRate;
        const bool standing = t < 40.0 || std::fmod(t, 60.0) < 20.0;
        if (!standing) travelled += 1.0 / kProfileRate;
        std::vector<mapping::TimedRangefinderPoint> points(kBeams);
        for (std::size_t p = 0; p < kBeams; ++p) {
            const double angle = -2.356 + 4.712 * static_cast<double>(p) / (kBeams - 1);
            const double range = 3.0 + 2.0 * std::abs(std::sin(3.0 * angle + travelled)) + noise();
            points[p].position = mapping::Vector3<float>(static_cast<float>(range * std::cos(angle)),
                                                         static_cast<float>(range * std::sin(angle)), 0.0f);
        }
        const long long time = 10000 * kTicks + k * (kTicks / kProfileRate);
        stream[time] = std::make_shared<const mapping::RangefinderData>(mapping::Time(time * 1e-7),
                                                                        mapping::Vector3<double>(), std::move(points));
    }
    return data;
}

void BM_StopDetector(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const auto data = profiles(seconds);
    AnchorSections known;
    known.insertSection({10000 * kTicks, 10000 * kTicks + 40 * kTicks});
    long long peak = 0;
    for (auto _ : state) {
        const long long before = g_current.load();
        g_peak.store(before);
        const Ux::Ambula::StopDetector detector(data, TimeWindow(), known);
        benchmark::DoNotOptimize(&detector);
        peak = std::max(peak, g_peak.load() - before);
    }
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(seconds) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["peak_bytes_per_point"] =
        static_cast<double>(peak) / (static_cast<double>(seconds) * kProfileRate * kBeams);
}
// 1, 2 and 4 minutes: the cost grows linearly with the duration, so the real-time factor of
// a 30-minute recording is the one measured here (its records alone would take 3 GB).
BENCHMARK(BM_StopDetector)->Arg(60)->Arg(120)->Arg(240)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeakFilterImu(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    Ux::Ambula::ImuDataProcessing::ImuMap samples;
    for (int k = 0; k < seconds * 200; ++k) {
        const double t = k / 200.0;
        samples[10000 * kTicks + k * (kTicks / 200)] = std::make_shared<const mapping::ImuData>(
            mapping::Time(10000.0 + t), mapping::Vector3<double>(0.1 * std::sin(t), 0.0, 9.81 + 0.05 * std::sin(7 * t)),
            mapping::Vector3<double>(0.0, 0.01 * std::cos(3 * t), 0.2 * std::sin(0.5 * t)));
    }
    for (auto _ : state) {
        auto filtered = Ux::Ambula::ImuDataProcessing::peakFilterIMUData(samples);
        benchmark::DoNotOptimize(filtered.size());
    }
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(seconds) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeakFilterImu)->Arg(3600)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<TrajectoryNode> helix(double seconds, double phase) {
    std::vector<TrajectoryNode> nodes;
    for (double t = 0.0; t <= seconds; t += 0.05) {
        const Eigen::Quaterniond q(Eigen::AngleAxisd(0.1 * t + phase, Eigen::Vector3d::UnitZ()));
        nodes.emplace_back(
            t, TrafoT<double>(Eigen::Vector3d(10 * std::cos(0.1 * t), 10 * std::sin(0.1 * t), 0.01 * t), q, true),
            TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true);
    }
    return nodes;
}

void BM_CompareTrajectories(benchmark::State& state) {
    const Ux::Ambula::TrajectoryComparator comparator{Trajectory(helix(3600, 0.0)), Trajectory(helix(3600, 0.001))};
    const int mode = static_cast<int>(state.range(0));
    long long samples = 0;
    for (auto _ : state) {
        const auto result = comparator.compare(mapping::Duration(0.01), mode);
        benchmark::DoNotOptimize(result.maxRotationDifference);
        samples += 360001;
    }
    state.counters["samples"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CompareTrajectories)->Arg(2)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Rays per second of the synthetic rig's sensors, so that benchmarks built on the simulator
// know what share of their time it takes. Scans and sweeps are simulated on all cores
// (TBB); the single-ray figures are one thread, with and without the bounding-volume
// hierarchy.

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include <tbb/task_arena.h>

#include "sim/Presets.h"
#include "sim/SensorSimulation.h"

namespace {

const sim::ScenePreset& corridor() {
    static const sim::ScenePreset preset = sim::corridorLoop();
    return preset;
}
const sim::ScenePreset& room() {
    static const sim::ScenePreset preset = sim::smallRoom();
    return preset;
}

// One scan of profiles x rows pixels, taken while the platform drives through the corridor.
void BM_ScannerScan(benchmark::State& state) {
    const sim::PlatformMotion motion(corridor().motion);
    sim::ScannerConfig config;
    config.profilesPerScan = static_cast<int>(state.range(0));
    config.rows = static_cast<int>(state.range(1));
    config.mirrorRate = config.profilesPerScan / 10.0;  // a 10 s head turn
    const sim::Clock clock(1000.0);
    const sim::ScannerGeometry geometry(config, clock.ticks(8.0));
    const sim::RigConfig rig;
    for (auto _ : state) {
        sim::SimulatedScan::Pixels pixels =
            sim::simulateScanPixels(corridor().scene, motion, rig, geometry, clock, 1, 0);
        benchmark::DoNotOptimize(pixels.ranges.data());
    }
    const double rays = 2.0 * config.profilesPerScan * config.rows;
    state.counters["rays/s"] =
        benchmark::Counter(rays * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScannerScan)
    ->Args({60, 40})
    ->Args({250, 160})
    ->Args({1000, 500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same on one thread.
void BM_ScannerScanOneThread(benchmark::State& state) {
    tbb::task_arena one(1);
    one.execute([&] { BM_ScannerScan(state); });
}
BENCHMARK(BM_ScannerScanOneThread)->Args({250, 160})->Unit(benchmark::kMillisecond)->UseRealTime();

// The platform pose at a time: every scanner pixel needs one.
void BM_PlatformPose(benchmark::State& state) {
    const sim::PlatformMotion motion(corridor().motion);
    double t = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(motion.pose(t).translation.x());
        t = t > 60.0 ? 0.0 : t + 0.0013;
    }
}
BENCHMARK(BM_PlatformPose);

// Line-LIDAR sweeps (1081 beams) of `seconds` of driving at 40 Hz.
void BM_LineLidarSweeps(benchmark::State& state) {
    sim::MotionConfig motionConfig = corridor().motion;
    motionConfig.duration = static_cast<double>(state.range(0));
    motionConfig.stops.clear();
    motionConfig.pathEnd = motionConfig.pathStart + 0.5 * motionConfig.duration;
    const sim::PlatformMotion motion(motionConfig);
    const sim::LineLidarConfig config;
    const sim::Clock clock(1000.0);
    std::size_t beams = 0;
    for (auto _ : state) {
        const sim::LineLidarRecording recording =
            sim::simulateLineLidar(corridor().scene, motion, sim::RigConfig(), config, clock, 1);
        beams = recording.sweeps.size() * static_cast<std::size_t>(config.beams);
        benchmark::DoNotOptimize(recording.sweeps.size());
    }
    state.counters["rays/s"] =
        benchmark::Counter(static_cast<double>(beams * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LineLidarSweeps)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 40 m floor with a field of n x n pillars and n x n spheres: a scene that needs the
// hierarchy.
const sim::Scene& forest(int n) {
    static std::map<int, sim::Scene> scenes;
    auto it = scenes.find(n);
    if (it != scenes.end()) return it->second;
    sim::Scene scene;
    scene.addPlane(sim::Rectangle::fromCorner({0, 0, 0}, {40, 0, 0}, {0, 40, 0}), sim::Appearance::intensity(1200));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double x = 40.0 * (i + 0.5) / n, y = 40.0 * (j + 0.5) / n;
            sim::Cylinder c;
            c.base = Eigen::Vector3d(x, y, 0.0);
            c.radius = 0.1;
            c.height = 2.0;
            scene.addPillar(c, sim::Appearance::intensity(1900));
            scene.addSphere(sim::Sphere{Eigen::Vector3d(x + 0.3, y, 1.2), 0.1}, sim::Appearance::intensity(3600));
        }
    return scenes.emplace(n, std::move(scene)).first->second;
}

// Single rays in random directions from points in a scene, one thread: argument 0 the
// room, 1 the corridor, n > 1 a forest of n x n pillars and n x n spheres.
template <bool exhaustive>
void BM_CastRay(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const sim::Scene& scene = kind > 1 ? forest(kind) : (kind == 1 ? corridor().scene : room().scene);
    const sim::PlatformMotion motion(kind >= 1 ? corridor().motion : room().motion);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0), t(0.0, motion.duration());
    std::vector<Eigen::Vector3d> origins, directions;
    for (int i = 0; i < 4096; ++i) {
        if (kind > 1) {
            origins.emplace_back(20.0 + 10.0 * u(rng), 20.0 + 10.0 * u(rng), 1.0);
        } else {
            origins.push_back(motion.pose(t(rng)).translation + Eigen::Vector3d(0, 0, 0.45));
        }
        directions.push_back(Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized());
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const sim::RayHit hit = exhaustive ? scene.castRayExhaustive(origins[i], directions[i], 30.0, 80.0)
                                           : scene.castRay(origins[i], directions[i], 30.0, 80.0);
        benchmark::DoNotOptimize(hit.distance);
        i = (i + 1) % origins.size();
    }
    state.counters["surfaces"] = static_cast<double>(scene.size());
    state.counters["rays/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_CastRay, false)->ArgName("scene")->Arg(0)->Arg(1)->Arg(10)->Arg(30);
BENCHMARK_TEMPLATE(BM_CastRay, true)->ArgName("scene")->Arg(0)->Arg(1)->Arg(10)->Arg(30);

}  // namespace

// Scan analysis: circle extraction against the scanner's pixel rate, sphere detection among
// 10^3 .. 10^5 circles against all-pairs linking, the local scan points filter, and the
// reflectance smoother; one thread and all where the work is parallel.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "ambula/scananalysis/Circle3Detection.h"
#include "ambula/scananalysis/DetectSpheresInCircles.h"
#include "ambula/scananalysis/LocalScanPointsFilter.h"
#include "ambula/scananalysis/ReflSmoother.h"
#include "data/AmbulaOptions.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

using namespace Ux::Ambula;

// Each benchmark makes its main input before the timed loop: simulated scans, scattered circles, a
// voxel grid or random points. Two recordings are function-local statics, built by the first
// benchmark that asks for them and reused afterwards. Where an argument sets the thread count, 0
// stands for TBB's default concurrency and another value is taken as it is. Counters set after the
// loop turn the work of one pass into rates.
int threadsOf(const benchmark::State& state) {
    return state.range(0) == 0 ? tbb::info::default_concurrency() : static_cast<int>(state.range(0));
}

// Shared by BM_ExtractCircles3 and BM_DetectSpheres. maxScans must stay at 2 or more, because
// BM_ExtractCircles3 reads scan(1).
sim::Recording& sphereRecording() {
    static sim::Recording rec([] {
        sim::SimulationConfig config = sim::sphereTargetSimulation();
        config.scanner.maxScans = 2;
        return config;
    }());
    return rec;
}

// Pixels per second of one moving scan; the scanner records rows x 2 x mirror rate pixels a second.
void BM_ExtractCircles3(benchmark::State& state) {
    const sim::SimulatedScan& scan = sphereRecording().scan(1);
    const auto interf = scan.getScanDataInterf();
    const auto all =
        Kv_1_1::makeSmart<Ux::RectSelection>(interf, 0, 0, interf->getColumnCount(), interf->getRowCount());
    // The limit holds only while this object lives, so it has to stay in scope over the whole
    // loop.
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, threadsOf(state));
    std::size_t circles = 0;
    for (auto _ : state) circles = extractCircles3(all, 0.1, true, nullptr, nullptr).size();
    const double pixels = double(interf->getColumnCount()) * interf->getRowCount();
    const double scannerRate = scan.geometry().rows() * 2.0 * scan.geometry().config().mirrorRate;
    // The library multiplies this value by the number of passes and divides by the elapsed time,
    // so one pass's pixels are enough.
    state.counters["pixels/s"] = benchmark::Counter(pixels, benchmark::Counter::kIsIterationInvariantRate);
    // Above 1 the extraction outpaces the scanner: 48000 pixels per second against a scannerRate
    // of 24000 give 2.
    state.counters["x_realtime"] =
        benchmark::Counter(pixels / scannerRate, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["circles"] = double(circles);
    state.counters["threads"] = threadsOf(state);
}
// Wall time is needed because the default CPU time counts the main thread alone, not the TBB
// workers.
BENCHMARK(BM_ExtractCircles3)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// n circles scattered over a 100 m cube, on an identity trajectory.
struct Circles {
    TrajectoryData data;
    DetectSpheresInCircles::CircleMap map;
    explicit Circles(int n) {
        // Eleven nodes at 0 to 10 s, so the circles' common time of 5 s lies inside the
        // trajectory.
        for (int k = 0; k <= 10; ++k) {
            TrajectoryNode node;
            node.time = k;
            data.nodes.push_back(node);
        }
        data.deviceTrafos[Device::Quibo] = TrafoT<double>::identity();
        // The fixed seed gives BM_ClusterCircles and BM_AllPairsLinking the same circles for the
        // same n, which makes their times comparable.
        std::mt19937 random(1);
        std::uniform_real_distribution<float> u(0.0f, 100.0f);
        // The key is a made-up, non-null address with no scan behind it: it only groups the
        // circles and must not be dereferenced.
        std::vector<Circle3<float, Info>>& list = map[reinterpret_cast<const IMobileScanData*>(0x10)];
        for (int i = 0; i < n; ++i) {
            Circle3<float, Info> c(Eigen::Vector3f(u(random), u(random), u(random)), Eigen::Vector3f::UnitY(), 0.08f);
            c.info.time = TimeConversion::convertToIntegerTime(5.0);
            list.push_back(c);
        }
    }
};

void BM_ClusterCircles(benchmark::State& state) {
    const Circles circles(static_cast<int>(state.range(0)));
    const DetectSpheresInCircles detector(circles.map, circles.data, false);
    for (auto _ : state) benchmark::DoNotOptimize(detector.clusterCircles(0.2).size());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ClusterCircles)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

// The baseline: every pair tested.
void BM_AllPairsLinking(benchmark::State& state) {
    const Circles circles(static_cast<int>(state.range(0)));
    const auto& list = circles.map.begin()->second;
    for (auto _ : state) {
        std::size_t edges = 0;
        // Each pair is tested once, as j stays below i: 1000 circles take 1000 * 999 / 2 = 499500
        // tests. Squared distances spare the square root, so the bound 0.04 is the square of the
        // 0.2 passed to clusterCircles.
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = 0; j < i; ++j) edges += (list[i].center - list[j].center).squaredNorm() < 0.04f;
        benchmark::DoNotOptimize(edges);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AllPairsLinking)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

// Sphere detection on the circles of two scans of the sphere preset: clusters, fits, spheres.
void BM_DetectSpheres(benchmark::State& state) {
    sim::Recording& rec = sphereRecording();
    DetectSpheresInCircles::CircleMap circles;
    for (std::size_t i = 0; i < rec.scanCount(); ++i) {
        const auto interf = rec.scan(i).getScanDataInterf();
        const auto all =
            Kv_1_1::makeSmart<Ux::RectSelection>(interf, 0, 0, interf->getColumnCount(), interf->getRowCount());
        circles[&rec.scan(i)] = extractCircles3(all, 0.1, true, nullptr, nullptr);
    }
    std::size_t spheres = 0;
    for (auto _ : state) {
        // detectSpheres leaves its result in the detector, so a new one each pass keeps earlier
        // spheres out of the count; its construction is timed too.
        DetectSpheresInCircles detector(circles, rec.truth().trajectoryData(), false);
        detector.detectSpheres(0.1, true);
        spheres = detector.getSpheresData().size();
    }
    state.counters["spheres"] = double(spheres);
    state.counters["spheres/s"] = benchmark::Counter(double(spheres), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DetectSpheres)->Unit(benchmark::kMillisecond);

// The filter file of a million voxels: write and read, megabytes per second.
void BM_LocalFilterFile(benchmark::State& state) {
    LocalScanPointsFilter::Grid grid(Eigen::Vector3f::Zero(), 0.05);
    // Splits i into three base-100 digits shifted by -50, so the million keys are distinct and
    // fill -50 to 49 on each axis. For i = 123456 the digits are 56, 34 and 12, which gives voxel
    // (6, -16, -38).
    for (int i = 0; i < 1000000; ++i)
        grid.voxels[Kv_1_1::Vec3d<int>(i % 100 - 50, (i / 100) % 100 - 50, i / 10000 - 50)] = 1;
    const LocalScanPointsFilter filter(grid, TrafoT<double>::identity());
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new stream each pass starts empty; str() below copies the content without moving the
        // read position, so read still begins at the first byte.
        std::stringstream stream;
        filter.write(stream);
        bytes = stream.str().size();
        benchmark::DoNotOptimize(LocalScanPointsFilter::read(stream).get());
    }
    // The bytes count once per pass, although the time covers both writing and reading.
    state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LocalFilterFile)->Unit(benchmark::kMillisecond);

sim::Recording& platformRecording() {
    static sim::Recording rec([] {
        sim::SimulationConfig config = sim::platformPartsSimulation();
        config.scanner.maxScans = 2;
        return config;
    }());
    return rec;
}

// Argument 1 draws points inside the builder's box of -1 to 1, any other value points outside it.
void BM_LocalFilterAddPoint(benchmark::State& state) {
    const bool inside = state.range(0) == 1;
    std::mt19937 random(2);
    std::uniform_real_distribution<float> u(inside ? -0.9f : -8.0f, inside ? 0.9f : 8.0f);
    std::vector<Kv_1_1::Vec3d<float>> points(100000);
    for (auto& p : points) {
        p = {u(random), u(random), u(random)};
        // Moves x from -1.5..1.5 to 1.5..4.5, beyond the box's limit of 1 whatever y and z are:
        // -0.5 becomes 2.5.
        if (!inside && std::abs(p.x) < 1.5f) p.x += 3.0f;
    }
    for (auto _ : state) {
        // A fresh builder each pass keeps voxels of the pass before out of the hit grid.
        LocalScanPointsFilterBuilder builder(
            0.05, Eigen::AlignedBox<float, 3>(Eigen::Vector3f(-1, -1, -1), Eigen::Vector3f(1, 1, 1)));
        for (const auto& p : points) builder.addPoint(p);
        benchmark::DoNotOptimize(builder.getHitGrid().voxels.size());
    }
    state.counters["points/s"] =
        benchmark::Counter(double(points.size()), benchmark::Counter::kIsIterationInvariantRate);
}
// Here the argument picks inside or outside, not a thread count.
BENCHMARK(BM_LocalFilterAddPoint)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_LocalFilterGetLocalPoints(benchmark::State& state) {
    const sim::SimulatedScan& scan = platformRecording().scan(0);
    LocalScanPointsFilterBuilder builder(
        0.05, Eigen::AlignedBox<float, 3>(Eigen::Vector3f(-1, -1, -0.8f), Eigen::Vector3f(1, 1, 0.6f)));
    for (int c = 0; c < scan.geometry().columns(); ++c)
        for (int r = 0; r < scan.geometry().rows(); ++r) {
            const ScanPointRecord p = scan.getLocalPoint(r, c);
            if (p.hasPoint()) builder.addPoint(p.position);
        }
    // Built before the thread limit and the loop, so only getLocalPoints is timed.
    const LocalScanPointsFilter filter = builder.build(TrafoT<double>::identity());
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, threadsOf(state));
    for (auto _ : state) benchmark::DoNotOptimize(filter.getLocalPoints(&scan).size());
    const double pixels = double(scan.geometry().columns()) * scan.geometry().rows();
    const double scannerRate = scan.geometry().rows() * 2.0 * scan.geometry().config().mirrorRate;
    state.counters["pixels/s"] = benchmark::Counter(pixels, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["x_realtime"] =
        benchmark::Counter(pixels / scannerRate, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = threadsOf(state);
}
BENCHMARK(BM_LocalFilterGetLocalPoints)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The smoother over n scans of the room: write the images and apply them.
void BM_ReflSmoother(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // Kept across calls, so each n is simulated once even if the library calls this function
    // repeatedly for it.
    static std::map<int, std::unique_ptr<sim::Recording>> recordings;
    auto& rec = recordings[n];
    if (!rec) {
        sim::SimulationConfig config = sim::smallRoomSimulation();
        config.scanner.rows = 200;
        // Grows with n but never falls below 60: n = 1 would give 15 and is raised to 60, n = 4
        // gives 60, n = 16 gives 240.
        config.scanner.mirrorRate = 60.0 * n / 4.0 > 60.0 ? 60.0 * n / 4.0 : 60.0;
        config.scanner.maxScans = n;
        rec = std::make_unique<sim::Recording>(config);
    }
    const Trajectory trajectory = rec->truth().trajectoryData().buildTrajectoryFromTrajectoryNodes(Device::Quibo);
    std::vector<IMobileScanData*> scans;
    double pixels = 0;
    for (std::size_t i = 0; i < rec->scanCount(); ++i) {
        scans.push_back(&rec->scan(i));
        pixels += double(rec->scan(i).geometry().rows()) * rec->scan(i).geometry().columns();
    }
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "ambula-bench-refl";
    std::filesystem::create_directories(folder);
    const auto directory = Kv_1_1::SmartPtr<const Kv_1_1::Directory>(
        Kv_1_1::Directory::fromString(Kv_1_1::String(folder.wstring())).get());
    // Time per step of the run, from the progress marks 10 (subscans), 40 (grids), 70 (statistics),
    // 80 (targets) and 100 (balancing); then writing the files and applying them.
    struct Steps : IProgress {
        // Time zero for the marks and also for written and applied below, so they can be
        // subtracted from each other.
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        double value = 0.0;
        std::vector<std::pair<double, double>> marks;  // (progress, ms)
        void setProgress(double p) override { mark(value = p); }
        void addProgress(double p) override { mark(value += p); }
        void mark(double p) {
            marks.emplace_back(
                p, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        // Time at which progress first reached p. The tolerance accepts summed increments that end
        // just short, such as 39.9999999 for 40. If p was never reached, the last mark stands in;
        // without marks the result is 0.
        double at(double p) const {
            for (const auto& [v, ms] : marks)
                if (v >= p - 1e-6) return ms;
            return marks.empty() ? 0.0 : marks.back().second;
        }
    };
    std::shared_ptr<Steps> steps;
    double written = 0.0, applied = 0.0;
    for (auto _ : state) {
        steps = std::make_shared<Steps>();
        ReflSmoother::writeCompensationImages(scans, trajectory, directory, steps, nullptr);
        written = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - steps->start).count();
        // The images have to be written first, as applyCompensation is given the same directory.
        for (IMobileScanData* scan : scans) ReflSmoother::applyCompensation(scan, directory);
        applied = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - steps->start).count();
    }
    double previous = 0.0;
    const char* names[] = {"ms_subscans", "ms_grids", "ms_statistics", "ms_targets", "ms_balancing"};
    const double marks[] = {10.0, 40.0, 70.0, 80.0, 100.0};
    for (int i = 0; i < 5; ++i) {
        // Marks count from the start, so each step is the difference from the one before: marks at
        // 5, 20 and 30 ms give 5, 15 and 10 ms.
        const double t = steps->at(marks[i]);
        state.counters[names[i]] = t - previous;
        previous = t;
    }
    // previous now holds the time of the 100 mark; what writeCompensationImages spent after it
    // counts as files.
    state.counters["ms_files"] = written - previous;
    state.counters["ms_apply"] = applied - written;
    std::filesystem::remove_all(folder);
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB, hence the division. The peak never falls, so earlier
    // benchmarks in the same process can set it.
    state.counters["peakRSS_MB"] = double(usage.ru_maxrss) / 1024.0;  // of the whole process so far
    state.counters["scans"] = double(scans.size());
    state.counters["pixels/s"] = benchmark::Counter(pixels, benchmark::Counter::kIsIterationInvariantRate);
    state.SetComplexityN(static_cast<long>(scans.size()));
}
BENCHMARK(BM_ReflSmoother)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

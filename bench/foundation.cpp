// Foundation costs that scale with scan size: voxel-grid insertion (serial and concurrent),
// segment traversal, and the exact-value statistics.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "ambula/foundation/StatisticVal.h"
#include "ambula/foundation/VoxelGrid.h"

namespace {

using Key = Kv_1_1::Vec3d<int>;
using Vector3f = Eigen::Matrix<float, 3, 1>;
using Grid = Ux::VoxelGrid<unsigned int, Vector3f, std::unordered_map<Key, unsigned int>>;
using ConcurrentGrid = Ux::VoxelGrid<unsigned int, Vector3f, tbb::concurrent_unordered_map<Key, unsigned int>>;

constexpr std::size_t kPoints = 1000000;

// Points scattered around the scanner like a scan of a room-sized scene (sigma 5 m).
const std::vector<Vector3f>& scanPoints() {
    // Filled once, on first use, from a fixed seed, so the serial and concurrent benchmarks insert
    // the same points and the generation stays out of their loops.
    static const std::vector<Vector3f> points = [] {
        std::mt19937 random(1110);
        std::normal_distribution<float> coordinate(0.0f, 5.0f);
        std::vector<Vector3f> p(kPoints);
        for (Vector3f& v : p) v = Vector3f(coordinate(random), coordinate(random), coordinate(random));
        return p;
    }();
    return points;
}

void BM_VoxelGridInsertSerial(benchmark::State& state) {
    const auto& points = scanPoints();
    for (auto _ : state) {
        // A new grid for each iteration; with a kept one, later rounds would find their voxels
        // already present and measure lookups instead of insertions.
        Grid grid(Vector3f::Zero(), 0.25);
        // emplace leaves an existing entry alone, so further points in a voxel change nothing and
        // the map ends with one entry per occupied voxel.
        for (const Vector3f& p : points) grid.voxels.emplace(grid.voxelKey(p), 1u);
        benchmark::DoNotOptimize(grid.voxels.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
}
BENCHMARK(BM_VoxelGridInsertSerial)->Unit(benchmark::kMillisecond);

void BM_VoxelGridInsertConcurrent(benchmark::State& state) {
    const auto& points = scanPoints();
    const auto threads = static_cast<std::size_t>(state.range(0));
    // Caps the parallelism for the rest of the function. The run with 1 thread shows what the
    // concurrent map costs by itself, compared with the serial benchmark.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    for (auto _ : state) {
        ConcurrentGrid grid(Vector3f::Zero(), 0.25);
        // The TBB map accepts simultaneous emplace calls, so the loop needs no lock. When two
        // threads reach the same voxel, one insertion wins; both carry the value 1, so the order
        // doesn't matter.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.size()),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t i = range.begin(); i != range.end(); ++i)
                                  grid.voxels.emplace(grid.voxelKey(points[i]), 1u);
                          });
        benchmark::DoNotOptimize(grid.voxels.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
    state.counters["threads"] = static_cast<double>(threads);
}
// hardware_concurrency may return 0 when the number is unknown, hence the minimum of 1. Real time
// is used because CPU time of the main thread would miss the work of the others.
BENCHMARK(BM_VoxelGridInsertConcurrent)
    ->Arg(1)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Rays of a given length (in centimetres) from random starts in random directions.
void BM_TraverseVoxels(benchmark::State& state) {
    // An argument of 50 is 0.5 m, two voxel edges of 0.25 m; 2000 is 20 m.
    const float length = static_cast<float>(state.range(0)) / 100.0f;
    std::mt19937 random(1101);
    std::normal_distribution<float> direction(0.0f, 1.0f);
    std::uniform_real_distribution<float> start(-10.0f, 10.0f);
    std::vector<std::pair<Vector3f, Vector3f>> rays(4096);
    for (auto& [from, to] : rays) {
        from = Vector3f(start(random), start(random), start(random));
        // Normalising three independent Gaussian values gives directions spread evenly over the
        // sphere, and the factor then sets the exact length.
        to = from + length * Vector3f(direction(random), direction(random), direction(random)).normalized();
    }
    std::size_t voxels = 0;
    // Wrapped once before the loop, so creating the std::function isn't timed with each ray.
    const std::function<bool(const Key&)> visit = [&voxels](const Key&) {
        ++voxels;
        return true;
    };
    std::size_t next = 0;
    for (auto _ : state) {
        // Starts over after the 4096 prepared rays, so the index stays in range for any number of
        // iterations.
        const auto& [from, to] = rays[next++ % rays.size()];
        benchmark::DoNotOptimize(Ux::traverseVoxels(from, to, Vector3f::Zero(), 0.25, visit));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // The count runs over all iterations, so this is a mean: 8000 visits in 1000 iterations are 8
    // voxels per ray.
    state.counters["voxels/ray"] = static_cast<double>(voxels) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TraverseVoxels)->Arg(50)->Arg(200)->Arg(500)->Arg(2000);

// Distinct doubles like the per-node changes of a bundle adjustment.
std::vector<double> changes(std::size_t n) {
    // The fixed seed gives both statistics benchmarks the same values for the same n, which their
    // comparison relies on.
    std::mt19937 random(1109);
    std::lognormal_distribution<double> change(-6.0, 1.5);
    std::vector<double> values(n);
    for (double& v : values) v = change(random);
    return values;
}

// add + calculate; compare with BM_SortReference, the floor of any exact quantile.
void BM_StatisticValLimitsSet(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> values = changes(n);
    for (auto _ : state) {
        Ux::StatisticValLimitsSet<double> s(0, 0, 0, 0, 0);
        for (double v : values) s.add(v);
        // Runs after the last add and before the quantile is read; both steps belong to the
        // measured time.
        s.calculate();
        benchmark::DoNotOptimize(s.getQuantile(0.9));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    // Supplies the n for the N log N fit requested at registration, over the sizes 10000, 100000
    // and 1000000.
    state.SetComplexityN(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_StatisticValLimitsSet)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

void BM_SortReference(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> values = changes(n);
    for (auto _ : state) {
        // Sorting works in place, so each iteration needs an unsorted copy; otherwise later rounds
        // would sort data already in order. The copy is timed as well.
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        // The element at nine tenths of the sorted values, index 9000 for 10000, corresponds to
        // the 0.9 quantile asked for above.
        benchmark::DoNotOptimize(sorted[n * 9 / 10]);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SortReference)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

}  // namespace

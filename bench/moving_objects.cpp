// Moving objects filter, first stage: pixel-ray lookups of a scan (construction, queries)
// and the range-data misses image of the line LIDAR's sweeps.
//
// Misses image: sweeps per second of the counting pass, each footprint drawn inside its own
// bounds against the full-size scratch drawing, on the corridor preset and on a site 16 times
// its area built of 4 x 4 copies of it (walls limit what a sweep sees, so footprints keep
// their size while the grid grows). The line LIDAR records 40 sweeps per second.
#include <benchmark/benchmark.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_reduce.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "ambula/scananalysis/PixelRayLookup.h"
#include "ambula/scananalysis/RangeDataMisses.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

using Ux::Ambula::GroundGrid;
using Ux::Ambula::MovingObjectsFilter;
using Ux::Ambula::ScanPixelRayLookup;
using Ux::Ambula::SweepFootprints;

// site() lays out its grid with these values and BM_MissesImageCorridor counts with them, so grid
// and counting agree.
MovingObjectsFilter::Settings sharedSettings() {
    MovingObjectsFilter::Settings s;
    s.cellSize = 0.2;
    s.margin = 2.0;
    s.missRatioThreshold = 0.6;
    s.minMissCount = 5;
    s.hitLineThickness = 1;
    return s;
}

// Simulated once and shared: the lookup benchmarks use its scan 0, the misses benchmarks its line
// LIDAR sweeps and true trajectory.
const sim::Recording& corridorWithOneScan() {
    static const sim::Recording recording([] {
        sim::SimulationConfig config = sim::corridorLoopSimulation();
        config.scanner.maxScans = 1;
        return config;
    }());
    return recording;
}

int threadsOf(const benchmark::State& state) {
    return state.range(0) > 0 ? static_cast<int>(state.range(0))
                              : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void BM_LookupConstruction(benchmark::State& state) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threadsOf(state));
    const IMobileScanData* scan = &corridorWithOneScan().scan(0);
    for (auto _ : state) {
        const ScanPixelRayLookup lookup(scan, TrafoT<float>());
        benchmark::DoNotOptimize(lookup.sizeCols());
    }
    // Builds one more lookup after the loop just to read its column count, so this is not timed.
    state.counters["columns"] = ScanPixelRayLookup(scan, TrafoT<float>()).sizeCols();
}
BENCHMARK(BM_LookupConstruction)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes every third column and row, about one pixel in nine, and drops rays without a point. For
// example, 900 columns and 300 rows give 300 x 100 = 30,000 candidates instead of 270,000.
const std::vector<Eigen::Vector3f>& queryPoints() {
    static const std::vector<Eigen::Vector3f> points = [] {
        const sim::SimulatedScan& scan = corridorWithOneScan().scan(0);
        std::vector<Eigen::Vector3f> all;
        for (int c = 0; c < scan.geometry().columns(); c += 3)
            for (int r = 0; r < scan.geometry().rows(); r += 3) {
                const ScanPointRecord record = scan.getRayPoint(r, c, nullptr);
                if (record.hasPoint()) all.emplace_back(record.position.x, record.position.y, record.position.z);
            }
        return all;
    }();
    return points;
}

void BM_FindIntersectingColRows(benchmark::State& state) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threadsOf(state));
    // Built once before the loop, so the queries are timed without the construction.
    const ScanPixelRayLookup lookup(&corridorWithOneScan().scan(0), TrafoT<float>());
    const std::vector<Eigen::Vector3f>& points = queryPoints();
    for (auto _ : state) {
        // Sums the number of matches, so that the lookups have a used result. Ranges of 64 points
        // or fewer are not split further. The body adds to the n it receives instead of starting
        // at 0, because TBB may pass in the sum of a preceding range.
        const std::size_t found = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, points.size(), 64), std::size_t(0),
            [&](const tbb::blocked_range<std::size_t>& r, std::size_t n) {
                for (std::size_t i = r.begin(); i != r.end(); ++i)
                    n += lookup.findIntersectingColRows(points[i]).size();
                return n;
            },
            [](std::size_t a, std::size_t b) { return a + b; });
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(points.size()));
}
BENCHMARK(BM_FindIntersectingColRows)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Site {
    GroundGrid grid;
    SweepFootprints footprints;
};

// The corridor's footprints, and tiles x tiles copies of them side by side on a grid that
// many times wider and taller.
const Site& site(int tiles) {
    // Sites are cached by tile count. Map nodes stay in place when others are inserted, so
    // references returned earlier remain valid.
    static std::map<int, Site> sites;
    auto it = sites.find(tiles);
    if (it != sites.end()) return it->second;
    const sim::Recording& recording = corridorWithOneScan();
    const Trajectory trajectory = recording.truth().registeredScannerTrajectory();
    MovingObjectsFilter::LineScans sweeps;
    for (const auto& [time, record] : recording.sensorData()->rangefinderSensors.at("scan"))
        sweeps.emplace(time, record);
    // The extreme start values make the first sample replace all four bounds. The box covers the
    // scanner's path at one position per second.
    double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
    for (double t = trajectory.getStartTime(); t < trajectory.getStopTime(); t += 1.0) {
        const Eigen::Vector3d p = trajectory.sample(t).translation;
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    const GroundGrid tile = GroundGrid::around(minX, maxX, minY, maxY, sharedSettings());
    const SweepFootprints one =
        Ux::Ambula::sweepFootprints(sweeps, recording.truth().deviceTrafo(Device::Quibo).inverse(),
                                    Eigen::Quaterniond::Identity(), trajectory, tile, nullptr, nullptr);
    Site s;
    s.grid = tile;
    // Only the extent changes, so the copy at tx = ty = 0 keeps the cells of the original. With 4
    // tiles per side the grid has 16 times the cells.
    s.grid.cols *= tiles;
    s.grid.rows *= tiles;
    // The copies of a footprint share its time, and emplace would drop entries with a repeated
    // key, so a running number replaces the time.
    long long key = 0;
    for (int ty = 0; ty < tiles; ++ty)
        for (int tx = 0; tx < tiles; ++tx)
            for (const auto& [time, footprint] : one) {
                Ux::Ambula::SweepCells moved = footprint;
                // x counts columns and y counts rows. With a tile of 100 x 60 cells, tx = 2 and ty
                // = 1 give the offset (200, 60), and a hit cell (10, 5) moves to (210, 65). Origin
                // and hits shift together, which keeps the footprint's shape.
                const Eigen::Vector2i offset(tx * tile.cols, ty * tile.rows);
                moved.originCell += offset;
                for (Eigen::Vector2i& c : moved.hitCells) c += offset;
                s.footprints.emplace(key++, std::move(moved));
            }
    return sites.emplace(tiles, std::move(s)).first->second;
}

// Bounded selects the drawing at compile time: inside the footprint's own bounds, or on a
// full-size scratch image. The rest of the loop is the same for both, so the difference in time
// comes from the drawing.
template <bool Bounded>
void BM_MissesImageCounting(benchmark::State& state) {
    const Site& s = site(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Both images start from zero in each pass, and clearing them is timed. Four tiles per
        // side mean 16 times the cells but also 16 times the footprints, so the cleared area per
        // sweep stays the same.
        cv::Mat misses = cv::Mat::zeros(s.grid.rows, s.grid.cols, CV_32FC1);
        cv::Mat observations = cv::Mat::zeros(s.grid.rows, s.grid.cols, CV_32FC1);
        for (const auto& [time, footprint] : s.footprints) {
            if (Bounded) Ux::Ambula::addFreeCells(footprint, 1, misses, observations);
            else Ux::Ambula::addFreeCellsFullSize(footprint, 1, misses, observations);
        }
        benchmark::DoNotOptimize(misses.data);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(s.footprints.size()));
    state.counters["cells"] = static_cast<double>(s.grid.cellCount());
    // Sweeps divided by 40 are seconds of recording, and kIsRate divides them by the elapsed time:
    // 4000 sweeps in 2 s are 100 s of recording, a value of 50.
    state.counters["xRealTime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(s.footprints.size()) / 40.0,
                           benchmark::Counter::kIsRate);
}
// The argument here is the number of tiles per side, not a thread count as in the lookup
// benchmarks.
BENCHMARK_TEMPLATE(BM_MissesImageCounting, true)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_MissesImageCounting, false)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole misses image of the corridor, both passes, from the sweeps.
void BM_MissesImageCorridor(benchmark::State& state) {
    const sim::Recording& recording = corridorWithOneScan();
    const Trajectory trajectory = recording.truth().registeredScannerTrajectory();
    MovingObjectsFilter::LineScans sweeps;
    for (const auto& [time, record] : recording.sensorData()->rangefinderSensors.at("scan"))
        sweeps.emplace(time, record);
    // The grid of a single tile, which is the corridor's own. Calling site() here also keeps its
    // preparation out of the timed loop.
    const GroundGrid& grid = site(1).grid;
    const TrafoT<double> inverse = recording.truth().deviceTrafo(Device::Quibo).inverse();
    for (auto _ : state) {
        // Recomputed in each pass, unlike in BM_MissesImageCounting, which starts from finished
        // footprints; the time therefore covers the way from sweeps to image.
        const auto footprints = Ux::Ambula::sweepFootprints(sweeps, inverse, Eigen::Quaterniond::Identity(), trajectory,
                                                            grid, nullptr, nullptr);
        const cv::Mat image =
            Ux::Ambula::countRangeDataMisses(footprints, sweeps.size(), grid, sharedSettings(), nullptr, nullptr);
        benchmark::DoNotOptimize(image.data);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(sweeps.size()));
    state.counters["xRealTime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(sweeps.size()) / 40.0,
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MissesImageCorridor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

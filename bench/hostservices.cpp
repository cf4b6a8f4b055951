// Host point-cloud services: sphere fit and plane finder on one fine stationary scan (points
// per second, one thread and all), the colour balancer (points per second) and PNG image
// files (megabytes per second).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "ambula/foundation/LargeImageSerialization.h"
#include "data/PlaneExFit.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "ux/ColorBalancer.h"
#include "ux/SphereFit.h"

namespace {

// The recording is simulated on the first call and then shared by the sphere and plane benchmarks.
// Both reach it through wholeScan() ahead of their loops, so the simulation stays out of the
// measured time. With maxScans = 1, index 0 is the one to ask for.
const sim::Recording& recording() {
    static const sim::Recording rec([] {
        sim::SimulationConfig config = sim::sphereTargetSimulation();
        config.scanner.maxScans = 1;
        return config;
    }());
    return rec;
}

// The rectangle runs from column 0, row 0 to the full column and row counts, so the selection
// covers the complete scan grid.
Kv_1_1::SmartPtr<Ux::SelectionEntry> wholeScan() {
    const auto interf = recording().scan(0).getScanDataInterf();
    return Kv_1_1::makeSmart<Ux::RectSelection>(interf, 0, 0, interf->getColumnCount(), interf->getRowCount());
}

// An argument of 0 stands for TBB's default concurrency; another value is taken as the thread
// count itself.
int threadsOf(const benchmark::State& state) {
    return state.range(0) == 0 ? tbb::info::default_concurrency() : static_cast<int>(state.range(0));
}

// The selection and its point count are made before the loop, so the time covers the fit alone.
// The sphere count reported is that of the last pass.
void BM_SphereFit(benchmark::State& state) {
    const auto selection = wholeScan();
    const std::size_t points = selection->getPointCount();
    // The limit holds as long as this object lives, so it has to be a named local that spans the
    // loop.
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, threadsOf(state));
    Ux::FitSettings settings;
    settings.setSetting(L"SphereRadii", std::vector<double>{0.1});
    settings.setSelection(selection);
    std::size_t spheres = 0;
    for (auto _ : state) spheres = Ux::ContainerFit::createFitTo(3, settings, nullptr)->childCount();
    // This counter type multiplies the value by the iterations before dividing by the time, so it
    // takes the points of one pass: 1,000,000 points, 10 passes in 2 s give 5,000,000 points/s.
    state.counters["points/s"] = benchmark::Counter(double(points), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["spheres"] = double(spheres);
    state.counters["threads"] = threadsOf(state);
}
// The work may run on TBB worker threads, whose CPU time the main thread's clock misses, hence
// wall time.
BENCHMARK(BM_SphereFit)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlaneFinder(benchmark::State& state) {
    const auto selection = wholeScan();
    const std::size_t points = selection->getPointCount();
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, threadsOf(state));
    int planes = 0;
    // A new container goes into each pass, so planes found by an earlier pass cannot influence the
    // next.
    for (auto _ : state) planes = Ux::PlaneExFit::findPlanes(Kv_1_1::makeSmart<Ux::Container>(), selection, nullptr, nullptr);
    state.counters["points/s"] = benchmark::Counter(double(points), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["planes"] = planes;
    state.counters["threads"] = threadsOf(state);
}
BENCHMARK(BM_PlaneFinder)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColorBalancer(benchmark::State& state) {
    // 64 voxels of 500 points, two sources: statistics, targets and balancing of every point.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> grey(40, 200);
    // The greys are drawn once with a fixed seed. Both sources and both passes read voxel v, point
    // i at v * 500 + i, for example 1010 for v = 2, i = 10.
    std::vector<unsigned char> greys(64 * 500);
    for (unsigned char& g : greys) g = static_cast<unsigned char>(grey(random));
    const auto boxOf = [](unsigned x, unsigned y) {
        return Ux::BoundingBoxTemplate<double>({double(x), double(y), 0.0}, {x + 1.0, y + 1.0, 1.0});
    };
    for (auto _ : state) {
        // A new balancer per iteration starts without the statistics of the previous one. The
        // order matters: statistics of both sources first, then the targets derived from them,
        // then the balancing.
        Ux::ColorBalancer balancer(3);
        for (int source = 0; source < 2; ++source)
            for (unsigned v = 0; v < 64; ++v)
                balancer.computeScanSourceColorStatistics(
                    {v % 8, v / 8, 0}, 8, 1.0, source, [&](Kv_1_1::GeneralVisitor<const Ux::CompactScanPt&>& visitor) {
                        for (int i = 0; i < 500; ++i) {
                            const unsigned char g = greys[v * 500 + i];
                            // The point sits in the centre of its unit voxel: v = 10 gives index
                            // (2, 1, 0) and position (2.5, 1.5, 0.5).
                            visitor.visit(Ux::CompactScanPt(boxOf(v % 8, v / 8), {v % 8 + 0.5, v / 8 + 0.5, 0.5}, {g, g, g, 255}));
                        }
                        return 0;
                    });
        balancer.calculateTargetColorStatistics();
        for (int source = 0; source < 2; ++source)
            for (unsigned v = 0; v < 64; ++v)
                balancer.performColorBalancing({v % 8, v / 8, 0}, 8, source, 0.1, 0.6, [&](Ux::CompactScanPtVisitor& visitor) {
                    for (int i = 0; i < 500; ++i) {
                        const unsigned char g = greys[v * 500 + i];
                        // The point is a named object because its colour is read back after the
                        // visit, which also keeps the result in use.
                        Ux::CompactScanPt p(boxOf(v % 8, v / 8), {v % 8 + 0.5, v / 8 + 0.5, 0.5}, {g, g, g, 255});
                        visitor.visit(p);
                        benchmark::DoNotOptimize(p.getColor4dub().r);
                    }
                    return 0;
                });
    }
    // One iteration counts 64,000 points, although each point is visited twice, for the statistics
    // and for the balancing.
    state.counters["points/s"] = benchmark::Counter(2.0 * 64 * 500, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ColorBalancer)->Unit(benchmark::kMillisecond);

void BM_ImageWriteRead(benchmark::State& state) {
    // Grey values lie between 100 and 115: the noise in the low four bits keeps the PNG encoder
    // from meeting a trivially uniform image.
    const cv::Mat image = [] {
        cv::Mat m(1000, 1440, CV_8UC1);
        std::mt19937 random(2);
        for (int r = 0; r < m.rows; ++r)
            for (int c = 0; c < m.cols; ++c) m.at<unsigned char>(r, c) = static_cast<unsigned char>(100 + (random() % 16));
        return m;
    }();
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "ambula-bench-image.png";
    const auto file = Kv_1_1::File::fromString(Kv_1_1::String(path.wstring()));
    for (auto _ : state) {
        // The write has to come first, as the read in the same iteration loads the file just
        // written.
        LargeImageSerialization::serializeImage(image, file);
        benchmark::DoNotOptimize(LargeImageSerialization::readImage(file).data);
    }
    std::filesystem::remove(path);
    // The megabytes are those of the raw pixels, not of the file: 1000 x 1440 single bytes are
    // 1.44 MB per iteration, and a write and a read together count them once.
    state.counters["MB/s"] = benchmark::Counter(double(image.total()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ImageWriteRead)->Unit(benchmark::kMillisecond);

}  // namespace

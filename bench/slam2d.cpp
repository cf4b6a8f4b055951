// The 2D SLAM engine and its driver: mapper state throughput, real-time factors on the
// corridor run, local SLAM alone, growth with the number of loops, branch and bound against
// exhaustive search, and the driver's share of a 2D trajectory computation.

#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>

#include "Slam2DTestSupport.h"
#include "ambula/trajectory/TrajectoryCalculator2D.h"
#include "data/AmbulaOptions.h"
#include "mapping/MapperState.h"
#include "sim/Recording.h"
#include "slam2d/LocalSlam.h"
#include "slam2d/ScanMatching.h"

namespace {

// Builds a synthetic state: 20,000 nodes 0.01 s apart (times 1000.00 to 1199.99) in one
// trajectory, plus strings of 20,000 and 100,000 bytes. Both stream benchmarks write this state,
// so their byte rates can be compared.
mapping::engine::MapperState bigState() {
    mapping::engine::MapperState state;
    // The write-read benchmark passes the same 3 to readMapperState; change the two together.
    state.dimension = 3;
    state.options = std::string(20000, 'o');
    mapping::engine::StoredTrajectory t;
    for (int i = 0; i < 20000; ++i) {
        mapping::TrajectoryNode n;
        n.time = mapping::Time(1000.0 + 0.01 * i);
        n.pose.translation = {0.01 * i, 0.5, 0.2};
        n.type = i % 2;
        t.nodes.push_back(n);
    }
    state.trajectories.push_back(t);
    state.payload = std::string(100000, 'p');
    return state;
}

void BM_MapperStateWriteRead(benchmark::State& s) {
    const mapping::engine::MapperState state = bigState();
    std::size_t bytes = 0;
    for (auto _ : s) {
        // A new stream for each iteration, so writing starts empty and reading starts at the first
        // byte.
        std::stringstream stream;
        mapping::engine::writeMapperState(stream, state);
        benchmark::DoNotOptimize(mapping::engine::readMapperState(stream, 3));
        // str() returns the full contents even after the read has moved the get position, so this
        // is the written size. The copy it makes is inside the timed loop.
        bytes = stream.str().size();
    }
    // The size counts once per iteration, although the bytes are both written and read in it.
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * bytes));
}
BENCHMARK(BM_MapperStateWriteRead)->Unit(benchmark::kMillisecond);

// The reference: the same bytes copied from one string stream into another.
void BM_StreamCopyReference(benchmark::State& s) {
    // Serialising happens once before the loop, so its cost stays out of the reference. What is
    // timed is the copy into `from`, the transfer to `to` and the copy that str() returns.
    std::stringstream written;
    mapping::engine::writeMapperState(written, bigState());
    const std::string bytes = written.str();
    for (auto _ : s) {
        std::stringstream from(bytes), to;
        to << from.rdbuf();
        benchmark::DoNotOptimize(to.str().size());
    }
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * bytes.size()));
}
BENCHMARK(BM_StreamCopyReference)->Unit(benchmark::kMillisecond);

// loops 0: the corridor run of the tests (one loop with three stops); k > 0: k loops with a stop at
// the start and at the end, for the growth with the run's length.
const sim::Recording& corridor(int loops = 0) {
    // Recordings are simulated on first request and kept by loop count, so several benchmarks
    // share one and the returned reference stays valid until the program ends.
    static std::map<int, std::unique_ptr<sim::Recording>> recordings;
    auto& r = recordings[loops];
    if (!r) {
        sim::SimulationConfig config = ambula_test::corridor2D();
        if (loops > 0) config.motion.pathEnd = 4.0 + 24.0 * loops;
        if (loops > 0) {
            // The duration must be set before the stops, because the last stop is placed from it.
            // For 2 loops the path ends at 4 + 48 = 52, the duration is 6 + 102 + 6 = 114 and the
            // last stop begins at 108.
            config.motion.duration = 6.0 + 51.0 * loops + 6.0;
            config.motion.stops = {{0.0, 6.0}, {config.motion.duration - 6.0, 6.0}};
        }
        r = std::make_unique<sim::Recording>(config);
    }
    return *r;
}

// Produces the 2D options text under a temporary AmbulaOptions, then puts the previous one back,
// so the flag does not carry over into later benchmarks.
std::string libraryDocument(bool fast) {
    Kv_1_1::SmartPtr<AmbulaOptions> options(new AmbulaOptions);
    const auto previous = AmbulaOptions::install(options);
    // The result is dropped; the call is made for its effect on the options just installed, so it
    // has to stand between install and getOptions2D.
    AmbulaOptions::getOption<bool>(Kv_1_1::String("Fast2DTrajectory"), fast);
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    const std::string text = Ux::Ambula::getOptions2D();
    AmbulaOptions::install(previous);
    return text;
}

// Counter "realTime": recorded seconds per wall-clock second.
void BM_Corridor2D(benchmark::State& s) {
    // The second argument is at least 1 in the registrations below, so these runs use the two-stop
    // variant and not the tests' run, which is loops 0.
    const sim::Recording& recording = corridor(static_cast<int>(s.range(1)));
    const std::string options = libraryDocument(s.range(0) != 0);
    const double recorded = recording.config().motion.duration;
    // Wall time is summed by hand. This benchmark does not set UseRealTime, so a kIsRate counter
    // would divide by CPU time instead. A 63 s recording processed in 9 s gives 7.
    double wall = 0.0;
    for (auto _ : s) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ambula_test::runEngine2D(*recording.sensorData(), options));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    s.counters["realTime"] = recorded * static_cast<double>(s.iterations()) / wall;
}
BENCHMARK(BM_Corridor2D)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({0, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Replays the recording through LocalSlam directly, without the rest of the engine. Options and
// timed entries are prepared before the loop; LocalSlam is created inside it, so no iteration
// starts with the submaps of the one before.
void BM_LocalSlamAlone(benchmark::State& s) {
    const sim::Recording& recording = corridor();
    const auto document = nlohmann::json::parse(libraryDocument(false));
    const auto options = mapping::engine::slam2d::readOptions2D(document);
    const auto entries = recording.sensorData()->createTimedData();
    for (auto _ : s) {
        mapping::engine::slam2d::LocalSlam local(options);
        for (const auto& [time, entry] : *entries) {
            // Within one entry, IMU data and the stationary flag go in before the sweep, so
            // addSweep already has the readings that share its time. searchCase keeps the same
            // order.
            for (const auto& [name, r] : entry.imu) local.addImu(*r);
            for (const auto& [name, r] : entry.scanningStatus) local.setStationary(r->getStationary());
            for (const auto& [name, r] : entry.rangefinder)
                benchmark::DoNotOptimize(local.addSweep(r->UnknownPointsRemoved()));
        }
    }
    s.counters["realTime"] = benchmark::Counter(
        recording.config().motion.duration * static_cast<double>(s.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LocalSlamAlone)->Iterations(1)->Unit(benchmark::kSecond);

// A submap of the corridor and a later sweep: the loop-closure search both ways.
struct SearchCase {
    // Shared ownership keeps the submap alive after the LocalSlam that built it is destroyed at
    // the end of searchCase's lambda.
    std::shared_ptr<mapping::engine::slam2d::Submap> submap;
    mapping::engine::slam2d::Points2 points;
};

// Runs local SLAM only as far as the first key node for which the oldest submap is finished, and
// keeps that pair for both searches. BM_LoopSearch dereferences the submap, so the recording must
// be long enough to yield such a node.
const SearchCase& searchCase() {
    static const SearchCase c = [] {
        const sim::Recording& recording = corridor();
        const auto options = mapping::engine::slam2d::readOptions2D(nlohmann::json::parse(libraryDocument(false)));
        mapping::engine::slam2d::LocalSlam local(options);
        SearchCase out;
        const auto entries = recording.sensorData()->createTimedData();
        for (const auto& [time, entry] : *entries) {
            for (const auto& [name, r] : entry.imu) local.addImu(*r);
            for (const auto& [name, r] : entry.scanningStatus) local.setStationary(r->getStationary());
            for (const auto& [name, r] : entry.rangefinder) {
                const auto node = local.addSweep(r->UnknownPointsRemoved());
                // addSweep may return nothing, and front() needs a non-empty list, so both are
                // tested before use.
                if (node && node->key && !local.submaps().empty() && local.submaps().front()->finished) {
                    out.submap = local.submaps().front();
                    out.points = node->points;
                    return out;
                }
            }
        }
        return out;
    }();
    return c;
}

void BM_LoopSearch(benchmark::State& s) {
    const SearchCase& c = searchCase();
    // Built once outside the loop, so the branch-and-bound time excludes preparing these grids.
    // The exhaustive search reads the submap's grid directly.
    const mapping::engine::slam2d::PrecomputedGrids grids(c.submap->grid, 6);
    // Both searches get the same points, default start pose, window and 0.5 threshold argument, so
    // their times are for the same problem.
    const mapping::engine::slam2d::SearchWindow window{0.5, 0.1};
    for (auto _ : s) {
        if (s.range(0) == 0) {
            benchmark::DoNotOptimize(mapping::engine::slam2d::branchAndBoundMatch(grids, c.points, {}, window, 0.5));
        } else {
            benchmark::DoNotOptimize(
                mapping::engine::slam2d::exhaustiveMatch(c.submap->grid, c.points, {}, window, 0.5));
        }
    }
}
BENCHMARK(BM_LoopSearch)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// The driver against feeding the engine directly with the same records.
void BM_Driver2D(benchmark::State& s) {
    // Argument 0 feeds the engine directly; 1 and 2 go through calculate2DTrajectory. The options
    // text is the same for all three, so the time of 1 less that of 0 is roughly the driver's own
    // share.
    const sim::Recording& recording = corridor();
    const std::string options = libraryDocument(false);
    for (auto _ : s) {
        if (s.range(0) == 0) {
            benchmark::DoNotOptimize(ambula_test::runEngine2D(*recording.sensorData(), options));
        } else {
            // 1: one pass; 2: with the second pass ("Optimize2DTrajectory").
            Kv_1_1::SmartPtr<AmbulaOptions> installed(new AmbulaOptions);
            // Fresh options for each iteration, restored below. Mode 1 passes false explicitly on
            // the next line, so it does not depend on the option's default.
            const auto previous = AmbulaOptions::install(installed);
            AmbulaOptions::getOption<bool>(Kv_1_1::String("Optimize2DTrajectory"), s.range(0) == 2);
            const mapping::testing::ScopedService bound(mapping::engine::slamService());
            benchmark::DoNotOptimize(
                Ux::Ambula::calculate2DTrajectory(recording.sensorData(), options, nullptr, nullptr, nullptr, nullptr));
            AmbulaOptions::install(previous);
        }
    }
}
BENCHMARK(BM_Driver2D)->Arg(0)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

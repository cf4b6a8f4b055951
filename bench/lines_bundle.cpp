// The line terms in the bundle adjustment on the corridor of the line-scanner preset (one
// lap, true trajectory): addToBundler and getUndefinedDirectionsByTime for every node time,
// each against the solve of the problem that holds the line terms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "ambula/bundler/Bundler.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/lines/LineCorrespondences.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "sim/SensorSimulation.h"

namespace LD = Ux::Ambula::LinesDetection;
using Ux::Ambula::LineCorrespondencesBase;

namespace {

using Clock = std::chrono::steady_clock;
// The steady clock does not jump when the system time is adjusted, so the differences stay valid
// durations.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The detections hold raw pointers to scans of the recording, so the recording must outlive them.
// It is declared first and therefore destroyed last, and the unique_ptr keeps it at one address
// when the Setup is moved.
struct Setup {
    std::unique_ptr<sim::Recording> recording;
    LineCorrespondencesBase::Detections detections;
    std::unique_ptr<LineCorrespondencesBase> correspondences;
};

// Simulation, detection and matching run once, on the first call, which the benchmark makes before
// its loop.
const Setup& corridor() {
    static const Setup setup = [] {
        Setup s;
        s.recording = std::make_unique<sim::Recording>(sim::corridorLoopLineSimulation());
        for (std::size_t i = 0; i < s.recording->scanCount(); ++i) {
            const sim::SimulatedScan& scan = s.recording->scan(i);
            // Each scan is entered with two results, one from its own columns and one from the
            // line LIDAR's profiles; at() throws if that sensor is not in the data.
            s.detections.push_back(
                {&scan,
                 {{Device::Quibo, std::make_shared<const LD::Result>(LD::detectLines(&scan))},
                  {Device::Hokuyo, std::make_shared<const LD::Result>(LD::detectLines(
                                       scan.getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName)))}}});
        }
        Kv_1_1::SmartPtr<Ux::Ambula::LineCorrespondences::Params> p(new Ux::Ambula::LineCorrespondences::Params);
        p->init(Kv_1_1::BaseNode::CREATE_NEW, nullptr);
        s.correspondences = Ux::Ambula::createLineCorrespondences(
            BundlingMode::Standard, s.detections, s.recording->truth().trajectoryData(),
            Kv_1_1::SmartPtr<const Ux::Ambula::LineCorrespondences_SpatialLinesCorrespCreationBaseParameters>(p),
            nullptr, nullptr);
        return s;
    }();
    return setup;
}

void BM_LineTermsAgainstTheSolve(benchmark::State& state) {
    const Setup& s = corridor();
    const auto& truth = s.recording->truth();
    double add = 0.0, directions = 0.0, solve = 0.0;
    std::size_t terms = 0, nodes = 0;
    for (auto _ : state) {
        // addToBundler appends to the problem, so every iteration needs a new one; a reused
        // problem would hold the line terms twice in the second pass.
        Ux::Ambula::BundlingProblem problem(truth.trajectoryData(), truth.stops(), 0.1, 1.0);
        // The problem may already hold cost functions of its own, so the line terms are counted as
        // the growth from here.
        const std::size_t before = problem.getCostFunctions().size();
        auto t = Clock::now();
        s.correspondences->addToBundler(problem, {}, {}, {});
        add += since(t);
        terms = problem.getCostFunctions().size() - before;
        // The set is filled before the clock restarts, so collecting the node times is not charged
        // to getUndefinedDirectionsByTime.
        std::set<long long> times;
        for (const auto& entry : problem.getVariables().nodes) times.insert(entry.first);
        nodes = times.size();
        t = Clock::now();
        benchmark::DoNotOptimize(s.correspondences->getUndefinedDirectionsByTime(times));
        directions += since(t);
        Ux::Ambula::Bundler bundler(problem.getCostFunctions(), problem.getVariables(), "{}");
        // The clock restarts after the Bundler is constructed, so the solve time covers bundle()
        // alone.
        t = Clock::now();
        bundler.bundle(nullptr, nullptr);
        solve += since(t);
    }
    state.counters["lineTerms"] = static_cast<double>(terms);
    state.counters["nodes"] = static_cast<double>(nodes);
    // Both sums span the same iterations, so their number cancels out: 0.5 s of adding against 10
    // s of solving gives 5 %.
    state.counters["addToBundler%OfSolve"] = 100.0 * add / solve;
    state.counters["undefinedDirections%OfSolve"] = 100.0 * directions / solve;
    state.counters["solveSeconds"] = solve / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LineTermsAgainstTheSolve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

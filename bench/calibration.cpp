// The scanner-to-line-LIDAR calibrations on the calibration bay, and the simulator's own
// share: the time to simulate a bay recording per recorded second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <tbb/global_control.h>

#include "ambula/calibration/CorrelationBasedMobileScannerSystemRoughCalibration.h"
#include "ambula/calibration/MobileScannerSystemCalibration.h"
#include "ambula/calibration/MobileScannerSystemRoughCalibration.h"
#include "engine/SlamService.h"
#include "mapping/MapperService.h"
#include "mapping/testing/ScopedService.h"
#include "sim/CalibrationBay.h"
#include "sim/CalibrationTruth.h"
#include "sim/Recording.h"

namespace {

// Peak resident memory since the last reset, from the kernel's high-water mark.
void resetPeakMemory() {
    // Writing 5 to clear_refs lowers the high-water mark to the current resident size, not to
    // zero, so recordings already held still count in the next reading. If the file can't be
    // opened, the old mark stays and the reading covers the process so far.
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}
// Searches the status file line by line for VmHWM and stops at the first match. A missing file or
// a missing entry gives 0.0. The kernel counts in units of 1024 bytes, so 524288 kB comes back as
// 512.
double peakMemoryMegabytes() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0.0;
    char line[256];
    double kilobytes = 0.0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %lf kB", &kilobytes) == 1) break;
    std::fclose(f);
    return kilobytes / 1024.0;
}

}  // namespace

namespace {

// A whole bay recording of `cycles` standstill-and-move cycles (4 scans per cycle, plus 2).
void BM_SimulateCalibrationBay(benchmark::State& state) {
    const sim::SimulationConfig config = sim::calibrationBaySimulation(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The recording is built and destroyed inside the loop because its construction is the
        // cost being measured; the configuration is prepared once outside.
        const sim::Recording recording(config);
        benchmark::DoNotOptimize(recording.scanCount());
    }
    // A rate counter is divided by the total elapsed time, so the recorded time has to be scaled
    // by the iterations: 3 runs of a 30 s recording in 1.5 s give 90 / 1.5 = 60.
    const double seconds = config.motion.duration * static_cast<double>(state.iterations());
    // Wall seconds of simulation per recorded second is the inverse of this rate.
    state.counters["recorded s/s"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimulateCalibrationBay)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// Radians per degree (pi / 180). Angles in this program are written in degrees and multiplied by
// this before they reach a calibration or the simulator.
constexpr double kDegree = 0.017453292519943295;

// A bay recording with at least `scans` scans (cycles of 4 scans plus 2), kept per size.
const sim::Recording& bayRecording(int scans) {
    // The library may call a benchmark function repeatedly while it looks for an iteration count,
    // so the simulated recordings outlive the calls. Holding them by unique_ptr keeps the returned
    // references valid while other sizes are added.
    static std::map<int, std::unique_ptr<sim::Recording>> recordings;
    // Indexing inserts a null pointer for a new size, and that null is what marks the recording as
    // not yet simulated.
    std::unique_ptr<sim::Recording>& r = recordings[scans];
    if (!r) {
        // Rounds (scans - 2) / 4 up to whole cycles, with at least one. For 3 or 4 scans this
        // gives 1 cycle; for 8 it gives 9 / 4 = 2 cycles, which would be 10 scans, hence the
        // maxScans setting of 8 on the next line.
        sim::SimulationConfig config = sim::calibrationBaySimulation(std::max(1, (scans - 2 + 3) / 4));
        config.scanner.maxScans = scans;
        r = std::make_unique<sim::Recording>(config);
    }
    return *r;
}

// Construction and both peak searches on `scans` scans, 8 z offsets (two scans leave the
// 0.25-degree bins with two residuals at most, so sizes start at three): wall time against the
// recorded time of those scans (6 s each).
void BM_CorrelationRoughCalibration(benchmark::State& state) {
    const int scans = static_cast<int>(state.range(0));
    // Benchmark arguments are integers, so the step travels in hundredths of a degree: 25 becomes
    // 0.25 degrees, about 0.00436 rad.
    const double step = static_cast<double>(state.range(1)) / 100.0 * kDegree;
    const int threads = static_cast<int>(state.range(2));
    const sim::Recording& recording = bayRecording(scans);
    std::vector<const IMobileScanData*> list;
    // The list holds plain pointers into the cached recording, which keeps ownership of the scans.
    for (std::size_t k = 0; k < recording.scanCount(); ++k) list.push_back(&recording.scan(k));
    const auto& sweeps = recording.sensorData()->rangefinderSensors.at("scan");
    const std::vector<double> z = {0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7};
    // The limit applies as long as this object lives, so it is declared at function scope to cover
    // the whole loop and ends with the function. With 0 threads it stays null and TBB keeps its
    // default.
    std::unique_ptr<tbb::global_control> limit;
    if (threads > 0)
        limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
    // Reset after the recording exists, so the peak of simulating it is left out of the
    // measurement.
    resetPeakMemory();
    for (auto _ : state) {
        // Both searches share one object, so each iteration pays for the construction once and
        // then for the two searches.
        const Ux::Ambula::CorrelationBasedMobileScannerRoughSystemCalibration c(list, sweeps, z, nullptr, nullptr);
        benchmark::DoNotOptimize(c.determinePixelCorrelationPeaks(step, 1));
        benchmark::DoNotOptimize(c.determineTemporalCorrelationPeaks(step, 10));
    }
    // Four scans stand for 24 recorded seconds. Ten iterations taking 12 s of wall time then
    // report 240 / 12 = 20 times real time.
    const double recorded = 6.0 * static_cast<double>(recording.scanCount());
    state.counters["recorded s"] = recorded;
    state.counters["x real time"] =
        benchmark::Counter(recorded * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak MB"] = peakMemoryMegabytes();
}
// {scans, step in 1/100 degree, threads (0: all)}
BENCHMARK(BM_CorrelationRoughCalibration)
    ->Args({3, 25, 0})
    ->Args({4, 25, 0})
    ->Args({8, 25, 0})
    ->Args({4, 50, 0})
    ->Args({4, 10, 0})
    ->Args({4, 25, 1})
    ->Args({4, 25, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace Ux::Ambula {
// The benchmarks reach the private steps through the test peer (this program has no other).
struct MobileScannerSystemCalibrationTestPeer {
    using C = MobileScannerSystemCalibration;
    // Each function here only forwards to the class. Access to the private steps depends on this
    // struct's exact name and namespace, and a second, different definition of it in the same
    // program would break the one-definition rule.
    static C::CorrespondenceMap search(const C::LineMap& h, const C::LineMap& v, double d,
                                       const std::vector<TrafoT<double>>* corners) {
        return C::determineCorrespondences({}, h, v, d, corners, 0.05, nullptr);
    }
    static std::vector<const C::Correspondence*> flatten(const C::CorrespondenceMap& m) {
        return C::flattenCorrespondences(m);
    }
    // This overload takes a fixed set of pairs, writes the solution to r and returns a double. The
    // function below passes the whole map instead, which selects the overload that returns its
    // result by value.
    static double solve(const C& c, const std::set<const C::Correspondence*>& s, C::OptimResult& r) {
        return c.optimizeCorrespondences(s, true, true, nullptr, r);
    }
    static C::OptimResult ransac(const C& c, const C::CorrespondenceMap& m) {
        return c.optimizeCorrespondences(m, true, true, nullptr, nullptr);
    }
    // The range is laid around a default-constructed centre, so the resulting transforms describe
    // deviations and not absolute poses.
    static std::vector<TrafoT<double>> corners(const C::TrafoEulerAndTrans& range) {
        return C::getMinMaxTrafos(C::TrafoEulerAndTrans{}, range);
    }
};
}  // namespace Ux::Ambula

namespace {

using FineCalibration = Ux::Ambula::MobileScannerSystemCalibration;
using FinePeer = Ux::Ambula::MobileScannerSystemCalibrationTestPeer;

// Takes three translations in metres, then three angles in radians about x, y and z. The same type
// serves as a pose and as a range, so 0.035 in the last place can mean a yaw range of about 2
// degrees.
FineCalibration::TrafoEulerAndTrans sixValues(double x, double y, double z, double rx, double ry, double rz) {
    FineCalibration::TrafoEulerAndTrans p;
    p.translation = Eigen::Vector3d(x, y, z);
    p.eulerAngles = Eigen::Vector3d(rx, ry, rz);
    return p;
}

// A bay recording with `stationary` stationary scans (the cycles' first scans of each stop),
// miscalibrated by +3 cm x, -2 cm y, +1.5 degrees yaw.
struct FineBay {
    explicit FineBay(int stationary) {
        // Counts on two stationary scans per cycle: 8 scans need 4 cycles, and 1 scan gives 1 / 2
        // = 0, which is raised to 1.
        sim::SimulationConfig config = sim::calibrationBaySimulation(std::max(1, stationary / 2));
        sim::CalibrationParameters error;
        error.translation = Eigen::Vector3d(0.03, -0.02, 0.0);
        error.eulerAngles = Eigen::Vector3d(0.0, 0.0, 1.5 * kDegree);
        // The error must be in the configuration before the next two lines, because the recording
        // and its truth are built from the same configuration and have to agree on it.
        config.rig.scannerError = sim::miscalibration(config.rig, error);
        recording = std::make_unique<sim::Recording>(config);
        truth = std::make_unique<sim::CalibrationTruth>(config);
        // Stops at the requested number or at the end of the recording. The list may therefore be
        // shorter than asked for, which is why the counters use its size and not the benchmark
        // argument.
        for (std::size_t k = 0; k < recording->scanCount() && static_cast<int>(scans.size()) < stationary; ++k)
            if (recording->scan(k).isStationary()) scans.push_back(&recording->scan(k));
    }
    std::unique_ptr<sim::Recording> recording;
    std::unique_ptr<sim::CalibrationTruth> truth;
    // Points into the recording above, so the two must stay together.
    std::vector<const IMobileScanData*> scans;
};

// Simulates a bay on first request and returns the same one afterwards, so the line, run and
// search benchmarks share their input for equal sizes.
const FineBay& fineBay(int stationary) {
    static std::map<int, std::unique_ptr<FineBay>> bays;
    auto& b = bays[stationary];
    if (!b) b = std::make_unique<FineBay>(stationary);
    return *b;
}

// Passed to each fine calibration that is built on bay scans, separately from the range given to
// run. The last value, 0.05 rad, is about 2.9 degrees.
const FineCalibration::TrafoEulerAndTrans kConstruction = sixValues(0.1, 0.1, 0.6, 0.02, 0.02, 0.05);

// Line extraction of `scans` stationary scans: columns and recorded seconds per wall second.
void BM_FineCalibrationLines(benchmark::State& state) {
    // The bay is fetched before the thread limit is set, so a first simulation runs neither under
    // the limit nor inside the timed loop.
    const FineBay& bay = fineBay(static_cast<int>(state.range(0)));
    const int threads = static_cast<int>(state.range(1));
    std::unique_ptr<tbb::global_control> limit;
    if (threads > 0)
        limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
    std::size_t lines = 0;
    for (auto _ : state) {
        // The constructor does the line extraction: the lines can be read right after it, without
        // a call to run.
        const FineCalibration c(bay.scans, bay.recording->sensorData(), kConstruction, 0.05, nullptr);
        lines = c.getVerticalLines().size() + c.getHorizontalLines().size();
    }
    const double scans = static_cast<double>(bay.scans.size());
    state.counters["lines"] = static_cast<double>(lines);
    // Each scan counts as 288 columns and 6 recorded seconds, so one iteration over two scans adds
    // 576 columns and 12 s.
    state.counters["columns/s"] = benchmark::Counter(288.0 * scans * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["x real time"] = benchmark::Counter(6.0 * scans * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FineCalibrationLines)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({2, 1})
    ->Args({2, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole run on `scans` stationary scans from the nominal start.
void BM_FineCalibrationRun(benchmark::State& state) {
    const FineBay& bay = fineBay(static_cast<int>(state.range(0)));
    // Built outside the loop, so the line extraction measured by BM_FineCalibrationLines is not
    // part of this time.
    const FineCalibration c(bay.scans, bay.recording->sensorData(), kConstruction, 0.05, nullptr);
    FineCalibration::Settings settings;
    const sim::CalibrationParameters nominal = bay.truth->nominalParameters();
    settings.start.translation = nominal.translation;
    settings.start.eulerAngles = nominal.eulerAngles;
    // The simulated error fits inside this range: 3 and 2 cm against 5 cm, and 1.5 degrees, about
    // 0.026 rad, against 0.035. The bay has no error in z, roll or pitch, and their range is zero.
    settings.range = sixValues(0.05, 0.05, 0.0, 0.0, 0.0, 0.035);
    // Declared outside the loop so that the counter can show the last run's value; result and cost
    // start afresh in each iteration.
    std::size_t inliers = 0;
    for (auto _ : state) {
        TrafoT<double> result;
        double cost = 0.0;
        c.run(settings, result, inliers, cost, nullptr, nullptr);
    }
    state.counters["inliers"] = static_cast<double>(inliers);
    state.counters["x real time"] = benchmark::Counter(6.0 * static_cast<double>(bay.scans.size()) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FineCalibrationRun)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The correspondence search against testing every pair (no time window: all lines in one span).
void BM_CorrespondenceSearch(benchmark::State& state) {
    const FineBay& bay = fineBay(4);
    const FineCalibration c(bay.scans, bay.recording->sensorData(), kConstruction, 0.05, nullptr);
    // Copies of the lines, because the brute-force case changes their time spans and the
    // calibration hands its own lines out as const.
    FineCalibration::LineMap moved, horizontal;
    const TrafoT<double>& truth = bay.truth->trueScannerToLineLidar();
    // The vertical lines are moved by the true calibration before the search, so matching lines
    // lie close together and the search sees the situation near a correct solution.
    for (const auto& [key, line] : c.getVerticalLines()) moved.emplace(key, truth * line);
    const bool bruteForce = state.range(0) != 0;
    // Brute force: every line's time span widened to the whole recording.
    if (bruteForce) {
        for (auto& entry : moved) {
            entry.second.info.startTime = 0;
            // Half of the largest value still lies far beyond the recording's times and leaves
            // room to add a margin or take a difference without overflow.
            entry.second.info.endTime = std::numeric_limits<long long>::max() / 2;
        }
    }
    for (const auto& [key, line] : c.getHorizontalLines()) {
        // The horizontal lines need the same widening as the vertical ones; with both sides
        // starting at 0 and ending at the same far time, no pair can be ruled out by time.
        FineCalibration::Line h = line;
        if (bruteForce) {
            h.info.startTime = 0;
            h.info.endTime = std::numeric_limits<long long>::max() / 2;
        }
        horizontal.emplace(key, h);
    }
    const std::vector<TrafoT<double>> corners = FinePeer::corners(sixValues(0.05, 0.05, 0, 0, 0, 0.035));
    std::size_t pairs = 0;
    // The map returned by search is a temporary that lives until the end of this statement. Only
    // the size is taken from the flattened list, so no pointer is kept beyond it. The flattening
    // is part of the measured time.
    for (auto _ : state) pairs = FinePeer::flatten(FinePeer::search(horizontal, moved, 0.05, &corners)).size();
    state.counters["pairs"] = static_cast<double>(pairs);
    // This is the number of possible horizontal-vertical combinations, to be read against the
    // pairs found: 10 horizontal and 20 vertical lines give 200.
    state.counters["lines"] = static_cast<double>(horizontal.size() * moved.size());
}
BENCHMARK(BM_CorrespondenceSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One solve with covariance over n synthetic pairs, and the RANSAC over them.
FineCalibration::CorrespondenceMap syntheticPairs(int n) {
    FineCalibration::CorrespondenceMap map;
    // The fixed seed gives repeated calls the same pairs, so runs with the same n solve the same
    // problem.
    std::mt19937 random(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> g(0.0, 0.001);
    for (int i = 0; i < n; ++i) {
        // Six wall normals, 31 degrees apart from 0 to 155. With parallel walls alone, a shift
        // along them would leave the distances unchanged and the solution undetermined.
        const double alpha = (i % 6) * 31.0 * kDegree;
        const Eigen::Vector3d normal(std::cos(alpha), std::sin(alpha), 0.0), along(-normal.y(), normal.x(), 0.0);
        // Walls stand 2.5 to 4.1 m away, and the centre slides up to 0.8 m along them. For i = 7
        // the normal is at 31 degrees and the distance is 2.5 + 2 * 0.4 = 3.3 m. Angle and
        // distance repeat together after 30 pairs.
        const Eigen::Vector3d centre = (2.5 + (i % 5) * 0.4) * normal + 0.8 * u(random) * along;
        FineCalibration::Line h, v;
        h.origin = centre + g(random) * normal;
        h.direction = along;
        h.tStart = -0.4;
        h.tEnd = 0.4;
        // The vertical line is shifted at most 0.3 m along the wall, inside the horizontal
        // segment's 0.4 m to either side, so the two segments cross when seen along the normal.
        // Their gap comes from the two noise terms alone, about 1.4 mm standard deviation.
        v.origin = centre + 0.3 * u(random) * along + g(random) * normal;
        v.direction = Eigen::Vector3d::UnitZ();
        v.tStart = -0.5;
        v.tEnd = 0.5;
        // A separate key on both levels for each pair, so no entry overwrites another and the map
        // holds exactly n pairs.
        map[i][i] = FineCalibration::Correspondence{h, v};
    }
    return map;
}

void BM_FineCalibrationSolve(benchmark::State& state) {
    // No scans and empty sensor data: the object is needed just to call its solver, and the pairs
    // come from syntheticPairs.
    const FineCalibration c(std::vector<const IMobileScanData*>{}, std::make_shared<SensorData>(),
                            FineCalibration::TrafoEulerAndTrans{}, 0.05, nullptr);
    const FineCalibration::CorrespondenceMap map = syntheticPairs(static_cast<int>(state.range(0)));
    // The map must stay alive and unchanged during the loop, because the flattened pointers and
    // the set built from them are used there.
    const auto items = FinePeer::flatten(map);
    const std::set<const FineCalibration::Correspondence*> all(items.begin(), items.end());
    const bool ransac = state.range(1) != 0;
    for (auto _ : state) {
        // The RANSAC receives the map and picks its own subsets, while the single solve gets the
        // full set of pairs at once.
        if (ransac) {
            benchmark::DoNotOptimize(FinePeer::ransac(c, map).cost);
        } else {
            // A new result for each iteration, so no solve can start from what the previous one
            // left behind.
            FineCalibration::OptimResult r;
            benchmark::DoNotOptimize(FinePeer::solve(c, all, r));
        }
    }
}
BENCHMARK(BM_FineCalibrationSolve)
    ->Args({1000, 0})
    ->Args({5000, 0})
    ->Args({20000, 0})
    ->Args({5000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

// The stationary scans of a bay recording with enough cycles for `count` of them, and the
// recording's sensor data (the whole run's, as the host passes it).
std::vector<const IMobileScanData*> stationaryScans(int count, std::shared_ptr<const SensorData>& data) {
    // A cache of its own, because these recordings have no scan limit and no simulated
    // miscalibration, unlike those of bayRecording and fineBay.
    static std::map<int, std::unique_ptr<sim::Recording>> recordings;
    std::unique_ptr<sim::Recording>& r = recordings[count];
    // Rounds up to whole cycles at two stationary scans each: 1 or 2 scans take one cycle, 4 take
    // two.
    if (!r) r = std::make_unique<sim::Recording>(sim::calibrationBaySimulation(std::max(1, (count + 1) / 2)));
    // Set on each call, also when the recording comes from the cache, so the caller always
    // receives the data that belongs to the returned scans.
    data = r->sensorData();
    std::vector<const IMobileScanData*> scans;
    for (std::size_t k = 0; k < r->scanCount() && static_cast<int>(scans.size()) < count; ++k)
        if (r->scan(k).isStationary()) scans.push_back(&r->scan(k));
    return scans;
}

// The real engine with its scan matcher's time taken: the matcher's share of the calculation.
class TimedMatcher : public mapping::engine::ScanMatcherEngine {
public:
    TimedMatcher(std::unique_ptr<mapping::engine::ScanMatcherEngine> inner, std::shared_ptr<double> seconds)
        : inner_(std::move(inner)), seconds_(std::move(seconds)) {}
    std::vector<mapping::Pose3DWithOverlap> match(const std::vector<mapping::RangefinderPoint>& first,
                                                  const std::vector<mapping::RangefinderPoint>& second) const override {
        // The steady clock can't jump when the system time is adjusted. The poses are stored
        // first, so the clock is read again only after the inner call has finished.
        const auto start = std::chrono::steady_clock::now();
        auto poses = inner_->match(first, second);
        *seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return poses;
    }

private:
    std::unique_ptr<mapping::engine::ScanMatcherEngine> inner_;
    // Shared with the benchmark that reads the sum. The const match can still add to it, because
    // constness covers the pointer and not the double behind it.
    std::shared_ptr<double> seconds_;
};

// Forwards each call to the wrapped engine and differs in createScanMatcher alone. A method added
// to the interface with a default body needs a forward here too, or the inner engine would never
// receive the call.
class TimedMapper : public mapping::engine::MapperEngine {
public:
    TimedMapper(std::unique_ptr<mapping::engine::MapperEngine> inner, std::shared_ptr<double> seconds)
        : inner_(std::move(inner)), seconds_(std::move(seconds)) {}
    std::unique_ptr<mapping::engine::ScanMatcherEngine> createScanMatcher() const override {
        // Each matcher created here gets the same counter, so the time adds up over all of them.
        return std::make_unique<TimedMatcher>(inner_->createScanMatcher(), seconds_);
    }
    int addTrajectory(const std::set<mapping::SensorId>& s, mapping::NodeCallback c) override {
        return inner_->addTrajectory(s, std::move(c));
    }
    // The window r is passed on by reference, so whatever the inner engine writes to it reaches
    // the caller directly.
    int restartTrajectoryBuilding(int id, const mapping::TimeWindow& w, const std::string& o, mapping::TimeWindow& r,
                                  mapping::NodeCallback c) override {
        return inner_->restartTrajectoryBuilding(id, w, o, r, std::move(c));
    }
    void addImuData(int id, const mapping::SensorId& s, const mapping::ImuData& d) override {
        inner_->addImuData(id, s, d);
    }
    void addAbsolutePose2DData(int id, const mapping::SensorId& s, const mapping::AbsolutePose2DData& d) override {
        inner_->addAbsolutePose2DData(id, s, d);
    }
    void addScanningStatusData(int id, const mapping::SensorId& s, const mapping::ScanningStatusData& d) override {
        inner_->addScanningStatusData(id, s, d);
    }
    void addRangefinderData(int id, const mapping::SensorId& s, const mapping::RangefinderData& d) override {
        inner_->addRangefinderData(id, s, d);
    }
    void add2DRangefinderData(int id, const mapping::SensorId& s, const mapping::RangefinderData& d) override {
        inner_->add2DRangefinderData(id, s, d);
    }
    void finishTrajectory(int id) override { inner_->finishTrajectory(id); }
    void runFinalOptimization() override { inner_->runFinalOptimization(); }
    void serializeState(std::ostream& out) override { inner_->serializeState(out); }
    std::vector<mapping::TrajectoryNode> getTrajectory(int id) override { return inner_->getTrajectory(id); }
    std::vector<mapping::TrajectoryNode> getRefinedTrajectory(int id, double interval) override {
        return inner_->getRefinedTrajectory(id, interval);
    }
    std::vector<mapping::RangefinderData> optimizeRangeFinderData(
        int id, const std::vector<mapping::RangefinderData>& messages) override {
        return inner_->optimizeRangeFinderData(id, messages);
    }
    std::vector<mapping::TimeWindow> getTrajectoryRestartSegments(int id) override {
        return inner_->getTrajectoryRestartSegments(id);
    }
    std::map<int, std::vector<mapping::TrajectoryNode>> loadTrajectories(std::istream& state) override {
        return inner_->loadTrajectories(state);
    }

private:
    std::unique_ptr<mapping::engine::MapperEngine> inner_;
    std::shared_ptr<double> seconds_;
};

// Entry point of the timing chain: the mapper it creates is wrapped in a TimedMapper, which in
// turn wraps its matchers in TimedMatcher. Name and options come from the real service, so the
// calculation is configured as it would be without timing.
class TimedService : public mapping::engine::Service {
public:
    explicit TimedService(std::shared_ptr<double> seconds) : seconds_(std::move(seconds)) {}
    std::string name() const override { return real_->name(); }
    std::string defaultOptions(const std::string& dimension) const override { return real_->defaultOptions(dimension); }
    bool checkOptions(const std::string& options) const override { return real_->checkOptions(options); }
    std::unique_ptr<mapping::engine::MapperEngine> createMapper(const std::string& options,
                                                                std::istream* state) const override {
        return std::make_unique<TimedMapper>(real_->createMapper(options, state), seconds_);
    }

private:
    // Fetched straight from slamService() when this object is constructed, so the calls go to the
    // real engine and not back to this wrapper once it is installed.
    std::shared_ptr<const mapping::engine::Service> real_ = mapping::engine::slamService();
    std::shared_ptr<double> seconds_;
};

// The single-scan calculation of the rough calibration by scan matching on 1, 2 and 4
// stationary scans (6 s each): wall time against the recorded time, and the scan matcher's
// share of it. The second argument is the number of threads (0: all).
void BM_ScanMatchingRoughCalibration(benchmark::State& state) {
    // Starts at zero on each call of the benchmark function, so it covers the same iterations as
    // total below.
    const auto matcherSeconds = std::make_shared<double>(0.0);
    // Has to exist before the first calculation, which would otherwise run on an untimed engine,
    // and stays for the whole function.
    const mapping::testing::ScopedService service(std::make_shared<TimedService>(matcherSeconds));
    std::shared_ptr<const SensorData> data;
    const std::vector<const IMobileScanData*> scans = stationaryScans(static_cast<int>(state.range(0)), data);
    // For 0 the currently allowed parallelism is looked up, so the limit below changes nothing and
    // the counter shows the real number of threads instead of 0.
    const std::size_t threads = state.range(1) > 0
                                    ? static_cast<std::size_t>(state.range(1))
                                    : tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const IMobileScanData* scan : scans) {
            // Held until the scan's calculation has finished, then released before the next scan.
            const auto access = scan->acquireAccess();
            benchmark::DoNotOptimize(Ux::Ambula::calculateRoughSystemCalibration(scan, data, nullptr, nullptr));
        }
        // Wall time is summed by hand around the same calls that feed the matcher's counter, so
        // both sides of the quotient cover the same span.
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double recorded = 6.0 * static_cast<double>(scans.size());
    state.counters["recorded s"] = recorded;
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["x real time"] =
        benchmark::Counter(recorded * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // With 4 s in the matcher out of 10 s in total the share is 0.4; the check avoids dividing by
    // zero.
    state.counters["matcher share"] = total > 0.0 ? *matcherSeconds / total : 0.0;
}
// The product of the two lists gives six runs: 1, 2 and 4 scans, each with all threads and with
// one.
BENCHMARK(BM_ScanMatchingRoughCalibration)
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

// Wall seconds since t0. The pipeline sets t0 again before each stage, so the stages' times don't
// overlap.
double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The host's sequence on a bay recording of `scans` scans miscalibrated as in the example
// (+3 cm x, -2 cm y, +5 cm z, +3 degrees yaw): the correlation (9 heights, 0.25 degrees,
// temporal peaks), the scan matching on every stationary scan, the fine calibration on the
// first scan from the nominal x, y with the correlation's height and yaw. Counters: each
// stage's share and the whole against the recorded time, and the peak memory of the run.
void BM_SystemCalibrationPipeline(benchmark::State& state) {
    const int scans = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const mapping::testing::ScopedService service(mapping::engine::slamService());
    static std::map<int, std::unique_ptr<sim::Recording>> recordings;
    static std::map<int, std::unique_ptr<sim::CalibrationTruth>> truths;
    // Recording and truth are created together in this branch, so testing the recording is enough
    // for both.
    if (!recordings[scans]) {
        sim::SimulationConfig config = sim::calibrationBaySimulation(std::max(1, (scans - 2 + 3) / 4));
        config.scanner.maxScans = scans;
        sim::CalibrationParameters error;
        error.translation = Eigen::Vector3d(0.03, -0.02, 0.05);
        error.eulerAngles = Eigen::Vector3d(0.0, 0.0, 3.0 * kDegree);
        config.rig.scannerError = sim::miscalibration(config.rig, error);
        recordings[scans] = std::make_unique<sim::Recording>(config);
        truths[scans] = std::make_unique<sim::CalibrationTruth>(config);
    }
    const sim::Recording& recording = *recordings[scans];
    const sim::CalibrationTruth& truth = *truths[scans];
    std::vector<const IMobileScanData*> list;
    for (std::size_t k = 0; k < recording.scanCount(); ++k) list.push_back(&recording.scan(k));
    std::vector<double> heights;
    // Nine heights from 0.30 to 0.70 m, computed from the index so that rounding errors don't
    // accumulate.
    for (int k = 0; k <= 8; ++k) heights.push_back(0.30 + 0.05 * k);
    std::unique_ptr<tbb::global_control> limit;
    if (threads > 0)
        limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
    double correlationSeconds = 0.0, matchingSeconds = 0.0, fineSeconds = 0.0;
    // After the simulation, as in the correlation benchmark. The registration fixes one iteration,
    // so the peak belongs to a single pass through the three stages.
    resetPeakMemory();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const Ux::Ambula::CorrelationBasedMobileScannerRoughSystemCalibration correlation(
            list, recording.sensorData()->rangefinderSensors.at("scan"), heights, nullptr, nullptr);
        const Ux::Ambula::RoughSystemCalibrationPeak rough =
            correlation.getBestPeak(correlation.determineTemporalCorrelationPeaks(0.25 * kDegree, 10), 3.0 * kDegree);
        correlationSeconds += secondsSince(t0);
        t0 = std::chrono::steady_clock::now();
        // The result is kept from being optimised away but isn't used further; the fine
        // calibration starts from the correlation's peak.
        benchmark::DoNotOptimize(
            Ux::Ambula::calculateRoughSystemCalibration(list, recording.sensorData(), nullptr, nullptr));
        matchingSeconds += secondsSince(t0);
        t0 = std::chrono::steady_clock::now();
        const sim::CalibrationParameters nominal = truth.nominalParameters();
        FineCalibration::Settings settings;
        settings.start.translation = nominal.translation;
        settings.start.eulerAngles = nominal.eulerAngles;
        // The correlation's height replaces the nominal one outright, since z has no range below
        // and the simulated 5 cm error could not be made up there.
        settings.start.translation.z() = rough.zOffset;
        // Only the deviation from the nominal rough yaw is added, wrapped to at most half a turn.
        // A rough yaw of 359 degrees against a nominal 2 differs by 357, which becomes -3 and not
        // almost a full turn.
        settings.start.eulerAngles.z() += std::remainder(rough.yaw - truth.nominalRough().yaw, 2.0 * M_PI);
        // The yaw range of 0.06 rad is about 3.4 degrees, and x and y may move 6 cm, enough for
        // the simulated 3 and 2 cm.
        settings.range = sixValues(0.06, 0.06, 0.0, 0.0, 0.0, 0.06);
        // Built inside the timed stage, so the fine share includes the line extraction, unlike in
        // BM_FineCalibrationRun.
        const FineCalibration fine(&recording.scan(0), recording.sensorData(), kConstruction, 0.05, nullptr);
        TrafoT<double> result;
        std::size_t inliers = 0;
        double cost = 0.0;
        fine.run(settings, result, inliers, cost, nullptr, nullptr);
        fineSeconds += secondsSince(t0);
    }
    const double recorded = 6.0 * static_cast<double>(recording.scanCount());
    const double n = static_cast<double>(state.iterations());
    state.counters["recorded s"] = recorded;
    // Divided by the stage's own time, so no rate flag is used here: 24 recorded seconds handled
    // in 2 s give 12. The whole run below uses the benchmark's elapsed time.
    state.counters["x real: correlation"] = recorded * n / correlationSeconds;
    state.counters["x real: scan matching"] = recorded * n / matchingSeconds;
    state.counters["x real: fine"] = recorded * n / fineSeconds;
    state.counters["x real time"] = benchmark::Counter(recorded * n, benchmark::Counter::kIsRate);
    state.counters["peak MB"] = peakMemoryMegabytes();
}
// {scans, threads (0: all)}. The correlation's peaks need four scans at least.
BENCHMARK(BM_SystemCalibrationPipeline)
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({4, 1})
    ->Args({4, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

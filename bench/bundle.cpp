// Whole and chunked bundle adjustment of long synthetic runs.
//
// A run drives the corridor loop as many times as its length needs, with stops at the
// start, the middle and the end. The adjustment starts from the truth perturbed by 0.2 %
// drift and a heading error growing by 0.2 degrees per lap, and each plane where that start
// puts its first sightings; its terms are the node-to-node terms, the IMU's velocity and
// rotation changes, gravity at the stops, and every 0.1 s the points a vertical fan of 16
// scanner rays (turning with the head, one turn per 10 s) finds on the scene's planes, and
// those of a horizontal fan of 24 line-LIDAR beams. The rays are cast directly (no sensor
// simulation), so runs of 20,000 nodes stay cheap to build, at sensor times between the
// nodes (the scanner's 0.43 and the line LIDAR's 0.71 of the way through each 0.1 s). The
// sensors keep their rate through the stops: no node-to-node term touches a stop's
// representing node, and at the end of the run no IMU term either, so its own observations
// are most of what holds it.
//
// Counters: nodes, terms, solver iterations (of all step solves for the chunked solve),
// the error after the solve (translation RMS in mm), and the process's peak resident
// memory after the case (MB; cases run in increasing size, so the growth from one case to
// the next is the larger run's share). Each solve also prints a hash of its adjusted
// poses to standard error, so that two builds can be checked for identical results; with
// STEPHASH set in the environment, the chunked solve prints each step's final hash too.
// The hashes repeat from run to run for a given number of solver threads; with another
// number they may differ in the last bits (Ceres sums its threads' partial costs).
// STEPTIME sums the time of each step type (see IterationCounter); NOCHANGERULE turns the
// trajectory-change rule off. FULLREPORT prints the whole solve's Ceres report. STEPERROR
// prints each step's error against the truth (see StepErrors), STEPERRORTRACE=<text> that of
// every iteration of the steps whose record contains the text (e.g. "MergeBundle_102"); with
// STEPERROR each solve also names its three nodes farthest from the truth.
// MEMTRACE prints, every 0.1 s of the chunked solve, the resident memory, the heap in use
// and the mapped blocks (MB), with the type of the step that last finished an iteration.
//
// Thread scaling: run the program under `taskset -c 0`, `taskset -c 0-3` and without.

#include <benchmark/benchmark.h>

#include <Eigen/Eigenvalues>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambula/bundler/AnchorSectionGravityAlignment.h"
#include "ambula/bundler/Bundler.h"
#include "ambula/bundler/BundlerVariablesCache.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/bundler/ChunkBasedBundler.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/bundler/ImuConstraints.h"
#include "ambula/foundation/OptionKeys.h"
#include "data/AmbulaOptions.h"
#include "data/PlaneTarget.h"
#include "data/TimeConversion.h"
#include "data/Trajectory.h"
#include "sim/BundleScenario.h"
#include "sim/GroundTruth.h"
#include "sim/Perturbation.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

constexpr double kNodeInterval = 0.1;  // seconds
constexpr double kPi = 3.141592653589793;

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

struct LongRun {
    std::unique_ptr<sim::Recording> recording;  // the IMU, in short scans; other sensors idle
    const sim::Scene* scene = nullptr;
    const sim::GroundTruth* truth = nullptr;
    TrajectoryData start;
    std::unique_ptr<Ux::Ambula::BundlingProblem> problem;

    explicit LongRun(int nodes) {
        sim::SimulationConfig config = sim::corridorLoopSimulation();
        const double duration = nodes * kNodeInterval + 18.0;  // the stops collapse into one node each
        const double laps = (duration - 18.0) / 45.0;          // about 45 s of driving per lap
        config.motion.pathEnd = config.motion.pathStart + (config.motion.pathEnd - config.motion.pathStart) * laps;
        config.motion.duration = duration;
        config.motion.stops = {{0.0, 6.0}, {duration / 2 - 3.0, 6.0}, {duration - 6.0, 6.0}};
        config.scanner.profilesPerScan = 20;  // 1 s scans that carry the IMU records
        config.scanner.rows = 4;
        config.lineLidar.rate = 1.0;
        config.lineLidar.beams = 11;
        config.imu.gyroNoise = 1e-3;
        config.imu.accelerometerNoise = 0.01;
        recording = std::make_unique<sim::Recording>(config);
        scene = &recording->scene();
        truth = &recording->truth();

        sim::TrajectoryPerturbation perturbation;
        perturbation.driftPerMetre = Eigen::Vector3d(0.002, -0.001, 0.0005);
        perturbation.yawErrorPerMetre = 0.2 * kPi / 180.0 / 60.0;
        start = sim::perturbTrajectory(truth->trajectoryData(), perturbation, 7);
        problem = std::make_unique<Ux::Ambula::BundlingProblem>(start, truth->stops(), kNodeInterval, 1e9);
        addObservations();
        addPlanes();
        for (const Seen& seen : observations)
            problem->addCostFunction(Ux::Ambula::CostFunctionCreation::pointsOnPlane(
                seen.device, seen.points, seen.time, seen.surface, seen.weight, nullptr));
        observations.clear();
        Ux::Ambula::AnchorSectionGravityAlignment(10.0, {}, gravityAtStops()).addToBundler(*problem);
        Ux::Ambula::ImuConstraints(recording->scanPointers(), {60.0, 600.0, config.imu.gravity}).addToBundler(*problem);
    }

    // What a sensor saw of a plane at one time, in the device's frame.
    struct Seen {
        Device device;
        std::vector<Eigen::Vector3d> points;
        long long time;
        int surface;
        double weight;
    };
    std::vector<Seen> observations;

    // Each plane starts where the start trajectory puts the points of its first sightings: the
    // least-squares plane of the points gathered, in time order, until they spread over at
    // least 5 cm in both directions of the plane (a single fan is a strip, which leaves the
    // normal open). A plane never seen so is left out, and so are its terms.
    void addPlanes() {
        const Trajectory startTrajectory(start.nodes);
        std::vector<std::pair<long long, const Seen*>> inTime;
        for (const Seen& seen : observations) inTime.emplace_back(seen.time, &seen);
        std::stable_sort(inTime.begin(), inTime.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Per plane, the moments of the points gathered so far and the last sensor position.
        struct Gathered {
            double count = 0.0;
            Eigen::Vector3d sum = Eigen::Vector3d::Zero();
            Eigen::Matrix3d outer = Eigen::Matrix3d::Zero();
            Eigen::Vector3d origin = Eigen::Vector3d::Zero();
        };
        std::map<int, Gathered> gathered;
        std::set<int> placed;
        for (const auto& [time, seen] : inTime) {
            if (placed.count(seen->surface)) continue;
            const auto mounting = start.deviceTrafos.find(seen->device);
            TrafoT<double> toWorld =
                startTrajectory.sample(
                    std::clamp(time, TimeConversion::convertToIntegerTime(startTrajectory.getStartTime()),
                               TimeConversion::convertToIntegerTime(startTrajectory.getStopTime()))) *
                (mounting != start.deviceTrafos.end() ? mounting->second : TrafoT<double>::identity());
            toWorld.valid = true;
            Gathered& g = gathered[seen->surface];
            for (const Eigen::Vector3d& local : seen->points) {
                const Eigen::Vector3d p = toWorld * local;
                g.count += 1.0;
                g.sum += p;
                g.outer += p * p.transpose();
            }
            g.origin = toWorld.translation;
            const Eigen::Vector3d centre = g.sum / g.count;
            const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(g.outer / g.count - centre * centre.transpose());
            if (!(std::sqrt(std::max(0.0, eigen.eigenvalues()[1])) >= 0.05)) continue;
            Eigen::Vector3d n = eigen.eigenvectors().col(0);
            if (n.dot(g.origin - centre) < 0.0) n = -n;
            PlaneTarget target(n, centre);
            target.setId(seen->surface);
            problem->addPlaneVariable(target);
            placed.insert(seen->surface);
        }
        observations.erase(std::remove_if(observations.begin(), observations.end(),
                                          [&](const Seen& seen) { return placed.count(seen.surface) == 0; }),
                           observations.end());
    }

    // One fan and one line scan every 0.1 s over the nodes and the stops' whole sections (the
    // first one's start and the last one's end included).
    void addObservations() {
        const auto& nodes = problem->getVariables().nodes;
        long long from = nodes.begin()->first, to = nodes.rbegin()->first;
        for (const auto& [key, anchor] : problem->getVariables().anchors) {
            from = std::min(from, anchor.window.start);
            to = std::max(to, anchor.window.end);
        }
        const long long step = TimeConversion::convertToIntegerTime(kNodeInterval);
        for (long long t = from; t + step <= to; t += step)
            observe(t + static_cast<long long>(0.43 * static_cast<double>(step)),
                    t + static_cast<long long>(0.71 * static_cast<double>(step)));
    }

    void observe(long long time, long long lidarTime) {
        {
            const double head = 2 * kPi * truth->clock().relative(time) / 10.0;
            const TrafoT<double> device = truth->devicePose(Device::Quibo, time);
            std::map<int, std::vector<Eigen::Vector3d>> hits;
            for (int k = 0; k < 16; ++k) {
                const double polar = (10.0 + 140.0 * k / 15.0) * kPi / 180.0;
                const Eigen::Vector3d local(std::sin(polar) * std::cos(head), std::sin(polar) * std::sin(head),
                                            std::cos(polar));
                const Eigen::Vector3d direction = TrafoT<double>::rotate(device.rotation, local);
                const sim::RayHit hit =
                    scene->castRay(device.translation, direction, truth->clock().relative(time), 60.0);
                if (!hit.hit() || truth->planes().count(hit.surfaceId) == 0) continue;
                hits[hit.surfaceId].push_back(local * hit.distance);
            }
            for (const auto& [surface, points] : hits)
                if (points.size() >= 2) observations.push_back({Device::Quibo, points, time, surface, 300.0});
            // A horizontal fan of 24 line-LIDAR beams over 270 degrees.
            const TrafoT<double> lidarPose = truth->devicePose(Device::Hokuyo, lidarTime);
            std::map<int, std::vector<Eigen::Vector3d>> lidar;
            for (int k = 0; k < 24; ++k) {
                const double angle = (-135.0 + 270.0 * k / 23.0) * kPi / 180.0;
                const Eigen::Vector3d local(std::cos(angle), std::sin(angle), 0.0);
                const sim::RayHit hit =
                    scene->castRay(lidarPose.translation, TrafoT<double>::rotate(lidarPose.rotation, local),
                                   truth->clock().relative(lidarTime), 30.0);
                if (hit.hit() && truth->planes().count(hit.surfaceId))
                    lidar[hit.surfaceId].push_back(local * hit.distance);
            }
            for (const auto& [surface, points] : lidar)
                if (points.size() >= 2) observations.push_back({Device::Hokuyo, points, lidarTime, surface, 100.0});
        }
    }

    // Gravity (world +z) as the line-LIDAR head sees it, at the middle of every stop.
    std::map<Device, std::map<long long, Eigen::Vector3d>> gravityAtStops() const {
        std::map<Device, std::map<long long, Eigen::Vector3d>> measurements;
        for (const TimeWindow& stop : truth->stops()) {
            const long long t = stop.start + (stop.end - stop.start) / 2;
            measurements[Device::Hokuyo][t] =
                TrafoT<double>::rotate(truth->pose(t).rotation.conjugate(), Eigen::Vector3d::UnitZ());
        }
        return measurements;
    }

    double translationRms(const Ux::Ambula::BundlerVariables& v) const {
        double sum = 0.0;
        for (const auto& [t, pose] : v.nodes) sum += (pose.translation - truth->pose(t).translation).squaredNorm();
        return std::sqrt(sum / std::max<std::size_t>(1, v.nodes.size()));
    }
};

// FNV-1a over the bytes of every adjusted node pose.
std::uint64_t poseHash(const Ux::Ambula::BundlerVariables& v) {
    std::uint64_t h = 1469598103934665603ULL;
    const auto mix = [&h](const double* values, int n) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(values);
        for (std::size_t i = 0; i < sizeof(double) * static_cast<std::size_t>(n); ++i)
            h = (h ^ bytes[i]) * 1099511628211ULL;
    };
    for (const auto& [t, pose] : v.nodes) {
        mix(pose.translation.data(), 3);
        mix(pose.rotation.coeffs().data(), 4);
    }
    return h;
}

// With STEPERROR set, the translation error of every step of the chunked solve against the
// truth over the part of the run the step solves: a chunk over its own window, a merge over
// the windows merged so far (and over the chunk it adds), a loop-closing or refinement pass
// over the whole run. Each figure is given raw and after the best translation and turn about
// the vertical (the freedom a chunk's own solution has), at the step's first and last
// iteration, with the step's number of iterations (50 is the solver's limit).
class StepErrors {
public:
    explicit StepErrors(const sim::GroundTruth& truth_) : truth(truth_), trace(std::getenv("STEPERRORTRACE")) {}

    void iterationFinished(const std::string& id, long long iteration, const Ux::Ambula::BundlerVariables& v) {
        Step* step = nullptr;
        {
            std::lock_guard<std::mutex> lock(m);
            auto found = steps.find(id);
            if (found == steps.end()) found = steps.emplace(id, describe(id)).first;
            step = &found->second;
        }
        // A step's iterations come from one thread; steps run at the same time touch only their own entry.
        const Ux::Ambula::BundlerVariables* nodes = &v;
        std::unique_ptr<Ux::Ambula::BundlerVariables> unpacked;
        if (v.nodes.empty() && !v.loopClosingNodes.empty()) {
            unpacked = std::make_unique<Ux::Ambula::BundlerVariables>(v);
            unpacked->unpackLoopClosingNodes();
            nodes = unpacked.get();
        }
        const Errors whole = errors(nodes->nodes, step->windows);
        const Errors last = errors(nodes->nodes, {step->windows.back()});
        if (trace && id.find(trace) != std::string::npos)
            std::fprintf(stderr,
                         "TRACE %s it %lld raw %.3f aligned %.3f last window raw %.3f aligned %.3f tilt %.5f deg\n",
                         step->type.c_str(), iteration, 1e3 * whole.raw, 1e3 * whole.aligned, 1e3 * last.raw,
                         1e3 * last.aligned, last.tilt * 180.0 / kPi);
        if (iteration == 0) step->first = whole;
        step->lastIteration = iteration;
        step->last = whole;
        step->lastWindow = last;
    }

    ~StepErrors() {
        std::map<std::string, std::vector<const Step*>> byType;
        for (const auto& [id, step] : steps) byType[step.type].push_back(&step);
        for (auto& [type, list] : byType) {
            std::sort(list.begin(), list.end(), [](const Step* a, const Step* b) { return a->order < b->order; });
            double sumIterations = 0.0, sumEnd = 0.0;
            int atLimit = 0, early = 0;
            for (const Step* s : list) {
                std::fprintf(stderr,
                             "STEPERROR %-22s %3lld nodes %6zu it %2lld  raw %8.2f -> %8.2f mm  aligned %8.2f -> %8.2f "
                             "mm  last window raw %8.2f aligned %8.2f mm\n",
                             type.c_str(), s->order, s->last.nodes, s->lastIteration, 1e3 * s->first.raw,
                             1e3 * s->last.raw, 1e3 * s->first.aligned, 1e3 * s->last.aligned, 1e3 * s->lastWindow.raw,
                             1e3 * s->lastWindow.aligned);
                sumIterations += static_cast<double>(s->lastIteration);
                sumEnd += s->last.aligned;
                atLimit += s->lastIteration >= 50;
                early += s->lastIteration <= 6;
            }
            const double n = static_cast<double>(list.size());
            std::fprintf(stderr,
                         "STEPERROR summary %-22s steps %3zu mean iterations %5.1f at the limit %3d ended by iteration "
                         "6 %3d mean aligned error %8.2f mm\n",
                         type.c_str(), list.size(), sumIterations / n, atLimit, early, 1e3 * sumEnd / n);
        }
    }

private:
    struct Errors {
        double raw = 0.0, aligned = 0.0, tilt = 0.0;
        std::size_t nodes = 0;
    };
    struct Step {
        std::string type;
        long long order = 0;
        std::vector<TimeWindow> windows;
        long long lastIteration = -1;
        Errors first, last, lastWindow;
    };

    static Step describe(const std::string& id) {
        Step step;
        const nlohmann::json record = nlohmann::json::parse(id, nullptr, false);
        if (record.is_discarded()) return step;
        step.type = record.value("Type", std::string("?"));
        step.order = record.value("OuterIteration", 0LL);
        if (step.type == "LoopClosingBundle" || step.type == "FixTargetsNodesBundle") {
            step.windows.push_back(
                TimeWindow(std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()));
            return step;
        }
        for (const auto& w : record.value("TimeWindows", nlohmann::json::array()))
            step.windows.push_back(TimeWindow(w.at(1).get<long long>(), w.at(2).get<long long>()));
        if (step.windows.empty())
            step.windows.push_back(
                TimeWindow(std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()));
        return step;
    }

    // Raw RMS against the truth, and RMS after the least-squares translation and turn about
    // the vertical, over the nodes inside the windows.
    Errors errors(const std::map<long long, TrafoT<double>>& nodes, const std::vector<TimeWindow>& windows) const {
        std::vector<Eigen::Vector3d> adjusted, real;
        for (const auto& [t, pose] : nodes) {
            if (std::none_of(windows.begin(), windows.end(), [t = t](const TimeWindow& w) { return w.contains(t); }))
                continue;
            adjusted.push_back(pose.translation);
            real.push_back(truth.pose(t).translation);
        }
        Errors e;
        e.nodes = adjusted.size();
        if (adjusted.empty()) return e;
        Eigen::Vector3d meanA = Eigen::Vector3d::Zero(), meanR = Eigen::Vector3d::Zero();
        double raw = 0.0;
        for (std::size_t i = 0; i < adjusted.size(); ++i) {
            meanA += adjusted[i];
            meanR += real[i];
            raw += (adjusted[i] - real[i]).squaredNorm();
        }
        const double n = static_cast<double>(adjusted.size());
        meanA /= n;
        meanR /= n;
        double dot = 0.0, cross = 0.0;
        for (std::size_t i = 0; i < adjusted.size(); ++i) {
            const Eigen::Vector3d a = adjusted[i] - meanA, b = real[i] - meanR;
            dot += a.x() * b.x() + a.y() * b.y();
            cross += a.x() * b.y() - a.y() * b.x();
        }
        const Eigen::Matrix3d turn = Eigen::AngleAxisd(std::atan2(cross, dot), Eigen::Vector3d::UnitZ()).matrix();
        double aligned = 0.0;
        for (std::size_t i = 0; i < adjusted.size(); ++i)
            aligned += (turn * (adjusted[i] - meanA) - (real[i] - meanR)).squaredNorm();
        // The tilt: the angle between the vertical and its image under the best rotation.
        Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
        for (std::size_t i = 0; i < adjusted.size(); ++i) cov += (real[i] - meanR) * (adjusted[i] - meanA).transpose();
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(cov, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
        if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0) d(2, 2) = -1;
        const Eigen::Matrix3d best = svd.matrixU() * d * svd.matrixV().transpose();
        e.tilt = std::acos(std::min(1.0, (best * Eigen::Vector3d::UnitZ()).z()));
        e.raw = std::sqrt(raw / n);
        e.aligned = std::sqrt(aligned / n);
        return e;
    }

    const sim::GroundTruth& truth;
    const char* trace;
    std::mutex m;
    std::map<std::string, Step> steps;  // node-based: entries stay where they are while others are added
};

// Counts the solver iterations of every step solve (steps run on several threads). With
// STEPTIME set, it also sums per step type the time from a step's first to its last
// iteration (solver time after the first evaluation) and the time from the previous
// step's last iteration to a step's first (set-up and first evaluation; meaningful for the
// steps that run one after the other: merges and loop closing).
class IterationCounter : public Ux::Ambula::Bundler::BundlerDebug {
public:
    explicit IterationCounter(const sim::GroundTruth& truth) {
        if (std::getenv("STEPERROR")) stepErrors = std::make_unique<StepErrors>(truth);
    }
    void iterationFinished(const std::string& id, long long it, const Ux::Ambula::BundlerVariables& v) override {
        ++count;
        if (stepErrors) stepErrors->iterationFinished(id, it, v);
        if (std::getenv("STEPHASH")) {
            std::lock_guard<std::mutex> lock(m);
            last[id.substr(id.find("Identifier"), 60)] = std::to_string(it) + " " + std::to_string(poseHash(v));
        }
        if (std::getenv("MEMTRACE")) {
            const std::size_t at = id.find("\"Type\":\"");
            std::lock_guard<std::mutex> lock(m);
            lastType = at == std::string::npos ? "?" : id.substr(at + 8, id.find('"', at + 8) - at - 8);
        }
        if (std::getenv("STEPTIME")) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> lock(m);
            if (id != currentStep) {
                const std::size_t at = id.find("\"Type\":\"");
                const std::string type =
                    at == std::string::npos ? "?" : id.substr(at + 8, id.find('"', at + 8) - at - 8);
                if (!currentStep.empty()) {
                    stepTimes[currentType].first += std::chrono::duration<double>(lastTime - firstTime).count();
                    stepTimes[type].second += std::chrono::duration<double>(now - lastTime).count();
                }
                currentStep = id;
                currentType = type;
                firstTime = now;
            }
            lastTime = now;
        }
    }
    IterationCounter() {
        if (std::getenv("MEMTRACE")) sampler = std::thread([this] { sample(); });
    }
    void sample() {
        const auto begin = std::chrono::steady_clock::now();
        while (!stop.load()) {
            long pages = 0, resident = 0;
            if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
                std::fclose(f);
            }
            const struct mallinfo2 info = mallinfo2();
            std::string type;
            {
                std::lock_guard<std::mutex> lock(m);
                type = lastType;
            }
            std::fprintf(stderr, "MEM %7.2f rss %7.1f inuse %7.1f mmap %7.1f %s\n",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(),
                         resident * 4096.0 / 1048576.0, info.uordblks / 1048576.0, info.hblkhd / 1048576.0,
                         type.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::atomic<bool> stop{false};
    std::thread sampler;
    std::string lastType;
    ~IterationCounter() {
        stop = true;
        if (sampler.joinable()) sampler.join();
        for (auto& [k, v] : last) std::fprintf(stderr, "STEP %s %s\n", k.c_str(), v.c_str());
        if (!currentStep.empty())
            stepTimes[currentType].first += std::chrono::duration<double>(lastTime - firstTime).count();
        for (auto& [type, times] : stepTimes)
            std::fprintf(stderr, "STEPTIME %-22s iterations %8.2f s  before the first %8.2f s\n", type.c_str(),
                         times.first, times.second);
    }
    std::atomic<long long> count{0};
    std::mutex m;
    std::map<std::string, std::string> last;
    std::string currentStep, currentType;
    std::chrono::steady_clock::time_point firstTime, lastTime;
    std::map<std::string, std::pair<double, double>> stepTimes;
    std::unique_ptr<StepErrors> stepErrors;
};

void report(benchmark::State& state, const char* name, const LongRun& run, const Ux::Ambula::BundlerVariables& result,
            int iterations) {
    // With POSEDUMP set, the adjusted nodes go to that file (time, translation, rotation x y z w)
    // to compare two builds' results node by node.
    if (const char* path = std::getenv("POSEDUMP")) {
        if (std::FILE* out = std::fopen(path, "w")) {
            for (const auto& [t, pose] : result.nodes)
                std::fprintf(out, "%lld %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", t, pose.translation.x(),
                             pose.translation.y(), pose.translation.z(), pose.rotation.x(), pose.rotation.y(),
                             pose.rotation.z(), pose.rotation.w());
            std::fclose(out);
        }
    }
    if (std::getenv("STEPERROR")) {
        // The three nodes farthest from the truth, and the RMS without them.
        std::vector<std::pair<double, long long>> worst;
        for (const auto& [t, pose] : result.nodes)
            worst.emplace_back((pose.translation - run.truth->pose(t).translation).norm(), t);
        std::sort(worst.rbegin(), worst.rend());
        double rest = 0.0;
        for (std::size_t i = 3; i < worst.size(); ++i) rest += worst[i].first * worst[i].first;
        for (std::size_t i = 0; i < std::min<std::size_t>(3, worst.size()); ++i)
            std::fprintf(
                stderr, "STEPERROR %s worst node %lld (%zu from the end): %.2f mm\n", name, worst[i].second,
                static_cast<std::size_t>(std::distance(result.nodes.find(worst[i].second), result.nodes.end())),
                1e3 * worst[i].first);
        if (worst.size() > 3)
            std::fprintf(stderr, "STEPERROR %s RMS without them %.3f mm\n", name,
                         1e3 * std::sqrt(rest / static_cast<double>(worst.size() - 3)));
    }
    std::fprintf(stderr, "%s nodes %d: pose hash %016llx\n", name,
                 static_cast<int>(run.problem->getVariables().nodes.size()),
                 static_cast<unsigned long long>(poseHash(result)));
    state.counters["nodes"] = static_cast<double>(run.problem->getVariables().nodes.size());
    state.counters["terms"] = static_cast<double>(run.problem->getCostFunctions().size());
    state.counters["iterations"] = iterations;
    state.counters["rms_mm"] = 1000.0 * run.translationRms(result);
    state.counters["start_rms_mm"] = 1000.0 * run.translationRms(run.problem->getVariables());
    state.counters["peak_MB"] = peakMegabytes();
}

// Installs fresh options; with NOCHANGERULE set in the environment the trajectory-change
// rule never ends a solve (both thresholds 0), to see where the solver alone stops.
void installOptions() {
    AmbulaOptions::install(Kv_1_1::makeSmart<AmbulaOptions>());
    if (!std::getenv("NOCHANGERULE")) return;
    (void)AmbulaOptions::getOption<double>(Kv_1_1::String(Ux::Ambula::Options::BundlerAbortTransChange.key), 0.0);
    (void)AmbulaOptions::getOption<double>(Kv_1_1::String(Ux::Ambula::Options::BundlerAbortRotChange.key), 0.0);
}

void BM_WholeSolve(benchmark::State& state) {
    installOptions();
    const LongRun run(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Ux::Ambula::Bundler bundler(run.problem->getCostFunctions(), run.problem->getVariables(), "{}");
        bundler.bundle(nullptr, nullptr);
        state.PauseTiming();
        if (std::getenv("FULLREPORT")) std::fprintf(stderr, "%s\n", bundler.getSummary().FullReport().c_str());
        report(state, "whole", run, bundler.getVariables(), static_cast<int>(bundler.getSummary().iterations.size()));
        state.ResumeTiming();
    }
    AmbulaOptions::install(nullptr);
}
BENCHMARK(BM_WholeSolve)
    ->Arg(200)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_ChunkedSolve(benchmark::State& state) {
    installOptions();
    const LongRun run(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Ux::Ambula::ChunkBasedBundler<Ux::Ambula::Bundler> bundler(
            run.problem->getCostFunctions(), run.problem->getVariables(), "{\"Identifier\":\"bench\"}",
            sim::chunkWindows(run.problem->getVariables(), 20.0, 3.0), false);
        IterationCounter counter(*run.truth);
        Ux::Ambula::Bundler::debugCallback = &counter;
        bundler.bundle(nullptr, nullptr);
        Ux::Ambula::Bundler::debugCallback = nullptr;
        state.PauseTiming();
        report(state, "chunked", run, bundler.getVariables(), static_cast<int>(counter.count.load()));
        state.ResumeTiming();
    }
    AmbulaOptions::install(nullptr);
}
BENCHMARK(BM_ChunkedSolve)
    ->Arg(200)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The share of a solve spent evaluating residuals and Jacobians, with the shared
// pose-interpolation cache and without it (every term then differentiates the interpolation
// itself). Ten iterations of a problem built like the bundler builds it.
void BM_EvaluationShare(benchmark::State& state) {
    const bool withCache = state.range(0) != 0;
    AmbulaOptions::install(Kv_1_1::makeSmart<AmbulaOptions>());
    const LongRun run(5000);
    for (auto _ : state) {
        Ux::Ambula::BundlerVariables v = run.problem->getVariables();
        Ux::Ambula::BundlerVariablesCache cache(v);
        ceres::Problem::Options options;
        options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        if (withCache) options.evaluation_callback = cache.getUpdateCallback();
        ceres::Problem problem(options);
        for (const auto* term : run.problem->getCostFunctions())
            term->addToProblem(problem, v, withCache ? &cache : nullptr);
        problem.SetParameterBlockConstant(v.nodes.begin()->second.translation.data());
        for (auto& [device, trafo] : v.deviceTrafos) {
            if (!problem.HasParameterBlock(trafo.translation.data())) continue;
            problem.SetParameterBlockConstant(trafo.translation.data());
            problem.SetParameterBlockConstant(trafo.rotation.coeffs().data());
        }
        for (auto& [t, pose] : v.nodes)
            if (problem.HasParameterBlock(pose.rotation.coeffs().data()))
                problem.SetManifold(pose.rotation.coeffs().data(), new ceres::EigenQuaternionManifold());
        ceres::Solver::Options solver;
        solver.max_num_iterations = 10;
        solver.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
        solver.num_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        ceres::Solver::Summary summary;
        ceres::Solve(solver, &problem, &summary);
        state.counters["residual_share"] = summary.residual_evaluation_time_in_seconds / summary.total_time_in_seconds;
        state.counters["jacobian_share"] = summary.jacobian_evaluation_time_in_seconds / summary.total_time_in_seconds;
        state.counters["evaluation_s"] =
            summary.residual_evaluation_time_in_seconds + summary.jacobian_evaluation_time_in_seconds;
    }
    AmbulaOptions::install(nullptr);
}
BENCHMARK(BM_EvaluationShare)->ArgName("cache")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

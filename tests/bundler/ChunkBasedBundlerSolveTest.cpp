// The chunked solve: pre-bundle, parallel chunks, merge and loop closing, on small terms
// of the tests' own that work on unpacked and packed variables alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

#include <sched.h>

#include <oneapi/tbb/task_arena.h>
#include <nlohmann/json.hpp>

#include "BundlerTestSupport.h"
#include "ChunkBundlerTestSupport.h"
#include "FrameworkSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/ChunkBasedBundler.h"
#include "core/CancelInfo.h"

using namespace Ux::Ambula;
using ambula_test::ticks;

namespace {

using int64 = long long;
using Chunks = std::map<int64, TimeWindow>;

// Collects the distinct step records that reach the host's debug hook, from any thread.
class RecordingDebug : public Bundler::BundlerDebug {
public:
    RecordingDebug() { Bundler::debugCallback = this; }
    RecordingDebug(const RecordingDebug&) = delete;
    RecordingDebug& operator=(const RecordingDebug&) = delete;
    ~RecordingDebug() { Bundler::debugCallback = nullptr; }

    void iterationFinished(const std::string& record, long long, const BundlerVariables&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(records_.begin(), records_.end(), record) == records_.end()) records_.push_back(record);
    }
    std::set<std::string> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::set<std::string>(records_.begin(), records_.end());
    }
    // How many distinct records of each step type arrived.
    std::map<std::string, int> typeCounts() const {
        std::map<std::string, int> counts;
        for (const std::string& record : records())
            ++counts[nlohmann::json::parse(record).at("Type").get<std::string>()];
        return counts;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

template <class T>
void setOption(const wchar_t* key, T value) {
    AmbulaOptions::getOption<T>(key, value);  // the first reader's value is stored
}

// Pulls a translation block toward a point (two or three coordinates): a stand-in for
// observations of one node or of a device's mounting.
struct PullFunctor {
    Eigen::Vector3d target;
    int dimensions;
    template <class T>
    bool operator()(const T* x, T* residuals) const {
        for (int i = 0; i < 3; ++i) residuals[i] = i < dimensions ? T(10.0) * (x[i] - T(target[i])) : T(0.0) * x[i];
        return true;
    }
};

std::unique_ptr<BundlerCostFunction> pullTerm(int64 t, std::function<double*(BundlerVariables&)> block,
                                              const Eigen::Vector3d& target, int dimensions = 3) {
    auto getter = [block](BundlerVariables& v) -> std::vector<double*> {
        double* b = block(v);
        if (!b) return {};
        return {b};
    };
    auto creator = [target, dimensions](BundlerVariables&, const BundlerVariablesCache*) -> ceres::CostFunction* {
        return new ceres::AutoDiffCostFunction<PullFunctor, 3, 3>(new PullFunctor{target, dimensions});
    };
    return std::make_unique<BundlerCostFunction>(std::set<int64>{t}, creator, getter, 1.0, nullptr, Device::None,
                                                 TargetType::None, -1);
}

// The largest differences of node positions and rotations between two solutions.
struct NodeDifferences {
    double position = 0.0;
    double rotation = 0.0;
};

NodeDifferences nodeDifferences(const BundlerVariables& a, const BundlerVariables& b) {
    NodeDifferences d;
    EXPECT_EQ(a.nodes.size(), b.nodes.size());
    for (const auto& [t, pose] : a.nodes) {
        const TrafoT<double>& other = b.nodes.at(t);
        d.position = std::max(d.position, (pose.translation - other.translation).norm());
        d.rotation = std::max(d.rotation, pose.rotation.angularDistance(other.rotation));
    }
    return d;
}

bool sameVariables(const BundlerVariables& a, const BundlerVariables& b) {
    if (a.nodes.size() != b.nodes.size() || !a.loopClosingNodes.empty() || !b.loopClosingNodes.empty()) return false;
    for (const auto& [t, pose] : a.nodes)
        if (!b.nodes.count(t) || !ambula_test::samePose(pose, b.nodes.at(t))) return false;
    for (const auto& [device, trafo] : a.deviceTrafos)
        if (!ambula_test::samePose(trafo, b.deviceTrafos.at(device))) return false;
    return a.planes == b.planes && a.setsOfTargets.empty() && b.setsOfTargets.empty();
}

// ---- a synthetic run through a room: a floor and eight walls ----

constexpr double kRadius = 6.0;        // the platform drives on a circle about the room's centre
constexpr double kLoopSeconds = 40.0;  // one full circle
constexpr double kWallDistance = 9.0;
constexpr double kNodeStep = 0.5;

TrafoT<double> truthPose(double s) {
    const double a = 2.0 * M_PI * s / kLoopSeconds;
    const Eigen::Quaterniond q = Eigen::AngleAxisd(a + M_PI / 2, Eigen::Vector3d::UnitZ()) *
                                 Eigen::AngleAxisd(0.02 * std::sin(0.7 * s), Eigen::Vector3d::UnitX()) *
                                 Eigen::AngleAxisd(0.015 * std::cos(0.5 * s), Eigen::Vector3d::UnitY());
    return TrafoT<double>(Eigen::Vector3d(kRadius * std::cos(a), kRadius * std::sin(a), 0.5), q, true);
}

// The recorded trajectory drifts away from the truth in position, yaw and tilt.
TrafoT<double> drift(double s) {
    const Eigen::Quaterniond q = Eigen::AngleAxisd(0.002 * s, Eigen::Vector3d::UnitZ()) *
                                 Eigen::AngleAxisd(0.0005 * s, Eigen::Vector3d::UnitX());
    return TrafoT<double>(Eigen::Vector3d(0.01 * s, -0.008 * s, 0.003 * s), q, true);
}

std::vector<Eigen::Vector4d> roomPlanes() {
    std::vector<Eigen::Vector4d> planes{Eigen::Vector4d(0, 0, 1, 0)};  // the floor
    for (int k = 0; k < 8; ++k) {
        const double phi = k * M_PI / 4;
        planes.emplace_back(std::cos(phi), std::sin(phi), 0, kWallDistance);
    }
    return planes;
}

struct Scenario {
    const char* name;
    double duration;                               // seconds
    std::vector<std::pair<double, double>> stops;  // the platform stands still within these (seconds)
    Chunks chunks;

    // The time the platform has moved until t: it pauses its motion within the stops.
    double movingTime(double t) const {
        double moving = t;
        for (const auto& [start, end] : stops)
            if (t > start) moving -= std::min(t, end) - start;
        return moving;
    }
};

// The run, its terms and the truth to score against.
struct Room {
    ambula_test::ScopedAmbulaOptions options;
    Scenario scenario;
    double pointNoise;  // standard deviation of each measured coordinate
    std::mt19937 rng{7};
    std::vector<Eigen::Vector4d> planes = roomPlanes();
    std::vector<std::unique_ptr<BundlerCostFunction>> owned;
    std::unique_ptr<BundlerVariables> variables;
    std::unique_ptr<BundlerVariables> truth;  // the true node poses, in the same node structure

    explicit Room(const Scenario& s, double noise = 0.0) : scenario(s), pointNoise(noise) {
        const auto moving = [this](double t) { return scenario.movingTime(t); };
        AnchorSections stops;
        for (const auto& [start, end] : s.stops) stops.insertSection(TimeWindow(ticks(start), ticks(end)));
        const TrajectoryData recorded = ambula_test::makeTrajectoryData(
            0.0, s.duration, kNodeStep, [&](double t) { return drift(moving(t)) * truthPose(moving(t)); });
        variables = std::make_unique<BundlerVariables>(recorded, stops, kNodeStep);
        const TrajectoryData exact =
            ambula_test::makeTrajectoryData(0.0, s.duration, kNodeStep, [&](double t) { return truthPose(moving(t)); });
        truth = std::make_unique<BundlerVariables>(exact, stops, kNodeStep);
        // The planes start a little off.
        for (std::size_t id = 0; id < planes.size(); ++id) {
            const Eigen::Vector3d n =
                Eigen::AngleAxisd(0.01, Eigen::Vector3d(1, 1, 1).normalized()) * Eigen::Vector3d(planes[id].head<3>());
            variables->planes[static_cast<int>(id)] = Eigen::Vector4d(n.x(), n.y(), n.z(), planes[id][3] + 0.03);
        }
        addTerms();
    }

    // The true pose at a time as the variables model it: interpolated between the nodes
    // around it, the representing node within a stop.
    TrafoT<double> truthAt(int64 t) const {
        const BundlerVariables::InterpolationVariables at = truth->getInterpolationVariables(t);
        if (at.lower.pose == at.upper.pose) return *at.upper.pose;
        return at.lower.pose->interpolate(
            *at.upper.pose, TimeConversion::getInterpolationFraction(at.lower.time, at.upper.time, at.time));
    }

    void addTerms() {
        const std::vector<int64> times = [this] {
            std::vector<int64> t;
            for (const auto& entry : variables->nodes) t.push_back(entry.first);
            return t;
        }();
        // Odometry between consecutive nodes, as the IMU gives it: not into or out of a stop.
        std::set<int64> stops;
        for (const auto& entry : variables->anchors) stops.insert(entry.second.representingTime);
        for (std::size_t i = 0; i + 1 < times.size(); ++i) {
            if (stops.count(times[i]) || stops.count(times[i + 1])) continue;
            const TrafoT<double> measured = truthAt(times[i]).inverse() * truthAt(times[i + 1]);
            owned.push_back(ambula_test::relativeMotionTerm(times[i], times[i + 1], measured, 10.0));
        }
        for (int64 t : times) addTiltTerm(t);
        for (int64 t : times) {
            addObservations(t);
            addObservations(t + ticks(kNodeStep / 2));
        }
    }

    // The platform's up axis, as an inclinometer measures it.
    void addTiltTerm(int64 t) {
        const Eigen::Vector3d up = truthAt(t).rotation.inverse() * Eigen::Vector3d::UnitZ();
        owned.push_back(ambula_test::tiltTerm(t, up, 10.0));
    }

    void addObservations(int64 t) {
        if (!truth->getInterpolationVariables(t).valid) return;
        const TrafoT<double> pose = truthAt(t);
        const TrafoT<double> toPlatform = pose.inverse();
        const Eigen::Vector3d p = pose.translation;
        const double heading = std::atan2(p.y(), p.x());
        std::vector<Eigen::Vector3d> floor;
        for (const Eigen::Vector2d& d :
             {Eigen::Vector2d(1, 1), Eigen::Vector2d(-1, 1), Eigen::Vector2d(1, -1), Eigen::Vector2d(-1, -1)})
            floor.push_back(noisy(toPlatform * Eigen::Vector3d(p.x() + d.x(), p.y() + d.y(), 0.0)));
        owned.push_back(ambula_test::planePointsTerm(t, 0, floor));
        for (int id = 1; id < static_cast<int>(planes.size()); ++id) {
            const Eigen::Vector3d n = planes[id].head<3>();
            if (std::cos(std::atan2(n.y(), n.x()) - heading) < std::cos(70.0 * M_PI / 180)) continue;
            const Eigen::Vector3d foot = p - (n.dot(p) - planes[id][3]) * n;
            const Eigen::Vector3d along = Eigen::Vector3d::UnitZ().cross(n);
            std::vector<Eigen::Vector3d> wall;
            for (double u : {-1.5, 0.0, 1.5})
                for (double h : {-0.3, 1.0})
                    wall.push_back(
                        noisy(toPlatform * Eigen::Vector3d(foot + u * along + h * Eigen::Vector3d::UnitZ())));
            owned.push_back(ambula_test::planePointsTerm(t, id, wall));
        }
    }

    Eigen::Vector3d noisy(const Eigen::Vector3d& p) {
        if (pointNoise == 0.0) return p;
        std::normal_distribution<double> n(0.0, pointNoise);
        return p + Eigen::Vector3d(n(rng), n(rng), n(rng));
    }

    std::vector<const BundlerCostFunction*> terms() const {
        std::vector<const BundlerCostFunction*> result;
        for (const auto& term : owned) result.push_back(term.get());
        return result;
    }

    // The largest node position and rotation differences of a solution to the truth.
    NodeDifferences nodeErrors(const BundlerVariables& solution) const { return nodeDifferences(solution, *truth); }
    // The largest error of the planes that the run observes.
    double planeError(const BundlerVariables& solution) const {
        std::set<int> observed;
        for (const auto& term : owned)
            if (term->getTargetType() == TargetType::Plane) observed.insert(term->getTargetId());
        double error = 0.0;
        for (int id : observed) error = std::max(error, (solution.planes.at(id) - planes[id]).norm());
        return error;
    }
};

}  // namespace

namespace {

Chunks secondsChunks(std::initializer_list<std::tuple<double, double, double>> chunks) {
    Chunks result;
    for (const auto& [key, start, end] : chunks) result[ticks(key)] = TimeWindow(ticks(start), ticks(end));
    return result;
}

// Overlapping chunks; the last one reaches past the last node.
const Scenario kHalfLoop{"half loop", 20.0, {}, secondsChunks({{0, 0, 8}, {7, 6, 15}, {14, 13, 20.5}})};
const Scenario kStopAtEnd{
    "run ending in a stop", 23.0, {{20.0, 23.0}}, secondsChunks({{0, 0, 8}, {7, 6, 15}, {14, 13, 23.5}})};
const Scenario kFullLoop{
    "loop back to the start", 40.0, {}, secondsChunks({{0, 0, 11}, {10, 9, 21}, {20, 19, 31}, {30, 29, 40.5}})};

template <class B = Bundler>
std::unique_ptr<ChunkBasedBundler<B>> chunkedBundler(const Room& room, bool preBundle = true,
                                                     const std::string& json = "{\"Identifier\":\"room\"}") {
    return std::make_unique<ChunkBasedBundler<B>>(room.terms(), *room.variables, json, room.scenario.chunks, preBundle);
}

}  // namespace

TEST(ChunkBasedBundlerSolve, ChunkedSolutionMatchesTheWholeProblemAndTheTruth) {
    // Consistent measurements: both solves must find the truth they were made from.
    for (const Scenario& scenario : {kHalfLoop, kStopAtEnd, kFullLoop}) {
        SCOPED_TRACE(scenario.name);
        Room room(scenario);
        ASSERT_GT(room.nodeErrors(*room.variables).position, 0.4);

        Bundler whole(room.terms(), *room.variables, "{}");
        ASSERT_TRUE(whole.bundle(nullptr, nullptr));
        const auto chunked = chunkedBundler(room);
        ASSERT_TRUE(chunked->bundle(nullptr, nullptr));

        for (const BundlerVariables* solution : {&whole.getVariables(), &chunked->getVariables()}) {
            const NodeDifferences error = room.nodeErrors(*solution);
            EXPECT_LT(error.position, 1e-6);
            EXPECT_LT(error.rotation, 1e-6);
            EXPECT_LT(room.planeError(*solution), 1e-6);
            EXPECT_TRUE(solution->loopClosingNodes.empty());
            EXPECT_TRUE(solution->setsOfTargets.empty());
        }
    }
}

TEST(ChunkBasedBundlerSolve, NoisyChunkedSolutionStaysWithTheWholeProblem) {
    // With noisy points every chunk fits its own noise; merging and loop closing must bring
    // the chunks back to the whole problem's solution, the node of a final stop included.
    for (const Scenario& scenario : {kHalfLoop, kStopAtEnd, kFullLoop}) {
        SCOPED_TRACE(scenario.name);
        Room room(scenario, 0.005);
        Bundler whole(room.terms(), *room.variables, "{}");
        ASSERT_TRUE(whole.bundle(nullptr, nullptr));
        const auto chunked = chunkedBundler(room);
        ASSERT_TRUE(chunked->bundle(nullptr, nullptr));

        const NodeDifferences toWhole = nodeDifferences(chunked->getVariables(), whole.getVariables());
        EXPECT_LT(toWhole.position, 0.002);
        EXPECT_LT(toWhole.rotation, 0.003);
        const NodeDifferences toTruth = room.nodeErrors(chunked->getVariables());
        EXPECT_LT(toTruth.position, 0.015);
        EXPECT_LT(toTruth.rotation, 0.005);
    }
}

TEST(ChunkBasedBundlerSolve, ResultsDoNotDependOnHowManyChunksRunAtOnce) {
    Room room(kHalfLoop, 0.005);
    const auto parallel = chunkedBundler(room);
    ASSERT_TRUE(parallel->bundle(nullptr, nullptr));
    const auto serial = chunkedBundler(room);
    tbb::task_arena oneAtATime(1);
    oneAtATime.execute([&] { ASSERT_TRUE(serial->bundle(nullptr, nullptr)); });
    const NodeDifferences d = nodeDifferences(parallel->getVariables(), serial->getVariables());
    EXPECT_LT(d.position, 1e-9);
    EXPECT_LT(d.rotation, 1e-9);
}

// Frees many small blocks in a scrambled order, so that what is allocated next lands at
// addresses unrelated to the order in which it is allocated.
void scrambleHeap(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 20000; ++i) blocks.emplace_back(new char[16 + rng() % 496]);
    std::shuffle(blocks.begin(), blocks.end(), rng);
}

// Runs f on a thread pinned to one processor, its parallel loops on that thread alone: the
// solver then runs on one thread and the chunks one after the other.
template <class F>
void onOneProcessor(F f) {
    std::thread restricted([&f] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        tbb::task_arena oneAtATime(1);
        oneAtATime.execute(f);
    });
    restricted.join();
}

TEST(ChunkBasedBundlerSolve, ResultsDoNotDependOnWhereTheVariablesLieInMemory) {
    // The same noisy run solved again on a differently laid-out heap (variables, chunk
    // copies and packed nodes at other addresses, in another address order) must give
    // the same bits, whole and chunked. On one thread, so that only the layout differs.
    onOneProcessor([] {
        std::unique_ptr<BundlerVariables> firstWhole, firstChunked;
        for (unsigned seed : {0u, 1u}) {
            SCOPED_TRACE(seed);
            if (seed > 0) scrambleHeap(seed);
            Room room(kFullLoop, 0.005);
            Bundler whole(room.terms(), *room.variables, "{}");
            ASSERT_EQ(whole.getSolverOptions().num_threads, 1);
            ASSERT_TRUE(whole.bundle(nullptr, nullptr));
            const auto chunked = chunkedBundler(room);
            ASSERT_TRUE(chunked->bundle(nullptr, nullptr));
            if (seed == 0) {
                firstWhole = std::make_unique<BundlerVariables>(whole.getVariables());
                firstChunked = std::make_unique<BundlerVariables>(chunked->getVariables());
                continue;
            }
            EXPECT_TRUE(sameVariables(whole.getVariables(), *firstWhole));
            EXPECT_TRUE(sameVariables(chunked->getVariables(), *firstChunked));
        }
    });
}

TEST(ChunkBasedBundlerSolve, ResultsDoNotDependOnTheNumberOfThreads) {
    // All threads against one. Ceres adds up the partial costs of its evaluation threads,
    // so the last bits may differ with their number; the solution must not.
    Room room(kFullLoop, 0.005);
    Bundler whole(room.terms(), *room.variables, "{}");
    ASSERT_TRUE(whole.bundle(nullptr, nullptr));
    const auto chunked = chunkedBundler(room);
    ASSERT_TRUE(chunked->bundle(nullptr, nullptr));

    std::unique_ptr<Bundler> oneWhole;
    std::unique_ptr<ChunkBasedBundler<Bundler>> oneChunked;
    onOneProcessor([&] {
        oneWhole = std::make_unique<Bundler>(room.terms(), *room.variables, "{}");
        ASSERT_EQ(oneWhole->getSolverOptions().num_threads, 1);
        ASSERT_TRUE(oneWhole->bundle(nullptr, nullptr));
        oneChunked = chunkedBundler(room);
        ASSERT_TRUE(oneChunked->bundle(nullptr, nullptr));
    });
    ASSERT_TRUE(oneWhole && oneChunked);
    for (const auto& [all, one] : {std::pair{&whole.getVariables(), &oneWhole->getVariables()},
                                   std::pair{&chunked->getVariables(), &oneChunked->getVariables()}}) {
        const NodeDifferences d = nodeDifferences(*all, *one);
        EXPECT_LT(d.position, 1e-9);
        EXPECT_LT(d.rotation, 1e-9);
    }
}

TEST(ChunkBasedBundlerSolve, StepRecordsOfARun) {
    Room room(kHalfLoop);
    setOption(L"ChunkBundler_LoopClosingIterations", 1);
    RecordingDebug debug;
    ASSERT_TRUE(chunkedBundler(room)->bundle(nullptr, nullptr));

    const std::string all =
        "{\"AllTimeWindows\":[[0,0,80000000],[70000000,60000000,150000000],[140000000,130000000,205000000]],";
    const auto record = [&all](const std::string& type, const std::string& outer, const std::string& windows) {
        return all + "\"Identifier\":\"room_" + type + "_" + outer + "\",\"OuterIteration\":" + outer +
               (windows.empty() ? "" : ",\"TimeWindows\":" + windows) + ",\"Type\":\"" + type + "\"}";
    };
    // The pre-bundle covers the run up to 5.5 s, where the travelled distance first exceeds 5.
    const std::set<std::string> expected = {
        record("PreBundle", "0", "[[0,0,55000000]]"),
        record("ChunkBundle", "0", "[[0,0,80000000]]"),
        record("ChunkBundle", "70000000", "[[70000000,60000000,150000000]]"),
        record("ChunkBundle", "140000000", "[[140000000,130000000,205000000]]"),
        record("MergeBundle", "70000000", "[[-1,0,80000000],[70000000,60000000,150000000]]"),
        record("MergeBundle", "140000000", "[[-1,0,80000000],[-1,60000000,150000000],[140000000,130000000,205000000]]"),
        record("LoopClosingBundle", "0", ""),
        record("FixTargetsNodesBundle", "0", ""),
    };
    EXPECT_EQ(debug.records(), expected);
}

TEST(ChunkBasedBundlerSolve, ProgressSharesAndStepsFollowTheOptions) {
    // Three chunks: shares of 1/12. Every solved step moves the caller's progress by exactly
    // its share; the steps solved are one pre-bundle, the chunks, the merges (unless fast
    // bundling) and two per loop-closing pass.
    struct Case {
        bool fast;
        int passes;
        int merges;
    };
    for (const Case& c :
         {Case{false, 3, 2}, Case{true, 3, 0}, Case{false, 0, 2}, Case{true, 0, 0}, Case{false, -2, 2}}) {
        SCOPED_TRACE(::testing::Message() << "fast " << c.fast << " passes " << c.passes);
        Room room(kHalfLoop);
        setOption(L"ChunkBundler_FastBundling", c.fast);
        setOption(L"ChunkBundler_LoopClosingIterations", c.passes);
        RecordingDebug debug;
        auto progress = std::make_shared<ambula_test::RecordingProgress>();
        ASSERT_TRUE(chunkedBundler(room)->bundle(progress, nullptr));

        const int passes = std::max(0, c.passes);
        const int solves = 1 + 3 + c.merges + 2 * passes;
        const std::vector<double> adds = progress->adds();
        EXPECT_NEAR(std::accumulate(adds.begin(), adds.end(), 0.0), 100.0 * solves / 12.0, 1e-9);
        // Whichever steps ran, the caller's progress ends at 100.
        EXPECT_EQ(progress->sets(), std::vector<double>{100.0});
        EXPECT_EQ(progress->total(), 100.0);
        std::map<std::string, int> steps{{"PreBundle", 1}, {"ChunkBundle", 3}};
        if (c.merges) steps["MergeBundle"] = c.merges;
        if (passes) steps["LoopClosingBundle"] = steps["FixTargetsNodesBundle"] = passes;
        EXPECT_EQ(debug.typeCounts(), steps);

        // Every key was read, with its default where the test set none.
        EXPECT_EQ(AmbulaOptions::getOption<double>(L"ChunkBundler_TemporalOverlap", -1.0), 3.0);
        EXPECT_EQ(AmbulaOptions::getOption<int>(L"ChunkBundler_MinObservationsPerTarget", -1), 3);
        EXPECT_EQ(AmbulaOptions::getOption<double>(L"ChunkBundler_PointToTargetOutlierThreshold", -1.0),
                  passes ? 0.5 : -1.0);
    }
}

TEST(ChunkBasedBundlerSolve, PreBundleWindowEndsWhereTheCountedTravelFirstExceedsItsDistance) {
    // Nodes at 0 to 4 s along x at 0, 0.1, 0.25, 0.3, 0.6: the steps counted are 0.25 (at 2 s)
    // and 0.35 (at 4 s); their sum stays below 5, so the window ends at 4 s.
    ambula_test::ScopedAmbulaOptions options;
    const std::map<double, double> x{{0, 0}, {1, 0.1}, {2, 0.25}, {3, 0.3}, {4, 0.6}};
    const TrajectoryData data = ambula_test::makeTrajectoryData(0.0, 4.0, 1.0, [&x](double s) {
        return TrafoT<double>(Eigen::Vector3d(x.at(s), 0, 0), Eigen::Quaterniond::Identity(), true);
    });
    const BundlerVariables variables(data, AnchorSections(), 1.0);
    std::vector<std::unique_ptr<BundlerCostFunction>> terms;
    for (int i = 0; i < 4; ++i)
        terms.push_back(ambula_test::relativeMotionTerm(
            ticks(i), ticks(i + 1), variables.nodes.at(ticks(i)).inverse() * variables.nodes.at(ticks(i + 1)), 1.0));
    // The scanner's mounting is observed early: the pre-bundle settles it, the chunks keep it.
    terms.push_back(pullTerm(
        ticks(1.0), [](BundlerVariables& v) { return v.deviceTrafos.at(Device::Quibo).translation.data(); },
        Eigen::Vector3d(0.3, 0.2, 0.0), 2));
    std::vector<const BundlerCostFunction*> pointers;
    for (const auto& term : terms) pointers.push_back(term.get());

    RecordingDebug debug;
    ChunkBasedBundler<Bundler> bundler(pointers, variables, "{\"Identifier\":\"walk\"}",
                                       {{0, {0, ticks(3.0)}}, {ticks(2.0), {ticks(2.0), ticks(6.0)}}}, true);
    ASSERT_TRUE(bundler.bundle(nullptr, nullptr));
    const std::map<std::string, int> counts = debug.typeCounts();
    EXPECT_EQ(counts.at("ChunkBundle"), 2);
    bool found = false;
    for (const std::string& record : debug.records()) {
        const nlohmann::json j = nlohmann::json::parse(record);
        if (j.at("Type") != "PreBundle") continue;
        found = true;
        EXPECT_EQ(j.at("TimeWindows"), nlohmann::json::parse("[[0,0,40000000]]"));
    }
    EXPECT_TRUE(found);
    const Eigen::Vector3d mounting = bundler.getVariables().deviceTrafos.at(Device::Quibo).translation;
    EXPECT_NEAR(mounting.x(), 0.3, 1e-6);
    EXPECT_NEAR(mounting.y(), 0.2, 1e-6);
    EXPECT_EQ(mounting.z(), variables.deviceTrafos.at(Device::Quibo).translation.z());
}

TEST(ChunkBasedBundlerSolve, ARunThatNeverMovesEndsWithThePreBundle) {
    // Nodes every second from 0 s that drift by less than 0.2 in all: the pre-bundle window
    // reaches the last chunk's end, so its solution is the result. Its hook holds the last
    // node's translation when that node lies more than 10 s past the window.
    struct Case {
        double lastNode;  // seconds; the only chunk ends at 10 s
        bool held;
    };
    for (const Case& c : {Case{21.0, true}, Case{20.0, false}}) {
        SCOPED_TRACE(c.lastNode);
        ambula_test::ScopedAmbulaOptions options;
        const TrajectoryData data = ambula_test::makeTrajectoryData(0.0, c.lastNode, 1.0, [](double s) {
            return TrafoT<double>(Eigen::Vector3d(0.009 * s, 0, 0), Eigen::Quaterniond::Identity(), true);
        });
        const BundlerVariables variables(data, AnchorSections(), 1.0);
        const int64 last = variables.nodes.rbegin()->first;
        const auto pull = pullTerm(
            last, [last](BundlerVariables& v) { return v.nodes.at(last).translation.data(); },
            Eigen::Vector3d(1, 2, 3));
        // Something to solve for also when the last node is held.
        const int64 middle = ticks(5.0);
        const auto pullMiddle = pullTerm(
            middle, [middle](BundlerVariables& v) { return v.nodes.at(middle).translation.data(); },
            Eigen::Vector3d(0, 1, 0));
        RecordingDebug debug;
        auto progress = std::make_shared<ambula_test::RecordingProgress>();
        ChunkBasedBundler<Bundler> bundler({pull.get(), pullMiddle.get()}, variables, "{\"Identifier\":\"still\"}",
                                           {{0, {0, ticks(10.0)}}}, true);
        ASSERT_TRUE(bundler.bundle(progress, nullptr));

        EXPECT_EQ(debug.typeCounts(), (std::map<std::string, int>{{"PreBundle", 1}}));
        EXPECT_EQ(progress->sets(), std::vector<double>{100.0});
        const Eigen::Vector3d moved = bundler.getVariables().nodes.at(last).translation;
        if (c.held) EXPECT_EQ(moved, variables.nodes.at(last).translation);
        else EXPECT_LT((moved - Eigen::Vector3d(1, 2, 3)).norm(), 1e-6);
    }
}

TEST(ChunkBasedBundlerSolve, AFailingChunkEndsTheSolveWithItsOwnErrorAndLeavesTheVariables) {
    struct ChunkFailure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "a term fails");
        Room room(kHalfLoop);
        auto cancel = std::make_shared<Ux::CancelFlag>();
        // Placed in the middle chunk only (the pre-bundle is off).
        const int64 inMiddleChunk = ticks(10.25);
        const auto tripwire = ambula_test::tripwireTerm(
            inMiddleChunk, [](const BundlerVariables&) { return true; }, [cancel] { cancel->cancel(); });
        const auto failing = pullTerm(
            inMiddleChunk, [](BundlerVariables&) -> double* { throw ChunkFailure("no blocks for this chunk"); },
            Eigen::Vector3d::Zero());
        std::vector<const BundlerCostFunction*> terms = room.terms();
        terms.push_back(cancelled ? tripwire.get() : failing.get());

        ChunkBasedBundler<Bundler> bundler(terms, *room.variables, "{\"Identifier\":\"room\"}", kHalfLoop.chunks,
                                           false);
        if (cancelled) {
            const Ux::InternalErrorException e =
                ambula_test::captureInternalError([&] { bundler.bundle(nullptr, cancel); });
            EXPECT_EQ(e.getDesc().toUtf8(), "Error during solving.");
            EXPECT_EQ(e.getFunction().toUtf8(), "Ux::Ambula::Bundler::bundle");
        } else {
            EXPECT_THROW(bundler.bundle(nullptr, cancel), ChunkFailure);
        }
        EXPECT_TRUE(sameVariables(bundler.getVariables(), *room.variables));
    }
}

TEST(ChunkBasedBundlerSolve, AFailedLoopClosingPassLeavesTheVariablesUnpacked) {
    // The merge result, which a failing first pass must leave behind.
    const BundlerVariables merged = [] {
        Room room(kHalfLoop, 0.005);
        setOption(L"ChunkBundler_LoopClosingIterations", 0);
        const auto bundler = chunkedBundler(room);
        EXPECT_TRUE(bundler->bundle(nullptr, nullptr));
        return bundler->getVariables();
    }();

    // Cancelled in the first loop-closing solve: only there are the variables packed.
    Room room(kHalfLoop, 0.005);
    auto cancel = std::make_shared<Ux::CancelFlag>();
    const auto tripwire = ambula_test::tripwireTerm(
        ticks(5.25), [](const BundlerVariables& v) { return v.nodes.empty(); }, [cancel] { cancel->cancel(); });
    std::vector<const BundlerCostFunction*> terms = room.terms();
    terms.push_back(tripwire.get());
    RecordingDebug debug;
    ChunkBasedBundler<Bundler> failing(terms, *room.variables, "{\"Identifier\":\"room\"}", kHalfLoop.chunks, true);
    EXPECT_INTERNAL_ERROR(failing.bundle(nullptr, cancel), "Error during solving.");
    EXPECT_EQ(debug.typeCounts().count("FixTargetsNodesBundle"), 0u);

    const BundlerVariables& left = failing.getVariables();
    EXPECT_TRUE(left.loopClosingNodes.empty());
    const NodeDifferences d = nodeDifferences(left, merged);
    EXPECT_LT(d.position, 1e-9);
    EXPECT_LT(d.rotation, 1e-9);
}

TEST(ChunkBasedBundlerSolve, ChunksWithoutTargetsAndChunkKeysInsideAStopMerge) {
    // No chunk holds enough observations of any target: every merge has no current targets.
    {
        Room room(kHalfLoop);
        setOption(L"ChunkBundler_MinObservationsPerTarget", 100000);
        const auto chunked = chunkedBundler(room);
        ASSERT_TRUE(chunked->bundle(nullptr, nullptr));
        EXPECT_LT(room.nodeErrors(chunked->getVariables()).position, 1e-6);
    }
    // The second chunk is joined at 10 s, while the platform stands still from 9 s to 12 s:
    // the chunks are aligned at the stop's node.
    {
        const Scenario stopInside{
            "a chunk key inside a stop", 20.0, {{9.0, 12.0}}, secondsChunks({{0, 0, 11}, {10, 9, 20.5}})};
        Room room(stopInside);
        const auto chunked = chunkedBundler(room);
        ASSERT_TRUE(chunked->bundle(nullptr, nullptr));
        EXPECT_LT(room.nodeErrors(chunked->getVariables()).position, 1e-6);
        EXPECT_LT(room.nodeErrors(chunked->getVariables()).rotation, 1e-6);
    }
}

TEST(ChunkBasedBundlerSolve, ATargetAssignedToAChunkThatNeverObservedItKeepsItsMergedValue) {
    // A ceiling seen twice in the first chunk and twice in the second only: together they make
    // up more than the minimum of 3, so the ceiling is assigned to the third chunk, whose own
    // solve never sees it and leaves it at its start (3 cm and 0.01 rad off). The merges must
    // keep the value that the first merge solved; with consistent measurements the chunked
    // solution is then the truth, with and without loop closing.
    for (const int passes : {0, 3}) {
        SCOPED_TRACE(::testing::Message() << "passes " << passes);
        Room room(kHalfLoop);
        setOption(L"ChunkBundler_LoopClosingIterations", passes);
        const int ceiling = static_cast<int>(room.planes.size());
        room.planes.emplace_back(0, 0, 1, 3.0);
        const Eigen::Vector3d n = Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitX()) * Eigen::Vector3d::UnitZ();
        room.variables->planes[ceiling] = Eigen::Vector4d(n.x(), n.y(), n.z(), 3.03);
        for (const double s : {1.0, 3.0, 9.0, 11.0}) {
            const int64 t = ticks(s);
            const TrafoT<double> pose = room.truthAt(t);
            std::vector<Eigen::Vector3d> points;
            for (const Eigen::Vector2d& d :
                 {Eigen::Vector2d(1, 1), Eigen::Vector2d(-1, 1), Eigen::Vector2d(1, -1), Eigen::Vector2d(-1, -1)})
                points.push_back(pose.inverse() *
                                 Eigen::Vector3d(pose.translation.x() + d.x(), pose.translation.y() + d.y(), 3.0));
            room.owned.push_back(ambula_test::planePointsTerm(t, ceiling, points));
        }

        const auto chunked = chunkedBundler(room, false);
        ASSERT_TRUE(chunked->bundle(nullptr, nullptr));
        const NodeDifferences error = room.nodeErrors(chunked->getVariables());
        EXPECT_LT(error.position, 1e-6);
        EXPECT_LT(error.rotation, 1e-6);
        EXPECT_LT(room.planeError(chunked->getVariables()), 1e-6);
    }
}

TEST(ChunkBasedBundlerSolve, AChunkKeyOutsideTheRunFailsTheMerge) {
    Scenario outside = kHalfLoop;
    outside.chunks = secondsChunks({{0, 0, 8}, {30, 6, 20.5}});
    Room room(outside);
    ChunkBasedBundler<Bundler> bundler(room.terms(), *room.variables, "{\"Identifier\":\"room\"}", outside.chunks,
                                       false);
    try {
        bundler.bundle(nullptr, nullptr);
        ADD_FAILURE() << "expected std::out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    EXPECT_TRUE(sameVariables(bundler.getVariables(), *room.variables));
}

TEST(ChunkBasedBundlerSolve, ZTranslationStepsHoldTheScannerMounting) {
    Room room(kHalfLoop);
    const auto chunked = chunkedBundler<BundlerZTranslation>(room);
    ASSERT_TRUE(chunked->bundle(nullptr, nullptr));
    EXPECT_TRUE(ambula_test::samePose(chunked->getVariables().deviceTrafos.at(Device::Quibo),
                                      room.variables->deviceTrafos.at(Device::Quibo)));
    // Nodes keep their height-only freedom: the chunked result is no worse than the start.
    EXPECT_LT(room.nodeErrors(chunked->getVariables()).position, room.nodeErrors(*room.variables).position);
}

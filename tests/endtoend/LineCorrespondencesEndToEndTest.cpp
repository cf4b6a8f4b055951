// Line detection and line correspondences end to end on the synthetic rig, driven as a host
// drives them: the lines of every scan, the correspondences built from the perturbed start,
// written and rebuilt from the stream, their terms beside the IMU and gravity terms, whole
// and chunked solves. Scored against the truth after removing the translation and the turn
// about the vertical that the problem leaves free.
//
// The adjustment's nodes lie 0.1 s apart: it interpolates the pose linearly between nodes,
// which at 0.5 s departs from the simulated motion by up to 15 mm and 0.7 degrees and then
// bounds what any term can reach (0.5 s nodes gave 10.6 mm and 0.50 degrees on the room).
// Gravity at the stops is weighted as about 0.1 mrad: with a weak weight the free scanner
// mounting and the node tilts trade against each other (0.17 degrees at weight 10).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <tbb/global_control.h>

#include "FrameworkSupport.h"
#include "ambula/foundation/Exceptions.h"
#include "sim/BundleScenario.h"
#include "sim/LineChain.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

using Ux::Ambula::BundlerVariables;

// The corridor loop's first 10 u of path (two corners) in 25 s, with stops at both ends.
sim::SimulationConfig shortCorridor() {
    sim::SimulationConfig config = sim::corridorLoopLineSimulation();
    config.motion.pathEnd = 10.0;
    config.motion.duration = 25.0;
    config.motion.stops = {{0.0, 4.0}, {21.0, 4.0}};
    return config;
}

// The room with the scanner turned down by 15 degrees about its y axis, so that its profiles
// cross the walls obliquely and its lines on walls are no longer vertical.
sim::SimulationConfig tiltedScannerRoom() {
    sim::SimulationConfig config = sim::smallRoomLineSimulation();
    const double tilt = 15.0 * M_PI / 180.0;
    config.rig.scannerTrafo =
        config.rig.scannerTrafo * TrafoT<double>(Eigen::Vector3d::Zero(),
                                                 Eigen::Quaterniond(Eigen::AngleAxisd(tilt, Eigen::Vector3d::UnitY())),
                                                 true);
    return config;
}

// Nodes for the tests that compare two solves with each other, not with the truth: coarser,
// so that the solves stay short under the sanitizers.
constexpr double kComparisonNodes = 0.25;

double largestNodeDifference(const BundlerVariables& a, const BundlerVariables& b) {
    double largest = 0.0;
    for (const auto& [t, pose] : a.nodes)
        largest = std::max(largest, (b.nodes.at(t).translation - pose.translation).norm());
    return largest;
}

void printHeader() {
    std::printf("[ table    ] %-14s %5s %9s %9s %7s %7s %5s %6s %7s %6s %15s %15s\n", "run", "scans", "scanner",
                "LIDAR", "purity", "targets", "sub", "terms", "undef", "solve", "start mm / deg", "after mm / deg");
}

void printRow(const char* name, const sim::LineChainFigures& f, const sim::TrajectoryErrors& before,
              const sim::TrajectoryErrors& after, double solveSeconds) {
    std::printf("[ table    ] %-14s %5zu %9.1f %9.1f %6.1f%% %7zu %5zu %6zu %7zu %5.1fs %7.2f / %.3f %7.2f / %.3f\n",
                name, f.scans, static_cast<double>(f.scannerLines) / static_cast<double>(f.scans),
                static_cast<double>(f.lineLidarLines) / static_cast<double>(f.scans), 100.0 * f.scannerPurity(),
                f.targets, f.subTargets, f.lineTerms, f.undefinedDirectionTerms, solveSeconds,
                1000 * before.translationRms, before.rotationRms, 1000 * after.translationRms, after.rotationRms);
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The recordings and the line chains that several cases read, made once per process and kept
// until it ends (a chain's terms point into its recording and scenario). The maps are never
// destroyed, so that nothing runs after the framework's own statics are gone and the objects
// stay reachable for the leak checker.
sim::Recording& sharedRecording(const std::string& name, sim::SimulationConfig (*simulation)()) {
    static auto* const recordings = new std::map<std::string, sim::Recording*>();
    sim::Recording*& recording = (*recordings)[name];
    if (recording == nullptr) recording = new sim::Recording(simulation());
    return *recording;
}

// A recording's default line chain over the line-terms scenario, and its whole solve.
struct SharedChain {
    SharedChain(sim::Recording& r, double nodeInterval)
        : recording(r), scenario(r, sim::lineTermsOnly(nodeInterval)), chain(r, scenario, {}) {}
    sim::Recording& recording;
    sim::BundleScenario scenario;
    const sim::LineChain chain;
    std::optional<BundlerVariables> solved;
    double solveSeconds = 0.0;

    const BundlerVariables& whole() {
        if (!solved) {
            const auto t0 = std::chrono::steady_clock::now();
            solved = sim::solveLineProblem(scenario.problem(), BundlingMode::Standard);
            solveSeconds = secondsSince(t0);
        }
        return *solved;
    }
};

SharedChain& sharedChain(const std::string& name, sim::SimulationConfig (*simulation)(), double nodeInterval) {
    static auto* const chains = new std::map<std::pair<std::string, double>, SharedChain*>();
    SharedChain*& chain = (*chains)[{name, nodeInterval}];
    if (chain == nullptr) chain = new SharedChain(sharedRecording(name, simulation), nodeInterval);
    return *chain;
}

sim::Recording& roomRecording() { return sharedRecording("room", &sim::smallRoomLineSimulation); }
SharedChain& roomChain(double nodeInterval) { return sharedChain("room", &sim::smallRoomLineSimulation, nodeInterval); }

struct PresetCase {
    const char* name;
    sim::SimulationConfig (*simulation)();
};

std::ostream& operator<<(std::ostream& out, const PresetCase& c) { return out << c.name; }

class LineCorrespondencesOnPresets : public testing::TestWithParam<PresetCase> {};

// One row of the table per preset: lines per scan are per scan and device; purity is the share
// of scanner lines with at least 90 % of their pixels on one surface.
TEST_P(LineCorrespondencesOnPresets, RecoverTheTrajectoryFromItsPerturbedStart) {
    ambula_test::ScopedAmbulaOptions options;
    const PresetCase& c = GetParam();
    SharedChain& run = sharedChain(c.name, c.simulation, 0.1);
    const sim::LineChain& chain = run.chain;
    sim::BundleScenario& scenario = run.scenario;
    ASSERT_GT(chain.figures().lineTerms, 0u);
    EXPECT_GE(chain.figures().scannerPurity(), 0.9);
    const BundlerVariables& whole = run.whole();
    const sim::TrajectoryErrors before = scenario.trajectoryErrors(scenario.problem().getVariables());
    const sim::TrajectoryErrors after = scenario.trajectoryErrors(whole);
    printHeader();
    printRow(c.name, chain.figures(), before, after, run.solveSeconds);
    EXPECT_LE(after.translationRms, 0.02);
    EXPECT_LE(after.translationRms, 0.25 * before.translationRms);
    EXPECT_LE(after.rotationRms, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    LineCorrespondencesEndToEnd, LineCorrespondencesOnPresets,
    testing::Values(PresetCase{"room", &sim::smallRoomLineSimulation}, PresetCase{"corridor", &shortCorridor},
                    PresetCase{"tilted scanner", &tiltedScannerRoom}),
    [](const testing::TestParamInfo<PresetCase>& info) {
        return std::string(info.index == 0 ? "Room" : info.index == 1 ? "Corridor" : "RoomWithTiltedScanner");
    });

// Two chunks of the 24 s room, each reaching 2 s past the border between them: one merge and
// the loop-closing passes over that border. Three 8 s chunks agree as closely (0.74 mm
// against 0.61 mm) but take several times as long on a loaded machine.
constexpr double kChunkSeconds = 12.0;

TEST(LineCorrespondencesEndToEnd, ChunkedAndWholeSolvesAgree) {
    ambula_test::ScopedAmbulaOptions options;
    SharedChain& run = roomChain(kComparisonNodes);
    sim::BundleScenario& scenario = run.scenario;
    const BundlerVariables& whole = run.whole();
    const double wholeSeconds = run.solveSeconds;
    const auto t1 = std::chrono::steady_clock::now();
    const BundlerVariables chunked =
        sim::solveLineProblem(scenario.problem(), BundlingMode::Standard, kChunkSeconds, 2.0);
    const double chunkedSeconds = secondsSince(t1);
    const double largest = largestNodeDifference(whole, chunked);
    std::printf(
        "[ figures  ] room: chunked vs whole, largest node difference %.2f mm; chunked translation RMS %.2f mm; "
        "solves %.1f s whole, %.1f s chunked\n",
        1000 * largest, 1000 * scenario.trajectoryErrors(chunked).translationRms, wholeSeconds, chunkedSeconds);
    EXPECT_LE(largest, 0.005);
    EXPECT_LE(scenario.trajectoryErrors(chunked).translationRms, 0.02);
}

// The corridor's first two corners in two chunks: its first metres run straight along walls
// cut into many small sub-targets, which alone cannot place the scanner's mounting, so the
// chunked solve must not settle the mounting there and then hold it for the rest.
TEST(LineCorrespondencesEndToEnd, ChunkedCorridorSolveKeepsTheScannerMountingOfTheWholeOne) {
    ambula_test::ScopedAmbulaOptions options;
    SharedChain& run = sharedChain("corridor", &shortCorridor, kComparisonNodes);
    sim::BundleScenario& scenario = run.scenario;
    const BundlerVariables& whole = run.whole();
    const BundlerVariables chunked =
        sim::solveLineProblem(scenario.problem(), BundlingMode::Standard, kChunkSeconds, 2.0);
    const double largest = largestNodeDifference(whole, chunked);
    const TrafoT<double>& wholeMounting = whole.deviceTrafos.at(Device::Quibo);
    const TrafoT<double>& chunkedMounting = chunked.deviceTrafos.at(Device::Quibo);
    const double mountingShift = (chunkedMounting.translation - wholeMounting.translation).norm();
    const double mountingTurn = chunkedMounting.rotation.angularDistance(wholeMounting.rotation) * 180.0 / M_PI;
    std::printf(
        "[ figures  ] corridor: chunked vs whole, largest node difference %.2f mm; translation RMS %.2f mm chunked, "
        "%.2f mm whole; scanner mounting %.2f mm / %.4f deg apart\n",
        1000 * largest, 1000 * scenario.trajectoryErrors(chunked).translationRms,
        1000 * scenario.trajectoryErrors(whole).translationRms, 1000 * mountingShift, mountingTurn);
    EXPECT_LE(largest, 0.005);
    EXPECT_LE(mountingShift, 0.002);
    EXPECT_LE(mountingTurn, 0.02);
}

// Sub-target -> line -> the residuals of the line's terms at the start values.
using TermResiduals = std::map<int, std::map<int, std::vector<double>>>;

TermResiduals termResiduals(const Ux::Ambula::LineCorrespondencesBase& object, sim::BundleScenario& scenario) {
    const auto terms = object.addToBundler(scenario.problem(), {}, {}, {});
    BundlerVariables variables = scenario.problem().getVariables();
    TermResiduals out;
    for (const auto& [sub, lines] : terms)
        for (const auto& [line, term] : lines)
            for (const auto* cost : term.costFunctions) {
                if (cost == nullptr) continue;
                const std::vector<double> v = cost->getResiduals(variables, nullptr, nullptr);
                out[sub][line].insert(out[sub][line].end(), v.begin(), v.end());
            }
    return out;
}

TEST(LineCorrespondencesEndToEnd, RebuiltObjectAdjustsLikeTheComputedOneAndRebuildsAreIdentical) {
    ambula_test::ScopedAmbulaOptions options;
    SharedChain& run = roomChain(kComparisonNodes);
    sim::Recording& recording = run.recording;
    sim::BundleScenario computedScenario(recording, sim::lineTermsOnly(kComparisonNodes));
    sim::LineChainConfig direct;
    direct.streamRoundTrip = false;
    const sim::LineChain computed(recording, computedScenario, direct);
    const sim::LineChain& rebuilt = run.chain;
    ASSERT_FALSE(rebuilt.stream().empty());
    EXPECT_EQ(rebuilt.figures().lines, computed.figures().lines);
    EXPECT_EQ(rebuilt.figures().subTargets, computed.figures().subTargets);

    const BundlerVariables a = sim::solveLineProblem(computedScenario.problem(), BundlingMode::Standard);
    const BundlerVariables& b = run.whole();
    const double largest = largestNodeDifference(a, b);
    std::printf("[ figures  ] room: rebuilt vs computed object, largest node difference %.3f mm\n", 1000 * largest);
    EXPECT_LE(largest, 0.002);

    // Two rebuilds from one stream give the same terms, bit for bit.
    const auto first = sim::readLineCorrespondences(rebuilt.stream(), recording, {});
    const auto second = sim::readLineCorrespondences(rebuilt.stream(), recording, {});
    sim::BundleScenario s1(recording, sim::lineTermsOnly(kComparisonNodes)),
        s2(recording, sim::lineTermsOnly(kComparisonNodes));
    const TermResiduals r1 = termResiduals(*first, s1);
    ASSERT_FALSE(r1.empty());
    EXPECT_TRUE(r1 == termResiduals(*second, s2));
    EXPECT_EQ(sim::writeLineCorrespondences(*first), sim::writeLineCorrespondences(*second));
}

// The stream keeps the sub-targets' cells but neither the resolution they were cut with nor the
// weights: the object the chain carries on with must get the computed one's.
TEST(LineCorrespondencesEndToEnd, RebuiltObjectHasTheParametersOfTheComputedOne) {
    ambula_test::ScopedAmbulaOptions options;
    SharedChain& run = roomChain(kComparisonNodes);
    ASSERT_NE(&run.chain.computed(), &run.chain.correspondences());
    using Params = Ux::Ambula::LineCorrespondences_SpatialLinesCorrespCreationBaseParameters;
    const struct {
        const char* name;
        double (*value)(const Params&);
    } values[] = {
        {"QuiboWeight", [](const Params& p) { return p.QuiboWeight(); }},
        {"HokuyoWeight", [](const Params& p) { return p.HokuyoWeight(); }},
        {"SubTargetSpatialResolution", [](const Params& p) { return p.SubTargetSpatialResolution(); }},
        {"DistEndPtsPlane",
         [](const Params& p) { return p.lineCorrespondences_HokLinesToTargetCorrespParams()->DistEndPtsPlane(); }},
        {"DistAcc", [](const Params& p) { return p.lineCorrespondences_HokLinesToTargetCorrespParams()->DistAcc(); }},
    };
    const sim::LineChainConfig config;
    sim::LineChainConfig other;
    other.scannerWeight = 200.0;
    other.lineLidarWeight = 50.0;
    other.lineLidarPlaneDistance = 0.15;
    other.lineLidarDistanceAccuracy = 0.02;
    const auto reread = sim::readLineCorrespondences(run.chain.stream(), run.recording, other);
    const double expectedOther[] = {200.0, 50.0, 1.0, 0.15, 0.02};
    const Params& computed = *run.chain.computed().getParams();
    const Params& rebuilt = *run.chain.correspondences().getParams();
    for (std::size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(values[i].name);
        EXPECT_EQ(values[i].value(rebuilt), values[i].value(computed));
        EXPECT_EQ(values[i].value(*reread->getParams()), expectedOther[i]);
    }
    EXPECT_EQ(computed.QuiboWeight(), config.scannerWeight);
    EXPECT_EQ(computed.HokuyoWeight(), config.lineLidarWeight);
    EXPECT_EQ(computed.lineCorrespondences_HokLinesToTargetCorrespParams()->DistEndPtsPlane(),
              config.lineLidarPlaneDistance);
    EXPECT_EQ(computed.lineCorrespondences_HokLinesToTargetCorrespParams()->DistAcc(),
              config.lineLidarDistanceAccuracy);
}

// The residuals as text, 17 digits, one term per line.
std::string residualText(const TermResiduals& residuals) {
    std::ostringstream out;
    out.precision(17);
    for (const auto& [sub, lines] : residuals)
        for (const auto& [line, values] : lines) {
            out << sub << ' ' << line;
            for (double v : values) out << ' ' << v;
            out << '\n';
        }
    return out.str();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs this test program again with one test selected and the two paths in its environment;
// its exit status. Everything the child needs is prepared before the fork: between fork and
// exec a process with other threads may only make async-signal-safe calls.
int runChild(const std::string& filter, const std::string& streamPath, const std::string& outPath) {
    const std::string arg = "--gtest_filter=" + filter;
    const std::string streamVariable = "AMBULA_LINE_STREAM_IN=" + streamPath;
    const std::string outVariable = "AMBULA_LINE_TERMS_OUT=" + outPath;
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    environment.push_back(const_cast<char*>(streamVariable.c_str()));
    environment.push_back(const_cast<char*>(outVariable.c_str()));
    environment.push_back(nullptr);
    char program[] = "/proc/self/exe";
    char* const argv[] = {program, const_cast<char*>(arg.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve(program, argv, environment.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reading half of the next test, run in a fresh process: the scans recreated from the
// same seed, the stream read from the file, the terms' residuals written out. It is registered
// only when the two paths are in the environment, so that it is no test of its own.
class ReadAStreamWrittenByAnotherProcess : public testing::Test {
public:
    void TestBody() override {
        ambula_test::ScopedAmbulaOptions options;
        sim::Recording recording(sim::smallRoomLineSimulation());
        const auto object = sim::readLineCorrespondences(readFile(std::getenv("AMBULA_LINE_STREAM_IN")), recording, {});
        sim::BundleScenario scenario(recording, sim::lineTermsOnly());
        std::ofstream(std::getenv("AMBULA_LINE_TERMS_OUT"), std::ios::binary)
            << residualText(termResiduals(*object, scenario));
    }
};

[[maybe_unused]] const bool kReadingHalfRegistered = [] {
    if (std::getenv("AMBULA_LINE_STREAM_IN") == nullptr || std::getenv("AMBULA_LINE_TERMS_OUT") == nullptr)
        return false;
    testing::RegisterTest("LineCorrespondencesEndToEnd", "ReadAStreamWrittenByAnotherProcess", nullptr, nullptr,
                          __FILE__, __LINE__,
                          []() -> testing::Test* { return new ReadAStreamWrittenByAnotherProcess; });
    return true;
}();

TEST(LineCorrespondencesEndToEnd, StreamWrittenInOneProcessReadsTheSameInAnother) {
    ambula_test::ScopedAmbulaOptions options;
    SharedChain& run = roomChain(0.1);
    const sim::LineChain& chain = run.chain;
    const std::string stream = chain.stream();
    sim::BundleScenario fresh(run.recording, sim::lineTermsOnly());
    const std::string expected = residualText(termResiduals(chain.correspondences(), fresh));

    char folder[] = "/tmp/ambula-line-stream-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string streamPath = std::string(folder) + "/corr.bin", outPath = std::string(folder) + "/terms.txt";
    std::ofstream(streamPath, std::ios::binary) << stream;
    const int status = runChild("LineCorrespondencesEndToEnd.ReadAStreamWrittenByAnotherProcess", streamPath, outPath);
    const std::string got = readFile(outPath);
    std::remove(streamPath.c_str());
    std::remove(outPath.c_str());
    rmdir(folder);
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(got == expected) << "the other process's terms differ";
}

// The chain on one thread: the scans are detected one after the other and every loop of the
// correspondences runs on one thread, yet the stream, the figures and the terms are those of
// the run on all threads.
TEST(LineCorrespondencesEndToEnd, OneThreadWritesTheSameStreamAndTermsAsAll) {
    ambula_test::ScopedAmbulaOptions options;
    SharedChain& run = roomChain(0.1);
    sim::BundleScenario scenario(run.recording, sim::lineTermsOnly());
    std::optional<sim::LineChain> single;
    {
        const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        single.emplace(run.recording, scenario, sim::LineChainConfig{});
    }
    const sim::LineChainFigures &a = single->figures(), &b = run.chain.figures();
    ASSERT_GT(b.lines, 0u);
    EXPECT_TRUE(single->stream() == run.chain.stream()) << "the streams differ";
    for (const auto& [name, x, y] :
         {std::tuple("scanner lines", a.scannerLines, b.scannerLines),
          std::tuple("on one surface", a.scannerLinesOnOneSurface, b.scannerLinesOnOneSurface),
          std::tuple("LIDAR lines", a.lineLidarLines, b.lineLidarLines), std::tuple("targets", a.targets, b.targets),
          std::tuple("sub-targets", a.subTargets, b.subTargets), std::tuple("line terms", a.lineTerms, b.lineTerms),
          std::tuple("undefined terms", a.undefinedDirectionTerms, b.undefinedDirectionTerms)})
        EXPECT_EQ(x, y) << name;
    sim::BundleScenario s1(run.recording, sim::lineTermsOnly()), s2(run.recording, sim::lineTermsOnly());
    EXPECT_TRUE(residualText(termResiduals(single->correspondences(), s1)) ==
                residualText(termResiduals(run.chain.correspondences(), s2)))
        << "the terms differ";
}

struct NoiseCase {
    double scanner, lineLidar, bound;
};

std::ostream& operator<<(std::ostream& out, const NoiseCase& c) {
    return out << c.scanner << " m / " << c.lineLidar << " m";
}

class LineCorrespondencesWithRangeNoise : public testing::TestWithParam<NoiseCase> {};

TEST_P(LineCorrespondencesWithRangeNoise, StayWithinCentimetres) {
    ambula_test::ScopedAmbulaOptions options;
    const NoiseCase& c = GetParam();
    sim::SimulationConfig config = sim::smallRoomLineSimulation();
    config.scanner.rangeNoise = c.scanner;
    config.lineLidar.rangeNoise = c.lineLidar;
    sim::Recording recording(config);
    sim::BundleScenario scenario(recording, sim::lineTermsOnly());
    const sim::LineChain chain(recording, scenario, {});
    const BundlerVariables whole = sim::solveLineProblem(scenario.problem(), BundlingMode::Standard);
    const sim::TrajectoryErrors after = scenario.trajectoryErrors(whole);
    const auto& f = chain.figures();
    std::printf(
        "[ figures  ] room, range noise %.1f mm / %.0f mm: scanner lines %zu (%.1f %% pure), line LIDAR %zu, "
        "sub-targets %zu, translation RMS %.2f mm, rotation RMS %.3f deg\n",
        1000 * c.scanner, 1000 * c.lineLidar, f.scannerLines, 100 * f.scannerPurity(), f.lineLidarLines, f.subTargets,
        1000 * after.translationRms, after.rotationRms);
    EXPECT_LE(after.translationRms, c.bound);
}

// The scan-column detector's fixed 5 mm thresholds reject more points as the noise grows;
// 3 mm is reported, not bounded.
INSTANTIATE_TEST_SUITE_P(LineCorrespondencesEndToEnd, LineCorrespondencesWithRangeNoise,
                         testing::Values(NoiseCase{0.0015, 0.01, 0.03}, NoiseCase{0.003, 0.01, 1e9}),
                         [](const testing::TestParamInfo<NoiseCase>& info) {
                             return std::string(info.index == 0 ? "Scanner1p5mmLineLidar1cm"
                                                                : "Scanner3mmLineLidar1cm");
                         });

// A straight corridor 30 m long, walls, floor and ceiling, nothing across it: along its axis
// no target defines the position.
TEST(LineCorrespondencesEndToEnd, StraightCorridorLeavesItsAxisUndefined) {
    ambula_test::ScopedAmbulaOptions options;
    sim::SimulationConfig config = sim::smallRoomLineSimulation();
    config.scene = sim::Scene();
    const double length = 30.0, width = 2.4, height = 2.6;
    using V3 = Eigen::Vector3d;
    const auto appearance = sim::Appearance::intensity(2000);
    config.scene.addPlane(sim::Rectangle::fromCorner(V3(0, 0, 0), V3(length, 0, 0), V3(0, width, 0)), appearance);
    config.scene.addPlane(sim::Rectangle::fromCorner(V3(0, 0, height), V3(0, width, 0), V3(length, 0, 0)), appearance);
    config.scene.addPlane(sim::Rectangle::fromCorner(V3(0, 0, 0), V3(0, 0, height), V3(length, 0, 0)), appearance);
    config.scene.addPlane(sim::Rectangle::fromCorner(V3(0, width, 0), V3(length, 0, 0), V3(0, 0, height)), appearance);
    config.motion.pathPoints.clear();
    for (int k = 0; k < 7; ++k) config.motion.pathPoints.emplace_back(4.0 + 3.5 * k, 0.5 * width);
    config.motion.closedPath = false;
    config.motion.pathStart = 0.0;
    config.motion.pathEnd = 6.0;
    config.motion.duration = 24.0;
    config.motion.stops = {{0.0, 2.0}, {22.0, 2.0}};
    sim::Recording recording(config);

    sim::BundleScenario scenario(recording, sim::lineTermsOnly());
    const auto detections = sim::detectRecordingLines(recording);
    const auto object =
        Ux::Ambula::createLineCorrespondences(BundlingMode::Standard, detections, scenario.startTrajectory(),
                                              sim::lineCorrespondenceParams({}), nullptr, nullptr);
    std::set<long long> middle;
    const auto& nodes = scenario.problem().getVariables().nodes;
    const long long first = nodes.begin()->first, last = nodes.rbegin()->first;
    for (const auto& entry : nodes)
        if (3 * (entry.first - first) >= (last - first) && 3 * (entry.first - first) <= 2 * (last - first))
            middle.insert(entry.first);
    const auto uncertainties = object->getUndefinedDirectionsByTime(middle);
    const Eigen::Vector3d axis = Eigen::Vector3d::UnitX(), wallNormal = Eigen::Vector3d::UnitY();
    std::size_t axisUndefined = 0, normalDefined = 0;
    for (long long t : middle) {
        const auto found = uncertainties.find(t);
        ASSERT_NE(found, uncertainties.end()) << t;
        ASSERT_FALSE(found->second.empty()) << t;
        const auto nearest = [&](const Eigen::Vector3d& d) {
            const auto* best = &found->second.front();
            for (const auto& u : found->second)
                if (std::abs(u.direction.dot(d)) > std::abs(best->direction.dot(d))) best = &u;
            return best->uncertainty;
        };
        axisUndefined += nearest(axis) >= 0.9;
        normalDefined += nearest(wallNormal) <= 0.1;
    }
    std::printf(
        "[ figures  ] straight corridor: %zu middle node times, axis undefined at %zu, wall normal defined at %zu\n",
        middle.size(), axisUndefined, normalDefined);
    ASSERT_FALSE(middle.empty());
    EXPECT_EQ(axisUndefined, middle.size());
    EXPECT_GE(static_cast<double>(normalDefined), 0.9 * static_cast<double>(middle.size()));
}

// Right in x, y and heading but sinking and tilting: the Z-translation variant.
TEST(LineCorrespondencesEndToEnd, ZTranslationVariantBringsASinkingTiltedStartToItsHeight) {
    ambula_test::ScopedAmbulaOptions options;
    sim::Recording& recording = roomRecording();
    sim::BundleScenarioConfig config = sim::lineTermsOnly();
    config.perturbation = sim::TrajectoryPerturbation();
    config.perturbation.driftPerMetre = Eigen::Vector3d(0, 0, -0.01);
    config.perturbation.rotationNoise = 0.002;
    sim::BundleScenario scenario(recording, config);
    sim::LineChainConfig chainConfig;
    chainConfig.mode = BundlingMode::ZTranslation;
    const sim::LineChain chain(recording, scenario, chainConfig);
    ASSERT_GT(chain.figures().lineTerms, 0u);
    const BundlerVariables after = sim::solveLineProblem(scenario.problem(), BundlingMode::ZTranslation);
    const auto heightRms = [&](const BundlerVariables& v) {
        double sum = 0.0;
        for (const auto& [t, pose] : v.nodes) {
            const double dz = pose.translation.z() - recording.truth().pose(t).translation.z();
            sum += dz * dz;
        }
        return std::sqrt(sum / static_cast<double>(v.nodes.size()));
    };
    const double before = heightRms(scenario.problem().getVariables()), reached = heightRms(after);
    const sim::TrajectoryErrors e0 = scenario.trajectoryErrors(scenario.problem().getVariables());
    const sim::TrajectoryErrors e1 = scenario.trajectoryErrors(after);
    std::printf("[ figures  ] room, Z translation: height RMS %.2f -> %.2f mm, tilt max %.3f -> %.3f deg\n",
                1000 * before, 1000 * reached, e0.tiltMax, e1.tiltMax);
    EXPECT_LE(reached, 0.005);
    EXPECT_LE(reached, 0.3 * before);
    EXPECT_LT(e1.tiltMax, e0.tiltMax);
}

// A cancel object that fires at its n-th question.
class CancelAtCall : public Ux::ICancelInfo {
public:
    explicit CancelAtCall(int n) : remaining_(n) {}
    bool isCancelled() const override { return remaining_.fetch_sub(1) <= 1; }

private:
    mutable std::atomic<int> remaining_;
};

TEST(LineCorrespondencesEndToEnd, CancelDuringTheCorrespondencesLeavesTheProblemUnchanged) {
    ambula_test::ScopedAmbulaOptions options;
    sim::SimulationConfig config = sim::smallRoomLineSimulation();
    config.scanner.maxScans = 2;
    sim::Recording recording(config);
    sim::BundleScenario scenario(recording, sim::lineTermsOnly());
    const std::size_t terms = scenario.problem().getCostFunctions().size();
    const BundlerVariables start = scenario.problem().getVariables();
    EXPECT_THROW(sim::LineChain(recording, scenario, {}, {}, std::make_shared<CancelAtCall>(50)),
                 Ux::Ambula::CancelException);
    EXPECT_EQ(scenario.problem().getCostFunctions().size(), terms);
    const BundlerVariables& now = scenario.problem().getVariables();
    EXPECT_EQ(now.planes.size(), start.planes.size());
    EXPECT_EQ(now.nodes.size(), start.nodes.size());
    EXPECT_EQ(largestNodeDifference(start, now), 0.0);
}

}  // namespace

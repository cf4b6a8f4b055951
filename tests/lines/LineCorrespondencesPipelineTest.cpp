/*
 * Builds line correspondences through the factory and checks both what it refuses and what it
 * produces, using simulated scans whose true surfaces are known. Scans go through line detection,
 * the detections and a trajectory go to the factory, and the test access class then exposes the
 * resulting lines, features, targets and sub-targets. Each line can be traced back to the
 * simulated surface it was seen on, and that is how grouping, plane fits and residuals are judged.
 * The room recording and its detections are built once, on first use, and shared by the tests,
 * which must leave them unchanged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include <tbb/global_control.h>

#include "LineCorrespondencesTestAccess.h"
#include "LineScoring.h"
#include "TestSupport.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/foundation/Exceptions.h"
#include "sim/BundleScenario.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "sim/SensorSimulation.h"

namespace LD = Ux::Ambula::LinesDetection;
using Ux::Ambula::LineCorrespondencesBase;
using Ux::Ambula::LineCorrespondencesTestAccess;
using Access = LineCorrespondencesTestAccess;
using Line = LineCorrespondencesBase::Line;

namespace {

using StandardParams = Ux::Ambula::LineCorrespondences::Params;
using ZParams = Ux::Ambula::LineCorrespondencesZTranslation::Params;
using BaseParams = Ux::Ambula::LineCorrespondences_SpatialLinesCorrespCreationBaseParameters;

// Both overloads rely on the implicit conversion from derived to base pointer, so that either
// parameter type fits the factory's single argument and the one element type of the table of
// refused pairs.
Kv_1_1::SmartPtr<const BaseParams> asBase(Kv_1_1::SmartPtr<const StandardParams> p) { return p; }
Kv_1_1::SmartPtr<const BaseParams> asBase(Kv_1_1::SmartPtr<const ZParams> p) { return p; }

// The refused pairs cover parameters of the other mode, a mode that accepts neither type, null
// parameters and a bare base-class object, so the factory has to look at the actual parameter type
// as well as at the mode.
TEST(CreateLineCorrespondences, RefusesWrongModeAndParameterCombinations) {
    const auto standard = asBase(Ux::Ambula::defaultParams<StandardParams>());
    const auto z = asBase(Ux::Ambula::defaultParams<ZParams>());
    const auto base = Ux::Ambula::defaultParams<BaseParams>();
    const char* message = "Unknown bundler mode, or wronge type of of param_in. ";
    const std::pair<int, Kv_1_1::SmartPtr<const BaseParams>> refused[] = {{0, z},  {1, standard}, {2, standard}, {2, z},
                                                                          {0, {}}, {1, {}},       {0, base}};
    for (const auto& [mode, params] : refused)
        EXPECT_INTERNAL_ERROR(
            Ux::Ambula::createLineCorrespondences(static_cast<BundlingMode>(mode), {}, {}, params, nullptr, nullptr),
            message)
            << mode;
    // With a matching pair, empty detections and an empty trajectory are valid input: construction
    // succeeds and the containers stay empty. The two modes also differ in whether they ask for
    // plane-to-plane cost terms.
    const auto a = Ux::Ambula::createLineCorrespondences(BundlingMode::Standard, {}, {}, standard, nullptr, nullptr);
    EXPECT_TRUE(a->createPlaneToPlaneCostTerms());
    EXPECT_TRUE(Access::lines(*a).empty());
    EXPECT_TRUE(Access::targets(*a).empty());
    const auto b = Ux::Ambula::createLineCorrespondences(BundlingMode::ZTranslation, {}, {}, z, nullptr, nullptr);
    EXPECT_FALSE(b->createPlaneToPlaneCostTerms());
}

TEST(CreateLineCorrespondences, RefusesResolutionsThatAreNotPositive) {
    // Besides zero and a negative number the values include NaN and infinity. A plain "value <= 0"
    // test is false for both of them, so the factory also needs a finiteness check to pass this
    // table.
    const std::pair<const char*, void (*)(StandardParams&)> cases[] = {
        {"VoxelSize", [](StandardParams& p) { p.VoxelSize(0.0); }},
        {"SubTargetSpatialResolution", [](StandardParams& p) { p.SubTargetSpatialResolution(-1.0); }},
        {"GetPlaneFeatPopRes", [](StandardParams& p) { p.GetPlaneFeatPopRes(std::nan("")); }},
        {"GetPlaneTargPopRes", [](StandardParams& p) { p.GetPlaneTargPopRes(0.0); }},
        {"StatPrecision", [](StandardParams& p) { p.StatPrecision(std::numeric_limits<double>::infinity()); }},
    };
    for (const auto& [name, change] : cases) {
        // A fresh parameter object for each case means that exactly one field is bad. With a
        // reused object, an earlier bad value could cause the refusal and the message would name
        // the wrong field.
        Kv_1_1::SmartPtr<StandardParams> p(new StandardParams);
        p->init(Kv_1_1::BaseNode::CREATE_NEW, nullptr);
        change(*p);
        EXPECT_INTERNAL_ERROR(
            Ux::Ambula::createLineCorrespondences(BundlingMode::Standard, {}, {},
                                                  asBase(Kv_1_1::SmartPtr<const StandardParams>(p)), nullptr, nullptr),
            std::string("Parameter must be a positive number: ") + name);
    }
    Kv_1_1::SmartPtr<StandardParams> p(new StandardParams);
    p->init(Kv_1_1::BaseNode::CREATE_NEW, nullptr);
    // This limit sits in a nested parameter group and has a message of its own. Zero is the
    // largest integer that must be refused, as 1 is still allowed.
    p->lineCorrespondences_TemporarySplitOfFeatureParams()->MinNumLinesInPlane(0);
    EXPECT_INTERNAL_ERROR(
        Ux::Ambula::createLineCorrespondences(BundlingMode::Standard, {}, {},
                                              asBase(Kv_1_1::SmartPtr<const StandardParams>(p)), nullptr, nullptr),
        "Parameter must be at least 1: MinNumLinesInPlane");
}

// --- on the rig ---

const sim::Recording& room() {
    // The function-local static is built on the first call and lives until the program ends, so
    // references and scan addresses taken from it stay valid across tests. Simulation is therefore
    // paid for once.
    static const sim::Recording recording([] {
        sim::SimulationConfig config = sim::smallRoomLineSimulation();
        config.scanner.maxScans = 3;
        config.motion.duration = 12.0;
        config.motion.pathEnd = 4.0;
        // The last pair adds up to the duration set above, 10.0 + 2.0 = 12.0; the corridor
        // configuration further down keeps the same relation with 14.0 + 2.0 = 16.0.
        config.motion.stops = {{0.0, 4.0}, {10.0, 2.0}};
        return config;
    }());
    return recording;
}

const LineCorrespondencesBase::Detections& roomDetections() {
    static std::vector<std::shared_ptr<const LD::Result>> keep;
    // Each entry stores the bare address of a scan inside the room recording. The recording
    // finishes construction during this initialiser, and statics are destroyed in reverse order,
    // so it outlives the detections that point into it.
    static const LineCorrespondencesBase::Detections detections = [] {
        LineCorrespondencesBase::Detections out;
        for (std::size_t i = 0; i < room().scanCount(); ++i) {
            const sim::SimulatedScan& scan = room().scan(i);
            out.push_back(
                {&scan,
                 {{Device::Quibo, std::make_shared<const LD::Result>(LD::detectLines(&scan))},
                  {Device::Hokuyo, std::make_shared<const LD::Result>(LD::detectLines(
                                       scan.getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName)))}}});
        }
        return out;
    }();
    return detections;
}

std::unique_ptr<LineCorrespondencesBase> roomCorrespondences(std::shared_ptr<IProgress> progress = nullptr,
                                                             std::shared_ptr<Ux::ICancelInfo> cancel = nullptr) {
    // Every call builds a new object from the same detections, the true trajectory and default
    // parameters. Two objects can thus differ only through progress, cancellation or the threads
    // in use, which the thread comparison depends on.
    return Ux::Ambula::createLineCorrespondences(BundlingMode::Standard, roomDetections(),
                                                 room().truth().trajectoryData(),
                                                 asBase(Ux::Ambula::defaultParams<StandardParams>()), progress, cancel);
}

int surfaceOf(const LineCorrespondencesBase& object, const Line& line) {
    // The downcast holds because the detections were made from simulated scans; an object built
    // from other scans must not be passed in.
    const auto* scan = static_cast<const sim::SimulatedScan*>(Access::detection(object, line.detectionIndex).scan);
    if (line.device == Device::Quibo) return ambula_test::scannerLineSurface(*scan, line.detectedLine).surfaceId;
    const auto& profiles = scan->getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName);
    auto it = profiles.begin();
    // For a line-LIDAR line, from.x is the position of the profile in the container, not its key.
    // A value of 3 steps to the fourth profile, whose key then finds the beam surfaces. Those come
    // from the room recording, so this function fits only objects built from it.
    std::advance(it, line.detectedLine.from.x);
    return ambula_test::lineLidarLineSurface(room().lineLidarBeamSurfaces().at(it->first), line.detectedLine).surfaceId;
}

TEST(LineCorrespondencesPipeline, TargetsLieOnScenePlanes) {
    const auto object = roomCorrespondences();
    const sim::Scene& scene = room().scene();
    const auto& lines = Access::lines(*object);
    const auto& features = Access::features(*object);
    const auto& targets = Access::targets(*object);
    ASSERT_FALSE(targets.empty());
    // Surfaces counted by their scanner lines: a target needs them (a target seen only by the
    // line LIDAR is dropped), and a dark surface such as the cabinet keeps none, its scanner
    // lines failing the dark-neighbourhood test.
    std::map<int, int> linesOnSurface;
    for (const Line& line : lines)
        if (line.device == Device::Quibo) ++linesOnSurface[surfaceOf(*object, line)];
    std::set<int> targetSurfaces;
    int big = 0, pure = 0, planeGood = 0;
    for (const auto& [id, target] : targets) {
        // A target reaches its lines through its features. Each line adds one surface id, so the
        // majority is weighted by lines and a feature with many lines counts for more than a small
        // one.
        std::vector<int> ids;
        for (const int f : target.featureIds)
            for (const int l : features.at(static_cast<std::size_t>(f)).lineIds)
                ids.push_back(surfaceOf(*object, lines.at(static_cast<std::size_t>(l))));
        const auto majority = ambula_test::majoritySurface(ids);
        // A target whose majority surface is not a plane is left out of the purity and coverage
        // figures. It still counts in targets.size(), so in the final plane check it weighs as a
        // miss.
        if (!ambula_test::isPlane(scene, majority.surfaceId)) continue;
        targetSurfaces.insert(majority.surfaceId);
        long coplanar = 0;
        // Lines from a different surface that lies in the same plane count as correct, since no
        // plane fit could tell the two apart.
        for (const int s : ids) coplanar += ambula_test::coplanar(scene, s, majority.surfaceId);
        // Small targets are not judged, because one stray line would already decide the result.
        // The limit is rounded: 20 lines need 19 on the plane, and 25 lines need 24, from 23.75.
        if (ids.size() >= 20) {
            ++big;
            pure += coplanar >= std::lround(0.95 * static_cast<double>(ids.size()));
        }
        const auto plane = Access::plane(*object, target);
        const Eigen::Vector4d& truth = scene.surface(majority.surfaceId).plane;
        // The absolute value makes opposite normals equal, as a plane has no preferred side.
        // Capping at 1.0 matters because rounding can push the dot product slightly above it,
        // where acos gives NaN and a perfect fit would count as bad.
        const double angle = std::acos(std::min(1.0, std::abs(plane.normal.dot(truth.head<3>())))) * 180.0 / M_PI;
        // The angle alone would accept a parallel plane at the wrong offset, so the centre must
        // also lie within 0.01 of the true plane.
        planeGood += angle < 1.0 && ambula_test::distanceToPlane(scene, majority.surfaceId, plane.center) < 0.01;
    }
    int bigSurfaces = 0, covered = 0;
    for (const auto& [surface, count] : linesOnSurface) {
        // Only planes seen by at least 200 scanner lines are required to have a target; smaller
        // ones may go without.
        if (count < 200 || !ambula_test::isPlane(scene, surface)) continue;
        ++bigSurfaces;
        covered += targetSurfaces.count(surface) > 0;
        if (!targetSurfaces.count(surface))
            std::printf("[ figures  ] no target for %s (%d lines)\n", scene.surface(surface).name.c_str(), count);
    }
    // The figures are printed before the expectations so that they also appear in a failing run.
    std::printf(
        "[ figures  ] room pipeline: %zu lines, %zu features, %zu targets, %zu sub-targets; targets of >= 20 "
        "lines on one plane: %d of %d; planes within 1 deg / 1 cm: %d of %zu; surfaces with >= 200 lines "
        "that are a target: %d of %d\n",
        lines.size(), features.size(), targets.size(), Access::subTargets(*object).size(), pure, big, planeGood,
        targets.size(), covered, bigSurfaces);
    // Every large target must be pure and every well-seen plane covered, with no share allowed to
    // miss. Only the plane fit has a tolerance.
    EXPECT_EQ(pure, big);
    EXPECT_EQ(covered, bigSurfaces);
    // Multiplying before the integer division keeps the limit meaningful: 15 targets give 135 /
    // 10, so at least 13 good planes.
    EXPECT_GE(planeGood, static_cast<int>(targets.size()) * 9 / 10);
    // A sub-target must refer to a target that still exists, so dropping a target has to drop its
    // sub-targets too.
    for (const auto& [id, sub] : Access::subTargets(*object)) EXPECT_TRUE(targets.count(sub.targetId)) << id;
}

// A cancel object that reports cancellation from its k-th query on.
class CancelAt : public Ux::ICancelInfo {
public:
    explicit CancelAt(int k) : k_(k) {}
    // The count is raised before the comparison, so k = 1 cancels on the very first query. As the
    // count only grows, the answer stays true afterwards: with k = 3 the first two queries pass
    // and all later ones cancel.
    bool isCancelled() const override { return ++calls_ >= k_; }
    int calls() const { return calls_.load(); }

private:
    int k_;
    // Mutable because the query is const, and atomic so that no query is lost if several threads
    // ask at once.
    mutable std::atomic<int> calls_{0};
};

TEST(LineCorrespondencesPipeline, ProgressEndsAtHundredAndCancellationHandsOutNothing) {
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    const auto object = roomCorrespondences(progress, nullptr);
    ASSERT_TRUE(object);
    // The last absolute report must be exactly 100, while the sum of the increments gets a small
    // tolerance for rounding.
    EXPECT_EQ(progress->sets().back(), 100.0);
    EXPECT_NEAR(progress->total(), 100.0, 1e-9);
    double last = 0.0;
    for (const double add : progress->adds()) {
        EXPECT_GE(add, 0.0);  // the reports never go back
        last += add;
    }
    EXPECT_LE(last, 100.0 + 1e-9);

    // A small fixture, the first scan alone: a cancel object that fires at its k-th poll, for
    // the first poll, the last and 20 between, stops the construction and hands out nothing.
    const LineCorrespondencesBase::Detections one = {roomDetections().front()};
    const auto run = [&](std::shared_ptr<Ux::ICancelInfo> cancel) {
        return Ux::Ambula::createLineCorrespondences(BundlingMode::Standard, one, room().truth().trajectoryData(),
                                                     asBase(Ux::Ambula::defaultParams<StandardParams>()), nullptr,
                                                     cancel);
    };
    // A limit that is never reached turns the cancel object into a plain counter, which gives the
    // number of polls in one complete construction.
    auto counter = std::make_shared<CancelAt>(std::numeric_limits<int>::max());
    ASSERT_TRUE(run(counter));
    const int polls = counter->calls();
    ASSERT_GT(polls, 3);
    std::set<int> ks = {1, polls};
    // The points spread evenly between the first and the last poll: with 211 polls they are 11, 21
    // and so on up to 201. With few polls the division repeats values, and the set removes them.
    for (int i = 1; i <= 20; ++i) ks.insert(1 + (polls - 1) * i / 21);
    for (const int k : ks) {
        std::unique_ptr<LineCorrespondencesBase> none;
        // Cancelling at the last poll works only if each run polls at least as often as the
        // counted one. The exception leaves before the assignment, so the pointer stays empty.
        EXPECT_THROW(none = run(std::make_shared<CancelAt>(k)), Ux::Ambula::CancelException) << k << " of " << polls;
        EXPECT_FALSE(none);
    }
}

TEST(LineCorrespondencesPipeline, SameResultWithOneThreadAndWithAll) {
    const auto parallel = roomCorrespondences();
    // The limit holds from here to the end of the test, so the order matters: the first object is
    // already built with normal parallelism, and only the second is built on one thread.
    tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
    const auto single = roomCorrespondences();
    const auto& fa = Access::features(*parallel);
    const auto& fb = Access::features(*single);
    // Equal sizes are asserted first because the loop indexes both containers. Comparing by
    // position demands the same order and numbering, not just the same groups, whatever the thread
    // scheduling.
    ASSERT_EQ(fa.size(), fb.size());
    for (std::size_t i = 0; i < fa.size(); ++i) {
        EXPECT_EQ(fa[i].lineIds, fb[i].lineIds) << i;
        EXPECT_EQ(fa[i].targetId, fb[i].targetId) << i;
        EXPECT_EQ(fa[i].type, fb[i].type) << i;
    }
    ASSERT_EQ(Access::targets(*parallel).size(), Access::targets(*single).size());
    // Looking up each id with at() throws if it is absent. Together with the equal sizes this
    // proves that both runs hold the same set of ids.
    for (const auto& [id, t] : Access::targets(*parallel)) {
        EXPECT_EQ(t.featureIds, Access::targets(*single).at(id).featureIds);
        EXPECT_EQ(t.subTargetIds, Access::targets(*single).at(id).subTargetIds);
    }
    ASSERT_EQ(Access::subTargets(*parallel).size(), Access::subTargets(*single).size());
    for (const auto& [id, s] : Access::subTargets(*parallel)) {
        EXPECT_EQ(s.lineIds, Access::subTargets(*single).at(id).lineIds);
        EXPECT_EQ(s.cell, Access::subTargets(*single).at(id).cell);
    }
}

TEST(LineCorrespondencesPipeline, ZTranslationKeepsNearHorizontalTargets) {
    const auto object = Ux::Ambula::createLineCorrespondences(
        BundlingMode::ZTranslation, roomDetections(), room().truth().trajectoryData(),
        asBase(Ux::Ambula::defaultParams<ZParams>()), nullptr, nullptr);
    // Without this check an empty result would pass the loop below without testing anything.
    ASSERT_FALSE(Access::targets(*object).empty());
    // A z component of at least cos 45°, about 0.707, means the plane is tilted by at most 45
    // degrees. The absolute value accepts normals pointing up or down.
    for (const auto& [id, target] : Access::targets(*object))
        EXPECT_GE(std::abs(Access::plane(*object, target).normal.z()), std::cos(M_PI / 4)) << id;
    // The detections passed in hold lines of both devices, so this shows that the mode itself
    // leaves the line-LIDAR lines out.
    for (const Line& line : Access::lines(*object)) EXPECT_EQ(line.device, Device::Quibo);
}

}  // namespace

namespace terms {

// With the true trajectory, device transforms and each sub-target plane set to the scene plane
// of its lines, the point-on-plane residuals are the measurement noise: this catches wrong
// frames, times and clipping.
TEST(LineCorrespondenceTerms, ResidualsAtTheTruthAreSmall) {
    const auto object = roomCorrespondences();
    const sim::Scene& scene = room().scene();
    Ux::Ambula::BundlingProblem problem(room().truth().trajectoryData(), room().truth().stops(), 0.1, 1.0);
    const auto result = object->addToBundler(problem, {}, {}, {});
    ASSERT_FALSE(result.empty());
    // Read after the terms were added, because the loop below looks up a plane entry for each
    // sub-target and at() throws where there is none.
    Ux::Ambula::BundlerVariables variables = problem.getVariables();
    const auto& lines = Access::lines(*object);
    std::map<int, int> surfaceOfSubTarget;
    for (const auto& [s, sub] : Access::subTargets(*object)) {
        std::vector<int> ids;
        for (const int l : sub.lineIds) ids.push_back(surfaceOf(*object, lines.at(static_cast<std::size_t>(l))));
        surfaceOfSubTarget[s] = ambula_test::majoritySurface(ids).surfaceId;
    }
    long scanner = 0, scannerGood = 0, lidar = 0, lidarGood = 0;
    for (const auto& [s, byLine] : result) {
        const int surface = surfaceOfSubTarget.at(s);
        if (!ambula_test::isPlane(scene, surface)) continue;
        // All terms of a sub-target share this plane, so it has to be replaced before any of their
        // residuals are evaluated.
        variables.planes.at(s) = scene.surface(surface).plane;
        for (const auto& [l, term] : byLine) {
            // A line grouped with the wrong surface would give a large residual for a reason this
            // test is not after, so it is skipped. Grouping is judged by the purity tests.
            if (surfaceOf(*object, lines.at(static_cast<std::size_t>(l))) != surface) continue;
            const bool isScanner = lines.at(static_cast<std::size_t>(l)).device == Device::Quibo;
            for (const auto* cost : term.costFunctions) {
                const std::vector<double> r = cost->getResiduals(variables, nullptr, nullptr);
                double worst = 0.0;
                // One bad component fails the whole cost function: residuals of 0.001 and -0.006
                // give 0.006, which misses the scanner limit of 0.005.
                for (const double v : r) worst = std::max(worst, std::abs(v));
                if (isScanner) {
                    ++scanner;
                    scannerGood += worst < 0.005;
                } else {
                    ++lidar;
                    lidarGood += worst < 0.01;
                }
            }
        }
    }
    std::printf(
        "[ figures  ] room terms at the truth: scanner sides below 5 mm %ld of %ld, line-LIDAR sides below "
        "1 cm %ld of %ld\n",
        scannerGood, scanner, lidarGood, lidar);
    // A minimum number of scanner cost functions keeps the share below from resting on a handful
    // of values. Line-LIDAR terms may be absent, and their share is then not checked.
    ASSERT_GT(scanner, 20);
    EXPECT_GE(static_cast<double>(scannerGood), 0.98 * static_cast<double>(scanner));
    if (lidar > 0) {
        EXPECT_GE(static_cast<double>(lidarGood), 0.95 * static_cast<double>(lidar));
    }
}

}  // namespace terms

namespace other_runs {

// Share of the lines of targets with at least 20 lines that lie on their target's plane.
double targetPurity(const LineCorrespondencesBase& object, const sim::Recording& rec,
                    int (*surface)(const LineCorrespondencesBase&, const Line&, const sim::Recording&)) {
    // The share is taken over lines, not averaged over targets: 80 good of 100 in one target and
    // 20 of 20 in another give 100 / 120, about 0.83.
    long all = 0, on = 0;
    const auto& lines = Access::lines(object);
    for (const auto& [id, target] : Access::targets(object)) {
        std::vector<int> ids;
        for (const int f : target.featureIds)
            for (const int l : Access::features(object).at(static_cast<std::size_t>(f)).lineIds)
                ids.push_back(surface(object, lines.at(static_cast<std::size_t>(l)), rec));
        if (ids.size() < 20) continue;
        const int majority = ambula_test::majoritySurface(ids).surfaceId;
        all += static_cast<long>(ids.size());
        for (const int s : ids) on += ambula_test::coplanar(rec.scene(), s, majority);
    }
    // With no target large enough the result is 0.0, which avoids a division by zero and makes the
    // callers' lower bounds fail.
    return all == 0 ? 0.0 : static_cast<double>(on) / static_cast<double>(all);
}

// Works like surfaceOf, but takes the beam surfaces from the given recording, which must be the
// one the object was built from. Its signature matches the function pointer that targetPurity
// expects.
int surfaceIn(const LineCorrespondencesBase& object, const Line& line, const sim::Recording& rec) {
    const auto* scan = static_cast<const sim::SimulatedScan*>(Access::detection(object, line.detectionIndex).scan);
    if (line.device == Device::Quibo) return ambula_test::scannerLineSurface(*scan, line.detectedLine).surfaceId;
    const auto& profiles = scan->getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName);
    auto it = profiles.begin();
    std::advance(it, line.detectedLine.from.x);
    return ambula_test::lineLidarLineSurface(rec.lineLidarBeamSurfaces().at(it->first), line.detectedLine).surfaceId;
}

LineCorrespondencesBase::Detections detectionsOf(const sim::Recording& rec,
                                                 std::vector<std::shared_ptr<const LD::Result>>& keep) {
    LineCorrespondencesBase::Detections out;
    for (std::size_t i = 0; i < rec.scanCount(); ++i) {
        const sim::SimulatedScan& scan = rec.scan(i);
        keep.push_back(std::make_shared<const LD::Result>(LD::detectLines(&scan)));
        keep.push_back(std::make_shared<const LD::Result>(
            LD::detectLines(scan.getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName))));
        // Two results are appended per scan, scanner first, so the last two entries belong to this
        // scan: after the second scan they are at indices 2 and 3. The scan address points into
        // the recording, which must outlive the returned detections.
        out.push_back({&scan, {{Device::Quibo, keep[keep.size() - 2]}, {Device::Hokuyo, keep.back()}}});
    }
    return out;
}

TEST(LineCorrespondencesPipeline, CorridorTargetsArePure) {
    sim::SimulationConfig config = sim::corridorLoopLineSimulation();
    config.scanner.maxScans = 2;
    config.motion.duration = 16.0;
    config.motion.pathEnd = 9.0;
    config.motion.stops = {{0.0, 6.0}, {14.0, 2.0}};
    // Declared before the correspondences so that it is destroyed after them; surfaceIn still
    // reads the scans through the stored addresses.
    const sim::Recording rec(config);
    std::vector<std::shared_ptr<const LD::Result>> keep;
    const auto object = Ux::Ambula::createLineCorrespondences(
        BundlingMode::Standard, detectionsOf(rec, keep), rec.truth().trajectoryData(),
        asBase(Ux::Ambula::defaultParams<StandardParams>()), nullptr, nullptr);
    const double purity = targetPurity(*object, rec, &surfaceIn);
    std::printf("[ figures  ] corridor pipeline: %zu targets, %.1f %% of their lines on their plane\n",
                Access::targets(*object).size(), 100 * purity);
    // The count complements the purity, which a single good target could satisfy by itself.
    EXPECT_GE(Access::targets(*object).size(), 3u);
    EXPECT_GE(purity, 0.95);
}

TEST(LineCorrespondencesPipeline, TargetsStayPureFromThePerturbedStart) {
    sim::BundleScenarioConfig config;
    config.planes = false;
    config.spheres = false;
    config.lineLidar = false;
    const sim::BundleScenario scenario(room(), config);
    // The detections are the same as in the other room tests and still include line-LIDAR lines,
    // whatever the scenario flags say. Only the trajectory differs, so a drop in purity comes from
    // the start poses.
    const auto object =
        Ux::Ambula::createLineCorrespondences(BundlingMode::Standard, roomDetections(), scenario.startTrajectory(),
                                              asBase(Ux::Ambula::defaultParams<StandardParams>()), nullptr, nullptr);
    const double purity = targetPurity(*object, room(), &surfaceIn);
    std::printf(
        "[ figures  ] room pipeline from the perturbed start: %zu targets, %.1f %% of their lines on their "
        "plane\n",
        Access::targets(*object).size(), 100 * purity);
    // The limit is lower than the corridor's 0.95, as grouping here has to work from a trajectory
    // that is off from the truth.
    EXPECT_GE(purity, 0.90);
}

}  // namespace other_runs

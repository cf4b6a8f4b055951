// The bundle scenario's start values come from what the sensors recorded: a plane starts
// where the start trajectory and the rig's nominal mounting put the points of the first
// scan that spreads across it, not at the scene's true plane.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "BundlerTestSupport.h"
#include "FrameworkSupport.h"
#include "ambula/bundler/BundlingProblem.h"
#include "data/TimeConversion.h"
#include "data/TimeWindow.h"
#include "data/Trajectory.h"
#include "sim/BundleScenario.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "ux/LSFitPlane.h"

namespace {

struct PlaneFitOfScan {
    Ux::LSFitPlane::PlaneParam fit;
    std::vector<Eigen::Vector3d> points;  // in the start's world
    Eigen::Vector3d scanner = Eigen::Vector3d::Zero();
};

// The scan's points of a plane carried into the world by the start trajectory and the
// nominal mounting, and their least-squares plane.
PlaneFitOfScan fitOfScan(const sim::Recording& recording, const sim::BundleScenario& scenario, std::size_t scan,
                         int plane) {
    const Trajectory start(scenario.startTrajectory().nodes);
    const TrafoT<double> mounting = scenario.startTrajectory().deviceTrafos.at(Device::Quibo);
    PlaneFitOfScan result;
    std::vector<Kv_1_1::Vec3d<double>> points;
    for (const sim::TargetObservation& observation : recording.scannerObservations(scan, plane, 4)) {
        TrafoT<double> toWorld = start.sample(observation.time) * mounting;
        toWorld.valid = true;
        result.scanner = toWorld.translation;
        for (const Eigen::Vector3d& p : observation.points) {
            result.points.push_back(toWorld * p);
            points.emplace_back(result.points.back().x(), result.points.back().y(), result.points.back().z());
        }
    }
    result.fit = Ux::LSFitPlane().fit(points, false);
    return result;
}

double rmsDistance(const std::vector<Eigen::Vector3d>& points, const Eigen::Vector4d& plane) {
    double squares = 0.0;
    for (const Eigen::Vector3d& p : points) squares += std::pow(plane.head<3>().dot(p) - plane[3], 2);
    return std::sqrt(squares / static_cast<double>(points.size()));
}

}  // namespace

TEST(BundleScenario, PlanesStartFromTheFirstScanThatSpreadsAcrossThem) {
    ambula_test::ScopedAmbulaOptions options;
    sim::SimulationConfig simulation = sim::smallRoomSimulation();
    simulation.scanner.rangeNoise = 0.0;
    simulation.lineLidar.rangeNoise = 0.0;
    // The scanner is mounted 0.5 degrees off what the rig believes: the nominal mounting then
    // sees every plane tilted, and only the truth would put it where it is.
    simulation.rig.scannerError = TrafoT<double>(
        Eigen::Vector3d::Zero(),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.5 * 3.141592653589793 / 180.0, Eigen::Vector3d::UnitY())), true);
    const sim::Recording recording(simulation);
    sim::BundleScenarioConfig config;
    config.perturbation = sim::TrajectoryPerturbation();  // the true nodes, the nominal mounting
    config.planeTilt = config.planeShift = 0.0;
    const sim::BundleScenario scenario(recording, config);

    const auto& planes = scenario.problem().getVariables().planes;
    ASSERT_GE(planes.size(), 4u);
    for (const auto& [id, plane] : planes) {
        SCOPED_TRACE(id);
        // The first scan whose points spread across the plane (not a single strip).
        std::size_t scan = 0;
        PlaneFitOfScan seen;
        for (; scan < recording.scanCount(); ++scan) {
            seen = fitOfScan(recording, scenario, scan, id);
            if (seen.fit.normal.norm() > 0.5 && seen.fit.sigma2 >= 0.05) break;
        }
        ASSERT_LT(scan, recording.scanCount());
        // The start plane is that scan's least-squares plane, its normal facing the scanner.
        EXPECT_NEAR(std::abs(plane.head<3>().dot(seen.fit.normal.normalized())), 1.0, 1e-12);
        EXPECT_NEAR(plane.head<3>().dot(seen.fit.center), plane[3], 1e-9);
        EXPECT_GT(plane.head<3>().dot(seen.scanner) - plane[3], 0.0);
        // The mounting error warps and tilts what the rig sees: the true plane fits those
        // points measurably worse, so the start did not come from it.
        EXPECT_GT(rmsDistance(seen.points, recording.truth().planes().at(id)), rmsDistance(seen.points, plane) + 1e-4);
    }
}

TEST(BundleScenario, StopsAreTheOnesTheScannerRecorded) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording recording(sim::smallRoomSimulation());
    const sim::BundleScenario scenario(recording, sim::BundleScenarioConfig());
    ASSERT_FALSE(recording.truth().stops().empty());
    // The stops the status records give are the motion's own, so the problem's nodes (a
    // stop's nodes collapse onto its representing node) are those of the true stops.
    const Ux::Ambula::BundlingProblem reference(scenario.startTrajectory(), recording.truth().stops(), 0.5, 1e9);
    const std::map<long long, bool> nodes = scenario.problem().getNodeTimes();
    EXPECT_EQ(nodes, reference.getNodeTimes());
    std::size_t representing = 0;
    for (const auto& [time, stop] : nodes) representing += stop ? 1 : 0;
    EXPECT_GE(representing, recording.truth().stops().size());
}

// Chunk windows span the problem: its nodes and the stop sections its representing nodes stand
// for. Each window starts at its key less the overlap (the first at the span's start) and ends
// at the next key plus the overlap, clipped to the span's end; every node lies in a window.
TEST(BundleScenario, ChunkWindowsSpanTheProblem) {
    const auto ticks = [](double seconds) { return TimeConversion::convertToIntegerTime(seconds); };
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> stops;  // seconds from the run's start
        std::map<double, std::pair<double, double>> windows;
    };
    const std::vector<Case> cases = {
        {"no stops", {}, {{0.0, {0.0, 10.0}}, {8.0, {6.0, 18.0}}, {16.0, {14.0, 24.0}}}},
        {"stops at both ends",
         {{0.0, 2.0}, {21.0, 24.0}},
         {{0.0, {0.0, 10.0}}, {8.0, {6.0, 18.0}}, {16.0, {14.0, 24.0}}}},
        {"a stop inside", {{10.0, 13.0}}, {{0.0, {0.0, 10.0}}, {8.0, {6.0, 18.0}}, {16.0, {14.0, 24.0}}}},
    };
    const long long t0 = ticks(100.0);
    for (const Case& c : cases) {
        AnchorSections stops;
        for (const auto& [from, to] : c.stops) stops.insertSection(TimeWindow(t0 + ticks(from), t0 + ticks(to)));
        const Ux::Ambula::BundlerVariables variables(ambula_test::makeTrajectoryData(100.0, 124.0, 0.1), stops, 0.1);
        const std::map<long long, TimeWindow> windows = sim::chunkWindows(variables, 8.0, 2.0);
        ASSERT_EQ(windows.size(), c.windows.size()) << c.name;
        // Half-open windows: the last one ends just after the span's last time.
        const long long end = std::max(variables.nodes.rbegin()->first + 1, t0 + ticks(24.0));
        for (const auto& [key, span] : c.windows) {
            const auto window = windows.find(t0 + ticks(key));
            ASSERT_NE(window, windows.end()) << c.name << " " << key;
            EXPECT_EQ(window->second.start, t0 + ticks(span.first)) << c.name << " " << key;
            EXPECT_EQ(window->second.end, span.second < 24.0 ? t0 + ticks(span.second) : end) << c.name << " " << key;
        }
        for (const auto& [t, pose] : variables.nodes)
            EXPECT_TRUE(
                std::any_of(windows.begin(), windows.end(), [t = t](const auto& w) { return w.second.contains(t); }))
                << c.name << " " << t;
    }

    const Ux::Ambula::BundlerVariables variables(ambula_test::makeTrajectoryData(100.0, 124.0, 0.1), AnchorSections(),
                                                 0.1);
    EXPECT_THROW(sim::chunkWindows(variables, 0.0, 2.0), std::invalid_argument);
    EXPECT_THROW(sim::chunkWindows(variables, 8.0, -1.0), std::invalid_argument);
}

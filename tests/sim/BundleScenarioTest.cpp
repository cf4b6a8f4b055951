// The bundle scenario's start values come from what the sensors recorded: a plane starts
// where the start trajectory and the rig's nominal mounting put the points of the first
// scan that spreads across it, not at the scene's true plane.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include <Eigen/Geometry>

#include "FrameworkSupport.h"
#include "ambula/bundler/BundlingProblem.h"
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

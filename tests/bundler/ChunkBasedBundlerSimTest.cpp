// The chunked solve end to end on the synthetic rig: the library's own terms (points on
// planes and spheres, the IMU constraints, gravity alignment at the stops, the problem's
// node-to-node terms) over a recorded loop through the small room that starts,
// pauses and ends with a stop and comes back to where it started.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>

#include "BundlerTestSupport.h"
#include "FrameworkSupport.h"
#include "ambula/bundler/AnchorSectionGravityAlignment.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/bundler/ChunkBasedBundler.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/bundler/ImuConstraints.h"
#include "data/PlaneTarget.h"
#include "sim/Perturbation.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "ux/Exceptions.h"

using namespace Ux::Ambula;
using ambula_test::ticks;

namespace {

using int64 = long long;
using Chunks = std::map<int64, TimeWindow>;

struct NodeDifferences {
    double position = 0.0;
    double rotation = 0.0;
};

// The small room's 24 s loop with coarse sensors: 3 s scans of 60 profiles x 40 rows and
// a 10 Hz line LIDAR of 181 beams, a 1 kHz IMU. Stops: [0, 4), [11, 14) and [20, 24) seconds.
sim::SimulationConfig roomConfig() {
    sim::SimulationConfig config = sim::smallRoomSimulation();
    config.scanner.profilesPerScan = 60;
    config.scanner.rows = 40;
    config.lineLidar.rate = 10.0;
    config.lineLidar.beams = 181;
    config.imu.rate = 1000.0;
    return config;
}

const sim::Recording& roomRecording() {
    static const sim::Recording recording(roomConfig());
    return recording;
}

// A bundle adjustment of the recorded loop, built as the host builds one: the recorded
// trajectory drifts; planes and spheres start off their true place.
struct RoomProblem {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording& recording = roomRecording();
    const sim::GroundTruth& truth = recording.truth();
    std::unique_ptr<BundlingProblem> problem;
    std::map<int, int> sphereIds;  // surface id -> sphere id of the problem

    RoomProblem() {
        sim::TrajectoryPerturbation drift;
        drift.driftPerMetre = Eigen::Vector3d(0.01, -0.008, 0.002);
        drift.yawErrorPerMetre = 0.002;
        const TrajectoryData recorded = sim::perturbTrajectory(truth.nominalTrajectoryData(), drift, 3);
        // No 2D pins: they would hold the drifted start values.
        problem = std::make_unique<BundlingProblem>(recorded, truth.stops(), 0.1, 1e6);
        addTargets();
        addImuAndGravityTerms();
    }

    int64 time(double seconds) const { return truth.startTime() + ticks(seconds); }

    Chunks chunks(const std::vector<std::tuple<double, double, double>>& seconds) const {
        Chunks result;
        for (const auto& [key, start, end] : seconds) result[time(key)] = TimeWindow(time(start), time(end));
        return result;
    }

    // The variables place a time between a moving node and a stop's node by interpolating
    // up to the middle of the stop, while the platform really arrives at its start: points
    // seen there would not fit the truth, and are left out.
    bool besideAStop(int64 t) const {
        BundlerVariables& v = const_cast<BundlerVariables&>(problem->getVariables());
        const BundlerVariables::InterpolationVariables at = v.getInterpolationVariables(t);
        if (at.anchor || !at.valid) return false;
        for (const auto& entry : v.anchors)
            if (at.lower.time == entry.second.representingTime || at.upper.time == entry.second.representingTime)
                return true;
        return false;
    }

    void addObservation(const sim::TargetObservation& o, int targetId) {
        if (besideAStop(o.time)) return;
        if (o.targetType == TargetType::Plane)
            problem->addCostFunction(
                CostFunctionCreation::pointsOnPlane(o.device, o.points, o.time, targetId, 1.0, nullptr));
        else
            problem->addCostFunction(
                CostFunctionCreation::pointsToSphere(o.device, o.points, o.time, targetId, 1.0, nullptr));
    }

    void addTargets() {
        for (const auto& [id, plane] : truth.planes()) {
            const Eigen::Vector3d n =
                Eigen::AngleAxisd(0.01, Eigen::Vector3d(1, 2, 3).normalized()) * Eigen::Vector3d(plane.head<3>());
            PlaneTarget target(n, (plane[3] + 0.02) * n);
            target.setId(id);
            problem->addPlaneVariable(target);
        }
        for (const auto& [id, sphere] : truth.spheres())
            sphereIds[id] =
                problem->addNewSphere(sphere.center + Eigen::Vector3d(0.01, -0.01, 0.01), sphere.radius, true);

        for (std::size_t scan = 0; scan < recording.scanCount(); ++scan) {
            for (const auto& entry : truth.planes())
                for (const sim::TargetObservation& o : recording.scannerObservations(scan, entry.first, 5))
                    addObservation(o, o.targetId);
            for (const auto& entry : truth.spheres())
                for (const sim::TargetObservation& o : recording.scannerObservations(scan, entry.first, 3))
                    addObservation(o, sphereIds.at(o.targetId));
        }
        for (const auto& entry : truth.planes())
            for (const sim::TargetObservation& o : recording.lineLidarObservations(entry.first, 10))
                addObservation(o, o.targetId);
    }

    // The IMU terms and the gravity measured at the stops, from the recorded scans.
    void addImuAndGravityTerms() {
        const ImuConstraints imu(recording.scanPointers(), {1.0, 100.0, recording.config().imu.gravity});
        imu.addToBundler(*problem);
        const AnchorSectionGravityAlignment gravity(10.0, recording.scanPointers(), {});
        gravity.addToBundler(*problem);
    }

    // The largest position and rotation differences of a solution's nodes to the truth, or
    // to another solution.
    NodeDifferences nodeErrors(const BundlerVariables& solution) const {
        return differences(solution, [this](int64 t) { return truth.pose(t); });
    }
    static NodeDifferences differences(const BundlerVariables& solution,
                                       const std::function<TrafoT<double>(int64)>& expected) {
        NodeDifferences d;
        for (const auto& [t, pose] : solution.nodes) {
            const TrafoT<double> e = expected(t);
            d.position = std::max(d.position, (pose.translation - e.translation).norm());
            d.rotation = std::max(d.rotation, pose.rotation.angularDistance(e.rotation));
        }
        return d;
    }
};

}  // namespace

TEST(ChunkBasedBundlerSim, ALoopEndingInAStopMatchesTheWholeProblemAndTheTruth) {
    RoomProblem room;
    const std::vector<const BundlerCostFunction*> terms = room.problem->getCostFunctions();
    const BundlerVariables& start = room.problem->getVariables();
    ASSERT_GT(room.nodeErrors(start).position, 0.05);

    Bundler whole(terms, start, "{}");
    ASSERT_TRUE(whole.bundle(nullptr, nullptr));
    // Overlapping chunks; the last one begins on the way back to the start and holds the
    // final stop.
    ChunkBasedBundler<Bundler> chunked(terms, start, "{\"Identifier\":\"room\"}",
                                       room.chunks({{0, 0, 9}, {8, 7, 17}, {16, 15, 25}}), true);
    ASSERT_TRUE(chunked.bundle(nullptr, nullptr));

    for (const BundlerVariables* solution : {&whole.getVariables(), &chunked.getVariables()}) {
        const NodeDifferences error = room.nodeErrors(*solution);
        EXPECT_LT(error.position, 0.004);
        EXPECT_LT(error.rotation, 0.002);
    }
    const BundlerVariables& wholeSolution = whole.getVariables();
    const NodeDifferences toWhole = RoomProblem::differences(
        chunked.getVariables(), [&wholeSolution](int64 t) { return wholeSolution.nodes.at(t); });
    EXPECT_LT(toWhole.position, 0.001);
    EXPECT_LT(toWhole.rotation, 0.0005);
    EXPECT_EQ(chunked.getVariables().nodes.size(), start.nodes.size());
}

TEST(ChunkBasedBundlerSim, ChunkBordersInsideAStopNeitherBreakTheMergeNorLoopClosing) {
    // The middle stop lasts from 11 s to 14 s; its node stands at 12.5 s.
    struct Case {
        const char* border;
        std::vector<std::tuple<double, double, double>> chunks;
    };
    const std::vector<Case> cases = {
        {"a key before the stop's node", {{0, 0, 9}, {12, 7, 17}, {16, 15, 25}}},
        {"a key after the stop's node", {{0, 0, 9}, {13, 7, 17}, {16, 15, 25}}},
        {"a window that starts and one that ends in the stop", {{0, 0, 9}, {8, 7, 12.5}, {16, 11.5, 25}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.border);
        RoomProblem room;
        ChunkBasedBundler<Bundler> chunked(room.problem->getCostFunctions(), room.problem->getVariables(),
                                           "{\"Identifier\":\"room\"}", room.chunks(c.chunks), false);
        ASSERT_TRUE(chunked.bundle(nullptr, nullptr));
        const NodeDifferences error = room.nodeErrors(chunked.getVariables());
        EXPECT_LT(error.position, 0.004);
        EXPECT_LT(error.rotation, 0.002);
    }
}

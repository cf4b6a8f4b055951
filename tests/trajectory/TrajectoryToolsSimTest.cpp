// Stop detection, pose extrapolation and trajectory comparison on the synthetic rig's
// corridor run, scored against its ground truth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "FrameworkSupport.h"
#include "ambula/trajectory/PoseExtrapolator.h"
#include "ambula/trajectory/StopDetector.h"
#include "ambula/trajectory/TrajectoryComparison.h"
#include "data/TimeConversion.h"
#include "sim/Perturbation.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

using Ux::Ambula::PoseExtrapolator;
using Ux::Ambula::StopDetector;
using Ux::Ambula::TrajectoryComparator;

// The corridor run's line LIDAR and IMU (no scans), simulated once for the whole program.
const sim::Recording& corridor() {
    static const std::unique_ptr<sim::Recording> recording = [] {
        sim::SimulationConfig config = sim::corridorLoopSimulation();
        config.scanner.maxScans = 0;
        return std::make_unique<sim::Recording>(config);
    }();
    return *recording;
}

std::vector<TimeWindow> trueStops(const sim::Recording& recording) {
    return {recording.truth().stops().begin(), recording.truth().stops().end()};
}

TEST(TrajectoryToolsOnTheRig, StopsOfTheCorridorRunFromTheFirstOneAlone) {
    const sim::Recording& recording = corridor();
    ambula_test::ScopedAmbulaOptions options;
    // The options scaled to the run's 6 s stops.
    AmbulaOptions::getOption<int>(Kv_1_1::String("StopDetector_NMeasurePtsInDecisionInterval"), 10);
    AmbulaOptions::getOption<double>(Kv_1_1::String("StopDetector_MinTimeOfStoppedAnchorSection"), 2.0);
    AmbulaOptions::getOption<double>(Kv_1_1::String("StopDetector_MinCutOffTimeAtBorder"), 0.5);

    const std::vector<TimeWindow> truth = trueStops(recording);
    ASSERT_EQ(truth.size(), 3u);
    AnchorSections firstStop;
    firstStop.insertSection(truth[0]);
    const StopDetector detector(recording.sensorData(), TimeWindow(), firstStop);
    const AnchorSections found = detector.addToAnchorSections(AnchorSections());
    ASSERT_EQ(found.size(), 3u);

    // While the platform drives straight along a corridor the side beams keep their ranges,
    // and the median over all beams cannot tell that drive from standing: a detected stop
    // reaches from its true stop into the straight stretches around it, up to the corners.
    const long long second = TimeConversion::timeResolution;
    std::size_t i = 0;
    for (const TimeWindow& stop : found) {
        const TimeWindow& t = truth[i++];
        EXPECT_GE(stop.start, t.start - 5 * second) << i;
        EXPECT_LE(stop.end, t.end + 5 * second) << i;
        const long long overlap = std::min(stop.end, t.end) - std::max(stop.start, t.start);
        EXPECT_GE(static_cast<double>(overlap), 0.6 * static_cast<double>(t.end - t.start)) << i;
        std::printf("[ figures  ] stop %zu: detected from %+.2f s to %+.2f s around the true stop, %.0f %% of it\n", i,
                    TimeConversion::convertToSeconds(stop.start - t.start),
                    TimeConversion::convertToSeconds(stop.end - t.end),
                    100.0 * static_cast<double>(overlap) / static_cast<double>(t.end - t.start));
    }
    // Turning at the first corner is movement; a second inside a stop is not.
    const sim::PlatformMotion& motion = recording.truth().motion();
    double turning = 0.0, fastestTurn = 0.0;
    for (double s = 6.0; s < 28.5; s += 0.05) {
        const double rate = std::abs(motion.kinematics(s).angularVelocity.z());
        if (rate > fastestTurn) {
            fastestTurn = rate;
            turning = s;
        }
    }
    const long long corner = recording.clock().ticks(turning);
    AnchorSections probes;
    probes.insertSection({corner - second / 4, corner + second / 4});
    probes.insertSection({truth[1].start + 2 * second, truth[1].start + 3 * second});
    const std::vector<TimeWindow> moving = detector.getTimeWindowsOfMovement(probes);
    ASSERT_EQ(moving.size(), 1u);
    EXPECT_EQ(moving[0].start, corner - second / 4);
}

struct ExtrapolationErrors {
    double translation = 0.0;  // largest, metres
    double rotation = 0.0;     // largest, radians
};

// True poses every 0.2 s (5 Hz) and the IMU; after each pose the pose 0.2 s ahead is
// predicted, with the IMU fed up to the predicted time or only up to the newest pose.
ExtrapolationErrors extrapolateAlongTheRun(bool imuUpToPrediction) {
    const sim::Recording& recording = corridor();
    const sim::GroundTruth& truth = recording.truth();
    const auto& imu = recording.sensorData()->imuSensors.at("imu");
    const long long step = TimeConversion::convertToIntegerTime(0.2);
    // A queue shorter than the pose step keeps the newest two poses.
    PoseExtrapolator extrapolator(mapping::Duration(0.1), 10.0);
    auto next = imu.begin();
    const auto feedUpTo = [&](long long time) {
        for (; next != imu.end() && next->first <= time; ++next) extrapolator.addImuData(*next->second);
    };
    ExtrapolationErrors errors;
    for (long long t = truth.startTime(); t + step <= truth.endTime(); t += step) {
        feedUpTo(t);
        extrapolator.addPose(mapping::Time(TimeConversion::convertToSeconds(t)), truth.pose(t));
        if (imuUpToPrediction) feedUpTo(t + step);
        const TrafoT<double> predicted =
            extrapolator.extrapolatePose(mapping::Time(TimeConversion::convertToSeconds(t + step)));
        const TrafoT<double> actual = truth.pose(t + step);
        errors.translation = std::max(errors.translation, (predicted.translation - actual.translation).norm());
        errors.rotation = std::max(errors.rotation, predicted.rotation.angularDistance(actual.rotation));
    }
    return errors;
}

TEST(TrajectoryToolsOnTheRig, ExtrapolatorPredictsAFifthOfASecondAhead) {
    const double degree = 3.14159265358979323846 / 180.0;
    const ExtrapolationErrors withImu = extrapolateAlongTheRun(true);
    EXPECT_LT(withImu.translation, 0.05);
    EXPECT_LT(withImu.rotation, 0.2 * degree);
    const ExtrapolationErrors poseOnly = extrapolateAlongTheRun(false);
    std::printf(
        "[ figures  ] 0.2 s ahead, IMU to the predicted time: %.4f m, %.4f deg; "
        "IMU to the newest pose only: %.4f m, %.4f deg\n",
        withImu.translation, withImu.rotation / degree, poseOnly.translation, poseOnly.rotation / degree);
    // The IMU improves the rotation over the poses' own turn rate.
    EXPECT_LT(withImu.rotation, poseOnly.rotation);
}

TEST(TrajectoryToolsOnTheRig, ComparatorScoresAKnownPerturbation) {
    const sim::Recording& recording = corridor();
    const TrajectoryData& truth = recording.truth().trajectoryData();
    sim::TrajectoryPerturbation perturbation;
    perturbation.yawError = 0.002;
    perturbation.driftPerMetre = Eigen::Vector3d(0.0, 0.0, 0.001);
    const TrajectoryData perturbed = sim::perturbTrajectory(truth, perturbation, 3);

    // The figures the perturbation makes, node by node.
    double maxTranslation = 0.0, maxRotation = 0.0;
    for (std::size_t k = 0; k < truth.nodes.size(); ++k) {
        maxTranslation =
            std::max(maxTranslation, (truth.nodes[k].pose.translation - perturbed.nodes[k].pose.translation).norm());
        maxRotation =
            std::max(maxRotation, truth.nodes[k].pose.rotation.angularDistance(perturbed.nodes[k].pose.rotation));
    }
    ASSERT_GT(maxTranslation, 0.01);
    const TrajectoryComparator comparator{Trajectory(perturbed.nodes), Trajectory(truth.nodes)};
    // Sampled at the node step, the samples are the nodes.
    const auto r = comparator.compare(mapping::Duration(0.05), 2);
    EXPECT_NEAR(*r.coverage, 1.0, 1e-9);
    EXPECT_NEAR(*r.maxTranslationDifference, maxTranslation, 1e-6);
    EXPECT_NEAR(r.maxRotationDifference, maxRotation, 1e-9);
    EXPECT_NEAR(maxRotation, 0.002, 1e-9);
    // Relative to the middle sample the constant heading error stays, the lift shrinks.
    const auto relative = comparator.compare(mapping::Duration(0.05), 4);
    EXPECT_NEAR(relative.maxRotationDifference, 0.0, 1e-9);
    // The shift case on the rig's trajectory: 1 in modes 2 and 1, 0 in mode 4.
    std::vector<TrajectoryNode> shifted = truth.nodes;
    for (TrajectoryNode& n : shifted) n.pose.translation.x() += 1.0;
    const TrajectoryComparator shift{Trajectory(shifted), Trajectory(truth.nodes)};
    EXPECT_NEAR(*shift.compare(mapping::Duration(0.5), 2).maxTranslationDifference, 1.0, 1e-9);
    EXPECT_NEAR(*shift.compare(mapping::Duration(0.5), 1).maxTranslationDifference, 1.0, 1e-9);
    EXPECT_NEAR(*shift.compare(mapping::Duration(0.5), 4).maxTranslationDifference, 0.0, 1e-9);
}

}  // namespace

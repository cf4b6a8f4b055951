/*
 * Checks the simulated inertial, line lidar and scanning status streams against the exact motion
 * and scene that produced them. The inertial tests call the simulator directly with a motion, a
 * rig, a clock and a seed. The lidar and status tests build a whole recording and read its sensor
 * maps, which are keyed by integer ticks. Ticks and run seconds are converted through the clock,
 * so a truth lookup has to use the clock its samples were made with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <vector>

#include <Eigen/Geometry>

#include "SimTestConfigs.h"
#include "data/TimeConversion.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "sim/SensorSimulation.h"

namespace {

using V3 = Eigen::Vector3d;

V3 eigen(const mapping::Vector3<double>& v) { return V3(v.x, v.y, v.z); }

// Turns a rotation vector into a quaternion: the length is the angle, the direction the axis. Tiny
// vectors return identity because the division by the angle would otherwise yield NaN at zero
// rate.
Eigen::Quaterniond exponential(const V3& w) {
    const double angle = w.norm();
    if (angle < 1e-15) return Eigen::Quaterniond::Identity();
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, w / angle));
}

// Integrates the samples of [from, to] from the true state at `from` (trapezoidal rule)
// and compares the end with the true pose there.
void expectIntegrationFollowsTruth(const TrafoT<double>& mounting) {
    const sim::PlatformMotion motion(sim::smallRoom().motion);
    sim::RigConfig rig;
    rig.lineLidarTrafo = mounting;
    const sim::ImuConfig imu;
    const sim::Clock clock(1000.0);
    const auto samples = sim::simulateImu(motion, rig, imu, clock, 1);

    // Both ends must fall on sample ticks. At 200 samples a second, 4.5 s is sample 900 and 7.5 s
    // is sample 1500, so the loop makes 600 steps and stops exactly at the end pose.
    const long long from = clock.ticks(4.5), to = clock.ticks(7.5);  // a stretch of driving and turning
    auto it = samples.find(from);
    ASSERT_NE(it, samples.end());
    const sim::Kinematics start = motion.deviceKinematics(clock.relative(from), mounting);
    Eigen::Quaterniond q = start.pose.rotation;
    V3 v = start.velocity, p = start.pose.translation;
    const V3 g(0, 0, imu.gravity);
    // The body reads `next`, so a sample must follow as long as `it` lies before `to`; the run
    // continues past 7.5 s, which ensures that.
    for (auto next = std::next(it); it->first < to; it = next++) {
        const double dt = TimeConversion::convertToSeconds(next->first - it->first);
        const V3 w0 = eigen(it->second->getAngularVelocity()), w1 = eigen(next->second->getAngularVelocity());
        const V3 f0 = eigen(it->second->getLinearAcceleration()), f1 = eigen(next->second->getLinearAcceleration());
        // Angular rates are given in the device frame, so the increment multiplies from the right.
        // Normalizing keeps rounding from building up over the steps.
        const Eigen::Quaterniond qNext = (q * exponential(0.5 * (w0 + w1) * dt)).normalized();
        // The accelerometer reads plus gravity at rest, hence the subtraction. Each force is
        // rotated by the orientation at its own end of the step, so `qNext` has to be known first.
        const V3 vNext = v + 0.5 * (q * f0 + qNext * f1) * dt - g * dt;
        // Needs the old and the new velocity, so `v` may only be overwritten afterwards.
        p += 0.5 * (v + vNext) * dt;
        v = vNext;
        q = qNext;
    }
    const sim::Kinematics end = motion.deviceKinematics(clock.relative(to), mounting);
    EXPECT_LT((p - end.pose.translation).norm(), 2e-3);
    EXPECT_LT((v - end.velocity).norm(), 2e-3);
    EXPECT_LT(q.angularDistance(end.pose.rotation), 1e-5);
    EXPECT_GT((end.pose.translation - start.pose.translation).norm(), 1.0);  // it did move
}

TEST(ImuSimulation, IntegrationFromTheTrueStartFollowsTheTrueTrajectory) {
    expectIntegrationFollowsTruth(TrafoT<double>::identity());
}

// A lever arm of about 0.54 m makes the head feel accelerations from the platform's turning that
// the origin does not, so this fails if the simulation ignores the mounting offset.
TEST(ImuSimulation, IntegrationFollowsAHeadMountedAwayFromThePlatformOrigin) {
    expectIntegrationFollowsTruth(TrafoT<double>(
        V3(0.4, -0.2, 0.3), Eigen::Quaterniond(Eigen::AngleAxisd(0.6, V3(0.3, 1.0, 0.2).normalized())), true));
}

TEST(ImuSimulation, AtRestMeasuresGravityAndBiasOnly) {
    const sim::PlatformMotion motion(sim::smallRoom().motion);
    sim::ImuConfig imu;
    imu.gyroBias = V3(0.001, -0.002, 0.003);
    imu.accelerometerBias = V3(0.02, 0.01, -0.03);
    const sim::Clock clock(50.0);
    const auto samples = sim::simulateImu(motion, sim::RigConfig(), imu, clock, 1);
    const long long stop = clock.ticks(12.0);  // inside the middle stop
    const auto& sample = *samples.at(stop);
    const TrafoT<double> pose = motion.pose(12.0);
    // With no rotation at a stop, what is left of the rate is the bias alone.
    EXPECT_LT((eigen(sample.getAngularVelocity()) - imu.gyroBias).norm(), 1e-12);
    // The conjugate takes the upward 9.81 from the world into the device frame. The platform's own
    // rotation serves here, which holds only while the default mounting leaves the vertical
    // direction unchanged.
    EXPECT_LT(
        (eigen(sample.getLinearAcceleration()) - imu.accelerometerBias - pose.rotation.conjugate() * V3(0, 0, 9.81))
            .norm(),
        1e-12);
    EXPECT_DOUBLE_EQ(sample.getTimeStamp().get(), TimeConversion::convertToSeconds(stop));
    // 200 samples a second, from the start to the end of the run.
    EXPECT_EQ(samples.size(), 24u * 200u + 1u);
    EXPECT_EQ(samples.begin()->first, clock.startTicks());
    // A spacing of 1/200 s is 50000 ticks, so one second is 10 million ticks.
    EXPECT_EQ(std::next(samples.begin())->first - samples.begin()->first, 50000);
}

TEST(ImuSimulation, WhiteNoiseHasTheConfiguredSpreadAndDependsOnTheSeed) {
    const sim::PlatformMotion motion(sim::smallRoom().motion);
    sim::ImuConfig noisy;
    noisy.gyroNoise = 0.01;
    noisy.accelerometerNoise = 0.05;
    const sim::Clock clock;
    // The default configuration gives the reference signal; subtracting it at equal ticks leaves
    // the added noise.
    const auto clean = sim::simulateImu(motion, sim::RigConfig(), sim::ImuConfig(), clock, 1);
    const auto a = sim::simulateImu(motion, sim::RigConfig(), noisy, clock, 1);
    const auto b = sim::simulateImu(motion, sim::RigConfig(), noisy, clock, 2);
    double sumGyro = 0, sumGyro2 = 0, sumAcc2 = 0, differ = 0;
    int n = 0;
    for (const auto& [t, sample] : a) {
        const V3 dg = eigen(sample->getAngularVelocity()) - eigen(clean.at(t)->getAngularVelocity());
        const V3 da = eigen(sample->getLinearAcceleration()) - eigen(clean.at(t)->getLinearAcceleration());
        sumGyro += dg.sum();
        sumGyro2 += dg.squaredNorm();
        sumAcc2 += da.squaredNorm();
        differ += (eigen(b.at(t)->getAngularVelocity()) - eigen(sample->getAngularVelocity())).norm() > 0 ? 1 : 0;
        // Counts vector components, not samples, because the sums above run over three axes.
        n += 3;
    }
    // The mean of n values scatters by sigma / sqrt(n); the bound allows five times that. The
    // spreads below may be off by 5 percent.
    EXPECT_NEAR(sumGyro / n, 0.0, 5 * 0.01 / std::sqrt(n));
    EXPECT_NEAR(std::sqrt(sumGyro2 / n), 0.01, 0.0005);
    EXPECT_NEAR(std::sqrt(sumAcc2 / n), 0.05, 0.0025);
    // Every single sample has to differ between the two seeds.
    EXPECT_EQ(differ, static_cast<double>(a.size()));
}

TEST(LineLidarSimulation, PointsLieOnTheSurfacesTheyHitThroughTheTruePose) {
    for (const bool noisy : {false, true}) {
        SCOPED_TRACE(noisy);
        const sim::Recording recording(noisy ? sim_test::quickRoom() : sim_test::quickRoomNoiseFree());
        // Six standard deviations let practically every noisy range pass; without noise only
        // rounding remains.
        const double tolerance = noisy ? 6 * recording.config().lineLidar.rangeNoise : 2e-5;
        const auto& sweeps = recording.sensorData()->rangefinderSensors.at("scan");
        ASSERT_EQ(sweeps.size(), recording.lineLidarBeamSurfaces().size());
        std::size_t checked = 0;
        for (const auto& [stamp, sweep] : sweeps) {
            // Surface ids run parallel to the ranges of the sweep with the same stamp, and a
            // negative id marks a beam that hit nothing.
            const std::vector<int>& surfaces = recording.lineLidarBeamSurfaces().at(stamp);
            for (std::size_t i = 0; i < sweep->getRanges().size(); ++i) {
                const auto& point = sweep->getRanges()[i];
                if (surfaces[i] < 0) {
                    EXPECT_TRUE(std::isnan(point.position.x));
                    continue;
                }
                // A beam's time is an offset in seconds from the sweep stamp, zero or negative.
                // The platform moves during a sweep, so each beam needs the pose of its own
                // moment.
                const long long beam = stamp + TimeConversion::convertToIntegerTime(static_cast<double>(point.time));
                const V3 world = recording.truth().devicePose(Device::Hokuyo, beam) *
                                 V3(point.position.x, point.position.y, point.position.z);
                ASSERT_LT(recording.scene().distanceToSurface(surfaces[i], world, recording.clock().relative(beam)),
                          tolerance);
                ++checked;
            }
        }
        // Guards against passing on empty sweeps: on average more than 150 beams per sweep must
        // have been compared.
        EXPECT_GT(checked, sweeps.size() * 150);
    }
}

TEST(LineLidarSimulation, SweepsHaveEveryBeamWithTimesBeforeTheirStamp) {
    sim::SimulationConfig config = sim_test::quickRoom();
    config.lineLidar.maxRange = 2.5;  // far beams measure nothing
    const sim::Recording recording(config);
    const sim::LineLidarConfig& lidar = config.lineLidar;
    // The beams include both edges of the field of view, so n beams have n - 1 gaps.
    const double step = lidar.fieldOfView / (lidar.beams - 1);
    int missing = 0;
    const auto& sweeps = recording.sensorData()->rangefinderSensors.at("scan");
    EXPECT_EQ(sweeps.size(), 120u);
    for (const auto& [stamp, sweep] : sweeps) {
        EXPECT_DOUBLE_EQ(sweep->getTimeStamp().get(), TimeConversion::convertToSeconds(stamp));
        EXPECT_EQ(eigen(sweep->getOrigin()), V3::Zero());
        const auto& points = sweep->getRanges();
        ASSERT_EQ(points.size(), static_cast<std::size_t>(lidar.beams));
        // The stamp is the time of the last beam, and earlier beams count back from it.
        EXPECT_EQ(points.back().time, 0.0f);
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_LE(points[i].time, 0.0f);
            if (i > 0) {
                EXPECT_GT(points[i].time, points[i - 1].time);
            }
            if (std::isnan(points[i].position.x)) {
                ++missing;
                continue;
            }
            const double angle = std::atan2(points[i].position.y, points[i].position.x);
            EXPECT_NEAR(angle, -0.5 * lidar.fieldOfView + step * static_cast<double>(i), 1e-5);
            EXPECT_EQ(points[i].position.z, 0.0f);
            // The extra 0.05 leaves room for range noise on hits close to the limit.
            EXPECT_LE(std::hypot(points[i].position.x, points[i].position.y), lidar.maxRange + 0.05);
        }
        EXPECT_TRUE(points[0].vectors.empty());
    }
    EXPECT_GT(missing, 0);
}

TEST(ScanningStatusSimulation, MarksStopsAndTheirBorders) {
    const sim::Recording recording(sim_test::quickRoom());
    const auto& records = recording.sensorData()->scanningStatusSensors.at("scanningStatus");
    const AnchorSections& stops = recording.truth().stops();
    ASSERT_EQ(stops.size(), 3u);
    int borders = 0;
    for (const auto& [t, status] : records) {
        EXPECT_DOUBLE_EQ(status->getTimeStamp().get(), TimeConversion::convertToSeconds(t));
        EXPECT_EQ(status->getStationary(), stops.isAnchor(t)) << t;
        bool marker = false;
        for (const TimeWindow& stop : stops) marker = marker || t == stop.start || t == stop.end;
        EXPECT_EQ(status->getSequenceBorder(), marker);
        borders += marker ? 1 : 0;
    }
    // Three stops with a start and an end each.
    EXPECT_EQ(borders, 6);
    // Every half second from the start, and the borders (which fall on that grid here).
    EXPECT_EQ(records.size(), 25u);
}

}  // namespace

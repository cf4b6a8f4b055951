/*
 * Feeds poses and IMU samples to the extrapolator and compares the poses it predicts with motion
 * computed by hand. The poses in the queue give the linear velocity and, without IMU data, the
 * angular velocity too; rotation is carried on by IMU trackers that run forwards in time. That
 * one-way state decides which calls are legal: a pose must come before the first extrapolation,
 * and a request may not lie before the newest pose or before an extrapolation already made from
 * it.
 */
#include "ambula/trajectory/PoseExtrapolator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using mapping::Duration;
using mapping::Time;
using Ux::Ambula::PoseExtrapolator;

const double kPi = 3.14159265358979323846;

// The third constructor argument marks the transform as valid, the flag that the first test reads
// back from an extrapolated pose.
TrafoT<double> pose(const Eigen::Vector3d& t, const Eigen::Quaterniond& q = Eigen::Quaterniond::Identity()) {
    return TrafoT<double>(t, q, true);
}

Eigen::Quaterniond aboutZ(double angle) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
}

mapping::ImuData imu(double t, const Eigen::Vector3d& a, const Eigen::Vector3d& w) {
    return mapping::ImuData(Time(t), mapping::Vector3<double>(a.x(), a.y(), a.z()),
                            mapping::Vector3<double>(w.x(), w.y(), w.z()));
}

// Returns the text of a std::runtime_error thrown by f. The tracker's own ImuTrackerError is not
// derived from that class, so it would escape from here and fail the test.
template <class F>
std::string runtimeErrorText(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

TEST(PoseExtrapolator, LinearVelocityFromTwoPoses) {
    PoseExtrapolator extrapolator(Duration(10.0), 10.0);
    extrapolator.addPose(Time(0.0), pose(Eigen::Vector3d::Zero()));
    extrapolator.addPose(Time(1.0), pose(Eigen::Vector3d(1.0, 0.0, 0.0)));
    // At the time of the newest pose that pose comes back unchanged, so the comparison is exact;
    // half a second later 1 m/s adds 0.5 m.
    EXPECT_EQ(extrapolator.extrapolatePose(Time(1.0)).translation, Eigen::Vector3d(1.0, 0.0, 0.0));
    const TrafoT<double> ahead = extrapolator.extrapolatePose(Time(1.5));
    EXPECT_NEAR((ahead.translation - Eigen::Vector3d(1.5, 0.0, 0.0)).norm(), 0.0, 1e-12);
    EXPECT_NEAR(ahead.rotation.angularDistance(Eigen::Quaterniond::Identity()), 0.0, 1e-12);
    EXPECT_TRUE(ahead.valid);
}

TEST(PoseExtrapolator, PosesCloserThanAMillisecondLeaveTheVelocities) {
    PoseExtrapolator extrapolator(Duration(10.0), 10.0);
    extrapolator.addPose(Time(0.0), pose(Eigen::Vector3d::Zero()));
    // Taken at face value, 1 m and 0.5 rad in 0.5 ms would be 2000 m/s and 1000 rad/s. The
    // velocities stay at zero instead, and the newest pose is simply held.
    extrapolator.addPose(Time(0.0005), pose(Eigen::Vector3d(1.0, 0.0, 0.0), aboutZ(0.5)));
    const TrafoT<double> ahead = extrapolator.extrapolatePose(Time(1.0));
    EXPECT_EQ(ahead.translation, Eigen::Vector3d(1.0, 0.0, 0.0));
    EXPECT_NEAR(ahead.rotation.angularDistance(aboutZ(0.5)), 0.0, 1e-12);
}

TEST(PoseExtrapolator, AngularVelocityOfAQuarterTurn) {
    PoseExtrapolator extrapolator(Duration(10.0), 10.0);
    extrapolator.addPose(Time(0.0), pose(Eigen::Vector3d::Zero()));
    extrapolator.addPose(Time(1.0), pose(Eigen::Vector3d::Zero(), aboutZ(kPi / 2)));
    // Without IMU data the rotation goes on at pi/2 per second.
    const TrafoT<double> ahead = extrapolator.extrapolatePose(Time(2.0));
    EXPECT_NEAR(ahead.rotation.angularDistance(aboutZ(kPi)), 0.0, 1e-9);
}

// The angular velocity from two poses matches the rotation that generated them.
TEST(PoseExtrapolator, AngularVelocityPropertyOnRandomRotations) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int trial = 0; trial < 30; ++trial) {
        const Eigen::Vector3d rate(uniform(random), uniform(random), uniform(random));
        // The step lasts 0.1 to 1.1 s and the rate is at most sqrt(3) rad/s, so the turn stays
        // below 1.91 rad. Beyond pi the shortest rotation between two poses would go the other way
        // round.
        const double dt = 0.1 + 0.5 * (1.0 + uniform(random));
        const Eigen::Quaterniond start(
            Eigen::AngleAxisd(kPi * uniform(random), Eigen::Vector3d::Random().normalized()));
        const Eigen::Quaterniond step(Eigen::AngleAxisd(rate.norm() * dt, rate.normalized()));
        // A time constant this long keeps the tracker's gravity from pulling on the turn.
        PoseExtrapolator extrapolator(Duration(10.0), 1e12);
        extrapolator.addPose(Time(0.0), pose(Eigen::Vector3d::Zero(), start));
        // The step stands on the right because the rate belongs to the body frame; with a random
        // start, a mix-up with the world frame would show.
        extrapolator.addPose(Time(dt), pose(Eigen::Vector3d::Zero(), start * step));
        // Extrapolating one more dt turns by the same body rotation again.
        const TrafoT<double> ahead = extrapolator.extrapolatePose(Time(2.0 * dt));
        EXPECT_NEAR(ahead.rotation.angularDistance(start * step * step), 0.0, 1e-9) << trial;
    }
}

TEST(PoseExtrapolator, QueueKeepsThePosesOfItsDuration) {
    PoseExtrapolator extrapolator(Duration(2.0), 10.0);
    // The position is t squared, so the velocity found reveals which poses were used: all six
    // would give 25 / 5 = 5 m/s instead of 8.
    for (int t = 0; t <= 5; ++t) extrapolator.addPose(Time(t), pose(Eigen::Vector3d(t * t, 0.0, 0.0)));
    // Poses at 3, 4 and 5 s: the velocity is (25 - 9) / 2.
    EXPECT_NEAR(extrapolator.extrapolatePose(Time(6.0)).translation.x(), 25.0 + 8.0, 1e-12);
    // Never fewer than two poses, however far apart.
    PoseExtrapolator sparse(Duration(0.5), 10.0);
    sparse.addPose(Time(0.0), pose(Eigen::Vector3d::Zero()));
    sparse.addPose(Time(10.0), pose(Eigen::Vector3d(10.0, 0.0, 0.0)));
    sparse.addPose(Time(20.0), pose(Eigen::Vector3d(30.0, 0.0, 0.0)));
    // The last two poses give (30 - 10) / 10 = 2 m/s and so 32 m. With the first pose still in the
    // queue it would be 1.5 m/s and 31.5 m.
    EXPECT_NEAR(sparse.extrapolatePose(Time(21.0)).translation.x(), 32.0, 1e-12);
}

TEST(PoseExtrapolator, CacheIsKeyedByTimeUntilTheNextPose) {
    PoseExtrapolator extrapolator(Duration(10.0), 10.0);
    // A fresh extrapolator has no cached identity at time 0.
    extrapolator.addPose(Time(0.0), pose(Eigen::Vector3d(5.0, 0.0, 0.0)));
    EXPECT_EQ(extrapolator.extrapolatePose(Time(0.0)).translation, Eigen::Vector3d(5.0, 0.0, 0.0));

    extrapolator.addPose(Time(1.0), pose(Eigen::Vector3d(6.0, 0.0, 0.0)));
    const TrafoT<double> first = extrapolator.extrapolatePose(Time(2.0));
    EXPECT_NEAR(first.translation.x(), 7.0, 1e-12);
    const Time trackerTime = extrapolator.getLastExtrapolatedTime();
    EXPECT_EQ(extrapolator.extrapolatePose(Time(2.0)).translation, first.translation);
    // The repeated request is answered without moving the tracker on.
    EXPECT_EQ(extrapolator.getLastExtrapolatedTime(), trackerTime);

    // A pose at the same time must not see the extrapolation made from the old poses.
    extrapolator.addPose(Time(2.0), pose(Eigen::Vector3d(10.0, 0.0, 0.0)));
    // The prediction for this time was 7 m, so a stale cache entry would be visible here.
    EXPECT_EQ(extrapolator.extrapolatePose(Time(2.0)).translation, Eigen::Vector3d(10.0, 0.0, 0.0));
}

TEST(PoseExtrapolator, EarlierRequestsAfterALaterExtrapolation) {
    PoseExtrapolator extrapolator(Duration(10.0), 10.0);
    extrapolator.addPose(Time(1.0), pose(Eigen::Vector3d::Zero()));
    // This moves the extrapolation tracker to 3.0 s. It cannot run backwards, so a request for 2.0
    // s is refused even though that is later than the newest pose.
    extrapolator.extrapolatePose(Time(3.0));
    EXPECT_EQ(runtimeErrorText([&] { extrapolator.extrapolatePose(Time(2.0)); }),
              "PoseExtrapolator::extrapolateRotation: time is earlier than imuTracker time.");
    // A pose earlier than the last extrapolation is fine: it is checked against the tracker that
    // follows the poses, still at 1.0 s, and extrapolation starts afresh from 1.5 s.
    extrapolator.addPose(Time(1.5), pose(Eigen::Vector3d::Zero()));
    EXPECT_NO_THROW(extrapolator.extrapolatePose(Time(2.0)));
}

TEST(PoseExtrapolator, Failures) {
    PoseExtrapolator fresh(Duration(10.0), 10.0);
    // Before the first pose both times read 0.0 instead of failing, so 0.0 does not prove that a
    // pose exists.
    EXPECT_EQ(fresh.getLastPoseTime().get(), 0.0);
    EXPECT_EQ(fresh.getLastExtrapolatedTime().get(), 0.0);
    EXPECT_EQ(runtimeErrorText([&] { fresh.extrapolatePose(Time(0.0)); }),
              "PoseExtrapolator::extrapolatePose: no pose in queue.");
    EXPECT_EQ(runtimeErrorText([&] { fresh.estimateGravityOrientation(Time(0.0)); }),
              "PoseExtrapolator::estimateGravityOrientation: ImuTracker not initialized");

    PoseExtrapolator extrapolator(Duration(10.0), 10.0);
    extrapolator.addPose(Time(2.0), pose(Eigen::Vector3d::Zero()));
    EXPECT_EQ(extrapolator.getLastPoseTime().get(), 2.0);
    EXPECT_EQ(runtimeErrorText([&] { extrapolator.extrapolatePose(Time(1.0)); }),
              "PoseExtrapolator::extrapolatePose: time is earlier than newestTimedPose");
    EXPECT_EQ(
        runtimeErrorText([&] { extrapolator.addImuData(imu(1.9, Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero())); }),
        "PoseExtrapolator::addImuData: given ImuData is earlier than last pose.");
    // Equal times pass; a sample has to be strictly earlier than the last pose to be refused.
    EXPECT_NO_THROW(extrapolator.addImuData(imu(2.0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero())));
    // A pose before the tracker's time: appended, then the tracker refuses.
    EXPECT_EQ(runtimeErrorText([&] { extrapolator.addPose(Time(1.0), pose(Eigen::Vector3d::Zero())); }),
              "PoseExtrapolator::advanceImuTracker: time to advance imuTracker to is earlier than imuTracker time.");
    EXPECT_EQ(extrapolator.getLastPoseTime().get(), 1.0);
}

TEST(PoseExtrapolator, InitializeWithImuOrientsByGravity) {
    const Eigen::Quaterniond tilt(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()));
    // The sample is gravity as a body tilted by 0.2 rad about x feels it. The tilt has no heading
    // part, so gravity alone is enough to recover it completely.
    const auto extrapolator = PoseExtrapolator::InitializeWithImu(
        Duration(1.0), 10.0, imu(4.0, tilt.conjugate() * Eigen::Vector3d(0.0, 0.0, 9.81), Eigen::Vector3d::Zero()));
    // The sample also supplies the first pose, at its own time and at the origin, so extrapolation
    // works without a call of addPose.
    EXPECT_EQ(extrapolator->getLastPoseTime().get(), 4.0);
    const TrafoT<double> start = extrapolator->extrapolatePose(Time(4.0));
    EXPECT_EQ(start.translation, Eigen::Vector3d::Zero());
    EXPECT_NEAR(start.rotation.angularDistance(tilt), 0.0, 1e-12);
    EXPECT_NEAR(extrapolator->estimateGravityOrientation(Time(4.5)).angularDistance(tilt), 0.0, 1e-12);
}

TEST(PoseExtrapolator, ImuRotationBetweenPoses) {
    // The IMU turns about z at 0.5 rad/s; the poses stand still, so only the IMU can tell.
    PoseExtrapolator extrapolator(Duration(1.0), 10.0);
    const Eigen::Vector3d rate(0.0, 0.0, 0.5);
    extrapolator.addPose(Time(0.0), pose(Eigen::Vector3d::Zero()));
    // Gravity lies on the axis of the turn, so the acceleration samples have nothing to correct
    // and the heading comes from the rate alone: 0.5 rad/s over 1 s.
    for (int k = 0; k <= 100; ++k) extrapolator.addImuData(imu(0.01 * k, Eigen::Vector3d(0, 0, 9.81), rate));
    const TrafoT<double> ahead = extrapolator.extrapolatePose(Time(1.0));
    EXPECT_NEAR(ahead.rotation.angularDistance(aboutZ(0.5)), 0.0, 1e-9);
    EXPECT_NEAR(extrapolator.getLastExtrapolatedTime().get(), 1.0, 1e-12);
    // The gravity estimate integrates the same samples on a copy.
    EXPECT_NEAR(extrapolator.estimateGravityOrientation(Time(1.0)).angularDistance(aboutZ(0.5)), 0.0, 1e-9);
    EXPECT_NEAR(extrapolator.getLastExtrapolatedTime().get(), 1.0, 1e-12);
}

}  // namespace

/*
 * Checks a platform motion, built from a preset or a hand-made configuration, as a function of
 * time. The motion is mostly held against itself: its derivatives against differences of
 * neighbouring instants, its two ways to a pose against each other, its stops against an exact
 * standstill. Progress along the path is read through warp(), whose u counts along the path
 * points. The last test changes a valid configuration in one way per case and expects the
 * constructor to refuse it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "sim/PlatformMotion.h"
#include "sim/Presets.h"

namespace {

using sim::Kinematics;
using sim::PlatformMotion;
using V3 = Eigen::Vector3d;

// The rotation vector of R(b) R(a)^T: the world-frame turn from a to b.
V3 worldTurn(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
    // The order matters: b times the inverse of a gives the turn in world axes, while the inverse
    // of a times b would give it in the axes of the body. The conjugate is the inverse only for
    // unit quaternions.
    const Eigen::AngleAxisd turn(b * a.conjugate());
    return turn.angle() * turn.axis();
}

TEST(PlatformMotion, DerivativesMatchCentralDifferences) {
    const PlatformMotion motion(sim::corridorLoop().motion);
    // The lever arm of about 0.5 m makes the device's velocity and acceleration depend on the
    // platform's turning as well, which the identity mounting cannot show.
    const TrafoT<double> mounting(V3(0.3, -0.1, 0.4), Eigen::Quaterniond(Eigen::AngleAxisd(0.5, V3::UnitZ())), true);
    std::mt19937 rng(3);
    // The margin of 0.01 s keeps t - h and t + h inside the run.
    std::uniform_real_distribution<double> time(0.01, motion.duration() - 0.01);
    const double h = 1e-5;
    for (int i = 0; i < 300; ++i) {
        const double t = time(rng);
        for (const TrafoT<double>& m : {TrafoT<double>::identity(), mounting}) {
            const Kinematics k = motion.deviceKinematics(t, m);
            const Kinematics before = motion.deviceKinematics(t - h, m);
            const Kinematics after = motion.deviceKinematics(t + h, m);
            SCOPED_TRACE(t);
            EXPECT_LT((k.velocity - (after.pose.translation - before.pose.translation) / (2 * h)).norm(), 1e-6);
            EXPECT_LT((k.acceleration - (after.velocity - before.velocity) / (2 * h)).norm(), 1e-4);
            // Over 2e-5 s the turn is so small that its rotation vector divided by the time is the
            // angular velocity in world axes.
            EXPECT_LT((k.angularVelocity - worldTurn(before.pose.rotation, after.pose.rotation) / (2 * h)).norm(),
                      1e-6);
            EXPECT_LT((k.angularAcceleration - (after.angularVelocity - before.angularVelocity) / (2 * h)).norm(),
                      1e-4);
        }
    }
}

TEST(PlatformMotion, PoseAloneEqualsThePoseOfTheFullKinematics) {
    // Scans ask for the pose only, the IMU for the kinematics: both must agree to the bit.
    const PlatformMotion motion(sim::corridorLoop().motion);
    // The times reach one second past either end, so poses outside the run are compared too.
    for (double t = -1.0; t < motion.duration() + 1.0; t += 0.173) {
        const TrafoT<double> a = motion.pose(t);
        const TrafoT<double> b = motion.kinematics(t).pose;
        EXPECT_EQ(a.translation, b.translation);
        EXPECT_EQ(a.rotation.coeffs(), b.rotation.coeffs());
    }
}

TEST(PlatformMotion, StandsStillDuringStopsAndIsSmoothAtTheirEnds) {
    const PlatformMotion motion(sim::corridorLoop().motion);
    ASSERT_EQ(motion.stops().size(), 3u);
    for (const sim::Stop& stop : motion.stops()) {
        const TrafoT<double> first = motion.pose(stop.start);
        // Factors 0 and 1 are the borders themselves, so a stop includes both its first and its
        // last instant.
        for (const double f : {0.0, 0.3, 0.7, 1.0}) {
            const double t = stop.start + f * stop.length;
            const Kinematics k = motion.kinematics(t);
            EXPECT_TRUE(motion.isStopped(t));
            EXPECT_EQ(k.pose.translation, first.translation);
            EXPECT_EQ(k.pose.rotation.coeffs(), first.rotation.coeffs());
            EXPECT_EQ(k.velocity.norm(), 0.0);
            EXPECT_EQ(k.angularVelocity.norm(), 0.0);
        }
        // Velocity and acceleration approach zero continuously at both borders.
        for (const double border : {stop.start, stop.start + stop.length}) {
            // A stop at the very start or end of the run has a border with no motion beyond it, so
            // only borders inside the run are tried.
            if (border <= 0.0 || border >= motion.duration()) continue;
            for (const double side : {-1e-4, 1e-4}) {
                const Kinematics k = motion.kinematics(border + side);
                // If acceleration grows from zero at a jerk j, 1e-4 s give an acceleration of 1e-4
                // j and a speed of 5e-9 j. A jerk of 5 m/s³ stays within the bounds at 5e-4 and
                // 2.5e-8, while an acceleration that jumped to 0.1 would not.
                EXPECT_LT(k.velocity.norm(), 1e-6);
                EXPECT_LT(k.acceleration.norm(), 1e-3);
                EXPECT_LT(k.angularVelocity.norm(), 1e-6);
            }
        }
    }
    EXPECT_FALSE(motion.isStopped(20.0));
}

TEST(PlatformMotion, AccelerationIsContinuousEverywhere) {
    const PlatformMotion motion(sim::smallRoom().motion);
    double largestJump = 0.0;
    for (double t = 0.005; t < motion.duration(); t += 0.005) {
        // Each pair spans 2 µs around a multiple of 5 ms. A step in acceleration there shows in
        // full, while a smooth change adds only 2e-6 times the jerk.
        const V3 a = motion.kinematics(t - 1e-6).acceleration;
        const V3 b = motion.kinematics(t + 1e-6).acceleration;
        largestJump = std::max(largestJump, (a - b).norm());
    }
    EXPECT_LT(largestJump, 1e-3);
}

TEST(PlatformMotion, HeadsAlongThePathWithSmallTilts) {
    const sim::MotionConfig config = sim::corridorLoop().motion;
    const PlatformMotion motion(config);
    // The heading is taken from the velocity and has no meaning at a standstill, so the times stay
    // within a stretch where the platform drives.
    for (double t = 7.0; t < 27.0; t += 0.37) {
        const Kinematics k = motion.kinematics(t);
        const V3 forward = TrafoT<double>::rotate(k.pose.rotation, V3::UnitX());
        const double heading = std::atan2(k.velocity.y(), k.velocity.x());
        // The remainder brings the difference into -pi to pi: a forward direction of 3.14 and a
        // heading of -3.14 differ by 6.28, which becomes about -0.003.
        EXPECT_NEAR(std::remainder(std::atan2(forward.y(), forward.x()) - heading, 2 * M_PI), 0.0, 0.03);
        EXPECT_LT(std::abs(forward.z()), 0.03);  // pitch of at most a degree or two
        EXPECT_NEAR(k.pose.translation.z(), config.height, config.heightAmplitude + 1e-12);
        EXPECT_GT(k.velocity.norm(), 0.3);
    }
}

TEST(PlatformMotion, CoversThePathPortionOnceAndReturnsOnALoop) {
    const PlatformMotion motion(sim::corridorLoop().motion);
    EXPECT_DOUBLE_EQ(motion.warp(0.0).u, 4.0);
    EXPECT_NEAR(motion.warp(motion.duration()).u, 28.0, 1e-9);
    EXPECT_NEAR(motion.warp(31.0).u, 16.0, 1e-9);  // the middle stop is half way
    const TrafoT<double> start = motion.pose(0.0);
    const TrafoT<double> end = motion.pose(motion.duration());
    // Back at the start; height, roll and pitch wobble along the path and need not repeat.
    EXPECT_LT((start.translation - end.translation).head<2>().norm(), 1e-9);
    const V3 a = TrafoT<double>::rotate(start.rotation, V3::UnitX());
    const V3 b = TrafoT<double>::rotate(end.rotation, V3::UnitX());
    EXPECT_NEAR(std::atan2(a.y(), a.x()), std::atan2(b.y(), b.x()), 1e-9);
    // u never decreases.
    double last = -1.0;
    for (double t = 0.0; t <= motion.duration(); t += 0.1) {
        const double u = motion.warp(t).u;
        // Equality is allowed because u stands still during stops.
        EXPECT_GE(u, last);
        last = u;
    }
}

TEST(PlatformMotion, OpenPathRunsFromItsFirstToItsLastPoint) {
    sim::MotionConfig config;
    config.pathPoints = {{0, 0}, {2, 0.5}, {4, 0}, {6, 1}, {8, 1}};
    config.closedPath = false;
    config.pathStart = 0.0;
    config.pathEnd = 4.0;
    config.duration = 12.0;
    config.stops = {{5.0, 2.0}};
    const PlatformMotion motion(config);
    EXPECT_LT((motion.pose(0.0).translation.head<2>() - Eigen::Vector2d(0, 0)).norm(), 1e-12);
    EXPECT_LT((motion.pose(12.0).translation.head<2>() - Eigen::Vector2d(8, 1)).norm(), 1e-12);
    EXPECT_TRUE(motion.isStopped(6.0));
}

TEST(PlatformMotion, RefusesUnusableConfigurations) {
    const sim::MotionConfig good = sim::smallRoom().motion;
    struct Case {
        const char* what;
        void (*change)(sim::MotionConfig&);
    };
    const std::vector<Case> cases = {
        {"too few points", [](sim::MotionConfig& c) { c.pathPoints.resize(3); }},
        {"no duration", [](sim::MotionConfig& c) { c.duration = 0.0; }},
        {"ramp time zero", [](sim::MotionConfig& c) { c.rampTime = 0.0; }},
        {"path runs backwards", [](sim::MotionConfig& c) { c.pathEnd = c.pathStart - 1.0; }},
        {"stop beyond the end",
         [](sim::MotionConfig& c) {
             c.stops = {{23.0, 2.0}};
         }},
        {"overlapping stops",
         [](sim::MotionConfig& c) {
             c.stops = {{1.0, 3.0}, {3.0, 1.0}};
         }},
        {"empty stop",
         [](sim::MotionConfig& c) {
             c.stops = {{1.0, 0.0}};
         }},
        {"no time to move",
         [](sim::MotionConfig& c) {
             c.stops = {{0.0, c.duration}};
         }},
        {"open path portion outside",
         [](sim::MotionConfig& c) {
             c.closedPath = false;
             c.pathEnd = 9.0;
         }},
        {"repeated points: no tangent", [](sim::MotionConfig& c) { c.pathPoints.assign(8, Eigen::Vector2d(1, 1)); }},
        {"non-finite point", [](sim::MotionConfig& c) { c.pathPoints[2].x() = std::nan(""); }},
    };
    // The base must be accepted as it is, or the refusals below would say nothing about the
    // changes.
    EXPECT_NO_THROW(PlatformMotion{good});
    for (const Case& c : cases) {
        sim::MotionConfig config = good;
        c.change(config);
        // The braces are needed: with parentheses the statement would declare a variable named
        // config instead of building a motion from it.
        EXPECT_THROW(PlatformMotion{config}, std::invalid_argument) << c.what;
    }
    // Unordered stops are put in order, not refused.
    sim::MotionConfig unordered = good;
    unordered.stops = {{20.0, 4.0}, {0.0, 4.0}};
    EXPECT_EQ(PlatformMotion(unordered).stops().front().start, 0.0);
}

}  // namespace

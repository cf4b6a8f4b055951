/*
 * Drives the tracker through its three inputs, angular velocity, linear acceleration and time, and
 * compares the resulting orientation with rotations worked out by hand. A rate is stored first and
 * takes effect when advance moves the time on; an acceleration corrects the tilt at once, so that
 * measured gravity points along world +z. The order of the calls therefore matters in each test.
 * Refused inputs are checked twice, by the text of the error and by the state that must survive
 * it.
 */
#include "ambula/trajectory/ImuTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <type_traits>

namespace {

using Ux::Ambula::ImuTracker;
using Ux::Ambula::ImuTrackerError;

const double kPi = 3.14159265358979323846;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A handler for std::runtime_error does not catch this error; callers need one for the type itself
// or for std::exception.
static_assert(std::is_base_of<std::exception, ImuTrackerError>::value, "a std::exception");
static_assert(!std::is_base_of<std::runtime_error, ImuTrackerError>::value, "not a std::runtime_error");

// Runs f and returns the text of the ImuTrackerError it throws. Other exception types pass through
// and fail the test, and the placeholder makes a comparison fail when nothing is thrown.
template <class F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const ImuTrackerError& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

const std::string kDisagree = "ImuTracker::addImuLinearAccelerationObservation: orientation and gravity do not agree.";

// Compares rotations, not coefficients: q and -q describe the same rotation and have distance 0. A
// NaN distance fails too, because it is not less than the tolerance.
void expectSameRotation(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b, double tolerance) {
    EXPECT_LT(a.angularDistance(b), tolerance) << a.coeffs().transpose() << " vs " << b.coeffs().transpose();
}

TEST(ImuTracker, AdvanceToTheSameTimeChangesNothing) {
    ImuTracker tracker(10.0, mapping::Time(2.0));
    tracker.addImuAngularVelocityObservation(Eigen::Vector3d(0.3, 0.2, 0.1));
    // A step of 0 s is accepted, and the stored rate then contributes no turn at all, so the
    // coefficients can be compared exactly.
    tracker.advance(mapping::Time(2.0));
    EXPECT_EQ(tracker.orientation().coeffs(), Eigen::Quaterniond::Identity().coeffs());
    EXPECT_EQ(tracker.time().get(), 2.0);
}

TEST(ImuTracker, QuarterTurnAboutZ) {
    ImuTracker tracker(10.0, mapping::Time(0.0));
    // The rate is in rad/s and stays in force until the next one, so one second gives 90 degrees.
    tracker.addImuAngularVelocityObservation(Eigen::Vector3d(0.0, 0.0, kPi / 2));
    tracker.advance(mapping::Time(1.0));
    expectSameRotation(tracker.orientation(), Eigen::Quaterniond(Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ())),
                       1e-12);
    // Gravity (0, 0, 1) is unchanged by the turn: a first sample along +z keeps the orientation.
    tracker.addImuLinearAccelerationObservation(Eigen::Vector3d(0.0, 0.0, 9.81));
    expectSameRotation(tracker.orientation(), Eigen::Quaterniond(Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ())),
                       1e-12);
}

TEST(ImuTracker, SmallAngleStepUsesTheLinearForm) {
    ImuTracker tracker(10.0, mapping::Time(0.0));
    tracker.addImuAngularVelocityObservation(Eigen::Vector3d(1e-4, 0.0, 0.0));
    tracker.advance(mapping::Time(1.0));  // theta^2 = 1e-8: not above the bound
    const Eigen::Quaterniond expected = Eigen::Quaterniond(1.0, 0.5e-4, 0.0, 0.0).normalized();
    // Exact comparison is what tells the two forms apart. Normalising (1, 0.5e-4, 0, 0) gives an x
    // of about 0.5e-4 - 6.3e-14, while the sine of the half angle would give about 0.5e-4 -
    // 2.1e-14.
    EXPECT_EQ(tracker.orientation().coeffs(), expected.coeffs());
}

TEST(ImuTracker, FirstAccelerationSamples) {
    struct Case {
        Eigen::Vector3d acceleration;
        Eigen::Quaterniond expected;
    };
    // The expected rotation is the shortest one that takes the sample's direction to +z. A sample
    // along +x needs 90 degrees about -y, one along +y needs 90 degrees about +x.
    const Case cases[] = {
        {Eigen::Vector3d(0.0, 0.0, 9.81), Eigen::Quaterniond::Identity()},
        {Eigen::Vector3d(9.81, 0.0, 0.0), Eigen::Quaterniond(Eigen::AngleAxisd(kPi / 2, -Eigen::Vector3d::UnitY()))},
        {Eigen::Vector3d(0.0, 9.81, 0.0), Eigen::Quaterniond(Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitX()))},
    };
    for (const Case& c : cases) {
        ImuTracker tracker(10.0, mapping::Time(1.0));
        tracker.addImuLinearAccelerationObservation(c.acceleration);
        expectSameRotation(tracker.orientation(), c.expected, 1e-12);
        // The orientation maps from the body to the world, so the turned sample must lie along
        // world +z with its length unchanged.
        const Eigen::Vector3d world = tracker.orientation() * c.acceleration;
        EXPECT_NEAR(world.z(), 9.81, 1e-12);
    }
}

TEST(ImuTracker, LaterSamplesBlendWithTheTimeConstant) {
    ImuTracker tracker(10.0, mapping::Time(5.0));
    tracker.addImuLinearAccelerationObservation(Eigen::Vector3d(0.0, 0.0, 9.0));
    tracker.advance(mapping::Time(6.0));
    // Tilt by the blend: gravity = w * (1, 0, 9) + (1 - w) * (0, 0, 9), w = 1 - exp(-0.1).
    tracker.addImuLinearAccelerationObservation(Eigen::Vector3d(1.0, 0.0, 9.0));
    // One second has passed since the first sample and the time constant is 10 s, hence the
    // exponent -0.1.
    const double w = 1.0 - std::exp(-0.1);
    EXPECT_NEAR(w, 0.0952, 1e-4);
    const Eigen::Vector3d gravity(w, 0.0, 9.0);
    const Eigen::Vector3d world = tracker.orientation() * gravity;
    EXPECT_NEAR(world.x(), 0.0, 1e-12);
    EXPECT_NEAR(world.y(), 0.0, 1e-12);
    // The tilt is the angle between the blended gravity and +z: atan2(0.0952, 9), about 0.0106 rad
    // or 0.6 degrees. Taking the new sample unblended would give atan2(1, 9), about 0.11 rad.
    EXPECT_NEAR(tracker.orientation().angularDistance(Eigen::Quaterniond::Identity()), std::atan2(w, 9.0), 1e-12);
}

TEST(ImuTracker, WhileTimeIsNotPositiveEverySampleIsTheFirst) {
    ImuTracker tracker(10.0, mapping::Time(0.0));
    tracker.addImuLinearAccelerationObservation(Eigen::Vector3d(0.0, 0.0, 9.81));
    // The second sample replaces gravity outright. Blended over 0 s it would have had the weight 1
    // - exp(0) = 0 and left the orientation at the identity.
    tracker.addImuLinearAccelerationObservation(Eigen::Vector3d(9.81, 0.0, 0.0));
    expectSameRotation(tracker.orientation(), Eigen::Quaterniond(Eigen::AngleAxisd(kPi / 2, -Eigen::Vector3d::UnitY())),
                       1e-12);
}

TEST(ImuTracker, AdvanceBackwardsOrToNaNThrows) {
    ImuTracker tracker(10.0, mapping::Time(3.0));
    const std::string expected = "ImuTracker::advance: time should be large than m_time.";
    EXPECT_EQ(errorText([&] { tracker.advance(mapping::Time(2.999)); }), expected);
    // NaN is not earlier than 3.0 by a plain comparison, so the check has to be written in a way
    // that NaN fails as well.
    EXPECT_EQ(errorText([&] { tracker.advance(mapping::Time(kNaN)); }), expected);
    EXPECT_EQ(tracker.time().get(), 3.0);
}

TEST(ImuTracker, GravityWithoutDirectionIsRefusedAndTheStateKept) {
    struct Case {
        const char* name;
        Eigen::Vector3d sample;
    };
    // A zero vector has no direction to turn towards +z, and a NaN or infinite component leaves
    // none after normalising.
    const Case cases[] = {{"zero", Eigen::Vector3d::Zero()},
                          {"nan", Eigen::Vector3d(kNaN, 0.0, 9.81)},
                          {"inf", Eigen::Vector3d(0.0, std::numeric_limits<double>::infinity(), 9.81)}};
    for (const Case& c : cases) {
        // As the first sample.
        ImuTracker fresh(10.0, mapping::Time(1.0));
        EXPECT_EQ(errorText([&] { fresh.addImuLinearAccelerationObservation(c.sample); }), kDisagree) << c.name;
        EXPECT_EQ(fresh.orientation().coeffs(), Eigen::Quaterniond::Identity().coeffs()) << c.name;
        // The tracker still takes its true first sample as the first one.
        fresh.addImuLinearAccelerationObservation(Eigen::Vector3d(9.81, 0.0, 0.0));
        // The full 90 degrees show that the refused sample was not counted as the first one. Had
        // it been, this sample would be blended in or would meet a spoilt gravity vector.
        expectSameRotation(fresh.orientation(),
                           Eigen::Quaterniond(Eigen::AngleAxisd(kPi / 2, -Eigen::Vector3d::UnitY())), 1e-12);
    }
    // A later non-finite sample leaves a valid state as it was.
    ImuTracker tracker(10.0, mapping::Time(1.0));
    tracker.addImuLinearAccelerationObservation(Eigen::Vector3d(0.3, 0.0, 9.81));
    const Eigen::Quaterniond before = tracker.orientation();
    tracker.advance(mapping::Time(1.5));
    EXPECT_EQ(errorText([&] { tracker.addImuLinearAccelerationObservation(Eigen::Vector3d(kNaN, 0, 0)); }), kDisagree);
    EXPECT_EQ(tracker.orientation().coeffs(), before.coeffs());
    // A later zero sample only shrinks the gravity vector: processed as usual.
    tracker.addImuLinearAccelerationObservation(Eigen::Vector3d::Zero());
    EXPECT_TRUE(tracker.orientation().coeffs().allFinite());
    // At most 0.5 s of a 10 s constant has gone by, so gravity keeps at least exp(-0.05), about
    // 0.95, of its length. Its direction, and with it the orientation, stays the same.
    EXPECT_NEAR(tracker.orientation().angularDistance(before), 0.0, 1e-12);
}

TEST(ImuTracker, GravityOppositeToUpTurnsHalfWayRound) {
    // A near-zero time constant makes the second sample replace gravity: it points down,
    // and the correction (from the decomposition for opposite vectors) turns by 180 degrees.
    ImuTracker tracker(1e-9, mapping::Time(1.0));
    tracker.addImuLinearAccelerationObservation(Eigen::Vector3d(0.0, 0.0, 9.81));
    tracker.advance(mapping::Time(2.0));
    tracker.addImuLinearAccelerationObservation(Eigen::Vector3d(0.0, 0.0, -9.81));
    const Eigen::Vector3d world = tracker.orientation() * Eigen::Vector3d(0.0, 0.0, -9.81);
    EXPECT_NEAR(world.z(), 9.81, 1e-9);
    // Between opposite vectors the axis of the half turn is not unique, so the angle and the world
    // direction are checked but not the axis.
    EXPECT_NEAR(tracker.orientation().angularDistance(Eigen::Quaterniond::Identity()), kPi, 1e-9);
}

TEST(ImuTracker, NonFiniteAngularVelocityIsRefused) {
    ImuTracker tracker(10.0, mapping::Time(0.0));
    tracker.addImuAngularVelocityObservation(Eigen::Vector3d(0.0, 0.0, 1.0));
    const std::string text = errorText([&] { tracker.addImuAngularVelocityObservation(Eigen::Vector3d(kNaN, 0, 0)); });
    // rfind with position 0 can match at the start only, so this tests that the text begins with
    // the method's name.
    EXPECT_EQ(text.rfind("ImuTracker::addImuAngularVelocityObservation:", 0), 0u) << text;
    tracker.advance(mapping::Time(1.0));
    // The refused rate did not replace the old one: 1 rad/s about z for one second gives 1 rad.
    expectSameRotation(tracker.orientation(), Eigen::Quaterniond(Eigen::AngleAxisd(1.0, Eigen::Vector3d::UnitZ())),
                       1e-12);
}

// Under a constant rate, many advances compose to the exact exponential.
TEST(ImuTracker, ConstantRateMatchesTheExponential) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int trial = 0; trial < 20; ++trial) {
        const Eigen::Vector3d rate(2.0 * uniform(random), 2.0 * uniform(random), 2.0 * uniform(random));
        // Eigen's Random draws from std::rand and not from the seeded generator above, so the axes
        // depend on the state of std::rand.
        const Eigen::Quaterniond start =
            Eigen::Quaterniond(Eigen::AngleAxisd(3.0 * uniform(random), Eigen::Vector3d::Random().normalized()));
        ImuTracker tracker(10.0, mapping::Time(-5.0));
        // Orient by a first gravity sample, then turn.
        tracker.addImuLinearAccelerationObservation(start.conjugate() * Eigen::Vector3d(0.0, 0.0, 9.81));
        // Gravity fixes the tilt but says nothing about the heading. The tracker may thus differ
        // from start by a turn about world z, and the reference has to begin from what the tracker
        // really holds.
        const Eigen::Quaterniond initial = tracker.orientation();
        tracker.addImuAngularVelocityObservation(rate);
        const int steps = 1 + trial * 7;
        const double duration = 1.3;
        // Each time is computed from k instead of being summed up, so rounding does not build up
        // over the steps, of which there are 1 to 134.
        for (int k = 1; k <= steps; ++k) tracker.advance(mapping::Time(-5.0 + duration * k / steps));
        // The rate is measured in the body frame, so its rotation is multiplied on the right of
        // the initial orientation.
        const Eigen::Quaterniond exact =
            initial * Eigen::Quaterniond(Eigen::AngleAxisd(rate.norm() * duration, rate.normalized()));
        expectSameRotation(tracker.orientation(), exact, 1e-12);
    }
}

}  // namespace

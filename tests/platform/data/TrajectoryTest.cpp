/*
 * Checks Trajectory as a function from time to pose: exact at the nodes, linear in translation and
 * slerp in rotation between them, and the nearest end pose marked invalid outside. Floating-point
 * times are seconds and integer times are units of TimeConversion; both forms must agree up to
 * rounding. Fixture builds random but repeatable trajectories, and expectSame() compares poses
 * without tolerance. The later tests walk sampled_over(), which yields nodes at evenly spaced
 * times and computes them lazily.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "data/TimeConversion.h"
#include "data/Trajectory.h"
#include "ux/Exceptions.h"

namespace {

// The generator is taken by reference, so successive calls give different poses while a fixed seed
// keeps the run repeatable.
TrafoT<double> randomPose(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    Eigen::Quaterniond q;
    q.coeffs() = Eigen::Vector4d(u(rng), u(rng), u(rng), u(rng)).normalized();
    return TrafoT<double>(Eigen::Vector3d(u(rng), u(rng), u(rng)), q, true);
}

TrajectoryNode node(double seconds, const TrafoT<double>& pose) {
    return TrajectoryNode(seconds, pose, TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                          Eigen::Matrix3d::Zero(), true);
}

// No tolerance: even q and -q, the same rotation, count as different.
void expectSame(const TrafoT<double>& a, const TrafoT<double>& b) {
    EXPECT_EQ(a.translation, b.translation);
    EXPECT_EQ(a.rotation.coeffs(), b.rotation.coeffs());
    EXPECT_EQ(a.valid, b.valid);
}

// Nodes at uneven times that are no multiples of the integer time unit.
struct Fixture {
    std::vector<TrajectoryNode> nodes;
    Trajectory trajectory;
    explicit Fixture(unsigned seed = 7, int count = 12) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> step(0.01, 0.7);
        double t = 100.123456789;
        // The step is drawn after each node, so the first one sits at exactly 100.123456789. Steps
        // are at least 0.01 s, which keeps the times strictly rising.
        for (int i = 0; i < count; ++i, t += step(rng)) nodes.push_back(node(t, randomPose(rng)));
        trajectory = Trajectory(nodes);
    }
};

}  // namespace

TEST(Trajectory, SampleAtNodeTimesGivesTheNodePoseExactly) {
    const Fixture f;
    for (const TrajectoryNode& n : f.nodes) {
        expectSame(f.trajectory.sample(n.time), n.pose);
        // Rounding to an integer time generally moves it off the node's time in seconds, yet the
        // integer form must still return the node's pose without interpolating.
        expectSame(f.trajectory.sample(TimeConversion::convertToIntegerTime(n.time)), n.pose);
    }
}

TEST(Trajectory, SampleBetweenNodesIsLinearInTranslationAndSlerpInRotation) {
    const Fixture f;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    for (std::size_t i = 0; i + 1 < f.nodes.size(); ++i) {
        const TrajectoryNode& a = f.nodes[i];
        const TrajectoryNode& b = f.nodes[i + 1];
        const double x = fraction(rng);
        const double t = a.time + x * (b.time - a.time);
        // The fraction is worked out again from t, because t was rounded to a double and no longer
        // lies at exactly x.
        const double xt = (t - a.time) / (b.time - a.time);
        const TrafoT<double> pose = f.trajectory.sample(t);

        EXPECT_TRUE(
            pose.translation.isApprox(a.pose.translation + xt * (b.pose.translation - a.pose.translation), 1e-12));
        const Eigen::Quaterniond expected = a.pose.rotation.slerp(xt, b.pose.rotation);
        // angularDistance() treats q and -q as equal, so the sign that slerp ends up with does not
        // matter.
        EXPECT_LT(pose.rotation.angularDistance(expected), 1e-9);
        EXPECT_NEAR(pose.rotation.norm(), 1.0, 1e-12);
        EXPECT_TRUE(pose.valid);

        // The integer form agrees up to the rounding of t to the integer time unit.
        const TrafoT<double> byTicks = f.trajectory.sample(TimeConversion::convertToIntegerTime(t));
        // The bound is loose because the pose can change fast: up to 20 units per axis within a
        // step as short as 0.01 s.
        EXPECT_LT((byTicks.translation - pose.translation).norm(), 1e-5);
        EXPECT_LT(byTicks.rotation.angularDistance(pose.rotation), 1e-5);
    }
}

TEST(Trajectory, OutsideItsSpanGivesTheNearestEndPoseMarkedInvalid) {
    const Fixture f;
    const double start = f.nodes.front().time;
    const double stop = f.nodes.back().time;
    struct Case {
        double t;
        bool inside;
        const TrajectoryNode* nearest;
    };
    // nextafter() gives the neighbouring double, so the limits are tested to the last bit: both
    // end times are inside, the very next value outwards is not.
    const std::vector<Case> cases = {
        {start, true, &f.nodes.front()},
        {stop, true, &f.nodes.back()},
        {std::nextafter(start, -1e9), false, &f.nodes.front()},
        {std::nextafter(stop, 1e9), false, &f.nodes.back()},
        {start - 50.0, false, &f.nodes.front()},
        {stop + 50.0, false, &f.nodes.back()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(f.trajectory.contains(c.t), c.inside);
        const TrafoT<double> pose = f.trajectory.sample(c.t);
        EXPECT_EQ(pose.valid, c.inside);
        EXPECT_EQ(pose.translation, c.nearest->pose.translation);
        EXPECT_EQ(pose.rotation.coeffs(), c.nearest->pose.rotation.coeffs());
    }
    // In integer time the span is closed too: the converted end times are inside, one unit further
    // is not.
    const long long first = TimeConversion::convertToIntegerTime(start);
    const long long last = TimeConversion::convertToIntegerTime(stop);
    EXPECT_TRUE(f.trajectory.contains(first));
    EXPECT_TRUE(f.trajectory.contains(last));
    EXPECT_FALSE(f.trajectory.contains(first - 1));
    EXPECT_FALSE(f.trajectory.contains(last + 1));
    EXPECT_FALSE(f.trajectory.sample(last + 1).valid);
    // NaN compares false with both ends, so a test written as t < start || t > stop would let it
    // in.
    EXPECT_FALSE(f.trajectory.contains(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(f.trajectory.sample(std::numeric_limits<double>::quiet_NaN()).valid);
}

TEST(Trajectory, InterpolationKeepsValidityOnlyWhenBothNodesHaveIt) {
    std::mt19937 rng(1);
    TrafoT<double> invalid = randomPose(rng);
    invalid.valid = false;
    // The samples at 0.5 and 1.5 both lean on the invalid middle node, while 0.0 and 2.0 hit a
    // valid node and take nothing from their neighbour.
    const Trajectory trajectory({node(0.0, randomPose(rng)), node(1.0, invalid), node(2.0, randomPose(rng))});
    EXPECT_TRUE(trajectory.sample(0.0).valid);
    EXPECT_FALSE(trajectory.sample(0.5).valid);
    EXPECT_FALSE(trajectory.sample(1.0).valid);
    EXPECT_FALSE(trajectory.sample(1.5).valid);
    EXPECT_TRUE(trajectory.sample(2.0).valid);
}

TEST(Trajectory, NodesAreSortedEqualTimesKeepTheLastAndNonFiniteTimesAreDropped) {
    std::mt19937 rng(5);
    const TrafoT<double> a = randomPose(rng), b = randomPose(rng), c = randomPose(rng), d = randomPose(rng);
    // Six nodes go in unsorted. NaN and infinity are dropped, and of the two at 2.0 the one listed
    // later, d, replaces c, which leaves 0.0, 1.0 and 2.0.
    const Trajectory trajectory({node(2.0, c), node(std::numeric_limits<double>::quiet_NaN(), d), node(0.0, a),
                                 node(2.0, d), node(1.0, b), node(std::numeric_limits<double>::infinity(), a)});
    EXPECT_EQ(trajectory.size(), 3u);
    EXPECT_EQ(trajectory.getStartTime(), 0.0);
    EXPECT_EQ(trajectory.getStopTime(), 2.0);
    EXPECT_EQ(trajectory.getDuration(), 2.0);
    expectSame(trajectory.sample(0.0), a);
    expectSame(trajectory.sample(1.0), b);
    expectSame(trajectory.sample(2.0), d);
}

TEST(Trajectory, EmptyTrajectory) {
    const Trajectory empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(empty.contains(0.0));
    EXPECT_FALSE(empty.contains(0LL));
    // With no end pose to fall back on, sample() gives the identity marked invalid, whereas the
    // time getters below throw.
    const TrafoT<double> pose = empty.sample(0.0);
    EXPECT_FALSE(pose.valid);
    EXPECT_EQ(pose.translation, Eigen::Vector3d::Zero());
    EXPECT_EQ(pose.rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_THROW(empty.getStartTime(), Ux::InternalErrorException);
    EXPECT_THROW(empty.getStopTime(), Ux::InternalErrorException);
    EXPECT_THROW(empty.getDuration(), Ux::InternalErrorException);
    int count = 0;
    // The grid comes from the arguments alone: 0.0, 0.5 and 1.0 give three nodes even with nothing
    // to sample.
    for (const TrajectoryNode& n : empty.sampled_over(0.0, 1.0, 0.5)) {
        EXPECT_FALSE(n.valid);
        ++count;
    }
    EXPECT_EQ(count, 3);
}

TEST(Trajectory, EveryIntegerTypeCountsAsIntegerTime) {
    const Fixture f;
    const long long t = TimeConversion::convertToIntegerTime(f.nodes[3].time) + 12345;
    // Where std::int64_t is long, a call with overloads for just long long and double would be
    // ambiguous; this test keeps such calls compiling.
    const std::int64_t t64 = t;
    expectSame(f.trajectory.sample(t64), f.trajectory.sample(t));
    EXPECT_EQ(f.trajectory.contains(t64), f.trajectory.contains(t));
    // A float is seconds.
    expectSame(f.trajectory.sample(101.0f), f.trajectory.sample(static_cast<double>(101.0f)));
}

TEST(Trajectory, SampledOverYieldsTheGridTimesFromStartToStop) {
    std::mt19937 rng(9);
    const Trajectory trajectory({node(-1.0, randomPose(rng)), node(0.4, randomPose(rng)), node(3.0, randomPose(rng))});
    struct Case {
        double start, stop, interval;
        std::vector<double> times;
    };
    // In doubles 0.3 / 0.1 is 2.9999999999999996, so simply cutting the quotient would lose the
    // fourth time. 1.0 / 0.3 is about 3.33 and gives four times, the last at 0.9. A start after
    // stop, a NaN or an infinite stop gives an empty range, not an error.
    const std::vector<Case> cases = {
        {0.0, 1.0, 0.25, {0.0, 0.25, 0.5, 0.75, 1.0}},
        {0.0, 0.3, 0.1, {0.0, 0.1, 0.2, 0.3}},  // 3 * 0.1 rounds above 0.3: still yields stop
        {0.0, 1.0, 0.3, {0.0, 0.3, 0.6, 0.9}},  // stop is not a whole number of steps away
        {0.5, 0.5, 0.1, {0.5}},
        {1.0, 0.5, 0.1, {}},
        {std::numeric_limits<double>::quiet_NaN(), 1.0, 0.1, {}},
        {0.0, std::numeric_limits<double>::infinity(), 0.1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << " .. " << c.stop << " by " << c.interval);
        const SampledTrajectoryRange range = trajectory.sampled_over(c.start, c.stop, c.interval);
        std::vector<double> times;
        for (const TrajectoryNode& n : range) {
            times.push_back(n.time);
            expectSame(n.pose, trajectory.sample(n.time));
            EXPECT_TRUE(n.valid);
        }
        EXPECT_EQ(static_cast<long long>(times.size()), range.size());
        ASSERT_EQ(times.size(), c.times.size());
        for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], c.times[i], 1e-15);
        // The tolerance above would accept a last time slightly over stop, which could already lie
        // beyond the trajectory's span. back() needs a vector that is not empty.
        if (!times.empty()) {
            EXPECT_LE(times.back(), c.stop);
        }
    }
}

TEST(Trajectory, SampledOverBeyondTheSpanYieldsInvalidNodes) {
    std::mt19937 rng(2);
    const Trajectory trajectory({node(1.0, randomPose(rng)), node(2.0, randomPose(rng))});
    std::vector<bool> valid;
    // Steps of 0.5 from 0.0 to 3.0 make seven nodes, of which 1.0, 1.5 and 2.0 lie in the span,
    // its ends included.
    for (const TrajectoryNode& n : trajectory.sampled_over(0.0, 3.0, 0.5)) valid.push_back(n.valid);
    EXPECT_EQ(valid, (std::vector<bool>{false, false, true, true, true, false, false}));
}

TEST(Trajectory, SampledOverRejectsAnIntervalThatIsNotPositive) {
    const Trajectory trajectory;
    // A step of 0 would never reach stop and a negative one would move away from it. The call
    // itself must throw, before anyone iterates.
    for (const double interval :
         {0.0, -0.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(interval);
        EXPECT_THROW(trajectory.sampled_over(0.0, 1.0, interval), Ux::InternalErrorException);
    }
}

TEST(Trajectory, SampledIteratorsOutliveTheirRange) {
    std::mt19937 rng(4);
    const Trajectory trajectory({node(0.0, randomPose(rng)), node(1.0, randomPose(rng))});
    auto it = trajectory.sampled_over(0.0, 1.0, 0.5).begin();  // the range is a temporary
    const auto end = trajectory.sampled_over(0.0, 1.0, 0.5).end();
    EXPECT_EQ(it->time, 0.0);
    // The postfix form returns a copy that must keep its own node: before still shows 0.0 after it
    // has moved on to 0.5.
    const auto before = it++;
    EXPECT_EQ(before->time, 0.0);
    EXPECT_EQ(it->time, 0.5);
    ++it;
    EXPECT_EQ((*it).time, 1.0);
    ++it;
    // The two iterators come from separate range objects, so equality has to rest on the position
    // and not on which range made them.
    EXPECT_TRUE(it == end);
}

TEST(Trajectory, HugeSampledRangesAreLazy) {
    const Trajectory trajectory;
    // This asks for 1e21 steps, more than a long long can hold (about 9.2e18), so the test wants
    // only a size above 1e15. Building the nodes up front would exhaust memory; begin() and one
    // step must do without that.
    const SampledTrajectoryRange range = trajectory.sampled_over(0.0, 1e12, 1e-9);
    EXPECT_GT(range.size(), 1000000000000000LL);
    auto it = range.begin();
    ++it;
    EXPECT_NEAR(it->time, 1e-9, 1e-24);
}

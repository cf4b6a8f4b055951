/*
 * Pins down the value types that carry messages and trajectories, without an engine or a bound
 * service. The compile-time checks keep points in time apart from spans of time and stop the build
 * when they fail; the tests then cover arithmetic, getters and iteration over nodes.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "mapping/AbsolutePose2DData.h"
#include "mapping/ImuData.h"
#include "mapping/ScanningStatusData.h"
#include "mapping/Time.h"
#include "mapping/Trajectory.h"

using mapping::Duration;
using mapping::Time;

// A time and a duration are different types: no silent mixing.
static_assert(!std::is_convertible<Time, Duration>::value, "a time is no duration");
// is_convertible looks at implicit conversion only, so writing Time(2.0) stays possible.
static_assert(!std::is_convertible<double, Time>::value, "seconds become a time only explicitly");
static_assert(std::is_same<decltype(Time(2.0) - Time(1.0)), Duration>::value, "time - time is a duration");
static_assert(std::is_same<decltype(Time(2.0) + Duration(1.0)), Time>::value, "time + duration is a time");

TEST(MappingTime, ArithmeticInSeconds) {
    // The values are exact in binary, so doubles can be compared with EXPECT_EQ here: 5.5 - 2.0 is
    // exactly 3.5.
    EXPECT_EQ((Time(5.5) - Time(2.0)).get(), 3.5);
    EXPECT_EQ((Time(5.5) + Duration(0.5)).get(), 6.0);
    EXPECT_EQ((Time(5.5) - Duration(0.5)).get(), 5.0);
    EXPECT_EQ((Duration(1.5) * 2.0).get(), 3.0);
    EXPECT_EQ((-Duration(1.5)).get(), -1.5);
    EXPECT_TRUE(Time(1.0) < Time(2.0));
    // Equal operands tell >= from >.
    EXPECT_TRUE(Duration(2.0) >= Duration(2.0));
}

TEST(MappingMessages, GettersReturnWhatWasGiven) {
    const mapping::ImuData imu(Time(1.25), {0.1, 0.2, 9.81}, {0.01, 0.02, 0.03});
    EXPECT_EQ(imu.getTimeStamp().get(), 1.25);
    EXPECT_EQ(imu.getLinearAcceleration(), mapping::Vector3<double>(0.1, 0.2, 9.81));
    EXPECT_EQ(imu.getAngularVelocity(), mapping::Vector3<double>(0.01, 0.02, 0.03));

    const mapping::Rigid3<double> pose({1, 2, 3}, {0.0, 0.0, 0.6, 0.8});
    // The braces value-initialise the array, so only entry 2 differs from a default vector.
    mapping::AbsolutePose2DData::Vectors first{};
    first[2] = {7, 8, 9};
    const mapping::AbsolutePose2DData absolute(Time(2.0), pose, first, {});
    EXPECT_EQ(absolute.getPose(), pose);
    EXPECT_EQ(absolute.getFirstVectors()[2], mapping::Vector3<double>(7, 8, 9));
    EXPECT_EQ(absolute.getSecondVectors()[0], mapping::Vector3<double>());

    const mapping::ScanningStatusData status(Time(3.0), true, false);
    EXPECT_TRUE(status.getStationary());
    EXPECT_FALSE(status.getSequenceBorder());
}

TEST(MappingTrajectory, IteratesNodesInOrder) {
    std::vector<mapping::TrajectoryNode> nodes(3);
    for (int i = 0; i < 3; ++i) {
        nodes[static_cast<std::size_t>(i)].time = Time(i * 0.5);
        nodes[static_cast<std::size_t>(i)].type = i;
    }
    const mapping::Trajectory trajectory(nodes);
    std::vector<int> types;
    // Uses the postfix increment, while the code below uses the prefix one, so both are covered.
    for (mapping::TrajectoryIterator it = trajectory.begin(); it != trajectory.end(); it++) types.push_back(it->type);
    EXPECT_EQ(types, (std::vector<int>{0, 1, 2}));
    auto it = trajectory.begin();
    ++it;
    EXPECT_EQ(it->time.get(), 0.5);
    // A default trajectory must have equal ends, so that a loop over it runs zero times.
    const mapping::Trajectory empty;
    EXPECT_TRUE(empty.begin() == empty.end());
}

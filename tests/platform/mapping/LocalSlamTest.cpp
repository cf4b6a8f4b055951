/*
 * Tests the building blocks of 2D local SLAM one by one: moving the points of a sweep to a common
 * time, deciding whether a pose becomes a node, thinning a point cloud, and validating the options
 * document. The sweep test simulates a moving sensor in a room and compares with exact geometry.
 * The motion test runs from a table that steps just across each limit. The options test takes both
 * its document and its checks from the same member table.
 */
#include "slam2d/LocalSlam.h"

#include <gtest/gtest.h>

#include <cmath>

#include "OptionTable.h"
#include "slam2d/Options2D.h"

namespace {

using mapping::engine::slam2d::MotionDecision;
using mapping::engine::slam2d::Pose2;

// A sweep taken while turning at 1 rad/s (and driving at 1 m/s), moved to its stamp, equals
// the sweep a sensor standing at the stamp's pose would have measured.
TEST(LocalSlam, ASweepTakenTurningMovedToItsStampMatchesTheStaticOne) {
    // During the sweep the sensor turns 1 rad/s * 0.025 s = 0.025 rad and drives 0.025 m.
    const double rate = 1.0, speed = 1.0, stamp = 10.0, sweepTime = 0.025;
    // Sensor pose at time t: turning about z, driving along its heading.
    const auto poseAt = [&](double t) {
        // The pose is the identity at the stamp, so world coordinates and the stamp's sensor
        // coordinates coincide.
        const double yaw = rate * (t - stamp);
        return Pose2{speed * (t - stamp), 0.0, yaw};  // heading change small: x advance to first order
    };
    // Walls: a circle of radius 4 around the origin is invariant to turning; use two lines.
    const auto hit = [](const Pose2& sensor, double beam) {
        // The beam is turned into the room, then measured against four walls at y = 3, x = 5, y =
        // -2 and x = -4.
        const Eigen::Vector2d d = sensor.rotate({std::cos(beam), std::sin(beam)});
        const Eigen::Vector2d o = sensor.translation();
        double best = 1e9;
        // The 1e-9 bounds leave out walls the beam runs along or away from, which avoids dividing
        // by zero. The remaining distances are positive, so the smallest is the wall hit first.
        if (d.y() > 1e-9) best = std::min(best, (3.0 - o.y()) / d.y());
        if (d.x() > 1e-9) best = std::min(best, (5.0 - o.x()) / d.x());
        if (d.y() < -1e-9) best = std::min(best, (-2.0 - o.y()) / d.y());
        if (d.x() < -1e-9) best = std::min(best, (-4.0 - o.x()) / d.x());
        // The hit is returned along the unturned beam, that is, in the sensor's own frame at the
        // moment of measuring.
        return Eigen::Vector2d(best * std::cos(beam), best * std::sin(beam));
    };
    std::vector<mapping::TimedRangefinderPoint> points;
    const int beams = 200;
    for (int i = 0; i < beams; ++i) {
        // The first beam gets -0.025 s and the last gets 0, so the stamp is the end of the sweep;
        // meanwhile the beam angle runs from -2 to 2 rad.
        const double offset = -sweepTime * (beams - 1 - i) / (beams - 1);
        const double beam = -2.0 + 4.0 * i / (beams - 1);
        const Eigen::Vector2d p = hit(poseAt(stamp + offset), beam);
        mapping::TimedRangefinderPoint point;
        point.position = {static_cast<float>(p.x()), static_cast<float>(p.y()), 0.0f};
        point.time = static_cast<float>(offset);
        points.push_back(point);
    }
    // Follows the same yaw law as poseAt; a different one would show up as a deskewing error.
    const auto orientation = [&](double t) {
        return Eigen::Quaterniond(Eigen::AngleAxisd(rate * (t - stamp), Eigen::Vector3d::UnitZ()));
    };
    const auto moved = mapping::engine::slam2d::deskewSweep(points, stamp, orientation, {speed, 0.0}, 0.0, 100.0);
    // The comparison below goes index by index, so no point may be dropped; a mismatch here must
    // stop the test.
    ASSERT_EQ(moved.size(), points.size());
    double worstRaw = 0.0, worstMoved = 0.0;
    for (int i = 0; i < beams; ++i) {
        // Where the static sensor at the stamp sees this world point: the world point from the true pose.
        const Pose2 at = poseAt(stamp + points[static_cast<std::size_t>(i)].time);
        // The true pose at the point's own time takes it into the room, and the inverse of the
        // stamp's pose takes it back to what the static sensor would see.
        const Eigen::Vector2d world =
            at.apply({points[static_cast<std::size_t>(i)].position.x, points[static_cast<std::size_t>(i)].position.y});
        const Eigen::Vector2d expected = poseAt(stamp).inverse().apply(world);
        worstMoved = std::max(worstMoved, (moved[static_cast<std::size_t>(i)] - expected).norm());
        worstRaw = std::max(worstRaw, (Eigen::Vector2d(points[static_cast<std::size_t>(i)].position.x,
                                                       points[static_cast<std::size_t>(i)].position.y) -
                                       expected)
                                          .norm());
    }
    // The first beam alone suffices: it hits the wall at y = -2 about 2.2 m away, where 0.025 rad
    // shifts it by about 0.055 m even before driving is added.
    EXPECT_GT(worstRaw, 0.05);    // turning smears the raw sweep
    EXPECT_LT(worstMoved, 1e-3);  // moved to the stamp it is the static one (float precision)
}

struct MotionCase {
    double time, dx, dtheta;  // since the last key node (which is also the last node)
    MotionDecision expected;
};

class MotionFilter : public ::testing::TestWithParam<MotionCase> {};

TEST_P(MotionFilter, DecidesAtItsLimits) {
    // As the table shows, a key node is due past 5.0 in time, 0.2 in distance or 0.05 in angle,
    // and an intermediate one past 0.01 in distance or 0.002 in angle.
    const mapping::engine::slam2d::MotionFilterLimits limits{5.0, 0.2, 0.05, 0.01, 0.002};
    // A key pose away from the origin makes sure that differences are judged, not absolute
    // coordinates.
    const Pose2 key{1.0, 2.0, 0.3};
    const auto& c = GetParam();
    const Pose2 pose{key.x + c.dx, key.y, key.theta + c.dtheta};
    EXPECT_EQ(mapping::engine::slam2d::decideMotion(limits, 100.0 + c.time, pose, std::make_pair(100.0, key), key),
              c.expected);
}

// Rows stay slightly off the limits because the offsets are added to the key pose and rounding
// would blur an exact hit: 1.0 + 0.2 - 1.0 is a little below 0.2. Time alone leads to a key node
// but not to an intermediate one, hence None at 4.99.
INSTANTIATE_TEST_SUITE_P(Table, MotionFilter,
                         ::testing::Values(MotionCase{0.1, 0.0, 0.0, MotionDecision::None},
                                           MotionCase{0.1, 0.0099, 0.0, MotionDecision::None},
                                           MotionCase{0.1, 0.0101, 0.0, MotionDecision::Intermediate},
                                           MotionCase{0.1, 0.0, 0.0021, MotionDecision::Intermediate},
                                           MotionCase{0.1, 0.1999, 0.0, MotionDecision::Intermediate},
                                           MotionCase{0.1, 0.2001, 0.0, MotionDecision::Key},
                                           MotionCase{0.1, 0.0, 0.0501, MotionDecision::Key},
                                           MotionCase{4.99, 0.0, 0.0, MotionDecision::None},
                                           MotionCase{5.01, 0.0, 0.0, MotionDecision::Key}));

TEST(LocalSlam, AdaptiveVoxelFilterKeepsAtLeastMinNumPointsWithTheCoarsestVoxel) {
    mapping::engine::slam2d::Points2 points;
    // A thin strip about 10 long, with y at most 0.018, so the count left depends almost wholly on
    // the voxel's length: cells of 0.1 leave about 100 points, cells of 0.05 about 200.
    for (int i = 0; i < 1000; ++i) points.emplace_back(0.01 * i, 0.003 * (i % 7));
    const auto filtered = mapping::engine::slam2d::adaptiveVoxelFilter(points, 0.01, 0.5, 100);
    EXPECT_GE(filtered.size(), 100u);
    // The upper bound catches a voxel that is finer than the minimum of 100 points calls for.
    EXPECT_LT(filtered.size(), 200u);
    // Asking for more points than exist returns all 1000 instead of failing.
    EXPECT_EQ(mapping::engine::slam2d::adaptiveVoxelFilter(points, 0.01, 0.5, 2000).size(), 1000u);
}

TEST(Options2D, TheDefaultDocumentPassesAndEveryMemberIsChecked) {
    using mapping::engine::checkDocument;
    const auto& members = mapping::engine::slam2d::options2DMembers();
    const nlohmann::json document = mapping::engine::defaultDocument(members);
    EXPECT_EQ(checkDocument(document, members), "");
    EXPECT_TRUE(document["Mapping"]["numBackgroundThreads"].is_number_unsigned());
    for (const auto& m : members) {
        nlohmann::json missing = document;
        nlohmann::json* parent = &missing;
        // Stops one step short of the path's end, at the object that holds the member, because
        // erase needs the parent. The pointer goes into this round's copy, so the good document
        // stays intact.
        for (std::size_t i = 0; i + 1 < m.path.size(); ++i) parent = &(*parent)[m.path[i]];
        parent->erase(m.path.back());
        EXPECT_EQ(checkDocument(missing, members), mapping::engine::pathText(m.path) + ": missing");
        nlohmann::json wrong = document;
        // The path text joined by slashes doubles as a JSON pointer once a leading slash is added.
        // A string must be wrong for every member in the table.
        wrong[nlohmann::json::json_pointer("/" + mapping::engine::pathText(m.path))] = "text";
        EXPECT_NE(checkDocument(wrong, members), "");
    }
    // Each call changes a fresh copy, so the cases do not affect one another; an empty answer
    // means the document is accepted.
    const auto set = [&](const char* path, nlohmann::json value) {
        nlohmann::json d = document;
        d[nlohmann::json::json_pointer(path)] = value;
        return checkDocument(d, members);
    };
    // Spell such paths with care: a mistyped one would add an unknown member, which the check
    // ignores, and the case expecting acceptance would pass for nothing.
    const std::string resolution =
        "/TrajectoryBuilder/trajectoryBuilder2dOptions/submapsOptions/gridOptions2d/resolution";
    EXPECT_NE(set(resolution.c_str(), 0.0), "");
    EXPECT_EQ(set(resolution.c_str(), 1), "");  // a real member also takes an integer
    EXPECT_NE(set("/Mapping/numBackgroundThreads", 0), "");
    // Unlike a real member, which takes an integer, the thread count does not take a fraction.
    EXPECT_NE(set("/Mapping/numBackgroundThreads", 1.5), "");
    EXPECT_NE(set("/Mapping/poseGraphOptions/matcherTranslationWeight", -1.0), "");
    EXPECT_NE(set("/TrajectoryBuilder/trajectoryBuilder2dOptions/ceresScanMatcherOptions/ceresSolverOptions/"
                  "maxNumIterations",
                  0),
              "");
    // Writing through the pointer creates the missing levels, and members outside the table are
    // let through.
    EXPECT_EQ(set("/Unread/member", "anything"), "");
}

}  // namespace

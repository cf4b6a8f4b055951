// The 3D engine's scan matcher on a synthetic room: a first cloud of wall and box points
// with their neighbour offsets, a second cloud of a horizontal profile in three layers.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <tbb/task_arena.h>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "ScratchFolder.h"
#include "engine/SlamService.h"
#include "mapping/Mapper.h"
#include "mapping/testing/ScopedService.h"

namespace {

constexpr double kDeg = M_PI / 180.0;
using V2 = Eigen::Vector2d;
using V3 = Eigen::Vector3d;

// A room as a closed polygon of vertical walls, 2.5 m high.
std::vector<V2> room(bool symmetric) {
    if (symmetric) {
        // A rectangle, turned off the grid's axes.
        std::vector<V2> corners = {{-3.01, -2.02}, {3.01, -2.02}, {3.01, 2.02}, {-3.01, 2.02}};
        for (V2& c : corners) c = Eigen::Rotation2Dd(0.3) * c;
        return corners;
    }
    return {{-2.6, -1.9}, {1.4, -2.8}, {3.3, -0.4}, {2.6, 2.2}, {0.2, 3.1}, {-2.9, 1.8}, {-3.4, -0.3}};
}

mapping::RangefinderPoint surfacePoint(const V3& p, const V3& u, const V3& v) {
    mapping::RangefinderPoint point;
    point.position =
        mapping::Vector3<float>(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()));
    for (const V3& w : {u, v})
        point.vectors.emplace_back(static_cast<float>(w.x()), static_cast<float>(w.y()), static_cast<float>(w.z()));
    return point;
}

// The walls sampled every 3 cm, in the first cloud's frame.
std::vector<mapping::RangefinderPoint> firstCloud(const std::vector<V2>& polygon) {
    std::vector<mapping::RangefinderPoint> cloud;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const V2 a = polygon[i], b = polygon[(i + 1) % polygon.size()];
        const double length = (b - a).norm();
        const V2 d = (b - a) / length;
        for (double s = 0.0; s < length; s += 0.03)
            for (double z = -0.6; z < 1.9; z += 0.03) {
                const V2 p = a + s * d;
                cloud.push_back(surfacePoint(V3(p.x(), p.y(), z), 0.03 * V3(d.x(), d.y(), 0.0), V3(0.0, 0.0, 0.03)));
            }
    }
    return cloud;
}

// A profile of the polygon seen from `pose` (second frame -> first frame), every half
// degree, in the second cloud's frame, at its plane and 0.1 m above and below.
std::vector<mapping::RangefinderPoint> profile(const std::vector<V2>& polygon, const Eigen::Isometry3d& pose) {
    std::vector<mapping::RangefinderPoint> layers[3];
    const V2 origin = pose.translation().head<2>();
    for (double angle = -135.0; angle < 135.0; angle += 0.5) {
        const V3 dir3 = pose.linear() * V3(std::cos(angle * kDeg), std::sin(angle * kDeg), 0.0);
        const V2 dir = dir3.head<2>().normalized();
        double best = 1e9;
        for (std::size_t i = 0; i < polygon.size(); ++i) {
            const V2 a = polygon[i], e = polygon[(i + 1) % polygon.size()] - a;
            Eigen::Matrix2d m;
            m << dir, -e;
            if (std::fabs(m.determinant()) < 1e-12) continue;
            const V2 st = m.inverse() * (a - origin);
            if (st.x() > 0.0 && st.y() >= 0.0 && st.y() <= 1.0) best = std::min(best, st.x());
        }
        if (best > 30.0) continue;
        const V3 local =
            pose.inverse() * V3(origin.x() + best * dir.x(), origin.y() + best * dir.y(), pose.translation().z());
        for (int k = 0; k < 3; ++k) {
            mapping::RangefinderPoint p;
            p.position = mapping::Vector3<float>(static_cast<float>(local.x()), static_cast<float>(local.y()),
                                                 static_cast<float>(local.z() + 0.1 * (k - 1)));
            layers[k].push_back(p);
        }
    }
    std::vector<mapping::RangefinderPoint> cloud;
    for (auto& layer : layers) cloud.insert(cloud.end(), layer.begin(), layer.end());
    return cloud;
}

Eigen::Isometry3d isometry(const mapping::Rigid3<double>& r) {
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.linear() = Eigen::Quaterniond(r.rotation.w, r.rotation.x, r.rotation.y, r.rotation.z).toRotationMatrix();
    t.translation() = V3(r.translation.x, r.translation.y, r.translation.z);
    return t;
}

double yawOf(const Eigen::Isometry3d& t) {
    const V3 x = t.linear() * V3::UnitX();
    return std::atan2(x.y(), x.x());
}

class ScanMatcher3D : public ::testing::Test {
protected:
    mapping::testing::ScopedService bound_{mapping::engine::slamService()};

    static std::string options(const std::string& debugFolder = "") {
        nlohmann::json d = nlohmann::json::parse(mapping::Mapper::getOptions("3D"));
        d["ScanMatcher"]["fastCorrelativeScanMatcherOptions"]["linearZSearchWindow"] = 0.5;
        d["ScanMatcher"]["fastCorrelativeScanMatcherOptions"]["linearXySearchWindow"] = 0.5;
        d["ScanMatcher"]["fastCorrelativeScanMatcherOptions"]["debugOutputFolder"] = debugFolder;
        return d.dump();
    }
};

TEST_F(ScanMatcher3D, TheDefaultDocumentSearchesAFullTurn) {
    const nlohmann::json d = nlohmann::json::parse(mapping::Mapper::getOptions("3D"));
    const auto& fast = d["ScanMatcher"]["fastCorrelativeScanMatcherOptions"];
    EXPECT_DOUBLE_EQ(fast["angularSearchWindow"].get<double>(), M_PI);
    EXPECT_EQ(fast["debugOutputFolder"], "");
    EXPECT_GT(fast["resolution"].get<double>(), 0.0);
    nlohmann::json bad = d;
    bad["ScanMatcher"]["fastCorrelativeScanMatcherOptions"]["resolution"] = 0.0;
    EXPECT_FALSE(mapping::Mapper::checkOptions(bad.dump()));
}

// The best candidate lays the profile onto the walls for poses of every quadrant.
TEST_F(ScanMatcher3D, FindsThePoseOfAProfileInAnIrregularRoom) {
    const std::vector<V2> walls = room(false);
    const auto first = firstCloud(walls);
    mapping::Mapper mapper(options(), nullptr);
    const mapping::ScanMatcher matcher = mapper.createScanMatcher();
    for (const double yawDegrees : {4.0, 97.0, -140.0}) {
        Eigen::Isometry3d truth = Eigen::Isometry3d::Identity();
        truth.linear() = Eigen::AngleAxisd(yawDegrees * kDeg, V3::UnitZ()).toRotationMatrix();
        truth.translation() = V3(0.12, -0.21, 0.3);
        const auto second = profile(walls, truth);
        const std::vector<mapping::Pose3DWithOverlap> poses = matcher.match(first, second);
        ASSERT_FALSE(poses.empty());
        const Eigen::Isometry3d best = isometry(poses[0].pose);
        EXPECT_LT(std::fabs(std::remainder(yawOf(best) - yawDegrees * kDeg, 2.0 * M_PI)), 0.3 * kDeg) << yawDegrees;
        EXPECT_LT((best.translation() - truth.translation()).head<2>().norm(), 0.02) << yawDegrees;
        for (std::size_t i = 0; i < poses.size(); ++i) {
            EXPECT_GE(poses[i].overlap, 0.0);
            EXPECT_LE(poses[i].overlap, 1.0);
            if (i > 0) {
                EXPECT_LE(poses[i].overlap, poses[i - 1].overlap);
            }
        }
        EXPECT_GT(poses[0].overlap, 0.9);
        // The same clouds give the same poses.
        const std::vector<mapping::Pose3DWithOverlap> again = matcher.match(first, second);
        ASSERT_EQ(again.size(), poses.size());
        for (std::size_t i = 0; i < poses.size(); ++i) {
            EXPECT_EQ(again[i].pose, poses[i].pose);
            EXPECT_EQ(again[i].overlap, poses[i].overlap);
        }
    }
}

// Shifts near the corners of the translation window (0.5 m here) are found as well, with a
// tenth of the profile's directions also seeing through openings 1.5 m beyond the walls
// (points that no shift of the window brings onto the first cloud): the search then reads
// the grids far from the first cloud's points.
TEST_F(ScanMatcher3D, FindsShiftsNearTheWindowsEdges) {
    const std::vector<V2> walls = room(false);
    const auto first = firstCloud(walls);
    mapping::Mapper mapper(options(), nullptr);
    const mapping::ScanMatcher matcher = mapper.createScanMatcher();
    struct Case {
        double yawDegrees, x, y;
    };
    for (const Case& c : {Case{20.0, 0.47, -0.46}, Case{-110.0, -0.45, 0.48}, Case{165.0, -0.48, -0.47}}) {
        Eigen::Isometry3d truth = Eigen::Isometry3d::Identity();
        truth.linear() = Eigen::AngleAxisd(c.yawDegrees * kDeg, V3::UnitZ()).toRotationMatrix();
        truth.translation() = V3(c.x, c.y, 0.1);
        std::vector<mapping::RangefinderPoint> second = profile(walls, truth);
        const std::size_t seen = second.size();
        for (std::size_t i = 0; i < seen; i += 10) {
            mapping::RangefinderPoint p = second[i];
            const double range = std::hypot(p.position.x, p.position.y);
            const auto scale = static_cast<float>((range + 1.5) / range);
            p.position.x *= scale;
            p.position.y *= scale;
            second.push_back(p);
        }
        const std::vector<mapping::Pose3DWithOverlap> poses = matcher.match(first, second);
        ASSERT_FALSE(poses.empty()) << c.yawDegrees;
        const Eigen::Isometry3d best = isometry(poses[0].pose);
        EXPECT_LT(std::fabs(std::remainder(yawOf(best) - c.yawDegrees * kDeg, 2.0 * M_PI)), 0.3 * kDeg) << c.yawDegrees;
        EXPECT_LT((best.translation() - truth.translation()).head<2>().norm(), 0.02) << c.yawDegrees;
    }
}

// A rectangular room fits the profile turned by half a turn as well: both optima come back.
TEST_F(ScanMatcher3D, ASymmetricRoomGivesOneCandidatePerOptimum) {
    const std::vector<V2> walls = room(true);
    mapping::Mapper mapper(options(), nullptr);
    Eigen::Isometry3d truth = Eigen::Isometry3d::Identity();
    truth.linear() = Eigen::AngleAxisd(30.0 * kDeg, V3::UnitZ()).toRotationMatrix();
    const auto poses = mapper.createScanMatcher().match(firstCloud(walls), profile(walls, truth));
    ASSERT_GE(poses.size(), 2u);
    std::vector<double> yaws;
    for (const auto& p : poses)
        if (p.overlap > 0.9) yaws.push_back(yawOf(isometry(p.pose)));
    ASSERT_GE(yaws.size(), 2u);
    bool found[2] = {false, false};
    for (const double yaw : yaws) {
        found[0] = found[0] || std::fabs(std::remainder(yaw - 30.0 * kDeg, 2.0 * M_PI)) < 0.5 * kDeg;
        found[1] = found[1] || std::fabs(std::remainder(yaw - 210.0 * kDeg, 2.0 * M_PI)) < 0.5 * kDeg;
    }
    EXPECT_TRUE(found[0] && found[1]);
}

// A vertical face from a to b (floor points) between the heights z0 and z1, every 3 cm.
void addFace(std::vector<mapping::RangefinderPoint>& cloud, const V2& a, const V2& b, double z0, double z1) {
    const double length = (b - a).norm();
    const V2 d = (b - a) / length;
    for (double s = 0.0; s < length; s += 0.03)
        for (double z = z0; z < z1; z += 0.03) {
            const V2 p = a + s * d;
            cloud.push_back(surfacePoint(V3(p.x(), p.y(), z), 0.03 * V3(d.x(), d.y(), 0.0), V3(0.0, 0.0, 0.03)));
        }
}

// The walls fix no height. A box whose top lies 3 cm below the profile's lowest layer and a
// panel hanging down to 3 cm above its highest one, neither of them in the profile, do:
// moved lower or higher, a layer would cross a surface that the profile does not show.
TEST_F(ScanMatcher3D, ObjectsBetweenTheLayersFixTheHeight) {
    for (const double height : {0.3, -0.15, 0.42}) {
        const std::vector<V2> walls = room(false);
        auto first = firstCloud(walls);
        const double top = height - 0.1 - 0.03, bottom = height + 0.1 + 0.03;
        const V2 box[4] = {{0.8, -1.2}, {1.4, -1.0}, {1.2, -0.4}, {0.6, -0.6}};
        for (int k = 0; k < 4; ++k) addFace(first, box[k], box[(k + 1) % 4], -0.6, top);
        addFace(first, V2(-1.8, 0.9), V2(-1.0, 1.6), bottom, 1.9);
        Eigen::Isometry3d truth = Eigen::Isometry3d::Identity();
        truth.linear() = Eigen::AngleAxisd(35.0 * kDeg, V3::UnitZ()).toRotationMatrix();
        truth.translation() = V3(0.05, 0.1, height);
        mapping::Mapper mapper(options(), nullptr);
        const auto poses = mapper.createScanMatcher().match(first, profile(walls, truth));
        ASSERT_FALSE(poses.empty()) << height;
        const Eigen::Isometry3d best = isometry(poses[0].pose);
        EXPECT_LT(std::fabs(std::remainder(yawOf(best) - 35.0 * kDeg, 2.0 * M_PI)), 0.3 * kDeg) << height;
        EXPECT_LT(std::fabs(best.translation().z() - height), 0.015) << height << " " << best.translation().z();
    }
}

// The yaws and candidates are searched in parallel: one thread and many give the same poses.
TEST_F(ScanMatcher3D, OneThreadAndManyGiveTheSamePoses) {
    const std::vector<V2> walls = room(false);
    const auto first = firstCloud(walls);
    Eigen::Isometry3d truth = Eigen::Isometry3d::Identity();
    truth.linear() = Eigen::AngleAxisd(-61.0 * kDeg, V3::UnitZ()).toRotationMatrix();
    truth.translation() = V3(-0.17, 0.08, 0.2);
    const auto second = profile(walls, truth);
    mapping::Mapper mapper(options(), nullptr);
    const mapping::ScanMatcher matcher = mapper.createScanMatcher();
    std::vector<mapping::Pose3DWithOverlap> serial;
    tbb::task_arena(1).execute([&] { serial = matcher.match(first, second); });
    ASSERT_FALSE(serial.empty());
    for (const int threads : {2, 8}) {
        std::vector<mapping::Pose3DWithOverlap> parallel;
        tbb::task_arena(threads).execute([&] { parallel = matcher.match(first, second); });
        ASSERT_EQ(parallel.size(), serial.size()) << threads;
        for (std::size_t i = 0; i < serial.size(); ++i) {
            EXPECT_EQ(parallel[i].pose, serial[i].pose) << threads;
            EXPECT_EQ(parallel[i].overlap, serial[i].overlap) << threads;
        }
    }
}

TEST_F(ScanMatcher3D, EmptyCloudsAreRefusedAndDebugRecordsWritten) {
    mapping::Mapper mapper(options(), nullptr);
    const mapping::ScanMatcher matcher = mapper.createScanMatcher();
    const auto first = firstCloud(room(false));
    EXPECT_THROW(matcher.match({}, first), std::runtime_error);
    EXPECT_THROW(matcher.match(first, {}), std::runtime_error);
    // A first cloud reaching far out is refused; a far point of the second one only misses.
    auto far = first;
    far.push_back(surfacePoint(V3(1e12, -3e11, 2.0), V3(0.03, 0.0, 0.0), V3(0.0, 0.0, 0.03)));
    const auto second = profile(room(false), Eigen::Isometry3d::Identity());
    EXPECT_THROW(matcher.match(far, second), std::runtime_error);
    auto farSecond = second;
    farSecond.push_back(far.back());
    EXPECT_FALSE(matcher.match(first, farSecond).empty());

    const ambula_test::ScratchFolder scratch("fast-matcher");
    std::filesystem::create_directories(scratch.path() / "fastMatcher");
    mapping::Mapper debugging(options(scratch.path().string()), nullptr);
    debugging.createScanMatcher().match(first, profile(room(false), Eigen::Isometry3d::Identity()));
    EXPECT_TRUE(std::filesystem::exists(scratch.path() / "fastMatcher" / "match-0000.txt"));
}

}  // namespace

// The 3D engine through the wrapper's facade, on a synthetic box room.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "engine/SlamService.h"
#include "mapping/Mapper.h"
#include "mapping/testing/ScopedService.h"

namespace {

using mapping::SensorId;

SensorId sensor(int type, const char* name) { return SensorId(mapping::Sensor{type, name}); }

// The set every trajectory here is registered with. The tests send data for "zzQuibo", "scan" and,
// in the runs with stops, "scanningStatus"; the other two stay silent.
const std::set<SensorId> kSensors = {sensor(1, "imu"), sensor(0, "zzQuibo"), sensor(8, "hokuyo"), sensor(6, "scan"),
                                     sensor(7, "scanningStatus")};

// An unbounded plane. The room's planes have normals that point inwards.
struct Plane {
    Eigen::Vector3d n;  // unit normal
    double d;           // n . x = d
};

// A room of 8 m x 6 m x 2.6 m with a crate and a pillar-like box to break its symmetry; scale
// stretches the room's horizontal extent, floor and ceiling move it vertically.
std::vector<Plane> room(double scale = 1.0, double floor = 0.0, double ceiling = 2.6) {
    // With an inward normal the far walls get a negative d: for n = -X and d = -4, -x = -4 gives
    // the wall at x = 4.
    return {{Eigen::Vector3d::UnitZ(), floor},        {-Eigen::Vector3d::UnitZ(), -ceiling},
            {Eigen::Vector3d::UnitX(), -4.0 * scale}, {-Eigen::Vector3d::UnitX(), -4.0 * scale},
            {Eigen::Vector3d::UnitY(), -3.0 * scale}, {-Eigen::Vector3d::UnitY(), -3.0 * scale}};
}

// An axis-aligned box with lo below hi on each axis, as the slab test in castRay expects.
struct Box {
    Eigen::Vector3d lo, hi;
};
// These stay put when the room is scaled. The second box reaches from the default floor to the
// default ceiling at 2.6.
const std::vector<Box> kBoxes = {{{1.0, 1.0, 0.0}, {2.0, 1.6, 0.9}}, {{-2.5, -2.0, 0.0}, {-2.1, -1.6, 2.6}}};

// The first hit of a ray: distance and the surface normal facing the ray's origin.
bool castRay(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const std::vector<Plane>& planes, double& distance,
             Eigen::Vector3d& normal) {
    // Infinity stands for no hit so far. If it is still there at the end the function returns
    // false, and the normal must not be used.
    distance = std::numeric_limits<double>::infinity();
    for (const Plane& p : planes) {
        const double den = p.n.dot(d);
        if (std::abs(den) < 1e-9) continue;
        // Puts o + s * d into n . x = p.d and solves for s. The direction has unit length, so s is
        // a distance.
        const double s = (p.d - p.n.dot(o)) / den;
        // Drops planes behind the origin or touching it. The nearest remaining one is the visible
        // wall, because the origin is inside the room.
        if (s > 1e-6 && s < distance) {
            distance = s;
            normal = p.n;
        }
    }
    for (const Box& b : kBoxes) {
        // Slab test: [tmin, tmax] is the part of the ray that lies between the box's faces on all
        // axes handled so far. The ray misses once that interval is empty.
        double tmin = 0.0, tmax = std::numeric_limits<double>::infinity();
        int axis = -1;
        bool hit = true;
        for (int k = 0; k < 3 && hit; ++k) {
            // Parallel to this pair of faces: the ray either runs between them all the way, which
            // leaves the interval as it is, or never gets there.
            if (std::abs(d[k]) < 1e-12) {
                if (o[k] < b.lo[k] || o[k] > b.hi[k]) hit = false;
                continue;
            }
            double t1 = (b.lo[k] - o[k]) / d[k], t2 = (b.hi[k] - o[k]) / d[k];
            if (t1 > t2) std::swap(t1, t2);
            // The axis entered last is the one whose face the ray really strikes, so it decides
            // the normal.
            if (t1 > tmin) {
                tmin = t1;
                axis = k;
            }
            tmax = std::min(tmax, t2);
            if (tmin > tmax) hit = false;
        }
        // For an origin inside the box no entry lies ahead, the axis stays -1 and the box is not
        // reported as hit.
        if (hit && axis >= 0 && tmin > 1e-6 && tmin < distance) {
            distance = tmin;
            normal = Eigen::Vector3d::Zero();
            // A ray travelling in +k enters through the low face, whose outward normal is -k, and
            // the other way round.
            normal[axis] = d[axis] > 0 ? -1.0 : 1.0;
        }
    }
    if (!std::isfinite(distance)) return false;
    if (normal.dot(d) > 0) normal = -normal;
    return true;
}

// A scanner message from the given pose (platform -> world), points in the platform frame,
// each with four offsets whose first two span the surface facing the scanner.
mapping::RangefinderData scanFrom(double time, const Eigen::Isometry3d& pose, const std::vector<Plane>& planes) {
    std::vector<mapping::TimedRangefinderPoint> points;
    for (int i = 0; i < 120; ++i) {
        for (int j = 0; j < 60; ++j) {
            // Azimuth steps are 3 degrees. The polar angle runs from 0.2 to about 2.76 rad, which
            // leaves a cone open around both ends of the platform's z axis. At most 120 * 60 =
            // 7200 points result.
            const double azimuth = 2 * M_PI * i / 120.0;
            const double polar = 0.2 + 2.6 * j / 60.0;
            const Eigen::Vector3d body(std::sin(polar) * std::cos(azimuth), std::sin(polar) * std::sin(azimuth),
                                       std::cos(polar));
            const Eigen::Vector3d d = pose.linear() * body;
            double s;
            Eigen::Vector3d n;
            if (!castRay(pose.translation(), d, planes, s, n)) continue;
            const Eigen::Vector3d hit = pose.translation() + s * d;
            const Eigen::Vector3d local = pose.inverse() * hit;
            // The transpose of a rotation is its inverse, so this turns the world normal into the
            // platform frame, where the points are given.
            const Eigen::Vector3d nb = pose.linear().transpose() * n;  // faces the scanner
            // Both offsets are 0.02 long: a by the scaling, b because it is the cross product of a
            // with a perpendicular unit vector.
            Eigen::Vector3d a = nb.unitOrthogonal() * 0.02;
            Eigen::Vector3d b = nb.cross(a);  // a x b = |a|^2 nb: faces the scanner
            mapping::TimedRangefinderPoint p;
            p.position = mapping::Vector3<float>(static_cast<float>(local.x()), static_cast<float>(local.y()),
                                                 static_cast<float>(local.z()));
            // The explicit Vector3d around the negations is needed: an Eigen negation is an
            // expression of another type, and a braced list in a range-for must have one element
            // type.
            for (const Eigen::Vector3d& o : {a, b, Eigen::Vector3d(-b), Eigen::Vector3d(-a)})
                p.vectors.emplace_back(static_cast<float>(o.x()), static_cast<float>(o.y()), static_cast<float>(o.z()));
            points.push_back(p);
        }
    }
    return mapping::RangefinderData(mapping::Time(time), {}, std::move(points));
}

// A rotation about z alone, as a quaternion in x, y, z, w order. A yaw of 0.1 gives z = sin(0.05),
// about 0.04998, and w = cos(0.05), about 0.99875.
mapping::AbsolutePose2DData pose2D(double time, double x, double y, double z, double yaw) {
    return mapping::AbsolutePose2DData(
        mapping::Time(time), mapping::Rigid3<double>({x, y, z}, {0.0, 0.0, std::sin(0.5 * yaw), std::cos(0.5 * yaw)}),
        {}, {});
}

// The default document with the priors switched off, so that only the points decide.
std::string pointsOnlyOptions(int threads = 1) {
    nlohmann::json d = nlohmann::json::parse(mapping::Mapper::getOptions("3D"));
    // A reference into the document, so the assignments below change what is dumped at the end.
    auto& s = d["TrajectoryBuilder"]["slowRotationTrajectoryBuilder3dOptions"];
    s["absolutePose2dMatchingOptions"]["translation2dWeight"] = 0.0;
    s["absolutePose2dMatchingOptions"]["rotation2dWeight"] = 0.0;
    // Small but not zero, unlike the 2D weights above.
    s["pose3dMatchingOptions"]["translationWeight"] = 1e-3;
    s["pose3dMatchingOptions"]["rotationWeight"] = 1e-3;
    s["rangeDataMatchingIterations"] = 6;
    s["minRange"] = 0.3;
    // One count drives both the solver and the background work, so a single argument switches the
    // whole run between one thread and many.
    s["ceresScanMatcherOptions"]["ceresSolverOptions"]["numThreads"] = threads;
    d["Mapping"]["numBackgroundThreads"] = threads;
    return d.dump();
}

struct Offset {
    double dx, dy, dz, roll, pitch, yaw;
};

// The base pose (0.3, -0.2, 1.2) with yaw 0.1, plus the offset. The factors apply from right to
// left: roll about x, then pitch about y, then yaw about z. With a zero offset it equals the 2D
// pose that runTwo sends.
Eigen::Isometry3d truePose(const Offset& o) {
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.translation() = Eigen::Vector3d(0.3 + o.dx, -0.2 + o.dy, 1.2 + o.dz);
    t.linear() =
        (Eigen::AngleAxisd(0.1 + o.yaw, Eigen::Vector3d::UnitZ()) *
         Eigen::AngleAxisd(o.pitch, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(o.roll, Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    return t;
}

// The map from a message at (0.3, -0.2, 1.2, yaw 0.1), then a message at the true pose with
// the 2D pose at the first pose: the second node is matched from there.
std::vector<mapping::TrajectoryNode> runTwo(const Offset& o, const std::string& options,
                                            const std::vector<Plane>& second = room()) {
    mapping::Mapper mapper(options, nullptr);
    mapping::TrajectoryBuilder builder = mapper.addTrajectory(kSensors, nullptr);
    // At each time the 2D pose goes in ahead of the points, so it is there when the points of that
    // time arrive.
    builder.addAbsolutePose2DData(sensor(6, "scan"), pose2D(1.0, 0.3, -0.2, 1.2, 0.1));
    builder.addRangefinderData(sensor(0, "zzQuibo"), scanFrom(1.0, truePose({0, 0, 0, 0, 0, 0}), room()));
    builder.addAbsolutePose2DData(sensor(6, "scan"), pose2D(2.0, 0.3, -0.2, 1.2, 0.1));
    // Only this message differs between the tests: by the pose it is taken from or by the room it
    // sees.
    builder.addRangefinderData(sensor(0, "zzQuibo"), scanFrom(2.0, truePose(o), second));
    // The trajectory is finished before its nodes are read.
    mapper.FinishTrajectory(builder);
    std::vector<mapping::TrajectoryNode> nodes;
    const mapping::Trajectory t = mapper.getTrajectory(0);
    // Nodes are copied out, because the mapper is destroyed when this function returns.
    for (auto it = t.begin(); it != t.end(); ++it) nodes.push_back(*it);
    return nodes;
}

class Slam3DEngine : public ::testing::Test {
protected:
    // As a member it lives as long as the fixture, and gtest creates a new fixture for each test,
    // so the service is bound before a test body creates its first Mapper.
    mapping::testing::ScopedService bound_{mapping::engine::slamService()};
};

TEST_F(Slam3DEngine, DefaultDocumentAndCheck) {
    const std::string text = mapping::Mapper::getOptions("3D");
    EXPECT_TRUE(mapping::Mapper::checkOptions(text));
    nlohmann::json d = nlohmann::json::parse(text);
    for (const auto& path :
         {"/Mapping/poseGraphOptions/constraintBuilderOptions/loopClosureTranslationWeight",
          "/Mapping/poseGraphOptions/matcherTranslationWeight", "/Mapping/poseGraphOptions/matcherRotationWeight",
          "/ScanMatcher/fastCorrelativeScanMatcherOptions/linearXySearchWindow"})
        EXPECT_TRUE(d.contains(nlohmann::json::json_pointer(path))) << path;
    // Assigning nullptr leaves the key in place with a JSON null as its value. The check must
    // report this, and the constructor must throw on the same document.
    d["TrajectoryBuilder"]["slowRotationTrajectoryBuilder3dOptions"]["submapsOptions"]["highResolution"] = nullptr;
    EXPECT_FALSE(mapping::Mapper::checkOptions(d.dump()));
    EXPECT_THROW(mapping::Mapper(d.dump(), nullptr), std::runtime_error);
}

TEST_F(Slam3DEngine, BoxRoomRecoversSixDegreeOffsets) {
    // Six offsets move a single degree of freedom each, so a failure points to the axis at fault;
    // the last one combines all six.
    const Offset offsets[] = {{0.05, 0, 0, 0, 0, 0},
                              {0, -0.08, 0, 0, 0, 0},
                              {0, 0, 0.06, 0, 0, 0},
                              {0, 0, 0, 0.03, 0, 0},
                              {0, 0, 0, 0, -0.03, 0},
                              {0, 0, 0, 0, 0, 0.04},
                              {0.04, 0.03, -0.03, 0.02, 0.015, -0.03}};
    for (const Offset& o : offsets) {
        const std::vector<mapping::TrajectoryNode> nodes = runTwo(o, pointsOnlyOptions());
        ASSERT_EQ(nodes.size(), 2u);
        EXPECT_EQ(nodes[1].type, 0);
        const Eigen::Isometry3d truth = truePose(o);
        const auto& p = nodes[1].pose;
        const Eigen::Vector3d t(p.translation.x, p.translation.y, p.translation.z);
        // Eigen's constructor takes w first, unlike the x, y, z, w order used in pose2D.
        const Eigen::Quaterniond q(p.rotation.w, p.rotation.x, p.rotation.y, p.rotation.z);
        // The limits are 3 mm and 0.001 rad, about 0.06 degrees, against offsets of up to 8 cm and
        // 0.04 rad.
        EXPECT_LT((t - truth.translation()).norm(), 0.003) << o.dx << " " << o.dy << " " << o.dz << " " << o.roll;
        EXPECT_LT(q.angularDistance(Eigen::Quaterniond(truth.linear())), 0.001)
            << o.roll << " " << o.pitch << " " << o.yaw;
    }
}

TEST_F(Slam3DEngine, ThreadCountDoesNotChangeTheResult) {
    const Offset o{0.04, 0.03, -0.03, 0.02, 0.015, -0.03};
    const auto one = runTwo(o, pointsOnlyOptions(1));
    const auto many = runTwo(o, pointsOnlyOptions(15));
    ASSERT_EQ(one.size(), many.size());
    // Poses are compared exactly, so the result may not depend on the order in which threads
    // finish or sums are accumulated.
    for (std::size_t k = 0; k < one.size(); ++k) EXPECT_EQ(one[k].pose, many[k].pose);
}

TEST_F(Slam3DEngine, ForeignSceneIsATrackingLoss) {
    // The pose offset is zero and only the scene changes: walls at 6.8 and 5.1 m instead of 4 and
    // 3, the floor at -0.6 and the ceiling at 3.9.
    const std::vector<mapping::TrajectoryNode> nodes =
        runTwo({0, 0, 0, 0, 0, 0}, pointsOnlyOptions(), room(1.7, -0.6, 3.9));
    ASSERT_EQ(nodes.size(), 2u);
    // The lost node is still part of the trajectory. It is told apart by type 1, where a matched
    // node has 0, and by NaN in its first vectors.
    EXPECT_EQ(nodes[1].type, 1);
    EXPECT_TRUE(std::isnan(nodes[1].firstVectors[0].x));
    // The predicted pose: the 2D pose with the last node's z.
    EXPECT_NEAR(nodes[1].pose.translation.x, 0.3, 1e-12);
    EXPECT_NEAR(nodes[1].pose.translation.z, 1.2, 1e-12);
}

// Standing 1-3 s, moving 4-6 s, standing 7-9 s; one message a second.
void feedStopsRun(mapping::TrajectoryBuilder& builder) {
    for (int k = 0; k <= 8; ++k) {
        const double t = 1.0 + k;
        const bool standing = t <= 3.0 || t >= 7.0;
        builder.addScanningStatusData(sensor(7, "scanningStatus"),
                                      mapping::ScanningStatusData(mapping::Time(t), standing, false));
        // The 2D pose follows the true x but not the true y, which grows by 0.01 a step. At k = 8
        // it says -0.2 while the points are taken from y = -0.12, so the points have to supply the
        // difference.
        builder.addAbsolutePose2DData(sensor(6, "scan"), pose2D(t, 0.3 + 0.02 * k, -0.2, 1.2, 0.1));
        builder.addRangefinderData(sensor(0, "zzQuibo"),
                                   scanFrom(t, truePose({0.02 * k, 0.01 * k, 0, 0, 0, 0}), room()));
    }
}

std::vector<mapping::TrajectoryNode> nodesOf(const mapping::Mapper& mapper, int id) {
    std::vector<mapping::TrajectoryNode> nodes;
    const mapping::Trajectory t = mapper.getTrajectory(id);
    for (auto it = t.begin(); it != t.end(); ++it) nodes.push_back(*it);
    return nodes;
}

TEST_F(Slam3DEngine, RestartRebuildsOnlyTheTouchedSegments) {
    const std::string options = pointsOnlyOptions();
    std::stringstream state;
    std::vector<mapping::TrajectoryNode> original;
    {
        // The inner scope destroys the first mapper, so that the restored one depends on nothing
        // but the serialized state and the options.
        mapping::Mapper mapper(options, nullptr);
        mapping::TrajectoryBuilder builder = mapper.addTrajectory(kSensors, nullptr);
        feedStopsRun(builder);
        mapper.FinishTrajectory(builder);
        mapper.SerializeState(&state);
        original = nodesOf(mapper, 0);
    }
    mapping::Mapper restored(options, &state);
    // Restarting takes the builder's part of the document, not the whole of it.
    const std::string builderOptions = nlohmann::json::parse(options)["TrajectoryBuilder"].dump();
    mapping::TimeWindow rebuilt;
    // A window inside the middle segment (2.5 .. 8).
    mapping::TrajectoryBuilder builder = restored.RestartTrajectoryBuilding(0, {mapping::Time(4.0), mapping::Time(5.0)},
                                                                            builderOptions, rebuilt, nullptr);
    // The requested 4 .. 5 is widened to the bounds of the segment that contains it.
    EXPECT_DOUBLE_EQ(rebuilt.start.get(), 2.5);
    EXPECT_DOUBLE_EQ(rebuilt.end.get(), 8.0);
    // All nine messages are sent again, including those outside the rebuilt window.
    feedStopsRun(builder);
    restored.FinishTrajectory(0);
    const std::vector<mapping::TrajectoryNode> after = nodesOf(restored, 0);
    ASSERT_EQ(after.size(), original.size());
    for (std::size_t k = 0; k < after.size(); ++k) {
        const double t = after[k].time.get();
        EXPECT_EQ(t, original[k].time.get());
        // The nodes at 1, 2 and 9 s must be untouched to the last bit. Those from 3 to 8 s are
        // computed anew and may differ by up to 5 mm and 0.05 degrees.
        if (t < 2.5 || t > 8.0) {
            EXPECT_EQ(after[k].pose, original[k].pose) << t;
            continue;
        }
        const auto& a = after[k].pose;
        const auto& b = original[k].pose;
        const Eigen::Vector3d d(a.translation.x - b.translation.x, a.translation.y - b.translation.y,
                                a.translation.z - b.translation.z);
        EXPECT_LT(d.norm(), 0.005) << t;
        const Eigen::Quaterniond qa(a.rotation.w, a.rotation.x, a.rotation.y, a.rotation.z);
        const Eigen::Quaterniond qb(b.rotation.w, b.rotation.x, b.rotation.y, b.rotation.z);
        EXPECT_LT(qa.angularDistance(qb), 0.05 * M_PI / 180.0) << t;
    }
    // An empty window is refused by the engine.
    try {
        // Caught by hand rather than with EXPECT_THROW, since the message is checked as well.
        restored.RestartTrajectoryBuilding(0, {mapping::Time(4.0), mapping::Time(4.0)}, builderOptions, rebuilt,
                                           nullptr);
        ADD_FAILURE() << "an empty window was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The restart window is empty.");
    }
}

TEST_F(Slam3DEngine, StateRoundTripAndSegments) {
    mapping::Mapper mapper(pointsOnlyOptions(), nullptr);
    mapping::TrajectoryBuilder builder = mapper.addTrajectory(kSensors, nullptr);
    feedStopsRun(builder);
    mapper.FinishTrajectory(builder);
    const std::vector<mapping::TimeWindow> segments = mapper.getTrajectoryRestartSegments(0);
    // From the start to the middle of the first stop (1 .. 4), on to the middle of the last
    // (7 .. 9, the end), and on to the end.
    ASSERT_EQ(segments.size(), 3u);
    // A stop lasts until the status changes, so the first one spans 1 .. 4 and is cut at (1 + 4) /
    // 2 = 2.5. The last spans 7 .. 9 and is cut at 8.
    EXPECT_DOUBLE_EQ(segments[0].start.get(), 1.0);
    EXPECT_DOUBLE_EQ(segments[0].end.get(), 2.5);
    EXPECT_DOUBLE_EQ(segments[1].start.get(), 2.5);
    EXPECT_DOUBLE_EQ(segments[1].end.get(), 8.0);
    EXPECT_DOUBLE_EQ(segments[2].end.get(), 9.0);
    std::stringstream state;
    mapper.SerializeState(&state);
    mapping::Mapper restored(pointsOnlyOptions(), &state);
    const mapping::Trajectory a = mapper.getTrajectory(0);
    const mapping::Trajectory b = restored.getTrajectory(0);
    auto ib = b.begin();
    std::size_t n = 0;
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib, ++n) {
        // Stops the test before a shorter restored trajectory would be read past its end.
        ASSERT_TRUE(ib != b.end());
        EXPECT_EQ(ia->pose, ib->pose);
    }
    // One node for each of the nine messages.
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(restored.getTrajectoryRestartSegments(0).size(), segments.size());
}

}  // namespace

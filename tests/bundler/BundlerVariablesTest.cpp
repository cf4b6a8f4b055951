/*
 * Checks the solver's variable set: how trajectory nodes and stops are collapsed on construction,
 * looked up by time, packed into loop-closing nodes or target sets, transformed, levelled and
 * exported. Packing tests work on a copy, so the untouched original gives the expected poses. A
 * lookup yields border poses plus an interpolation time, and the two poseThrough overloads turn
 * either such a lookup or a cache interval into a pose so that both paths can be compared. The
 * cache holds values taken when it was built, so it must be built or refreshed after the variables
 * change.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <utility>

#include "BundlerTestSupport.h"
#include "GeometryTestSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/BundlerVariables.h"
#include "ambula/bundler/BundlerVariablesCache.h"
#include "ambula/foundation/Time.h"

using Ux::Ambula::BundlerVariables;
using Ux::Ambula::BundlerVariablesCache;
using Ux::Ambula::InterpolatedPoseT;
using ambula_test::ticks;

namespace {

// The pose a term sees at t through its interpolation variables: the border poses
// interpolated at t (or the packed poses attached to them).
TrafoT<double> poseThrough(const BundlerVariables::InterpolationVariables& iv) {
    // The border poses are sampled at iv.time, not at the time that was asked for, because next to
    // a stop the two differ. In packed variables the borders are loop-closing poses, and the
    // stored node poses are then applied relative to that base.
    const InterpolatedPoseT<double> base(iv.lower.time, *iv.lower.pose, iv.upper.time, *iv.upper.pose, 0);
    return iv.hasNodePoses ? iv.nodePoses.sampleRelativeTo(base, iv.time) : base.sample(iv.time);
}

// The pose the cache's interval gives at t.
TrafoT<double> poseThrough(const Ux::Ambula::InterpolatedPoseInterval_TimeInt& interval, long long t) {
    TrafoT<double> pose;
    // The interval works on a fraction of its own span, so t has to be an interpolation time
    // between its start and end. The pose comes back through the last argument.
    interval.interval(TimeConversion::getInterpolationFraction(interval.start, interval.end, t), 0, 0, 0, 0, pose);
    return pose;
}

// Gives the times from start to stop inclusive. Adding a step such as 0.05 again and again gathers
// rounding errors, and the slack of 1e-9 s keeps the last probe from being lost to them.
std::vector<long long> probeTimes(double start, double stop, double step) {
    std::vector<long long> times;
    for (double s = start; s <= stop + 1e-9; s += step) times.push_back(ticks(s));
    return times;
}

}  // namespace

// The section is asked for as 0.5 to 3.2 but its window reaches back to the trajectory's start at
// 0. The nodes at 0, 1, 2 and 3 give way to a single one at the window's middle, (0 + 3.2) / 2 =
// 1.6, and those from 4 on stay.
TEST(BundlerVariables, ConstructionCollapsesAnAnchorSectionIntoOneNode) {
    const TrajectoryData data = ambula_test::makeTrajectoryData(0.0, 10.0, 1.0);
    const BundlerVariables v(data, ambula_test::makeAnchors({{0.5, 3.2}}), 1.0);

    std::vector<long long> times;
    for (const auto& entry : v.nodes) times.push_back(entry.first);
    std::vector<long long> expected = {ticks(1.6)};
    for (int s = 4; s <= 10; ++s) expected.push_back(ticks(s));
    EXPECT_EQ(times, expected);

    ASSERT_EQ(v.anchors.size(), 1u);
    const auto& [key, info] = *v.anchors.begin();
    // Sections are keyed by the first node after them, here 4.0, and not by their own start or
    // representing time.
    EXPECT_EQ(key, ticks(4.0));
    EXPECT_EQ(info.window, TimeWindow(0, ticks(3.2)));
    EXPECT_EQ(info.representingTime, ticks(1.6));
    // The representing pose is the input trajectory sampled at 1.6, a time at which the input has
    // no node of its own.
    EXPECT_TRUE(ambula_test::samePose(v.nodes.at(ticks(1.6)), Trajectory(data.nodes).sample(ticks(1.6))));
    EXPECT_EQ(v.deviceTrafos.size(), data.deviceTrafos.size());
    EXPECT_TRUE(v.loopClosingNodes.empty());
}

TEST(BundlerVariables, SectionsCloserThanOneSampleKeepTheirNodesAndEntries) {
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 5.0, 1.0),
                       ambula_test::makeAnchors({{0.2, 0.4}, {0.6, 0.8}}), 1.0);
    ASSERT_EQ(v.anchors.size(), 2u);
    // A section is looked up by its representing time.
    EXPECT_EQ(v.getAnchorSection(ticks(0.2)), TimeWindow(0, ticks(0.4)));
    EXPECT_EQ(v.getAnchorSection(ticks(0.7)), TimeWindow(ticks(0.6), ticks(0.8)));
    EXPECT_EQ(v.nodes.count(ticks(0.2)), 1u);
    EXPECT_EQ(v.nodes.count(ticks(0.7)), 1u);
    for (double s : {0.1, 0.3, 0.6, 0.65, 0.75}) {
        const auto iv = v.getInterpolationVariables(ticks(s));
        EXPECT_TRUE(iv.valid && iv.anchor) << s;
        // Inside a section the time asked for no longer matters: 0.1 and 0.3 both become 0.2,
        // since the platform stands still there.
        EXPECT_EQ(iv.time, s < 0.5 ? ticks(0.2) : ticks(0.7)) << s;
    }
    EXPECT_NO_THROW(v.getAppliedTrajectoryData());
}

TEST(BundlerVariables, UnpackedLookupTable) {
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 10.0, 1.0), ambula_test::makeAnchors({{0.5, 3.2}}), 1.0);
    struct Case {
        double t;
        bool valid, anchor;
        long long lower, upper, time;
    };
    // Inside a section the borders are the section's window (0 and 3.2), elsewhere they are node
    // times. At 3.6 half of the 0.8 s between the section's end and the next node has passed, so
    // the interpolation time is 1.6 + 0.5 * 2.4 = 2.8.
    const Case cases[] = {
        {5.0, true, false, ticks(5), ticks(6), ticks(5)},      // on an inner node
        {5.3, true, false, ticks(5), ticks(6), ticks(5.3)},    // between nodes
        {10.0, true, false, ticks(10), ticks(10), ticks(10)},  // the last node
        // A section's end lies outside it; from there the platform moves on to the next node,
        // so the interpolation time is rescaled from [3.2, 4] onto [1.6, 4].
        {3.2, true, false, ticks(1.6), ticks(4), ticks(1.6)},
        {3.6, true, false, ticks(1.6), ticks(4), ticks(2.8)},
        {2.0, true, true, 0, ticks(3.2), ticks(1.6)},                                         // inside the section
        {0.0, true, true, 0, ticks(3.2), ticks(1.6)},                                         // the section's start
        {10.5, false, false, Ux::Ambula::kNoTime, Ux::Ambula::kNoTime, Ux::Ambula::kNoTime},  // after the last node
        {-1.0, false, false, Ux::Ambula::kNoTime, Ux::Ambula::kNoTime, Ux::Ambula::kNoTime},  // before the first
    };
    for (const auto& c : cases) {
        const auto iv = v.getInterpolationVariables(ticks(c.t));
        EXPECT_EQ(iv.valid, c.valid) << c.t;
        EXPECT_EQ(iv.anchor, c.anchor) << c.t;
        EXPECT_EQ(iv.lower.time, c.lower) << c.t;
        EXPECT_EQ(iv.upper.time, c.upper) << c.t;
        EXPECT_FALSE(iv.hasNodePoses) << c.t;
        if (c.valid) {
            EXPECT_EQ(iv.time, c.time) << c.t;
        } else {
            // The pose pointer of a failed lookup is the placeholder's, so callers have to test
            // the valid flag before they use the pose.
            EXPECT_EQ(iv.lower.pose, BundlerVariables::placeholderPose()) << c.t;
        }
        if (c.anchor) {
            EXPECT_TRUE(BundlerVariables::isAnchor(iv.lower, iv.upper));
            // Compared by address: the lookup hands out the node stored in the map, so moving that
            // node moves the pose for the whole section.
            EXPECT_EQ(iv.lower.pose, &v.nodes.at(ticks(1.6)));
        }
    }
}

TEST(BundlerVariables, InterpolationTimesNextToAStopFollowTheMotion) {
    // Nodes 0 ... 5, the stop [5.5, 7.2) represented at 6.35, then 8, 9, 10.
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 10.0, 1.0), ambula_test::makeAnchors({{5.5, 7.2}}), 1.0);
    ASSERT_EQ(v.nodes.count(ticks(6.35)), 1u);
    // The half-way cases in numbers: 5.25 gives 5 + 0.5 * (6.35 - 5) = 5.675, and 7.6 gives 6.35 +
    // 0.5 * (8 - 6.35) = 7.175. Without this rescaling the pose would still be moving after the
    // stop has begun.
    const struct {
        double t, time;
    } cases[] = {
        {4.5, 4.5},     // between two moving nodes: unchanged
        {5.0, 5.0},     // on the node before the stop
        {5.25, 5.675},  // half-way to the stop's start: half-way to the representing node
        {7.2, 6.35},    // the stop's end stands where the representing node does
        {7.6, 7.175},   // half-way from the stop's end to the next node
        {8.0, 8.0},
    };
    for (const auto& c : cases) {
        const auto iv = v.getInterpolationVariables(ticks(c.t));
        ASSERT_TRUE(iv.valid) << c.t;
        // The window is half-open, so its end at 7.2 already counts as moving even though its pose
        // is still that of the stop.
        EXPECT_FALSE(iv.anchor) << c.t;
        EXPECT_EQ(iv.time, ticks(c.time)) << c.t;
    }
}

TEST(BundlerVariables, SimpleLookups) {
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 3.0, 1.0), AnchorSections(), 1.0);
    v.planes[3] = Eigen::Vector4d(0, 0, 1, 2);
    v.deviceParameters[Device::Hokuyo] = {9.81};
    // An entry with an empty parameter list must look the same to callers as no entry at all: both
    // give a null pointer.
    v.deviceParameters[Device::Quibo] = {};
    EXPECT_EQ(v.getPlane(3), Eigen::Vector4d(0, 0, 1, 2));
    // An unknown plane id gives a zero vector and not an exception, so a zero normal marks a
    // missing plane.
    EXPECT_EQ(v.getPlane(4), Eigen::Vector4d::Zero());
    EXPECT_EQ(v.getDeviceParametersVariables(Device::Hokuyo), v.deviceParameters[Device::Hokuyo].data());
    EXPECT_EQ(v.getDeviceParametersVariables(Device::Quibo), nullptr);
    EXPECT_EQ(v.getDeviceParametersVariables(Device::Gravity), nullptr);
    EXPECT_EQ(v.getDeviceTrafoVariables(Device::None), nullptr);
    // The node at 1.0 is a regular one, so no section belongs to it and both ends of the window
    // are kNoTime.
    EXPECT_EQ(v.getAnchorSection(ticks(1.0)), TimeWindow(Ux::Ambula::kNoTime, Ux::Ambula::kNoTime));

    // A plane of a set is moved by the set's pose; a free plane of the same id wins.
    v.packSetsOfTargets({{{TargetType::Plane, {3}}}});
    // The fourth plane entry is the offset along the normal. Lifting the set by 1 along z, which
    // is the plane's normal, raises it from 2 to 3.
    v.setsOfTargets.begin()->second.pose.translation = Eigen::Vector3d(0, 0, 1);
    EXPECT_EQ(v.getPlane(3), Eigen::Vector4d(0, 0, 1, 3));
    v.planes[3] = Eigen::Vector4d(1, 0, 0, 5);
    EXPECT_EQ(v.getPlane(3), Eigen::Vector4d(1, 0, 0, 5));
}

TEST(BundlerVariables, PackedLookupsReproduceTheUnpackedPoses) {
    const TrajectoryData data = ambula_test::makeTrajectoryData(0.0, 12.0, 0.5);
    BundlerVariables unpacked(data, ambula_test::makeAnchors({{4.2, 6.1}}), 0.5);
    BundlerVariables packed = unpacked;
    // The requested times cover a node (3.0), the inside of the stop (5.0) and a gap between two
    // nodes (8.25).
    packed.packLoopClosingNodes({ticks(0.0), ticks(3.0), ticks(5.0), ticks(8.25), ticks(12.0)});
    ASSERT_TRUE(packed.nodes.empty());
    ASSERT_GE(packed.loopClosingNodes.size(), 4u);

    int compared = 0;
    for (long long t : probeTimes(0.0, 11.9, 0.05)) {
        const auto a = unpacked.getInterpolationVariables(t);
        const auto b = packed.getInterpolationVariables(t);
        ASSERT_TRUE(a.valid) << t;
        // Packed variables may leave a time uncovered. Such probes are skipped, and the count
        // after the loop keeps the test from passing on skips alone: more than 200 of the 239
        // probes must be compared.
        if (!b.valid) continue;
        EXPECT_EQ(a.anchor, b.anchor) << t;
        // Packing must not alter the rescaling next to the stop, so the interpolation times have
        // to agree exactly, while the poses may differ by rounding.
        EXPECT_EQ(a.time, b.time) << t;
        EXPECT_TRUE(b.hasNodePoses) << t;
        EXPECT_LT(ambula_test::poseDistance(poseThrough(a), poseThrough(b)), 1e-12) << t;
        ++compared;
    }
    EXPECT_GT(compared, 200);
}

TEST(BundlerVariables, PackingThenUnpackingRestoresTheVariablesExactly) {
    struct Case {
        const char* name;
        AnchorSections anchors;
    };
    const Case cases[] = {
        {"no stop", AnchorSections()},
        {"stops in the middle", ambula_test::makeAnchors({{2.2, 3.9}, {6.0, 6.6}})},
        {"ends in a stop", ambula_test::makeAnchors({{1.0, 2.0}, {8.4, 11.0}})},
        {"starts in a stop", ambula_test::makeAnchors({{0.0, 1.3}})},
    };
    for (const auto& c : cases) {
        const BundlerVariables original(ambula_test::makeTrajectoryData(0.0, 10.0, 0.5), c.anchors, 0.5);
        BundlerVariables v = original;
        // The last requested time is 7.5 but the trajectory runs to 10, so the nodes behind the
        // last loop-closing time have to survive the round trip too. In two of the cases a
        // requested time falls into a stop: 2.5 in the first stop of the second case, 0.0 in the
        // last case.
        v.packLoopClosingNodes({ticks(0.0), ticks(2.5), ticks(5.0), ticks(7.5)});
        EXPECT_TRUE(v.nodes.empty()) << c.name;
        v.unpackLoopClosingNodes();
        EXPECT_TRUE(v.loopClosingNodes.empty()) << c.name;
        // Equal sizes together with finding each original time rule out added nodes as well as
        // lost ones.
        ASSERT_EQ(v.nodes.size(), original.nodes.size()) << c.name;
        for (const auto& [t, pose] : original.nodes) {
            ASSERT_EQ(v.nodes.count(t), 1u) << c.name << " " << t;
            EXPECT_TRUE(ambula_test::samePose(v.nodes.at(t), pose)) << c.name << " " << t;
        }
        EXPECT_NO_THROW(v.getAppliedTrajectoryData()) << c.name;
    }
}

TEST(BundlerVariables, ARunEndingInAStopStaysInterpolableWhenPacked) {
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 10.0, 0.5), ambula_test::makeAnchors({{8.4, 11.0}}), 0.5);
    // No loop-closing time is requested after 5.0, so the stretch up to the stop has no requested
    // upper border.
    v.packLoopClosingNodes({ticks(0.0), ticks(5.0)});
    // Every time between the last nodes before the stop still finds its poses.
    for (long long t : probeTimes(5.0, 8.0, 0.25)) EXPECT_TRUE(v.getInterpolationVariables(t).valid) << t;
    // The export unpacks the stop's representing node too.
    const TrajectoryData exported = v.getAppliedTrajectoryData();
    // The export ends at the stop's end, 11.0, although the last input node was at 10.0.
    EXPECT_EQ(exported.nodes.back().time, TimeConversion::convertToSeconds(ticks(11.0)));
}

TEST(BundlerVariables, AppliedTrajectoryDataExportsASectionAsThreeNodes) {
    const BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 30.0, 1.0), ambula_test::makeAnchors({{10.0, 20.0}}),
                             1.0);
    const TrajectoryData data = v.getAppliedTrajectoryData();
    // Keying by time lets the section's nodes be picked out directly. The times used below are
    // whole seconds, which a double holds exactly.
    std::map<double, TrafoT<double>> byTime;
    for (const auto& node : data.nodes) {
        byTime[node.time] = node.pose;
        EXPECT_EQ(node.type, TrajectoryNode::Type::Regular);
        EXPECT_TRUE(node.valid);
    }
    // This has to stop the test on failure, because operator[] below would insert default poses
    // for missing times and then find them equal.
    ASSERT_EQ(byTime.count(10.0) + byTime.count(15.0) + byTime.count(20.0), 3u);
    EXPECT_TRUE(ambula_test::samePose(byTime[10.0], byTime[15.0]));
    EXPECT_TRUE(ambula_test::samePose(byTime[20.0], byTime[15.0]));
    EXPECT_EQ(byTime.count(12.0), 0u);
    EXPECT_EQ(data.deviceTrafos.size(), 4u);

    // The section splits the motion, so its start and end are window ends, while its middle at 15
    // is not.
    const std::set<long long> ends = v.getTrajectoryWindowsEndTimes();
    EXPECT_EQ(ends.count(ticks(10.0)) + ends.count(ticks(20.0)), 2u);
    EXPECT_EQ(ends.count(ticks(15.0)), 0u);
}

TEST(BundlerVariables, TransformMovesEveryKindOfVariable) {
    BundlerVariables v(
        ambula_test::makeTrajectoryData(
            0.0, 2.0, 1.0,
            [](double s) { return TrafoT<double>(Eigen::Vector3d(s, 0, 0), Eigen::Quaterniond::Identity(), true); }),
        AnchorSections(), 1.0);
    v.planes[0] = Eigen::Vector4d(0, 0, 1, 2);
    Ux::Ambula::SphereParameters<double> sphere;
    sphere.center = Eigen::Vector3d(1, 1, 1);
    sphere.radius = 0.1;
    sphere.constantRadius = true;
    v.spheres[0] = sphere;
    const BundlerVariables before = v;

    // An identity transform must leave the values unchanged, not just close to them.
    v.transform(TrafoT<double>());
    EXPECT_EQ(v.planes[0], before.planes.at(0));
    EXPECT_TRUE(ambula_test::samePose(v.nodes.at(ticks(1.0)), before.nodes.at(ticks(1.0))));

    v.transform(TrafoT<double>(Eigen::Vector3d(0, 0, 1), Eigen::Quaterniond::Identity(), true));
    // The shift of 1 runs along the plane's normal, so the offset grows from 2 to 3. A rigid
    // motion leaves the sphere's radius alone.
    EXPECT_EQ(v.planes[0], Eigen::Vector4d(0, 0, 1, 3));
    EXPECT_EQ(v.spheres[0].center, Eigen::Vector3d(1, 1, 2));
    EXPECT_EQ(v.spheres[0].radius, 0.1);
    EXPECT_EQ(v.deviceTrafos[Device::Quibo].translation,
              before.deviceTrafos.at(Device::Quibo).translation + Eigen::Vector3d(0, 0, 1));
    // The node poses keep their values under a transform; the shift is carried by the device
    // transforms and the targets.
    EXPECT_TRUE(ambula_test::samePose(v.nodes.at(ticks(1.0)), before.nodes.at(ticks(1.0))));

    // Works on a copy, moved so that the scanner's own transform becomes the identity. A device
    // without a transform is an error.
    const BundlerVariables inScanner = before.getTransformedToDevice(Device::Quibo);
    EXPECT_LT(ambula_test::poseDistance(inScanner.deviceTrafos.at(Device::Quibo), TrafoT<double>()), 1e-15);
    EXPECT_INTERNAL_ERROR(before.getTransformedToDevice(Device::None), "Unknown device.");
}

TEST(BundlerVariables, LevellingTurnsTheMeanFloorNormalUp) {
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 2.0, 1.0), AnchorSections(), 1.0);
    const Eigen::Vector3d tilted =
        Eigen::AngleAxisd(1.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()) * Eigen::Vector3d::UnitZ();
    v.planes[1] = Eigen::Vector4d(tilted.x(), tilted.y(), tilted.z(), -0.5);
    v.planes[2] = Eigen::Vector4d(0, 1, 0, 4);  // a wall, not listed
    v.deviceTrafos[Device::Gravity] = TrafoT<double>(
        Eigen::Vector3d(0, 0, 0), Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())), true);

    // as_const picks the overload that returns a levelled copy; the other one changes the object
    // in place. Id 99 names no plane and is passed over.
    const BundlerVariables copy = std::as_const(v).applyLevelling({1, 99});
    EXPECT_EQ(v.planes[1][2], tilted.z());  // the const overload leaves this object alone
    EXPECT_LT((copy.planes.at(1).head<3>() - Eigen::Vector3d::UnitZ()).norm(), 1e-12);
    // Levelling is a rotation about the origin, so the plane's distance from it stays at -0.5.
    EXPECT_NEAR(copy.planes.at(1)[3], -0.5, 1e-12);
    EXPECT_NEAR(copy.planes.at(2).head<3>().norm(), 1.0, 1e-12);
    // The gravity frame started 0.3 rad off and is reset to the identity, because up now is the z
    // axis.
    EXPECT_TRUE(ambula_test::samePose(copy.deviceTrafos.at(Device::Gravity), TrafoT<double>()));

    // Perpendicular planes have no common direction within two degrees: nothing moves.
    BundlerVariables perpendicular = v;
    perpendicular.planes[1] = Eigen::Vector4d(0, 0, 1, 0);
    perpendicular.applyLevelling({1, 2});
    EXPECT_EQ(perpendicular.planes[1], Eigen::Vector4d(0, 0, 1, 0));
    // When levelling is refused the gravity frame must keep its tilt as well, or it would no
    // longer fit the planes.
    EXPECT_FALSE(ambula_test::samePose(perpendicular.deviceTrafos[Device::Gravity], TrafoT<double>()));

    // Without a gravity frame the levelling is applied and then fails.
    BundlerVariables noGravity = v;
    noGravity.deviceTrafos.erase(Device::Gravity);
    EXPECT_THROW(noGravity.applyLevelling({1}), std::out_of_range);
}

TEST(BundlerVariables, PackingSetsOfTargetsAndBack) {
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 2.0, 1.0), AnchorSections(), 1.0);
    v.planes[1] = Eigen::Vector4d(0, 0, 1, 2);
    v.planes[2] = Eigen::Vector4d(1, 0, 0, 1);
    Ux::Ambula::SphereParameters<double> s;
    s.center = Eigen::Vector3d(1, 2, 3);
    s.radius = 0.1;
    s.constantRadius = false;
    v.spheres[5] = s;
    const BundlerVariables before = v;

    // The first set mixes a plane and a sphere, the second holds one plane. The returned ids
    // follow the order of the sets passed in.
    const std::vector<int> ids =
        v.packSetsOfTargets({{{TargetType::Plane, {1}}, {TargetType::Sphere, {5}}}, {{TargetType::Plane, {2}}}});
    EXPECT_EQ(ids, (std::vector<int>{0, 1}));
    // Packing moves the targets out of the free maps, so a target is not kept both as a free
    // variable and as part of a set.
    EXPECT_TRUE(v.planes.empty());
    EXPECT_TRUE(v.spheres.empty());
    EXPECT_EQ(v.findSetOfTargets(TargetType::Sphere, 5), &v.setsOfTargets.at(0));
    EXPECT_EQ(v.findSetOfTargets(TargetType::Plane, 2), &v.setsOfTargets.at(1));
    // Packed spheres are still listed among the sphere targets.
    EXPECT_EQ(v.getSphereTargets().count(5), 1u);

    v.unpackSetsOfTargets();
    EXPECT_TRUE(v.setsOfTargets.empty());
    // The sets' poses were not touched in between, so unpacking must give back exactly the planes
    // that went in.
    EXPECT_EQ(v.planes, before.planes);
    EXPECT_EQ(v.spheres.at(5).center, s.center);

    const auto error = ambula_test::captureInternalError([&] { v.packSetsOfTargets({{{TargetType::Plane, {7}}}}); });
    EXPECT_EQ(error.getDesc().toUtf8(), "All referenced target ids must exist. Missing: 7");
    EXPECT_EQ(error.getFile().toUtf8(), "BundlerVariables");
}

TEST(BundlerVariablesCache, EntriesAndLookupsOfAnUnpackedTrajectory) {
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 3.0, 1.0), AnchorSections(), 1.0);
    const BundlerVariablesCache cache(v);
    // Four nodes make three intervals, one for each neighbouring pair.
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.getPoseInterpolationCache(ticks(0.5))->nodeStart, 0);
    // A time exactly on a node belongs to the interval that starts there, not to the one that ends
    // there.
    EXPECT_EQ(cache.getPoseInterpolationCache(ticks(1.0))->nodeStart, ticks(1.0));
    // Times from the start of the last interval on get no entry, although that interval is counted
    // in the size. Callers need another way to the pose when the result is null.
    for (double s : {2.0, 2.5, 3.0, -1.0}) EXPECT_EQ(cache.getPoseInterpolationCache(ticks(s)), nullptr) << s;

    // A single node has no neighbour to interpolate to, so the cache stays empty and a lookup
    // gives null.
    BundlerVariables single(ambula_test::makeTrajectoryData(0.0, 0.0, 1.0), AnchorSections(), 1.0);
    const BundlerVariablesCache empty(single);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.getPoseInterpolationCache(0), nullptr);
}

TEST(BundlerVariablesCache, EveryEntryAgreesWithTheInterpolationVariables) {
    std::mt19937 rng(7);
    BundlerVariables unpacked(ambula_test::makeTrajectoryData(0.0, 12.0, 0.5), ambula_test::makeAnchors({{4.2, 6.1}}),
                              0.5);
    BundlerVariables packed = unpacked;
    // Loop-closing times on node times and between them; one interval holds a single node.
    packed.packLoopClosingNodes({0, ticks(3.0), ticks(3.25), ticks(3.5), ticks(7.7), ticks(9.0)});
    // Moving the loop-closing poses makes the packed trajectory differ from the original, so an
    // error in combining them with the stored node poses shows up. It has to happen before the
    // cache is built.
    for (auto& entry : packed.loopClosingNodes) entry.second.pose = ambula_test::randomPose(rng, 0.05);

    for (BundlerVariables* v : {&unpacked, &packed}) {
        const BundlerVariablesCache cache(*v);
        int served = 0;
        for (long long t : probeTimes(0.0, 12.0, 0.05)) {
            const auto iv = v->getInterpolationVariables(t);
            if (!iv.valid) continue;
            // The cache is asked with the rescaled interpolation time. With the raw time t the
            // poses next to the stop would not match.
            const auto* interval = cache.getPoseInterpolationCache(iv.time);
            if (interval == nullptr) continue;
            ++served;
            EXPECT_LT(ambula_test::poseDistance(poseThrough(*interval, iv.time), poseThrough(iv)), 1e-12)
                << (v == &packed ? "packed " : "unpacked ") << t;
        }
        // Invalid lookups and null entries are skipped above, so this demands that more than 150
        // of the 241 probes were really compared.
        EXPECT_GT(served, 150);
    }
}

TEST(BundlerVariablesCache, RefreshesOnlyAtANewEvaluationPoint) {
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 3.0, 1.0), AnchorSections(), 1.0);
    BundlerVariablesCache cache(v);
    const long long t = ticks(0.5);
    // Held by value, so it keeps the old pose when the cache is refreshed later.
    const TrafoT<double> before = poseThrough(*cache.getPoseInterpolationCache(t), t);
    v.nodes.at(ticks(1.0)).translation += Eigen::Vector3d(2, 0, 0);
    // The arguments follow Ceres: whether Jacobians are wanted, then whether the evaluation point
    // is new. Asking for Jacobians at the old point must not refresh the cache, so the moved node
    // stays unseen.
    cache.getUpdateCallback()->PrepareForEvaluation(true, false);
    EXPECT_TRUE(ambula_test::samePose(poseThrough(*cache.getPoseInterpolationCache(t), t), before));
    cache.getUpdateCallback()->PrepareForEvaluation(false, true);
    // At 0.5, half-way between the nodes at 0 and 1, the pose follows half of the second node's
    // shift of 2 in x, which is 1.0.
    EXPECT_NEAR(poseThrough(*cache.getPoseInterpolationCache(t), t).translation.x(), before.translation.x() + 1.0,
                1e-12);
}

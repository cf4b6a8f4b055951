/*
 * Checks the terms that bind measured points to planes and spheres, a plane's angle to a shared
 * plane and a sphere's centre to a reference point. Tests build stop-and-go variables, add targets
 * both free and inside a posed set, create terms through CostFunctionCreation and evaluate them
 * through AddedTerm. Expected values come from a separate route: hand numbers, world distances
 * based on platformPoseAt, numeric derivatives, full dual numbers or the evaluation without a
 * cache. A term holds only ids and a time and looks up its blocks when it is added, so one term
 * can be evaluated on several sets of variables. The number of blocks reveals which variant was
 * chosen.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>

#include "BundlerTestSupport.h"
#include "CostFunctionTestSupport.h"
#include "GeometryTestSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/BundlerVariables.h"
#include "ambula/bundler/BundlerVariablesCache.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/foundation/Time.h"
#include "bundler/InternalCostFunctionCreation.h"
#include "bundler/PointResiduals.h"

using namespace Ux::Ambula;
using ambula_test::AddedTerm;
using ambula_test::ticks;

namespace {

constexpr int kFreeId = 1;    // a free plane and a free sphere
// Differs from kFreeId because a free target hides a set's target of the same id. Planes and
// spheres are looked up separately, so one number serves both kinds.
constexpr int kMemberId = 2;  // a plane and a sphere of the set kSetId
constexpr int kSetId = 10;
constexpr int kSharedId = 5;  // a shared plane
// Not 1, so a residual that lacks the factor, or has it twice, is noticed.
constexpr double kWeight = 2.5;

using PoseFunction = std::function<TrafoT<double>(double)>;

// Ignores the time: with every node at the origin, a measured point is its own world point as long
// as the device transform is the identity too.
TrafoT<double> identityPose(double) { return TrafoT<double>(); }

// Nodes at 0, 1, 2.75, 4, 5 and 6 s; the node at 2.75 s represents the stop from 2 s to 3.5 s.
BundlerVariables stopAndGo(const PoseFunction& poseAt = ambula_test::curvedPose) {
    // The regular nodes at 2 and 3 s fall inside the stop and give way to one at its middle, (2 +
    // 3.5) / 2 = 2.75 s.
    return BundlerVariables(ambula_test::makeTrajectoryData(0.0, 6.0, 1.0, poseAt),
                            ambula_test::makeAnchors({{2.0, 3.5}}), 1.0);
}

SphereParameters<double> sphere(const Eigen::Vector3d& centre, double radius) {
    SphereParameters<double> s;
    s.center = centre;
    s.radius = radius;
    return s;
}

// The same plane and sphere free (kFreeId) and in a set (kMemberId) with the given pose.
void addTargets(BundlerVariables& v, const Eigen::Vector4d& plane, const SphereParameters<double>& s,
                const TrafoT<double>& setPose = TrafoT<double>()) {
    v.planes[kFreeId] = plane;
    v.spheres[kFreeId] = s;
    SetOfTargets targets;
    targets.addTarget(kMemberId, plane);
    targets.addTarget(kMemberId, s);
    // The pose moves only the set's copies. With the default pose they coincide in the world with
    // the free ones, so both must give equal residuals.
    v.setsOfTargets[kSetId] = BundlerVariables::SetOfTargetsWithPose{targets, setPose};
}

// Packs the stop-and-go nodes into loop-closing nodes at 0, 4 and 6 s and moves their
// corrections a little, as a solve would.
BundlerVariables packed(const BundlerVariables& unpacked, std::mt19937& rng) {
    // Works on a copy, so the caller can go on using the unpacked variables beside the packed
    // ones.
    BundlerVariables v = unpacked;
    // Only the first two times are named; the closing node at the end of the trajectory, 6 s,
    // comes from the packing itself.
    v.packLoopClosingNodes({0, ticks(4.0)});
    for (auto& lc : v.loopClosingNodes) lc.second.pose = ambula_test::randomPose(rng, 0.2);
    return v;
}

// Creating a term looks nothing up, so an unknown id or a time outside the trajectory passes here
// and takes effect only when the blocks are collected.
std::unique_ptr<BundlerCostFunction> pointTerm(bool onSphere, int id, double seconds,
                                               const std::vector<Eigen::Vector3d>& points,
                                               Device device = Device::Quibo) {
    if (onSphere) return CostFunctionCreation::pointsToSphere(device, points, ticks(seconds), id, kWeight, nullptr);
    return CostFunctionCreation::pointsOnPlane(device, points, ticks(seconds), id, kWeight, nullptr);
}

// The platform pose at t of unpacked variables: the representing node inside a stop, else
// the interpolation of the nodes around t (the last node at its own time). Next to a stop
// the platform moves only outside it: from the stop's end, or up to its start.
TrafoT<double> platformPoseAt(const BundlerVariables& v, long long t) {
    if (const auto* section = v.findAnchorSection(t)) return v.nodes.at(section->representingTime);
    // Since upper_bound looks strictly after t, a time on an inner node makes that node the lower
    // one, with fraction 0.
    const auto upper = v.nodes.upper_bound(t);
    if (upper == v.nodes.end()) return v.nodes.rbegin()->second;
    // Needs t at or after the first node, because there is nothing before begin() to step back to.
    const auto lower = std::prev(upper);
    long long from = lower->first, to = upper->first;
    // A node that represents a stop lends the interval the stop's edge instead of its own time.
    // For 1.5 s the nodes are 1 and 2.75 s, but the motion ends at 2 s, so the fraction is 0.5 and
    // not 0.5 / 1.75 = 0.29. After the stop the interval likewise starts at 3.5 s.
    if (const TimeWindow after = v.getAnchorSection(from); after.end != Ux::Ambula::kNoTime) from = after.end;
    if (const TimeWindow before = v.getAnchorSection(to); before.start != Ux::Ambula::kNoTime) to = before.start;
    return lower->second.interpolate(upper->second, TimeConversion::getInterpolationFraction(from, to, t));
}

// Translation first, then the four rotation coefficients: the order in which terms list a pose,
// which matters because block lists are compared element by element. The pointers lead into the
// given pose and are valid only while it lives.
std::vector<double*> poseBlocks(TrafoT<double>& pose) {
    return {pose.translation.data(), pose.rotation.coeffs().data()};
}

std::vector<double*> concat(std::initializer_list<std::vector<double*>> parts) {
    std::vector<double*> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace

TEST(PointResiduals, TermsRecordTheirTimesDeviceAndTarget) {
    const std::vector<Eigen::Vector3d> points{Eigen::Vector3d(1, 2, 3)};
    struct Case {
        const char* name;
        std::unique_ptr<BundlerCostFunction> term;
        std::set<long long> times;
        Device device;
        TargetType type;
        int id;
    };
    // The plane angle belongs to no moment and has no times, whereas the sphere reference records
    // the single time -1. Both report no device and no target, although the latter is created with
    // a device and a sphere id.
    Case cases[] = {
        {"points on plane",
         CostFunctionCreation::pointsOnPlane(Device::Hokuyo, points, 42, 7, 1.0, nullptr),
         {42},
         Device::Hokuyo,
         TargetType::Plane,
         7},
        {"points to sphere",
         CostFunctionCreation::pointsToSphere(Device::Quibo, points, 42, 8, 1.0, nullptr),
         {42},
         Device::Quibo,
         TargetType::Sphere,
         8},
        {"plane angle",
         CostFunctionCreation::planeToPlaneAngle(3, 4, 0.0, 1.0, nullptr),
         {},
         Device::None,
         TargetType::None,
         -1},
        {"sphere reference",
         CostFunctionCreation::sphereToExternalReference(Device::ExternalReference, 8, Eigen::Vector3d::Zero(), 1.0,
                                                         nullptr),
         {-1},
         Device::None,
         TargetType::None,
         -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.term->getTimes(), c.times) << c.name;
        EXPECT_EQ(c.term->getDevice(), c.device) << c.name;
        EXPECT_EQ(c.term->getTargetType(), c.type) << c.name;
        EXPECT_EQ(c.term->getTargetId(), c.id) << c.name;
    }
}

TEST(PointResiduals, HandValuesOnIdentityPoses) {
    BundlerVariables v = stopAndGo(identityPose);
    // A plane is stored as normal and distance, so this is z = 2: the first plane point lies on it
    // and the second 1 above. The sphere point is 3 from the centre and thus 3 - 1 = 2 outside the
    // unit sphere.
    addTargets(v, Eigen::Vector4d(0, 0, 1, 2), sphere(Eigen::Vector3d::Zero(), 1.0));
    const std::vector<Eigen::Vector3d> planePoints{Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(1, 1, 3)};
    const std::vector<Eigen::Vector3d> spherePoints{Eigen::Vector3d(0, 0, 3)};
    struct Case {
        const char* name;
        bool onSphere;
        int id;
        double seconds;
        // A free plane is one block, a free sphere two (centre and radius), and a target of a set
        // is represented by the two blocks of the set's pose. The device pose adds two and each
        // node pose two more: a free plane has 1 + 2 + 4 = 7 between nodes and 1 + 2 + 2 = 5 at a
        // single node.
        std::size_t blocks;  // tells the variant apart
    };
    const Case cases[] = {
        {"free plane between nodes", false, kFreeId, 1.5, 7},
        {"free plane in the stop", false, kFreeId, 3.0, 5},
        {"plane of a set between nodes", false, kMemberId, 4.5, 8},
        {"plane of a set at the last node", false, kMemberId, 6.0, 6},
        {"free sphere between nodes", true, kFreeId, 1.5, 8},
        {"free sphere in the stop", true, kFreeId, 3.0, 6},
        {"sphere of a set between nodes", true, kMemberId, 4.5, 8},
        {"sphere of a set in the stop", true, kMemberId, 3.0, 6},
    };
    for (const auto& c : cases) {
        // The hand values leave no room for a device offset, so Hokuyo is passed in place of the
        // helper's default device.
        const auto term =
            pointTerm(c.onSphere, c.id, c.seconds, c.onSphere ? spherePoints : planePoints, Device::Hokuyo);
        const AddedTerm added(*term, v);
        ASSERT_TRUE(added.added()) << c.name;
        EXPECT_EQ(added.blocks().size(), c.blocks) << c.name;
        const std::vector<double> expected = c.onSphere ? std::vector<double>{2.0} : std::vector<double>{0.0, 1.0};
        const std::vector<double> weighted = added.residuals();
        // This route returns plain distances without the weight: a point 1 above the plane gives
        // 1.0 here and 2.5 through the problem.
        const std::vector<double> unweighted = term->getResiduals(v, nullptr, nullptr);
        ASSERT_EQ(weighted.size(), expected.size()) << c.name;
        ASSERT_EQ(unweighted.size(), expected.size()) << c.name;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(weighted[i], kWeight * expected[i], 1e-12) << c.name << " " << i;
            EXPECT_NEAR(unweighted[i], expected[i], 1e-12) << c.name << " " << i;
        }
    }
}

TEST(PointResiduals, PlaneAngleAndSphereReferenceHandValues) {
    BundlerVariables v = stopAndGo(identityPose);
    // The turn takes (x, y, z) to (x, -z, y) and the lift follows, so the centre (1, 2, 1) goes to
    // (1, -1, 2) and then to (1, -1, 3).
    const TrafoT<double> quarterTurnAboutX(
        Eigen::Vector3d(0, 0, 1), Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX())), true);
    addTargets(v, Eigen::Vector4d(0, 0, 1, 2), sphere(Eigen::Vector3d(1, 2, 2), 0.5));
    // The distance is 0 here and 2 or 4 in the other planes; only normals enter the angle, so
    // these offsets must not affect the result.
    v.sharedPlanes[kSharedId] = Eigen::Vector4d(0, 0, 1, 0);
    v.planes[3] = Eigen::Vector4d(1, 0, 0, 4);
    // A second set, turned a quarter about x and lifted by 1: its plane's normal becomes
    // (0, -1, 0) and its sphere's centre (1, 2, 1) comes to (1, -1, 3).
    SetOfTargets turned;
    turned.addTarget(4, Eigen::Vector4d(0, 0, 1, 2));
    turned.addTarget(4, sphere(Eigen::Vector3d(1, 2, 1), 0.5));
    v.setsOfTargets[11] = BundlerVariables::SetOfTargetsWithPose{turned, quarterTurnAboutX};

    struct AngleCase {
        const char* name;
        int planeId;
        double expected;
    };
    // The residual is the weight times the product of the two normals minus the cosine of the
    // requested angle. For angle 0, equal normals give 1 - 1 = 0 and perpendicular ones 2.5 * (0 -
    // 1) = -2.5.
    const AngleCase angles[] = {{"equal normals", kFreeId, 0.0},
                                {"perpendicular normals", 3, -kWeight},
                                {"plane of a set", kMemberId, 0.0},
                                {"plane of a turned set", 4, -kWeight}};
    for (const auto& c : angles) {
        const auto term = CostFunctionCreation::planeToPlaneAngle(kSharedId, c.planeId, 0.0, kWeight, nullptr);
        const AddedTerm added(*term, v);
        ASSERT_TRUE(added.added()) << c.name;
        EXPECT_NEAR(added.residuals().at(0), c.expected, 1e-12) << c.name;
    }
    // The requested angle enters as its cosine.
    const auto right = CostFunctionCreation::planeToPlaneAngle(kSharedId, 3, M_PI / 2, kWeight, nullptr);
    // The normals of the shared plane and plane 3 have product 0, and cos(pi / 2) is 0 as well, up
    // to rounding.
    EXPECT_NEAR(AddedTerm(*right, v).residuals().at(0), 0.0, 1e-12);

    struct ReferenceCase {
        const char* name;
        int sphereId;
        Eigen::Vector3d reference;
    };
    // Each reference lies 1 above its sphere's world centre. The residual is reference minus
    // centre, so only the third component is left, with a positive sign; the radius of 0.5 plays
    // no part.
    const ReferenceCase references[] = {{"free sphere", kFreeId, Eigen::Vector3d(1, 2, 3)},
                                        {"sphere of a set", kMemberId, Eigen::Vector3d(1, 2, 3)},
                                        {"sphere of a turned set", 4, Eigen::Vector3d(1, -1, 4)}};
    for (const auto& c : references) {
        const auto term = CostFunctionCreation::sphereToExternalReference(Device::ExternalReference, c.sphereId,
                                                                          c.reference, kWeight, nullptr);
        const AddedTerm added(*term, v);
        ASSERT_TRUE(added.added()) << c.name;
        const std::vector<double> r = added.residuals();
        ASSERT_EQ(r.size(), 3u) << c.name;
        EXPECT_NEAR(r[0], 0.0, 1e-12) << c.name;
        EXPECT_NEAR(r[1], 0.0, 1e-12) << c.name;
        EXPECT_NEAR(r[2], kWeight, 1e-12) << c.name;
    }
    // The reference point is given in the device's frame.
    v.deviceTrafos[Device::ExternalReference].translation = Eigen::Vector3d(0, 0, -1);
    const auto shifted = CostFunctionCreation::sphereToExternalReference(Device::ExternalReference, kFreeId,
                                                                         Eigen::Vector3d(1, 2, 3), kWeight, nullptr);
    EXPECT_NEAR(AddedTerm(*shifted, v).residuals().at(2), 0.0, 1e-12);
}

// Every point variant, on unpacked and on packed variables with moved corrections: the
// residual is the distance of the measured point, carried by the device transform and the
// platform pose at its time into the world, to the target there.
TEST(PointResiduals, ResidualsAreTheWorldDistancesOfTheMeasuredPoints) {
    std::mt19937 rng(11);
    BundlerVariables unpacked = stopAndGo();
    // The normal has unit length, 0.36^2 + 0.48^2 + 0.8^2 = 1, so the plane formula yields a true
    // distance. The random set pose separates the set's targets from the free ones.
    addTargets(unpacked, Eigen::Vector4d(0.36, 0.48, 0.8, 1.5), sphere(Eigen::Vector3d(2, 1, 0.5), 0.7),
               ambula_test::randomPose(rng, 1.0));
    BundlerVariables packedVariables = packed(unpacked, rng);
    BundlerVariables packedUnpacked = packedVariables;  // where the packed terms should see the platform
    // Unpacking works the moved corrections into the ordinary nodes, the only form that
    // platformPoseAt can read.
    packedUnpacked.unpackLoopClosingNodes();

    const std::vector<Eigen::Vector3d> points{ambula_test::randomVector(rng), ambula_test::randomVector(rng),
                                              ambula_test::randomVector(rng)};
    // Covers times between nodes, just before the stop, inside it, on the loop-closing node at 4
    // s, and at the last node, where there is no upper neighbour.
    const double times[] = {0.4, 1.5, 3.0, 4.0, 4.7, 5.5, 6.0};
    struct Mode {
        const char* name;
        BundlerVariables* variables;
        const BundlerVariables* reference;
    };
    const Mode modes[] = {{"unpacked", &unpacked, &unpacked}, {"packed", &packedVariables, &packedUnpacked}};
    for (const auto& mode : modes) {
        BundlerVariables& v = *mode.variables;
        for (const double seconds : times) {
            // Points go through the device transform first and the platform pose second. Quibo
            // must match the default device of pointTerm.
            const TrafoT<double> pose =
                platformPoseAt(*mode.reference, ticks(seconds)) * v.deviceTrafos.at(Device::Quibo);
            for (const bool onSphere : {false, true}) {
                for (const int id : {kFreeId, kMemberId}) {
                    const auto term = pointTerm(onSphere, id, seconds, points);
                    const AddedTerm added(*term, v);
                    ASSERT_TRUE(added.added()) << mode.name << " " << seconds;
                    const std::vector<double> r = added.residuals();
                    ASSERT_EQ(r.size(), points.size());
                    const auto& set = v.setsOfTargets.at(kSetId);
                    for (std::size_t i = 0; i < points.size(); ++i) {
                        const Eigen::Vector3d x = pose * points[i];
                        double expected;
                        if (onSphere) {
                            // The set stores its sphere in its own frame, so the centre still has
                            // to be carried through the set's pose on the next step; the radius is
                            // unaffected by a rigid motion.
                            const SphereParameters<double>& s =
                                id == kFreeId ? v.spheres.at(id) : set.targets.spheres.getSphere(id);
                            const Eigen::Vector3d c = id == kFreeId ? s.center : Eigen::Vector3d(set.pose * s.center);
                            expected = (x - c).norm() - s.radius;
                        } else {
                            // In contrast to the sphere above, getPlane already delivers a set's
                            // plane in the world, so no set pose is applied here.
                            const Eigen::Vector4d plane = v.getPlane(id);
                            expected = plane.head<3>().dot(x) - plane[3];
                        }
                        EXPECT_NEAR(r[i], kWeight * expected, 1e-9)
                            << mode.name << " t " << seconds << (onSphere ? " sphere " : " plane ") << id;
                    }
                }
            }
        }
    }
}

TEST(PointResiduals, EveryVariantHasFittingBlocksAndTrueJacobians) {
    std::mt19937 rng(5);
    BundlerVariables unpacked = stopAndGo();
    addTargets(unpacked, Eigen::Vector4d(0.36, 0.48, 0.8, 1.5), sphere(Eigen::Vector3d(2, 1, 0.5), 0.7),
               ambula_test::randomPose(rng, 1.0));
    // A unit normal that is not parallel to the free plane's, so the angle residual has a slope to
    // compare; at equal normals the cosine is flat.
    unpacked.sharedPlanes[kSharedId] = Eigen::Vector4d(0.6, 0.0, 0.8, 0.0);
    BundlerVariables packedVariables = packed(unpacked, rng);
    const std::vector<Eigen::Vector3d> points{ambula_test::randomVector(rng), ambula_test::randomVector(rng)};
    const Eigen::Vector3d reference = ambula_test::randomVector(rng);

    struct Case {
        const char* name;
        BundlerVariables* variables;
        // A factory instead of a finished term, so each term is created only when its case runs.
        std::function<std::unique_ptr<BundlerCostFunction>()> make;
        std::size_t blocks;
    };
    const auto point = [&points](bool onSphere, int id, double seconds) {
        // Captures by value, because onSphere, id and seconds are parameters that are gone by the
        // time the closure runs.
        return [=] { return pointTerm(onSphere, id, seconds, points); };
    };
    // Packing changes which times count as stationary. Unpacked, 3.0 s lies in the stop and uses
    // one node; packed, it lies between the loop-closing nodes at 0 and 4 s and uses both, hence
    // the 8 blocks for the free sphere at that time. The last node at 6.0 s stands alone in either
    // form.
    const Case cases[] = {
        {"free plane, interpolated", &unpacked, point(false, kFreeId, 1.5), 7},
        {"free plane, stationary", &unpacked, point(false, kFreeId, 3.0), 5},
        {"plane of a set, interpolated, packed", &packedVariables, point(false, kMemberId, 4.7), 8},
        {"plane of a set, stationary, packed", &packedVariables, point(false, kMemberId, 6.0), 6},
        {"free sphere, interpolated, packed", &packedVariables, point(true, kFreeId, 3.0), 8},
        {"free sphere, stationary", &unpacked, point(true, kFreeId, 6.0), 6},
        {"sphere of a set, interpolated", &unpacked, point(true, kMemberId, 0.3), 8},
        {"sphere of a set, stationary", &unpacked, point(true, kMemberId, 2.2), 6},
        {"plane angle", &unpacked,
         [] { return CostFunctionCreation::planeToPlaneAngle(kSharedId, kFreeId, 0.3, kWeight, nullptr); }, 2},
        {"plane angle, plane of a set", &unpacked,
         [] { return CostFunctionCreation::planeToPlaneAngle(kSharedId, kMemberId, 0.3, kWeight, nullptr); }, 3},
        {"sphere reference", &unpacked,
         [&] {
             return CostFunctionCreation::sphereToExternalReference(Device::Quibo, kFreeId, reference, kWeight,
                                                                    nullptr);
         },
         3},
        {"sphere reference, sphere of a set", &unpacked,
         [&] {
             return CostFunctionCreation::sphereToExternalReference(Device::Quibo, kMemberId, reference, kWeight,
                                                                    nullptr);
         },
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto term = c.make();
        const AddedTerm added(*term, *c.variables);
        ASSERT_TRUE(added.added());
        EXPECT_EQ(added.blocks().size(), c.blocks);
        ambula_test::expectBlocksFitCost(added, *c.variables);
        // Central to any change of a formula: the residual tests would pass with a wrong
        // derivative, and only a comparison of this kind exposes it.
        ambula_test::expectJacobiansMatchNumeric(added.cost(), added.blocks(), 1e-6);
    }
}

// The cached interval replaces the interpolation through dual numbers: residuals and
// Jacobians must agree, which ties the interval's derivatives to the right slots.
TEST(PointResiduals, TheCachedIntervalGivesTheSameResidualsAndJacobians) {
    std::mt19937 rng(23);
    // Each node gets an unrelated random pose, so neighbouring nodes differ by large turns and the
    // interpolation is far from linear. The generator is captured by reference, so the draws after
    // this line continue the same sequence.
    BundlerVariables unpacked = stopAndGo([&rng](double) { return ambula_test::randomPose(rng, 3.0); });
    addTargets(unpacked, Eigen::Vector4d(0.36, 0.48, 0.8, 1.5), sphere(Eigen::Vector3d(2, 1, 0.5), 0.7),
               ambula_test::randomPose(rng, 1.0));
    BundlerVariables packedVariables = packed(unpacked, rng);
    BundlerVariables justPacked = unpacked;  // identity corrections, as a solve starts
    justPacked.packLoopClosingNodes({0, ticks(4.0)});
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < 4; ++i) points.push_back(ambula_test::randomVector(rng, 5.0));

    for (BundlerVariables* v : {&unpacked, &packedVariables, &justPacked}) {
        // Built from the values v holds at this moment; it does not follow later changes of the
        // poses, which the check at the end of the loop makes use of.
        const BundlerVariablesCache cache(*v);
        int cached = 0;
        for (int trial = 0; trial < 40; ++trial) {
            // The range reaches half a second past both ends, so some trials fall outside the
            // trajectory. There both ways must leave the term out.
            const double seconds = ambula_test::uniform(rng, -0.5, 6.5);
            for (const int id : {kFreeId, kMemberId}) {
                const auto term = pointTerm(false, id, seconds, points);
                const AddedTerm plain(*term, *v);
                const AddedTerm withCache(*term, *v, &cache);
                ASSERT_EQ(plain.added(), withCache.added());
                if (!plain.added()) continue;
                SCOPED_TRACE(testing::Message() << "t " << seconds << " plane " << id);
                ambula_test::expectSameEvaluation(withCache.evaluate(), plain.evaluate(), 1e-12);

                // Where the interval serves, the border blocks are not read for the value.
                const auto iv = v->getInterpolationVariables(ticks(seconds));
                // Seven blocks for a free plane and eight for a plane of a set mean that two node
                // poses are involved; a stationary term has two fewer and needs no interval.
                const bool interpolated = plain.blocks().size() == (id == kFreeId ? 7u : 8u);
                if (!interpolated || !cache.getPoseInterpolationCache(iv.time)) continue;
                ++cached;
                const std::vector<double> before = withCache.residuals();
                // Writes straight into the blocks the term was given. Without the cache this shift
                // of 1 would move the interpolated pose and with it the distances.
                iv.lower.pose->translation.x() += 1.0;
                iv.upper.pose->translation.y() += 1.0;
                const std::vector<double> after = withCache.residuals();
                // Puts the poses back, since the cache and the remaining trials rely on the values
                // from which it was built.
                iv.lower.pose->translation.x() -= 1.0;
                iv.upper.pose->translation.y() -= 1.0;
                // Exact equality is intended: the shifted blocks must not be read at all, so not
                // even rounding may differ.
                EXPECT_EQ(before, after);
            }
        }
        // Ensures that the check above really ran often enough and was not skipped by the continue
        // statements; 40 trials with two planes allow at most 80.
        EXPECT_GT(cached, 20);
    }
}

// Random dual numbers whose derivative parts lie in slots [first, first + size), as the
// cached plane terms' do by groups (plane or set pose, device, node pose).
template <class Jet>
Jet randomJet(std::mt19937& rng, double value, int first, int size) {
    // Starts with all derivative parts at zero, so the slots outside the given range stay zero.
    Jet j(value);
    for (int k = first; k < first + size; ++k) j.v[k] = ambula_test::uniform(rng, -2.0, 2.0);
    return j;
}

template <class Jet>
TrafoT<Jet> randomJetPose(std::mt19937& rng, int first, int size) {
    TrafoT<Jet> pose;
    // Not of unit length: the hand derivatives must follow the formulas as polynomials.
    const double scale = ambula_test::uniform(rng, 0.7, 1.3);
    const Eigen::Quaterniond q = ambula_test::randomRotation(rng);
    for (int i = 0; i < 4; ++i) pose.rotation.coeffs()[i] = randomJet<Jet>(rng, scale * q.coeffs()[i], first, size);
    const Eigen::Vector3d t = ambula_test::randomVector(rng, 3.0);
    for (int i = 0; i < 3; ++i) pose.translation[i] = randomJet<Jet>(rng, t[i], first, size);
    return pose;
}

// The hand-differentiated composition of the cached plane terms against the same distances
// differentiated in full dual numbers, on random values and derivative parts.
template <int planeSlots>
void expectComposedPlaneDistancesMatchDualNumbers(std::mt19937& rng) {
    using Jet = ceres::Jet<double, planeSlots + 21>;
    for (int trial = 0; trial < 200; ++trial) {
        // The slots are split into plane or set pose, device pose and node pose, without overlap.
        // For planeSlots = 4 these are 0 to 3, 4 to 10 and 11 to 24; the composed version relies
        // on this layout.
        point_residuals::Vector4<Jet> plane;
        // Not normalised either, so a derivation that silently assumes a unit normal would differ
        // from the full one.
        const Eigen::Vector3d n = ambula_test::randomVector(rng, 1.0);
        for (int i = 0; i < 3; ++i) plane[i] = randomJet<Jet>(rng, n[i], 0, planeSlots);
        plane[3] = randomJet<Jet>(rng, ambula_test::uniform(rng, -3.0, 3.0), 0, planeSlots);
        const TrafoT<Jet> device = randomJetPose<Jet>(rng, planeSlots, 7);
        const TrafoT<Jet> node = randomJetPose<Jet>(rng, planeSlots + 7, 14);  // both border blocks
        std::vector<Eigen::Vector3d> points;
        // Cycles through 1 to 7 points, so the functions are tried with single points as well as
        // with odd and even counts.
        const int count = 1 + trial % 7;
        for (int i = 0; i < count; ++i) points.push_back(ambula_test::randomVector(rng, 5.0));
        const double weight = ambula_test::uniform(rng, 0.1, 3.0);

        // Both functions write one entry per point through a bare pointer, so the vectors must
        // have their full size beforehand.
        std::vector<Jet> full(points.size()), composed(points.size());
        // The reference multiplies the poses in dual numbers first and then measures, which
        // carries every slot through every product. The composed version receives node and device
        // separately and has to reach the same derivatives.
        point_residuals::planeDistances(plane, node * device, points, weight, full.data());
        point_residuals::composedPlaneDistances<planeSlots>(plane, node, device, points, weight, composed.data());
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_NEAR(composed[i].a, full[i].a, 1e-12) << "trial " << trial << " point " << i;
            for (int k = 0; k < Jet::DIMENSION; ++k)
                EXPECT_NEAR(composed[i].v[k], full[i].v[k], 1e-12)
                    << "trial " << trial << " point " << i << " slot " << k;
        }
    }
}

TEST(PointResiduals, HandDifferentiatedCompositionMatchesFullDualNumbers) {
    std::mt19937 rng(31);
    expectComposedPlaneDistancesMatchDualNumbers<4>(rng);  // free plane: 25 slots
    expectComposedPlaneDistancesMatchDualNumbers<7>(rng);  // plane of a set: 28 slots
}

TEST(PointResiduals, PackedWithIdentityCorrectionsEqualsUnpacked) {
    BundlerVariables unpacked = stopAndGo();
    addTargets(unpacked, Eigen::Vector4d(0.36, 0.48, 0.8, 1.5), sphere(Eigen::Vector3d(2, 1, 0.5), 0.7));
    BundlerVariables packedVariables = unpacked;
    // Packing alone creates identity corrections, so the platform poses are unchanged and a
    // difference could only come from the packed evaluation path.
    packedVariables.packLoopClosingNodes({0, ticks(4.0)});
    const std::vector<Eigen::Vector3d> points{Eigen::Vector3d(1, -2, 0.5), Eigen::Vector3d(-0.3, 0.2, 4)};
    for (const double seconds : {0.4, 1.5, 3.0, 4.0, 4.7, 5.5, 6.0})
        for (const bool onSphere : {false, true})
            for (const int id : {kFreeId, kMemberId}) {
                // A single term serves both sets of variables; it finds the blocks anew each time
                // it is added.
                const auto term = pointTerm(onSphere, id, seconds, points);
                const std::vector<double> a = AddedTerm(*term, unpacked).residuals();
                const std::vector<double> b = AddedTerm(*term, packedVariables).residuals();
                ASSERT_EQ(a.size(), b.size());
                for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << seconds;
            }
}

TEST(PointResiduals, PlacementByTime) {
    BundlerVariables v = stopAndGo();
    addTargets(v, Eigen::Vector4d(0, 0, 1, 2), sphere(Eigen::Vector3d::Zero(), 1.0));
    const std::vector<Eigen::Vector3d> points{Eigen::Vector3d(1, 2, 3)};
    // The expected order is target, device translation, device rotation and then the node poses
    // from early to late. The comparison is by address, so the blocks must be those inside v and
    // not copies.
    std::vector<double*> planeAndDevice{v.planes.at(kFreeId).data()};
    for (double* b : poseBlocks(v.deviceTrafos.at(Device::Quibo))) planeAndDevice.push_back(b);
    const auto node = [&v](double seconds) { return poseBlocks(v.nodes.at(ticks(seconds))); };
    struct Case {
        const char* name;
        double seconds;
        std::vector<double*> blocks;
    };
    const Case cases[] = {
        {"inside the stop: its representing node", 3.0, concat({planeAndDevice, node(2.75)})},
        {"between nodes: both", 4.5, concat({planeAndDevice, node(4.0), node(5.0)})},
        {"on an inner node: it and the next", 4.0, concat({planeAndDevice, node(4.0), node(5.0)})},
        {"before the stop: the node before and the representing node", 1.5,
         concat({planeAndDevice, node(1.0), node(2.75)})},
        {"at the last node: it alone", 6.0, concat({planeAndDevice, node(6.0)})},
        {"after the last node: nothing", 6.5, {}},
        {"before the first node: nothing", -0.5, {}},
    };
    for (const auto& c : cases) {
        const auto term = pointTerm(false, kFreeId, c.seconds, points);
        // An empty list is the sign for a time outside the trajectory. It is no error, and
        // addToProblem then returns null and adds nothing.
        EXPECT_EQ(term->getVariables(v), c.blocks) << c.name;
        ceres::Problem problem;
        EXPECT_EQ(term->addToProblem(problem, v, nullptr) != nullptr, !c.blocks.empty()) << c.name;
        EXPECT_EQ(problem.NumResidualBlocks(), c.blocks.empty() ? 0 : 1) << c.name;
    }
}

TEST(PointResiduals, AFreeTargetWinsOverASetHoldingTheSameId) {
    BundlerVariables v = stopAndGo(identityPose);
    addTargets(v, Eigen::Vector4d(0, 0, 1, 2), sphere(Eigen::Vector3d::Zero(), 1.0));
    // The free targets get numbers unlike those of the set, distance 5 against 2 and radius 4
    // against 1, so the residual shows which was used.
    v.planes[kMemberId] = Eigen::Vector4d(0, 0, 1, 5);
    v.spheres[kMemberId] = sphere(Eigen::Vector3d::Zero(), 4.0);
    const std::vector<Eigen::Vector3d> points{Eigen::Vector3d(0, 0, 2)};
    const auto plane = pointTerm(false, kMemberId, 1.5, points, Device::Hokuyo);
    EXPECT_EQ(plane->getVariables(v).front(), v.planes.at(kMemberId).data());
    // The point at height 2 is 3 below the free plane z = 5, while the set's plane z = 2 would
    // give 0.
    EXPECT_NEAR(AddedTerm(*plane, v).residuals().at(0), kWeight * -3.0, 1e-12);
    const auto ball = pointTerm(true, kMemberId, 1.5, points, Device::Hokuyo);
    EXPECT_EQ(ball->getVariables(v).front(), v.spheres.at(kMemberId).center.data());
    // The distance 2 from the centre minus the free radius 4 is -2; the set's radius 1 would give
    // +1.
    EXPECT_NEAR(AddedTerm(*ball, v).residuals().at(0), kWeight * -2.0, 1e-12);
}

TEST(PointResiduals, MissingTargetsAndDevicesFailWhenTheBlocksAreCollected) {
    BundlerVariables v = stopAndGo();
    addTargets(v, Eigen::Vector4d(0, 0, 1, 2), sphere(Eigen::Vector3d::Zero(), 1.0));
    v.sharedPlanes[kSharedId] = Eigen::Vector4d(0, 0, 1, 0);
    const std::vector<Eigen::Vector3d> points{Eigen::Vector3d(1, 2, 3)};
    struct Case {
        const char* name;
        std::unique_ptr<BundlerCostFunction> term;  // made without complaint
        const char* message;
    };
    // Id 7 exists neither free nor in the set. At 99 s a term with a known target would simply be
    // left out, so those rows prove that the target is looked up before the time.
    Case cases[] = {
        {"plane", pointTerm(false, 7, 1.5, points), "Plane must be added before."},
        {"plane, checked before the time", pointTerm(false, 7, 99.0, points), "Plane must be added before."},
        {"sphere", pointTerm(true, 7, 1.5, points), "Sphere must be added before. SphereId: 7"},
        {"sphere, checked before the time", pointTerm(true, 7, 99.0, points),
         "Sphere must be added before. SphereId: 7"},
        {"shared plane", CostFunctionCreation::planeToPlaneAngle(6, kFreeId, 0, 1, nullptr),
         "Shared plane must be added before."},
        {"plane of an angle", CostFunctionCreation::planeToPlaneAngle(kSharedId, 7, 0, 1, nullptr),
         "Plane must be added before."},
        {"sphere of a reference",
         CostFunctionCreation::sphereToExternalReference(Device::ExternalReference, 12, Eigen::Vector3d::Zero(), 1,
                                                         nullptr),
         "Sphere must be added before. SphereId: 12"},
    };
    for (const auto& c : cases) {
        EXPECT_INTERNAL_ERROR(c.term->getVariables(v), c.message) << c.name;
        ceres::Problem problem;
        // Adding goes through the same lookup as getVariables, and it must fail before a residual
        // block has entered the problem.
        EXPECT_INTERNAL_ERROR(c.term->addToProblem(problem, v, nullptr), c.message) << c.name;
        EXPECT_EQ(problem.NumResidualBlocks(), 0) << c.name;
    }
    // Raised by the getter's call operator within the factory.
    const auto error = ambula_test::captureInternalError([&] { pointTerm(false, 7, 1.5, points)->getVariables(v); });
    EXPECT_EQ(ambula_test::utf8(error.getFile()), "BundlerCostFunctionCreation");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The rest of the lambda's name is left open.
    EXPECT_EQ(
        ambula_test::utf8(error.getFunction()).rfind("Ux::Ambula::CostFunctionCreation::pointsOnPlane::<lambda", 0), 0u)
        << ambula_test::utf8(error.getFunction());

    // Comes after the target checks, which need complete variables. From here on the targets are
    // found and only the transform is missing.
    v.deviceTrafos.erase(Device::Quibo);
    const auto withoutDevice = [&](const std::unique_ptr<BundlerCostFunction>& term) {
        try {
            term->getVariables(v);
        } catch (const std::out_of_range& e) {
            // This text belongs to the standard library and not to the bundler, so the
            // expectations below depend on the library in use.
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(withoutDevice(pointTerm(false, kFreeId, 1.5, points)), "invalid unordered_map<K, T> key");
    EXPECT_EQ(withoutDevice(pointTerm(true, kFreeId, 1.5, points)), "invalid unordered_map<K, T> key");
    EXPECT_EQ(withoutDevice(CostFunctionCreation::sphereToExternalReference(Device::Quibo, kFreeId,
                                                                            Eigen::Vector3d::Zero(), 1, nullptr)),
              "invalid unordered_map<K, T> key");
    // Outside the trajectory the device is not needed: the term is left out.
    EXPECT_TRUE(pointTerm(false, kFreeId, 99.0, points)->getVariables(v).empty());
}

TEST(PointResiduals, TermsWithoutPointsAreLeftOut) {
    BundlerVariables v = stopAndGo();
    addTargets(v, Eigen::Vector4d(0, 0, 1, 2), sphere(Eigen::Vector3d::Zero(), 1.0));
    for (const bool onSphere : {false, true}) {
        // Target and time are valid here, so the empty point list alone is the reason for leaving
        // the term out.
        const auto term = pointTerm(onSphere, kFreeId, 1.5, {});
        ceres::Problem problem;
        EXPECT_EQ(term->addToProblem(problem, v, nullptr), nullptr);
        EXPECT_EQ(problem.NumResidualBlocks(), 0);
        EXPECT_TRUE(term->getResiduals(v, nullptr, nullptr).empty());
        // A missing target is still reported.
        EXPECT_INTERNAL_ERROR(pointTerm(onSphere, 7, 1.5, {})->getVariables(v),
                              onSphere ? "Sphere must be added before. SphereId: 7" : "Plane must be added before.");
    }
}

/*
 * Exercises the containers that keep planes and spheres under integer ids, and SetOfTargets, which
 * holds one of either kind. The tests fill a set, then look at insertion, lookup errors,
 * approximate equality, moving, and the transformation of a stored plane by a pose. Plane ids and
 * sphere ids are separate, so one id can name both a plane and a sphere. A stored plane (n, d) is
 * the set of points x with n . x = d, which fixes the sign in the transformation tests. Random
 * poses come from generators with fixed seeds, so a failure repeats from run to run.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "GeometryTestSupport.h"
#include "ambula/foundation/SetOfTargets.h"

using Ux::Ambula::SetOfPlanes;
using Ux::Ambula::SetOfSpheres;
using Ux::Ambula::SetOfTargets;
using Ux::Ambula::SphereParameters;
using ambula_test::poseFrom;
using ambula_test::poseParameters;
using ambula_test::randomPose;

namespace {

// The constant flag takes part in equality: a case below sets it on one side only and expects the
// spheres to differ even at precision 100.
SphereParameters<double> sphere(double x, double y, double z, double r, bool constant = false) {
    return SphereParameters<double>{Eigen::Vector3d(x, y, z), r, constant};
}

// Returns the keys in the map's own order, unsorted, so that a test can show that two maps with
// equal content are walked differently.
template <class Map>
std::vector<int> iterationOrder(const Map& map) {
    std::vector<int> ids;
    for (const auto& entry : map) ids.push_back(entry.first);
    return ids;
}

}  // namespace

TEST(SetOfPlanes, InsertionKeepsTheFirstPlaneOfAnId) {
    SetOfPlanes set;
    set.addPlane(5, Eigen::Vector4d(0, 0, 1, 2));
    // Adding under a used id is ignored rather than overwriting. Code that wants to replace a
    // plane has to write to the map, as later tests do.
    set.addPlane(5, Eigen::Vector4d(1, 0, 0, 9));
    EXPECT_EQ(set.getPlane(5), Eigen::Vector4d(0, 0, 1, 2));
    EXPECT_EQ(set.getPlaneIds(), std::set<int>{5});
    EXPECT_TRUE(set.containsPlane(5));
    EXPECT_FALSE(set.containsPlane(4));
    // Comparing addresses shows that the getter hands out the member itself and not a copy.
    EXPECT_EQ(&set.getPlanes(), &set.planes);

    SetOfSpheres spheres;
    spheres.addSphere(3, sphere(1, 2, 3, 0.5));
    spheres.addSphere(3, sphere(0, 0, 0, 9.0));
    spheres.addSphere(-2, sphere(0, 0, 0, 1.0));
    EXPECT_EQ(spheres.getSphere(3).radius, 0.5);
    EXPECT_EQ(spheres.getSphereIds(), (std::set<int>{-2, 3}));
}

TEST(SetOfTargets, MissingIdsThrowTheUnorderedMapText) {
    SetOfTargets targets;
    targets.addTarget(1, Eigen::Vector4d(0, 0, 1, 0));
    targets.addTarget(2, sphere(0, 0, 0, 1));
    const std::string text = "invalid unordered_map<K, T> key";
    // Id 2 exists, but as a sphere, so asking for a plane of that id must fail like an unknown id.
    EXPECT_EQ(ambula_test::outOfRangeText([&] { targets.planes.getPlane(2); }), text);
    EXPECT_EQ(ambula_test::outOfRangeText([&] { targets.spheres.getSphere(1); }), text);
    EXPECT_EQ(ambula_test::outOfRangeText([&] { targets.getTransformedPlane(7, TrafoT<double>()); }), text);
    // The same lookup with an automatic differentiation scalar is a separate template
    // instantiation and has to report the same text.
    EXPECT_EQ(ambula_test::outOfRangeText([&] { targets.getTransformedPlane(7, TrafoT<ceres::Jet<double, 11>>()); }),
              text);
    // A failed lookup must not leave an entry behind, as operator[] on an unordered map would.
    EXPECT_EQ(targets.planes.planes.size(), 1u);
    EXPECT_EQ(targets.spheres.spheres.size(), 1u);
}

TEST(SetOfTargets, ContainsLooksInTheNameSpaceOfTheType) {
    SetOfTargets targets;
    targets.addTarget(4, Eigen::Vector4d(0, 0, 1, 0));
    targets.addTarget(6, sphere(0, 0, 0, 1));
    struct Case {
        TargetType type;
        int id;
        bool expected;
    };
    // Id 4 is only a plane and id 6 only a sphere, so both ids are asked for under both types.
    // None and the value cast from 7 must find nothing, although id 4 exists.
    const Case cases[] = {
        {TargetType::Plane, 4, true},           {TargetType::Plane, 6, false}, {TargetType::Sphere, 6, true},
        {TargetType::Sphere, 4, false},         {TargetType::None, 4, false},  {TargetType::None, 6, false},
        {static_cast<TargetType>(7), 4, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(targets.contains(c.type, c.id), c.expected) << static_cast<int>(c.type) << " " << c.id;
}

TEST(SetOfPlanes, ApproxComparesById) {
    const SetOfPlanes empty;
    for (double precision : {0.0, 1e-12, 1.0}) EXPECT_TRUE(empty.isApprox(SetOfPlanes(), precision));
    SetOfPlanes one;
    one.addPlane(1, Eigen::Vector4d(0, 0, 1, 2));
    EXPECT_FALSE(empty.isApprox(one, 1.0));
    EXPECT_FALSE(one.isApprox(empty, 1.0));

    // The same planes inserted in opposite orders iterate differently but are equal.
    SetOfPlanes forward, backward;
    for (int id = 0; id < 40; ++id) forward.addPlane(id, Eigen::Vector4d(0, 1, 0, id));
    for (int id = 39; id >= 0; --id) backward.addPlane(id, Eigen::Vector4d(0, 1, 0, id));
    // Guards the two checks that follow: if both maps were walked in the same order, a comparison
    // that paired entries by position would pass as well.
    ASSERT_NE(iterationOrder(forward.planes), iterationOrder(backward.planes));
    EXPECT_TRUE(forward.isApprox(backward, 0.0));
    EXPECT_TRUE(backward.isApprox(forward, 0.0));

    // Same size, different ids; same ids, one plane moved.
    SetOfPlanes otherIds = forward;
    // Plane 99 gets the coefficients that plane 7 had and the size stays 40, so nothing but the id
    // tells the two sets apart.
    otherIds.planes.erase(7);
    otherIds.addPlane(99, Eigen::Vector4d(0, 1, 0, 7));
    EXPECT_FALSE(forward.isApprox(otherIds, 1.0));
    SetOfPlanes moved = forward;
    // The planes differ by 0.01 in d and have a length of about 3.16, a relative difference of
    // about 0.0032. That lies between the two precisions tried, 0.01 and 0.001.
    moved.planes[3] = Eigen::Vector4d(0, 1, 0, 3.01);
    EXPECT_TRUE(forward.isApprox(moved, 0.01));
    EXPECT_FALSE(forward.isApprox(moved, 0.001));
    moved.planes[3][3] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(forward.isApprox(moved, 1.0));
}

TEST(SetOfSpheres, ApproxComparesCentresRelativelyAndRadiiByHalfAStep) {
    struct Case {
        SphereParameters<double> a, b;
        double precision;
        bool expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Radii match when they differ by less than half the size of the precision: 0.04 passes at 0.1
    // (half is 0.05) and at -0.1, but fails at 0.05 (half is 0.025). Centres are compared relative
    // to their length: 0.5 at a distance of 100 passes at 0.01, which allows 1, and fails at
    // 0.001, which allows 0.1.
    const Case cases[] = {
        {sphere(1, 2, 3, 1.0), sphere(1, 2, 3, 1.04), 0.1, true},
        {sphere(1, 2, 3, 1.0), sphere(1, 2, 3, 1.04), 0.05, false},
        {sphere(1, 2, 3, 1.0), sphere(1, 2, 3, 1.04), -0.1, true},
        {sphere(1, 2, 3, 1.0), sphere(1, 2, 3, 1.0, true), 100.0, false},
        {sphere(100, 0, 0, 1.0), sphere(100.5, 0, 0, 1.0), 0.01, true},
        {sphere(100, 0, 0, 1.0), sphere(100.5, 0, 0, 1.0), 0.001, false},
        // Precisions that made the old integer rounding undefined: no step admits a radius
        // difference, NaN matches nothing, huge ratios are plain inequalities.
        {sphere(1, 2, 3, 1.0), sphere(1, 2, 3, 1.0), 0.0, false},
        {sphere(1, 2, 3, 1.0), sphere(1, 2, 3, 1.0), nan, false},
        {sphere(1, 2, 3, 1e300), sphere(1, 2, 3, -1e300), 1e-300, false},
        {sphere(1, 2, 3, 1e300), sphere(1, 2, 3, 1e300), 1e-300, true},
        {sphere(1, 2, 3, nan), sphere(1, 2, 3, nan), 1.0, false},
    };
    for (const Case& c : cases) {
        SetOfSpheres a, b;
        // Both sides use id 8, so the ids agree and the sphere parameters alone decide the result.
        a.addSphere(8, c.a);
        b.addSphere(8, c.b);
        EXPECT_EQ(a.isApprox(b, c.precision), c.expected)
            << c.a.center.transpose() << " r " << c.a.radius << " vs " << c.b.center.transpose() << " r " << c.b.radius
            << " at " << c.precision;
    }

    SetOfSpheres forward, backward, empty;
    for (int id = 0; id < 40; ++id) forward.addSphere(id, sphere(id, 1, 2, 0.5));
    for (int id = 39; id >= 0; --id) backward.addSphere(id, sphere(id, 1, 2, 0.5));
    ASSERT_NE(iterationOrder(forward.spheres), iterationOrder(backward.spheres));
    // Precision 0 would not do here as it did for planes, because it rejects even equal radii. Two
    // empty sets still match at 0, as there is no radius to compare.
    EXPECT_TRUE(forward.isApprox(backward, 1e-9));
    EXPECT_TRUE(empty.isApprox(SetOfSpheres(), 0.0));
    EXPECT_FALSE(empty.isApprox(forward, 1.0));
}

TEST(SetOfTargets, ApproxNeedsPlanesAndSpheres) {
    SetOfTargets a, b;
    a.addTarget(1, Eigen::Vector4d(0, 0, 1, 1));
    b.addTarget(1, Eigen::Vector4d(0, 0, 1, 1));
    EXPECT_TRUE(a.isApprox(b, 1e-9));
    // The sphere shares id 1 with the plane without a clash. Until b gets it too, the sets differ
    // although their planes agree.
    a.addTarget(1, sphere(0, 0, 0, 1));
    EXPECT_FALSE(a.isApprox(b, 1e-9));
    b.addTarget(1, sphere(0, 0, 0, 1));
    EXPECT_TRUE(a.isApprox(b, 1e-9));
    b.planes.planes[1][3] = 2.0;
    EXPECT_FALSE(a.isApprox(b, 1e-9));
}

TEST(SetOfTargets, MoveLeavesTheSourceEmpty) {
    SetOfTargets a;
    a.addTarget(1, Eigen::Vector4d(0, 0, 1, 1));
    a.addTarget(2, sphere(0, 0, 0, 1));
    // The copy is taken before the move, as a can no longer serve as the reference afterwards.
    const SetOfTargets copy = a;
    const SetOfTargets moved = std::move(a);
    EXPECT_TRUE(moved.isApprox(copy, 1e-12));
    EXPECT_TRUE(moved.planes.containsPlane(1));
    EXPECT_TRUE(moved.spheres.containsSphere(2));
    // The standard promises only a valid, unspecified state for a moved-from object, so the empty
    // source is a rule that this test pins down.
    EXPECT_TRUE(a.planes.planes.empty());    // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(a.spheres.spheres.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SetOfTargets, TransformedPlaneExamples) {
    SetOfTargets targets;
    targets.addTarget(3, Eigen::Vector4d(0, 0, 1, 1));
    EXPECT_EQ(targets.getTransformedPlane(3, TrafoT<double>()), Eigen::Vector4d(0, 0, 1, 1));
    const TrafoT<double> up(Eigen::Vector3d(0, 0, 2), Eigen::Quaterniond::Identity(), true);
    // The normal stays as it is and d grows by n . t: 1 + (0, 0, 1) . (0, 0, 2) = 3.
    EXPECT_EQ(targets.getTransformedPlane(3, up), Eigen::Vector4d(0, 0, 1, 3));

    const Eigen::Quaterniond tilt(Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 1, 0).normalized()));
    // With the last argument false the normal is still rotated, but the offset comes out as
    // exactly 0. The rule for a valid pose, d + n' . t, would give about 5.93 here.
    const TrafoT<double> invalid(Eigen::Vector3d(4, 5, 6), tilt, false);
    const Eigen::Vector4d moved = targets.getTransformedPlane(3, invalid);
    EXPECT_TRUE(moved.head<3>().isApprox(tilt * Eigen::Vector3d(0, 0, 1), 1e-15));
    EXPECT_EQ(moved[3], 0.0);
}

// A rigid motion of the plane: points of the stored plane, moved by the pose, lie on the
// moved plane; n' = R n and d' = d + n' . t.
TEST(SetOfTargets, TransformedPlaneIsTheRigidlyMovedPlane) {
    std::mt19937 rng(41);
    for (int i = 0; i < 50; ++i) {
        // Rotating a unit axis gives a random normal of length 1, which the point construction
        // below depends on.
        const Eigen::Vector3d n = ambula_test::randomRotation(rng) * Eigen::Vector3d::UnitZ();
        const double d = ambula_test::uniform(rng, -3.0, 3.0);
        SetOfTargets targets;
        targets.addTarget(i, Eigen::Vector4d(n.x(), n.y(), n.z(), d));
        const TrafoT<double> pose = randomPose(rng);
        const Eigen::Vector4d p = targets.getTransformedPlane(i, pose);
        EXPECT_TRUE(p.head<3>().isApprox(pose.rotation * n, 1e-14));
        EXPECT_NEAR(p[3], d + p.head<3>().dot(pose.translation), 1e-12);
        // d * n lies on the plane because n . n = 1, and a step orthogonal to n does not leave it.
        const Eigen::Vector3d inPlane = d * n + n.unitOrthogonal() * ambula_test::uniform(rng, -2.0, 2.0);
        EXPECT_NEAR(p.head<3>().dot(pose * inPlane), p[3], 1e-12);
    }
}

TEST(SetOfTargets, TransformedPlaneDerivativesMatchCentralDifferences) {
    std::mt19937 rng(42);
    SetOfTargets targets;
    const Eigen::Vector3d n = Eigen::Vector3d(0.3, -0.4, 0.8).normalized();
    targets.addTarget(9, Eigen::Vector4d(n.x(), n.y(), n.z(), 1.7));
    // Generic in the scalar type, so that the same function can be evaluated with doubles and with
    // Jets. The explicit matrix type makes the lambda return a value of its own.
    const auto transformed = [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::Scalar;
        return Eigen::Matrix<T, 4, 1>(targets.getTransformedPlane<T>(9, poseFrom<T>(v, 0)));
    };
    for (int i = 0; i < 10; ++i) {
        const Eigen::Matrix<double, 7, 1> v = poseParameters(randomPose(rng));
        ambula_test::expectJetMatchesCentralDifferences<7>(transformed, v);
    }
}

/*
 * Tests ray casting and distances on shapes placed so that the expected numbers can be worked out
 * by hand, and then on random rays. A scene gives each added surface an id, and hits, planes and
 * distances refer to surfaces by it. The random tests need no known numbers: they hold the
 * hierarchy against the exhaustive search and a moved scene against the original. Time enters
 * through boxes that exist only for an interval, while platform parts are kept apart from the
 * world and have a ray function of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "sim/Presets.h"
#include "sim/Scene.h"

namespace {

using sim::Appearance;
using sim::RayHit;
using sim::Scene;
using V3 = Eigen::Vector3d;

const double kInf = std::numeric_limits<double>::infinity();

// One shape of each kind around the origin: a 10 m floor at z = 0, a sphere ahead (+x), a
// pillar behind (-x), a box to the left (+y).
struct ShapesScene {
    Scene scene;
    int floor, sphere, pillar;
    // Ids of the faces in the order -x, +x, -y, +y, -z, +z; the tests below pick faces by this
    // index.
    std::array<int, 6> box;

    ShapesScene() {
        floor = scene.addPlane(sim::Rectangle::fromCorner(V3(-5, -5, 0), V3(10, 0, 0), V3(0, 10, 0)),
                               Appearance::intensity(1000), "floor");
        sphere = scene.addSphere(sim::Sphere{V3(3, 0, 1), 0.5}, Appearance::intensity(3000));
        sim::Cylinder c;
        c.base = V3(-3, 0, 0);
        c.radius = 0.5;
        c.height = 2.0;
        pillar = scene.addPillar(c, Appearance::intensity(2000));
        sim::Box b;
        // The box spans 2.5 to 3.5 in y and 0.5 to 1.5 in z, so it floats above the floor and no
        // face coincides with it.
        b.pose = TrafoT<double>(V3(0, 3, 1), Eigen::Quaterniond::Identity(), true);
        b.halfExtents = V3(0.5, 0.5, 0.5);
        box = scene.addBox(b, Appearance::intensity(500), "box");
    }
};

TEST(Scene, FirstHitOfEveryShapeKind) {
    const ShapesScene s;
    // A miss is written as id -1, infinite distance and a zero normal. Expected normals face back
    // along the ray, so from inside the box the +y face gives -y, and from y = 3 to that face at
    // 3.5 the distance is 0.5.
    struct Case {
        const char* what;
        V3 origin, direction;
        double maxRange;
        int id;
        double distance;
        V3 normal;
    };
    const std::vector<Case> cases = {
        {"floor from above", V3(0, 0, 1), V3(0, 0, -1), 50, s.floor, 1.0, V3(0, 0, 1)},
        {"floor from below, normal against the ray", V3(0, 0, -1), V3(0, 0, 1), 50, s.floor, 1.0, V3(0, 0, -1)},
        {"sphere ahead", V3(0, 0, 1), V3(1, 0, 0), 50, s.sphere, 2.5, V3(-1, 0, 0)},
        {"sphere beyond the range", V3(0, 0, 1), V3(1, 0, 0), 2.0, -1, kInf, V3::Zero()},
        {"pillar behind", V3(0, 0, 1), V3(-1, 0, 0), 50, s.pillar, 2.5, V3(1, 0, 0)},
        {"pillar has no caps: the floor inside it", V3(-3, 0, 3), V3(0, 0, -1), 50, s.floor, 3.0, V3(0, 0, 1)},
        {"pillar ends at its height", V3(0, 0, 2.5), V3(-1, 0, 0), 50, -1, kInf, V3::Zero()},
        {"box face -y", V3(0, 0, 1), V3(0, 1, 0), 50, s.box[2], 2.5, V3(0, -1, 0)},
        {"box face +z from above", V3(0, 3, 4), V3(0, 0, -1), 50, s.box[5], 2.5, V3(0, 0, 1)},
        {"from inside the box: its far face", V3(0, 3, 1), V3(0, 1, 0), 50, s.box[3], 0.5, V3(0, -1, 0)},
        {"over the box into the void", V3(0, 0, 2.5), V3(0, 1, 0), 50, -1, kInf, V3::Zero()},
        {"floor edge is inside", V3(5, 0, 1), V3(0, 0, -1), 50, s.floor, 1.0, V3(0, 0, 1)},
        {"just beyond the floor edge", V3(5.001, 0, 1), V3(0, 0, -1), 50, -1, kInf, V3::Zero()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RayHit hit = s.scene.castRay(c.origin, c.direction.normalized(), 0.0, c.maxRange);
        EXPECT_EQ(hit.surfaceId, c.id);
        // A miss is checked for exact infinity: infinity minus infinity is not a number, so a
        // comparison with a tolerance could not judge it.
        if (c.id < 0) {
            EXPECT_FALSE(hit.hit());
            EXPECT_EQ(hit.distance, kInf);
            continue;
        }
        EXPECT_NEAR(hit.distance, c.distance, 1e-12);
        EXPECT_LT((hit.normal - c.normal).norm(), 1e-12);
    }
}

TEST(Scene, SurfacesKnowTheirGeometry) {
    const ShapesScene s;
    EXPECT_EQ(s.scene.size(), 9u);
    EXPECT_EQ(s.scene.surface(s.floor).kind, sim::SurfaceKind::Plane);
    EXPECT_EQ(s.scene.surface(s.floor).plane, Eigen::Vector4d(0, 0, 1, 0));
    // Box faces: outward normals and n.x = d on the face.
    EXPECT_EQ(s.scene.surface(s.box[1]).plane, Eigen::Vector4d(1, 0, 0, 0.5));
    // The face lies at y = 3 - 0.5 = 2.5 and its normal points to -y, hence d = -2.5. In the same
    // way the lower face at z = 0.5 has d = -0.5.
    EXPECT_EQ(s.scene.surface(s.box[2]).plane, Eigen::Vector4d(0, -1, 0, -2.5));
    EXPECT_EQ(s.scene.surface(s.box[4]).plane, Eigen::Vector4d(0, 0, -1, -0.5));
    EXPECT_EQ(s.scene.surface(s.box[0]).name, "box -x");
    EXPECT_EQ(s.scene.surface(s.sphere).centre, V3(3, 0, 1));
    EXPECT_EQ(s.scene.surface(s.sphere).radius, 0.5);
    EXPECT_EQ(s.scene.surfacesOfKind(sim::SurfaceKind::Pillar), std::vector<int>{s.pillar});
    EXPECT_THROW(s.scene.surface(99), std::out_of_range);
    EXPECT_THROW(s.scene.surface(-1), std::out_of_range);
}

TEST(Scene, DistanceToBoundedSurfaces) {
    const ShapesScene s;
    struct Case {
        int id;
        V3 point;
        double distance;
    };
    // Distances are unsigned and go to the bounded surface, not to its infinite extension. The
    // point (8, 0, 4) is 3 m past the floor's edge and 4 m above it, so 5 m away; (-3, 1.5, 3) is
    // 1 m outside the pillar's side and 1 m above its top, so sqrt(2). Inside the sphere, 0.2 from
    // its centre, the distance is 0.5 - 0.2 = 0.3.
    const std::vector<Case> cases = {
        {s.floor, V3(1, 2, 0.3), 0.3},      {s.floor, V3(1, 2, -0.2), 0.2},
        {s.floor, V3(8, 0, 4), 5.0},        {s.sphere, V3(3, 0, 2.5), 1.0},
        {s.sphere, V3(3, 0.2, 1), 0.3},     {s.pillar, V3(-3, 2, 1), 1.5},
        {s.pillar, V3(-3, 0.5, 1), 0.0},    {s.pillar, V3(-3, 1.5, 3.0), std::sqrt(2.0)},
        {s.box[2], V3(0.2, 2.0, 1.2), 0.5}, {s.box[2], V3(0.2, 3.0, 1.2), 0.5},
        {s.box[5], V3(2.5, 3, 1.5), 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(s.scene.surface(c.id).name + " " + std::to_string(c.id));
        EXPECT_NEAR(s.scene.distanceToSurface(c.id, c.point, 0.0), c.distance, 1e-12);
    }
}

TEST(Scene, HierarchyAnswersAsTheExhaustiveSearch) {
    // The corridor with crates, pillars and spheres enough to be searched through the
    // hierarchy; its block touches floor and ceiling, so some hits tie between surfaces.
    Scene scene = sim::corridorLoop().scene;
    for (int i = 0; i < 12; ++i) {
        const double x = 3.0 + 1.6 * i;
        scene.addSphere(sim::Sphere{V3(x, -1.0, 1.0 + 0.1 * i), 0.12}, Appearance::intensity(3600));
        sim::Cylinder c;
        c.base = V3(x + 0.5, 9.5, 0.0);
        c.radius = 0.1;
        scene.addPillar(c, Appearance::intensity(1900));
        sim::Box b;
        b.pose = TrafoT<double>(V3(x, 4.0, 0.3), Eigen::Quaterniond(Eigen::AngleAxisd(0.3 * i, V3::UnitZ())), true);
        b.halfExtents = V3(0.3, 0.2, 0.3);
        scene.addBox(b, Appearance::intensity(800));
    }
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> x(-2.0, 26.0), y(-6.0, 14.0), z(-0.5, 3.0), d(-1.0, 1.0);
    int hits = 0;
    for (int i = 0; i < 20000; ++i) {
        const V3 origin(x(rng), y(rng), z(rng));
        V3 direction(d(rng), d(rng), d(rng));
        if (direction.norm() < 1e-3) continue;
        direction.normalize();
        const double t = 2.0 + 30.0 * (i % 3);  // with one person, the other, or nobody walking
        const RayHit fast = scene.castRay(origin, direction, t, 40.0);
        const RayHit reference = scene.castRayExhaustive(origin, direction, t, 40.0);
        // Equal ids are demanded even where two surfaces lie at the same distance, so both
        // searches must break ties by the same rule, whatever the order in which the hierarchy
        // visits the surfaces.
        ASSERT_EQ(fast.surfaceId, reference.surfaceId) << i;
        if (fast.hit()) {
            ++hits;
            ASSERT_EQ(fast.distance, reference.distance);
            ASSERT_EQ(fast.normal, reference.normal);
            // The distance is asked for at the ray's own time t, since a walking person is
            // elsewhere at another time.
            ASSERT_LT(scene.distanceToSurface(fast.surfaceId, origin + fast.distance * direction, t), 1e-9);
        }
    }
    // Makes sure that enough rays hit something, as agreement on misses alone would prove little.
    EXPECT_GT(hits, 8000);
}

TEST(Scene, TransformMovesRaysAndPlanesAlike) {
    const Scene original = sim::smallRoom().scene;
    // The copy is moved while the original keeps its place, so a copied scene must not share its
    // geometry with its source.
    Scene moved = original;
    const TrafoT<double> where(V3(4.0, -2.0, 0.5),
                               Eigen::Quaterniond(Eigen::AngleAxisd(0.7, V3(0.2, -0.3, 1.0).normalized())), true);
    moved.transform(where);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 2000; ++i) {
        const V3 origin(2.0 + 2.0 * u(rng), 2.0 + 1.5 * u(rng), 1.4 + u(rng));
        const V3 direction = V3(u(rng), u(rng), u(rng)).normalized();
        const RayHit a = original.castRay(origin, direction, 0.0, 30.0);
        // The origin is turned and shifted but the direction only turned, because a direction has
        // no position to shift. A rigid motion keeps lengths, so the two distances must agree.
        const RayHit b = moved.castRay(where * origin, TrafoT<double>::rotate(where.rotation, direction), 0.0, 30.0);
        ASSERT_EQ(a.surfaceId, b.surfaceId);
        if (!a.hit()) continue;
        ASSERT_NEAR(a.distance, b.distance, 1e-9);
        // The moved surface's plane holds the moved hit point.
        const sim::Surface& s = moved.surface(b.surfaceId);
        if (s.kind == sim::SurfaceKind::Plane) {
            const V3 p = where * origin + b.distance * TrafoT<double>::rotate(where.rotation, direction);
            // Moving a plane changes its offset as well as its normal: d grows by the new normal
            // times the shift. Either one left behind would show here.
            ASSERT_NEAR(s.plane.head<3>().dot(p), s.plane[3], 1e-9);
            ASSERT_NEAR(s.plane.head<3>().norm(), 1.0, 1e-12);
        }
    }
}

TEST(Scene, MovingBoxExistsOnlyWhileItMoves) {
    Scene scene;
    sim::MovingBox person;
    person.halfExtents = V3(0.2, 0.2, 0.9);
    person.from = V3(5, -2, 0.9);
    person.to = V3(5, 2, 0.9);
    // Four metres in four seconds: the centre is at y = t - 12, which is -1.5 at 10.5 s, -1 at 11
    // s and 0 at 12 s. With 0.2 m to either side, the ray along y = 0 meets the box only around 12
    // s.
    person.startTime = 10.0;
    person.endTime = 14.0;
    const int id = scene.addMovingBox(person, Appearance::intensity(1400), "person");
    const V3 origin(0, 0, 0.9), ahead(1, 0, 0);
    EXPECT_FALSE(scene.castRay(origin, ahead, 9.99, 30).hit());
    EXPECT_FALSE(scene.castRay(origin, ahead, 14.01, 30).hit());
    const RayHit middle = scene.castRay(origin, ahead, 12.0, 30);  // the centre crosses y = 0 at 12 s
    EXPECT_EQ(middle.surfaceId, id);
    EXPECT_NEAR(middle.distance, 4.8, 1e-12);
    EXPECT_FALSE(scene.castRay(origin, ahead, 10.5, 30).hit());  // at y = -1 it is out of the ray's way
    // The point is the centre of the box at 11 s, and the nearest side face is 0.2 away: a point
    // inside has a positive distance too.
    EXPECT_NEAR(scene.distanceToSurface(id, V3(5, -1, 0.9), 11.0), 0.2, 1e-12);
    EXPECT_EQ(scene.distanceToSurface(id, V3(5, -1, 0.9), 20.0), kInf);
    EXPECT_EQ(scene.surface(id).kind, sim::SurfaceKind::MovingObject);
}

TEST(Scene, PlatformPartsAreHitInTheScannerFrameOnly) {
    Scene scene;
    sim::Box mast;
    mast.pose = TrafoT<double>(V3(0, 0, -0.5), Eigen::Quaterniond::Identity(), true);
    mast.halfExtents = V3(0.05, 0.05, 0.3);
    const int id = scene.addPlatformPart(mast, Appearance::intensity(800), "mast");
    EXPECT_TRUE(scene.hasPlatformParts());
    // The mast reaches from -0.8 to -0.2 in z, so the ray from the scanner's origin meets its top
    // after 0.2. No time is passed, since the part moves along with the scanner.
    const RayHit down = scene.castRayAtPlatform(V3::Zero(), V3(0, 0, -1), 10);
    EXPECT_EQ(down.surfaceId, id);
    EXPECT_NEAR(down.distance, 0.2, 1e-12);
    EXPECT_FALSE(scene.castRay(V3::Zero(), V3(0, 0, -1), 0.0, 10).hit());
    // The scene transform leaves platform parts in the scanner frame.
    scene.transform(TrafoT<double>(V3(10, 0, 0), Eigen::Quaterniond::Identity(), true));
    EXPECT_NEAR(scene.castRayAtPlatform(V3::Zero(), V3(0, 0, -1), 10).distance, 0.2, 1e-12);
}

TEST(Scene, RefusesInvalidGeometry) {
    Scene scene;
    sim::Rectangle skewed;
    skewed.axisV = V3(1, 1, 0).normalized();
    sim::Rectangle flat;
    flat.halfU = 0.0;
    sim::Rectangle notUnit;
    notUnit.axisU = V3(2, 0, 0);
    EXPECT_THROW(scene.addPlane(skewed, {}), std::invalid_argument);
    EXPECT_THROW(scene.addPlane(flat, {}), std::invalid_argument);
    EXPECT_THROW(scene.addPlane(notUnit, {}), std::invalid_argument);
    EXPECT_THROW(scene.addSphere(sim::Sphere{V3::Zero(), 0.0}, {}), std::invalid_argument);
    EXPECT_THROW(scene.addSphere(sim::Sphere{V3(std::nan(""), 0, 0), 1.0}, {}), std::invalid_argument);
    sim::Cylinder thin;
    thin.radius = -1.0;
    EXPECT_THROW(scene.addPillar(thin, {}), std::invalid_argument);
    sim::Box badPose;
    // This is a multiple of the identity but has length 2, and only unit quaternions are accepted
    // as rotations.
    badPose.pose.rotation = Eigen::Quaterniond(2, 0, 0, 0);
    EXPECT_THROW(scene.addBox(badPose, {}), std::invalid_argument);
    sim::MovingBox backwards;
    backwards.startTime = 2.0;
    backwards.endTime = 1.0;
    EXPECT_THROW(scene.addMovingBox(backwards, {}), std::invalid_argument);
    // A refused shape must leave nothing behind, so its checks have to come before its first
    // surface is added; a box could otherwise leave some of its six faces.
    EXPECT_EQ(scene.size(), 0u);
}

TEST(Scene, BuiltInScenesAreTurnedOffTheAxes) {
    for (const Scene& scene : {sim::smallRoom().scene, sim::corridorLoop().scene}) {
        int walls = 0;
        for (const sim::Surface& s : scene.surfaces()) {
            // Keeps the upright planes: floors and ceilings have a normal whose z is near 1 or -1.
            if (s.kind != sim::SurfaceKind::Plane || std::abs(s.plane.z()) > 0.5) continue;
            ++walls;
            // A vertical plane, but along neither world axis.
            EXPECT_NEAR(s.plane.z(), 0.0, 1e-12);
            // For a level unit normal the smaller component is the sine of the angle to the
            // nearest axis, so 0.05 asks for about 2.9 degrees. A wall along an axis would give
            // zero.
            EXPECT_GT(std::min(std::abs(s.plane.x()), std::abs(s.plane.y())), 0.05) << s.name;
        }
        EXPECT_GE(walls, 4);
        EXPECT_GE(scene.surfacesOfKind(sim::SurfaceKind::Sphere).size(), 4u);
        bool dark = false, coloured = false;
        for (const sim::Surface& s : scene.surfaces()) {
            dark = dark || s.appearance.reflectance < 700;
            coloured = coloured || s.appearance.coloured;
        }
        EXPECT_TRUE(dark);
        EXPECT_TRUE(coloured);
    }
}

}  // namespace

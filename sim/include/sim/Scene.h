#pragma once
// The analytic scene of the synthetic rig and its ray caster.
//
// A scene is a set of surfaces, each with an integer id (its index, counted from 0 in the
// order of adding), a kind, an appearance and, for planes and spheres, its exact geometry:
//   - planes: bounded rectangles (floor, walls, ceiling, ramps) and the six faces of boxes,
//     each face a plane surface of its own;
//   - pillars: finite cylinders without caps;
//   - spheres (targets);
//   - moving boxes, present only while they move along a straight line (people, carts);
//   - platform parts: boxes fixed in the scanner's frame (the rig's own structure).
// Static surfaces sit in a bounding-volume hierarchy; moving boxes and platform parts are
// few and tested one by one. Small scenes (fewer than 32 static shapes) skip the hierarchy.
//
// Rays are cast in world coordinates at a time (seconds since the recording start, which
// only moving boxes depend on), except castRayAtPlatform, whose ray is in the scanner frame.
// A ray reports its first hit: the distance along the unit direction, the surface id and
// the surface normal turned against the ray. All geometry is double precision.

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ambula/foundation/TrafoT.h"

namespace sim {

// How a surface's points look: a raw reflectance (intensity), and optionally an own colour,
// which the point records then carry instead of the intensity.
struct Appearance {
    std::uint16_t reflectance = 2000;
    bool coloured = false;
    std::array<std::uint8_t, 3> colour{};

    static Appearance intensity(std::uint16_t reflectance) { return Appearance{reflectance, false, {}}; }
    static Appearance rgb(std::uint16_t reflectance, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return Appearance{reflectance, true, {r, g, b}};
    }
};

enum class SurfaceKind { Plane, Pillar, Sphere, MovingObject, PlatformPart };

// A rectangle with centre c, orthonormal in-plane axes u and v and half extents: the points
// c + a u + b v with |a| <= halfU, |b| <= halfV. Its normal is u x v.
struct Rectangle {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    Eigen::Vector3d axisU = Eigen::Vector3d::UnitX();
    Eigen::Vector3d axisV = Eigen::Vector3d::UnitY();
    double halfU = 0.5;
    double halfV = 0.5;

    // The rectangle spanned by three corners: origin, origin + edgeU, origin + edgeV
    // (edges perpendicular).
    static Rectangle fromCorner(const Eigen::Vector3d& origin, const Eigen::Vector3d& edgeU,
                                const Eigen::Vector3d& edgeV);
};

// A box with half extents along the axes of its own frame; pose maps that frame into the
// frame the box lives in (the world, or the scanner frame for platform parts).
struct Box {
    TrafoT<double> pose;
    Eigen::Vector3d halfExtents = Eigen::Vector3d::Constant(0.5);
};

// A pillar: a cylinder of the given radius around the axis from base to base + height axis.
struct Cylinder {
    Eigen::Vector3d base = Eigen::Vector3d::Zero();
    Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
    double radius = 0.2;
    double height = 3.0;
};

struct Sphere {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    double radius = 0.1;
};

// A box that exists only during [startTime, endTime] (seconds since the recording start),
// moving at constant velocity from `from` to `to` (its centre), turned by yaw about z.
struct MovingBox {
    Eigen::Vector3d halfExtents = Eigen::Vector3d(0.25, 0.25, 0.9);
    double yaw = 0.0;
    Eigen::Vector3d from = Eigen::Vector3d::Zero();
    Eigen::Vector3d to = Eigen::Vector3d::Zero();
    double startTime = 0.0;
    double endTime = 0.0;

    bool presentAt(double seconds) const { return seconds >= startTime && seconds <= endTime; }
    // The box's pose at a time inside its span.
    TrafoT<double> poseAt(double seconds) const;
};

struct Surface {
    int id = -1;
    SurfaceKind kind = SurfaceKind::Plane;
    Appearance appearance;
    std::string name;
    // Planes: the unit normal n and d with n.x = d for the plane's points (world frame).
    Eigen::Vector4d plane = Eigen::Vector4d::Zero();
    // Spheres: centre and radius (world frame).
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    double radius = 0.0;
};

struct RayHit {
    double distance = std::numeric_limits<double>::infinity();
    int surfaceId = -1;
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();  // unit, with normal . direction <= 0

    bool hit() const { return surfaceId >= 0; }
};

class Scene {
public:
    // Each adds surfaces and returns their ids. Invalid geometry (non-positive extents or
    // radii, non-unit or non-perpendicular axes, a moving box with endTime < startTime)
    // throws std::invalid_argument.
    int addPlane(const Rectangle& rectangle, const Appearance& appearance, const std::string& name = {});
    // Faces in the order -x, +x, -y, +y, -z, +z of the box frame, normals pointing outwards.
    std::array<int, 6> addBox(const Box& box, const Appearance& appearance, const std::string& name = {});
    int addPillar(const Cylinder& cylinder, const Appearance& appearance, const std::string& name = {});
    int addSphere(const Sphere& sphere, const Appearance& appearance, const std::string& name = {});
    int addMovingBox(const MovingBox& box, const Appearance& appearance, const std::string& name = {});
    // A box given in the scanner frame; it moves with the platform.
    int addPlatformPart(const Box& box, const Appearance& appearance, const std::string& name = {});

    // Moves every static surface and moving box by `trafo` (new = trafo * old); platform
    // parts stay where they are in the scanner frame.
    void transform(const TrafoT<double>& trafo);

    const std::vector<Surface>& surfaces() const { return surfaces_; }
    // Throws std::out_of_range for an unknown id.
    const Surface& surface(int id) const;
    std::size_t size() const { return surfaces_.size(); }
    // The ids of the surfaces of one kind, ascending.
    std::vector<int> surfacesOfKind(SurfaceKind kind) const;

    // First hit of origin + s direction with 0 < s <= maxRange among the static surfaces and
    // the moving boxes present at `seconds`. `direction` must be a unit vector.
    RayHit castRay(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, double seconds,
                   double maxRange) const;
    // castRay without the hierarchy: every static surface is tested. The reference for the
    // hierarchy's tests and benchmarks; same answers.
    RayHit castRayExhaustive(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, double seconds,
                             double maxRange) const;
    // The same among the platform parts, with the ray in the scanner frame.
    RayHit castRayAtPlatform(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, double maxRange) const;
    bool hasPlatformParts() const;

    // The distance of a point from the (bounded) surface `id`: world coordinates at `seconds`
    // for world surfaces, scanner coordinates for platform parts. Infinity for a moving box
    // that is absent at that time.
    double distanceToSurface(int id, const Eigen::Vector3d& point, double seconds) const;

private:
    struct RectangleShape {
        Rectangle rectangle;
        Eigen::Vector3d normal;
        int id;
    };
    struct BoxShape {
        Box box;
        TrafoT<double> inverse;  // world (or scanner frame) -> box frame
        std::array<int, 6> faceIds;
    };
    struct PillarShape {
        Cylinder cylinder;
        int id;
    };
    struct SphereShape {
        Sphere sphere;
        int id;
    };
    struct MovingBoxShape {
        MovingBox box;
        int id;
    };
    enum class ShapeType : std::uint8_t { Rectangle, Box, Pillar, Sphere };
    struct ShapeRef {
        ShapeType type;
        int index;
        Eigen::AlignedBox3d bounds;
    };
    // A node of the hierarchy: a leaf holds shapes [first, first + count) of shapeRefs_;
    // an inner node (count 0) has its left child right after it and its right child at `right`.
    struct BvhNode {
        Eigen::AlignedBox3d bounds;
        int first = 0;
        int count = 0;
        int right = -1;
    };

    // Where the geometry of a surface lives: the shape vector (by kind) and index, and for a
    // box face the face number.
    struct SurfaceShape {
        int index = 0;
        int face = -1;
    };

    int addSurface(SurfaceKind kind, const Appearance& appearance, const std::string& name, SurfaceShape shape);
    Eigen::AlignedBox3d boundsOf(const ShapeRef& ref) const;
    void addStaticShape(ShapeType type, int index);
    void rebuildHierarchy();
    int buildNode(int first, int count);
    void hitMovingBoxes(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, double seconds,
                        RayHit& best) const;
    void hitShape(const ShapeRef& shape, const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                  RayHit& best) const;

    std::vector<Surface> surfaces_;
    std::vector<SurfaceShape> shapeOfSurface_;
    std::vector<RectangleShape> rectangles_;
    std::vector<BoxShape> boxes_;
    std::vector<PillarShape> pillars_;
    std::vector<SphereShape> spheres_;
    std::vector<MovingBoxShape> movingBoxes_;
    std::vector<BoxShape> platformParts_;
    std::vector<ShapeRef> shapeRefs_;
    std::vector<BvhNode> nodes_;
};

}  // namespace sim

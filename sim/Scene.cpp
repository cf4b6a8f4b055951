/*
 * Holds a scene of simple shapes and finds the nearest surface that a ray meets, or the distance
 * from a point to a given surface. The add methods check their input and hand out consecutive
 * surface ids, which index surfaces_ and shapeOfSurface_ alike. Static shapes are also listed in
 * shapeRefs_, over which a tree of bounding boxes is rebuilt after each change. A ray cast passes
 * one best hit through the static shapes and then the moving boxes, narrowing it as nearer hits
 * turn up. Platform parts stay outside the tree and are met only by castRayAtPlatform.
 */
#include "sim/Scene.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim {

namespace {

// Hits closer than this to the ray origin are taken for the origin's own surface.
constexpr double kMinDistance = 1e-9;
// Bounds are widened by this much, so that flat shapes have boxes with some thickness.
constexpr double kBoundsPadding = 1e-6;
// A node with at most this many shapes is not split further.
constexpr int kLeafSize = 4;
// Below this many static shapes every shape is tested: the walls of a room span the whole
// scene, so a hierarchy over a few shapes visits nearly everything and only adds its cost.
constexpr std::size_t kHierarchyMinShapes = 32;

void requireUnit(const Eigen::Vector3d& v, const char* what) {
    // The finiteness test is needed on its own, because a NaN norm would make the second
    // comparison false and pass.
    if (!v.allFinite() || std::abs(v.norm() - 1.0) > 1e-9)
        throw std::invalid_argument(std::string(what) + " must be a unit vector");
}

void requirePositive(double value, const char* what) {
    if (!(value > 0.0) || !std::isfinite(value)) throw std::invalid_argument(std::string(what) + " must be positive");
}

void requireValidPose(const TrafoT<double>& pose, const char* what) {
    if (!pose.translation.allFinite() || !pose.rotation.coeffs().allFinite() ||
        std::abs(pose.rotation.norm() - 1.0) > 1e-9)
        throw std::invalid_argument(std::string(what) + " must have a finite translation and a unit quaternion");
}

// The normal turned against the ray.
Eigen::Vector3d facing(const Eigen::Vector3d& normal, const Eigen::Vector3d& direction) {
    return normal.dot(direction) > 0.0 ? Eigen::Vector3d(-normal) : normal;
}

Eigen::Vector3d faceNormal(int face) {
    Eigen::Vector3d n = Eigen::Vector3d::Zero();
    // Face 3 gives axis 1 and a positive sign, so +y. The remainder and quotient by 2 are used the
    // same way wherever a face number is decoded.
    n[face / 2] = (face % 2 == 0) ? -1.0 : 1.0;
    return n;
}

// Slab test of a ray against the box [-h, h] in the box's own frame. On a hit gives the
// distance and the face (-x, +x, -y, +y, -z, +z = 0 ... 5) through which the ray enters,
// or, for an origin inside the box, leaves.
bool intersectLocalBox(const Eigen::Vector3d& h, const Eigen::Vector3d& o, const Eigen::Vector3d& d, double& t,
                       int& face) {
    double tNear = -std::numeric_limits<double>::infinity();
    double tFar = std::numeric_limits<double>::infinity();
    int nearFace = -1, farFace = -1;
    for (int axis = 0; axis < 3; ++axis) {
        // A ray parallel to this pair of faces never crosses them, so it either misses the box or
        // is not limited by this axis. Dividing instead could give 0/0.
        if (std::abs(d[axis]) < 1e-15) {
            if (std::abs(o[axis]) > h[axis]) return false;
            continue;
        }
        const double t1 = (-h[axis] - o[axis]) / d[axis];
        const double t2 = (h[axis] - o[axis]) / d[axis];
        // The sign of the direction tells which face is entered. With h = 1 and a ray from x = 3
        // towards -x, the ray enters at t = 2 through +x (face 1) and leaves at t = 4 through -x
        // (face 0).
        const bool positive = d[axis] > 0.0;
        const double enter = positive ? t1 : t2;
        const double leave = positive ? t2 : t1;
        if (enter > tNear) {
            tNear = enter;
            nearFace = 2 * axis + (positive ? 0 : 1);
        }
        if (leave < tFar) {
            tFar = leave;
            farFace = 2 * axis + (positive ? 1 : 0);
        }
    }
    // The ray is inside the box only where it is inside all three slabs, from the latest entry to
    // the earliest exit. An empty interval is a miss.
    if (tNear > tFar) return false;
    if (tNear > kMinDistance) {
        t = tNear;
        face = nearFace;
        return true;
    }
    // The entry lies behind or at the origin, so the exit is the hit. If that is behind too, the
    // whole box is behind the ray.
    if (tFar > kMinDistance) {
        t = tFar;
        face = farFace;
        return true;
    }
    return false;
}

Eigen::AlignedBox3d padded(Eigen::AlignedBox3d box) {
    box.min().array() -= kBoundsPadding;
    box.max().array() += kBoundsPadding;
    return box;
}

Eigen::AlignedBox3d boxBounds(const Box& box) {
    Eigen::AlignedBox3d bounds;
    for (int corner = 0; corner < 8; ++corner) {
        // The three bits of the corner number choose the signs, so corner 5 is (+x, -y, +z). All
        // eight corners are needed because the pose may turn the box in any way.
        const Eigen::Vector3d local((corner & 1) ? box.halfExtents.x() : -box.halfExtents.x(),
                                    (corner & 2) ? box.halfExtents.y() : -box.halfExtents.y(),
                                    (corner & 4) ? box.halfExtents.z() : -box.halfExtents.z());
        bounds.extend(box.pose * local);
    }
    return padded(bounds);
}

// Whether a ray with precomputed inverse direction enters an axis-aligned box before
// tMax (or starts inside it).
bool rayEntersBounds(const Eigen::AlignedBox3d& bounds, const Eigen::Vector3d& o, const Eigen::Vector3d& inverse,
                     double tMax) {
    // Taking the smaller and larger value per axis sorts entry from exit without looking at the
    // direction's signs.
    const Eigen::Array3d t1 = (bounds.min() - o).array() * inverse.array();
    const Eigen::Array3d t2 = (bounds.max() - o).array() * inverse.array();
    const double tNear = t1.min(t2).maxCoeff();
    const double tFar = t1.max(t2).minCoeff();
    // A box entered at exactly tMax is still visited, since it may hold a surface at the same
    // distance with a smaller id.
    return tNear <= tFar && tFar > 0.0 && tNear <= tMax;
}

// A hit at t on surface id replaces the best one when it is nearer; of hits at exactly the
// same distance (coplanar surfaces) the smaller id wins, whatever the order of testing.
bool improves(double t, int id, const RayHit& best) {
    // Before the first hit best.distance holds the range limit and there is no surface, so a hit
    // at exactly the limit is refused.
    return t < best.distance || (t == best.distance && best.hit() && id < best.surfaceId);
}

// The distance from q to the surface of the box [-h, h] (inside or outside).
double distanceToBoxSurface(const Eigen::Vector3d& h, const Eigen::Vector3d& q) {
    // Positive entries are the overshoot per axis. For h = (1, 1, 1), the point (4, 5, 0)
    // overshoots by 3 and 4 and is 5 away. The inner point (0.5, 0, 0) has gaps 0.5, 1 and 1 to
    // the faces, so the result is 0.5.
    const Eigen::Array3d outside = (q.cwiseAbs() - h).array();
    if ((outside > 0.0).any()) return outside.max(0.0).matrix().norm();
    return (-outside).minCoeff();
}

// The distance from q to one face of the box [-h, h].
double distanceToBoxFace(const Eigen::Vector3d& h, const Eigen::Vector3d& q, int face) {
    const int axis = face / 2;
    // Clamping gives the nearest point of the solid box, and pinning the face's axis then moves it
    // onto that face, also for points inside the box.
    Eigen::Vector3d closest = q.cwiseMax(-h).cwiseMin(h);
    closest[axis] = (face % 2 == 0) ? -h[axis] : h[axis];
    return (q - closest).norm();
}

}  // namespace

Rectangle Rectangle::fromCorner(const Eigen::Vector3d& origin, const Eigen::Vector3d& edgeU,
                                const Eigen::Vector3d& edgeV) {
    Rectangle r;
    // A corner at the origin with edges (4, 0, 0) and (0, 2, 0) gives centre (2, 1, 0) and half
    // extents 2 and 1. Whether the edges are perpendicular is checked only in addPlane.
    r.centre = origin + 0.5 * (edgeU + edgeV);
    r.halfU = 0.5 * edgeU.norm();
    r.halfV = 0.5 * edgeV.norm();
    r.axisU = edgeU.normalized();
    r.axisV = edgeV.normalized();
    return r;
}

TrafoT<double> MovingBox::poseAt(double seconds) const {
    const double span = endTime - startTime;
    // For times 10 to 14, second 11 gives a quarter of the way. Outside the interval the box rests
    // at the nearer end, and with equal times it stays at from, which avoids a division by zero.
    const double x = span > 0.0 ? std::clamp((seconds - startTime) / span, 0.0, 1.0) : 0.0;
    return TrafoT<double>(from + x * (to - from), Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())),
                          true);
}

int Scene::addSurface(SurfaceKind kind, const Appearance& appearance, const std::string& name, SurfaceShape shape) {
    Surface s;
    // The id is the position the surface is about to take. Both vectors must grow together here,
    // because ids are used as indices into each.
    s.id = static_cast<int>(surfaces_.size());
    s.kind = kind;
    s.appearance = appearance;
    s.name = name;
    surfaces_.push_back(s);
    shapeOfSurface_.push_back(shape);
    return s.id;
}

int Scene::addPlane(const Rectangle& rectangle, const Appearance& appearance, const std::string& name) {
    requireUnit(rectangle.axisU, "rectangle axis u");
    requireUnit(rectangle.axisV, "rectangle axis v");
    if (std::abs(rectangle.axisU.dot(rectangle.axisV)) > 1e-9)
        throw std::invalid_argument("rectangle axes must be perpendicular");
    requirePositive(rectangle.halfU, "rectangle half extent u");
    requirePositive(rectangle.halfV, "rectangle half extent v");
    if (!rectangle.centre.allFinite()) throw std::invalid_argument("rectangle centre must be finite");

    const int index = static_cast<int>(rectangles_.size());
    // Face -1 marks a surface that is a whole shape. distanceToSurface relies on it to tell a
    // rectangle from a box face, as both have the kind Plane.
    const int id = addSurface(SurfaceKind::Plane, appearance, name, {index, -1});
    const Eigen::Vector3d n = rectangle.axisU.cross(rectangle.axisV).normalized();
    rectangles_.push_back({rectangle, n, id});
    surfaces_[id].plane = hessianPlane<double>(n, rectangle.centre);
    // This has to follow the push_back above, because the rebuild reads the new shape from
    // rectangles_ to get its bounds.
    addStaticShape(ShapeType::Rectangle, index);
    return id;
}

std::array<int, 6> Scene::addBox(const Box& box, const Appearance& appearance, const std::string& name) {
    requireValidPose(box.pose, "box pose");
    for (int i = 0; i < 3; ++i) requirePositive(box.halfExtents[i], "box half extent");

    const int index = static_cast<int>(boxes_.size());
    static const char* const faceNames[6] = {"-x", "+x", "-y", "+y", "-z", "+z"};
    std::array<int, 6> ids{};
    for (int face = 0; face < 6; ++face) {
        // Each face is a surface of its own with its own id, and an empty name stays empty instead
        // of becoming a bare suffix.
        ids[face] = addSurface(SurfaceKind::Plane, appearance, name.empty() ? name : name + " " + faceNames[face],
                               {index, face});
        const Eigen::Vector3d n = TrafoT<double>::rotate(box.pose.rotation, faceNormal(face));
        // The product keeps one half extent, so face 1 of a box with half extents (2, 1, 1) gives
        // the local point (2, 0, 0), the middle of that face.
        const Eigen::Vector3d onFace = box.pose * (faceNormal(face).cwiseProduct(box.halfExtents)).eval();
        surfaces_[ids[face]].plane = hessianPlane<double>(n, onFace);
    }
    // The inverse pose is stored so that rays and points can be taken into the box's frame without
    // inverting each time. It must be renewed whenever the pose changes.
    boxes_.push_back({box, box.pose.inverse(), ids});
    addStaticShape(ShapeType::Box, index);
    return ids;
}

int Scene::addPillar(const Cylinder& cylinder, const Appearance& appearance, const std::string& name) {
    requireUnit(cylinder.axis, "pillar axis");
    requirePositive(cylinder.radius, "pillar radius");
    requirePositive(cylinder.height, "pillar height");
    if (!cylinder.base.allFinite()) throw std::invalid_argument("pillar base must be finite");
    const int index = static_cast<int>(pillars_.size());
    const int id = addSurface(SurfaceKind::Pillar, appearance, name, {index, -1});
    pillars_.push_back({cylinder, id});
    addStaticShape(ShapeType::Pillar, index);
    return id;
}

int Scene::addSphere(const Sphere& sphere, const Appearance& appearance, const std::string& name) {
    requirePositive(sphere.radius, "sphere radius");
    if (!sphere.centre.allFinite()) throw std::invalid_argument("sphere centre must be finite");
    const int index = static_cast<int>(spheres_.size());
    const int id = addSurface(SurfaceKind::Sphere, appearance, name, {index, -1});
    // Centre and radius are held both here and in the shape. Ray hits use the shape while
    // distanceToSurface uses these copies, so both have to change together.
    surfaces_[id].centre = sphere.centre;
    surfaces_[id].radius = sphere.radius;
    spheres_.push_back({sphere, id});
    addStaticShape(ShapeType::Sphere, index);
    return id;
}

int Scene::addMovingBox(const MovingBox& box, const Appearance& appearance, const std::string& name) {
    for (int i = 0; i < 3; ++i) requirePositive(box.halfExtents[i], "moving box half extent");
    if (!(box.endTime >= box.startTime) || !std::isfinite(box.startTime) || !std::isfinite(box.endTime))
        throw std::invalid_argument("moving box needs finite times with endTime >= startTime");
    if (!box.from.allFinite() || !box.to.allFinite() || !std::isfinite(box.yaw))
        throw std::invalid_argument("moving box path must be finite");
    const int index = static_cast<int>(movingBoxes_.size());
    const int id = addSurface(SurfaceKind::MovingObject, appearance, name, {index, -1});
    // No static shape is registered, since the box has no fixed bounds to put in the tree. Unlike
    // a static box, all of its faces share one id.
    movingBoxes_.push_back({box, id});
    return id;
}

int Scene::addPlatformPart(const Box& box, const Appearance& appearance, const std::string& name) {
    requireValidPose(box.pose, "platform part pose");
    for (int i = 0; i < 3; ++i) requirePositive(box.halfExtents[i], "platform part half extent");
    const int index = static_cast<int>(platformParts_.size());
    const int id = addSurface(SurfaceKind::PlatformPart, appearance, name, {index, -1});
    std::array<int, 6> ids;
    // The parts reuse the structure of static boxes, with the same id on every face because a part
    // counts as a single surface.
    ids.fill(id);
    platformParts_.push_back({box, box.pose.inverse(), ids});
    return id;
}

void Scene::transform(const TrafoT<double>& trafo) {
    requireValidPose(trafo, "scene transform");
    const auto rotate = [&](const Eigen::Vector3d& v) { return TrafoT<double>::rotate(trafo.rotation, v); };
    // Shapes move rigidly, so extents and radii stay. What is derived from a pose, such as planes
    // and inverses, is computed again here. Platform parts are not moved.
    for (RectangleShape& r : rectangles_) {
        r.rectangle.centre = trafo * r.rectangle.centre;
        r.rectangle.axisU = rotate(r.rectangle.axisU);
        r.rectangle.axisV = rotate(r.rectangle.axisV);
        r.normal = rotate(r.normal);
        surfaces_[r.id].plane = hessianPlane<double>(r.normal, r.rectangle.centre);
    }
    for (BoxShape& b : boxes_) {
        b.box.pose = trafo * b.box.pose;
        // The inverse has to come from the updated pose, or rays would be tested against the box
        // at its former place.
        b.inverse = b.box.pose.inverse();
        for (int face = 0; face < 6; ++face) {
            const Eigen::Vector3d n = TrafoT<double>::rotate(b.box.pose.rotation, faceNormal(face));
            const Eigen::Vector3d onFace = b.box.pose * (faceNormal(face).cwiseProduct(b.box.halfExtents)).eval();
            surfaces_[b.faceIds[face]].plane = hessianPlane<double>(n, onFace);
        }
    }
    for (PillarShape& p : pillars_) {
        p.cylinder.base = trafo * p.cylinder.base;
        p.cylinder.axis = rotate(p.cylinder.axis);
    }
    for (SphereShape& s : spheres_) {
        s.sphere.centre = trafo * s.sphere.centre;
        surfaces_[s.id].centre = s.sphere.centre;
    }
    // A moving box keeps turning about z only, so the scene transform's yaw is added to it.
    const Eigen::Vector3d x = rotate(Eigen::Vector3d::UnitX());
    // A turn by 90 degrees about z carries the x axis to (0, 1, 0), and atan2(1, 0) gives a yaw of
    // pi/2.
    const double yaw = std::atan2(x.y(), x.x());
    for (MovingBoxShape& m : movingBoxes_) {
        m.box.from = trafo * m.box.from;
        m.box.to = trafo * m.box.to;
        m.box.yaw += yaw;
    }
    // The stored bounds still describe the positions before the move, and castRay would skip
    // shapes by them.
    rebuildHierarchy();
}

const Surface& Scene::surface(int id) const {
    if (id < 0 || id >= static_cast<int>(surfaces_.size())) throw std::out_of_range("unknown surface id");
    return surfaces_[static_cast<std::size_t>(id)];
}

std::vector<int> Scene::surfacesOfKind(SurfaceKind kind) const {
    std::vector<int> ids;
    for (const Surface& s : surfaces_)
        if (s.kind == kind) ids.push_back(s.id);
    return ids;
}

bool Scene::hasPlatformParts() const { return !platformParts_.empty(); }

Eigen::AlignedBox3d Scene::boundsOf(const ShapeRef& ref) const {
    const std::size_t index = static_cast<std::size_t>(ref.index);
    Eigen::AlignedBox3d bounds;
    switch (ref.type) {
        case ShapeType::Rectangle: {
            const Rectangle& r = rectangles_[index].rectangle;
            for (const double a : {-r.halfU, r.halfU})
                for (const double b : {-r.halfV, r.halfV}) bounds.extend(r.centre + a * r.axisU + b * r.axisV);
            break;
        }
        case ShapeType::Box:
            return boxBounds(boxes_[index].box);
        case ShapeType::Pillar: {
            const Cylinder& c = pillars_[index].cylinder;
            bounds.extend(c.base);
            // The box around both axis ends is widened by the radius on every side. That encloses
            // the pillar for any axis direction, though more loosely than needed along the axis.
            bounds.extend(c.base + c.height * c.axis);
            bounds.min().array() -= c.radius;
            bounds.max().array() += c.radius;
            break;
        }
        case ShapeType::Sphere: {
            const Sphere& s = spheres_[index].sphere;
            bounds = Eigen::AlignedBox3d(s.centre.array() - s.radius, s.centre.array() + s.radius);
            break;
        }
    }
    return padded(bounds);
}

void Scene::addStaticShape(ShapeType type, int index) {
    // The empty bounds are only a placeholder, which the rebuild fills in for all shapes before it
    // builds the tree.
    shapeRefs_.push_back({type, index, Eigen::AlignedBox3d()});
    rebuildHierarchy();
}

void Scene::rebuildHierarchy() {
    // Bounds come first because buildNode both splits and encloses by them. Building also reorders
    // shapeRefs_, so a position in it does not identify a shape, whereas index and type do.
    for (ShapeRef& ref : shapeRefs_) ref.bounds = boundsOf(ref);
    nodes_.clear();
    if (!shapeRefs_.empty()) buildNode(0, static_cast<int>(shapeRefs_.size()));
}

int Scene::buildNode(int first, int count) {
    const int nodeIndex = static_cast<int>(nodes_.size());
    // The node is appended before its children, which puts the left child directly behind it. It
    // is addressed by index throughout, since the recursion appends to nodes_ and may move its
    // storage, leaving a reference dangling.
    nodes_.emplace_back();
    Eigen::AlignedBox3d bounds;
    Eigen::AlignedBox3d centres;
    for (int i = first; i < first + count; ++i) {
        bounds.extend(shapeRefs_[static_cast<std::size_t>(i)].bounds);
        centres.extend(shapeRefs_[static_cast<std::size_t>(i)].bounds.center());
    }
    nodes_[static_cast<std::size_t>(nodeIndex)].bounds = bounds;
    if (count <= kLeafSize) {
        nodes_[static_cast<std::size_t>(nodeIndex)].first = first;
        nodes_[static_cast<std::size_t>(nodeIndex)].count = count;
        return nodeIndex;
    }
    // Median split along the axis in which the shape centres spread most.
    Eigen::Index axis = 0;
    centres.sizes().maxCoeff(&axis);
    const auto begin = shapeRefs_.begin() + first;
    // Nine shapes split into 4 and 5. The 4 become a leaf, and the 5 split again into 2 and 3.
    // Splitting by count ends the recursion even when all centres coincide.
    const auto middle = begin + count / 2;
    std::nth_element(begin, middle, begin + count, [axis](const ShapeRef& a, const ShapeRef& b) {
        return a.bounds.center()[axis] < b.bounds.center()[axis];
    });
    // The left half must be built first, because castRay finds it at the parent's index plus one.
    // Only the right child's index is stored.
    buildNode(first, count / 2);
    const int right = buildNode(first + count / 2, count - count / 2);
    nodes_[static_cast<std::size_t>(nodeIndex)].right = right;
    return nodeIndex;
}

void Scene::hitShape(const ShapeRef& shape, const Eigen::Vector3d& o, const Eigen::Vector3d& d, RayHit& best) const {
    const std::size_t index = static_cast<std::size_t>(shape.index);
    switch (shape.type) {
        case ShapeType::Rectangle: {
            const RectangleShape& r = rectangles_[index];
            const double denom = r.normal.dot(d);
            // The ray runs parallel to the plane, so there is no single crossing point.
            if (std::abs(denom) < 1e-15) return;
            const double t = r.normal.dot(r.rectangle.centre - o) / denom;
            // The cheap distance test comes before the test of the extents, which is needed only
            // for a crossing that could win.
            if (!(t > kMinDistance && improves(t, r.id, best))) return;
            const Eigen::Vector3d p = o + t * d - r.rectangle.centre;
            if (std::abs(p.dot(r.rectangle.axisU)) > r.rectangle.halfU ||
                std::abs(p.dot(r.rectangle.axisV)) > r.rectangle.halfV)
                return;
            best.distance = t;
            best.surfaceId = r.id;
            best.normal = facing(r.normal, d);
            return;
        }
        case ShapeType::Box: {
            const BoxShape& b = boxes_[index];
            // The pose is rigid, so distances along the ray are the same in the box's frame and t
            // can be compared directly with hits on other shapes.
            const Eigen::Vector3d lo = b.inverse * o;
            const Eigen::Vector3d ld = TrafoT<double>::rotate(b.inverse.rotation, d);
            double t = 0.0;
            int face = -1;
            // The order matters, as face is a usable index only after intersectLocalBox has
            // returned true.
            if (!intersectLocalBox(b.box.halfExtents, lo, ld, t, face) ||
                !improves(t, b.faceIds[static_cast<std::size_t>(face)], best))
                return;
            best.distance = t;
            best.surfaceId = b.faceIds[static_cast<std::size_t>(face)];
            best.normal = facing(TrafoT<double>::rotate(b.box.pose.rotation, faceNormal(face)), d);
            return;
        }
        case ShapeType::Pillar: {
            const PillarShape& p = pillars_[index];
            const Cylinder& c = p.cylinder;
            const Eigen::Vector3d w = o - c.base;
            // Removing the parts along the axis leaves a line against a circle in the plane across
            // it. If nothing of the direction remains, the ray runs along the axis and cannot
            // cross the side.
            const Eigen::Vector3d dPerp = d - d.dot(c.axis) * c.axis;
            const Eigen::Vector3d wPerp = w - w.dot(c.axis) * c.axis;
            const double a = dPerp.squaredNorm();
            if (a < 1e-15) return;
            const double b = 2.0 * dPerp.dot(wPerp);
            const double cc = wPerp.squaredNorm() - c.radius * c.radius;
            const double disc = b * b - 4.0 * a * cc;
            if (disc < 0.0) return;
            // Adding two terms of equal sign avoids the loss of digits when b is close to the
            // root. With a = 1, b = -10 and cc = 9 the discriminant is 64 and q is 9, so the
            // solutions are 9 / 1 = 9 and 9 / 9 = 1, which are then put in order.
            const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
            double t1 = q / a;
            double t2 = q != 0.0 ? cc / q : t1;
            if (t1 > t2) std::swap(t1, t2);
            for (const double t : {t1, t2}) {
                if (!(t > kMinDistance && improves(t, p.id, best))) continue;
                const Eigen::Vector3d hit = w + t * d;
                const double along = hit.dot(c.axis);
                // The ends are open. A ray that passes above the rim at the nearer solution can
                // still hit the inner wall at the farther one, so the loop goes on.
                if (along < 0.0 || along > c.height) continue;
                best.distance = t;
                best.surfaceId = p.id;
                best.normal = facing((hit - along * c.axis).normalized(), d);
                return;
            }
            return;
        }
        case ShapeType::Sphere: {
            const SphereShape& s = spheres_[index];
            const Eigen::Vector3d w = o - s.sphere.centre;
            // The quadratic term is left out, which requires a direction of length 1. For w = (-5,
            // 0, 0), d = (1, 0, 0) and radius 2, b is -5, c is 21 and the discriminant 4, giving
            // hits at 3 and 7.
            const double b = w.dot(d);
            const double c = w.squaredNorm() - s.sphere.radius * s.sphere.radius;
            const double disc = b * b - c;
            if (disc < 0.0) return;
            const double root = std::sqrt(disc);
            for (const double t : {-b - root, -b + root}) {
                if (!(t > kMinDistance && improves(t, s.id, best))) continue;
                best.distance = t;
                best.surfaceId = s.id;
                best.normal = facing((w + t * d) / s.sphere.radius, d);
                return;
            }
            return;
        }
    }
}

RayHit Scene::castRay(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, double seconds,
                      double maxRange) const {
    if (shapeRefs_.size() < kHierarchyMinShapes) return castRayExhaustive(origin, direction, seconds, maxRange);
    RayHit best;
    // The range limit starts as the distance to beat, so farther hits are never accepted.
    best.distance = maxRange;
    if (!nodes_.empty()) {
        Eigen::Vector3d inverse;
        // A zero component would give an infinite inverse, and infinity times zero in the bounds
        // test is NaN. The tiny substitute keeps the inverse finite with the same sign.
        for (int i = 0; i < 3; ++i)
            inverse[i] = 1.0 / (std::abs(direction[i]) < 1e-30 ? std::copysign(1e-30, direction[i]) : direction[i]);
        // Going down one level leaves at most one more node waiting, and each level halves the
        // count, so even the largest int count needs far fewer than 64 entries.
        int stack[64];
        int top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const int index = stack[--top];
            const BvhNode& node = nodes_[static_cast<std::size_t>(index)];
            // best.distance shrinks with each hit, so subtrees that begin behind the current best
            // are dropped.
            if (!rayEntersBounds(node.bounds, origin, inverse, best.distance)) continue;
            if (node.count > 0) {
                for (int i = node.first; i < node.first + node.count; ++i)
                    hitShape(shapeRefs_[static_cast<std::size_t>(i)], origin, direction, best);
            } else {
                stack[top++] = node.right;
                stack[top++] = index + 1;  // the left child, visited first
            }
        }
    }
    hitMovingBoxes(origin, direction, seconds, best);
    // A miss is reported with infinite distance and not with the range limit that was used for the
    // search.
    if (!best.hit()) best.distance = std::numeric_limits<double>::infinity();
    return best;
}

RayHit Scene::castRayExhaustive(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, double seconds,
                                double maxRange) const {
    RayHit best;
    best.distance = maxRange;
    // The order of shapeRefs_ changes with every rebuild, but improves settles ties by id, so the
    // result does not depend on it.
    for (const ShapeRef& shape : shapeRefs_) hitShape(shape, origin, direction, best);
    hitMovingBoxes(origin, direction, seconds, best);
    if (!best.hit()) best.distance = std::numeric_limits<double>::infinity();
    return best;
}

void Scene::hitMovingBoxes(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, double seconds,
                           RayHit& best) const {
    for (const MovingBoxShape& m : movingBoxes_) {
        if (!m.box.presentAt(seconds)) continue;
        // The pose is taken at the time of this ray, so rays cast at different times during a scan
        // meet the box at different places.
        const TrafoT<double> pose = m.box.poseAt(seconds);
        const TrafoT<double> inverse = pose.inverse();
        double t = 0.0;
        int face = -1;
        if (!intersectLocalBox(m.box.halfExtents, inverse * origin, TrafoT<double>::rotate(inverse.rotation, direction),
                               t, face) ||
            !improves(t, m.id, best))
            continue;
        best.distance = t;
        best.surfaceId = m.id;
        best.normal = facing(TrafoT<double>::rotate(pose.rotation, faceNormal(face)), direction);
    }
}

RayHit Scene::castRayAtPlatform(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                                double maxRange) const {
    RayHit best;
    best.distance = maxRange;
    // The ray must be given in the frame in which the parts were added. Neither a time nor the
    // scene transform affects them.
    for (const BoxShape& b : platformParts_) {
        double t = 0.0;
        int face = -1;
        if (!intersectLocalBox(b.box.halfExtents, b.inverse * origin,
                               TrafoT<double>::rotate(b.inverse.rotation, direction), t, face) ||
            !improves(t, b.faceIds[0], best))
            continue;
        best.distance = t;
        best.surfaceId = b.faceIds[0];
        best.normal = facing(TrafoT<double>::rotate(b.box.pose.rotation, faceNormal(face)), direction);
    }
    if (!best.hit()) best.distance = std::numeric_limits<double>::infinity();
    return best;
}

double Scene::distanceToSurface(int id, const Eigen::Vector3d& point, double seconds) const {
    // This throws for an unknown id, and so also guards the unchecked lookup in shapeOfSurface_
    // below.
    const Surface& s = surface(id);
    const SurfaceShape& shape = shapeOfSurface_[static_cast<std::size_t>(id)];
    const std::size_t index = static_cast<std::size_t>(shape.index);
    switch (s.kind) {
        case SurfaceKind::Plane: {
            if (shape.face >= 0) {
                const BoxShape& b = boxes_[index];
                return distanceToBoxFace(b.box.halfExtents, b.inverse * point, shape.face);
            }
            const Rectangle& r = rectangles_[index].rectangle;
            const Eigen::Vector3d p = point - r.centre;
            // Clamping gives the nearest point of the rectangle. With half extents 2 and 1 along x
            // and y, the point (5, 0, 4) relative to the centre keeps (3, 0, 4) and is 5 away.
            const double a = std::clamp(p.dot(r.axisU), -r.halfU, r.halfU);
            const double b = std::clamp(p.dot(r.axisV), -r.halfV, r.halfV);
            return (p - a * r.axisU - b * r.axisV).norm();
        }
        case SurfaceKind::Pillar: {
            const Cylinder& c = pillars_[index].cylinder;
            const Eigen::Vector3d w = point - c.base;
            const double along = w.dot(c.axis);
            const double radial = (w - along * c.axis).norm() - c.radius;
            const double beyond = along < 0.0 ? -along : (along > c.height ? along - c.height : 0.0);
            // For radius 1 and height 2 along z, the point (4, 0, 6) from the base is 3 outside
            // the side and 4 above the top, so 5 away. Inside the pillar radial is negative, which
            // hypot ignores, and the open ends do not count as surface.
            return std::hypot(radial, beyond);
        }
        case SurfaceKind::Sphere:
            return std::abs((point - s.centre).norm() - s.radius);
        case SurfaceKind::MovingObject: {
            const MovingBox& m = movingBoxes_[index].box;
            // At a time when the box is absent there is no surface to be near, and infinity loses
            // every comparison for the smallest distance.
            if (!m.presentAt(seconds)) return std::numeric_limits<double>::infinity();
            return distanceToBoxSurface(m.halfExtents, m.poseAt(seconds).inverse() * point);
        }
        case SurfaceKind::PlatformPart: {
            const BoxShape& b = platformParts_[index];
            return distanceToBoxSurface(b.box.halfExtents, b.inverse * point);
        }
    }
    return std::numeric_limits<double>::infinity();
}

}  // namespace sim

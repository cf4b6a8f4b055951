/*
 * Builds ready-made scenes with a matching platform path, and the simulation settings that use
 * them. A preset is laid out in a convenient frame of its own, with the room's corner at the
 * origin, and place() then moves scene and path together into the world. The simulation functions
 * wrap a finished preset in default settings and change scanner values, stops or platform parts
 * afterwards. Path positions count control points, so path ends, stop times and ramp times depend
 * on each other and have to be changed together.
 */
#include "sim/Presets.h"

#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

namespace sim {

namespace {

using V3 = Eigen::Vector3d;

// Turns about the vertical axis through the layout's origin first, then shifts.
TrafoT<double> placement(double yaw, const V3& shift) {
    return TrafoT<double>(shift, Eigen::Quaterniond(Eigen::AngleAxisd(yaw, V3::UnitZ())), true);
}

// Places a scene laid out in its own frame into the world, with its path.
void place(ScenePreset& preset, const TrafoT<double>& where) {
    // Belongs at the end of a preset, once all surfaces and path points exist, because both must
    // get the same transform. Path points are lifted to z = 0 and their z is dropped again, which
    // loses nothing for a pure yaw with a horizontal shift.
    preset.scene.transform(where);
    for (Eigen::Vector2d& p : preset.motion.pathPoints) p = (where * V3(p.x(), p.y(), 0.0)).head<2>();
}

// Floor, ceiling and four walls of the box [0, sx] x [0, sy] x [0, height], normals inwards.
struct Walls {
    int floor, ceiling, west, east, south, north;  // x = 0, x = sx, y = 0, y = sy
};
// The order of the two edges decides which way a plane faces: their cross product points into the
// room. For the floor x cross y gives +z, for the ceiling y cross x gives -z. Swapping the edges
// of one wall would turn it outwards.
Walls addRoomShell(Scene& scene, double sx, double sy, double height, const Appearance& floor,
                   const Appearance& ceiling, const Appearance& walls, const Appearance& north) {
    Walls w{};
    w.floor = scene.addPlane(Rectangle::fromCorner(V3(0, 0, 0), V3(sx, 0, 0), V3(0, sy, 0)), floor, "floor");
    w.ceiling = scene.addPlane(Rectangle::fromCorner(V3(0, 0, height), V3(0, sy, 0), V3(sx, 0, 0)), ceiling, "ceiling");
    w.west = scene.addPlane(Rectangle::fromCorner(V3(0, 0, 0), V3(0, sy, 0), V3(0, 0, height)), walls, "west wall");
    w.east = scene.addPlane(Rectangle::fromCorner(V3(sx, 0, 0), V3(0, 0, height), V3(0, sy, 0)), walls, "east wall");
    w.south = scene.addPlane(Rectangle::fromCorner(V3(0, 0, 0), V3(0, 0, height), V3(sx, 0, 0)), walls, "south wall");
    w.north = scene.addPlane(Rectangle::fromCorner(V3(0, sy, 0), V3(sx, 0, 0), V3(0, 0, height)), north, "north wall");
    return w;
}

// An axis-aligned box in the layout frame. To stand on the floor its centre height must equal its
// half height, as with the cabinet at 0.45.
Box box(const V3& centre, const V3& halfExtents) {
    Box b;
    b.pose = TrafoT<double>(centre, Eigen::Quaterniond::Identity(), true);
    b.halfExtents = halfExtents;
    return b;
}

Cylinder pillar(double x, double y, double radius, double height) {
    Cylinder c;
    c.base = V3(x, y, 0.0);
    c.radius = radius;
    c.height = height;
    return c;
}

// Brighter than every other surface in these presets, the next being the ceilings at 2600.
const Appearance kTarget = Appearance::intensity(3600);

}  // namespace

// A 7 x 5 m room driven once around on an ellipse. The stops leave moves of 7 s and 6 s; less one
// ramp of 1.5 s each, that is 5.5 + 4.5 = 10 s of cruise time for 8 control points, so 0.8 points
// per second. The middle stop therefore lies at 4.4, not at half the lap.
ScenePreset smallRoom() {
    ScenePreset preset;
    Scene& scene = preset.scene;
    const double height = 2.8;
    addRoomShell(scene, 7.0, 5.0, height, Appearance::intensity(1200), Appearance::intensity(2600),
                 Appearance::intensity(2200), Appearance::rgb(1800, 200, 80, 40));
    // Rises 0.14 m over 2 m, a slope of about 4 degrees, so it is close to the floor in direction
    // but not parallel to it.
    scene.addPlane(Rectangle::fromCorner(V3(3.6, 0.25, 0.0), V3(2.0, 0.0, 0.14), V3(0.0, 1.0, 0.0)),
                   Appearance::intensity(1500), "ramp");
    // Stands 1 cm in front of the east wall at x = 7, so that rays from the room meet the panel
    // before the wall.
    scene.addPlane(Rectangle::fromCorner(V3(6.99, 1.0, 0.6), V3(0.0, 0.0, 1.2), V3(0.0, 1.5, 0.0)),
                   Appearance::intensity(350), "dark panel");
    scene.addBox(box(V3(6.2, 4.3, 0.45), V3(0.5, 0.4, 0.45)), Appearance::intensity(450), "cabinet");
    scene.addPillar(pillar(1.6, 3.9, 0.15, height), Appearance::intensity(1900), "pillar");
    for (const V3& c : {V3(1.0, 1.0, 1.2), V3(3.2, 4.4, 1.6), V3(6.3, 1.4, 1.1), V3(5.2, 4.0, 0.7)})
        scene.addSphere(Sphere{c, 0.1}, kTarget, "sphere");

    MotionConfig& motion = preset.motion;
    motion.pathPoints.clear();
    for (int k = 0; k < 8; ++k) {
        const double a = 6.283185307179586 * k / 8.0;
        motion.pathPoints.emplace_back(3.5 + 1.6 * std::cos(a), 2.5 + 1.0 * std::sin(a));
    }
    motion.closedPath = true;
    motion.pathStart = 0.0;
    motion.pathEnd = 8.0;
    motion.duration = 24.0;
    motion.stops = {{0.0, 4.0}, {11.0, 3.0}, {20.0, 4.0}};
    motion.rampTime = 1.5;

    place(preset, placement(-0.09, V3(-1.3, 0.7, 0.0)));
    return preset;
}

// A 20 x 12 m hall whose central block leaves a ring of corridors, driven counter-clockwise for
// the given number of laps. Throws if laps is below 1.
ScenePreset corridorLoop(const CorridorVariant& variant) {
    ScenePreset preset;
    Scene& scene = preset.scene;
    const double height = 2.6;
    addRoomShell(scene, 20.0, 12.0, height, Appearance::intensity(1200), Appearance::intensity(2600),
                 Appearance::intensity(2100), Appearance::rgb(1900, 60, 120, 200));
    // Covers x from 2.4 to 17.6 and y from 2.4 to 9.6, which leaves a corridor 2.4 m wide on all
    // four sides; the path at 1.2 m from the walls is their centre line.
    scene.addBox(box(V3(10.0, 6.0, 0.5 * height), V3(7.6, 3.6, 0.5 * height)), Appearance::intensity(2300), "block");
    scene.addPlane(Rectangle::fromCorner(V3(7.0, 0.05, 0.0), V3(2.5, 0.0, 0.153), V3(0.0, 0.7, 0.0)),
                   Appearance::intensity(1500), "ramp");
    // 1 cm in front of the block's south face at y = 2.4, facing the south corridor.
    scene.addPlane(Rectangle::fromCorner(V3(12.0, 2.39, 0.3), V3(1.5, 0.0, 0.0), V3(0.0, 0.0, 1.5)),
                   Appearance::intensity(380), "dark panel");
    scene.addPillar(pillar(5.0, 0.35, 0.15, height), Appearance::intensity(1900), "pillar");
    scene.addPillar(pillar(15.0, 11.65, 0.15, height), Appearance::intensity(1900), "pillar");
    scene.addPillar(pillar(19.6, 6.0, 0.18, height), Appearance::intensity(1900), "pillar");
    scene.addBox(box(V3(8.0, 11.5, 0.4), V3(0.4, 0.3, 0.4)), Appearance::intensity(500), "dark crate");
    scene.addBox(box(V3(0.5, 4.0, 0.5), V3(0.3, 0.5, 0.5)), Appearance::intensity(1700), "crate");
    for (const V3& c :
         {V3(4.0, 0.35, 1.3), V3(11.0, 2.1, 1.0), V3(16.0, 0.4, 1.7), V3(19.6, 3.5, 1.2), V3(19.65, 8.5, 1.5),
          V3(12.0, 11.6, 1.4), V3(6.0, 9.9, 1.6), V3(0.35, 8.0, 1.2), V3(2.1, 5.0, 1.5)})
        scene.addSphere(Sphere{c, 0.1}, kTarget, "sphere");
    // Two people walk while the platform stands: one ahead of it at the start, one across
    // the corridor during the middle stop.
    MovingBox person;
    person.halfExtents = V3(0.2, 0.25, 0.9);
    // The walking times are tied to the stops set below: 0.5 to 5.5 s lies within the first stop
    // of 0 to 6 s, and 28.5 to 34.5 s is exactly the second one.
    if (variant.walkers) {
        person.from = V3(15.5, 0.5, 0.9);
        person.to = V3(14.0, 1.9, 0.9);
        person.startTime = 0.5;
        person.endTime = 5.5;
        scene.addMovingBox(person, Appearance::intensity(1400), "person");
        person.from = V3(5.5, 9.95, 0.9);
        person.to = V3(5.5, 11.65, 0.9);
        person.startTime = 28.5;
        person.endTime = 34.5;
        scene.addMovingBox(person, Appearance::intensity(1300), "person");
    }
    if (variant.walkerAtDarkPanel) {
        // Along the dark panel, 0.2 m in front of it (the panel at y = 2.39, x 12 to 13.5).
        // Back and forth, 0.75 m/s.
        person.halfExtents = V3(0.25, 0.2, 0.9);
        person.from = V3(12.0, 1.99, 0.9);
        person.to = V3(13.5, 1.99, 0.9);
        person.startTime = 1.0;
        person.endTime = 3.0;
        scene.addMovingBox(person, Appearance::intensity(1500), "person at the dark panel");
        // The way back is a second moving box that starts where and when the first one ends.
        std::swap(person.from, person.to);
        person.startTime = 3.0;
        person.endTime = 5.0;
        scene.addMovingBox(person, Appearance::intensity(1500), "person at the dark panel");
    }

    // The corridors' centre line, a control point every 2.2 m along x and 2.4 m along y,
    // counter-clockwise from the south-west corner.
    MotionConfig& motion = preset.motion;
    motion.pathPoints.clear();
    for (int k = 0; k <= 8; ++k) motion.pathPoints.emplace_back(1.2 + 2.2 * k, 1.2);
    for (int k = 1; k <= 4; ++k) motion.pathPoints.emplace_back(18.8, 1.2 + 2.4 * k);
    for (int k = 1; k <= 8; ++k) motion.pathPoints.emplace_back(18.8 - 2.2 * k, 10.8);
    // Ends one point before the south-west corner, since the closed path continues with the first
    // point by itself. This makes 9 + 4 + 8 + 3 = 24 points, the length of one lap.
    for (int k = 1; k <= 3; ++k) motion.pathPoints.emplace_back(1.2, 10.8 - 2.4 * k);
    motion.closedPath = true;
    motion.pathStart = 4.0;  // the middle of the south corridor
    if (variant.laps < 1) throw std::invalid_argument("corridorLoop: laps must be at least 1");
    // Each lap: around, back to the start, with a stop at its start, its middle and its end.
    motion.pathEnd = 4.0 + 24.0 * variant.laps;
    // Each half lap takes 28.5 s, a stop of 6 s and a move of 22.5 s, and one final stop is added.
    // For one lap the stops start at 0, 28.5 and 57 s, and the last ends at 63 s, exactly the
    // duration; a later end would be rejected by PlatformMotion. Both moves are equally long, so
    // the middle stop falls on point 16, the middle of the north corridor.
    motion.duration = 6.0 + 57.0 * variant.laps;
    motion.stops.clear();
    for (int k = 0; k <= 2 * variant.laps; ++k) motion.stops.push_back({28.5 * k, 6.0});
    motion.rampTime = 2.0;

    place(preset, placement(0.12, V3(3.0, -2.0, 0.0)));
    return preset;
}

namespace {
// The default rig and sensors driving a preset's path.
SimulationConfig simulationOf(ScenePreset preset) {
    SimulationConfig config;
    config.scene = std::move(preset.scene);
    config.motion = std::move(preset.motion);
    return config;
}
}  // namespace

SimulationConfig smallRoomSimulation() { return simulationOf(smallRoom()); }

// 250 profiles at 25 per second make a scan of 10 s, so one lap of 63 s holds six whole scans.
SimulationConfig corridorLoopSimulation(const CorridorVariant& variant) {
    SimulationConfig config = simulationOf(corridorLoop(variant));
    config.scanner.profilesPerScan = 250;
    config.scanner.rows = 160;
    config.scanner.mirrorRate = 25.0;
    return config;
}

namespace {
// Leaves profilesPerScan alone, so the mirror rate also sets the scan time: the corridor's 250
// profiles now take 5 s instead of 10 s.
SimulationConfig withLineScanner(SimulationConfig config) {
    config.scanner.rows = 400;
    config.scanner.mirrorRate = 50.0;
    return config;
}
}  // namespace

SimulationConfig smallRoomLineSimulation() { return withLineScanner(smallRoomSimulation()); }

SimulationConfig corridorLoopLineSimulation() { return withLineScanner(corridorLoopSimulation()); }

SimulationConfig sphereTargetSimulation() {
    SimulationConfig config = simulationOf(smallRoom());
    config.scanner.profilesPerScan = 720;  // 0.5 degree head step
    config.scanner.rows = 1000;
    config.scanner.mirrorRate = 120.0;  // one scan: 6 s
    config.scanner.rangeNoise = 0.0003;
    // Must still end before the next stop at 11 s. The first move shrinks from 7 s to 3.5 s, and
    // the common cruise rate rises from 0.8 to 8 / 6.5, about 1.23 control points per second.
    config.motion.stops.front().length = 7.5;  // the first stop holds a whole scan
    return config;
}

void addPlatformParts(Scene& scene) {
    // A mast beside and a box below and behind the head, fixed in the scanner frame.
    scene.addPlatformPart(box(V3(-0.30, 0.25, -0.25), V3(0.025, 0.025, 0.5)), Appearance::intensity(900), "mast");
    scene.addPlatformPart(box(V3(-0.45, -0.05, -0.50), V3(0.15, 0.20, 0.12)), Appearance::intensity(1100), "rig box");
}

SimulationConfig platformPartsSimulation() {
    SimulationConfig config = simulationOf(smallRoom());
    // The room is already placed in the world here; the parts are given relative to the scanner,
    // so that placement does not apply to them.
    addPlatformParts(config.scene);
    config.scanner.profilesPerScan = 180;
    config.scanner.rows = 200;
    config.scanner.mirrorRate = 60.0;  // one scan: 3 s
    return config;
}

}  // namespace sim

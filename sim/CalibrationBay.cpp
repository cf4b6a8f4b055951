#include "sim/CalibrationBay.h"

#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

namespace sim {

namespace {

using V3 = Eigen::Vector3d;

constexpr double kPi = 3.141592653589793;
constexpr double kHeight = 2.6;          // room height
constexpr double kPlatformHeight = 0.5;  // the platform frame (the line LIDAR) above the floor
constexpr double kScanSeconds = 6.0;     // one head turn of the bay's scanner
constexpr double kShortMoveSeconds = 4.0;

TrafoT<double> yawed(const V3& centre, double yaw) {
    return TrafoT<double>(centre, Eigen::Quaterniond(Eigen::AngleAxisd(yaw, V3::UnitZ())), true);
}

void addBox(Scene& scene, const V3& centre, const V3& halfExtents, double yaw, const Appearance& look,
            const std::string& name) {
    Box b;
    b.pose = yawed(centre, yaw);
    b.halfExtents = halfExtents;
    scene.addBox(b, look, name);
}

// A vertical wall from a to b (floor points), facing the room's inside (left of a -> b).
void addWall(Scene& scene, const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Appearance& look,
             const std::string& name) {
    const V3 origin(a.x(), a.y(), 0.0);
    const V3 edge(b.x() - a.x(), b.y() - a.y(), 0.0);
    scene.addPlane(Rectangle::fromCorner(origin, V3(0.0, 0.0, kHeight), edge), look, name);
}

}  // namespace

double calibrationBayLineLidarHeight() { return kPlatformHeight; }

ScenePreset calibrationBay(int cycles) {
    if (cycles < 1) throw std::invalid_argument("the calibration bay needs at least one cycle");
    ScenePreset preset;
    Scene& scene = preset.scene;

    // Seven corners around the middle, counter-clockwise; the walls between them have seven
    // different orientations.
    const double angles[7] = {-80.0, -30.0, 20.0, 75.0, 125.0, 180.0, 230.0};
    const double radii[7] = {3.1, 2.8, 3.3, 3.0, 3.4, 2.9, 3.2};
    Eigen::Vector2d corners[7];
    for (int k = 0; k < 7; ++k) {
        const double a = angles[k] * kPi / 180.0;
        corners[k] = Eigen::Vector2d(radii[k] * std::cos(a), radii[k] * std::sin(a));
    }
    const double extent = 3.6;
    scene.addPlane(Rectangle::fromCorner(V3(-extent, -extent, 0.0), V3(2 * extent, 0, 0), V3(0, 2 * extent, 0)),
                   Appearance::intensity(1200), "floor");
    scene.addPlane(Rectangle::fromCorner(V3(-extent, -extent, kHeight), V3(0, 2 * extent, 0), V3(2 * extent, 0, 0)),
                   Appearance::intensity(2600), "ceiling");
    for (int k = 0; k < 7; ++k) {
        const Appearance look = k == 3 ? Appearance::rgb(1800, 190, 70, 50) : Appearance::intensity(2100);
        addWall(scene, corners[k], corners[(k + 1) % 7], look, "wall");
    }
    // A dark panel standing 5 cm in front of the wall between corners 5 and 6.
    {
        const Eigen::Vector2d a = corners[5], b = corners[6];
        const Eigen::Vector2d along = (b - a).normalized();
        const Eigen::Vector2d inward(-along.y(), along.x());
        const Eigen::Vector2d p = a + 0.3 * (b - a).norm() * along + 0.05 * inward;
        scene.addPlane(
            Rectangle::fromCorner(V3(p.x(), p.y(), 0.3), V3(0.0, 0.0, 1.4), V3(1.2 * along.x(), 1.2 * along.y(), 0.0)),
            Appearance::intensity(350), "dark panel");
    }

    // Structure around the line LIDAR's plane (z = 0.5).
    addBox(scene, V3(1.7, -1.3, 0.3), V3(0.3, 0.25, 0.3), 0.4, Appearance::intensity(1600), "box");  // top 0.60
    addBox(scene, V3(-1.6, -1.6, 0.19), V3(0.35, 0.25, 0.19), -0.3, Appearance::intensity(450), "dark box");  // 0.38
    addBox(scene, V3(2.0, 1.3, 0.375), V3(0.25, 0.3, 0.375), 1.1, Appearance::intensity(1500), "box");  // top 0.75
    // A table: its top 0.72 m high on two leg panels.
    {
        const double yaw = -0.7;
        const V3 centre(-1.5, 1.3, 0.0);
        const Eigen::Quaterniond q(Eigen::AngleAxisd(yaw, V3::UnitZ()));
        addBox(scene, centre + V3(0, 0, 0.72), V3(0.5, 0.3, 0.02), yaw, Appearance::intensity(1700), "table");
        for (double side : {-0.45, 0.45})
            addBox(scene, centre + q * V3(side, 0.0, 0.35), V3(0.02, 0.25, 0.35), yaw, Appearance::intensity(1700),
                   "table leg");
    }
    // A shelf: two sides, a back and boards at 0.35 m and 0.65 m.
    {
        const double yaw = 2.3;
        const V3 centre(0.3, 2.1, 0.0);
        const Eigen::Quaterniond q(Eigen::AngleAxisd(yaw, V3::UnitZ()));
        const Appearance wood = Appearance::intensity(1300);
        for (double side : {-0.5, 0.5})
            addBox(scene, centre + q * V3(side, 0.0, 0.5), V3(0.015, 0.2, 0.5), yaw, wood, "shelf side");
        addBox(scene, centre + q * V3(0.0, 0.19, 0.5), V3(0.5, 0.01, 0.5), yaw, wood, "shelf back");
        for (double z : {0.35, 0.65})
            addBox(scene, centre + q * V3(0.0, 0.0, z), V3(0.485, 0.18, 0.015), yaw, wood, "shelf board");
    }
    // A low, shallow open-fronted rack, 0.8 m wide and 0.15 m deep, beside the loop and facing
    // both stops: solid up to 0.1 m below the line LIDAR's plane and from 0.1 m above it, open
    // in between down to its back panel. The line LIDAR looks into the opening and sees the
    // back panel; the scanner sees the fronts of both parts from above. A profile laid higher
    // or lower than it was recorded meets a front where the line LIDAR saw the back panel.
    // The recess is deep enough to tell the back from the front, and shallow, so that the
    // rack's range profile changes little with height.
    {
        const double yaw = 0.0, halfWidth = 0.4, halfDepth = 0.075;
        const V3 centre(-1.6, 0.2, 0.0);
        const Eigen::Quaterniond q(Eigen::AngleAxisd(yaw, V3::UnitZ()));
        const Appearance look = Appearance::intensity(1700);
        const double openBottom = kPlatformHeight - 0.1, openTop = kPlatformHeight + 0.1, top = 0.9;
        addBox(scene, centre + V3(0.0, 0.0, 0.5 * openBottom), V3(halfDepth, halfWidth, 0.5 * openBottom), yaw, look,
               "rack base");  // top 0.40
        addBox(scene, centre + V3(0.0, 0.0, 0.5 * (openTop + top)), V3(halfDepth, halfWidth, 0.5 * (top - openTop)),
               yaw, look, "rack top");  // 0.60 to 0.90
        for (double side : {-(halfWidth - 0.01), halfWidth - 0.01})
            addBox(scene, centre + q * V3(0.0, side, 0.5 * top), V3(halfDepth, 0.01, 0.5 * top), yaw, look,
                   "rack side");
        addBox(scene, centre + q * V3(0.01 - halfDepth, 0.0, 0.5 * top), V3(0.01, halfWidth, 0.5 * top), yaw, look,
               "rack back");
    }
    // A low ramp and two pillars.
    scene.addPlane(Rectangle::fromCorner(V3(-0.4, -2.3, 0.0), V3(1.2, 0.0, 0.1), V3(0.0, 0.6, 0.0)),
                   Appearance::intensity(1500), "ramp");
    for (const V3& base : {V3(-2.1, -0.3, 0.0), V3(2.1, 0.7, 0.0)}) {
        Cylinder c;
        c.base = base;
        c.radius = 0.12;
        c.height = kHeight;
        scene.addPillar(c, Appearance::intensity(1900), "pillar");
    }

    // A small loop around the middle; each move covers a quarter of it (about 90 degrees of
    // turn), the last, short move a twelfth.
    MotionConfig& motion = preset.motion;
    motion.pathPoints.clear();
    for (int k = 0; k < 8; ++k) {
        const double a = 2.0 * kPi * k / 8.0;
        motion.pathPoints.emplace_back(0.7 * std::cos(a), 0.55 * std::sin(a));
    }
    motion.closedPath = true;
    motion.height = kPlatformHeight;
    // A level floor: the platform tilts by at most a quarter of a degree.
    motion.rollAmplitude = 0.004;
    motion.pitchAmplitude = 0.003;
    motion.rampTime = 1.5;
    const double cycleSeconds = 4.0 * kScanSeconds;
    motion.stops.clear();
    for (int c = 0; c < cycles; ++c) motion.stops.push_back({c * cycleSeconds, 2.0 * kScanSeconds});
    motion.stops.push_back({cycles * cycleSeconds, 2.0 * kScanSeconds});
    motion.duration = cycles * cycleSeconds + 2.0 * kScanSeconds + kShortMoveSeconds;
    // Equal cruise rates: the u covered is proportional to each move's time less its ramps.
    const double move = 2.0 * kScanSeconds - motion.rampTime;
    const double shortMove = kShortMoveSeconds - motion.rampTime;
    motion.pathStart = 0.0;
    motion.pathEnd = 2.0 * (cycles + shortMove / move);

    const TrafoT<double> where = yawed(V3(0.4, -0.3, 0.0), 1.045);
    scene.transform(where);
    for (Eigen::Vector2d& p : motion.pathPoints) p = (where * V3(p.x(), p.y(), 0.0)).head<2>();
    return preset;
}

SimulationConfig calibrationBaySimulation(int cycles) {
    ScenePreset preset = calibrationBay(cycles);
    SimulationConfig config;
    config.scene = std::move(preset.scene);
    config.motion = std::move(preset.motion);
    config.scanner.profilesPerScan = 144;
    config.scanner.mirrorRate = 24.0;
    config.scanner.rows = 120;
    config.scanner.headAngleOffsetPerScan = 0.5 * 2.0 * kPi / config.scanner.profilesPerScan;
    return config;
}

}  // namespace sim

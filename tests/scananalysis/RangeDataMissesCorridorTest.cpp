// The range-data misses image of the corridor preset, scored against the scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <set>

#include <opencv2/core.hpp>

#include "MovingObjectsTestSettings.h"
#include "ambula/scananalysis/RangeDataMisses.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

using Ux::Ambula::GroundGrid;
using Ux::Ambula::MovingObjectsFilter;
using V3 = Eigen::Vector3d;

MovingObjectsFilter::Settings sharedSettings() { return ambula_test::movingObjectsSettings(); }

struct CorridorRun {
    std::unique_ptr<sim::Recording> recording;
    Trajectory trajectory;  // the scanner's, in the registered frame
    GroundGrid grid;
    MovingObjectsFilter::LineScans sweeps;
};

const CorridorRun& corridor() {
    static const CorridorRun run = [] {
        CorridorRun r;
        sim::SimulationConfig config = sim::corridorLoopSimulation();
        config.scanner.maxScans = 0;  // only the line LIDAR is scored here
        r.recording = std::make_unique<sim::Recording>(config);
        r.trajectory = r.recording->truth().registeredScannerTrajectory();
        double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
        for (double t = r.trajectory.getStartTime(); t < r.trajectory.getStopTime(); t += 1.0) {
            const V3 p = r.trajectory.sample(t).translation;
            minX = std::min(minX, p.x());
            maxX = std::max(maxX, p.x());
            minY = std::min(minY, p.y());
            maxY = std::max(maxY, p.y());
        }
        r.grid = GroundGrid::around(minX, maxX, minY, maxY, sharedSettings());
        for (const auto& [time, record] : r.recording->sensorData()->rangefinderSensors.at("scan"))
            r.sweeps.emplace(time, record);
        return r;
    }();
    return run;
}

cv::Mat missesImage(const MovingObjectsFilter::Settings& settings) {
    const CorridorRun& run = corridor();
    const TrafoT<double> inverse = run.recording->truth().deviceTrafo(Device::Quibo).inverse();
    const auto footprints = Ux::Ambula::sweepFootprints(run.sweeps, inverse, Eigen::Quaterniond::Identity(),
                                                        run.trajectory, run.grid, nullptr, nullptr);
    return Ux::Ambula::countRangeDataMisses(footprints, run.sweeps.size(), run.grid, settings, nullptr, nullptr);
}

// The world point at the line LIDAR's height above a cell's centre.
V3 cellCentre(const CorridorRun& run, int cx, int cy, double height) {
    const double s = run.grid.cellSize;
    const V3 registered((run.grid.originCellX + cx + 0.5) * s, (run.grid.originCellY + cy + 0.5) * s, 0.0);
    V3 world = run.recording->truth().registeredFrame().inverse() * registered;
    world.z() = height;
    return world;
}

// Whether a point lies inside a solid box of the scene (the block, the crates): behind all
// six faces of a box, whose faces are the planes named "<box> -x" ... "<box> +z".
bool insideABox(const sim::Scene& scene, const V3& p) {
    const auto& surfaces = scene.surfaces();
    for (std::size_t i = 0; i + 6 <= surfaces.size(); ++i) {
        const std::string& name = surfaces[i].name;
        if (name.size() < 3 || name.compare(name.size() - 3, 3, " -x") != 0) continue;
        bool inside = true;
        for (std::size_t f = i; f < i + 6 && inside; ++f)
            inside = surfaces[f].kind == sim::SurfaceKind::Plane &&
                     surfaces[f].plane.head<3>().dot(p) - surfaces[f].plane.w() < 0.0;
        if (inside) return true;
    }
    return false;
}

TEST(RangeDataMissesCorridor, WalkersAreSetAndStaticSurfacesAreNot) {
    const CorridorRun& run = corridor();
    const sim::Scene& scene = run.recording->scene();
    const double height =
        run.recording->truth().devicePose(Device::Hokuyo, run.recording->truth().startTime()).translation.z();
    const double s = run.grid.cellSize, halfDiagonal = s * std::sqrt(0.5);

    const cv::Mat image = missesImage(sharedSettings());
    // Cells seen free more than minMissCount times: the image with ratio threshold 0.
    MovingObjectsFilter::Settings seen = sharedSettings();
    seen.missRatioThreshold = 0.0;
    const cv::Mat seenFree = missesImage(seen);

    // Static cells: crossed by a wall, a box face, a pillar or a sphere at the line LIDAR's
    // height, or inside a solid box. Cells that a wall only clips at a corner are the ones the
    // counting may set: inside the swept polygon, with few of the wall's hits.
    long staticCells = 0, staticSet = 0;
    std::set<std::pair<int, int>> occupied;
    for (int cy = 0; cy < run.grid.rows; ++cy)
        for (int cx = 0; cx < run.grid.cols; ++cx) {
            const V3 c = cellCentre(run, cx, cy, height);
            bool isStatic = false;
            for (const sim::Surface& surface : scene.surfaces()) {
                if (surface.kind == sim::SurfaceKind::MovingObject || surface.kind == sim::SurfaceKind::PlatformPart)
                    continue;
                if (surface.kind == sim::SurfaceKind::Plane) {
                    const V3 n = surface.plane.head<3>();
                    if (std::abs(n.z()) > 0.1) continue;  // floors, ceilings, ramps: not at this height
                    // The wall's line crosses the cell square, within the wall's bounds.
                    const double reach = (std::abs(n.x()) + std::abs(n.y())) * s / 2;
                    if (std::abs(n.dot(c) - surface.plane.w()) > reach) continue;
                }
                if (scene.distanceToSurface(surface.id, c, 0.0) <= halfDiagonal) {
                    isStatic = true;
                    break;
                }
            }
            isStatic = isStatic || insideABox(scene, c);
            if (!isStatic) continue;
            occupied.insert({cx, cy});
            ++staticCells;
            staticSet += image.at<std::uint8_t>(cy, cx) != 0 ? 1 : 0;
        }

    // Cells the walkers crossed: their box at the line LIDAR's height touched the cell.
    std::set<std::pair<int, int>> walked;
    const std::vector<int> walkers = scene.surfacesOfKind(sim::SurfaceKind::MovingObject);
    ASSERT_EQ(walkers.size(), 2u);
    const double duration = run.recording->config().motion.duration;
    for (const int id : walkers)
        for (double t = 0.0; t <= duration; t += 0.05) {
            // Find the walker: the cells near it are searched only while it is present.
            bool present = false;
            for (int cy = 0; cy < run.grid.rows && !present; cy += 5)
                for (int cx = 0; cx < run.grid.cols && !present; cx += 5)
                    present = std::isfinite(scene.distanceToSurface(id, cellCentre(run, cx, cy, height), t));
            if (!present) {
                t += 0.45;  // walkers are absent for long stretches
                continue;
            }
            for (int cy = 0; cy < run.grid.rows; ++cy)
                for (int cx = 0; cx < run.grid.cols; ++cx)
                    if (scene.distanceToSurface(id, cellCentre(run, cx, cy, height), t) <= halfDiagonal)
                        walked.insert({cx, cy});
        }
    long walkerCells = 0, walkerSet = 0;
    for (const auto& [cx, cy] : walked) {
        if (occupied.count({cx, cy}) != 0 || seenFree.at<std::uint8_t>(cy, cx) == 0) continue;
        ++walkerCells;
        walkerSet += image.at<std::uint8_t>(cy, cx) != 0 ? 1 : 0;
    }
    const double staticShare = static_cast<double>(staticSet) / static_cast<double>(staticCells);
    const double walkerShare =
        walkerCells > 0 ? static_cast<double>(walkerSet) / static_cast<double>(walkerCells) : 0.0;
    std::printf(
        "grid %d x %d, static cells %ld (set %ld, %.3f %%), walker cells seen free %ld of %zu crossed "
        "(set %ld, %.1f %%), all set %d\n",
        run.grid.cols, run.grid.rows, staticCells, staticSet, 100.0 * staticShare, walkerCells, walked.size(),
        walkerSet, 100.0 * walkerShare, cv::countNonZero(image));
    EXPECT_GT(staticCells, 3000);  // walls, pillars and the solid block and crates
    EXPECT_LE(staticShare, 0.005);
    EXPECT_GT(walkerCells, 20);
    EXPECT_GE(walkerShare, 0.95);
}

}  // namespace

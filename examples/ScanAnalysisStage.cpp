#include "ScanAnalysisStage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "ambula/scananalysis/Circle3Detection.h"
#include "ambula/scananalysis/DetectSpheresInCircles.h"
#include "ambula/scananalysis/FloorPlaneDetection.h"
#include "ambula/scananalysis/MovingObjectsFilter.h"
#include "data/TimeConversion.h"
#include "sim/Presets.h"
#include "sim/Scene.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ux::Ambula::BundlerVariables;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The sphere targets' radius, as a host configures it for its targets.
constexpr double kTargetRadius = 0.1;

// The adjusted trajectory as trajectory data: the solved node poses and device transforms.
TrajectoryData adjustedTrajectory(const BundlerVariables& variables, const TrajectoryData& start) {
    TrajectoryData data = start;
    data.nodes.clear();
    for (const auto& [time, pose] : variables.nodes)
        data.nodes.emplace_back(TimeConversion::convertToSeconds(time), pose, TrajectoryNode::Type::Regular,
                                Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true);
    for (const auto& [device, trafo] : variables.deviceTrafos) data.deviceTrafos[device] = trafo;
    return data;
}

// For scoring only: the translation and turn about the vertical that best take the adjusted
// node positions onto the true ones (the frame the adjustment leaves free under gravity).
TrafoT<double> adjustedToTrue(const BundlerVariables& variables, const sim::GroundTruth& truth) {
    Eigen::Vector3d a = Eigen::Vector3d::Zero(), b = Eigen::Vector3d::Zero();
    for (const auto& [time, node] : variables.nodes) {
        a += node.translation;
        b += truth.pose(time).translation;
    }
    const double n = std::max<double>(1.0, static_cast<double>(variables.nodes.size()));
    a /= n;
    b /= n;
    double dot = 0.0, cross = 0.0;
    for (const auto& [time, node] : variables.nodes) {
        const Eigen::Vector3d p = node.translation - a, q = truth.pose(time).translation - b;
        dot += p.x() * q.x() + p.y() * q.y();
        cross += p.x() * q.y() - p.y() * q.x();
    }
    TrafoT<double> level;
    level.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(std::atan2(cross, dot), Eigen::Vector3d::UnitZ()));
    level.translation = b - level.rotation * a;
    return level;
}

void row(const char* name, const std::string& result, double seconds) {
    std::printf("  %-16s %-76s %6.1f s\n", name, result.c_str(), seconds);
}

void spheres(const sim::Recording& recording, const BundlerVariables& adjusted, const TrajectoryData& trajectory) {
    Clock::time_point t0 = Clock::now();
    Ux::Ambula::DetectSpheresInCircles::CircleMap circles;
    std::size_t arcs = 0;
    for (std::size_t i = 0; i < recording.scanCount(); ++i) {
        const auto interf = recording.scan(i).getScanDataInterf();
        const auto all =
            Kv_1_1::makeSmart<Ux::RectSelection>(interf, 0, 0, interf->getColumnCount(), interf->getRowCount());
        circles[&recording.scan(i)] = Ux::Ambula::extractCircles3(all, kTargetRadius, true, nullptr, nullptr);
        arcs += circles[&recording.scan(i)].size();
    }
    const double circleTime = since(t0);
    row("circles", std::to_string(arcs) + " arcs in " + std::to_string(recording.scanCount()) + " scans", circleTime);

    t0 = Clock::now();
    Ux::Ambula::DetectSpheresInCircles detector(circles, trajectory, false);
    detector.detectSpheres(kTargetRadius, true);
    const auto found = detector.getSpheresData();
    const double sphereTime = since(t0);
    // Scoring: each found sphere against the nearest true target, in the true frame.
    const TrafoT<double> level = adjustedToTrue(adjusted, recording.truth());
    double worst = 0.0, sum = 0.0, radiusWorst = 0.0;
    int matched = 0, falseSpheres = 0;
    for (const auto& s : found) {
        const Eigen::Vector3d centre = level * s->center;
        double nearest = 1e9, trueRadius = 0.0;
        for (const auto& [id, truth] : recording.truth().spheres())
            if ((truth.center - centre).norm() < nearest)
                nearest = (truth.center - centre).norm(), trueRadius = truth.radius;
        if (nearest > 0.05) {
            ++falseSpheres;
            continue;
        }
        ++matched;
        worst = std::max(worst, nearest);
        sum += nearest;
        radiusWorst = std::max(radiusWorst, std::abs(s->radius - trueRadius));
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "%d found of %zu true, %d false; centre mean %.1f max %.1f mm, radius error %.1f mm", matched,
                  recording.truth().spheres().size(), falseSpheres, matched ? 1000 * sum / matched : 0.0, 1000 * worst,
                  1000 * radiusWorst);
    row("spheres", text, sphereTime);
}

void floors(const sim::Recording& recording) {
    const Clock::time_point t0 = Clock::now();
    // Worst tilt and height errors, for the stationary scans [0] and the moving ones [1].
    double angleMax[2] = {0.0, 0.0}, offsetMax[2] = {0.0, 0.0};
    int found = 0, stationary = 0;
    for (std::size_t i = 0; i < recording.scanCount(); ++i) {
        const sim::SimulatedScan& scan = recording.scan(i);
        const Ux::Ambula::Plane floor = Ux::Ambula::detectFloorPlane(&scan, nullptr, nullptr);
        const int kind = scan.isStationary() ? 0 : 1;
        stationary += 1 - kind;
        if (floor.normal.norm() < 0.5) continue;
        ++found;
        // Scoring: the true floor z = 0 in the scanner frame at the scan's middle.
        const TrafoT<double> pose =
            recording.truth().devicePose(Device::Quibo, (scan.startTime() + scan.endTime()) / 2);
        const Eigen::Vector3d n = pose.rotation.conjugate() * Eigen::Vector3d::UnitZ();
        const double angle = std::acos(std::min(1.0, floor.normal.normalized().dot(n))) * 180.0 / M_PI;
        angleMax[kind] = std::max(angleMax[kind], angle);
        offsetMax[kind] = std::max(offsetMax[kind], std::abs(n.dot(floor.position) + pose.translation.z()));
    }
    char text[160];
    std::snprintf(text, sizeof text, "%d of %zu; tilt/height max: %d still %.4f deg %.2f mm, moving %.2f deg %.1f mm",
                  found, recording.scanCount(), stationary, angleMax[0], 1000 * offsetMax[0], angleMax[1],
                  1000 * offsetMax[1]);
    row("floor plane", text, since(t0));
}

void moving(const sim::Recording& recording, const TrajectoryData& trajectory) {
    const Clock::time_point t0 = Clock::now();
    Ux::Ambula::MovingObjectsFilter::Settings settings;
    // 0.2 m cells: the scanner's columns lie about 0.1 m apart at the walkers' distance and
    // single-column runs are dropped, so finer cells leave almost no candidates.
    settings.cellSize = 0.2;
    settings.margin = 2.0;
    settings.missRatioThreshold = 0.6;
    settings.minMissCount = 5;
    settings.hitLineThickness = 1;
    Ux::Ambula::MovingObjectsFilter::LineScans sweeps;
    for (const auto& [time, record] : recording.sensorData()->rangefinderSensors.at("scan"))
        sweeps.emplace(time, record);
    const TrafoT<double> device = trajectory.deviceTrafos.at(Device::Quibo);
    const auto filter = Ux::Ambula::MovingObjectsFilter::build(
        settings, trajectory.buildTrajectoryFromTrajectoryNodes(Device::Quibo), device, Eigen::Quaterniond::Identity(),
        sweeps, recording.scanPointers(), nullptr, nullptr);
    const double seconds = since(t0);
    // Scoring against the pixels that truly hit a walker.
    long walker = 0, hit = 0, set = 0, staticPixels = 0, staticSet = 0;
    for (std::size_t i = 0; i < recording.scanCount(); ++i) {
        const sim::SimulatedScan& scan = recording.scan(i);
        const cv::Mat& mask = filter->getMovingObjectsMask(&scan);
        for (int c = 0; c < mask.cols; ++c)
            for (int r = 0; r < mask.rows; ++r) {
                const int id = scan.surfaceAt(r, c);
                if (id < 0) continue;
                const bool isWalker = recording.scene().surface(id).kind == sim::SurfaceKind::MovingObject;
                const bool marked = mask.at<std::uint8_t>(r, c) == 255;
                walker += isWalker;
                hit += isWalker && marked;
                set += marked;
                staticPixels += !isWalker;
                staticSet += !isWalker && marked;
            }
    }
    char text[160];
    std::snprintf(text, sizeof text, "%ld walker pixels: precision %.3f, recall %.3f; static marked %.4f %%", walker,
                  set ? static_cast<double>(hit) / set : 1.0, walker ? static_cast<double>(hit) / walker : 0.0,
                  staticPixels ? 100.0 * staticSet / staticPixels : 0.0);
    row("moving objects", text, seconds);
}

}  // namespace

void runScanAnalysisStage(const sim::Recording& original, const sim::SimulationConfig& config,
                          const BundlerVariables& adjusted, const TrajectoryData& start, bool movingObjects) {
    const TrajectoryData trajectory = adjustedTrajectory(adjusted, start);
    std::printf("\n  %-16s %-76s %8s\n", "scan analysis", "result against the truth", "time");
    // The same run again with the scanner at the sphere targets' resolution: the platform
    // moves as before, so the adjusted trajectory holds for these scans too.
    Clock::time_point t0 = Clock::now();
    sim::SimulationConfig fine = config;
    const sim::SimulationConfig targets = sim::sphereTargetSimulation();
    fine.scanner.profilesPerScan = targets.scanner.profilesPerScan;
    fine.scanner.rows = targets.scanner.rows;
    fine.scanner.mirrorRate = targets.scanner.mirrorRate;
    fine.scanner.rangeNoise = targets.scanner.rangeNoise;
    const sim::Recording recording(fine);
    double drift = 0.0;
    for (double s = 0.0; s < recording.truth().motion().duration(); s += 1.0) {
        const long long t = recording.truth().clock().ticks(s);
        drift = std::max(drift, (recording.truth().pose(t).translation - original.truth().pose(t).translation).norm());
    }
    char text[160];
    std::snprintf(text, sizeof text, "%zu scans of %d x %d; true motion %.3f mm from the first run's",
                  recording.scanCount(), fine.scanner.rows, fine.scanner.profilesPerScan, 1000 * drift);
    row("simulate scans", text, since(t0));
    spheres(recording, adjusted, trajectory);
    floors(recording);
    if (movingObjects) moving(recording, trajectory);
}

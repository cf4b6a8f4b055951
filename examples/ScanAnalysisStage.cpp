#include "ScanAnalysisStage.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ambula/foundation/ParallelFor.h"
#include "ambula/scananalysis/Circle3Detection.h"
#include "ambula/scananalysis/FloorPlaneDetection.h"
#include "ambula/scananalysis/LocalScanPointsFilter.h"
#include "ambula/scananalysis/MovingObjectsFilter.h"
#include "ambula/scananalysis/ReflSmoother.h"
#include "ambula/scananalysis/SpatialSphereCorrespondenceCreation.h"
#include "data/TimeConversion.h"
#include "kv/Directory.h"
#include "sim/Presets.h"
#include "sim/Scene.h"

namespace example {

namespace {

using Clock = std::chrono::steady_clock;
using Ux::Ambula::BundlerVariables;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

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
    std::printf("  %-16s %-84s %6.1f s\n", name, result.c_str(), seconds);
}

// A fresh folder under the system's temporary folder, removed with its contents.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ambula-scan-analysis-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        path_ = pattern;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

FloorScore floors(const sim::Recording& recording) {
    FloorScore score;
    // The scans' floors are independent of each other: found side by side, scored in order.
    std::vector<Ux::Ambula::Plane> planes(recording.scanCount());
    Ux::Ambula::parallelFor(std::size_t(0), recording.scanCount(), [&](std::size_t i) {
        planes[i] = Ux::Ambula::detectFloorPlane(&recording.scan(i), nullptr, nullptr);
    });
    for (std::size_t i = 0; i < recording.scanCount(); ++i) {
        const sim::SimulatedScan& scan = recording.scan(i);
        const Ux::Ambula::Plane& floor = planes[i];
        const int kind = scan.isStationary() ? 0 : 1;
        ++score.scans;
        score.stationary += 1 - kind;
        if (floor.normal.norm() < 0.5) continue;
        ++score.found;
        // Scoring: the true floor z = 0 in the scanner frame at the scan's middle.
        const TrafoT<double> pose =
            recording.truth().devicePose(Device::Quibo, (scan.startTime() + scan.endTime()) / 2);
        const Eigen::Vector3d n = pose.rotation.conjugate() * Eigen::Vector3d::UnitZ();
        const double angle = std::acos(std::min(1.0, floor.normal.normalized().dot(n))) * 180.0 / M_PI;
        score.angleMax[kind] = std::max(score.angleMax[kind], angle);
        score.offsetMax[kind] = std::max(score.offsetMax[kind], std::abs(n.dot(floor.position) + pose.translation.z()));
        if (kind == 0) continue;
        // A moving scan's points are each in the scanner frame of their own time, and the
        // platform rolls and pitches while it drives: its floor points lie on no single plane.
        // The detected plane is also scored against the true floor at the moment of the scan
        // it matches best, and the swing of the true floor over the scan is kept.
        double nearest = 1e9, nearestOffset = 0.0, swing = 0.0;
        for (int k = 0; k <= 200; ++k) {
            const long long t = scan.startTime() + (scan.endTime() - scan.startTime()) * k / 200;
            const TrafoT<double> at = recording.truth().devicePose(Device::Quibo, t);
            const Eigen::Vector3d m = at.rotation.conjugate() * Eigen::Vector3d::UnitZ();
            swing = std::max(swing, std::acos(std::min(1.0, m.dot(n))) * 180.0 / M_PI);
            const double a = std::acos(std::min(1.0, floor.normal.normalized().dot(m))) * 180.0 / M_PI;
            if (a < nearest) nearest = a, nearestOffset = std::abs(m.dot(floor.position) + at.translation.z());
        }
        score.nearestAngleMax = std::max(score.nearestAngleMax, nearest);
        score.nearestOffsetMax = std::max(score.nearestOffsetMax, nearestOffset);
        score.swingMax = std::max(score.swingMax, swing);
    }
    return score;
}

// The trajectory in the frame the scans' ray points are registered in: the world moved, axes
// kept, so that the scanner sits at the origin at the trajectory's start. The moving-objects
// filter places the line LIDAR's sweeps with the trajectory and the scans' points by their ray
// points, so both must be in one frame; the adjustment's own frame lies metres away from it.
TrajectoryData registeredTrajectory(const TrajectoryData& trajectory) {
    const Trajectory scanner = trajectory.buildTrajectoryFromTrajectoryNodes(Device::Quibo);
    const Eigen::Vector3d start = scanner.sample(scanner.getStartTime()).translation;
    TrajectoryData registered = trajectory;
    for (TrajectoryNode& node : registered.nodes) node.pose.translation -= start;
    return registered;
}

MaskScore moving(const sim::Recording& recording, const TrajectoryData& trajectory, std::vector<cv::Mat>& masks) {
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
    // Scoring against the pixels that truly hit a walker.
    MaskScore score;
    for (std::size_t i = 0; i < recording.scanCount(); ++i) {
        const sim::SimulatedScan& scan = recording.scan(i);
        const cv::Mat& mask = filter->getMovingObjectsMask(&scan);
        masks[i] = mask.clone();
        for (int c = 0; c < mask.cols; ++c)
            for (int r = 0; r < mask.rows; ++r) {
                const int id = scan.surfaceAt(r, c);
                if (id < 0) continue;
                const sim::SurfaceKind kind = recording.scene().surface(id).kind;
                const bool isWalker = kind == sim::SurfaceKind::MovingObject;
                const bool marked = mask.at<std::uint8_t>(r, c) == 255;
                // The platform's own parts move with the scanner: neither walkers nor the
                // static scene; counted apart.
                if (kind == sim::SurfaceKind::PlatformPart) {
                    ++score.partPixels;
                    score.partMarked += marked;
                    continue;
                }
                score.walkerPixels += isWalker;
                score.hits += isWalker && marked;
                score.marked += marked;
                score.staticPixels += !isWalker;
                score.staticMarked += !isWalker && marked;
            }
    }
    return score;
}

// The rig learns which voxels around the scanner its own parts fill from the first half of
// the scans (their local points, in the scanner frame), keeps the filter in a file and reads
// it back before it masks the rest.
// `seconds`: the filter's own work (learning, file, masks), without the scoring.
LocalScore localPoints(const sim::Recording& recording, const std::filesystem::path& folder,
                       std::vector<cv::Mat>& masks, double& seconds) {
    const Clock::time_point t0 = Clock::now();
    double scoring = 0.0;
    LocalScore score;
    const int learnFrom = static_cast<int>(recording.scanCount() / 2);
    score.testScans = static_cast<int>(recording.scanCount()) - learnFrom;
    // The rig's settings of the builder. Voxels of half the thinnest part's width (the 5 cm
    // mast): across such a part at least one voxel lies wholly inside it, whatever the grid's
    // offset, so rays never pass through its empty rest and it stays nearly always occupied
    // (its neighbours then cover the part's edges); with 5 cm voxels the mast straddles voxel
    // faces and every one of its voxels is passed by the rays beside it. The box holds the
    // rig (its parts reach 0.65 m from the scanner) with a margin, and no more: a wall that
    // runs beside the platform at a constant offset while it drives straight lies at the same
    // place in the scanner frame in every scan, like a part of the platform, and the narrow
    // corridor's walls come within a metre of the scanner.
    Ux::Ambula::LocalScanPointsFilterBuilder builder(
        0.025, Eigen::AlignedBox<float, 3>(Eigen::Vector3f(-0.8f, -0.8f, -0.8f), Eigen::Vector3f(0.8f, 0.8f, 0.6f)));
    // Only scans taken while the platform moves: in a stationary scan the scene near the
    // scanner stays in place too and would count as the platform's. The builder's grids take
    // points from several threads at once.
    for (int i = 0; i < learnFrom; ++i) {
        const sim::SimulatedScan& scan = recording.scan(static_cast<std::size_t>(i));
        if (scan.isStationary()) continue;
        ++score.learnScans;
        Ux::Ambula::parallelFor(0, scan.geometry().columns(), [&](int c) {
            for (int r = 0; r < scan.geometry().rows(); ++r) {
                const ScanPointRecord p = scan.getLocalPoint(r, c);
                if (p.hasPoint()) builder.addPoint(p.position);
            }
        });
    }
    const std::filesystem::path file = folder / "localScanPoints.filter";
    {
        std::ofstream out(file, std::ios::binary);
        if (!builder.build(TrafoT<double>::identity()).write(out) || !out.flush())
            throw std::runtime_error("cannot write " + file.string());
    }
    score.fileBytes = static_cast<std::size_t>(std::filesystem::file_size(file));
    std::ifstream in(file, std::ios::binary);
    const std::unique_ptr<Ux::Ambula::LocalScanPointsFilter> filter = Ux::Ambula::LocalScanPointsFilter::read(in);
    if (!filter) throw std::runtime_error("cannot read back " + file.string());

    for (std::size_t i = static_cast<std::size_t>(learnFrom); i < recording.scanCount(); ++i) {
        const sim::SimulatedScan& scan = recording.scan(i);
        const int rows = scan.geometry().rows(), columns = scan.geometry().columns();
        cv::Mat mask = cv::Mat::zeros(rows, columns, CV_8UC1);
        for (const auto& strip : filter->getLocalPoints(&scan))
            strip.mask.copyTo(mask(cv::Rect(strip.firstCol, 0, strip.mask.cols, rows)));
        masks[i] = mask;
        const Clock::time_point s0 = Clock::now();
        cv::Mat near = cv::Mat::zeros(mask.size(), CV_8UC1);
        for (const Eigen::Vector2i& p : scan.pixelsOfKind(sim::SurfaceKind::PlatformPart)) {
            near.at<std::uint8_t>(p.y(), p.x()) = 255;
            ++score.partPixels;
            score.partMarked += mask.at<std::uint8_t>(p.y(), p.x()) != 0;
        }
        cv::dilate(near, near, cv::Mat(), cv::Point(-1, -1), 2);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                if (near.at<std::uint8_t>(r, c) != 0) continue;
                ++score.farPixels;
                score.farMarked += mask.at<std::uint8_t>(r, c) != 0;
            }
        scoring += since(s0);
    }
    seconds = since(t0) - scoring;
    return score;
}

// Mean spread of reflectance / albedo over the large uncoloured planes, at the pixels whose
// time `trajectory` covers; `outside` counts the surface pixels it does not.
std::map<int, double> reflectanceSpread(const sim::Recording& recording,
                                        const std::vector<std::vector<std::uint16_t>>& albedo,
                                        const Trajectory& trajectory, long* outside = nullptr) {
    std::map<int, std::array<double, 3>> sums;  // surface -> (count, sum, sum of squares)
    for (std::size_t i = 0; i < recording.scanCount(); ++i) {
        const sim::SimulatedScan& scan = recording.scan(i);
        const int rows = scan.geometry().rows();
        for (int c = 0; c < scan.geometry().columns(); ++c)
            for (int r = 0; r < rows; ++r) {
                const int id = scan.surfaceAt(r, c);
                const std::uint16_t a = albedo[i][static_cast<std::size_t>(c) * rows + r];
                if (id < 0 || a == 0) continue;
                long long time = 0;
                if (!scan.getPixelTime(r, c, &time) || !trajectory.contains(time)) {
                    if (outside) ++*outside;
                    continue;
                }
                const sim::Surface& surface = recording.scene().surface(id);
                if (surface.kind != sim::SurfaceKind::Plane || surface.appearance.coloured) continue;
                const double q = double(scan.reflectance(r, c)) / a;
                auto& s = sums[id];
                s[0] += 1.0;
                s[1] += q;
                s[2] += q * q;
            }
    }
    std::map<int, double> spread;
    for (const auto& [id, s] : sums) {
        if (s[0] < 3000) continue;
        const double m = s[1] / s[0];
        spread[id] = std::sqrt(std::max(0.0, s[2] / s[0] - m * m)) / m;
    }
    return spread;
}

FlatteningScore compensate(sim::Recording& recording, const std::vector<std::vector<std::uint16_t>>& albedo,
                           const TrajectoryData& trajectory, const std::filesystem::path& folder, double& seconds) {
    const Trajectory scanner = trajectory.buildTrajectoryFromTrajectoryNodes(Device::Quibo);
    long outside = 0;
    const auto before = reflectanceSpread(recording, albedo, scanner, &outside);
    const Clock::time_point t0 = Clock::now();
    std::vector<IMobileScanData*> scans;
    for (std::size_t i = 0; i < recording.scanCount(); ++i) scans.push_back(&recording.scan(i));
    const std::filesystem::path images = folder / "compensation";
    std::filesystem::create_directory(images);
    const Kv_1_1::SmartPtr<const Kv_1_1::Directory> directory(
        Kv_1_1::Directory::fromString(Kv_1_1::String(images.wstring())).get());
    Ux::Ambula::ReflSmoother::writeCompensationImages(scans, scanner, directory, nullptr, nullptr);
    for (IMobileScanData* scan : scans) Ux::Ambula::ReflSmoother::applyCompensation(scan, directory);
    seconds = since(t0);
    const auto after = reflectanceSpread(recording, albedo, scanner);
    FlatteningScore score;
    long surfacePixels = 0;
    for (std::size_t i = 0; i < recording.scanCount(); ++i)
        for (const std::uint16_t a : albedo[i]) surfacePixels += a != 0;
    score.outside = surfacePixels ? double(outside) / double(surfacePixels) : 0.0;
    for (const auto& [id, cv] : before) {
        if (!after.count(id)) continue;
        const double factor = after.at(id) > 0.0 ? cv / after.at(id) : 1e9;
        score.worstFactor = score.surfaces == 0 ? factor : std::min(score.worstFactor, factor);
        ++score.surfaces;
        score.before += cv;
        score.after += after.at(id);
    }
    if (score.surfaces) score.before /= score.surfaces, score.after /= score.surfaces;
    return score;
}

}  // namespace

sim::SimulationConfig scanAnalysisSimulation(sim::SimulationConfig config, bool reduced, bool platformParts) {
    const sim::SimulationConfig targets = sim::sphereTargetSimulation();
    const int divisor = reduced ? 2 : 1;
    config.scanner.profilesPerScan = targets.scanner.profilesPerScan / divisor;
    config.scanner.rows = targets.scanner.rows / divisor;
    config.scanner.mirrorRate = targets.scanner.mirrorRate / divisor;
    config.scanner.rangeNoise = targets.scanner.rangeNoise;
    if (platformParts) sim::addPlatformParts(config.scene);
    return config;
}

TrajectoryData adjustedTrajectory(const BundlerVariables& variables, const TrajectoryData& start) {
    TrajectoryData data = start;
    data.nodes.clear();
    for (const auto& [time, pose] : variables.nodes)
        data.nodes.emplace_back(TimeConversion::convertToSeconds(time), pose, TrajectoryNode::Type::Regular,
                                Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true);
    for (const auto& [device, trafo] : variables.deviceTrafos) data.deviceTrafos[device] = trafo;
    return data;
}

Circles detectCircles(const sim::Recording& recording) {
    const Clock::time_point t0 = Clock::now();
    Circles result;
    for (std::size_t i = 0; i < recording.scanCount(); ++i) {
        const auto interf = recording.scan(i).getScanDataInterf();
        const auto all =
            Kv_1_1::makeSmart<Ux::RectSelection>(interf, 0, 0, interf->getColumnCount(), interf->getRowCount());
        auto& circles = result.circles[&recording.scan(i)];
        circles = Ux::Ambula::extractCircles3(all, kTargetRadius, true, nullptr, nullptr);
        result.arcs += circles.size();
    }
    result.seconds = since(t0);
    return result;
}

DetectedSphereBundle buildDetectedSphereBundle(const sim::Recording& recording, sim::BundleScenarioConfig config,
                                               const Circles& circles) {
    DetectedSphereBundle result;
    config.spheres = false;
    result.scenario = std::make_unique<sim::BundleScenario>(recording, config);
    Ux::Ambula::BundlingProblem& problem = result.scenario->problem();
    const std::size_t spheresBefore = problem.getVariables().spheres.size();
    const std::size_t termsBefore = problem.getCostFunctions().size();
    const Clock::time_point t0 = Clock::now();
    const Ux::Ambula::SpatialSphereCorrespondenceCreation spheres(circles.circles, result.scenario->startTrajectory(),
                                                                  kTargetRadius, L"Spheres");
    spheres.addToBundler(problem);
    result.seconds = since(t0);
    result.spheres = problem.getVariables().spheres.size() - spheresBefore;
    result.sphereTerms = problem.getCostFunctions().size() - termsBefore;
    return result;
}

SphereScore scoreSpheres(const sim::Recording& scans, const Circles& circles, const BundlerVariables& adjusted) {
    const sim::GroundTruth& truth = scans.truth();
    SphereScore score;
    score.trueSpheres = truth.spheres().size();
    // Arcs on each true sphere, carried into the world by the true poses.
    std::map<int, int> arcs;
    for (const auto& [scan, list] : circles.circles)
        for (const auto& c : list) {
            const Eigen::Vector3d world = truth.devicePose(Device::Quibo, c.info.time) * c.center.cast<double>();
            for (const auto& [id, sphere] : truth.spheres())
                if ((sphere.center - world).norm() < sphere.radius) ++arcs[id];
        }
    std::set<int> wellSeen;
    for (const auto& [id, sphere] : truth.spheres()) {
        double nearest = 1e9;
        for (const auto& node : truth.trajectoryData().nodes)
            nearest = std::min(nearest, (node.pose.translation - sphere.center).norm());
        if (nearest <= 6.0 && arcs[id] >= 5) wellSeen.insert(id);
    }
    score.wellSeen = wellSeen.size();

    const TrafoT<double> level = adjustedToTrue(adjusted, truth);
    std::set<int> matched;
    double sum = 0.0;
    std::size_t centres = 0;
    for (const auto& [sphereId, sphere] : adjusted.getSphereTargets()) {
        const Eigen::Vector3d centre = level * sphere.center;
        score.centres.push_back(centre);
        int nearestId = -1;
        double nearest = 1e9;
        for (const auto& [id, t] : truth.spheres())
            if ((t.center - centre).norm() < nearest) nearest = (t.center - centre).norm(), nearestId = id;
        if (nearest > 0.05) {
            ++score.falseSpheres;
            continue;
        }
        if (!matched.insert(nearestId).second) ++score.duplicates;
        sum += nearest;
        ++centres;
        score.centreMax = std::max(score.centreMax, nearest);
    }
    score.found = matched.size();
    score.centreMean = centres ? sum / double(centres) : 0.0;
    for (int id : wellSeen) score.wellSeenFound += matched.count(id);
    return score;
}

ChainResult runScanAnalysisChain(sim::Recording& scans, const std::vector<std::vector<std::uint16_t>>& albedo,
                                 const BundlerVariables& adjusted, const TrajectoryData& start, bool movingObjects) {
    const TrajectoryData trajectory = adjustedTrajectory(adjusted, start);
    ChainResult result;
    result.movingMasks.resize(scans.scanCount());
    result.localMasks.resize(scans.scanCount());
    const TemporaryFolder folder;

    Clock::time_point t0 = Clock::now();
    result.floor = floors(scans);
    result.times.push_back({"floor plane", since(t0)});
    if (movingObjects) {
        t0 = Clock::now();
        result.moving = moving(scans, registeredTrajectory(trajectory), result.movingMasks);
        result.movingObjects = true;
        result.times.push_back({"moving objects", since(t0)});
    }
    double seconds = 0.0;
    result.local = localPoints(scans, folder.path(), result.localMasks, seconds);
    result.times.push_back({"local points", seconds});
    result.flattening = compensate(scans, albedo, trajectory, folder.path(), seconds);
    result.times.push_back({"reflectance", seconds});
    return result;
}

void printCircles(const Circles& circles, std::size_t scans) {
    row("circles", std::to_string(circles.arcs) + " arcs in " + std::to_string(scans) + " scans", circles.seconds);
}

void printSpheres(const SphereScore& score, const DetectedSphereBundle& bundle) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "%zu found of %zu true (%zu of %zu well seen), %zu false, %zu twice; centre mean %.1f max %.1f mm",
                  score.found, score.trueSpheres, score.wellSeenFound, score.wellSeen, score.falseSpheres,
                  score.duplicates, 1000 * score.centreMean, 1000 * score.centreMax);
    row("spheres", text, bundle.seconds);
}

void printChain(const ChainResult& result) {
    const auto seconds = [&](const char* name) {
        for (const StepTime& t : result.times)
            if (t.name == name) return t.seconds;
        return 0.0;
    };
    char text[200];
    const FloorScore& f = result.floor;
    std::snprintf(text, sizeof text,
                  "%d of %d; max: %d still %.4f deg %.2f mm; moving %.2f deg %.1f mm at mid-time, %.2f deg %.1f mm at "
                  "best moment (swing %.2f deg)",
                  f.found, f.scans, f.stationary, f.angleMax[0], 1000 * f.offsetMax[0], f.angleMax[1],
                  1000 * f.offsetMax[1], f.nearestAngleMax, 1000 * f.nearestOffsetMax, f.swingMax);
    row("floor plane", text, seconds("floor plane"));
    if (result.movingObjects) {
        const MaskScore& m = result.moving;
        std::snprintf(text, sizeof text,
                      "%ld walker pixels: precision %.3f, recall %.3f; static marked %.4f %%, platform parts %.1f %%",
                      m.walkerPixels, m.precision(), m.recall(), 100.0 * m.staticRate(),
                      m.partPixels ? 100.0 * double(m.partMarked) / double(m.partPixels) : 0.0);
        row("moving objects", text, seconds("moving objects"));
    }
    const LocalScore& l = result.local;
    std::snprintf(text, sizeof text,
                  "learnt from %d scans (file %zu bytes), %d masked: recall %.3f of %ld part pixels, false %.4f %%",
                  l.learnScans, l.fileBytes, l.testScans, l.recall(), l.partPixels, 100.0 * l.falseRate());
    row("local points", text, seconds("local points"));
    const FlatteningScore& r = result.flattening;
    std::snprintf(text, sizeof text,
                  "spread over %d planes %.3f -> %.3f: flattening factor %.2f (worst plane %.2f); %.1f %% of pixels "
                  "outside the trajectory kept raw",
                  r.surfaces, r.before, r.after, r.factor(), r.worstFactor, 100.0 * r.outside);
    row("reflectance", text, seconds("reflectance"));
}

std::size_t panoramaScan(const sim::Recording& scans) {
    // Among the scans the local points filter masks (the second half).
    std::size_t best = scans.scanCount() / 2, most = 0;
    for (std::size_t i = best; i < scans.scanCount(); ++i) {
        const std::size_t n = scans.scan(i).movingObjectPixels().size();
        if (n > most) most = n, best = i;
    }
    return best;
}

cv::Mat panorama(const sim::Recording& scans, std::size_t index, const ChainResult& result, const Circles& circles) {
    const sim::SimulatedScan& scan = scans.scan(index);
    const int rows = scan.geometry().rows(), columns = scan.geometry().columns();
    cv::Mat image(rows, columns, CV_8UC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const auto grey = static_cast<std::uint8_t>(std::min(255, scan.reflectance(r, c) / 8));
            image.at<cv::Vec3b>(r, c) = cv::Vec3b(grey, grey, grey);
        }
    const cv::Mat& local = result.localMasks[index];
    if (!local.empty())
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                if (local.at<std::uint8_t>(r, c)) image.at<cv::Vec3b>(r, c) = cv::Vec3b(200, 0, 200);
    const cv::Mat& mask = result.movingMasks[index];
    const auto walker = [&](int r, int c) {
        const int id = scan.surfaceAt(r, c);
        return id >= 0 && scans.scene().surface(id).kind == sim::SurfaceKind::MovingObject;
    };
    if (!mask.empty())
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                const bool marked = mask.at<std::uint8_t>(r, c) == 255, isWalker = walker(r, c);
                if (marked && isWalker) image.at<cv::Vec3b>(r, c) = cv::Vec3b(0, 200, 0);
                else if (marked) image.at<cv::Vec3b>(r, c) = cv::Vec3b(0, 0, 230);
                else if (isWalker) image.at<cv::Vec3b>(r, c) = cv::Vec3b(230, 80, 0);
            }
    const auto found = circles.circles.find(&scan);
    if (found != circles.circles.end())
        for (const auto& circle : found->second)
            cv::line(image, cv::Point(circle.info.column, circle.info.firstRow),
                     cv::Point(circle.info.column, std::max(circle.info.firstRow, circle.info.endRow - 1)),
                     cv::Scalar(0, 230, 255), 1);
    return image;
}

}  // namespace example

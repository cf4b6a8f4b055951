#include "sim/BundleScenario.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>

#include "ambula/bundler/AnchorSectionGravityAlignment.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/bundler/ImuConstraints.h"
#include "data/PlaneTarget.h"
#include "data/SensorData.h"
#include "data/TimeConversion.h"
#include "data/Trajectory.h"
#include "ux/LSFitPlane.h"

namespace sim {

namespace {

constexpr double kDegree = 3.141592653589793 / 180.0;

// The centre of the sphere of the given radius nearest to the points (least squares of
// |p - c| - r, Gauss-Newton), started behind the points' centroid as seen from `viewpoint`:
// a scanner sees the near cap, so the centre lies a radius farther away.
Eigen::Vector3d fitSphereCentre(const std::vector<Eigen::Vector3d>& points, double radius,
                                const Eigen::Vector3d& viewpoint) {
    if (points.empty()) return viewpoint;
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& p : points) centroid += p;
    centroid /= static_cast<double>(points.size());
    const Eigen::Vector3d away = centroid - viewpoint;
    Eigen::Vector3d c = centroid;
    if (away.norm() > 0.0) c += radius * away.normalized();
    for (int iteration = 0; iteration < 50; ++iteration) {
        Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
        Eigen::Vector3d gradient = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3d& p : points) {
            const Eigen::Vector3d d = c - p;
            const double length = d.norm();
            if (!(length > 0.0)) continue;
            const Eigen::Vector3d j = d / length;  // derivative of |c - p| - r by c
            normal += j * j.transpose();
            gradient += j * (length - radius);
        }
        // Damped a little: points on one circle leave the centre free along the circle's axis.
        const Eigen::Vector3d step = (normal + 1e-6 * Eigen::Matrix3d::Identity()).ldlt().solve(-gradient);
        if (!step.allFinite()) break;
        c += step;
        if (step.norm() < 1e-9) break;
    }
    return c;
}

// The start trajectory's pose at a time, the nearest end's outside its span: a target seen
// before the first node (a SLAM result begins with its first scanner message) is placed
// from the first pose, not from the invalid pose that sampling outside gives.
TrafoT<double> startPoseAt(const Trajectory& start, long long time) {
    if (start.empty() || start.contains(time)) return start.sample(time);
    return start.sample(time < TimeConversion::convertToIntegerTime(start.getStartTime()) ? start.getStartTime()
                                                                                          : start.getStopTime());
}

// The device's transform as the start trajectory gives it (the rig's nominal mounting for a
// perturbed start); the identity for a device it does not list.
TrafoT<double> startMounting(const TrajectoryData& start, Device device) {
    const auto mounting = start.deviceTrafos.find(device);
    return mounting != start.deviceTrafos.end() ? mounting->second : TrafoT<double>::identity();
}

// The stops as the scanner recorded them: a status record at a sequence border that is
// stationary begins a stop, the next border record that is not ends it.
AnchorSections recordedStops(const SensorData& sensors) {
    AnchorSections stops;
    for (const auto& [name, records] : sensors.scanningStatusSensors) {
        // A plain flag and time rather than an optional: GCC's -O1 builds take the optional's
        // value for possibly uninitialised.
        bool standing = false;
        long long begun = 0;
        for (const auto& [time, record] : records) {
            if (!record || !record->getSequenceBorder()) continue;
            if (record->getStationary()) {
                if (!standing) begun = time;
                standing = true;
            } else if (standing) {
                stops.insertSection(TimeWindow(begun, time));
                standing = false;
            }
        }
    }
    return stops;
}

Eigen::Vector3d randomUnit(std::mt19937_64& rng) {
    std::normal_distribution<double> n(0.0, 1.0);
    Eigen::Vector3d v(n(rng), n(rng), n(rng));
    return v.normalized();
}

// At most `count` points, evenly spread over the observation's points.
std::vector<Eigen::Vector3d> thinned(const std::vector<Eigen::Vector3d>& points, std::size_t count) {
    if (points.size() <= count) return points;
    std::vector<Eigen::Vector3d> kept;
    kept.reserve(count);
    for (std::size_t i = 0; i < count; ++i) kept.push_back(points[i * points.size() / count]);
    return kept;
}

double angleBetween(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) { return a.angularDistance(b); }

// The move that best takes the adjusted world onto the truth among those the adjustment
// leaves free when gravity is observed: a translation and a turn about the vertical. The
// turn and the translation are the least-squares fit of the adjusted node positions to the
// true ones (the horizontal rotation of the centred positions; the shift of the centroids).
TrafoT<double> adjustedToTrue(const Ux::Ambula::BundlerVariables& variables, const GroundTruth& truth) {
    if (variables.nodes.empty()) return TrafoT<double>();
    Eigen::Vector3d adjustedMean = Eigen::Vector3d::Zero(), trueMean = Eigen::Vector3d::Zero();
    for (const auto& [time, node] : variables.nodes) {
        adjustedMean += node.translation;
        trueMean += truth.pose(time).translation;
    }
    const double n = static_cast<double>(variables.nodes.size());
    adjustedMean /= n;
    trueMean /= n;
    double dot = 0.0, cross = 0.0;
    for (const auto& [time, node] : variables.nodes) {
        const Eigen::Vector3d a = node.translation - adjustedMean;
        const Eigen::Vector3d b = truth.pose(time).translation - trueMean;
        dot += a.x() * b.x() + a.y() * b.y();
        cross += a.x() * b.y() - a.y() * b.x();
    }
    // A run that does not move horizontally leaves the heading to its first node.
    double yaw = std::atan2(cross, dot);
    if (dot == 0.0 && cross == 0.0) {
        const auto& [time, first] = *variables.nodes.begin();
        const Eigen::Vector3d x = truth.pose(time).rotation * first.rotation.conjugate() * Eigen::Vector3d::UnitX();
        yaw = std::atan2(x.y(), x.x());
    }
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
    return TrafoT<double>(trueMean - TrafoT<double>::rotate(turn, adjustedMean), turn, true);
}

// At most this many observed points per plane are kept for scoring.
constexpr std::size_t kScoredPointsPerPlane = 4096;

// Keeps every point while there is room, then every second of those kept and of those to come.
void keepThinned(std::vector<Eigen::Vector3d>& kept, std::size_t& seen, const Eigen::Vector3d& p) {
    std::size_t stride = 1;
    while (kept.size() * stride < seen) stride *= 2;
    if (seen++ % stride != 0) return;
    if (kept.size() == kScoredPointsPerPlane) {
        std::vector<Eigen::Vector3d> half;
        for (std::size_t i = 0; i < kept.size(); i += 2) half.push_back(kept[i]);
        kept.swap(half);
    }
    kept.push_back(p);
}

}  // namespace

std::map<long long, TimeWindow> chunkWindows(const Ux::Ambula::BundlerVariables& variables, double length,
                                             double overlap) {
    if (!(length > 0.0) || !(overlap >= 0.0))
        throw std::invalid_argument("chunkWindows: the chunk length must be positive and the overlap not negative");
    // The problem's span: its nodes and the stop sections that representing nodes stand for.
    // Windows are half-open, so the span's end lies one tick after the last node.
    long long first = std::numeric_limits<long long>::max();
    long long end = std::numeric_limits<long long>::min();
    const auto cover = [&](long long from, long long to) {
        first = std::min(first, from);
        end = std::max(end, to);
    };
    for (const auto& [t, pose] : variables.nodes) cover(t, t + 1);
    for (const auto& [key, anchor] : variables.anchors) {
        cover(anchor.representingTime, anchor.representingTime + 1);
        cover(anchor.window.start, anchor.window.end);
    }
    if (first >= end) throw std::invalid_argument("chunkWindows: the problem has no nodes");

    std::map<long long, TimeWindow> windows;
    const long long step = TimeConversion::convertToIntegerTime(length);
    const long long margin = TimeConversion::convertToIntegerTime(overlap);
    for (long long key = first; key == first || key < end - 1; key += step)
        windows[key] = TimeWindow(key == first ? key : key - margin, std::min(end, key + step + margin));
    return windows;
}

BundleScenarioConfig BundleScenarioConfig::withMotionTerms() {
    BundleScenarioConfig config;
    config.nodeInterval = 0.1;
    config.gravityWeight = 1e4;
    config.velocityChangeWeight = 60.0;
    config.rotationChangeWeight = 600.0;
    return config;
}

TrajectoryPerturbation BundleScenarioConfig::defaultPerturbation() {
    TrajectoryPerturbation p;
    p.driftPerMetre = Eigen::Vector3d(0.01, -0.004, 0.002);
    p.yawErrorPerMetre = 1.0 * kDegree / 60.0;
    return p;
}

BundleScenario::BundleScenario(const Recording& recording, const BundleScenarioConfig& config) : recording_(recording) {
    const GroundTruth& truth = recording.truth();
    start_ = config.startTrajectory
                 ? *config.startTrajectory
                 : perturbTrajectory(truth.nominalTrajectoryData(), config.perturbation, config.perturbationSeed);
    problem_ = std::make_unique<Ux::Ambula::BundlingProblem>(start_, recordedStops(*recording.sensorData()),
                                                             config.nodeInterval, config.pinInterval);
    addObservations(config);

    const std::vector<const IMobileScanData*> scans = recording.scanPointers();
    if (config.velocityChangeWeight != 0.0 || config.rotationChangeWeight != 0.0) {
        const Ux::Ambula::ImuConstraints imu(
            scans, {config.velocityChangeWeight, config.rotationChangeWeight, recording.config().imu.gravity});
        imu.addToBundler(*problem_);
    }
    if (config.gravityWeight != 0.0)
        Ux::Ambula::AnchorSectionGravityAlignment(config.gravityWeight, scans, {}).addToBundler(*problem_);
}

std::optional<BundleScenario::PlaneSighting> BundleScenario::seenPlane(
    const std::vector<TargetObservation>& observations) const {
    // The least-squares plane through the scan's points, each carried into the world by the
    // start trajectory at its observation's time, its normal turned towards the scanner.
    const Trajectory start(start_.nodes);
    std::vector<Kv_1_1::Vec3d<double>> points;
    Eigen::Vector3d origins = Eigen::Vector3d::Zero();
    for (const TargetObservation& observation : observations) {
        TrafoT<double> toWorld = startPoseAt(start, observation.time) * startMounting(start_, observation.device);
        toWorld.valid = true;
        origins += toWorld.translation;
        for (const Eigen::Vector3d& p : observation.points) {
            const Eigen::Vector3d w = toWorld * p;
            points.emplace_back(w.x(), w.y(), w.z());
        }
    }
    const Ux::LSFitPlane::PlaneParam fit = Ux::LSFitPlane().fit(points, false);
    // A strip (one column of the scanner sees a line on the plane) leaves the normal open.
    constexpr double kMinSpread = 0.05;  // metres, standard deviation across the strip
    if (!(fit.normal.norm() > 0.5) || !fit.center.allFinite() || !(fit.sigma2 >= kMinSpread)) return std::nullopt;
    const Eigen::Vector3d origin = origins / static_cast<double>(observations.size());
    return PlaneSighting{fit.center,
                         fit.normal.dot(origin - fit.center) < 0.0 ? Eigen::Vector3d(-fit.normal) : fit.normal};
}

void BundleScenario::addPlane(int surface, const PlaneSighting& seen, const BundleScenarioConfig& config,
                              std::mt19937_64& rng) {
    // Where a detection in the scan would put it, then a little off.
    const Eigen::Vector3d axis = seen.normal.cross(randomUnit(rng)).normalized();
    const Eigen::Vector3d tilted = Eigen::AngleAxisd(config.planeTilt, axis) * seen.normal;
    const double shift = (rng() % 2 == 0 ? 1.0 : -1.0) * config.planeShift;
    PlaneTarget target(tilted, seen.centre + shift * tilted);
    target.setId(surface);
    problem_->addPlaneVariable(target);
}

void BundleScenario::addSphere(int surface, const std::vector<TargetObservation>& firstSighting,
                               const BundleScenarioConfig& config) {
    // Where a detection in the first scan that sees the sphere would put it: a fit of the
    // sphere's known radius to that scan's points, placed through the start trajectory, then
    // a little off.
    std::mt19937_64 rng(config.perturbationSeed ^ static_cast<std::uint64_t>(surface));
    const Trajectory start(start_.nodes);
    std::vector<Eigen::Vector3d> points;
    Eigen::Vector3d origins = Eigen::Vector3d::Zero();
    for (const TargetObservation& observation : firstSighting) {
        TrafoT<double> toWorld = startPoseAt(start, observation.time) * startMounting(start_, observation.device);
        toWorld.valid = true;
        origins += toWorld.translation;
        for (const Eigen::Vector3d& p : observation.points) points.push_back(toWorld * p);
    }
    const double radius = recording_.truth().spheres().at(surface).radius;
    const Eigen::Vector3d origin = origins / static_cast<double>(std::max<std::size_t>(1, firstSighting.size()));
    const int id =
        problem_->addNewSphere(fitSphereCentre(points, radius, origin) + config.sphereShift * randomUnit(rng), radius,
                               config.sphereRadiusConstant);
    sphereSurfaces_[id] = surface;
    sphereIds_[surface] = id;
}

void BundleScenario::addObservations(const BundleScenarioConfig& config) {
    const GroundTruth& truth = recording_.truth();
    std::map<int, std::size_t> planePointsSeen;
    const auto addTerm = [&](const TargetObservation& observation) {
        // Spheres are small: all their points count.
        const std::vector<Eigen::Vector3d> points = observation.targetType == TargetType::Plane
                                                        ? thinned(observation.points, config.maxPointsPerObservation)
                                                        : observation.points;
        const double weight = observation.device == Device::Hokuyo ? config.lineLidarWeight : config.pointWeight;
        if (observation.targetType == TargetType::Plane) {
            // A plane that no scan let a host fit has no variable and so no terms.
            if (problem_->getVariables().planes.count(observation.targetId) == 0) return;
            problem_->addCostFunction(Ux::Ambula::CostFunctionCreation::pointsOnPlane(
                observation.device, points, observation.time, observation.targetId, weight, nullptr));
            // Where the plane was observed: the points in the true world, for scoring only.
            const TrafoT<double> toWorld = truth.devicePose(observation.device, observation.time);
            std::vector<Eigen::Vector3d>& kept = observedPlanePoints_[observation.targetId];
            for (const Eigen::Vector3d& p : points)
                keepThinned(kept, planePointsSeen[observation.targetId], toWorld * p);
        } else {
            problem_->addCostFunction(Ux::Ambula::CostFunctionCreation::pointsToSphere(
                observation.device, points, observation.time, sphereIds_.at(observation.targetId), weight, nullptr));
            observedSpheres_.insert(observation.targetId);
        }
        ++observationTerms_;
    };
    std::vector<int> targets;
    if (config.planes)
        for (const auto& entry : recording_.truth().planes()) targets.push_back(entry.first);
    if (config.spheres)
        for (const auto& entry : recording_.truth().spheres()) targets.push_back(entry.first);
    // A sphere seen only as a few small caps has a centre the points hardly determine; such
    // spheres get no terms, as a host would drop a target it cannot fit.
    std::map<int, std::vector<TargetObservation>> sphereObservations, firstSightings;
    std::map<int, PlaneSighting> planeSightings;
    std::vector<TargetObservation> planeObservations, lidarObservations;
    const std::size_t stride = std::max<std::size_t>(1, config.observationStride);
    for (std::size_t scan = 0; scan < recording_.scanCount(); ++scan) {
        for (int target : targets) {
            const bool sphere = recording_.truth().spheres().count(target) != 0;
            const std::vector<TargetObservation> observations = recording_.scannerObservations(
                scan, target, sphere ? config.minPointsPerSphereObservation : config.minPointsPerObservation);
            for (std::size_t k = 0; k < observations.size(); k += stride) {
                if (sphere) sphereObservations[target].push_back(observations[k]);
                else planeObservations.push_back(observations[k]);
            }
            // Every observation of the first scan that sees a sphere places it; a plane is
            // placed by the first scan whose points determine it.
            if (observations.empty()) continue;
            if (sphere && firstSightings.count(target) == 0) firstSightings[target] = observations;
            if (!sphere && planeSightings.count(target) == 0)
                if (const auto seen = seenPlane(observations)) planeSightings.emplace(target, *seen);
        }
    }
    if (config.lineLidar) {
        const std::size_t lidarStride = std::max<std::size_t>(1, config.lineLidarStride);
        for (int target : targets) {
            const std::vector<TargetObservation> observations =
                recording_.lineLidarObservations(target, config.minPointsPerObservation);
            for (std::size_t k = 0; k < observations.size(); k += lidarStride)
                lidarObservations.push_back(observations[k]);
        }
    }

    // The planes' errors are drawn in the order of their ids.
    std::mt19937_64 planeErrors(config.perturbationSeed ^ 0x5eedULL);
    if (config.planes)
        for (const auto& [target, seen] : planeSightings) addPlane(target, seen, config, planeErrors);

    for (const TargetObservation& observation : planeObservations) addTerm(observation);
    for (const auto& [target, observations] : sphereObservations) {
        if (observations.size() < config.minObservationsPerSphere) continue;
        addSphere(target, firstSightings.at(target), config);
        for (const TargetObservation& observation : observations) addTerm(observation);
    }
    for (const TargetObservation& observation : lidarObservations) addTerm(observation);
}

TrajectoryErrors BundleScenario::trajectoryErrors(const Ux::Ambula::BundlerVariables& variables) const {
    TrajectoryErrors errors;
    double translationSquares = 0.0, rotationSquares = 0.0;
    const TrafoT<double> level = adjustedToTrue(variables, recording_.truth());
    for (const auto& [time, node] : variables.nodes) {
        const TrafoT<double> pose = level * node;
        const TrafoT<double> truth = recording_.truth().pose(time);
        const double dt = (pose.translation - truth.translation).norm();
        const double dr = angleBetween(pose.rotation, truth.rotation) / kDegree;
        translationSquares += dt * dt;
        rotationSquares += dr * dr;
        errors.translationMax = std::max(errors.translationMax, dt);
        errors.rotationMax = std::max(errors.rotationMax, dr);
        const Eigen::Vector3d up = pose.rotation * Eigen::Vector3d::UnitZ();
        const Eigen::Vector3d trueUp = truth.rotation * Eigen::Vector3d::UnitZ();
        errors.tiltMax = std::max(errors.tiltMax, std::atan2(up.cross(trueUp).norm(), up.dot(trueUp)) / kDegree);
        ++errors.nodes;
    }
    if (errors.nodes > 0) {
        errors.translationRms = std::sqrt(translationSquares / errors.nodes);
        errors.rotationRms = std::sqrt(rotationSquares / errors.nodes);
    }
    return errors;
}

std::vector<NodeError> BundleScenario::nodeErrors(const Ux::Ambula::BundlerVariables& variables) const {
    std::vector<NodeError> errors;
    const TrafoT<double> level = adjustedToTrue(variables, recording_.truth());
    for (const auto& [time, node] : variables.nodes) {
        const TrafoT<double> pose = level * node;
        const TrafoT<double> truth = recording_.truth().pose(time);
        errors.push_back({recording_.truth().clock().relative(time), (pose.translation - truth.translation).norm(),
                          angleBetween(pose.rotation, truth.rotation) / kDegree});
    }
    return errors;
}

TargetErrors BundleScenario::targetErrors(const Ux::Ambula::BundlerVariables& variables) const {
    TargetErrors errors;
    const TrafoT<double> level = adjustedToTrue(variables, recording_.truth());
    for (const auto& [id, observed] : observedPlanePoints_) {
        const Eigen::Vector4d truth = recording_.truth().planes().at(id);
        const Eigen::Vector4d stored = variables.getPlane(id);
        const Eigen::Vector3d normal = TrafoT<double>::rotate(level.rotation, stored.head<3>());
        const Eigen::Vector4d plane =
            hessianPlane(normal, Eigen::Vector3d(level * Eigen::Vector3d(stored[3] * stored.head<3>())));
        const double length = plane.head<3>().norm();
        if (length == 0.0) continue;
        // Points on a plane do not tell its side: the normals' angle is taken up to the sign.
        const double cosine = std::min(1.0, std::abs(plane.head<3>().dot(truth.head<3>())) / length);
        errors.planeAngleMax = std::max(errors.planeAngleMax, std::acos(cosine) / kDegree);
        // The observed points, put onto the true plane (their measurement noise removed): their
        // distances from the adjusted plane are the planes' separation where the plane was seen.
        for (const Eigen::Vector3d& measured : observed) {
            const Eigen::Vector3d p = measured - (truth.head<3>().dot(measured) - truth[3]) * truth.head<3>();
            errors.planeDistanceMax =
                std::max(errors.planeDistanceMax, std::abs(plane.head<3>().dot(p) - plane[3]) / length);
        }
        ++errors.planes;
    }
    const auto spheres = variables.getSphereTargets();
    for (const auto& [sphereId, surface] : sphereSurfaces_) {
        if (observedSpheres_.count(surface) == 0 || spheres.count(sphereId) == 0) continue;
        const double d = (level * spheres.at(sphereId).center - recording_.truth().spheres().at(surface).center).norm();
        errors.sphereCentreMax = std::max(errors.sphereCentreMax, d);
        ++errors.spheres;
    }
    return errors;
}

}  // namespace sim

#include "sim/BundleScenario.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "ambula/bundler/AnchorSectionGravityAlignment.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/bundler/ImuConstraints.h"
#include "data/PlaneTarget.h"

namespace sim {

namespace {

constexpr double kDegree = 3.141592653589793 / 180.0;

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

double angleBetween(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
    return a.angularDistance(b);
}

// The adjusted world in the frame of the truth. An adjustment holds its first node's
// translation and heading, but the whole world may turn about that node (the gravity frame's
// rotation is a variable too, so no term fixes the world's tilt). Errors are measured after
// turning the adjusted world about the first node by the rotation that best takes the
// adjusted node orientations onto the true ones (the normalised mean of the per-node
// rotations between the two).
TrafoT<double> adjustedToTrue(const Ux::Ambula::BundlerVariables& variables, const GroundTruth& truth) {
    if (variables.nodes.empty()) return TrafoT<double>();
    const Eigen::Vector3d datum = variables.nodes.begin()->second.translation;
    Eigen::Vector4d sum = Eigen::Vector4d::Zero();
    for (const auto& [time, node] : variables.nodes) {
        Eigen::Quaterniond turn = truth.pose(time).rotation * node.rotation.conjugate();
        if (turn.w() < 0) turn.coeffs() = -turn.coeffs();
        sum += turn.coeffs();
    }
    Eigen::Quaterniond turn;
    turn.coeffs() = sum.normalized();
    return TrafoT<double>(datum - TrafoT<double>::rotate(turn, datum), turn, true);
}

}  // namespace

std::map<long long, TimeWindow> chunkWindows(const GroundTruth& truth, double length, double overlap) {
    std::map<long long, TimeWindow> windows;
    const long long step = TimeConversion::convertToIntegerTime(length);
    const long long margin = TimeConversion::convertToIntegerTime(overlap);
    for (long long key = truth.startTime(); key < truth.endTime(); key += step)
        windows[key] = TimeWindow(key == truth.startTime() ? key : key - margin,
                                  std::min(truth.endTime(), key + step + margin));
    return windows;
}

TrajectoryPerturbation BundleScenarioConfig::defaultPerturbation() {
    TrajectoryPerturbation p;
    p.driftPerMetre = Eigen::Vector3d(0.01, -0.004, 0.002);
    p.yawErrorPerMetre = 1.0 * kDegree / 60.0;
    return p;
}

BundleScenario::BundleScenario(const Recording& recording, const BundleScenarioConfig& config)
    : recording_(recording) {
    const GroundTruth& truth = recording.truth();
    start_ = perturbTrajectory(truth.nominalTrajectoryData(), config.perturbation, config.perturbationSeed);
    problem_ = std::make_unique<Ux::Ambula::BundlingProblem>(start_, truth.stops(), config.nodeInterval,
                                                             config.pinInterval);
    addTargets(config);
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

void BundleScenario::addTargets(const BundleScenarioConfig& config) {
    std::mt19937_64 rng(config.perturbationSeed ^ 0x5eedULL);
    const GroundTruth& truth = recording_.truth();
    if (config.planes) {
        for (const auto& [id, plane] : truth.planes()) {
            const Eigen::Vector3d n = plane.head<3>();
            const Eigen::Vector3d axis = n.cross(randomUnit(rng)).normalized();
            const Eigen::Vector3d tilted = Eigen::AngleAxisd(config.planeTilt, axis) * n;
            const double shift = (rng() % 2 == 0 ? 1.0 : -1.0) * config.planeShift;
            PlaneTarget target(tilted, tilted * (plane[3] + shift));
            target.setId(id);
            problem_->addPlaneVariable(target);
        }
    }
}

void BundleScenario::addSphere(int surface, long long firstSeen, const BundleScenarioConfig& config) {
    // Where a detection in the first scan that sees the sphere would put it: the true centre
    // seen through the start trajectory at that time, a little off.
    std::mt19937_64 rng(config.perturbationSeed ^ static_cast<std::uint64_t>(surface));
    const GroundTruth& truth = recording_.truth();
    const TrafoT<double> startPose = Trajectory(start_.nodes).sample(firstSeen);
    const TrafoT<double> seen = startPose * truth.pose(firstSeen).inverse();
    const auto& sphere = truth.spheres().at(surface);
    const int id = problem_->addNewSphere(seen * sphere.center + config.sphereShift * randomUnit(rng), sphere.radius,
                                          config.sphereRadiusConstant);
    sphereSurfaces_[id] = surface;
    sphereIds_[surface] = id;
}

void BundleScenario::addObservations(const BundleScenarioConfig& config) {
    const GroundTruth& truth = recording_.truth();
    std::vector<long long> nodeTimes;
    for (const auto& entry : problem_->getVariables().nodes) nodeTimes.push_back(entry.first);
    const auto atNodeTime = [&](TargetObservation observation) {
        if (!config.observationsAtNodeTimes || nodeTimes.empty() || truth.stops().isAnchor(observation.time))
            return observation;
        auto next = std::lower_bound(nodeTimes.begin(), nodeTimes.end(), observation.time);
        if (next == nodeTimes.end() || (next != nodeTimes.begin() && observation.time - *std::prev(next) < *next - observation.time))
            --next;
        const TrafoT<double> from = truth.devicePose(observation.device, observation.time);
        std::vector<Eigen::Vector3d> world;
        world.reserve(observation.points.size());
        for (const Eigen::Vector3d& p : observation.points) world.push_back(from * p);
        observation.time = *next;
        observation.points = truth.toDeviceFrame(observation.device, observation.time, world);
        return observation;
    };
    const auto addTerm = [&](const TargetObservation& original) {
        const TargetObservation observation = atNodeTime(original);
        // Spheres are small: all their points count.
        const std::vector<Eigen::Vector3d> points = observation.targetType == TargetType::Plane
                                                        ? thinned(observation.points, config.maxPointsPerObservation)
                                                        : observation.points;
        const double weight = observation.device == Device::Hokuyo ? config.lineLidarWeight : config.pointWeight;
        if (observation.targetType == TargetType::Plane) {
            problem_->addCostFunction(Ux::Ambula::CostFunctionCreation::pointsOnPlane(
                observation.device, points, observation.time, observation.targetId, weight, nullptr));
            observedPlanes_.insert(observation.targetId);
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
    std::map<int, std::vector<TargetObservation>> sphereObservations;
    const std::size_t stride = std::max<std::size_t>(1, config.observationStride);
    for (std::size_t scan = 0; scan < recording_.scanCount(); ++scan) {
        for (int target : targets) {
            const bool sphere = recording_.truth().spheres().count(target) != 0;
            const std::vector<TargetObservation> observations = recording_.scannerObservations(
                scan, target, sphere ? config.minPointsPerSphereObservation : config.minPointsPerObservation);
            for (std::size_t k = 0; k < observations.size(); k += stride) {
                if (sphere) sphereObservations[target].push_back(observations[k]);
                else addTerm(observations[k]);
            }
        }
    }
    for (const auto& [target, observations] : sphereObservations) {
        if (observations.size() < config.minObservationsPerSphere) continue;
        addSphere(target, observations.front().time, config);
        for (const TargetObservation& observation : observations) addTerm(observation);
    }
    if (config.lineLidar) {
        const std::size_t lidarStride = std::max<std::size_t>(1, config.lineLidarStride);
        for (int target : targets) {
            const std::vector<TargetObservation> observations =
                recording_.lineLidarObservations(target, config.minPointsPerObservation);
            for (std::size_t k = 0; k < observations.size(); k += lidarStride) addTerm(observations[k]);
        }
    }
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
        ++errors.nodes;
    }
    if (errors.nodes > 0) {
        errors.translationRms = std::sqrt(translationSquares / errors.nodes);
        errors.rotationRms = std::sqrt(rotationSquares / errors.nodes);
    }
    return errors;
}

TargetErrors BundleScenario::targetErrors(const Ux::Ambula::BundlerVariables& variables) const {
    TargetErrors errors;
    const TrafoT<double> level = adjustedToTrue(variables, recording_.truth());
    for (int id : observedPlanes_) {
        const Eigen::Vector4d truth = recording_.truth().planes().at(id);
        const Eigen::Vector4d stored = variables.getPlane(id);
        const Eigen::Vector3d normal = TrafoT<double>::rotate(level.rotation, stored.head<3>());
        const Eigen::Vector4d plane = hessianPlane(normal, Eigen::Vector3d(level * Eigen::Vector3d(stored[3] * stored.head<3>())));
        const double length = plane.head<3>().norm();
        if (length == 0.0) continue;
        const double cosine = std::clamp(plane.head<3>().dot(truth.head<3>()) / length, -1.0, 1.0);
        errors.planeAngleMax = std::max(errors.planeAngleMax, std::acos(cosine) / kDegree);
        errors.planeDistanceMax = std::max(errors.planeDistanceMax, std::abs(plane[3] / length - truth[3]));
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

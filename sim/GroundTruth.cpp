/*
 * Precomputes the exact answers for a simulated recording: the platform trajectory sampled at
 * regular nodes, the device mountings, the anchor stops and the scene's planes and spheres. Poses
 * at other times come straight from the motion, not from interpolating the nodes. A device pose is
 * the platform pose times the device's mounting, and the point and trajectory conversions build on
 * that product.
 */
#include "sim/GroundTruth.h"

#include <cmath>
#include <stdexcept>

#include "sim/SensorSimulation.h"

namespace sim {

GroundTruth::GroundTruth(const PlatformMotion& motion, const RigConfig& rig, const Clock& clock, const Scene& scene,
                         double nodeInterval)
    : motion_(motion), clock_(clock), nominalScannerTrafo_(rig.scannerTrafo) {
    // The negated comparison also rejects NaN, which would pass a plain nodeInterval <= 0 test.
    if (!(nodeInterval > 0.0) || !std::isfinite(nodeInterval))
        throw std::invalid_argument("the true trajectory's node interval must be positive");
    deviceTrafos_[Device::Hokuyo] = rig.lineLidarTrafo;
    deviceTrafos_[Device::Quibo] = rig.trueScannerTrafo();
    deviceTrafos_[Device::ExternalReference] = TrafoT<double>::identity();
    deviceTrafos_[Device::Gravity] = TrafoT<double>::identity();

    trajectoryData_.deviceTrafos = deviceTrafos_;
    // The small term keeps a node that rounding would drop: 0.3 / 0.1 comes out just below 3, yet
    // must give four nodes, 0 to 0.3.
    const long long count = static_cast<long long>(std::floor(motion_.duration() / nodeInterval + 1e-9)) + 1;
    std::vector<long long> times;
    for (long long k = 0; k < count; ++k) times.push_back(clock_.ticks(static_cast<double>(k) * nodeInterval));
    // When the duration is no multiple of the interval, the last step is shorter, so that the
    // nodes still reach the end time. Comparing integer ticks avoids a duplicate end node.
    if (times.back() != endTime()) times.push_back(endTime());
    trajectoryData_.nodes.reserve(times.size());
    for (const long long t : times)
        trajectoryData_.nodes.emplace_back(TimeConversion::convertToSeconds(t), pose(t), TrajectoryNode::Type::Regular,
                                           Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true);

    // A pure shift that puts the true scanner's start position at the origin and keeps the world's
    // axes. It needs deviceTrafos_ filled, since devicePose throws for a missing device.
    registeredFrame_ =
        TrafoT<double>(-devicePose(Device::Quibo, startTime()).translation, Eigen::Quaterniond::Identity(), true);
    stops_ = stopsAsAnchorSections(motion_, clock_);
    for (const Surface& s : scene.surfaces()) {
        // Surfaces of other kinds yield no target; if two planes share an id, the later one
        // replaces the earlier.
        if (s.kind == SurfaceKind::Plane) planes_[s.id] = s.plane;
        if (s.kind == SurfaceKind::Sphere) {
            Ux::Ambula::SphereParameters<double> sphere;
            sphere.center = s.centre;
            sphere.radius = s.radius;
            spheres_[s.id] = sphere;
        }
    }
}

TrafoT<double> GroundTruth::pose(long long time) const { return motion_.pose(clock_.relative(time)); }

const TrafoT<double>& GroundTruth::deviceTrafo(Device device) const {
    const auto it = deviceTrafos_.find(device);
    if (it == deviceTrafos_.end()) throw std::out_of_range("the ground truth has no transform for this device");
    return it->second;
}

TrafoT<double> GroundTruth::devicePose(Device device, long long time) const { return pose(time) * deviceTrafo(device); }

Trajectory GroundTruth::registeredScannerTrajectory() const {
    std::vector<TrajectoryNode> nodes = trajectoryData_.nodes;
    // Right-multiplying by the mounting turns platform poses into scanner poses; the shift on the
    // left then changes their positions only.
    for (TrajectoryNode& node : nodes) node.pose = registeredFrame_ * node.pose * deviceTrafo(Device::Quibo);
    return Trajectory(nodes);
}

// The nodes remain the true platform poses; only the scanner's mounting is swapped for the nominal
// one.
TrajectoryData GroundTruth::nominalTrajectoryData() const {
    TrajectoryData data = trajectoryData_;
    data.deviceTrafos[Device::Quibo] = nominalScannerTrafo_;
    return data;
}

Ux::Ambula::SetOfTargets GroundTruth::targets() const {
    Ux::Ambula::SetOfTargets targets;
    for (const auto& [id, plane] : planes_) targets.addTarget(id, plane);
    for (const auto& [id, sphere] : spheres_) targets.addTarget(id, sphere);
    return targets;
}

std::vector<Eigen::Vector3d> GroundTruth::toDeviceFrame(Device device, long long time,
                                                        const std::vector<Eigen::Vector3d>& worldPoints) const {
    // One inverse serves the whole list, so every point is seen from the device's pose at this
    // single time.
    const TrafoT<double> toDevice = devicePose(device, time).inverse();
    std::vector<Eigen::Vector3d> points;
    points.reserve(worldPoints.size());
    for (const Eigen::Vector3d& p : worldPoints) points.push_back(toDevice * p);
    return points;
}

}  // namespace sim

#pragma once
// GroundTruth: what a synthetic recording really was, to score results against.
//
//   - the platform's pose at any integer time (the frame of Device::Hokuyo), exact;
//   - the true device transforms: Device::Hokuyo (the line-LIDAR mounting, identity by
//     default), Device::Quibo (the true scanner mounting, nominal * error),
//     Device::ExternalReference and Device::Gravity (both identity);
//   - the nominal scanner transform the rig believes in (without the known error);
//   - the true trajectory as TrajectoryData: nodes every truthNodeInterval seconds and at
//     the end, type Regular, valid, with the true device transforms;
//   - the stops as anchor sections, the planes (n, d with n.x = d) and the spheres of the
//     scene by surface id, as a SetOfTargets too.
//   - the registered frame of the run: the world moved (axes kept) so that the true scanner
//     sits at the origin at the run's start; the scans' ray points (getRayPoint) and the
//     registered scanner trajectory are given in it.
// A value type: copies are independent and every query is const.

#include <map>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "ambula/foundation/SetOfTargets.h"
#include "ambula/foundation/TrafoT.h"
#include "data/AnchorSections.h"
#include "data/Device.h"
#include "data/Trajectory.h"
#include "data/TrajectoryData.h"
#include "sim/Clock.h"
#include "sim/PlatformMotion.h"
#include "sim/Scene.h"
#include "sim/SimulationConfig.h"

namespace sim {

class GroundTruth {
public:
    GroundTruth(const PlatformMotion& motion, const RigConfig& rig, const Clock& clock, const Scene& scene,
                double nodeInterval);

    const Clock& clock() const { return clock_; }
    const PlatformMotion& motion() const { return motion_; }
    long long startTime() const { return clock_.startTicks(); }
    long long endTime() const { return clock_.ticks(motion_.duration()); }

    // The platform pose (platform -> world) at an integer time.
    TrafoT<double> pose(long long time) const;
    // The pose of a device (device -> world): pose * device transform.
    TrafoT<double> devicePose(Device device, long long time) const;

    // World -> registered frame (a translation), and a device's pose in the registered frame.
    const TrafoT<double>& registeredFrame() const { return registeredFrame_; }
    TrafoT<double> registeredDevicePose(Device device, long long time) const {
        return registeredFrame_ * devicePose(device, time);
    }
    // The true scanner trajectory (scanner -> registered frame) at the nodes of the true
    // trajectory.
    Trajectory registeredScannerTrajectory() const;

    // Throws std::out_of_range for a device without a transform (Device::None).
    const TrafoT<double>& deviceTrafo(Device device) const;
    const std::unordered_map<Device, TrafoT<double>>& deviceTrafos() const { return deviceTrafos_; }
    const TrafoT<double>& nominalScannerTrafo() const { return nominalScannerTrafo_; }

    const TrajectoryData& trajectoryData() const { return trajectoryData_; }
    // The true nodes with the device transforms the rig believes in (the nominal scanner).
    TrajectoryData nominalTrajectoryData() const;

    const AnchorSections& stops() const { return stops_; }
    const std::map<int, Eigen::Vector4d>& planes() const { return planes_; }
    const std::map<int, Ux::Ambula::SphereParameters<double>>& spheres() const { return spheres_; }
    // Planes and spheres under their surface ids (sphere radii not held constant).
    Ux::Ambula::SetOfTargets targets() const;

    // World points in the frame of a device at a time.
    std::vector<Eigen::Vector3d> toDeviceFrame(Device device, long long time,
                                               const std::vector<Eigen::Vector3d>& worldPoints) const;

private:
    PlatformMotion motion_;
    Clock clock_;
    std::unordered_map<Device, TrafoT<double>> deviceTrafos_;
    TrafoT<double> nominalScannerTrafo_;
    TrafoT<double> registeredFrame_;
    TrajectoryData trajectoryData_;
    AnchorSections stops_;
    std::map<int, Eigen::Vector4d> planes_;
    std::map<int, Ux::Ambula::SphereParameters<double>> spheres_;
};

}  // namespace sim

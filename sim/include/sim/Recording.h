#pragma once
// Recording: one run of the synthetic rig, simulated in full on construction.
//
// It holds the recorded data as the library receives it (the sensor records of the whole
// run, and the scans behind IMobileScanData, each with the sensor records, anchor sections
// and gravity measurements of its own time span) and the ground truth to score against.
//
// Sensor records of the run, by kind and name:
//   imuSensors["imu"]                       the IMU (Device::Hokuyo frame)
//   rangefinderSensors["scan"]              the line LIDAR's sweeps (Device::Hokuyo frame)
//   scanningStatusSensors["scanningStatus"] the scanning status
//   absolutePose2DSensors["scan"]           absolute 2D poses, when configured
// ("scan" is the name under which the readers of recorded data look for the line LIDAR;
// "hokuyo" is only the name the data converter gives the sweeps in its mapping packages.)
// A scan's own sensor data holds the records of the same sensors whose times lie in
// [scan start, scan end]; its anchor sections are all stops of the run; it is stationary
// when its whole span lies in one stop. Its gravity measurements: for every configured
// device and every stop that overlaps the scan's span, the direction of world +z (what an
// accelerometer at rest reports) in that device's frame at the middle of the overlap,
// with the configured direction noise.
//
// Scans follow each other from the run's start without gaps, one head turn each, as many
// as fit into the run (or ScannerConfig::maxScans).
//
// The same configuration gives the same recording, bit for bit, whatever the number of
// threads used.

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "data/Device.h"
#include "data/SensorData.h"
#include "sim/Clock.h"
#include "sim/GroundTruth.h"
#include "sim/PlatformMotion.h"
#include "sim/Scene.h"
#include "sim/SimulatedScan.h"
#include "sim/SimulationConfig.h"

namespace sim {

// Points measured by one device at one time on one target, in that device's frame as it
// was at that time: the input of a point-on-plane or point-to-sphere term.
struct TargetObservation {
    Device device = Device::None;
    long long time = 0;
    TargetType targetType = TargetType::None;
    int targetId = -1;
    std::vector<Eigen::Vector3d> points;
};

class Recording {
public:
    // Throws std::invalid_argument for an unusable configuration.
    explicit Recording(const SimulationConfig& config);
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    const SimulationConfig& config() const { return config_; }
    const Scene& scene() const { return *scene_; }
    const Clock& clock() const { return clock_; }
    const GroundTruth& truth() const { return *truth_; }

    std::shared_ptr<const SensorData> sensorData() const { return sensorData_; }
    std::size_t scanCount() const { return scans_.size(); }
    // Throws std::out_of_range for an index beyond the scans.
    const SimulatedScan& scan(std::size_t index) const;
    SimulatedScan& scan(std::size_t index);
    std::vector<const IMobileScanData*> scanPointers() const;
    // Per line-LIDAR sweep (keyed like its record), the surface each beam hit (-1: none).
    const std::map<long long, std::vector<int>>& lineLidarBeamSurfaces() const { return beamSurfaces_; }

    // Observations of a plane or sphere target (a surface id) from the scanner pixels of one
    // scan: one per column with at least minPoints returns from the target, at the time of
    // the middle of those returns (in time order), for Device::Quibo. The points are the
    // measured points, carried through the true poses at their own pixel times into the
    // scanner frame at the observation's time. Throws std::invalid_argument when the id is
    // not a plane or a sphere.
    std::vector<TargetObservation> scannerObservations(std::size_t scanIndex, int targetId,
                                                       std::size_t minPoints = 3) const;
    // The same from the line LIDAR: one per sweep, at the sweep's time stamp, for
    // Device::Hokuyo.
    std::vector<TargetObservation> lineLidarObservations(int targetId, std::size_t minPoints = 3) const;

private:
    TargetType targetTypeOf(int targetId) const;
    std::unique_ptr<SimulatedScan> simulateScan(int index, const SensorData& all, const AnchorSections& stops) const;

    SimulationConfig config_;
    std::shared_ptr<const Scene> scene_;
    PlatformMotion motion_;
    Clock clock_;
    std::shared_ptr<const SensorData> sensorData_;
    std::map<long long, std::vector<int>> beamSurfaces_;
    std::vector<std::unique_ptr<SimulatedScan>> scans_;
    std::unique_ptr<GroundTruth> truth_;
};

}  // namespace sim

#pragma once
// The recorded streams of the rig's sensors, simulated from the scene and the true motion.
// Each is a pure function of its inputs and the seed.
//
// IMU (Device::Hokuyo frame): samples at k / rate from the start; angular velocity and
// specific force f = R^T (a + g e_z) of the IMU frame (a: its world acceleration, lever arm
// of the line-LIDAR mounting included), each plus bias and white noise.
//
// Line LIDAR: sweep j turns the beam once; its beams i = 0 ... N-1 point at
// -fov / 2 + i fov / (N - 1) about +x in the sensor's x/y plane and are measured at
// j / rate + i (fov / (N - 1)) / (2 pi rate). The record's time stamp is the last beam's time;
// each point carries its offset to it (<= 0, the last beam 0), its position in the sensor
// frame at its own time (range noise included), or NaN coordinates where nothing was hit
// within [minRange, maxRange] or the beam falls into the blind stretch. Every record has all
// N points. Platform parts are seen by the line LIDAR as by the scanner.
//
// Scanner: every pixel of one scan is a ray from the scanner's origin at the pixel's time,
// through the true scanner mounting; a return nearer than minRange or none within maxRange
// leaves the pixel empty; the measured range carries the range noise; the pixel takes the
// reflectance and colour of the surface hit.
//
// Scanning status: a record every `interval` seconds from the start, stationary inside a
// stop, and one record at the start (stationary) and at the end (not stationary) of every
// stop with the sequence-border flag set.

#include <cstdint>
#include <map>
#include <vector>

#include "data/AnchorSections.h"
#include "data/SensorData.h"
#include "sim/Clock.h"
#include "sim/PlatformMotion.h"
#include "sim/ScannerGeometry.h"
#include "sim/Scene.h"
#include "sim/SimulatedScan.h"
#include "sim/SimulationConfig.h"

namespace sim {

// The recorded sensor names (records of the line LIDAR are range-finder records).
inline constexpr const char* kImuSensorName = "imu";
inline constexpr const char* kLineLidarSensorName = "scan";
inline constexpr const char* kScanningStatusSensorName = "scanningStatus";
inline constexpr const char* kAbsolutePoseSensorName = "scan";

struct LineLidarRecording {
    SensorData::TimeMap<mapping::RangefinderData> sweeps;
    // Per sweep (same keys), the surface each beam hit, -1 for none.
    std::map<long long, std::vector<int>> beamSurfaces;
};

// The stops as anchor sections: [start, end) in integer time.
AnchorSections stopsAsAnchorSections(const PlatformMotion& motion, const Clock& clock);

SensorData::TimeMap<mapping::ImuData> simulateImu(const PlatformMotion& motion, const RigConfig& rig,
                                                  const ImuConfig& config, const Clock& clock, std::uint64_t seed);

LineLidarRecording simulateLineLidar(const Scene& scene, const PlatformMotion& motion, const RigConfig& rig,
                                     const LineLidarConfig& config, const Clock& clock, std::uint64_t seed);

// The pixels of scan number scanIndex (which selects its noise).
SimulatedScan::Pixels simulateScanPixels(const Scene& scene, const PlatformMotion& motion, const RigConfig& rig,
                                         const ScannerGeometry& geometry, const Clock& clock, std::uint64_t seed,
                                         int scanIndex);

// Absolute 2D poses: translation (x, y, 0) and a rotation about z by the heading, both arrays
// zero; empty while the rate is 0.
SensorData::TimeMap<mapping::AbsolutePose2DData> simulateAbsolutePoses(const PlatformMotion& motion,
                                                                       const AbsolutePoseConfig& config,
                                                                       const Clock& clock, std::uint64_t seed);

SensorData::TimeMap<mapping::ScanningStatusData> simulateScanningStatus(const PlatformMotion& motion, double interval,
                                                                        const Clock& clock);

// The beam direction angle of a line-LIDAR beam about the sensor's +x axis.
double lineLidarBeamAngle(const LineLidarConfig& config, int beam);

}  // namespace sim

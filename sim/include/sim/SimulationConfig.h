#pragma once
// Everything that defines a synthetic recording: scene, motion, the rig's devices and their
// sensors, and the seed. Equal configurations give identical recordings.
//
// Times in the configuration are seconds since the recording start; the recorded data
// carries integer times (TimeConversion ticks) from `startTime` on.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ambula/foundation/TrafoT.h"
#include "data/Device.h"
#include "sim/PlatformMotion.h"
#include "sim/Scene.h"

namespace sim {

// Where the devices sit on the platform (Device::Hokuyo is the platform frame itself).
struct RigConfig {
    // Device::Hokuyo: the line-LIDAR head, which carries the IMU; identity by default.
    TrafoT<double> lineLidarTrafo;
    // Device::Quibo as the rig believes it to be mounted (the nominal calibration).
    TrafoT<double> scannerTrafo = defaultScannerTrafo();
    // A known calibration error: the data is recorded with scannerTrafo * scannerError.
    TrafoT<double> scannerError;

    TrafoT<double> trueScannerTrafo() const { return scannerTrafo * scannerError; }

    // 0.45 m above the line-LIDAR head, slightly ahead, turned by 25 degrees about z.
    static TrafoT<double> defaultScannerTrafo() {
        return TrafoT<double>(Eigen::Vector3d(0.08, -0.03, 0.45),
                              Eigen::Quaterniond(Eigen::AngleAxisd(0.4363323129985824, Eigen::Vector3d::UnitZ())),
                              true);
    }
};

// The rotating-head scanner (Device::Quibo). Each mirror revolution is one profile: a
// vertical circle in the plane of the current head angle, recorded as two half profiles,
// the front half (towards the head angle) in column k and the back half in column
// k + profilesPerScan. The head steps by 360 / profilesPerScan degrees per revolution, so a
// scan is one full head turn; rows lie at fixed polar angles from the scanner's +z axis.
struct ScannerConfig {
    int profilesPerScan = 180;                     // mirror revolutions per scan (columns per half)
    int rows = 100;                                // points per half profile
    double topPolarAngle = 0.017453292519943295;   // row 0, radians from +z (1 degree)
    double bottomPolarAngle = 2.6179938779914944;  // the last row (150 degrees)
    double mirrorRate = 20.0;                      // revolutions per second
    double startHeadAngle = 0.3;                   // head angle of the first scan's first profile, radians
    // Added to the start head angle once per scan: scan k starts at startHeadAngle + k times
    // this (radians). A fraction of the head step makes successive scans look between the
    // directions of the previous one.
    double headAngleOffsetPerScan = 0.0;
    double minRange = 0.3;  // returns nearer than this are lost
    double maxRange = 80.0;
    double rangeNoise = 0.001;  // standard deviation of the range, metres
    int rowStep = 4;            // first row step of the column search
    std::string namePrefix = "Scan";
    int maxScans = -1;  // at most this many scans (-1: as many as the run holds)
};

// The line LIDAR (Device::Hokuyo): a sweep in the x/y plane of its frame, beams from
// -fieldOfView / 2 to +fieldOfView / 2 about +x, the sensor turning once per sweep period.
struct LineLidarConfig {
    double rate = 40.0;  // sweeps per second
    int beams = 1081;
    double fieldOfView = 4.71238898038469;  // 270 degrees
    double minRange = 0.1;
    double maxRange = 30.0;
    double rangeNoise = 0.005;  // metres
    // A range error of the sensor: it reports rangeScale * true range + rangeOffset (plus the
    // noise). rangeScale must be positive and finite, rangeOffset finite.
    double rangeScale = 1.0;
    double rangeOffset = 0.0;  // metres
    // A blind stretch: beams measured in [blindStart, blindStart + blindLength) (seconds since
    // the recording start) return nothing. None by default.
    double blindStart = 0.0;
    double blindLength = 0.0;
};

// A sensor of absolute 2D poses (as a known trajectory or a positioning system would give):
// the platform's position in the plane and its heading, with white noise, at k / rate from
// the start. Off while the rate is 0.
struct AbsolutePoseConfig {
    double rate = 0.0;           // poses per second
    double positionNoise = 0.0;  // standard deviation per coordinate, metres
    double headingNoise = 0.0;   // standard deviation, radians
};

// The IMU on the line-LIDAR head (its frame is Device::Hokuyo's).
struct ImuConfig {
    double rate = 200.0;              // samples per second
    double gravity = 9.81;            // along world -z; the accelerometer reports +gravity at rest
    double gyroNoise = 0.0;           // standard deviation per sample, rad/s
    double accelerometerNoise = 0.0;  // standard deviation per sample, m/s^2
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
};

// Gravity directions measured while standing still, per device, stored with the scans.
struct GravityConfig {
    std::vector<Device> devices = {Device::Hokuyo, Device::Quibo};
    double noise = 0.0;  // standard deviation of the direction error, radians
};

struct SimulationConfig {
    Scene scene;
    MotionConfig motion;
    RigConfig rig;
    ScannerConfig scanner;
    LineLidarConfig lineLidar;
    ImuConfig imu;
    AbsolutePoseConfig absolutePoses;
    GravityConfig gravity;
    double startTime = 1000.0;        // seconds of the recording's first instant
    double statusInterval = 0.5;      // seconds between scanning-status records
    double truthNodeInterval = 0.05;  // seconds between the nodes of the true trajectory
    std::uint64_t seed = 1;
};

}  // namespace sim

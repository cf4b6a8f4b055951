#pragma once
// Small, fast runs of the synthetic rig for the simulator's own tests.

#include <cmath>

#include "sim/Presets.h"
#include "sim/SimulationConfig.h"

namespace sim_test {

// The small room with coarse sensors: 12 s, three 3 s scans of 60 profiles x 40 rows,
// a 10 Hz line LIDAR of 181 beams.
inline sim::SimulationConfig quickRoom() {
    sim::SimulationConfig config = sim::smallRoomSimulation();
    config.motion.duration = 12.0;
    config.motion.pathEnd = 4.0;
    config.motion.stops = {{0.0, 2.0}, {5.0, 2.0}, {10.0, 2.0}};
    config.scanner.profilesPerScan = 60;
    config.scanner.rows = 40;
    config.lineLidar.rate = 10.0;
    config.lineLidar.beams = 181;
    return config;
}

// quickRoom without any noise.
inline sim::SimulationConfig quickRoomNoiseFree() {
    sim::SimulationConfig config = quickRoom();
    config.scanner.rangeNoise = 0.0;
    config.lineLidar.rangeNoise = 0.0;
    return config;
}

inline double angleBetween(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) { return a.angularDistance(b); }

}  // namespace sim_test

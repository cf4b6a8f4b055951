#pragma once
// The calibration bay: a scene and run for calibrating the scanner against the line LIDAR.
//
// An irregular seven-sided room (walls of seven orientations, none on the world axes, all
// within about 3.5 m of the run's standstills), 2.6 m high, with two pillars, a ramp, a dark
// panel and a coloured wall; and structure around the line LIDAR's plane (0.5 m above the
// floor): boxes whose tops lie 0.12 m below and 0.1 m and 0.25 m above it, a table 0.22 m
// above it, a shelf with boards 0.15 m below and above it, and a low rack open between
// 0.1 m below and 0.1 m above the plane, so that slices of the scanner at different heights
// see different profiles from both stops.
//
// The floor is level: the platform tilts by at most a quarter of a degree.
//
// The run, in cycles: stand still for two whole scans, then move slowly (about 0.15 m/s at
// most) along a small loop while turning by about 90 degrees for two scans; after the last
// cycle two more stationary scans and a short move. Scans last one head turn (6 s with
// the preset's scanner: 144 profiles at 24 per second, 120 rows), so stops are whole
// multiples of it and every stop's scans are stationary. Successive scans start half a
// head step apart.

#include "sim/Presets.h"
#include "sim/SimulationConfig.h"

namespace sim {

// The scene and a run of `cycles` standstill-and-move cycles (at least 1).
ScenePreset calibrationBay(int cycles = 1);
// The run with the bay's scanner; records 4 * cycles + 2 scans. Throws std::invalid_argument
// for cycles < 1.
SimulationConfig calibrationBaySimulation(int cycles = 1);

// The height of the line LIDAR's plane above the bay's floor while standing still.
double calibrationBayLineLidarHeight();

}  // namespace sim

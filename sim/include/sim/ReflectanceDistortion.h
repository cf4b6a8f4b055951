#pragma once
// A known reflectance distortion of a simulated scan: raw = albedo x gain, with the gain a
// function of the scan and the scan half: 1.0, 1.12 or 0.9 by the scan's index (modulo 3),
// times 0.8 on the back half (columns of the second half turn); raw values stay within 0..2047.
// (Steps between head-angle quadrants were tried too: a subscan of a quarter turn straddles
// them, and the per-subscan balancing cannot undo a step inside one subscan.)
// The truth is each pixel's undistorted albedo: 0.7 times its simulated raw value (so that
// albedo x gain stays below 2048 for the scenes' raw values up to 2600).

#include <cstdint>
#include <vector>

#include "sim/SimulatedScan.h"

namespace sim {

double reflectanceGain(const SimulatedScan& scan, int column);

// Distorts the scan's reflectances in place; returns the albedo per pixel, column-major
// (index column * rows + row), 0 without return.
std::vector<std::uint16_t> distortReflectances(SimulatedScan& scan);

}  // namespace sim

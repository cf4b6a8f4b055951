#pragma once
// The scan-analysis stage of the example: the sphere targets, the floor plane and the
// moving-object masks are found from the simulated scans and the adjusted trajectory the
// way a host finds them, then scored against the simulation's truth.

#include "ambula/bundler/BundlerVariables.h"
#include "data/TrajectoryData.h"
#include "sim/Recording.h"
#include "sim/SimulationConfig.h"

// Simulates the run of `config` again with the scanner at the sphere targets' resolution and
// noise (the platform moves as in `recording`, which is checked), then prints one table row
// per capability with its wall time. `adjusted` is the solved problem's variables, `start`
// the trajectory the problem was built from (its metadata carry over to the adjusted
// trajectory); the moving-objects filter runs when `movingObjects` is set.
void runScanAnalysisStage(const sim::Recording& recording, const sim::SimulationConfig& config,
                          const Ux::Ambula::BundlerVariables& adjusted, const TrajectoryData& start,
                          bool movingObjects);

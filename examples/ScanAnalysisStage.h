#pragma once
// The scan-analysis stage of the example: sphere targets from the scans' circles into the
// bundle adjustment, then the floor plane, the moving-object masks, the local scan points
// filter and the reflectance compensation, found from the simulated scans and the adjusted
// trajectory the way a host finds them, and scored against the simulation's truth. The
// end-to-end tests run the same chain.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ambula/bundler/BundlerVariables.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/scananalysis/DetectSpheresInCircles.h"
#include "core/Progress.h"
#include "data/TrajectoryData.h"
#include "sim/BundleScenario.h"
#include "sim/Recording.h"
#include "sim/SimulationConfig.h"

namespace example {

// The sphere targets' radius, as a host configures it for its targets.
constexpr double kTargetRadius = 0.1;

// The run of `config` again for scan analysis: the scanner at the sphere targets' resolution
// and range noise (half of it in rows and columns when `reduced`, with the same scan length),
// and the platform's mast and box in the scanner's view (unless `platformParts` is false). The
// platform moves as in `config`.
sim::SimulationConfig scanAnalysisSimulation(sim::SimulationConfig config, bool reduced, bool platformParts = true);

struct StepTime {
    std::string name;
    double seconds = 0.0;
};

// Detected circles of every scan of a recording.
struct Circles {
    Ux::Ambula::DetectSpheresInCircles::CircleMap circles;
    std::size_t arcs = 0;
    double seconds = 0.0;
};
Circles detectCircles(const sim::Recording& recording);

// The bundle adjustment with the sphere targets found in the circles (over the start
// trajectory) in place of the truth's sphere observations: the scenario of `recording` and
// `config` without its spheres, plus the terms of SpatialSphereCorrespondenceCreation.
struct DetectedSphereBundle {
    std::unique_ptr<sim::BundleScenario> scenario;
    std::size_t spheres = 0;  // spheres registered with the problem
    std::size_t sphereTerms = 0;
    double seconds = 0.0;  // sphere detection and terms
};
DetectedSphereBundle buildDetectedSphereBundle(const sim::Recording& recording, sim::BundleScenarioConfig config,
                                               const Circles& circles);

// The solved problem's sphere targets against the truth, after the move the adjustment
// leaves free. A true sphere counts as well seen when it lies within 6 m of the true path and
// 5 or more detected arcs (carried into the world by the true poses) lie on it.
struct SphereScore {
    std::size_t trueSpheres = 0, found = 0, duplicates = 0, falseSpheres = 0;
    std::size_t wellSeen = 0, wellSeenFound = 0;
    double centreMean = 0.0, centreMax = 0.0;  // metres
    std::vector<Eigen::Vector3d> centres;      // found centres in the true frame
};
SphereScore scoreSpheres(const sim::Recording& scans, const Circles& circles,
                         const Ux::Ambula::BundlerVariables& adjusted);

struct FloorScore {
    int scans = 0, found = 0, stationary = 0;
    double angleMax[2] = {0.0, 0.0};   // degrees: stationary, moving scans
    double offsetMax[2] = {0.0, 0.0};  // metres
    // Moving scans, against the true floor at the moment of the scan that fits best, and the
    // largest turn of the true floor normal from its mid-time direction within a scan.
    double nearestAngleMax = 0.0, nearestOffsetMax = 0.0, swingMax = 0.0;
};

struct MaskScore {
    long walkerPixels = 0, hits = 0, marked = 0, staticPixels = 0, staticMarked = 0;
    long partPixels = 0, partMarked = 0;  // the platform's parts, which move with the scanner
    double precision() const { return marked ? double(hits) / double(marked) : 1.0; }
    double recall() const { return walkerPixels ? double(hits) / double(walkerPixels) : 0.0; }
    double staticRate() const { return staticPixels ? double(staticMarked) / double(staticPixels) : 0.0; }
};

struct LocalScore {
    int learnScans = 0, testScans = 0;
    std::size_t fileBytes = 0;
    long partPixels = 0, partMarked = 0, farPixels = 0, farMarked = 0;  // far: over 2 pixels from a part
    double recall() const { return partPixels ? double(partMarked) / double(partPixels) : 0.0; }
    double falseRate() const { return farPixels ? double(farMarked) / double(farPixels) : 0.0; }
};

// Spread (coefficient of variation of reflectance / true albedo) over the large uncoloured
// planes, averaged, before and after the compensation.
struct FlatteningScore {
    int surfaces = 0;
    double before = 0.0, after = 0.0;
    double worstFactor = 0.0;  // the smallest before / after of one plane
    // Share of the scans' surface pixels at times the trajectory does not cover: they have no
    // world position, so they keep their raw values and are left out of the spreads.
    double outside = 0.0;
    double factor() const { return after > 0.0 ? before / after : 0.0; }
};

struct ChainResult {
    FloorScore floor;
    MaskScore moving;
    bool movingObjects = false;
    LocalScore local;
    FlatteningScore flattening;
    std::vector<StepTime> times;
    // Per scan: the moving-objects mask (empty without the filter), local points mask (empty
    // for the scans it learnt from) and the reflectance after compensation.
    std::vector<cv::Mat> movingMasks, localMasks;
};

// The chain after the bundle adjustment on the scans of `scans` (whose reflectances carry
// the distortion of sim::distortReflectances, `albedo` being its truth, and are compensated
// in place): floor plane per scan, moving objects (when `movingObjects`; the adjusted
// trajectory moved into the scans' registered frame), local scan points learnt from the
// moving scans of the first half, written to a file, read back and applied to the rest, reflectance compensation
// through a fresh temporary folder. `adjusted` is the solved problem's variables, `start` the trajectory the problem
// was built from.
ChainResult runScanAnalysisChain(sim::Recording& scans, const std::vector<std::vector<std::uint16_t>>& albedo,
                                 const Ux::Ambula::BundlerVariables& adjusted, const TrajectoryData& start,
                                 bool movingObjects);

// The adjusted trajectory as trajectory data: the solved node poses and device transforms
// written into a copy of `start`.
TrajectoryData adjustedTrajectory(const Ux::Ambula::BundlerVariables& variables, const TrajectoryData& start);

// Table rows of the stage.
void printCircles(const Circles& circles, std::size_t scans);
void printSpheres(const SphereScore& score, const DetectedSphereBundle& bundle);
void printChain(const ChainResult& result);

// The panorama of scan `index` (rows x columns, grey from its reflectance) with the walker
// pixels coloured by the moving-objects mask (true positive green, false positive red,
// missed blue), the local points (magenta) and the detected arcs (yellow).
cv::Mat panorama(const sim::Recording& scans, std::size_t index, const ChainResult& result, const Circles& circles);
// The scan of the second half with the most walker pixels (the first of them without walkers).
std::size_t panoramaScan(const sim::Recording& scans);

}  // namespace example

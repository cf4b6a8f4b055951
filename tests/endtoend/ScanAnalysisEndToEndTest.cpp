// Scan analysis end to end on the synthetic rig, as the example runs it: a finer scan of the
// run with walkers, platform parts and distorted reflectances; circles per scan; sphere
// targets from them in a bundle adjustment that starts from a drifting trajectory; then the
// floor plane, the moving-object masks, the local scan points filter through a file and the
// reflectance compensation on the adjusted trajectory. Scored against the simulation's truth.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "FrameworkSupport.h"
#include "ScanAnalysisStage.h"
#include "ambula/bundler/Bundler.h"
#include "sim/BundleScenario.h"
#include "sim/Presets.h"
#include "sim/ReflectanceDistortion.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The example's run at its small size: the rig's sensors with their noise, the scanner of the
// bundle adjustment at a quarter of the corridor preset's grid.
sim::SimulationConfig run(bool room, std::uint64_t seed) {
    sim::SimulationConfig config = room ? sim::smallRoomSimulation() : sim::corridorLoopSimulation();
    if (room) config.scanner.profilesPerScan = 160;
    config.scanner.profilesPerScan /= 2;
    config.scanner.mirrorRate *= 0.5;
    config.scanner.rows /= 2;
    config.scanner.rangeNoise = 0.002;
    config.lineLidar.rangeNoise = 0.01;
    config.imu.gyroNoise = 1e-3;
    config.imu.accelerometerNoise = 0.01;
    config.gravity.noise = 1e-4;
    config.seed = seed;
    return config;
}

sim::BundleScenarioConfig terms(std::uint64_t seed) {
    sim::BundleScenarioConfig config = sim::BundleScenarioConfig::withMotionTerms();
    config.perturbationSeed = seed;
    return config;
}

std::unique_ptr<Ux::Ambula::BundlerVariables> solve(const Ux::Ambula::BundlingProblem& problem) {
    Ux::Ambula::Bundler bundler(problem.getCostFunctions(), problem.getVariables(), "{}");
    EXPECT_TRUE(bundler.bundle(nullptr, nullptr));
    return std::make_unique<Ux::Ambula::BundlerVariables>(bundler.getVariables());
}

// One run of the whole chain; the truth-based sphere observations are solved too when asked.
struct ChainRun {
    std::unique_ptr<sim::Recording> recording, scans;
    std::vector<std::vector<std::uint16_t>> albedo;
    example::Circles circles;
    example::DetectedSphereBundle detected;
    std::unique_ptr<Ux::Ambula::BundlerVariables> adjusted;
    sim::TrajectoryErrors detectedErrors, truthErrors, startErrors;
    example::SphereScore spheres;
    example::ChainResult chain;

    // `fine`: the scans at the sphere targets' full resolution and the truth-based run beside
    // the detected spheres, no chain (the sanitizer builds keep the half resolution and leave
    // the truth-based run out). `platformParts`: the rig's mast and box in the scanner's view.
    ChainRun(bool room, std::uint64_t seed, bool fine, bool platformParts = true) {
        ambula_test::ScopedAmbulaOptions options;
        const bool truthRun = fine && !kSanitized;
        recording = std::make_unique<sim::Recording>(run(room, seed));
        scans = std::make_unique<sim::Recording>(
            example::scanAnalysisSimulation(run(room, seed), !fine || kSanitized, platformParts));
        for (std::size_t i = 0; i < scans->scanCount(); ++i) albedo.push_back(sim::distortReflectances(scans->scan(i)));
        circles = example::detectCircles(*scans);
        detected = example::buildDetectedSphereBundle(*recording, terms(seed), circles);
        adjusted = solve(detected.scenario->problem());
        detectedErrors = detected.scenario->trajectoryErrors(*adjusted);
        startErrors = detected.scenario->trajectoryErrors(detected.scenario->problem().getVariables());
        if (truthRun) {
            sim::BundleScenario truthScenario(*recording, terms(seed));
            truthErrors = truthScenario.trajectoryErrors(*solve(truthScenario.problem()));
        }
        spheres = example::scoreSpheres(*scans, circles, *adjusted);
        if (!fine)
            chain =
                example::runScanAnalysisChain(*scans, albedo, *adjusted, detected.scenario->startTrajectory(), true);
        std::printf("  start %.1f mm -> detected spheres %.2f mm (truth spheres %.2f mm)\n",
                    1000 * startErrors.translationRms, 1000 * detectedErrors.translationRms,
                    1000 * truthErrors.translationRms);
        example::printCircles(circles, scans->scanCount());
        example::printSpheres(spheres, detected);
        if (!fine) example::printChain(chain);
    }
};

// Seed 1 of the corridor at the resolution the chain runs at in the example's small size.
const ChainRun& corridor() {
    static const ChainRun r(false, 1, false);
    return r;
}

// Reflectance: every large plane at least 2x more even, where the trajectory gives the
// pixels a world position (2.4x to 2.6x on these runs).
void expectFlattened(const example::FlatteningScore& f) {
    EXPECT_GE(f.surfaces, 6);
    EXPECT_GE(f.worstFactor, 2.0);
    EXPECT_LT(f.outside, 0.2);
}

// The floor, moving-object, local-point and reflectance figures that hold on the corridor runs.
void expectCorridorThresholds(const ChainRun& r) {
    const example::FloorScore& f = r.chain.floor;
    EXPECT_EQ(f.found, f.scans);
    EXPECT_GE(f.stationary, 1);
    EXPECT_LT(f.angleMax[0], 0.1);
    EXPECT_LT(f.offsetMax[0], 0.005);
    // Moving scans are not de-skewed: the plane found is the true floor of one moment of the
    // scan, and at the scan's middle it lies within the turn the floor makes over the scan.
    EXPECT_LT(f.nearestAngleMax, 0.5);
    EXPECT_LT(f.nearestOffsetMax, 0.015);
    EXPECT_LE(f.angleMax[1], f.swingMax + 0.1);
    EXPECT_LT(f.offsetMax[1], 0.02);
    const example::MaskScore& m = r.chain.moving;
    ASSERT_TRUE(r.chain.movingObjects);
    EXPECT_GT(m.walkerPixels, 500);
    EXPECT_GE(m.precision(), 0.9);
    EXPECT_LE(m.staticRate(), 0.002);
    EXPECT_GE(m.recall(), 0.6);
    const example::LocalScore& l = r.chain.local;
    EXPECT_GT(l.fileBytes, 0u);
    EXPECT_GT(l.partPixels, 10000);
    EXPECT_GE(l.recall(), 0.98);
    EXPECT_LE(l.falseRate(), 0.001);
    expectFlattened(r.chain.flattening);
}

TEST(ScanAnalysisEndToEnd, DetectedSpheresAdjustTheTrajectoryAsWellAsTheTruthsObservations) {
    const ChainRun r(false, 1, true);
    EXPECT_GT(r.startErrors.translationRms, 0.05);
    EXPECT_LT(r.detectedErrors.translationRms, 0.01);
    if (!kSanitized) {
        EXPECT_LE(r.detectedErrors.translationRms, 1.5 * r.truthErrors.translationRms);
    }
    EXPECT_GT(r.detected.sphereTerms, 3 * r.detected.spheres);
    // Every well-seen target found (at half resolution one of them shows too few points); no
    // sphere where there is none.
    EXPECT_GE(r.spheres.wellSeen, 5u);
    EXPECT_GE(r.spheres.wellSeenFound + (kSanitized ? 1 : 0), r.spheres.wellSeen);
    EXPECT_EQ(r.spheres.falseSpheres, 0u);
    EXPECT_LT(r.spheres.centreMax, 0.005);
}

TEST(ScanAnalysisEndToEnd, FloorMovingObjectsAndLocalPointsOnTwoCorridorSeeds) {
    expectCorridorThresholds(corridor());
    if (kSanitized) GTEST_SKIP() << "the second seed runs in the release suite";
    expectCorridorThresholds(ChainRun(false, 2, false));
}

TEST(ScanAnalysisEndToEnd, FloorLocalPointsAndNoWalkerMarksInTheRoom) {
    if (kSanitized) GTEST_SKIP() << "the room runs in the release suite";
    const ChainRun r(true, 1, false);
    const example::FloorScore& f = r.chain.floor;
    EXPECT_EQ(f.found, f.scans);
    EXPECT_LT(f.angleMax[0], 0.1);
    EXPECT_LT(f.offsetMax[0], 0.005);
    EXPECT_LT(f.nearestAngleMax, 0.5);
    EXPECT_LT(f.nearestOffsetMax, 0.015);
    // No walkers: next to nothing of the scene is marked moving. The platform's parts move
    // through the room with the scanner and are marked (counted apart). Their marks climb the
    // levels above them, and the rectangle of a voxel that close to the scanner spans a tall
    // stretch of rows: filled whole, it takes the ceiling behind the mast along in the
    // stationary first scan. Without the parts the room stays clean.
    ASSERT_TRUE(r.chain.movingObjects);
    EXPECT_EQ(r.chain.moving.walkerPixels, 0);
    EXPECT_LE(r.chain.moving.staticRate(), 0.002);
    const ChainRun bare(true, 1, false, false);
    EXPECT_EQ(bare.chain.moving.walkerPixels, 0);
    EXPECT_LE(bare.chain.moving.staticRate(), 0.0001);
    EXPECT_GE(r.chain.local.recall(), 0.98);
    EXPECT_LE(r.chain.local.falseRate(), 0.001);
    expectFlattened(r.chain.flattening);
    EXPECT_EQ(r.spheres.falseSpheres, 0u);
}

TEST(ScanAnalysisEndToEnd, TheSameSeedGivesTheSameNumbers) {
    if (kSanitized) GTEST_SKIP() << "the repeat runs in the release suite";
    const ChainRun& a = corridor();
    const ChainRun b(false, 1, false);
    EXPECT_EQ(a.circles.arcs, b.circles.arcs);
    EXPECT_EQ(a.detected.sphereTerms, b.detected.sphereTerms);
    // The solver's parallel sums may take their terms in another order: the adjusted
    // trajectory agrees to far below a micrometre, not bit for bit.
    EXPECT_NEAR(a.detectedErrors.translationRms, b.detectedErrors.translationRms, 1e-9);
    EXPECT_NEAR(a.spheres.centreMax, b.spheres.centreMax, 1e-9);
    EXPECT_EQ(a.spheres.found, b.spheres.found);
    // Floor and local points work on the scans alone.
    EXPECT_EQ(a.chain.floor.angleMax[1], b.chain.floor.angleMax[1]);
    EXPECT_EQ(a.chain.floor.offsetMax[1], b.chain.floor.offsetMax[1]);
    EXPECT_EQ(a.chain.local.partMarked, b.chain.local.partMarked);
    EXPECT_EQ(a.chain.local.farMarked, b.chain.local.farMarked);
    EXPECT_EQ(a.chain.local.fileBytes, b.chain.local.fileBytes);
    EXPECT_NEAR(a.chain.flattening.after, b.chain.flattening.after, 1e-6);
    // The moving-object masks may change with the timing of the parallel verification.
    EXPECT_NEAR(a.chain.moving.precision(), b.chain.moving.precision(), 0.02);
    EXPECT_NEAR(a.chain.moving.recall(), b.chain.moving.recall(), 0.02);
}

}  // namespace

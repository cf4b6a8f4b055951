#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

using V3 = Eigen::Vector3d;

// The platform keeps clear of every surface: horizontal rays from its origin and from the
// scanner go some way before they hit.
void expectPathKeepsClear(const sim::ScenePreset& preset) {
    const sim::PlatformMotion motion(preset.motion);
    const sim::RigConfig rig;
    double nearest = 1e9;
    for (double t = 0.0; t <= motion.duration(); t += 0.25) {
        for (const TrafoT<double>& device : {TrafoT<double>::identity(), rig.trueScannerTrafo()}) {
            const TrafoT<double> pose = motion.pose(t) * device;
            for (int k = 0; k < 24; ++k) {
                const double a = 2 * M_PI * k / 24;
                const V3 direction = TrafoT<double>::rotate(pose.rotation, V3(std::cos(a), std::sin(a), 0.0));
                nearest = std::min(nearest, preset.scene.castRay(pose.translation, direction, t, 100.0).distance);
            }
        }
    }
    EXPECT_GT(nearest, 0.35);
}

TEST(Presets, PathsStayInsideTheirScenes) {
    expectPathKeepsClear(sim::smallRoom());
    expectPathKeepsClear(sim::corridorLoop());
}

// Driven twice around, the corridor run passes its start after every lap and stands still
// at every half lap; one lap is the plain run. Zero laps are refused.
TEST(Presets, CorridorLoopDrivenSeveralTimesAround) {
    const sim::PlatformMotion one(sim::corridorLoop().motion);
    sim::CorridorVariant twice;
    twice.laps = 2;
    const sim::PlatformMotion two(sim::corridorLoop(twice).motion);
    EXPECT_DOUBLE_EQ(one.duration(), 63.0);
    EXPECT_DOUBLE_EQ(two.duration(), 120.0);
    ASSERT_EQ(one.stops().size(), 3u);
    ASSERT_EQ(two.stops().size(), 5u);
    for (const sim::PlatformMotion* motion : {&one, &two}) {
        const V3 start = motion->pose(0.0).translation;
        for (const sim::Stop& stop : motion->stops()) {
            const V3 standing = motion->pose(stop.start).translation;
            EXPECT_LT((motion->pose(stop.start + stop.length).translation - standing).norm(), 1e-9);
        }
        // The same spot on the floor; the height wobbles along the path.
        EXPECT_LT((motion->pose(motion->duration()).translation - start).head<2>().norm(), 1e-6);
    }
    // The end of the first lap is the start.
    EXPECT_LT((two.pose(two.stops()[2].start).translation - two.pose(0.0).translation).head<2>().norm(), 1e-6);
    EXPECT_LT((two.pose(two.stops()[1].start).translation - one.pose(one.stops()[1].start).translation).norm(), 1e-6);
    expectPathKeepsClear(sim::corridorLoop(twice));
    sim::CorridorVariant none;
    none.laps = 0;
    EXPECT_THROW(sim::corridorLoop(none), std::invalid_argument);
}

TEST(Presets, CorridorRunSeesItsTargetsAndThePerson) {
    sim::SimulationConfig config = sim::corridorLoopSimulation();
    config.lineLidar.rate = 5.0;  // the scanner is what is looked at here
    const sim::Recording recording(config);
    ASSERT_EQ(recording.scanCount(), 6u);
    EXPECT_EQ(recording.truth().stops().size(), 3u);

    std::set<int> spheresSeen;
    std::size_t movingPixels = 0;
    for (std::size_t k = 0; k < recording.scanCount(); ++k) {
        const sim::SimulatedScan& scan = recording.scan(k);
        for (const Eigen::Vector2i& p : scan.pixelsOfKind(sim::SurfaceKind::Sphere))
            spheresSeen.insert(scan.surfaceAt(p.y(), p.x()));
        movingPixels += scan.movingObjectPixels().size();
        // The 6 s stops are shorter than a 10 s head turn: no scan is recorded standing still.
        EXPECT_FALSE(scan.isStationary());
    }
    EXPECT_EQ(spheresSeen.size(), recording.truth().spheres().size());
    EXPECT_GT(movingPixels, 20u);
    // The loop closes: the run ends where it began.
    EXPECT_LT((recording.truth().pose(recording.truth().endTime()).translation -
               recording.truth().pose(recording.truth().startTime()).translation)
                  .head<2>()
                  .norm(),
              1e-9);
}

}  // namespace

TEST(Presets, LinePresetsSampleTheScannerDenselyAndKeepEverythingElse) {
    const std::pair<sim::SimulationConfig, sim::SimulationConfig> pairs[] = {
        {sim::smallRoomSimulation(), sim::smallRoomLineSimulation()},
        {sim::corridorLoopSimulation(), sim::corridorLoopLineSimulation()}};
    for (const auto& [plain, line] : pairs) {
        EXPECT_EQ(line.scanner.rows, 400);
        EXPECT_EQ(line.scanner.mirrorRate, 50.0);
        EXPECT_EQ(line.scanner.profilesPerScan, plain.scanner.profilesPerScan);
        EXPECT_EQ(line.scanner.rowStep, plain.scanner.rowStep);
        EXPECT_EQ(line.lineLidar.rate, plain.lineLidar.rate);
        EXPECT_EQ(line.motion.duration, plain.motion.duration);
        EXPECT_EQ(line.scene.size(), plain.scene.size());
    }
    // The existing presets stay as they are.
    EXPECT_EQ(sim::smallRoomSimulation().scanner.rows, 100);
    EXPECT_EQ(sim::corridorLoopSimulation().scanner.rows, 160);
}

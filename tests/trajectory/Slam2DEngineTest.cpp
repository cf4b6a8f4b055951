#include <gtest/gtest.h>

#include "Slam2DTestSupport.h"
#include "sim/Recording.h"

namespace {

TEST(Slam2DEngine, CorridorWithTheEngineDefaults) {
    const sim::Recording recording(ambula_test::corridor2D());
    const ambula_test::EngineRun run = ambula_test::runEngine2D(*recording.sensorData(), ambula_test::options2D());
    const ambula_test::PlanarScore score = ambula_test::scorePlanar(run.nodes, recording.truth());
    EXPECT_GT(score.count, 300u);
    EXPECT_LE(score.positionRms, 0.03);
    EXPECT_LE(score.positionMax, 0.08);
    EXPECT_LE(score.yawRms, 0.3 * M_PI / 180.0);
    EXPECT_EQ(run.callbacks, static_cast<int>(run.nodes.size()));
}

}  // namespace

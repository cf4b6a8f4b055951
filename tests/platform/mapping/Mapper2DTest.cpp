/*
 * Drives the 2D mapping engine through the public Mapper interface with synthetic IMU samples and
 * sweeps. The fixture binds the engine's service and fetches the default 2D options, from which
 * the tests build their Mapper. Messages go in through the TrajectoryBuilder that addTrajectory
 * returns; nodes, error texts and serialized bytes are then read back and compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "engine/SlamService.h"
#include "mapping/Mapper.h"
#include "mapping/testing/ScopedService.h"

namespace {

using mapping::SensorId;

SensorId sensor(int type, const char* name) { return SensorId(mapping::Sensor{type, name}); }

const SensorId kImu = sensor(1, "imu");
const SensorId kScan = sensor(0, "scan");
const SensorId kStatus = sensor(7, "scanningStatus");

// By default a level sensor at rest: only gravity on z. The ax argument also lets a test slip in a
// non-finite acceleration under a valid time.
mapping::ImuData imu(double t, double ax = 0.0) { return mapping::ImuData(mapping::Time(t), {ax, 0.0, 9.81}, {}); }

// A sweep of a square room of 8 m around the sensor (points at the stamp).
mapping::RangefinderData sweep(double t) {
    std::vector<mapping::TimedRangefinderPoint> points;
    for (int i = 0; i < 360; ++i) {
        const double a = 2.0 * M_PI * i / 360.0;
        // The larger of |cos| and |sin| picks the wall that the ray meets first. At 0 degrees r is
        // 4 / 1 = 4, at 45 degrees 4 / 0.707 = 5.66, the corner. The divisor never falls below
        // about 0.707, so no ray divides by zero.
        const double r = 4.0 / std::max(std::abs(std::cos(a)), std::abs(std::sin(a)));
        mapping::TimedRangefinderPoint p;
        p.position = {static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)), 0.0f};
        points.push_back(p);
    }
    return mapping::RangefinderData(mapping::Time(t), {}, points);
}

// Only std::runtime_error is turned into text; another exception type leaves the helper and fails
// the test. The marker returned when nothing was thrown matches no expected message, so a missing
// error fails both the exact comparisons and the find() checks.
std::string engineError(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

class Mapper2D : public ::testing::Test {
protected:
    // Must stay declared before options: members are initialised in declaration order, and
    // getOptions needs a bound service.
    mapping::testing::ScopedService bound{mapping::engine::slamService()};
    std::string options = mapping::Mapper::getOptions("2D");
};

TEST_F(Mapper2D, RefusesBadInputWithAnEngineErrorNamingIt) {
    EXPECT_EQ(engineError([] { mapping::Mapper::getOptions("4D"); }),
              "No default options for \"4D\": expected \"2D\" or \"3D\".");
    EXPECT_EQ(engineError([] { mapping::Mapper("[1]", nullptr); }), "The mapper options are not a JSON object.");
    EXPECT_FALSE(mapping::Mapper::checkOptions("not json"));
    std::string broken = options;
    // 17 is the length of "resolution":0.05 with its quotes. If the default text no longer holds
    // it, find gives npos and replace throws std::out_of_range.
    broken.replace(broken.find("\"resolution\":0.05"), 17, "\"resolution\":0.0");
    EXPECT_FALSE(mapping::Mapper::checkOptions(broken));
    EXPECT_NE(engineError([&] { mapping::Mapper(broken, nullptr); }).find("resolution: out of range"),
              std::string::npos);

    mapping::Mapper mapper(options, nullptr);
    mapping::TrajectoryBuilder builder = mapper.addTrajectory({kImu, kScan, kStatus}, nullptr);
    builder.addImuData(kImu, imu(10.0));
    EXPECT_NE(engineError([&] { builder.addImuData(kImu, imu(9.0)); }).find("older than the previous one"),
              std::string::npos);
    // The stamp 11.0 lies after the accepted 10.0, so the unknown sensor is the only thing wrong
    // with this sample.
    EXPECT_NE(engineError([&] { builder.addImuData(sensor(1, "other"), imu(11.0)); }).find("not registered"),
              std::string::npos);
    // kImu is registered, yet a sweep sent under it is refused too: the sensor has to suit the
    // kind of message.
    EXPECT_NE(engineError([&] { builder.addRangefinderData(kImu, sweep(11.0)); }).find("not registered"),
              std::string::npos);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(engineError([&] { builder.addImuData(kImu, imu(nan)); }).find("non-finite time"), std::string::npos);
    EXPECT_NE(engineError([&] { builder.addImuData(kImu, imu(12.0, nan)); }).find("non-finite"), std::string::npos);
    EXPECT_NE(engineError([&] { mapper.getTrajectory(5); }).find("Unknown trajectory id 5"), std::string::npos);
    EXPECT_NE(engineError([&] { mapper.getRefinedTrajectory(0, 0.0); }).find("positive and finite"), std::string::npos);
    // NaN needs its own check because a test such as x <= 0 is false for it.
    EXPECT_NE(engineError([&] { mapper.getRefinedTrajectory(0, nan); }).find("positive and finite"), std::string::npos);
    mapping::TimeWindow out;
    // A window that begins and ends at 3.0 counts as empty.
    EXPECT_EQ(engineError([&] {
                  mapper.RestartTrajectoryBuilding(0, {mapping::Time(3.0), mapping::Time(3.0)}, "{}", out, nullptr);
              }),
              "The restart window is empty.");
    mapper.FinishTrajectory(builder);
    EXPECT_NE(engineError([&] { builder.addImuData(kImu, imu(13.0)); }).find("finished"), std::string::npos);
    // Id 0 names the trajectory just finished through its builder, so both overloads act on the
    // same state.
    EXPECT_NE(engineError([&] { mapper.FinishTrajectory(0); }).find("already finished"), std::string::npos);
}

TEST_F(Mapper2D, ASweepBeforeTheFirstImuSampleGivesNoNode) {
    mapping::Mapper mapper(options, nullptr);
    int heard = 0;
    mapping::TrajectoryBuilder builder =
        mapper.addTrajectory({kImu, kScan}, [&](int, double, mapping::Rigid3<double>, auto, auto) { ++heard; });
    // No IMU sample has arrived yet: the sweep is dropped without an error and without a node.
    builder.addRangefinderData(kScan, sweep(1.0));
    EXPECT_TRUE(mapper.getTrajectory(0).empty());
    builder.addImuData(kImu, imu(1.01));
    builder.addRangefinderData(kScan, sweep(1.05));
    EXPECT_EQ(mapper.getTrajectory(0).size(), 1u);
    // The counter is read straight after the sweep went in, so the callback has to have run before
    // addRangefinderData returns.
    EXPECT_EQ(heard, 1);
    mapper.FinishTrajectory(builder);
    mapper.RunFinalOptimization();
    const mapping::Trajectory nodes = mapper.getTrajectory(0);
    EXPECT_EQ(nodes.begin()->time.get(), 1.05);
    EXPECT_EQ(nodes.begin()->type, 0);
    EXPECT_EQ(mapper.getTrajectoryRestartSegments(0).size(), 1u);
}

TEST_F(Mapper2D, DamagedOrForeignStatesAreRefusedWhole) {
    mapping::Mapper mapper(options, nullptr);
    mapping::TrajectoryBuilder builder = mapper.addTrajectory({kImu, kScan}, nullptr);
    builder.addImuData(kImu, imu(1.0));
    builder.addRangefinderData(kScan, sweep(1.05));
    mapper.FinishTrajectory(builder);
    std::ostringstream out;
    mapper.SerializeState(&out);
    const std::string bytes = out.str();
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
        std::istringstream in(bytes.substr(0, n));
        EXPECT_THROW(mapping::Mapper(options, &in), std::runtime_error);
    }
    // The uncut bytes load under the same options, which shows that the cuts alone caused the
    // refusals above.
    std::istringstream good(bytes);
    const mapping::Mapper restored(options, &good);
    EXPECT_EQ(restored.getTrajectory(0).size(), 1u);
}

}  // namespace

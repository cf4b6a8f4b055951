/*
 * Checks that Mapper and TrajectoryBuilder hand each operation to the bound engine service and
 * bring results and errors back. Tests bind a recording service, script its answers and compare
 * the calls it noted; the last one binds the service of a real plug-in library instead. The
 * binding is shared by the whole process, so each test sets its own before it makes a Mapper and
 * keeps it in place while the Mapper is used.
 */
#include "mapping/Mapper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "RecordingEngine.h"
#include "ScratchFolder.h"
#include "mapping/MapperService.h"
#include "mapping/testing/ScopedService.h"
#include "win/Loader.h"

namespace {

using mapping::SensorId;

SensorId sensor(int type, const char* name) { return SensorId(mapping::Sensor{type, name}); }

// The points stay default-constructed, since the tests look only at how many arrive.
mapping::RangefinderData rangeMessage(double time, int points) {
    std::vector<mapping::TimedRangefinderPoint> p(static_cast<std::size_t>(points));
    return mapping::RangefinderData(mapping::Time(time), {}, p);
}

// Other exception types pass through and fail the test. The marker text makes a missing exception
// show up as a readable mismatch.
template <class F>
std::string runtimeErrorText(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

TEST(Mapper, EveryOperationReachesTheEngineWithItsArgumentsInOrder) {
    // Shared ownership lets the test go on scripting the service and reading its calls while it is
    // bound.
    auto engine = std::make_shared<ambula_test::RecordingService>();
    mapping::TrajectoryNode node;
    node.time = mapping::Time(5.0);
    // The answers differ from each other and from the arguments used below: one node for
    // trajectory 0, two for loaded trajectory 7, and a reported window of 3 to 4 where 1 to 2 is
    // requested. A mixed-up result therefore cannot pass by chance.
    engine->script().nodes[0] = {node};
    engine->script().restartSegments = {{mapping::Time(1.0), mapping::Time(2.0)}};
    engine->script().reportedWindow = {mapping::Time(3.0), mapping::Time(4.0)};
    engine->script().loadedTrajectories[7] = {node, node};
    const mapping::testing::ScopedService bound(engine);

    ASSERT_TRUE(mapping::isServiceAvailable());
    EXPECT_EQ(mapping::Mapper::getMapperName().get(), "Cartographer-Master");
    EXPECT_EQ(mapping::Mapper::getOptions("2D"), "{\"dimension\":2}");
    EXPECT_TRUE(mapping::Mapper::checkOptions("{}"));

    std::istringstream state("stored");
    mapping::Mapper mapper("{\"o\":1}", &state);
    const std::set<SensorId> sensors{sensor(1, "imu"), sensor(0, "scan"), sensor(7, "scanningStatus")};
    mapping::TrajectoryBuilder builder = mapper.addTrajectory(sensors, nullptr);
    EXPECT_EQ(builder.getTrajectoryID(), 0);
    builder.addImuData(sensor(1, "imu"), mapping::ImuData(mapping::Time(1.0), {}, {}));
    // This sensor is not in the registered set, nor is "hokuyo" below, and both calls still reach
    // the recording service. Refusing unregistered sensors is thus left to the engine, not done by
    // the builder.
    builder.addAbsolutePose2DData(sensor(6, "scan"), mapping::AbsolutePose2DData(mapping::Time(1.5), {}, {}, {}));
    builder.addScanningStatusData(sensor(7, "scanningStatus"), mapping::ScanningStatusData(mapping::Time(2.0), 1, 0));
    builder.addRangefinderData(sensor(0, "scan"), rangeMessage(2.5, 3));
    builder.add2DRangefinderData(sensor(8, "hokuyo"), rangeMessage(3.0, 2));
    mapper.FinishTrajectory(builder);
    mapper.RunFinalOptimization();
    std::ostringstream out;
    mapper.SerializeState(&out);
    EXPECT_EQ(out.str(), "recorded-state");
    const mapping::Trajectory trajectory = mapper.getTrajectory(0);
    ASSERT_EQ(trajectory.size(), 1u);
    EXPECT_EQ(trajectory.begin()->time.get(), 5.0);
    // Nothing was scripted for the refined trajectory, so an empty one comes back.
    EXPECT_TRUE(mapper.getRefinedTrajectory(0, 0.03).empty());
    const auto optimised = mapper.optimizeRangeFinderData(0, {rangeMessage(9.0, 4)});
    ASSERT_EQ(optimised.size(), 1u);
    EXPECT_EQ(optimised[0].getRanges().size(), 4u);
    EXPECT_EQ(mapper.getTrajectoryRestartSegments(0), engine->script().restartSegments);
    // Filled by the restart: it has to end up as the engine's reported window, not the requested
    // one.
    mapping::TimeWindow rebuilt;
    const mapping::TrajectoryBuilder restarted =
        mapper.RestartTrajectoryBuilding(0, {mapping::Time(1.0), mapping::Time(2.0)}, "{}", rebuilt, nullptr);
    // A restart opens a new trajectory with the next id instead of reusing id 0.
    EXPECT_EQ(restarted.getTrajectoryID(), 1);
    EXPECT_EQ(rebuilt, engine->script().reportedWindow);
    mapper.FinishTrajectory(1);
    std::istringstream load("to-load");
    EXPECT_EQ(mapper.loadTrajectories(&load).at(7).size(), 2u);

    // Both FinishTrajectory overloads appear as "finish", once by builder and once by id. The
    // static calls at the top are not in this list.
    const std::vector<std::string> expected{"construct",
                                            "addTrajectory",
                                            "imu",
                                            "pose2D",
                                            "status",
                                            "range",
                                            "range2D",
                                            "finish",
                                            "optimize",
                                            "serialize",
                                            "getTrajectory",
                                            "getRefinedTrajectory",
                                            "optimizeRangeFinderData",
                                            "restartSegments",
                                            "restart",
                                            "finish",
                                            "loadTrajectories"};
    EXPECT_EQ(engine->operations(), expected);
    // The indices below are positions in the expected list: 7 is the finish by builder, 15 the
    // finish by id, 16 the load. An operation inserted above shifts them all.
    const auto calls = engine->calls();
    EXPECT_EQ(calls[0].text, "{\"o\":1}");
    EXPECT_EQ(calls[0].state, "stored");
    EXPECT_EQ(calls[1].sensors, sensors);
    EXPECT_EQ(calls[2].sensor, sensor(1, "imu"));
    EXPECT_EQ(calls[3].time, 1.5);
    EXPECT_EQ(calls[5].pointCount, 3u);
    EXPECT_EQ(calls[6].sensor, sensor(8, "hokuyo"));
    EXPECT_EQ(calls[7].trajectoryId, 0);
    EXPECT_EQ(calls[15].trajectoryId, 1);
    EXPECT_EQ(calls[16].state, "to-load");
    // The name query is counted although operations() does not list it.
    EXPECT_EQ(engine->count("name"), 1);
}

TEST(Mapper, WithoutAServiceNothingIsAvailableAndEveryStaticThrows) {
    // Binding null guarantees that no service is bound here, whatever was bound before.
    const mapping::testing::ScopedService none(nullptr);
    EXPECT_FALSE(mapping::isServiceAvailable());
    EXPECT_EQ(runtimeErrorText([] { mapping::Mapper::getMapperName(); }), "No mapping service available.");
    EXPECT_EQ(runtimeErrorText([] { mapping::Mapper("{}", nullptr); }), "No mapping service available.");
}

TEST(Mapper, ABuilderOutlivingItsMapperThrowsInsteadOfUsingFreedMemory) {
    auto engine = std::make_shared<ambula_test::RecordingService>();
    const mapping::testing::ScopedService bound(engine);
    auto mapper = std::make_unique<mapping::Mapper>("{}", nullptr);
    mapping::TrajectoryBuilder builder = mapper->addTrajectory({sensor(1, "imu")}, nullptr);
    // Destroys the mapper while the builder is still alive. The builder has to notice this itself
    // and throw.
    mapper.reset();
    const auto feed = [](mapping::TrajectoryBuilder& b) {
        b.addImuData(sensor(1, "imu"), mapping::ImuData(mapping::Time(1.0), {}, {}));
    };
    EXPECT_EQ(runtimeErrorText([&] { feed(builder); }), "The mapper of this trajectory builder no longer exists.");
    mapping::TrajectoryBuilder moved = std::move(builder);
    // The mapper is gone as well, but the moved-from text is expected, so that state has to be
    // checked first.
    EXPECT_EQ(runtimeErrorText([&] { feed(builder); }), "The trajectory builder was moved from.");
}

TEST(Mapper, AMapperMadeOnOneThreadIsFedFromAnother) {
    auto engine = std::make_shared<ambula_test::RecordingService>();
    const mapping::testing::ScopedService bound(engine);
    mapping::Mapper mapper("{}", nullptr);
    mapping::TrajectoryBuilder builder = mapper.addTrajectory({sensor(1, "imu")}, nullptr);
    // An exception leaving this lambda would end the whole process through std::terminate instead
    // of failing the test.
    std::thread feeder([&] {
        for (int i = 0; i < 100; ++i) builder.addImuData(sensor(1, "imu"), mapping::ImuData(mapping::Time(i), {}, {}));
    });
    // Joining first makes all 100 calls visible to the count and ends the use of the captured
    // builder before it is destroyed.
    feeder.join();
    EXPECT_EQ(engine->count("imu"), 100);
}

TEST(Mapper, EngineFailuresReachTheCallerWithTheirType) {
    auto engine = std::make_shared<ambula_test::RecordingService>();
    engine->script().failOperation = "imu";
    // Counts from one: the first IMU sample passes and the second one throws.
    engine->script().failAt = 2;
    engine->script().failure = [] { throw std::runtime_error("second imu refused"); };
    const mapping::testing::ScopedService bound(engine);
    mapping::Mapper mapper("{}", nullptr);
    mapping::TrajectoryBuilder builder = mapper.addTrajectory({sensor(1, "imu")}, nullptr);
    builder.addImuData(sensor(1, "imu"), mapping::ImuData(mapping::Time(1.0), {}, {}));
    EXPECT_EQ(
        runtimeErrorText([&] { builder.addImuData(sensor(1, "imu"), mapping::ImuData(mapping::Time(2.0), {}, {})); }),
        "second imu refused");
}

// The entry a plug-in of another interface version would export.
const mapping::engine::Service* foreignEntry(std::uint32_t* version) {
    *version = mapping::engine::SERVICE_INTERFACE_VERSION + 1;
    // A non-null pointer that is no Service. The refusal therefore has to come from the version,
    // and the pointer must not be used.
    return reinterpret_cast<const mapping::engine::Service*>(&foreignEntry);
}

TEST(Mapper, TheServiceIsBoundFromTheLoadedPlugInAndUnboundWhenItIsFreed) {
    // Clears the binding so that the later check proves the plug-in supplied the service.
    mapping::engine::unbindService();
    EXPECT_FALSE(mapping::isServiceAvailable());
    const ambula_test::ScratchFolder folder("mapper");
    const std::filesystem::path path = folder.path() / "ReruvareviviZododer.dll";
    // copy_file throws when the source is missing or the target exists, so a failed copy stops the
    // test before anything is loaded.
    std::filesystem::copy_file(AMBULA_SLAM_PLUGIN_FILE, path);
    const HMODULE plugin = LoadLibraryW(path.wstring().c_str());
    ASSERT_NE(plugin, nullptr);
    // An unknown name must give null; otherwise the non-null check on the real entry would prove
    // nothing.
    EXPECT_EQ(GetProcAddress(plugin, "noSuchEntry"), nullptr);
    const FARPROC entry = GetProcAddress(plugin, mapping::engine::SERVICE_ENTRY_NAME);
    ASSERT_NE(entry, nullptr);
    // GetProcAddress returns an untyped function pointer. The cast is valid only while the plug-in
    // exports this entry with the signature of ServiceEntry.
    EXPECT_TRUE(mapping::engine::bindService(reinterpret_cast<mapping::engine::ServiceEntry>(entry)));
    EXPECT_TRUE(mapping::isServiceAvailable());
    EXPECT_EQ(mapping::Mapper::getMapperName().get(), "Cartographer-Master");
    // Must come before FreeLibrary: the bound service came from the plug-in, and the binding would
    // otherwise refer to unloaded code.
    mapping::engine::unbindService();
    EXPECT_EQ(FreeLibrary(plugin), TRUE);
    EXPECT_FALSE(mapping::isServiceAvailable());
    EXPECT_EQ(GetProcAddress(plugin, mapping::engine::SERVICE_ENTRY_NAME), nullptr);

    // Nothing is bound at this point, so the next check shows that a refused entry leaves no
    // service behind.
    EXPECT_FALSE(mapping::engine::bindService(&foreignEntry));
    EXPECT_FALSE(mapping::isServiceAvailable());
    EXPECT_FALSE(mapping::engine::bindService(nullptr));
}

}  // namespace

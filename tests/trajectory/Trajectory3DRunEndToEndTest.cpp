// The 3D stage fed what the rig recorded and the 2D trajectory the library computed from it:
// independence of the thread count, restart segments of its state, and a cancel half-way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <nlohmann/json.hpp>

#include "FrameworkSupport.h"
#include "RunWatch.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/trajectory/TrajectoryCalculator2D.h"
#include "ambula/trajectory/TrajectoryCalculator3D.h"
#include "engine/SlamService.h"
#include "mapping/testing/ScopedService.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

// The small room's run with its scans, and its 2D trajectory as the library computes it
// (nominal mounting of the sensors), made once for the program.
struct RoomRun {
    // Held by pointer so that the recording keeps its address when the struct is returned from the
    // lambda; scans holds the raw pointers this object handed out, so it has to outlive them.
    std::unique_ptr<sim::Recording> recording;
    TrajectoryData twoD;
    std::vector<const IMobileScanData*> scans;
};

// The first call computes the run inside the initialiser of a function-local static, which C++
// runs once even if several threads arrive together. Later calls get the same const object, so the
// tests can run in any order or alone.
const RoomRun& room() {
    static const RoomRun run = [] {
        RoomRun r;
        r.recording = std::make_unique<sim::Recording>(sim::smallRoomSimulation());
        // The service binding and the options scope end with the lambda, so a caller cannot rely
        // on them; calculate() sets up its own pair for the 3D stage.
        const mapping::testing::ScopedService bound(mapping::engine::slamService());
        const ambula_test::ScopedAmbulaOptions options;
        r.twoD.nodes = Ux::Ambula::calculate2DTrajectory(r.recording->sensorData(), Ux::Ambula::getOptions2D(), nullptr,
                                                         nullptr, nullptr, nullptr);
        r.twoD.deviceTrafos[Device::Hokuyo] = TrafoT<double>();
        r.twoD.deviceTrafos[Device::Quibo] = r.recording->truth().nominalScannerTrafo();
        r.scans = r.recording->scanPointers();
        return r;
    }();
    return run;
}

// getOptions3D's document with the engine's background threads set (0 keeps the library's choice).
std::string document3D(const RoomRun& run, unsigned threads) {
    nlohmann::json document = nlohmann::json::parse(Ux::Ambula::getOptions3D(run.scans));
    // With nlohmann::json, operator[] adds a missing key, so the setting takes hold whether or not
    // getOptions3D wrote it.
    if (threads > 0) document["Mapping"]["numBackgroundThreads"] = threads;
    return document.dump();
}

std::vector<TrajectoryNode> calculate(const RoomRun& run, unsigned threads, std::ostream* state = nullptr,
                                      const std::shared_ptr<IProgress>& progress = nullptr,
                                      const std::shared_ptr<Ux::ICancelInfo>& cancel = nullptr) {
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    const ambula_test::ScopedAmbulaOptions options;
    return Ux::Ambula::calculate3DTrajectory(run.scans, run.twoD, document3D(run, threads), state,
                                             *run.recording->sensorData(), progress, cancel);
}

// Compares with == and no tolerance, and by quaternion coefficients, so q and -q count as
// different although they are the same rotation. ASSERT leaves only this helper: after a mismatch
// the calling test carries on.
void expectBitIdentical(const std::vector<TrajectoryNode>& a, const std::vector<TrajectoryNode>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        ASSERT_EQ(a[k].time, b[k].time) << k;
        ASSERT_EQ(a[k].pose.translation, b[k].pose.translation) << k;
        ASSERT_EQ(a[k].pose.rotation.coeffs(), b[k].pose.rotation.coeffs()) << k;
    }
}

TEST(Trajectory3D, ThreadCountIndependentWithRestartSegmentsThatTileTheRun) {
    const RoomRun& run = room();
    ASSERT_GT(run.twoD.nodes.size(), 50u);
    std::stringstream state;
    const std::vector<TrajectoryNode> all = calculate(run, 0, &state);
    ASSERT_GT(all.size(), 20u);
    std::vector<TrajectoryNode> one;
    {
        // oneTBB applies this limit only while the object lives, hence the extra block; the
        // recalculation further down runs without it. The document's own thread setting is brought
        // down to 1 as well.
        const tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        one = calculate(run, 1);
    }
    expectBitIdentical(one, all);

    // The state's segments tile the run; one of them recalculated leaves the nodes outside it.
    const mapping::testing::ScopedService bound(mapping::engine::slamService());
    const ambula_test::ScopedAmbulaOptions options;
    // Reading moves a stream's position, so the state is kept as a string and each reader gets a
    // fresh stream over all of it.
    const std::string stored = state.str();
    std::stringstream forSegments(stored);
    const std::vector<mapping::TimeWindow> segments = Ux::Ambula::getTrajectorySegments(forSegments, 0);
    ASSERT_GE(segments.size(), 2u);
    EXPECT_DOUBLE_EQ(segments.front().start.get(), all.front().time);
    EXPECT_DOUBLE_EQ(segments.back().end.get(), all.back().time);
    // Neighbours must share their border exactly, with neither a gap nor an overlap.
    for (std::size_t k = 1; k < segments.size(); ++k) EXPECT_EQ(segments[k].start, segments[k - 1].end);
    const mapping::TimeWindow& last = segments.back();
    std::stringstream forRestart(stored);
    // The requested window, 0.5 s to 1.0 s after the last segment's start, lies in that segment,
    // so the nodes before the segment have to come back bit for bit.
    const std::vector<TrajectoryNode> again = Ux::Ambula::recalculate3DTrajectory(
        run.scans, run.twoD, *run.recording->sensorData(), forRestart, 0, document3D(run, 0),
        Ux::Ambula::getTrajectoryBuilderOptions3D(run.scans),
        {mapping::Time(last.start.get() + 0.5), mapping::Time(last.start.get() + 1.0)}, nullptr, nullptr, nullptr);
    ASSERT_EQ(again.size(), all.size());
    std::size_t inside = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
        // A node exactly on the segment's start counts as inside and may change. Nodes inside are
        // only counted, so that the check after the loop shows the segment was not empty.
        if (all[k].time >= last.start.get()) {
            ++inside;
            continue;
        }
        EXPECT_EQ(again[k].pose.translation, all[k].pose.translation) << all[k].time;
        EXPECT_EQ(again[k].pose.rotation.coeffs(), all[k].pose.rotation.coeffs()) << all[k].time;
    }
    EXPECT_GT(inside, 0u);
}

TEST(Trajectory3D, CancelledHalfWayEndsWithinASecondAndLeavesNoThread) {
    const RoomRun& run = room();
    calculate(run, 0);  // the thread pools a whole run starts, standing before the count
    const int before = ambula_test::runningThreads();
    // One object serves as both progress sink and cancel source, so the progress the calculation
    // reports is what triggers its own cancellation.
    const auto cancel = std::make_shared<ambula_test::CancelAtProgress>(50.0);
    EXPECT_THROW(calculate(run, 0, nullptr, cancel, cancel), Ux::Ambula::CancelException);
    // Fatal, because the time since the request means nothing if the request was never raised.
    ASSERT_TRUE(cancel->isCancelled());
    const double seconds = cancel->secondsSinceRaised();
    std::printf("[ figures  ] cancelled half-way: ended %.3f s after the request\n", seconds);
    EXPECT_LT(seconds, 1.0);
    int after = ambula_test::runningThreads();
    // Threads may need a moment to wind down after the exception, so the count is read again up to
    // 100 times, 10 ms apart, about 1 s at most.
    for (int k = 0; k < 100 && after > before; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = ambula_test::runningThreads();
    }
    // Not an equality, since pool threads from the warm-up run may have ended in the meantime.
    EXPECT_LE(after, before);
}

}  // namespace

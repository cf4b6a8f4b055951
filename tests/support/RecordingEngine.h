#pragma once
// A mapping engine for tests of the code that drives the mapping wrapper: it records every
// call with its arguments, in order, and answers from a script the test sets.
//
//     auto engine = std::make_shared<ambula_test::RecordingService>();
//     engine->script().nodes[0] = {...};
//     const mapping::testing::ScopedService bound(engine);
//     ... run the driver ...
//     EXPECT_EQ(engine->calls()[0].operation, "construct");
//
// Operations (Call::operation): "construct", "addTrajectory", "restart", "imu", "pose2D",
// "status", "range", "range2D", "finish", "optimize", "serialize", "getTrajectory",
// "getRefinedTrajectory", "optimizeRangeFinderData", "restartSegments", "loadTrajectories".
// Static queries ("name", "options", "check") are counted but not recorded as calls.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mapping/MapperService.h"

namespace ambula_test {

struct RecordedCall {
    std::string operation;
    int trajectoryId = -1;
    std::set<mapping::SensorId> sensors;  // addTrajectory, restart
    mapping::SensorId sensor;             // feeders
    double time = 0.0;                    // feeders: the message's time stamp
    std::size_t pointCount = 0;           // range feeders
    std::string text;                     // construct: options; restart: restart options
    std::string state;                    // construct, loadTrajectories: the bytes read (empty: none)
    bool hasState = false;
    std::vector<mapping::RangefinderData> messages;  // optimizeRangeFinderData's input, range feeders' message
};

struct RecordingScript {
    std::string name = "Cartographer-Master";
    std::map<std::string, std::string> defaultOptions = {{"2D", "{\"dimension\":2}"}, {"3D", "{\"dimension\":3}"}};
    bool optionsAccepted = true;

    std::map<int, std::vector<mapping::TrajectoryNode>> nodes;         // getTrajectory by id
    std::map<int, std::vector<mapping::TrajectoryNode>> refinedNodes;  // getRefinedTrajectory by id
    std::vector<mapping::TimeWindow> restartSegments;
    mapping::TimeWindow reportedWindow;
    // optimizeRangeFinderData's answer; unset: the input with the point times set to 0.
    std::function<std::vector<mapping::RangefinderData>(int, const std::vector<mapping::RangefinderData>&)> optimise;
    std::map<int, std::vector<mapping::TrajectoryNode>> loadedTrajectories;
    std::string serializedState = "recorded-state";  // what "serialize" writes

    // Throws failure() at the failAt-th call (counted from 1) of failOperation.
    std::string failOperation;
    int failAt = 0;
    std::function<void()> failure;
};

class RecordingService : public mapping::engine::Service {
public:
    RecordingService() = default;

    RecordingScript& script() { return script_; }
    std::vector<RecordedCall> calls() const;
    std::vector<std::string> operations() const;  // the calls' operation names, in order
    int count(const std::string& operation) const;
    void clear();

    std::string name() const override;
    std::string defaultOptions(const std::string& dimension) const override;
    bool checkOptions(const std::string& options) const override;
    std::unique_ptr<mapping::engine::MapperEngine> createMapper(const std::string& options,
                                                                std::istream* state) const override;

    // Used by the recording mapper: counts the operation, throws when the script says so,
    // and records the call.
    void record(RecordedCall call) const;
    void countOnly(const std::string& operation) const;

private:
    RecordingScript script_;
    mutable std::mutex lock_;
    mutable std::vector<RecordedCall> calls_;
    mutable std::map<std::string, int> counts_;
};

}  // namespace ambula_test

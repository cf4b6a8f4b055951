/*
 * Stands in for a mapping engine by logging what is asked of it and answering from a test's
 * script. The service hands out mappers that refer back to it, so calls from all its mappers land
 * in one log and one set of counters. Mapper operations build a record and pass it to the service,
 * which counts the operation, runs the scripted failure if its turn has come, and only then
 * appends the record. Answers are taken from the script afterwards. The lock covers the log and
 * counters but not the script, which should therefore be set before other threads start calling.
 */
#include "RecordingEngine.h"

#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace ambula_test {

namespace {

RecordedCall makeCall(const std::string& operation) {
    RecordedCall call;
    call.operation = operation;
    return call;
}

// Keeps only a reference to the service, so the service must outlive every mapper it creates.
class RecordingMapper : public mapping::engine::MapperEngine {
public:
    explicit RecordingMapper(const RecordingService& service) : service_(service) {}

    int addTrajectory(const std::set<mapping::SensorId>& sensors, mapping::NodeCallback) override {
        RecordedCall call = makeCall("addTrajectory");
        call.trajectoryId = nextId_;
        call.sensors = sensors;
        service_.record(call);
        // The id advances only after recording succeeds. If the second add throws, id 1 is not
        // used up and the next successful add returns it.
        return nextId_++;
    }
    // The record holds the id being restarted, while the return value is a fresh id from the
    // counter addTrajectory uses: restarting 0 after a single add returns 1. A scripted failure
    // leaves rebuiltWindow untouched.
    int restartTrajectoryBuilding(int trajectoryId, const mapping::TimeWindow&, const std::string& restartOptions,
                                  mapping::TimeWindow& rebuiltWindow, mapping::NodeCallback) override {
        RecordedCall call = makeCall("restart");
        call.trajectoryId = trajectoryId;
        call.text = restartOptions;
        service_.record(call);
        rebuiltWindow = const_cast<RecordingService&>(service_).script().reportedWindow;
        return nextId_++;
    }
    void addImuData(int id, const mapping::SensorId& sensor, const mapping::ImuData& data) override {
        feed("imu", id, sensor, data.getTimeStamp().get());
    }
    void addAbsolutePose2DData(int id, const mapping::SensorId& sensor,
                               const mapping::AbsolutePose2DData& data) override {
        feed("pose2D", id, sensor, data.getTimeStamp().get());
    }
    void addScanningStatusData(int id, const mapping::SensorId& sensor,
                               const mapping::ScanningStatusData& data) override {
        feed("status", id, sensor, data.getTimeStamp().get());
    }
    void addRangefinderData(int id, const mapping::SensorId& sensor, const mapping::RangefinderData& data) override {
        feed("range", id, sensor, data.getTimeStamp().get(), &data);
    }
    void add2DRangefinderData(int id, const mapping::SensorId& sensor,
                              const mapping::RangefinderData& data) override {
        feed("range2D", id, sensor, data.getTimeStamp().get(), &data);
    }
    void finishTrajectory(int id) override {
        RecordedCall call = makeCall("finish");
        call.trajectoryId = id;
        service_.record(call);
    }
    void runFinalOptimization() override { service_.record(makeCall("optimize")); }
    void serializeState(std::ostream& out) override {
        // Recorded before writing, so a scripted failure leaves the output stream without any
        // bytes from this call.
        service_.record(makeCall("serialize"));
        out << const_cast<RecordingService&>(service_).script().serializedState;
    }
    std::vector<mapping::TrajectoryNode> getTrajectory(int id) override {
        RecordedCall call = makeCall("getTrajectory");
        call.trajectoryId = id;
        service_.record(call);
        return lookup(script().nodes, id);
    }
    std::vector<mapping::TrajectoryNode> getRefinedTrajectory(int id, double) override {
        RecordedCall call = makeCall("getRefinedTrajectory");
        call.trajectoryId = id;
        service_.record(call);
        return lookup(script().refinedNodes, id);
    }
    std::vector<mapping::RangefinderData> optimizeRangeFinderData(
        int id, const std::vector<mapping::RangefinderData>& messages) override {
        RecordedCall call = makeCall("optimizeRangeFinderData");
        call.trajectoryId = id;
        call.messages = messages;
        service_.record(call);
        // An empty std::function tests false, which selects the fallback below: one output message
        // per input, with the same stamp, origin and point order.
        if (script().optimise) return script().optimise(id, messages);
        std::vector<mapping::RangefinderData> out;
        for (const mapping::RangefinderData& m : messages) {
            std::vector<mapping::TimedRangefinderPoint> points = m.getRanges();
            for (auto& p : points) p.time = 0.0f;
            out.emplace_back(m.getTimeStamp(), m.getOrigin(), std::move(points));
        }
        return out;
    }
    std::vector<mapping::TimeWindow> getTrajectoryRestartSegments(int id) override {
        RecordedCall call = makeCall("restartSegments");
        call.trajectoryId = id;
        service_.record(call);
        return script().restartSegments;
    }
    std::map<int, std::vector<mapping::TrajectoryNode>> loadTrajectories(std::istream& state) override {
        RecordedCall call = makeCall("loadTrajectories");
        // Stream buffer iterators keep whitespace, so the bytes are stored exactly. The stream is
        // read to its end before the call is recorded, and stays consumed even if the scripted
        // failure throws.
        call.state.assign(std::istreambuf_iterator<char>(state), std::istreambuf_iterator<char>());
        call.hasState = true;
        service_.record(call);
        return script().loadedTrajectories;
    }

private:
    RecordingScript& script() const { return const_cast<RecordingService&>(service_).script(); }
    // An id without a script entry yields an empty trajectory, not an error.
    static std::vector<mapping::TrajectoryNode> lookup(const std::map<int, std::vector<mapping::TrajectoryNode>>& m,
                                                       int id) {
        const auto found = m.find(id);
        return found == m.end() ? std::vector<mapping::TrajectoryNode>() : found->second;
    }
    void feed(const char* operation, int id, const mapping::SensorId& sensor, double time,
              const mapping::RangefinderData* data = nullptr) {
        RecordedCall call = makeCall(operation);
        call.trajectoryId = id;
        call.sensor = sensor;
        call.time = time;
        if (data != nullptr) {
            call.pointCount = data->getRanges().size();
            call.messages.push_back(*data);
        }
        service_.record(call);
    }

    const RecordingService& service_;
    // Counts per mapper, so a second mapper starts again at 0 and reads the same script entries as
    // the first.
    int nextId_ = 0;
};

}  // namespace

std::vector<RecordedCall> RecordingService::calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

std::vector<std::string> RecordingService::operations() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const RecordedCall& c : calls_) out.push_back(c.operation);
    return out;
}

// Includes static queries and calls that ended in a scripted failure, so it can exceed the number
// of matching entries in calls().
int RecordingService::count(const std::string& operation) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = counts_.find(operation);
    return found == counts_.end() ? 0 : found->second;
}

// Resetting the counters also restarts the failAt numbering; the script itself is kept.
void RecordingService::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
    counts_.clear();
}

void RecordingService::countOnly(const std::string& operation) const {
    int k = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        k = ++counts_[operation];
    }
    // Runs after the lock is released, so the failure function may call count() or calls() without
    // deadlocking. With failAt 2, the first call passes, the second fails and the third passes;
    // failAt 0 never matches because k starts at 1. If the function returns without throwing, the
    // operation carries on.
    if (script_.failure && script_.failOperation == operation && script_.failAt == k) script_.failure();
}

void RecordingService::record(RecordedCall call) const {
    // Must come before taking the lock, since countOnly locks the same non-recursive mutex. When
    // it throws, the call stays counted but is not logged.
    countOnly(call.operation);
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(std::move(call));
}

std::string RecordingService::name() const {
    countOnly("name");
    return script_.name;
}

std::string RecordingService::defaultOptions(const std::string& dimension) const {
    countOnly("options");
    const auto found = script_.defaultOptions.find(dimension);
    if (found == script_.defaultOptions.end()) throw std::runtime_error("No default options for " + dimension + ".");
    return found->second;
}

bool RecordingService::checkOptions(const std::string&) const {
    countOnly("check");
    return script_.optionsAccepted;
}

std::unique_ptr<mapping::engine::MapperEngine> RecordingService::createMapper(const std::string& options,
                                                                             std::istream* state) const {
    RecordedCall call = makeCall("construct");
    call.text = options;
    if (state != nullptr) {
        call.state.assign(std::istreambuf_iterator<char>(*state), std::istreambuf_iterator<char>());
        // Tells an empty stream apart from no stream, as both leave the state string empty.
        call.hasState = true;
    }
    record(call);
    return std::make_unique<RecordingMapper>(*this);
}

}  // namespace ambula_test

/*
 * Passes calls on mappers, trajectory builders and scan matchers to engine objects made by the
 * bound service. One static slot holds that service; a mapper reads it once, at construction, so a
 * service must be bound first and a later rebinding does not change an existing mapper. A mapper
 * and its builders share one MapperShared, whose lock lets one call at a time into the engine. Its
 * engine pointer turns null when the mapper ends, which makes later data calls on a surviving
 * builder throw.
 */
#include "mapping/Mapper.h"

#include <istream>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "mapping/MapperService.h"
#include "mapping/testing/ScopedService.h"

namespace mapping {

namespace {

// The bound service. A plug-in's service lives as long as the plug-in, which the library
// unbinds before freeing, so it is held without ownership.
struct ServiceSlot {
    std::mutex lock;
    std::shared_ptr<const engine::Service> service;
};

ServiceSlot& slot() {
    static ServiceSlot s;
    return s;
}

// Returns a copy made under the lock, so a rebinding on another thread cannot change the pointer
// the caller is working with.
std::shared_ptr<const engine::Service> currentService() {
    ServiceSlot& s = slot();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.service;
}

std::shared_ptr<const engine::Service> requireService() {
    std::shared_ptr<const engine::Service> service = currentService();
    if (!service) throw std::runtime_error("No mapping service available.");
    return service;
}

// The old service leaves through the parameter. If the caller then drops its last reference, it is
// destroyed after the slot's lock has been released.
std::shared_ptr<const engine::Service> exchangeService(std::shared_ptr<const engine::Service> service) {
    ServiceSlot& s = slot();
    std::lock_guard<std::mutex> guard(s.lock);
    s.service.swap(service);
    return service;
}

}  // namespace

namespace detail {

// What a mapper and its builders share: the engine (null once the mapper is gone), the
// service that made it, and the lock that serialises every call.
struct MapperShared {
    std::mutex lock;
    // Declared before the engine, so that when both are destroyed together the engine goes first,
    // while its service is still held.
    std::shared_ptr<const engine::Service> service;
    std::unique_ptr<engine::MapperEngine> engine;
};

namespace {

// Runs f(engine) under the shared lock; throws when the mapper is gone.
template <class F>
auto withEngine(const std::shared_ptr<MapperShared>& shared, F&& f) {
    // A moved-from builder holds a null pointer here; this comes before the lock because the mutex
    // lives in the shared object.
    if (!shared) throw std::runtime_error("The trajectory builder was moved from.");
    std::lock_guard<std::mutex> guard(shared->lock);
    // Tested under the lock because ~Mapper clears the pointer under it, so the engine stays until
    // f returns. The mutex is not recursive: f must not make another locked call on the same
    // mapper.
    if (!shared->engine) throw std::runtime_error("The mapper of this trajectory builder no longer exists.");
    return f(*shared->engine);
}

}  // namespace

}  // namespace detail

bool isServiceAvailable() { return static_cast<bool>(currentService()); }

namespace engine {

// Accepts the offered service only if the entry reports exactly SERVICE_INTERFACE_VERSION. A null
// entry, another version or a null service empties the slot and gives false, so a failed bind also
// removes the service that was bound before.
bool bindService(ServiceEntry entry) {
    const Service* service = nullptr;
    if (entry != nullptr) {
        std::uint32_t version = 0;
        const Service* offered = entry(&version);
        if (version == SERVICE_INTERFACE_VERSION) service = offered;
    }
    std::shared_ptr<const Service> bound;
    // The empty deleter leaves the object to its plug-in; dropping the last reference frees only
    // the pointer's own bookkeeping.
    if (service != nullptr) bound = std::shared_ptr<const Service>(service, [](const Service*) {});
    exchangeService(std::move(bound));
    return service != nullptr;
}

void unbindService() { exchangeService(nullptr); }

}  // namespace engine

namespace testing {

ScopedService::ScopedService(std::shared_ptr<const engine::Service> service)
    : previous_(exchangeService(std::move(service))) {}

// With A bound, a scope for B saves A and a nested scope for C saves B. Ending C restores B, then
// ending B restores A; the other order would leave B bound.
ScopedService::~ScopedService() { exchangeService(std::move(previous_)); }

}  // namespace testing

// TrajectoryBuilder

TrajectoryBuilder::TrajectoryBuilder(std::shared_ptr<detail::MapperShared> shared, int trajectoryId)
    : shared_(std::move(shared)), trajectoryId_(trajectoryId) {}
TrajectoryBuilder::TrajectoryBuilder(TrajectoryBuilder&&) noexcept = default;
TrajectoryBuilder& TrajectoryBuilder::operator=(TrajectoryBuilder&&) noexcept = default;
TrajectoryBuilder::~TrajectoryBuilder() = default;

// This and the other add methods attach the builder's trajectory id and run on the caller's
// thread, waiting while another call is in the engine.
void TrajectoryBuilder::addImuData(const SensorId& sensor, const ImuData& data) {
    detail::withEngine(shared_, [&](engine::MapperEngine& e) { e.addImuData(trajectoryId_, sensor, data); });
}

void TrajectoryBuilder::addAbsolutePose2DData(const SensorId& sensor, const AbsolutePose2DData& data) {
    detail::withEngine(shared_, [&](engine::MapperEngine& e) { e.addAbsolutePose2DData(trajectoryId_, sensor, data); });
}

void TrajectoryBuilder::addScanningStatusData(const SensorId& sensor, const ScanningStatusData& data) {
    detail::withEngine(shared_, [&](engine::MapperEngine& e) { e.addScanningStatusData(trajectoryId_, sensor, data); });
}

void TrajectoryBuilder::addRangefinderData(const SensorId& sensor, const RangefinderData& data) {
    detail::withEngine(shared_, [&](engine::MapperEngine& e) { e.addRangefinderData(trajectoryId_, sensor, data); });
}

void TrajectoryBuilder::add2DRangefinderData(const SensorId& sensor, const RangefinderData& data) {
    detail::withEngine(shared_, [&](engine::MapperEngine& e) { e.add2DRangefinderData(trajectoryId_, sensor, data); });
}

int TrajectoryBuilder::getTrajectoryID() const { return trajectoryId_; }

// Mapper

MapperName Mapper::getMapperName() { return MapperName(requireService()->name()); }

std::string Mapper::getOptions(const std::string& dimension) { return requireService()->defaultOptions(dimension); }

bool Mapper::checkOptions(const std::string& options) { return requireService()->checkOptions(options); }

Mapper::Mapper(std::string options, std::istream* state) : shared_(std::make_shared<detail::MapperShared>()) {
    shared_->service = requireService();
    // A null state pointer is passed on to the service as it is; a null engine in return becomes
    // an exception, so construction fails.
    shared_->engine = shared_->service->createMapper(options, state);
    if (!shared_->engine) throw std::runtime_error("The mapping service made no mapper.");
}

// Taking the lock lets a running call finish, and later builder calls then find a null engine. The
// local pointer destroys the engine at the end of the body, while shared_ still holds the service.
Mapper::~Mapper() {
    std::unique_ptr<engine::MapperEngine> engine;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        engine = std::move(shared_->engine);
    }
    // The engine ends outside the lock: its threads may still be joining.
}

TrajectoryBuilder Mapper::addTrajectory(const std::set<SensorId>& sensors, NodeCallback callback) {
    const int id = detail::withEngine(
        shared_, [&](engine::MapperEngine& e) { return e.addTrajectory(sensors, std::move(callback)); });
    return TrajectoryBuilder(shared_, id);
}

// The engine receives rebuiltWindow by reference and can write to it. The new builder uses the id
// the engine returns, which need not equal trajectoryId.
TrajectoryBuilder Mapper::RestartTrajectoryBuilding(int trajectoryId, const TimeWindow& window,
                                                    const std::string& restartOptions, TimeWindow& rebuiltWindow,
                                                    NodeCallback callback) {
    const int id = detail::withEngine(shared_, [&](engine::MapperEngine& e) {
        return e.restartTrajectoryBuilding(trajectoryId, window, restartOptions, rebuiltWindow, std::move(callback));
    });
    return TrajectoryBuilder(shared_, id);
}

// An id alone does not tell which mapper it came from, so the shared objects are compared. A
// moved-from builder fails here too.
void Mapper::FinishTrajectory(TrajectoryBuilder& builder) {
    if (builder.shared_ != shared_) throw std::runtime_error("The trajectory builder belongs to another mapper.");
    FinishTrajectory(builder.trajectoryId_);
}

void Mapper::FinishTrajectory(int trajectoryId) {
    detail::withEngine(shared_, [&](engine::MapperEngine& e) { e.finishTrajectory(trajectoryId); });
}

void Mapper::RunFinalOptimization() {
    detail::withEngine(shared_, [&](engine::MapperEngine& e) { e.runFinalOptimization(); });
}

void Mapper::SerializeState(std::ostream* out) {
    if (out == nullptr) throw std::runtime_error("No stream to serialise the mapper state into.");
    detail::withEngine(shared_, [&](engine::MapperEngine& e) { e.serializeState(*out); });
}

// The matcher gets its own references to its engine and the service, which last beyond the mapper.
// The service is read without the lock because only the constructor sets it.
ScanMatcher Mapper::createScanMatcher() const {
    std::shared_ptr<const engine::ScanMatcherEngine> matcher = detail::withEngine(shared_, [](engine::MapperEngine& e) {
        return std::shared_ptr<const engine::ScanMatcherEngine>(e.createScanMatcher());
    });
    if (!matcher) throw std::runtime_error("The mapping engine made no scan matcher.");
    return ScanMatcher(shared_->service, std::move(matcher));
}

ScanMatcher::ScanMatcher(std::shared_ptr<const engine::Service> service,
                         std::shared_ptr<const engine::ScanMatcherEngine> engine)
    : service_(std::move(service)), engine_(std::move(engine)) {
    if (!engine_) throw std::runtime_error("A scan matcher needs an engine.");
}

std::vector<Pose3DWithOverlap> ScanMatcher::match(const std::vector<RangefinderPoint>& first,
                                                  const std::vector<RangefinderPoint>& second) const {
    return engine_->match(first, second);
}

// withEngine returns by value, so the caller owns these nodes and they do not follow later changes
// in the engine.
Trajectory Mapper::getTrajectory(int trajectoryId) const {
    return Trajectory(
        detail::withEngine(shared_, [&](engine::MapperEngine& e) { return e.getTrajectory(trajectoryId); }));
}

Trajectory Mapper::getRefinedTrajectory(int trajectoryId, double interval) const {
    return Trajectory(detail::withEngine(
        shared_, [&](engine::MapperEngine& e) { return e.getRefinedTrajectory(trajectoryId, interval); }));
}

std::vector<RangefinderData> Mapper::optimizeRangeFinderData(int trajectoryId,
                                                             const std::vector<RangefinderData>& messages) {
    return detail::withEngine(
        shared_, [&](engine::MapperEngine& e) { return e.optimizeRangeFinderData(trajectoryId, messages); });
}

std::vector<TimeWindow> Mapper::getTrajectoryRestartSegments(int trajectoryId) const {
    return detail::withEngine(shared_,
                              [&](engine::MapperEngine& e) { return e.getTrajectoryRestartSegments(trajectoryId); });
}

std::map<int, std::vector<TrajectoryNode>> Mapper::loadTrajectories(std::istream* state) {
    if (state == nullptr) throw std::runtime_error("No stream to load trajectories from.");
    return detail::withEngine(shared_, [&](engine::MapperEngine& e) { return e.loadTrajectories(*state); });
}

}  // namespace mapping

#pragma once
// The engine side of the mapping wrapper: what an engine implements and how the wrapper
// finds it.
//
// A Service names an engine, hands out its default option documents, judges documents and
// makes mapper engines. The plug-in exports one C entry, named SERVICE_ENTRY_NAME, of type
// ServiceEntry: it writes the interface version it was built with and returns its service.
// The library binds the wrapper to that entry after loading the plug-in and unbinds it
// before freeing it; tests install an engine of their choice with testing::ScopedService.
//
// The contract of every engine: each failure is a std::runtime_error whose text says what
// was wrong; one mapper engine is used by one thread at a time (the wrapper serialises the
// calls), and equal input gives bit-identical output whatever the number of threads.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "mapping/AbsolutePose2DData.h"
#include "mapping/ImuData.h"
#include "mapping/RangefinderData.h"
#include "mapping/ScanMatcher.h"
#include "mapping/ScanningStatusData.h"
#include "mapping/SensorId.h"
#include "mapping/TimeWindow.h"
#include "mapping/TrajectoryNode.h"

namespace mapping::engine {

inline constexpr std::uint32_t SERVICE_INTERFACE_VERSION = 2;
inline constexpr const char* SERVICE_ENTRY_NAME = "ambulaMappingService";

// A scan matcher of an engine (see mapping/ScanMatcher.h); match may be called from
// several threads at once.
class ScanMatcherEngine {
public:
    virtual ~ScanMatcherEngine() = default;
    virtual std::vector<Pose3DWithOverlap> match(const std::vector<RangefinderPoint>& first,
                                                 const std::vector<RangefinderPoint>& second) const = 0;
};

// One mapper of an engine: trajectories are numbered by the engine.
class MapperEngine {
public:
    virtual ~MapperEngine() = default;

    // A scan matcher configured from the mapper's options; an engine without one throws.
    virtual std::unique_ptr<ScanMatcherEngine> createScanMatcher() const {
        throw std::runtime_error("This mapper has no scan matcher.");
    }

    virtual int addTrajectory(const std::set<SensorId>& sensors, NodeCallback callback) = 0;
    virtual int restartTrajectoryBuilding(int trajectoryId, const TimeWindow& window, const std::string& restartOptions,
                                          TimeWindow& rebuiltWindow, NodeCallback callback) = 0;

    virtual void addImuData(int trajectoryId, const SensorId& sensor, const ImuData& data) = 0;
    virtual void addAbsolutePose2DData(int trajectoryId, const SensorId& sensor, const AbsolutePose2DData& data) = 0;
    virtual void addScanningStatusData(int trajectoryId, const SensorId& sensor, const ScanningStatusData& data) = 0;
    virtual void addRangefinderData(int trajectoryId, const SensorId& sensor, const RangefinderData& data) = 0;
    virtual void add2DRangefinderData(int trajectoryId, const SensorId& sensor, const RangefinderData& data) = 0;

    virtual void finishTrajectory(int trajectoryId) = 0;
    virtual void runFinalOptimization() = 0;
    virtual void serializeState(std::ostream& out) = 0;

    virtual std::vector<TrajectoryNode> getTrajectory(int trajectoryId) = 0;
    virtual std::vector<TrajectoryNode> getRefinedTrajectory(int trajectoryId, double interval) = 0;
    virtual std::vector<RangefinderData> optimizeRangeFinderData(int trajectoryId,
                                                                 const std::vector<RangefinderData>& messages) = 0;
    virtual std::vector<TimeWindow> getTrajectoryRestartSegments(int trajectoryId) = 0;
    virtual std::map<int, std::vector<TrajectoryNode>> loadTrajectories(std::istream& state) = 0;
};

class Service {
public:
    virtual ~Service() = default;

    virtual std::string name() const = 0;
    // The default document for "2D" or "3D"; another text throws std::runtime_error.
    virtual std::string defaultOptions(const std::string& dimension) const = 0;
    virtual bool checkOptions(const std::string& options) const = 0;
    // A mapper from the options, restored from state when it is not null.
    virtual std::unique_ptr<MapperEngine> createMapper(const std::string& options, std::istream* state) const = 0;
};

// The plug-in's entry: writes the interface version and returns the service (which lives
// as long as the plug-in is loaded).
extern "C" {
using ServiceEntry = const Service* (*)(std::uint32_t* version);
}

// Binds the wrapper to a plug-in's entry (null unbinds). A service of another interface
// version, or none, leaves the wrapper unbound. Returns whether a service is bound now.
bool bindService(ServiceEntry entry);
void unbindService();

}  // namespace mapping::engine

#pragma once
// The mapping wrapper's facade: mapping::Mapper and mapping::TrajectoryBuilder over the
// engine service that is bound (see MapperService.h).
//
// Every failure of the engine is a std::runtime_error naming the problem; the facade adds
// its own for a missing service and for a builder whose mapper is gone. A mapper may be
// made on one thread and used from another; its calls (also those through its builders)
// are serialised.

#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mapping/AbsolutePose2DData.h"
#include "mapping/ImuData.h"
#include "mapping/RangefinderData.h"
#include "mapping/ScanMatcher.h"
#include "mapping/ScanningStatusData.h"
#include "mapping/SensorId.h"
#include "mapping/StrongAlias.h"
#include "mapping/TimeWindow.h"
#include "mapping/Trajectory.h"
#include "mapping/TrajectoryNode.h"

namespace mapping {

using MapperName = StrongAlias<std::string, struct MapperNameTag>;

// True exactly while an engine service of the expected interface version is bound.
bool isServiceAvailable();

namespace detail {
struct MapperShared;
}

// Feeds the sensor messages of one trajectory. Move-only; it shares its mapper's
// implementation, and using it after the mapper is gone throws std::runtime_error.
class TrajectoryBuilder {
public:
    TrajectoryBuilder(TrajectoryBuilder&&) noexcept;
    TrajectoryBuilder& operator=(TrajectoryBuilder&&) noexcept;
    TrajectoryBuilder(const TrajectoryBuilder&) = delete;
    TrajectoryBuilder& operator=(const TrajectoryBuilder&) = delete;
    ~TrajectoryBuilder();

    void addImuData(const SensorId& sensor, const ImuData& data);
    void addAbsolutePose2DData(const SensorId& sensor, const AbsolutePose2DData& data);
    void addScanningStatusData(const SensorId& sensor, const ScanningStatusData& data);
    void addRangefinderData(const SensorId& sensor, const RangefinderData& data);
    void add2DRangefinderData(const SensorId& sensor, const RangefinderData& data);

    int getTrajectoryID() const;

private:
    friend class Mapper;
    TrajectoryBuilder(std::shared_ptr<detail::MapperShared> shared, int trajectoryId);

    std::shared_ptr<detail::MapperShared> shared_;
    int trajectoryId_ = -1;
};

class Mapper {
public:
    static MapperName getMapperName();
    // The engine's default option document for "2D" or "3D".
    static std::string getOptions(const std::string& dimension);
    static bool checkOptions(const std::string& options);

    // A mapper from the option document; restored from what SerializeState wrote when state
    // is not null.
    Mapper(std::string options, std::istream* state);
    ~Mapper();
    Mapper(const Mapper&) = delete;
    Mapper& operator=(const Mapper&) = delete;

    TrajectoryBuilder addTrajectory(const std::set<SensorId>& sensors, NodeCallback callback);
    // Rebuilds a stored trajectory from the given window on; rebuiltWindow receives the
    // window the engine actually rebuilds.
    TrajectoryBuilder RestartTrajectoryBuilding(int trajectoryId, const TimeWindow& window,
                                                const std::string& restartOptions, TimeWindow& rebuiltWindow,
                                                NodeCallback callback);

    void FinishTrajectory(TrajectoryBuilder& builder);
    void FinishTrajectory(int trajectoryId);
    void RunFinalOptimization();
    void SerializeState(std::ostream* out);

    // A scan matcher configured from this mapper's options; it outlives the mapper safely.
    ScanMatcher createScanMatcher() const;

    Trajectory getTrajectory(int trajectoryId) const;
    Trajectory getRefinedTrajectory(int trajectoryId, double interval) const;
    // The messages with their points moved to each message's time stamp along the
    // optimised trajectory.
    std::vector<RangefinderData> optimizeRangeFinderData(int trajectoryId,
                                                         const std::vector<RangefinderData>& messages);
    std::vector<TimeWindow> getTrajectoryRestartSegments(int trajectoryId) const;
    // The trajectories stored in a state, by id.
    std::map<int, std::vector<TrajectoryNode>> loadTrajectories(std::istream* state);

private:
    std::shared_ptr<detail::MapperShared> shared_;
};

}  // namespace mapping

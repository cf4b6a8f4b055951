#pragma once
// The checks every engine makes on what it is fed: the trajectory exists and is not finished,
// the sensor was registered with the trajectory under the feeder's type, times do not go back
// per sensor, and every number is finite. Each failure is a std::runtime_error naming it.

#include <map>
#include <set>
#include <string>

#include "mapping/RangefinderData.h"
#include "mapping/SensorId.h"
#include "mapping/Vector3.h"

namespace mapping::engine {

class TrajectoryInput {
public:
    explicit TrajectoryInput(std::set<SensorId> sensors) : sensors_(std::move(sensors)) {}

    // Checks a record of the sensor (of the given type) at the time and remembers the time.
    void accept(const SensorId& sensor, int type, double time);
    void finish();
    bool finished() const noexcept { return finished_; }
    const std::set<SensorId>& sensors() const noexcept { return sensors_; }

private:
    std::set<SensorId> sensors_;
    std::map<SensorId, double> lastTimes_;
    bool finished_ = false;
};

std::string sensorText(const SensorId& sensor);
void requireFinite(const Vector3<double>& v, const char* what);
void requireFinite(const RangefinderData& data);

}  // namespace mapping::engine

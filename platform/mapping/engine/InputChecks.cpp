/*
 * Guards what is fed to a trajectory by throwing before anything is stored: one object per
 * trajectory holds its sensors, their last times and a finished flag, while the free functions
 * look at a record's numbers alone.
 */
#include "InputChecks.h"

#include <cmath>
#include <stdexcept>

namespace mapping::engine {

std::string sensorText(const SensorId& sensor) {
    return "{" + std::to_string(sensor.get().type) + ", \"" + sensor.get().name + "\"}";
}

void TrajectoryInput::accept(const SensorId& sensor, int type, double time) {
    if (finished_) throw std::runtime_error("The trajectory is finished: no more data can be added.");
    if (sensor.get().type != type || sensors_.count(sensor) == 0)
        throw std::runtime_error("The sensor " + sensorText(sensor) +
                                 " is not registered with the trajectory for "
                                 "this kind of data.");
    // This has to come before the comparison below, which is false for NaN: a stored NaN would
    // then let any later time through.
    if (!std::isfinite(time)) throw std::runtime_error("A record of " + sensorText(sensor) + " has a non-finite time.");
    const auto last = lastTimes_.find(sensor);
    // Equal times pass. With 5.0 remembered, 5.0 is accepted and 4.9 throws; other sensors' times
    // play no part.
    if (last != lastTimes_.end() && time < last->second)
        throw std::runtime_error("A record of " + sensorText(sensor) + " is older than the previous one.");
    // Reached only after every check, so a refused record leaves the remembered time as it was.
    lastTimes_[sensor] = time;
}

void TrajectoryInput::finish() {
    if (finished_) throw std::runtime_error("The trajectory is already finished.");
    finished_ = true;
}

void requireFinite(const Vector3<double>& v, const char* what) {
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
        throw std::runtime_error(std::string("A record has a non-finite ") + what + ".");
}

void requireFinite(const RangefinderData& data) {
    requireFinite(data.getOrigin(), "origin");
    for (const TimedRangefinderPoint& p : data.getRanges()) {
        if (!std::isfinite(p.position.x) || !std::isfinite(p.position.y) || !std::isfinite(p.position.z) ||
            !std::isfinite(p.time))
            throw std::runtime_error("A range record has a non-finite point.");
    }
}

}  // namespace mapping::engine

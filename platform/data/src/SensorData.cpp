/*
 * Regroups recordings stored per sensor into one map keyed by time, where each entry holds the
 * records of that moment under their sensors' names.
 */
#include "data/SensorData.h"

namespace {

// `member` selects the TimedData map to fill. Indexing creates a missing time entry, so records of
// different sensor kinds with equal times meet in one TimedData.
template <class X, class Member>
void spread(const SensorData::SensorMap<X>& sensors, std::map<long long, SensorData::TimedData>& timed, Member member) {
    for (const auto& [name, records] : sensors) {
        for (const auto& [time, record] : records) (timed[time].*member)[name] = record;
    }
}

}  // namespace

std::shared_ptr<std::map<long long, SensorData::TimedData>> SensorData::createTimedData() const {
    auto timed = std::make_shared<std::map<long long, TimedData>>();
    spread(imuSensors, *timed, &TimedData::imu);
    spread(absolutePose2DSensors, *timed, &TimedData::absolutePose2D);
    spread(rangefinderSensors, *timed, &TimedData::rangefinder);
    spread(rangefinder2DSensors, *timed, &TimedData::rangefinder2D);
    spread(scanningStatusSensors, *timed, &TimedData::scanningStatus);
    return timed;
}

void SensorData::applyPoses() {
    // Range records stay in the sensor frame at their own times; see the header.
}

#pragma once
// SensorData: the sensor records of a recording, per kind of sensor, by sensor name and
// integer time (TimeConversion ticks). Records are shared and never changed, so copies are
// cheap and share them.
//
// createTimedData turns the five maps around: per time, per kind, the record of every
// sensor that has one at that time, by sensor name in name order.
//
// "The first sensor" of a kind is the one with the smallest name (byte order); the maps are
// hash maps, whose iteration order must not decide which sensor a computation reads.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "mapping/AbsolutePose2DData.h"
#include "mapping/ImuData.h"
#include "mapping/RangefinderData.h"
#include "mapping/ScanningStatusData.h"

struct SensorData {
    template <class X>
    using TimeMap = std::map<long long, std::shared_ptr<const X>>;
    template <class X>
    using SensorMap = std::unordered_map<std::string, TimeMap<X>>;
    template <class X>
    using ByName = std::map<std::string, std::shared_ptr<const X>>;

    // The records of one time.
    struct TimedData {
        ByName<mapping::ImuData> imu;
        ByName<mapping::AbsolutePose2DData> absolutePose2D;
        ByName<mapping::RangefinderData> rangefinder;
        ByName<mapping::RangefinderData> rangefinder2D;
        ByName<mapping::ScanningStatusData> scanningStatus;
    };

    SensorMap<mapping::ImuData> imuSensors;
    SensorMap<mapping::AbsolutePose2DData> absolutePose2DSensors;
    SensorMap<mapping::RangefinderData> rangefinderSensors;
    SensorMap<mapping::RangefinderData> rangefinder2DSensors;
    SensorMap<mapping::ScanningStatusData> scanningStatusSensors;

    std::shared_ptr<std::map<long long, TimedData>> createTimedData() const;

    // Brings the range records into the frame their readers expect. The recorded points
    // already are where the line detection and the base lines read them: in the sensor's
    // frame at each point's own time. So this is the identity: no record changes.
    void applyPoses();

    // The entry (name, records) of the sensor with the smallest name; null when there is
    // no sensor of that kind.
    template <class X>
    static const typename SensorMap<X>::value_type* firstSensor(const SensorMap<X>& sensors) {
        const typename SensorMap<X>::value_type* first = nullptr;
        for (const auto& entry : sensors) {
            if (first == nullptr || entry.first < first->first) first = &entry;
        }
        return first;
    }
};

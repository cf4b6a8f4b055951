#pragma once
// Sensor ids of the SLAM wrapper: a sensor type and the sensor's name. Ids are ordered by
// type, then by the bytes of the name (unsigned, as memcmp compares them), so a set of ids
// iterates the same way on every platform.

#include <string>

#include "mapping/StrongAlias.h"

namespace mapping {

struct Sensor {
    // The sensor types the wrapper knows.
    enum Type : int {
        Rangefinder = 0,
        Imu = 1,
        AbsolutePose2D = 6,
        ScanningStatus = 7,
        Rangefinder2D = 8,
    };

    int type = Rangefinder;
    std::string name;

    friend bool operator==(const Sensor& a, const Sensor& b) { return a.type == b.type && a.name == b.name; }
    friend bool operator!=(const Sensor& a, const Sensor& b) { return !(a == b); }
    // std::string compares through std::char_traits<char>, whose order is that of unsigned
    // bytes, whatever the signedness of char.
    friend bool operator<(const Sensor& a, const Sensor& b) {
        if (a.type != b.type) return a.type < b.type;
        return a.name.compare(b.name) < 0;
    }
};

using SensorId = StrongAlias<Sensor, struct SensorIdTag>;

}  // namespace mapping

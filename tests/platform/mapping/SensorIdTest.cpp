/*
 * Pins down the ordering of sensor ids: first by numeric type, then by the bytes of the name. One
 * test compares pairs directly, the other checks that a std::set, which sorts through the same
 * operator, iterates in that order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mapping/SensorId.h"

using mapping::Sensor;
using mapping::SensorId;

namespace {
SensorId id(int type, std::string name) { return SensorId(Sensor{type, std::move(name)}); }
}  // namespace

TEST(SensorId, OrdersByTypeThenByNameBytes) {
    struct Case {
        SensorId smaller, larger;
    };
    // In the last pair 'z' is 0x7A and the other name starts with 0xC3; read as a signed char that
    // byte would be negative and the order would flip.
    const std::vector<Case> cases = {
        {id(Sensor::Rangefinder, "zzQuibo"), id(Sensor::Imu, "a")},   // type decides first
        {id(Sensor::Imu, "imu"), id(Sensor::AbsolutePose2D, "imu")},  // 1 < 6
        {id(Sensor::ScanningStatus, "z"), id(Sensor::Rangefinder2D, "a")},
        {id(Sensor::Imu, ""), id(Sensor::Imu, "a")},  // a prefix comes first
        {id(Sensor::Imu, "hokuyo"), id(Sensor::Imu, "hokuyo2")},
        {id(Sensor::Imu, "Z"), id(Sensor::Imu, "a")},         // bytes, not letters
        {id(Sensor::Imu, "z"), id(Sensor::Imu, "\xC3\xA9")},  // bytes are unsigned
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smaller.get().name + " < " + c.larger.get().name);
        EXPECT_TRUE(c.smaller < c.larger);
        // The reverse comparison must fail too, as a strict ordering requires.
        EXPECT_FALSE(c.larger < c.smaller);
        EXPECT_TRUE(c.smaller != c.larger);
    }
    EXPECT_TRUE(id(Sensor::Imu, "imu") == id(Sensor::Imu, "imu"));
    EXPECT_FALSE(id(Sensor::Imu, "imu") < id(Sensor::Imu, "imu"));
}

TEST(SensorId, SetIteratesInThatOrder) {
    // Inserted out of order. "hokuyo" occurs under types 0 and 8, and both entries must survive.
    const std::set<SensorId> ids = {id(8, "hokuyo"), id(0, "zzQuibo"),        id(1, "imu"),
                                    id(6, "scan"),   id(7, "scanningStatus"), id(0, "hokuyo")};
    std::vector<std::pair<int, std::string>> order;
    for (const SensorId& s : ids) order.emplace_back(s.get().type, s.get().name);
    const std::vector<std::pair<int, std::string>> expected = {{0, "hokuyo"}, {0, "zzQuibo"},        {1, "imu"},
                                                               {6, "scan"},   {7, "scanningStatus"}, {8, "hokuyo"}};
    EXPECT_EQ(order, expected);
}

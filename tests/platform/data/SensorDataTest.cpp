/*
 * Checks a container that holds recordings by sensor name and then by time, one map for each kind
 * of sensor. The main test turns this arrangement round, into one entry per time with the records
 * of all kinds. The others cover the choice of the first sensor, copying and applying poses.
 * Records are held by shared pointers, and comparing those pointers shows that the same record is
 * passed on, not an equal copy.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/SensorData.h"

using mapping::Time;

namespace {

// The helpers build records with little or no content, as the tests tell them apart by pointer or
// time stamp.
std::shared_ptr<const mapping::ImuData> imu(double t) {
    return std::make_shared<mapping::ImuData>(Time(t), mapping::Vector3<double>(0, 0, 9.81),
                                              mapping::Vector3<double>());
}
std::shared_ptr<const mapping::RangefinderData> ranges(double t) {
    return std::make_shared<mapping::RangefinderData>(Time(t), mapping::Vector3<double>(),
                                                      std::vector<mapping::TimedRangefinderPoint>{});
}
std::shared_ptr<const mapping::AbsolutePose2DData> absolute(double t) {
    return std::make_shared<mapping::AbsolutePose2DData>(Time(t), mapping::Rigid3<double>(),
                                                         mapping::AbsolutePose2DData::Vectors{},
                                                         mapping::AbsolutePose2DData::Vectors{});
}
std::shared_ptr<const mapping::ScanningStatusData> status(double t) {
    return std::make_shared<mapping::ScanningStatusData>(Time(t), true, false);
}

}  // namespace

TEST(SensorData, CreateTimedDataGathersEveryKindPerTime) {
    SensorData data;
    const auto imuA10 = imu(1.0), imuA20 = imu(2.0), imuB10 = imu(1.0);
    const auto scan10 = ranges(1.0), hokuyo30 = ranges(3.0), quibo20 = ranges(2.0);
    const auto pose20 = absolute(2.0);
    const auto status30 = status(3.0);
    // The map keys 10, 20 and 30 decide the grouping, not the stamps inside the records. imuB goes
    // in before imuA so that name order differs from insertion order.
    data.imuSensors["imuB"][10] = imuB10;
    data.imuSensors["imuA"][10] = imuA10;
    data.imuSensors["imuA"][20] = imuA20;
    data.rangefinderSensors["scan"][10] = scan10;
    data.rangefinderSensors["zzQuibo"][20] = quibo20;
    data.rangefinder2DSensors["hokuyo"][30] = hokuyo30;
    data.absolutePose2DSensors["scan"][20] = pose20;
    data.scanningStatusSensors["scanningStatus"][30] = status30;

    const auto timed = data.createTimedData();

    // Eight records share three distinct times, and each time gets a single entry.
    ASSERT_EQ(timed->size(), 3u);
    const SensorData::TimedData& at10 = timed->at(10);
    ASSERT_EQ(at10.imu.size(), 2u);
    EXPECT_EQ(at10.imu.begin()->first, "imuA");  // records of one kind in name order
    EXPECT_EQ(at10.imu.at("imuA"), imuA10);
    EXPECT_EQ(at10.imu.at("imuB"), imuB10);
    EXPECT_EQ(at10.rangefinder.at("scan"), scan10);
    // Kinds without a record at this time stay empty; no null placeholders are added.
    EXPECT_TRUE(at10.absolutePose2D.empty() && at10.rangefinder2D.empty() && at10.scanningStatus.empty());

    const SensorData::TimedData& at20 = timed->at(20);
    EXPECT_EQ(at20.imu.at("imuA"), imuA20);
    EXPECT_EQ(at20.rangefinder.at("zzQuibo"), quibo20);
    EXPECT_EQ(at20.absolutePose2D.at("scan"), pose20);
    // Together with the lookups above, a sum of 3 rules out stray records of these kinds.
    EXPECT_EQ(at20.imu.size() + at20.rangefinder.size() + at20.absolutePose2D.size(), 3u);

    const SensorData::TimedData& at30 = timed->at(30);
    EXPECT_EQ(at30.rangefinder2D.at("hokuyo"), hokuyo30);
    EXPECT_EQ(at30.scanningStatus.at("scanningStatus"), status30);
    EXPECT_TRUE(at30.imu.empty() && at30.rangefinder.empty());

    // Without records the result is an empty map, not a null pointer.
    EXPECT_TRUE(SensorData().createTimedData()->empty());
}

TEST(SensorData, TheFirstSensorOfAKindIsTheOneWithTheSmallestName) {
    SensorData data;
    // No sensor gives a null pointer, so callers must check before use.
    EXPECT_EQ(SensorData::firstSensor(data.rangefinderSensors), nullptr);
    // Enough names that a hash map's order would differ from name order.
    const std::vector<std::string> names = {"scan", "hokuyo", "zzQuibo", "Scan", "imu", "a2", "a10", "b"};
    for (const std::string& name : names)
        data.rangefinderSensors[name][static_cast<long long>(name.size())] = ranges(0);
    const auto* first = SensorData::firstSensor(data.rangefinderSensors);
    ASSERT_NE(first, nullptr);
    // Names compare by character code, so the capital S puts "Scan" ahead of "a10", "a2" and
    // "scan".
    EXPECT_EQ(first->first, "Scan");
    // The result points at the entry inside the map, not at a copy, so it is valid only as long as
    // that entry exists.
    EXPECT_EQ(first, &*data.rangefinderSensors.find("Scan"));
}

TEST(SensorData, CopiesShareTheRecords) {
    SensorData data;
    data.imuSensors["imu"][1] = imu(0.1);
    const SensorData copy = data;
    // Clears the original's map only. The copy has maps of its own and its pointer keeps the
    // record alive.
    data.imuSensors["imu"].clear();
    ASSERT_EQ(copy.imuSensors.at("imu").size(), 1u);
    EXPECT_EQ(copy.imuSensors.at("imu").at(1)->getTimeStamp(), Time(0.1));
}

TEST(SensorData, ApplyPosesLeavesTheRangeRecordsAsRecorded) {
    SensorData data;
    data.rangefinderSensors["scan"][5] = ranges(3);
    data.imuSensors["imu"][1] = imu(0.1);
    // Kept aside so that a replaced record would show below, even one with equal content.
    const auto record = data.rangefinderSensors["scan"][5];
    data.applyPoses();
    ASSERT_EQ(data.rangefinderSensors.at("scan").size(), 1u);
    EXPECT_EQ(data.rangefinderSensors.at("scan").at(5), record);
    EXPECT_EQ(data.imuSensors.at("imu").size(), 1u);
}

/*
 * Answers point, pixel and column queries with empty or zero values, so code given this scan can
 * draw only on the records a test puts in. Those go in through addImu or straight into the public
 * members, and come out through getSensorData and getGravityMeasurements. The virtual methods stay
 * overridable, so a test that needs columns or angles derives from the class and replaces just
 * those.
 */
#pragma once
// A scan without point data for tests of the constraint builders: it carries sensor
// records and gravity measurements, nothing else.

#include <memory>
#include <string>
#include <vector>

#include "data/IMobileScanData.h"
#include "data/TimeConversion.h"
#include "mapping/ImuData.h"

namespace ambula_test {

class TestScan : public IMobileScanData {
public:
    std::shared_ptr<SensorData> sensorData;  // may stay null: no sensor data
    GravityMeasurements gravity;

    // Adds an IMU sample at `seconds` to the stream `sensor` (created on first use).
    void addImu(double seconds, const Eigen::Vector3d& angularVelocity, const Eigen::Vector3d& acceleration,
                const std::string& sensor = "imu") {
        if (!sensorData) sensorData = std::make_shared<SensorData>();
        // The sample is keyed by the integer form of `seconds`, so a second sample at the same
        // integer time in the same stream replaces the first. ImuData takes acceleration before
        // angular velocity, the reverse of this method's parameters; swapping them would still
        // compile.
        sensorData->imuSensors[sensor][TimeConversion::convertToIntegerTime(seconds)] =
            std::make_shared<const mapping::ImuData>(
                mapping::Time(seconds), mapping::Vector3<double>(acceleration.x(), acceleration.y(), acceleration.z()),
                mapping::Vector3<double>(angularVelocity.x(), angularVelocity.y(), angularVelocity.z()));
    }

    Kv_1_1::String getName() const override { return "test scan"; }
    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override { return {}; }
    bool getPixelTime(int, int, long long*) const override { return false; }
    ScanPointRecord getLocalPoint(int, int, const double*) const override { return {}; }
    double getDistance(int, int) const override { return 0.0; }
    ScanPointRecord getRayPoint(int, int, const double*) const override { return {}; }
    std::uint16_t getPixelValue(int, int) const override { return 0; }
    void setReflectance(int, int, std::uint16_t) override {}
    bool isStationary() const override { return false; }
    AnchorSections getAnchorSections() const override { return {}; }
    // Null until addImu or the test sets it. Afterwards callers share the one object, so samples
    // added later also show up for those who already hold it.
    std::shared_ptr<const SensorData> getSensorData() const override { return sensorData; }
    GravityMeasurements getGravityMeasurements() const override { return gravity; }
    ScanAccessHandle acquireAccess() const override { return {}; }
    ScanAccessHandle acquireWriteAccess() override { return {}; }
    ScanAccessHandle tryAcquireAccess() const override { return {}; }
    double getRotationSpeed() const override { return 0.0; }
    int getColumnCount() const override { return 0; }
    double getColumnAngle(int) const override { return 0.0; }
    long long getColumnStartTime(int) const override { return 0; }
    long long getColumnEndTime(int) const override { return 0; }
    int getSeamColumn() const override { return 0; }
    int getRowStep() const override { return 1; }
};

}  // namespace ambula_test

#pragma once
// IMobileScanData: one recorded mobile scan, as the host's scans offer it to the library.
//
// Pixels are addressed (row, column): the row is the index within a column. Integer times
// are TimeConversion ticks (long long). A point record whose position is (0, 0, 0) means
// "no point"; a distance of 0 means "no return".
//
// Point, distance, time, world-point and reflectance operations may be called from many
// threads at once on one scan while the caller holds an access handle; implementations
// make them safe for that.
//
// A few operations are known by two names; the second name of each is a plain forwarder:
// getScanName to getName, getPointTime to getPixelTime.

#include <cstdint>
#include <map>
#include <memory>

#include <Eigen/Core>

#include "data/AnchorSections.h"
#include "data/Device.h"
#include "data/ScanAccessHandle.h"
#include "data/ScanPointRecord.h"
#include "data/SensorData.h"
#include "data/Trajectory.h"
#include "kv/ScanPtColor.h"
#include "kv/SmartPtr.h"
#include "kv/String.h"
#include "kv/Vec.h"
#include "ux/PtDataScan.h"

class IMobileScanData {
public:
    using GravityMeasurements = std::map<Device, std::map<long long, Eigen::Vector3d>>;

    virtual ~IMobileScanData() = default;

    // The scan's name; also its id in stored streams.
    virtual Kv_1_1::String getName() const = 0;
    Kv_1_1::String getScanName() const { return getName(); }

    // The point grid (row count = points per column, column count); empty without data.
    virtual Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const = 0;

    // The integer time of a pixel; false when it has none.
    virtual bool getPixelTime(int row, int column, long long* time) const = 0;
    bool getPointTime(int row, int column, long long* time) const { return getPixelTime(row, column, time); }

    // The pixel's record in scan-local coordinates: the measured point for a null
    // distance, else the point that far along the pixel's ray.
    virtual ScanPointRecord getLocalPoint(int row, int column, const double* distance = nullptr) const = 0;
    // The measured distance of a pixel; 0 without return.
    virtual double getDistance(int row, int column) const = 0;
    // As getLocalPoint; a distance of 0.0 gives the ray's origin.
    virtual ScanPointRecord getRayPoint(int row, int column, const double* distance) const = 0;
    // The 16-bit value of a pixel.
    virtual std::uint16_t getPixelValue(int row, int column) const = 0;
    virtual void setReflectance(int row, int column, std::uint16_t reflectance) = 0;

    // Recorded while the platform stood still.
    virtual bool isStationary() const = 0;
    virtual AnchorSections getAnchorSections() const = 0;
    // The sensor records of the recording; may be empty.
    virtual std::shared_ptr<const SensorData> getSensorData() const = 0;
    // Gravity measured while standing still: per device, the gravity vector in the
    // device's frame at an integer time.
    virtual GravityMeasurements getGravityMeasurements() const = 0;

    // Scoped access to the point data: for reading; for rewriting reflectances; and a
    // try that may come back empty.
    virtual ScanAccessHandle acquireAccess() const = 0;
    virtual ScanAccessHandle acquireWriteAccess() = 0;
    virtual ScanAccessHandle tryAcquireAccess() const = 0;

    // The scanner's rotation rate in revolutions per minute.
    virtual double getRotationSpeed() const = 0;
    virtual int getColumnCount() const = 0;
    // The head angle of a column, radians.
    virtual double getColumnAngle(int column) const = 0;
    virtual long long getColumnStartTime(int column) const = 0;
    virtual long long getColumnEndTime(int column) const = 0;
    // The last column of the first half turn: column c and column c + seam + 1 look the
    // same way from opposite sides.
    virtual int getSeamColumn() const = 0;
    // The first row step of the line search in a column.
    virtual int getRowStep() const = 0;

    // The pixel in world coordinates through the scanner's trajectory (the trajectory of
    // Device::Quibo, as TrajectoryData::buildTrajectoryFromTrajectoryNodes gives it),
    // sampled at the pixel's time, with the point's colour or raw reflectance. All zero
    // when the pixel has no point, no time, or a time outside the trajectory.
    Kv_1_1::ScanPtColor<Kv_1_1::Vec3d<float>> getGlobalScanPt(int row, int column, const Trajectory& trajectory,
                                                              const double* distance = nullptr) const;
};

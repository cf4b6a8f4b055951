#pragma once
// SimulatedScan: one scan of the synthetic rig behind the scan interface.
//
// The pixel grid has rows() rows and 2P columns (see ScannerGeometry for the rays and
// times). getColumnCount is the number of profiles P (head steps), the columns whose
// angles and times drive the per-column work; the column queries also answer for the back
// half columns P ... 2P - 1, with the values of their profile. Head angles grow
// continuously from the configured start angle and are not wrapped.
//
// getRotationSpeed is the scanner's rotation rate: the mirror's, in revolutions per minute.
//
// Point records: the measured point in the scanner frame (Device::Quibo) at the pixel's
// time; the 16-bit value and the pixel value are the pixel's raw reflectance; bytes 14-16
// hold that reflectance, or the surface's colour with the colour flag. A pixel without
// return has the zero record and distance 0, but still a time and a ray.
//
// Everything is computed when the scan is made; afterwards every read is a lock-free
// lookup, safe from any number of threads. Reflectances are the one thing that changes:
// setReflectance requires an active write access (acquireWriteAccess), stores atomically,
// and shows in later records and pixel values; a coloured pixel keeps showing its colour.
//
// Access handles are counted, never blocking: acquireAccess and acquireWriteAccess always
// grant access; tryAcquireAccess comes back empty while a write access is active. A handle
// refers to the scan, which must outlive it.
//
// The scan is also the host's point set of the scan (HostScan), so the host services reach
// its points through Ux::Scan2DataBase.
//
// Answers to requests outside the data: a pixel outside the grid has no point, no time, no
// distance and value 0; a column outside [0, 2P) has angle NaN and times 0.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "data/HostScan.h"
#include "sim/ScannerGeometry.h"
#include "sim/Scene.h"

namespace sim {

class SimulatedScan : public HostScan {
public:
    // What the simulation measured for one scan, pixel by pixel, column after column
    // (index = column * rows + row).
    struct Pixels {
        std::vector<float> ranges;    // 0: no return
        std::vector<int> surfaceIds;  // -1: no return
        std::vector<std::uint16_t> reflectances;
        std::vector<std::uint32_t> colours;  // 0x01RRGGBB for a coloured point, else 0
    };
    struct Setup {
        std::string name;
        int index = 0;  // position in the recording's scan list
        bool stationary = false;
        AnchorSections anchorSections;
        std::shared_ptr<const SensorData> sensorData;
        GravityMeasurements gravity;
        std::shared_ptr<const Scene> scene;  // for the kind of the surfaces hit
    };

    // Throws std::invalid_argument when the pixel vectors do not match the geometry.
    SimulatedScan(const ScannerGeometry& geometry, Pixels pixels, Setup setup);
    SimulatedScan(const SimulatedScan&) = delete;
    SimulatedScan& operator=(const SimulatedScan&) = delete;

    // --- IMobileScanData ---
    Kv_1_1::String getName() const override;
    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override;
    bool getPixelTime(int row, int column, long long* time) const override;
    ScanPointRecord getLocalPoint(int row, int column, const double* distance = nullptr) const override;
    double getDistance(int row, int column) const override;
    ScanPointRecord getRayPoint(int row, int column, const double* distance) const override;
    std::uint16_t getPixelValue(int row, int column) const override;
    // Throws std::logic_error without an active write access.
    void setReflectance(int row, int column, std::uint16_t reflectance) override;
    bool isStationary() const override;
    AnchorSections getAnchorSections() const override;
    std::shared_ptr<const SensorData> getSensorData() const override;
    GravityMeasurements getGravityMeasurements() const override;
    ScanAccessHandle acquireAccess() const override;
    ScanAccessHandle acquireWriteAccess() override;
    ScanAccessHandle tryAcquireAccess() const override;
    double getRotationSpeed() const override;
    int getColumnCount() const override;
    double getColumnAngle(int column) const override;
    long long getColumnStartTime(int column) const override;
    long long getColumnEndTime(int column) const override;
    int getSeamColumn() const override;
    int getRowStep() const override;

    // --- Ux::PointSet: the pixel's exact ray direction ---
    Eigen::Vector3d getRayDirection(int row, int column) const override;

    // --- ground truth and test support ---
    const ScannerGeometry& geometry() const { return geometry_; }
    int index() const { return setup_.index; }
    const std::string& name() const { return setup_.name; }
    long long startTime() const { return geometry_.scanStart(); }
    long long endTime() const { return geometry_.scanEnd(); }
    // The surface a pixel's return came from; -1 without return or outside the grid.
    int surfaceAt(int row, int column) const;
    // The current raw reflectance of a pixel.
    std::uint16_t reflectance(int row, int column) const;
    // The pixels (x = column, y = row) whose return came from a surface of this kind, in
    // column-major order.
    std::vector<Eigen::Vector2i> pixelsOfKind(SurfaceKind kind) const;
    std::vector<Eigen::Vector2i> movingObjectPixels() const { return pixelsOfKind(SurfaceKind::MovingObject); }
    // Access handles not yet released.
    int activeAccessCount() const { return readers_.load(); }
    int activeWriteAccessCount() const { return writers_.load(); }

private:
    std::size_t pixelIndex(int row, int column) const {
        return static_cast<std::size_t>(column) * static_cast<std::size_t>(geometry_.rows()) +
               static_cast<std::size_t>(row);
    }
    ScanPointRecord recordAt(int row, int column, double distance, bool hasPoint) const;

    ScannerGeometry geometry_;
    Pixels pixels_;
    std::unique_ptr<std::atomic<std::uint16_t>[]> reflectances_;
    Setup setup_;
    Kv_1_1::SmartPtr<Ux::PtDataScan> pointData_;
    Kv_1_1::String kvName_;
    mutable std::atomic<int> readers_{0};
    std::atomic<int> writers_{0};
    mutable std::atomic<std::uint64_t> nextToken_{1};
};

}  // namespace sim

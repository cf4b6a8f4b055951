/*
 * Holds a scan in plain public arrays that a test fills directly, and answers the scan interface
 * from them. Angles come first: setRange computes a point from the polar and azimuth values of
 * that moment, and later changes do not move it. Point and time getters read the arrays back,
 * while functions the grid has no data for return fixed or empty values.
 */
#pragma once
// A small scan for the calibration tests: rows x columns pixels whose rays, points and times
// the test sets. Column c looks along azimuth azimuths[c]; row r at polar angle polar[r].

#include <cmath>
#include <vector>

#include <Eigen/Core>

#include "data/IMobileScanData.h"
#include "kv/SmartPtr.h"
#include "ux/PtDataScan.h"

namespace ambula_test {

class CalibrationGridScan : public IMobileScanData {
public:
    // Until a test sets more, no pixel has a return, all pixels have time 0, and all rays point
    // along +x.
    CalibrationGridScan(int rows, int columns, int seam) : rows_(rows), columns_(columns), seam_(seam) {
        points.assign(static_cast<std::size_t>(rows * columns), Eigen::Vector3f::Zero());
        times.assign(static_cast<std::size_t>(rows * columns), 0);
        hasTime.assign(static_cast<std::size_t>(rows * columns), true);
        polar.assign(static_cast<std::size_t>(rows), 1.5707963267948966);
        azimuths.assign(static_cast<std::size_t>(columns), 0.0);
        // Gets the grid's size only; setRange does not write into it.
        pointData_ = Kv_1_1::makeSmart<Ux::PtDataScan>(rows, columns);
    }

    // Pixels are stored column by column: with 10 rows, row 3 of column 2 is at 23. Indices are
    // not checked here.
    std::size_t at(int row, int column) const { return static_cast<std::size_t>(column * rows_ + row); }
    Eigen::Vector3d ray(int row, int column) const {
        // The polar angle counts from +z and the azimuth from +x towards +y. The ray has unit
        // length, so a factor on it is a range.
        const double t = polar[static_cast<std::size_t>(row)], a = azimuths[static_cast<std::size_t>(column)];
        return Eigen::Vector3d(std::sin(t) * std::cos(a), std::sin(t) * std::sin(a), std::cos(t));
    }
    // Puts the pixel's point on its ray at this range.
    void setRange(int row, int column, double range) {
        points[at(row, column)] = (range * ray(row, column)).cast<float>();
    }

    std::vector<Eigen::Vector3f> points;  // zero: no return
    std::vector<long long> times;
    // False makes getPixelTime fail for that pixel, whatever its entry in times.
    std::vector<bool> hasTime;
    std::vector<double> polar;
    std::vector<double> azimuths;
    std::shared_ptr<SensorData> sensorData;
    // Set to false, getPointData returns a null pointer.
    bool withPointData = true;

    Kv_1_1::String getName() const override { return "grid"; }
    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override {
        return withPointData ? pointData_ : Kv_1_1::SmartPtr<Ux::PtDataScan>();
    }
    bool getPixelTime(int row, int column, long long* time) const override {
        // On failure the caller's time is left untouched.
        if (!inside(row, column) || !hasTime[at(row, column)]) return false;
        *time = times[at(row, column)];
        return true;
    }
    ScanPointRecord getLocalPoint(int row, int column, const double* distance = nullptr) const override {
        ScanPointRecord r;
        if (!inside(row, column)) return r;
        Eigen::Vector3f p = points[at(row, column)];
        // A given distance replaces the stored point, so even a pixel without return yields a
        // point on its ray.
        if (distance != nullptr) p = (*distance * ray(row, column)).cast<float>();
        r.position = {p.x(), p.y(), p.z()};
        return r;
    }
    double getDistance(int row, int column) const override {
        // Zero stands for a pixel without return as well as for one outside the grid.
        return inside(row, column) ? static_cast<double>(points[at(row, column)].norm()) : 0.0;
    }
    ScanPointRecord getRayPoint(int row, int column, const double* distance) const override {
        // With a null distance this returns the stored point.
        return getLocalPoint(row, column, distance);
    }
    std::uint16_t getPixelValue(int, int) const override { return 0; }
    void setReflectance(int, int, std::uint16_t) override {}
    bool isStationary() const override { return true; }
    AnchorSections getAnchorSections() const override { return {}; }
    std::shared_ptr<const SensorData> getSensorData() const override { return sensorData; }
    GravityMeasurements getGravityMeasurements() const override { return {}; }
    ScanAccessHandle acquireAccess() const override { return {}; }
    ScanAccessHandle acquireWriteAccess() override { return {}; }
    ScanAccessHandle tryAcquireAccess() const override { return {}; }
    double getRotationSpeed() const override { return 0.0; }
    int getColumnCount() const override { return columns_; }
    double getColumnAngle(int column) const override { return azimuths[static_cast<std::size_t>(column)]; }
    // Start and end are the times of the first and last row, and hasTime is not consulted.
    long long getColumnStartTime(int column) const override { return times[at(0, column)]; }
    long long getColumnEndTime(int column) const override { return times[at(rows_ - 1, column)]; }
    int getSeamColumn() const override { return seam_; }
    int getRowStep() const override { return 1; }

private:
    bool inside(int row, int column) const { return row >= 0 && row < rows_ && column >= 0 && column < columns_; }
    int rows_, columns_, seam_;
    Kv_1_1::SmartPtr<Ux::PtDataScan> pointData_;
};

}  // namespace ambula_test

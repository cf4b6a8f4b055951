/*
 * Serves hand-made scan data through the IMobileScanData interface, so a detector can run without
 * a recorded scan. A test first fills points and values through the setters; the getters for
 * points, distances, pixel values and pixel times then go through the same bounds check in
 * index(). The remaining answers are constants or plain settings that don't depend on the stored
 * points.
 */
#pragma once
// A small scan for the line-detection tests: points, pixel values and times on a grid of
// rows x columns, set by the test. Reading a pixel outside the grid fails the test, so a
// detector that reads beyond the scan shows.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "data/IMobileScanData.h"

namespace ambula_test {

class GridScan : public IMobileScanData {
public:
    // Until the test sets them, points lie at the origin, so getDistance() gives 0, and pixel
    // values are 2000. data_ gets the same size, but setPoint() and setValue() don't write to it.
    GridScan(int rows, int columns, int rowStep)
        : rows_(rows), columns_(columns), rowStep_(rowStep),
          points_(static_cast<std::size_t>(rows * columns), Eigen::Vector3f::Zero()),
          values_(static_cast<std::size_t>(rows * columns), 2000), data_(new Ux::PtDataScan(rows, columns)) {}

    void setPoint(int row, int column, const Eigen::Vector3f& p) { points_[index(row, column)] = p; }
    void setValue(int row, int column, std::uint16_t v) { values_[index(row, column)] = v; }
    int profileColumns = 0;  // getColumnCount
    std::shared_ptr<SensorData> sensorData;

    Kv_1_1::String getName() const override { return "grid scan"; }
    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override { return data_; }
    // Times follow the storage order: 1000 per row down a column, then on to the next column. With
    // 10 rows, pixel (3, 2) has index 23 and time 23000.
    bool getPixelTime(int row, int column, long long* time) const override {
        *time = 1000LL * static_cast<long long>(index(row, column));
        return true;
    }
    // The pointer argument is ignored, so no transform is applied and getRayPoint() gives the same
    // point.
    ScanPointRecord getLocalPoint(int row, int column, const double*) const override {
        ScanPointRecord r;
        const Eigen::Vector3f& p = points_[index(row, column)];
        r.position = {p.x(), p.y(), p.z()};
        return r;
    }
    double getDistance(int row, int column) const override { return points_[index(row, column)].norm(); }
    ScanPointRecord getRayPoint(int row, int column, const double* d) const override {
        return getLocalPoint(row, column, d);
    }
    std::uint16_t getPixelValue(int row, int column) const override { return values_[index(row, column)]; }
    void setReflectance(int, int, std::uint16_t) override {}
    bool isStationary() const override { return true; }
    AnchorSections getAnchorSections() const override { return {}; }
    std::shared_ptr<const SensorData> getSensorData() const override { return sensorData; }
    GravityMeasurements getGravityMeasurements() const override { return {}; }
    ScanAccessHandle acquireAccess() const override { return {}; }
    ScanAccessHandle acquireWriteAccess() override { return {}; }
    ScanAccessHandle tryAcquireAccess() const override { return {}; }
    double getRotationSpeed() const override { return 1.0; }
    int getColumnCount() const override { return profileColumns; }
    double getColumnAngle(int) const override { return 0.0; }
    long long getColumnStartTime(int) const override { return 0; }
    long long getColumnEndTime(int) const override { return 0; }
    // With 10 columns the seam is column 4, the last of the first half; with fewer than 2 columns
    // it is -1.
    int getSeamColumn() const override { return columns_ / 2 - 1; }
    int getRowStep() const override { return rowStep_; }

private:
    // ADD_FAILURE() records the failure but lets the function go on, so the throw is what stops
    // the access. The setters are checked as well.
    std::size_t index(int row, int column) const {
        if (row < 0 || row >= rows_ || column < 0 || column >= columns_) {
            ADD_FAILURE() << "pixel (" << row << ", " << column << ") read outside the scan";
            throw std::out_of_range("pixel outside the grid scan");
        }
        return static_cast<std::size_t>(column) * static_cast<std::size_t>(rows_) + static_cast<std::size_t>(row);
    }

    int rows_, columns_, rowStep_;
    std::vector<Eigen::Vector3f> points_;
    std::vector<std::uint16_t> values_;
    Kv_1_1::SmartPtr<Ux::PtDataScan> data_;
};

}  // namespace ambula_test

#pragma once
// A hand-made scan for tests of the column walks: rows x columns pixels on the rays of a
// scanner grid (column c at head angle c * headStep, row r at polar angle topPolar + r *
// rowStep), each pixel's point its ray times its range (0: no point), its intensity and
// time settable. Both the scan interface and the host point set (HostScan).

#include <array>
#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "data/HostScan.h"

namespace ambula_test {

class GridScan : public HostScan {
public:
    GridScan(int rows, int columns, double rowStep = 0.002, double headStep = 0.002, double topPolar = 0.5)
        : rows_(rows), columns_(columns), rowStep_(rowStep), headStep_(headStep), topPolar_(topPolar),
          ranges_(std::size_t(rows) * std::size_t(columns), 0.0),
          intensities_(std::size_t(rows) * std::size_t(columns), 2000) {
        data_ = Kv_1_1::makeSmart<Ux::PtDataScan>(rows, columns);
    }

    Eigen::Vector3d ray(int row, int column) const {
        const double t = topPolar_ + row * rowStep_, p = column * headStep_;
        return Eigen::Vector3d(std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t));
    }
    void setRange(int row, int column, double range) { ranges_[index(row, column)] = range; }
    void setIntensity(int row, int column, std::uint16_t v) { intensities_[index(row, column)] = v; }
    void removeTime(int row, int column) { noTime_.insert({row, column}); }
    // A point placed off the pixel's ray (for profiles of a chosen shape).
    void setPoint(int row, int column, const Eigen::Vector3d& p) { points_[{row, column}] = p; }
    void setColour(int row, int column, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        colours_[{row, column}] = {r, g, b};
    }
    // Every pixel's range from a function of its ray (0: no point).
    template <class F>
    void fill(F&& rangeOfRay) {
        for (int c = 0; c < columns_; ++c)
            for (int r = 0; r < rows_; ++r) setRange(r, c, rangeOfRay(ray(r, c)));
    }
    bool stationary = false;
    Kv_1_1::SmartPtr<Ux::PtDataScan> data_;

    Kv_1_1::String getName() const override { return "grid scan"; }
    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override { return data_; }
    bool getPixelTime(int row, int column, long long* time) const override {
        if (!inside(row, column) || noTime_.count({row, column})) return false;
        *time = 1000000LL * column + row;
        return true;
    }
    ScanPointRecord getLocalPoint(int row, int column, const double* distance = nullptr) const override {
        ScanPointRecord rec;
        if (!inside(row, column)) return rec;
        const double d = distance != nullptr ? *distance : ranges_[index(row, column)];
        const auto placed = points_.find({row, column});
        if (d == 0.0 && distance == nullptr && placed == points_.end()) return rec;
        const Eigen::Vector3d p =
            (placed != points_.end() && distance == nullptr) ? placed->second : Eigen::Vector3d(d * ray(row, column));
        rec.position = {float(p.x()), float(p.y()), float(p.z())};
        rec.setIntensity(intensities_[index(row, column)]);
        const auto colour = colours_.find({row, column});
        if (colour != colours_.end()) rec.setColour(colour->second[0], colour->second[1], colour->second[2]);
        return rec;
    }
    double getDistance(int row, int column) const override {
        return inside(row, column) ? ranges_[index(row, column)] : 0.0;
    }
    ScanPointRecord getRayPoint(int row, int column, const double* distance) const override {
        return getLocalPoint(row, column, distance);
    }
    std::uint16_t getPixelValue(int row, int column) const override {
        return inside(row, column) ? intensities_[index(row, column)] : 0;
    }
    void setReflectance(int row, int column, std::uint16_t v) override { setIntensity(row, column, v); }
    bool isStationary() const override { return stationary; }
    AnchorSections getAnchorSections() const override { return {}; }
    std::shared_ptr<const SensorData> getSensorData() const override { return {}; }
    GravityMeasurements getGravityMeasurements() const override { return {}; }
    ScanAccessHandle acquireAccess() const override { return {}; }
    ScanAccessHandle acquireWriteAccess() override { return {}; }
    ScanAccessHandle tryAcquireAccess() const override { return {}; }
    double getRotationSpeed() const override { return 0.0; }
    int getColumnCount() const override { return columns_; }
    double getColumnAngle(int column) const override { return column * headStep_; }
    long long getColumnStartTime(int column) const override { return 1000000LL * column; }
    long long getColumnEndTime(int column) const override { return 1000000LL * column + rows_; }
    int getSeamColumn() const override { return columns_ - 1; }
    int getRowStep() const override { return 1; }
    Eigen::Vector3d getRayDirection(int row, int column) const override { return ray(row, column); }

private:
    bool inside(int row, int column) const { return row >= 0 && row < rows_ && column >= 0 && column < columns_; }
    std::size_t index(int row, int column) const { return std::size_t(column) * std::size_t(rows_) + std::size_t(row); }

    int rows_, columns_;
    double rowStep_, headStep_, topPolar_;
    std::vector<double> ranges_;
    std::vector<std::uint16_t> intensities_;
    std::set<std::pair<int, int>> noTime_;
    std::map<std::pair<int, int>, std::array<std::uint8_t, 3>> colours_;
    std::map<std::pair<int, int>, Eigen::Vector3d> points_;
};

// The distance along a unit ray from the origin to a sphere, or 0.
inline double rayToSphere(const Eigen::Vector3d& ray, const Eigen::Vector3d& centre, double radius) {
    const double b = ray.dot(centre);
    const double disc = b * b - (centre.squaredNorm() - radius * radius);
    if (disc < 0.0) return 0.0;
    const double t = b - std::sqrt(disc);
    return t > 0.0 ? t : 0.0;
}

// The distance along a unit ray to the plane n . p = d (n towards the origin's far side), or 0.
inline double rayToPlane(const Eigen::Vector3d& ray, const Eigen::Vector3d& n, double d) {
    const double c = ray.dot(n);
    if (std::abs(c) < 1e-12) return 0.0;
    const double t = d / c;
    return t > 0.0 ? t : 0.0;
}

}  // namespace ambula_test

/*
 * Presents the pixels of one simulated scan through the scan interface, along with the scene
 * surface each pixel hit. Ranges, colours and surface ids stay as they were handed in, while
 * reflectances live in atomics so that they can be changed while others read them. Methods that
 * take a pixel check it against the grid before computing an index, and answer with a neutral
 * value when it lies outside. Access handles only raise and lower counters; setting a reflectance
 * requires the writer count to be above zero.
 */
#include "sim/SimulatedScan.h"

#include <limits>
#include <stdexcept>

namespace sim {

// Takes over the pixel arrays and throws unless all four have one entry per grid cell, since later
// lookups check only row and column, not the array sizes.
SimulatedScan::SimulatedScan(const ScannerGeometry& geometry, Pixels pixels, Setup setup)
    : geometry_(geometry), pixels_(std::move(pixels)), setup_(std::move(setup)) {
    const std::size_t count =
        static_cast<std::size_t>(geometry_.rows()) * static_cast<std::size_t>(geometry_.columns());
    if (pixels_.ranges.size() != count || pixels_.surfaceIds.size() != count || pixels_.reflectances.size() != count ||
        pixels_.colours.size() != count)
        throw std::invalid_argument("scan pixels do not match the scan's grid");
    if (!setup_.scene) throw std::invalid_argument("a simulated scan needs its scene");
    // Atomics can be neither copied nor moved, so a plain array of fixed size is used instead of a
    // vector that might have to grow.
    reflectances_ = std::make_unique<std::atomic<std::uint16_t>[]>(count);
    for (std::size_t i = 0; i < count; ++i) reflectances_[i].store(pixels_.reflectances[i], std::memory_order_relaxed);
    // From here on the atomics are the only copy of the reflectances. The shrink request is there
    // because clear alone keeps the memory.
    pixels_.reflectances.clear();
    pixels_.reflectances.shrink_to_fit();
    pointData_ = Kv_1_1::makeSmart<Ux::PtDataScan>(geometry_.rows(), geometry_.columns());
    kvName_ = Kv_1_1::String(setup_.name.c_str());
}

Kv_1_1::String SimulatedScan::getName() const { return kvName_; }

Kv_1_1::SmartPtr<Ux::PtDataScan> SimulatedScan::getPointData() const { return pointData_; }

bool SimulatedScan::getPixelTime(int row, int column, long long* time) const {
    // On failure the caller's time is left untouched.
    if (!geometry_.contains(row, column) || time == nullptr) return false;
    *time = geometry_.pixelTime(row, column);
    return true;
}

// Expects a pixel inside the grid, which the caller has checked. Without a point only the position
// is filled in, and the other fields keep their defaults.
ScanPointRecord SimulatedScan::recordAt(int row, int column, double distance, bool hasPoint) const {
    ScanPointRecord record;
    const Eigen::Vector3d p = distance * geometry_.direction(row, column);
    record.position = {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())};
    if (!hasPoint) return record;
    const std::size_t i = pixelIndex(row, column);
    const std::uint16_t reflectance = reflectances_[i].load(std::memory_order_relaxed);
    record.value = reflectance;
    const std::uint32_t colour = pixels_.colours[i];
    // Zero means no colour. The casts keep the low byte, so the marker in the top byte falls away:
    // 0x01FF8000 >> 16 is 0x01FF, which becomes red 255.
    if (colour != 0) {
        record.setColour(static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 8),
                         static_cast<std::uint8_t>(colour));
    } else {
        record.setIntensity(reflectance);
    }
    return record;
}

// A given distance replaces the measured one and yields a position on the pixel's ray even where
// nothing was hit; value and colour are still added only if the pixel has a return. Without a
// distance, a pixel with no return gives an empty record.
ScanPointRecord SimulatedScan::getLocalPoint(int row, int column, const double* distance) const {
    if (!geometry_.contains(row, column)) return {};
    const float range = pixels_.ranges[pixelIndex(row, column)];
    if (distance != nullptr) return recordAt(row, column, *distance, range > 0.0f);
    if (range <= 0.0f) return {};
    return recordAt(row, column, static_cast<double>(range), true);
}

double SimulatedScan::getDistance(int row, int column) const {
    if (!geometry_.contains(row, column)) return 0.0;
    return static_cast<double>(pixels_.ranges[pixelIndex(row, column)]);
}

ScanPointRecord SimulatedScan::getRayPoint(int row, int column, const double* distance) const {
    return getLocalPoint(row, column, distance);
}

// Gives 0 for a pixel without a return even if a reflectance was set there, whereas reflectance()
// hands out the stored value regardless of range.
std::uint16_t SimulatedScan::getPixelValue(int row, int column) const {
    if (!geometry_.contains(row, column)) return 0;
    const std::size_t i = pixelIndex(row, column);
    if (pixels_.ranges[i] <= 0.0f) return 0;
    return reflectances_[i].load(std::memory_order_relaxed);
}

void SimulatedScan::setReflectance(int row, int column, std::uint16_t reflectance) {
    // Checked before the grid, so a call without write access throws even for a pixel outside. The
    // test is on the count alone and does not tie the access to the caller.
    if (writers_.load() <= 0)
        throw std::logic_error("SimulatedScan::setReflectance needs an active write access (acquireWriteAccess)");
    if (!geometry_.contains(row, column)) return;
    // Relaxed order suffices for single values, but readers may see changes to several pixels in a
    // different order.
    reflectances_[pixelIndex(row, column)].store(reflectance, std::memory_order_relaxed);
}

bool SimulatedScan::isStationary() const { return setup_.stationary; }

AnchorSections SimulatedScan::getAnchorSections() const { return setup_.anchorSections; }

std::shared_ptr<const SensorData> SimulatedScan::getSensorData() const { return setup_.sensorData; }

IMobileScanData::GravityMeasurements SimulatedScan::getGravityMeasurements() const { return setup_.gravity; }

ScanAccessHandle SimulatedScan::acquireAccess() const {
    readers_.fetch_add(1);
    // The callback holds a plain pointer to this scan, so the scan must still exist when the
    // handle runs it.
    return ScanAccessHandle([this](std::uint64_t) { readers_.fetch_sub(1); }, nextToken_.fetch_add(1));
}

// Does not wait for readers that already hold access; it only makes tryAcquireAccess refuse new
// ones.
ScanAccessHandle SimulatedScan::acquireWriteAccess() {
    writers_.fetch_add(1);
    return ScanAccessHandle([this](std::uint64_t) { writers_.fetch_sub(1); }, nextToken_.fetch_add(1));
}

ScanAccessHandle SimulatedScan::tryAcquireAccess() const {
    if (writers_.load() > 0) return {};
    return acquireAccess();
}

double SimulatedScan::getRotationSpeed() const { return geometry_.mirrorRotationSpeed(); }

int SimulatedScan::getColumnCount() const { return geometry_.profiles(); }

double SimulatedScan::getColumnAngle(int column) const {
    // NaN marks a column outside the grid, because 0 could be a real angle.
    if (column < 0 || column >= geometry_.columns()) return std::numeric_limits<double>::quiet_NaN();
    return geometry_.headAngle(column);
}

long long SimulatedScan::getColumnStartTime(int column) const {
    if (column < 0 || column >= geometry_.columns()) return 0;
    return geometry_.columnStart(column);
}

long long SimulatedScan::getColumnEndTime(int column) const {
    if (column < 0 || column >= geometry_.columns()) return 0;
    return geometry_.columnEnd(column);
}

int SimulatedScan::getSeamColumn() const { return geometry_.seamColumn(); }

int SimulatedScan::getRowStep() const { return geometry_.config().rowStep; }

int SimulatedScan::surfaceAt(int row, int column) const {
    if (!geometry_.contains(row, column)) return -1;
    return pixels_.surfaceIds[pixelIndex(row, column)];
}

std::uint16_t SimulatedScan::reflectance(int row, int column) const {
    if (!geometry_.contains(row, column)) return 0;
    return reflectances_[pixelIndex(row, column)].load(std::memory_order_relaxed);
}

// Returns (column, row), the reverse of the argument order used by the other methods, sorted by
// column and then row. Pixels without a hit have id -1 and are skipped before the scene is asked.
std::vector<Eigen::Vector2i> SimulatedScan::pixelsOfKind(SurfaceKind kind) const {
    std::vector<Eigen::Vector2i> result;
    for (int column = 0; column < geometry_.columns(); ++column)
        for (int row = 0; row < geometry_.rows(); ++row) {
            const int id = pixels_.surfaceIds[pixelIndex(row, column)];
            if (id >= 0 && setup_.scene->surface(id).kind == kind) result.emplace_back(column, row);
        }
    return result;
}

}  // namespace sim

namespace sim {

Eigen::Vector3d SimulatedScan::getRayDirection(int row, int column) const {
    // The zero vector marks a pixel outside the grid, so check for it before normalising.
    if (!geometry_.contains(row, column)) return Eigen::Vector3d::Zero();
    return geometry_.direction(row, column);
}

}  // namespace sim

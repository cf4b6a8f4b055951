// The scanner message of one mapping package: sampled points on small, bright, nearly
// planar patches facing the scanner, each with four offsets to its neighbours.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ambula/foundation/InternalError.h"
#include "ambula/trajectory/ROSDataConverter.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

// For coloured points this applies to the value from intensityOf: darkest and brightest channel
// must add up to at least 88, since 87 * 8 = 696 falls short and 88 * 8 = 704 passes.
const int kMinIntensity = 700;
const double kMaxPlaneDistance = 0.05;
// Compared with half the largest offset from the centre, so a neighbour may be up to 2 m away.
const float kMaxHalfNeighbourDistance = 1.0f;
const float kMaxSquaredRange = 2500.0f;  // 50 m
// A squared length, equal to a distance of 1 mm.
const float kMinSquaredOffsetDistance = 1e-6f;
const double kMaxViewAngle = 1.3962634015954636;  // 80 degrees

// The scan's point records, each fetched on first use only.
class ScanPointCache {
public:
    ScanPointCache(const IMobileScanData* scan, int rows, int columns) : scan_(scan), rows_(rows), columns_(columns) {}

    int rows() const { return rows_; }
    int columns() const { return columns_; }

    // The returned reference stays valid while further points are fetched: a column's entries are
    // sized once, and an unordered_map does not move its elements when it grows. Callers rely on
    // this when they hold the centre record while reading its neighbours. The index is not checked
    // here, so it must lie within the rows.
    const ScanPointRecord& getPoint(int index, int column) {
        std::vector<Entry>& entries = cache_[column];
        if (entries.empty()) entries.resize(static_cast<std::size_t>(rows_));
        Entry& entry = entries[static_cast<std::size_t>(index)];
        if (!entry.filled) {
            entry.record = scan_->getLocalPoint(index, column, nullptr);
            // The flag, not the record, marks an entry as fetched, so a pixel without a point is
            // not asked for again.
            entry.filled = true;
        }
        return entry.record;
    }

private:
    struct Entry {
        bool filled = false;
        ScanPointRecord record;
    };
    const IMobileScanData* scan_;
    int rows_;
    int columns_;
    std::unordered_map<int, std::vector<Entry>> cache_;
};

int intensityOf(const ScanPointRecord& record) {
    if (record.isColoured()) {
        const int lo = std::min({record.red(), record.green(), record.blue()});
        const int hi = std::max({record.red(), record.green(), record.blue()});
        // Brings colours to one brightness figure from the darkest and brightest channel: channels
        // 30, 50 and 60 give (30 + 60) * 8 = 720.
        return (lo + hi) * 8;
    }
    return record.intensity();
}

bool isBright(const ScanPointRecord& record) { return intensityOf(record) >= kMinIntensity; }

Eigen::Vector3f transformPointF(const TrafoT<float>& trafo, const Kv_1_1::Vec3d<float>& p) {
    return trafo * Eigen::Vector3f(p.x, p.y, p.z);
}

// The four offsets of an accepted point, empty for a rejected one.
void evaluatePointNeighbourhood(int index, int column, int step, double maxPlaneDistance, ScanPointCache& cache,
                                const TrafoT<float>& trafo, std::vector<Eigen::Vector3f>& neighbours) {
    // Cleared first, so each early return below leaves the list empty, which the caller reads as a
    // rejection.
    neighbours.clear();
    // A neighbourhood that leaves the grid is not read.
    if (column - 2 < 0 || column + 2 >= cache.columns() || index - 2 * step < 0 || index + 2 * step >= cache.rows())
        return;
    const ScanPointRecord& centre = cache.getPoint(index, column);
    if (!centre.hasPoint() || !isBright(centre)) return;
    const Eigen::Vector3f p0 = transformPointF(trafo, centre.position);

    // Offsets of a 5 by 5 patch from its centre. Columns are adjacent but rows are step apart, so
    // with a step of 3 the patch spans rows index - 6 to index + 6.
    Eigen::Vector3f d[5][5];  // d[r + 2][c + 2]
    float largest = 0.0f;
    for (int c = -2; c <= 2; ++c) {
        for (int r = -2; r <= 2; ++r) {
            const ScanPointRecord& record = cache.getPoint(index + r * step, column + c);
            // One missing or dark point among the 25 rejects the whole patch, so no later test has
            // to deal with gaps.
            if (!record.hasPoint() || !isBright(record)) return;
            Eigen::Vector3f& offset = d[r + 2][c + 2];
            offset = r == 0 && c == 0 ? Eigen::Vector3f::Zero()
                                      : Eigen::Vector3f(transformPointF(trafo, record.position) - p0);
            largest = std::max(largest, offset.norm());
        }
    }
    // Rejects patches that spread too far, as happens across a depth edge: a neighbour 2.4 m from
    // the centre gives 1.2 and fails.
    if (0.5f * largest > kMaxHalfNeighbourDistance) return;

    // The cross product of the patch's two diagonals gives its normal. The offsets start at the
    // centre, so their product with this normal is the distance from the plane through the centre.
    Eigen::Vector3f n = (d[0][0] - d[4][4]).cross(d[4][0] - d[0][4]);
    if (n.norm() > 0.0f) n.normalize();
    float farthest = 0.0f;
    for (const auto& row : d)
        for (const Eigen::Vector3f& offset : row) farthest = std::max(farthest, std::abs(offset.dot(n)));
    if (static_cast<double>(farthest) > maxPlaneDistance) return;
    if (p0.squaredNorm() > kMaxSquaredRange) return;

    // The diagonal neighbours of the inner ring, in the order upper left, upper right, lower left,
    // lower right of the index grid. Entries 0 and 1 share one row, 2 and 3 the other.
    std::vector<Eigen::Vector3f> offsets = {d[1][1], d[1][3], d[3][1], d[3][3]};
    // The two points of a row must be at least 1 mm apart, or they would not define a direction.
    if ((offsets[0] - offsets[1]).squaredNorm() < kMinSquaredOffsetDistance ||
        (offsets[2] - offsets[3]).squaredNorm() < kMinSquaredOffsetDistance)
        return;

    // The transformed zero point is the scanner's position, so u points from the scanner to the
    // centre.
    Eigen::Vector3f u = p0 - transformPointF(trafo, Kv_1_1::Vec3d<float>{0.0f, 0.0f, 0.0f});
    if (u.norm() > 0.0f) u.normalize();
    // This normal comes from the two offsets of one row, because their order is what decides the
    // facing below.
    Eigen::Vector3f m = offsets[0].cross(offsets[1]);
    if (m.norm() > 0.0f) m.normalize();
    // Clamped: a product just past +-1 has no arc cosine.
    const double x = std::clamp(static_cast<double>(m.dot(u)), -1.0, 1.0);
    // A surface seen at more than 80 degrees from its normal is too oblique to match.
    if (std::acos(std::abs(x)) > kMaxViewAngle) return;
    // Orient the pair so that offset 0 x offset 1 faces the scanner.
    if (x > 0.0) {
        // A positive x means the normal points away from the scanner. Swapping the factors
        // reverses the cross product, and the second pair is swapped too so that both rows keep
        // the same left-to-right order.
        std::swap(offsets[0], offsets[1]);
        std::swap(offsets[2], offsets[3]);
    }
    neighbours = std::move(offsets);
}

// Holds the absolute time in double until the times are made relative to the window end.
struct FoundPoint {
    mapping::TimedRangefinderPoint point;
    double time;
};

}  // namespace

mapping::RangefinderData ROSDataConverter::createMappingQuiboData(const TimeWindow& window,
                                                                  const TrafoT<double>& scannerTrafo,
                                                                  const Trajectory* trajectory2D) const {
    if (scan_ == nullptr) AMBULA_THROW_AS("Ux::Ambula::ROSDataConverter::createMappingQuiboData", "No scan available.");
    const Kv_1_1::SmartPtr<Ux::PtDataScan> pointData = scan_->getPointData();
    if (!pointData) AMBULA_THROW("The scan has no point data for the scanner message");
    if (verticalStep_ < 1)
        AMBULA_THROW(Kv_1_1::String("The row step of the scanner points must be at least 1: ") << verticalStep_);
    const auto* lidar = SensorData::firstSensor(sensorData_.rangefinderSensors);
    // The first and last profile are dereferenced below, so an empty stream must be refused here.
    if (lidar == nullptr || lidar->second.empty())
        AMBULA_THROW("The recorded data holds no line-LIDAR profiles to bound the scanner points in time");

    const ScanAccessHandle access = scan_->acquireAccess();
    const double first = TimeConversion::convertToSeconds(lidar->second.begin()->first);
    // Upper time limit for the columns: the trajectory's end if there is one, otherwise the last
    // recorded profile.
    const double last = trajectory2D != nullptr ? trajectory2D->getStopTime()
                                                : TimeConversion::convertToSeconds(lidar->second.rbegin()->first);
    const int rows = pointData->getRowCount();
    const int columns = pointData->getColumnCount();
    const int step = verticalStep_;

    TrafoT<float> trafo = scannerTrafo.cast<float>();
    trafo.valid = true;
    ScanPointCache cache(scan_, rows, columns);
    std::vector<Eigen::Vector3f> neighbours;
    std::vector<FoundPoint> found;

    // Tests one pixel and appends it to found if it passes. The cheap tests come first, so the 25
    // points of a patch are read only for a pixel that has a point and a time.
    const auto consider = [&](int row, int column) {
        // A candidate whose neighbourhood leaves the grid is rejected before anything is read.
        if (column - 2 < 0 || column + 2 >= columns) return;
        const ScanPointRecord& record = cache.getPoint(row, column);
        if (!record.hasPoint()) return;
        long long ticks = 0;
        // A pixel without a time gets -1 and is dropped by the next test, together with times of 0
        // or less.
        const double time = scan_->getPixelTime(row, column, &ticks) ? TimeConversion::convertToSeconds(ticks) : -1.0;
        if (time <= 0.0) return;
        // The list is reused from call to call; evaluatePointNeighbourhood clears it at its start.
        evaluatePointNeighbourhood(row, column, step, kMaxPlaneDistance, cache, trafo, neighbours);
        if (neighbours.empty()) return;
        FoundPoint f;
        const Eigen::Vector3f p = transformPointF(trafo, record.position);
        f.point.position = mapping::Vector3<float>(p.x(), p.y(), p.z());
        for (const Eigen::Vector3f& o : neighbours) f.point.vectors.emplace_back(o.x(), o.y(), o.z());
        f.time = time;
        found.push_back(std::move(f));
    };

    // Starts at 2 because a patch reaches two columns to either side; consider repeats that test
    // for the partner column, which has an index of its own.
    for (int i = 2; i <= scan_->getColumnCount() - 2; ++i) {
        const double t = TimeConversion::convertToSeconds(scan_->getColumnStartTime(i));
        const long long ticks = TimeConversion::convertToIntegerTime(t);
        // The start time of column i decides for both columns handled in this pass. The window is
        // half-open, so a column at exactly window.end is left to the next window.
        if (!(first <= t && t <= last) || ticks < window.start || ticks >= window.end) continue;
        // The margin of 2 * step keeps the patch inside the grid. With 20 rows and a step of 2, k
        // runs from 4 to 14, which visits rows 15 down to 5 here and 4 up to 14 in the partner
        // column.
        for (int k = 2 * step; k < rows - 2 * step; k += step) consider(rows - 1 - k, i);
        // The partner column lies half the grid further on. Its points still carry their own pixel
        // times.
        for (int k = 2 * step; k < rows - 2 * step; k += step) consider(k, i + columns / 2);
    }

    const double end = TimeConversion::convertToSeconds(window.end);
    std::vector<mapping::TimedRangefinderPoint> points;
    points.reserve(found.size());
    for (FoundPoint& f : found) {
        // Relative to the window end the time is small enough for a float to keep it finely, which
        // absolute seconds would not be. A point at 99.75 s in a window ending at 100 s gets
        // -0.25.
        f.point.time = static_cast<float>(f.time - end);
        points.push_back(std::move(f.point));
    }
    const Eigen::Vector3f origin = transformPointF(trafo, Kv_1_1::Vec3d<float>{0.0f, 0.0f, 0.0f});
    // The message is stamped with the window end, the moment its point times refer to. The origin
    // went through the same transformation as the points, so both are in one frame.
    return mapping::RangefinderData(mapping::Time(end), mapping::Vector3<double>(origin.x(), origin.y(), origin.z()),
                                    std::move(points));
}

}  // namespace Ux::Ambula

/*
 * Finds straight line segments along the columns of laser data and returns them in a Result, a map
 * from grid column to the lines found there. The input is either a set of line-LIDAR profiles or
 * one scan, and a point accessor turns both into points addressed by pixel row and column. Both
 * detectLines overloads build the accessor, create the map entries for the grid columns in one
 * thread, and only then fill them in parallel. That order matters, because inserting into a
 * std::map while other threads use it is a data race. Result shares ownership of the accessor, so
 * grid cells can still be turned into points and times after detection.
 */
#include "ambula/lines/LinesDetection.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/lines/LineExtraction.h"
#include "ambula/lines/Normal16.h"
#include "data/SensorData.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula::LinesDetection {

namespace {

using ProfileMap = std::map<long long, std::shared_ptr<const mapping::RangefinderData>>;

// One bad coordinate discards the whole point: (1, NaN, 3) becomes (0, 0, 0), the same value the
// accessors return for a cell without a measurement.
Eigen::Vector3f finiteOrZero(float x, float y, float z) {
    const Eigen::Vector3f p(x, y, z);
    return p.allFinite() ? p : Eigen::Vector3f::Zero();
}

// The line LIDAR's profiles in time order: one grid column per profile, one grid row per
// range; grid and pixels are the same.
class HokPointAccessor : public PointAccessorI {
public:
    explicit HokPointAccessor(const ProfileMap& profileMap)
        : PointAccessorI(maxRangeCount(profileMap), static_cast<std::int32_t>(profileMap.size()),
                         maxRangeCount(profileMap), static_cast<std::int32_t>(profileMap.size())) {
        // std::map iterates in ascending key order, so index i of both vectors is the i-th
        // earliest profile. The vectors must stay parallel, since a column number indexes both.
        for (const auto& [time, profile] : profileMap) {
            profiles.push_back(profile);
            profileTimes.push_back(time);
        }
    }

    bool getPointTime(int row, int column, long long& time) const override {
        // The column is resolved before the row is tested, so a bad column throws while a bad row
        // only returns false and leaves time untouched. Rows can be missing in a valid column
        // because the grid is as tall as the longest profile: with profiles of 1080 and 1081
        // ranges, row 1080 exists only in the second.
        const mapping::RangefinderData& profile = profileAt(column);
        if (row < 0 || static_cast<std::size_t>(row) >= profile.getRanges().size()) return false;
        const float offset = profile.getRanges()[static_cast<std::size_t>(row)].time;
        // A range stores its time as an offset from its profile, so it is converted to the integer
        // unit of the map keys before being added.
        time = profileTimes[static_cast<std::size_t>(column)] +
               TimeConversion::convertToIntegerTime(static_cast<double>(offset));
        return true;
    }
    Eigen::Vector3f getPoint(int row, int column) const override {
        const mapping::RangefinderData& profile = profileAt(column);
        if (row < 0 || static_cast<std::size_t>(row) >= profile.getRanges().size()) return Eigen::Vector3f::Zero();
        const auto& p = profile.getRanges()[static_cast<std::size_t>(row)].position;
        return finiteOrZero(p.x, p.y, p.z);
    }
    Cell gridToPixel(const Cell& cell) const override { return cell; }
    Cell pixelToGrid(const Cell& pixel) const override { return pixel; }
    Cell pixelStep() const override { return {1, 1}; }

    std::vector<std::shared_ptr<const mapping::RangefinderData>> profiles;
    std::vector<long long> profileTimes;

private:
    // The profile map is checked here, before the base is built from it.
    static std::int32_t maxRangeCount(const ProfileMap& profileMap) {
        if (profileMap.empty()) AMBULA_THROW_AS("HokPointAccessor::HokPointAccessor", "Empty data provided.");
        std::size_t rows = 0;
        for (const auto& entry : profileMap) {
            if (!entry.second) AMBULA_THROW_AS("HokPointAccessor::HokPointAccessor", "Empty profile provided.");
            rows = std::max(rows, entry.second->getRanges().size());
        }
        return static_cast<std::int32_t>(rows);
    }
    const mapping::RangefinderData& profileAt(int column) const {
        if (column < 0 || static_cast<std::size_t>(column) >= profiles.size())
            throw std::out_of_range("invalid vector subscript");
        return *profiles[static_cast<std::size_t>(column)];
    }
};

// A scan's pixels: one grid column per pair of neighbouring columns (2g, 2g + 1), one grid
// row per pixel row.
class ScanPointAccessor : public PointAccessorI {
public:
    // Integer division drops an unpaired last column from the grid: 5 pixel columns give 2 grid
    // columns. The scan is held by raw pointer, so the caller must keep it alive as long as this
    // accessor or a Result that holds it.
    ScanPointAccessor(const IMobileScanData* scan_, int rows, int columns)
        : PointAccessorI(rows, columns, rows / kRowStep, columns / 2), scan(scan_), startRowStep(scan_->getRowStep()) {}

    bool getPointTime(int row, int column, long long& time) const override {
        if (!inside(row, column)) return false;
        return scan->getPointTime(row, column, &time);
    }
    Eigen::Vector3f getPoint(int row, int column) const override {
        if (!inside(row, column)) return Eigen::Vector3f::Zero();
        const ScanPointRecord record = scan->getLocalPoint(row, column);
        return finiteOrZero(record.position.x, record.position.y, record.position.z);
    }
    // Grid column 3 maps to pixel column 6, the left one of its pair. Pixel columns 6 and 7 both
    // map back to 3, so a round trip from a pixel loses which of the two it was.
    Cell gridToPixel(const Cell& cell) const override { return {2 * cell.x, kRowStep * cell.y}; }
    Cell pixelToGrid(const Cell& pixel) const override { return {pixel.x / 2, pixel.y / kRowStep}; }
    Cell pixelStep() const override { return {2, kRowStep}; }

    static constexpr int kRowStep = 1;
    const IMobileScanData* const scan;
    const std::int32_t startRowStep;

private:
    // Tested against pixel bounds, not grid bounds, so an unpaired last column can still be read.
    bool inside(int row, int column) const {
        return row >= 0 && row < pixelRows && column >= 0 && column < pixelColumns;
    }
};

const IMobileScanData& requireScan(const IMobileScanData* scan) {
    if (scan == nullptr) AMBULA_THROW_AS("LinesDetection::createPointAccessor", "No scan provided.");
    return *scan;
}

std::shared_ptr<ScanPointAccessor> makeScanAccessor(const IMobileScanData* scan) {
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data = requireScan(scan).getPointData();
    if (!data) AMBULA_THROW_AS("LinesDetection::createPointAccessor", "Scan has no point data.");
    return std::make_shared<ScanPointAccessor>(scan, data->getRowCount(), data->getColumnCount());
}

std::shared_ptr<HokPointAccessor> makeLineLidarAccessor(const IMobileScanData* scan) {
    const std::shared_ptr<const SensorData> recorded = requireScan(scan).getSensorData();
    if (!recorded) AMBULA_THROW_AS("LinesDetection::createPointAccessor", "No line-LIDAR data provided.");
    // The recorded data is shared and const, so the poses are applied to a copy. The copy ends
    // with this function, but the accessor keeps its own shared pointers to the profiles it needs.
    SensorData data = *recorded;
    data.applyPoses();
    const auto* sensor = SensorData::firstSensor(data.rangefinderSensors);
    if (sensor == nullptr) AMBULA_THROW_AS("LinesDetection::createPointAccessor", "No line-LIDAR data provided.");
    return std::make_shared<HokPointAccessor>(sensor->second);
}

// --- scan columns ---

// A small sorted set of pixel values with the median "smallest v with at least half of the
// set <= v".
class ValueSet {
public:
    // Inserting at the upper bound keeps the values sorted after every call, which the median
    // lookup relies on. Duplicates are kept and count separately.
    void add(std::uint16_t v) { values_.insert(std::upper_bound(values_.begin(), values_.end(), v), v); }
    // More than five values and their median below 1000.
    bool mostlyDark() const { return values_.size() > 5 && values_[(values_.size() + 1) / 2 - 1] < 1000; }

private:
    std::vector<std::uint16_t> values_;
};

// Whether the 20 pixel rows before a segment's first row or the 19 after its last row of
// one scan column are mostly dark. The values are taken in row order and the test is made
// after each, so a dark start is enough.
bool darkAround(const IMobileScanData& scan, int column, int firstRow, int lastRow, int pixelRows) {
    ValueSet before, after;
    // The window is cut off at the scan's edge and needs six values to count as dark. A segment
    // starting at row 5 has only rows 0 to 4 before it, so this side cannot reject it.
    for (int k = std::max(firstRow - 20, 0); k < firstRow; ++k) {
        before.add(scan.getPixelValue(k, column));
        if (before.mostlyDark()) return true;
    }
    for (int k = lastRow + 1; k < std::min(pixelRows, lastRow + 20); ++k) {
        after.add(scan.getPixelValue(k, column));
        if (after.mostlyDark()) return true;
    }
    return false;
}

std::vector<Eigen::Vector3d> widened(const std::vector<Eigen::Vector3f>& points, int first, int last) {
    std::vector<Eigen::Vector3d> out;
    out.reserve(static_cast<std::size_t>(last - first + 1));
    // Both ends are inclusive, so the caller must pass first <= last.
    for (int i = first; i <= last; ++i) out.push_back(points[static_cast<std::size_t>(i)].cast<double>());
    return out;
}

// The lines of the column pair (c, c + 1), grid column g = c / 2, searched coarse to fine.
std::vector<Result::Line> detectInColumnPair(const ScanPointAccessor& accessor,
                                             const std::shared_ptr<const PointAccessorI>& shared, int c) {
    const int g = c / 2;
    const int rows = accessor.pixelRows;
    const IMobileScanData& scan = *accessor.scan;
    const LineExtractionParams params = LineExtractionParams::scanColumns();
    Result local(shared);
    // Nonzero marks pixel rows already covered by a line of a coarser level. Finer levels skip
    // them, so they search only what is left.
    std::vector<int> mask(static_cast<std::size_t>(rows), 0);
    int level = 0;
    // A start step of 8 gives steps 8, 4, 2, 1 as levels 0 to 3; halving 1 gives 0 and ends the
    // loop.
    for (int step = accessor.startRowStep; step >= 1; step /= 2, ++level) {
        std::vector<int> sampleRows;
        std::vector<Eigen::Vector3f> a, b;
        for (int r = 0; r < rows / step; ++r) {
            const int row = r * step;
            if (mask[static_cast<std::size_t>(row)] != 0) continue;
            // Skipped rows make the point lists shorter than the row range, so sampleRows records
            // which sample each list index came from. Both columns are appended together, so one
            // index means the same row in a and b.
            sampleRows.push_back(r);
            a.push_back(accessor.getPoint(row, c));
            b.push_back(accessor.getPoint(row, c + 1));
        }
        const std::vector<ExtractedLine> linesA = extractLines(a, params);
        const std::vector<ExtractedLine> linesB = extractLines(b, params);
        for (const ExtractedLine& la : linesA) {
            for (const ExtractedLine& lb : linesB) {
                const int f = std::max(la.first, lb.first);
                const int l = std::min(la.last, lb.last);
                // Only the stretch common to both columns is used: samples 5 to 40 and 12 to 50
                // give 12 to 40. At least 11 common samples are required, which also drops
                // segments that do not overlap, where l - f is negative.
                if (l - f < 10) continue;
                const int firstRow = step * sampleRows[static_cast<std::size_t>(f)];
                const int lastRow = step * sampleRows[static_cast<std::size_t>(l)];
                // A rejected pair leaves the mask unset, so a finer level can still examine these
                // rows.
                if (darkAround(scan, c, firstRow, lastRow, rows) || darkAround(scan, c + 1, firstRow, lastRow, rows))
                    continue;
                double deviation = 0.0;
                // A single line does not determine a plane, so the points of both columns are
                // fitted together to get the surface normal. The fit's deviation is stored as the
                // line's normal uncertainty.
                const Ux::LSFitPlane::PlaneParam plane =
                    fitLinePlane({widened(a, f, l), widened(b, f, l)}, 4, deviation);
                // Pixel rows are passed as grid rows, which holds only while kRowStep is 1.
                local.addLine({g, firstRow}, {g, lastRow}, packNormal16(plane.normal), static_cast<float>(deviation),
                              level);
                // Rows between the samples are marked too, while lastRow itself stays free. The
                // mask is read only when a level collects its samples, so it does not affect other
                // pairs of the same level.
                std::fill(mask.begin() + firstRow, mask.begin() + lastRow, step);
            }
        }
    }
    auto it = local.lines.find(g);
    return it == local.lines.end() ? std::vector<Result::Line>() : std::move(it->second);
}

}  // namespace

void Result::addLine(const Cell& from, const Cell& to, std::uint16_t packedNormal, float normalUncertainty, int level) {
    if (!accessor) AMBULA_THROW("Result has no point accessor.");
    const Cell step = accessor->pixelStep();
    // The last pixel is inclusive and covers the full cell: with a pixel step of {2, 1}, grid cell
    // (3, 48) starts at pixel (6, 48) and ends at (7, 48).
    const Cell last = accessor->gridToPixel(to);
    lines[from.x].push_back(Line{from,
                                 to,
                                 accessor->gridToPixel(from),
                                 {last.x + step.x - 1, last.y + step.y - 1},
                                 packedNormal,
                                 normalUncertainty,
                                 level});
}

Result Result::fromLines(const std::vector<Line>& lines, const IMobileScanData* scan, Device device) {
    Result result(createPointAccessor(scan, device));
    const PointAccessorI& a = *result.accessor;
    const auto inGrid = [&a](const Cell& cell) {
        return cell.x >= 0 && cell.x < a.gridColumns && cell.y >= 0 && cell.y < a.gridRows;
    };
    for (const Line& line : lines) {
        // Only the grid cells are checked; pixels, normal and level are taken over as given.
        // Columns without lines get no map entry here.
        if (!inGrid(line.from) || !inGrid(line.to)) AMBULA_THROW("Line lies outside the detection grid.");
    }
    for (const Line& line : lines) result.lines[line.from.x].push_back(line);
    return result;
}

const std::vector<Result::Line>& Result::getLines(int column) const { return checkedAt(lines, column); }

std::shared_ptr<PointAccessorI> createPointAccessor(const IMobileScanData* scan, Device device) {
    switch (device) {
        case Device::Quibo:
            return makeScanAccessor(scan);
        case Device::Hokuyo:
            return makeLineLidarAccessor(scan);
        default:
            break;
    }
    Kv_1_1::String message("Unknown device: ");
    message << static_cast<int>(device);
    AMBULA_THROW(message);
}

Result detectLines(const ProfileMap& profiles) {
    Result result(std::make_shared<HokPointAccessor>(profiles));
    const PointAccessorI& accessor = *result.accessor;
    const int columns = accessor.pixelColumns;
    const int rows = accessor.pixelRows;
    for (int c = 0; c < columns; ++c) result.lines[c];
    const LineExtractionParams params = LineExtractionParams::lineLidarProfiles();
    Ux::Ambula::parallelFor(0, columns, [&](int c) {
        std::vector<Eigen::Vector3f> points;
        points.reserve(static_cast<std::size_t>(rows));
        // Rows missing from a short profile are filled with zero points, so a list index equals
        // the grid row and line.first and line.last need no translation.
        for (int i = 0; i < rows; ++i) points.push_back(accessor.getPoint(i, c));
        for (const ExtractedLine& line : extractLines(std::move(points), params)) {
            const Eigen::Vector3d p1 = line.origin + line.tMin * line.direction;
            const Eigen::Vector3d p2 = line.origin + line.tMax * line.direction;
            // The first product is normal to the plane through the origin and the line; the second
            // turns it perpendicular to the line within that plane, towards the origin. With ends
            // (2, -1, 0) and (2, 1, 0) and direction (0, 1, 0), it gives (0, 0, 4), then (-4, 0,
            // 0), normalised to (-1, 0, 0). A line through the origin gives zero, which is not
            // divided and packs to code 0, read back as (0, 0, 1).
            Eigen::Vector3d n = p1.cross(p2).cross(line.direction);
            if (n.squaredNorm() > 0.0) n /= n.norm();
            // Each body appends only to its own, pre-created entry.
            result.addLine({c, line.first}, {c, line.last}, packNormal16(n), 0.0f, 0);
        }
    });
    return result;
}

Result detectLines(const IMobileScanData* scan) {
    const std::shared_ptr<ScanPointAccessor> accessor = makeScanAccessor(scan);
    Result result(accessor);
    const int columns = accessor->pixelColumns;
    for (int c = 0; c < columns; ++c) result.lines[c / 2];
    const int profileColumns = scan->getColumnCount();
    // Only complete pairs are searched: with an odd column count the last entry stays empty.
    const int pairs = columns / 2;
    Ux::Ambula::parallelFor(0, pairs, [&](int g) {
        std::vector<Result::Line> found = detectInColumnPair(*accessor, result.accessor, 2 * g);
        if (found.empty()) return;
        const bool ascending = g > profileColumns / 2;
        // Lines arrive coarsest level first, and the stable sort keeps that order among lines
        // starting on the same row.
        std::stable_sort(found.begin(), found.end(), [ascending](const Result::Line& x, const Result::Line& y) {
            return ascending ? x.firstPixel.y < y.firstPixel.y : x.firstPixel.y > y.firstPixel.y;
        });
        // The entry already exists and belongs to this body alone, so the swap needs no lock and
        // copies no lines.
        checkedAt(result.lines, g).swap(found);
    });
    return result;
}

}  // namespace Ux::Ambula::LinesDetection

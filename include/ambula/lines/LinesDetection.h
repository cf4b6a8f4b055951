#pragma once
// Line detection: straight segments in the line-LIDAR profiles and in the column pairs of
// a scan, each with the normal of its plane in the 16-bit code of Normal16.h.
//
// Both sources are seen through a point accessor: a point and a time per source pixel,
// and the mapping between the detection grid and the source's pixels. Pixels and grid
// cells are (x, y) = (column, row); a grid column is a profile (line LIDAR) or a pair of
// neighbouring scan columns, an even one and the odd one right of it (scanner).
//
// A Result holds the accessor of its source (fixed, shared by copies) and the lines by
// grid column. The detectors create an entry, possibly empty, for every grid column before
// they search, and fill the entries in parallel, each body its own entry, so the map is
// never restructured during a search. The same input gives the same result whatever the
// number of threads.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "data/Device.h"
#include "data/IMobileScanData.h"
#include "kv/Vec.h"
#include "mapping/RangefinderData.h"

namespace Ux::Ambula::LinesDetection {

using Cell = Kv_1_1::SVec2d<int>;

// The view of one source. Immutable after construction; every operation is const, free of
// side effects and safe from many threads. getPoint and getPointTime take the row first.
class PointAccessorI {
public:
    virtual ~PointAccessorI() = default;
    PointAccessorI(const PointAccessorI&) = delete;
    PointAccessorI& operator=(const PointAccessorI&) = delete;

    // The integer time of a source pixel; false when it has none.
    virtual bool getPointTime(int row, int column, long long& time) const = 0;
    // The point of a source pixel in the source's own frame; (0, 0, 0) where there is none
    // or it is not finite.
    virtual Eigen::Vector3f getPoint(int row, int column) const = 0;
    virtual Cell gridToPixel(const Cell& cell) const = 0;
    virtual Cell pixelToGrid(const Cell& pixel) const = 0;
    // The size of one grid cell in pixels.
    virtual Cell pixelStep() const = 0;

    const std::int32_t pixelRows;
    const std::int32_t pixelColumns;
    const std::int32_t gridRows;
    const std::int32_t gridColumns;

protected:
    PointAccessorI(std::int32_t pixelRows_, std::int32_t pixelColumns_, std::int32_t gridRows_,
                   std::int32_t gridColumns_)
        : pixelRows(pixelRows_), pixelColumns(pixelColumns_), gridRows(gridRows_), gridColumns(gridColumns_) {}
};

class Result {
public:
    // One detected line (a plain value).
    struct Line {
        Cell from;        // grid cell of the first point; from.x is the key it is stored under
        Cell to;          // grid cell of the last point
        Cell firstPixel;  // gridToPixel(from)
        Cell lastPixel;   // gridToPixel(to) + pixelStep() - (1, 1)
        std::uint16_t packedNormal = 0;
        float normalUncertainty = 0.0f;  // scanner: plane-fit deviation, radians; line LIDAR: 0
        std::int32_t level = 0;          // scanner: row-step level (0 coarsest); line LIDAR: 0
    };

    // No accessor, no lines.
    Result() = default;
    explicit Result(std::shared_ptr<const PointAccessorI> accessor_) : accessor(std::move(accessor_)) {}
    // Shares the accessor and copies the lines.
    Result(const Result&) = default;
    // Shares the accessor (the source keeps it) and takes over the lines.
    Result(Result&& other) noexcept : accessor(other.accessor), lines(std::move(other.lines)) { other.lines.clear(); }
    // The accessor is fixed: no assignment.
    Result& operator=(const Result&) = delete;
    Result& operator=(Result&&) = delete;

    // Appends a line to lines[from.x] (creating the entry), its pixel box computed through
    // the accessor. Throws Ux::InternalErrorException without an accessor.
    void addLine(const Cell& from, const Cell& to, std::uint16_t packedNormal, float normalUncertainty, int level);

    // A result over createPointAccessor(scan, device) holding the given lines unchanged, in
    // the given order. Lines whose cells lie outside the grid are refused
    // (Ux::InternalErrorException) before anything is appended.
    static Result fromLines(const std::vector<Line>& lines, const IMobileScanData* scan, Device device);

    // The lines of one grid column; std::out_of_range for a column without an entry.
    const std::vector<Line>& getLines(int column) const;

    const std::shared_ptr<const PointAccessorI> accessor;
    std::map<int, std::vector<Line>> lines;
};

// The accessor of a scan's pixels (Device::Quibo) or of the first line-LIDAR sensor of the
// scan's sensor data (Device::Hokuyo). Throws Ux::InternalErrorException for a null scan,
// a scan without point data, sensor data without line-LIDAR profiles, and any other
// device ("Unknown device: " and its number).
std::shared_ptr<PointAccessorI> createPointAccessor(const IMobileScanData* scan, Device device);

// Lines in every profile (one grid column per profile, in time order), with the normal of
// the plane through the line and the sensor origin, pointing from the line towards the
// origin. Throws "Empty data provided." for an empty map.
Result detectLines(const std::map<long long, std::shared_ptr<const mapping::RangefinderData>>& profiles);

// Lines in the column pairs of a scan, searched at the row steps startRowStep, /2, ... 1
// (level 0, 1, ...), each with the normal of the least-squares plane through both
// columns' points, facing the scanner, and the plane-fit deviation. A line is stored only
// when both columns hold a line over at least 11 common samples and the pixels in the 20
// rows before and after it are not mostly dark. The scan must outlive the result.
Result detectLines(const IMobileScanData* scan);

}  // namespace Ux::Ambula::LinesDetection

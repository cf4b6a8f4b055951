/*
 * Separates the points close to the scanner from the rest of a mobile scan, using a voxel grid
 * built from recorded points and a line test per column. LocalScanPointsFilterBuilder counts hits
 * and passing rays per voxel in addPoint, and build turns these counts into the grid of a filter.
 * getLocalPoints cuts the scan into strips, marks pixels that lie in the grid or within a
 * distance, then lets run2DAnalysis refine each mask. write and read store a filter as a length
 * followed by a MessagePack map. addPoint may run on several threads, but build has to come after
 * the last call.
 */
#include "ambula/scananalysis/LocalScanPointsFilter.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "ScanAccess.h"
#include "ScanAnalysisOptions.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/foundation/StatisticVal.h"
#include "ux/Models.h"

namespace Ux::Ambula {

namespace {

constexpr const wchar_t* FILE_NAME = L"LocalScanPointsFilter";
constexpr const wchar_t* GET_LOCAL_POINTS = L"Ux::Ambula::LocalScanPointsFilter::getLocalPoints";

// An all-zero position stands for a pixel without a point. The loops over scan pixels skip it, so
// it is not marked as local and enters neither a profile nor a height statistic. The comparison is
// exact: a point merely close to the origin is kept.
bool isZero(const Kv_1_1::Vec3d<float>& p) { return p.x == 0.0f && p.y == 0.0f && p.z == 0.0f; }
Eigen::Vector3f toEigen(const Kv_1_1::Vec3d<float>& p) { return Eigen::Vector3f(p.x, p.y, p.z); }

// ---- the MessagePack writer: the forms the file wants, shortest integers, float64 numbers

class PackWriter {
public:
    std::vector<std::uint8_t> bytes;

    // Writes only the head. The caller must follow it with exactly n key and value pairs, or a
    // reader takes later bytes for the wrong elements.
    void mapHeader(std::size_t n) { arrayLike(n, 0x80, 0xde, 0xdf); }
    void arrayHeader(std::size_t n) { arrayLike(n, 0x90, 0xdc, 0xdd); }
    void string(const char* s) {
        const std::size_t n = std::char_traits<char>::length(s);  // the keys are short: fixstr
        // The length sits in the low five bits of this byte, so a text may have at most 31 bytes.
        // For "boxsize" the length is 7 and the byte is 0xa7.
        bytes.push_back(static_cast<std::uint8_t>(0xa0 | n));
        bytes.insert(bytes.end(), s, s + n);
    }
    // The bits are copied unchanged, so a number comes back exactly as it was written, and then go
    // out with the most significant byte first, as MessagePack requires.
    void float64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        bytes.push_back(0xcb);
        bigEndian(bits, 8);
    }
    // Tries the ranges from narrow to wide and takes the first that holds the value. So 200
    // becomes cc c8, -5 becomes the single byte fb, and -200, which is below the one-byte range,
    // becomes d1 ff 38.
    void integer(long long v) {
        if (v >= 0) {
            const auto u = static_cast<unsigned long long>(v);
            if (u <= 0x7f) {
                bytes.push_back(static_cast<std::uint8_t>(u));
            } else if (u <= 0xff) {
                bytes.push_back(0xcc);
                bigEndian(u, 1);
            } else if (u <= 0xffff) {
                bytes.push_back(0xcd);
                bigEndian(u, 2);
            } else if (u <= 0xffffffffull) {
                bytes.push_back(0xce);
                bigEndian(u, 4);
            } else {
                bytes.push_back(0xcf);
                bigEndian(u, 8);
            }
        } else if (v >= -32) {
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(v)));
        } else if (v >= INT8_MIN) {
            bytes.push_back(0xd0);
            // The cast to unsigned keeps the two's complement pattern, and its low bytes are the
            // same value in the narrower type.
            bigEndian(static_cast<std::uint64_t>(v), 1);
        } else if (v >= INT16_MIN) {
            bytes.push_back(0xd1);
            bigEndian(static_cast<std::uint64_t>(v), 2);
        } else if (v >= INT32_MIN) {
            bytes.push_back(0xd2);
            bigEndian(static_cast<std::uint64_t>(v), 4);
        } else {
            bytes.push_back(0xd3);
            bigEndian(static_cast<std::uint64_t>(v), 8);
        }
    }

private:
    // Emits the low n bytes of v, highest first. Anything above them is dropped, so the caller
    // must pick n wide enough: v = 300 with n = 2 gives 01 2c.
    void bigEndian(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // Maps and arrays share this scheme and differ only in the three type bytes. Up to 15 elements
    // the count is packed into the head itself: an array of 3 gives 93, an array of 20 gives dc 00
    // 14.
    void arrayLike(std::size_t n, std::uint8_t fixed, std::uint8_t form16, std::uint8_t form32) {
        if (n <= 15) {
            bytes.push_back(static_cast<std::uint8_t>(fixed | n));
        } else if (n <= 0xffff) {
            bytes.push_back(form16);
            bigEndian(n, 2);
        } else {
            bytes.push_back(form32);
            bigEndian(n, 4);
        }
    }
};

[[noreturn]] void malformed(const char* what) { throw std::runtime_error(what); }

}  // namespace

// ============================================================== the filter

LocalScanPointsFilter::LocalScanPointsFilter(const Grid& grid_, const TrafoT<double>& trafo)
    : grid(grid_), trafoToGrid(trafo.cast<float>()) {
    // Set whatever flag the converted transform carries, as the filter uses the transform for each
    // lookup.
    trafoToGrid.valid = true;
}

// Moves the point into the frame of the grid before the lookup. The zero test must come first: a
// missing point would otherwise be moved to the translation of the transform and could land in an
// occupied voxel.
bool LocalScanPointsFilter::isPointLocal(const Kv_1_1::Vec3d<float>& p) const {
    if (isZero(p)) return false;
    const Eigen::Vector3f q = trafoToGrid * toEigen(p);
    return grid.contains(q);
}

std::vector<LocalScanPointsFilter::SubImage> LocalScanPointsFilter::getLocalPoints(const IMobileScanData* scan) const {
    if (scan == nullptr) throwInternalError(L"No scan to filter.", GET_LOCAL_POINTS, "LocalScanPointsFilter", __LINE__);
    const ScanAccessHandle access = scan->tryAcquireAccess();
    // The handle stays alive until the function returns, so the reads in the loops and in
    // run2DAnalysis all happen while access is held.
    if (!access) throw IOCodeException(GET_LOCAL_POINTS, FILE_NAME, 35, 184, Kv_1_1::String());
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data =
        requirePointData(*scan, GET_LOCAL_POINTS, "LocalScanPointsFilter", __LINE__);
    const int R = data->getRowCount();
    const int C = data->getColumnCount();
    const double dMax = readOption(Options::LocalScanPointsFilter_MaxLocalDistance);

    std::vector<SubImage> strips;
    // The last strip takes the remaining columns. With a strip width of 100 and 250 columns the
    // strips start at 0, 100 and 200, and the last is 50 wide. A scan without columns yields no
    // strip.
    for (int first = 0; first < C; first += STRIP_COLUMNS) {
        SubImage strip;
        strip.firstCol = first;
        strip.mask = cv::Mat::zeros(R, std::min(STRIP_COLUMNS, C - first), CV_8UC1);
        strips.push_back(std::move(strip));
    }
    for (SubImage& strip : strips) {
        // Each worker owns one column of the mask, so the writes need no lock. Mask columns count
        // from 0 within the strip, scan columns are offset by firstCol.
        Ux::Ambula::parallelFor(0, strip.mask.cols, [&](int c) {
            const int column = strip.firstCol + c;
            for (int r = 0; r < R; ++r) {
                const Kv_1_1::Vec3d<float> p = scan->getLocalPoint(r, column).position;
                if (isZero(p)) continue;
                // Either test is enough to mark the pixel. The negated comparison also accepts a
                // distance that is not a number.
                if (isPointLocal(p) || !(scan->getDistance(r, column) > dMax)) strip.mask.at<std::uint8_t>(r, c) = 255;
            }
        });
        // An OpenCV failure is logged and costs only this strip its refinement. The strip stays in
        // the result with the marks it had when the exception was thrown, and the next strip goes
        // on.
        try {
            if (!run2DAnalysis(strip, scan)) {
                Ux::Models::instance()->appendLogMsgExt(L"Error running 2d analysis of local scan points filter.", 3,
                                                        FILE_NAME, 81, GET_LOCAL_POINTS);
            }
        } catch (const cv::Exception& e) {
            Ux::Models::instance()->appendLogMsgExt(Kv_1_1::String(e.what()), 1, FILE_NAME, 86, GET_LOCAL_POINTS);
        }
    }
    return strips;
}

// Extends the marks of one strip downwards, column by column. Below the lowest marked pixel it
// expects a mostly straight profile, fits a line to it and marks the points that stray from the
// line. It needs the first marks from getLocalPoints: a column with few of them is left as it is.
bool LocalScanPointsFilter::run2DAnalysis(SubImage& strip, const IMobileScanData* scan) const {
    const double tLine = readOption(Options::LocalScanPointsFilter_DistanceToLineThreshold);
    const double dMax = readOption(Options::LocalScanPointsFilter_MaxLocalDistanceOfAnalysis);
    // Bin width of the angle histogram, 0.1 degree in radians to match the result of acos.
    constexpr float BIN = 0.0017453292f;
    cv::Mat& mask = strip.mask;
    const int R = mask.rows;

    Ux::Ambula::parallelFor(0, mask.cols, [&](int c) {
        const int column = strip.firstCol + c;
        const auto near = [&](const Kv_1_1::Vec3d<float>& p) { return !(toEigen(p).norm() > dMax); };
        // 1. Count the marked near pixels below the scanner.
        int count = 0;
        // Row R - 1 is the bottom of the scan. The walk upwards ends at the first near point above
        // scanner height, so marks further up do not count. Missing and far points are passed over
        // without ending it.
        for (int r = R - 1; r >= 0; --r) {
            const Kv_1_1::Vec3d<float> p = scan->getLocalPoint(r, column).position;
            if (isZero(p) || !near(p)) continue;
            if (p.z > 0.0f) break;
            if (mask.at<std::uint8_t>(r, c) != 0) ++count;
        }
        // With fewer than 10 such marks the column keeps its mask unchanged.
        if (count < 10) return;
        // 2. The profile from the bottom row up to the first marked pixel.
        std::vector<Eigen::Vector3f> points;
        std::vector<int> rows;
        // The mask is tested before the point, so a marked pixel ends the profile even when its
        // point is far away. All collected rows are therefore unmarked so far, and points and rows
        // stay parallel: rows[k] is the row of points[k].
        for (int r = R - 1; r >= 0; --r) {
            if (mask.at<std::uint8_t>(r, c) != 0) break;
            const Kv_1_1::Vec3d<float> p = scan->getLocalPoint(r, column).position;
            if (isZero(p) || !near(p)) continue;
            if (p.z > 0.0f) break;
            points.push_back(toEigen(p));
            rows.push_back(r);
        }
        // Fallback when there are too few points to judge a line: the whole profile counts as
        // local.
        const auto markAll = [&] {
            for (int r : rows) mask.at<std::uint8_t>(r, c) = 255;
        };
        const std::size_t n = points.size();
        if (n < 3) {
            markAll();
            return;
        }
        // 4-5. Inclinations against the vertical and their 0.3 and 0.7 quantiles.
        std::vector<float> alpha(n - 1);
        Ux::StatisticValLimitsSetRounded<float> histogram(0, 0, 0, 0, BIN);
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const Eigen::Vector3f d = points[k + 1] - points[k];
            // Two identical points give a zero vector. The length 1 avoids a division by zero, and
            // the segment then gets the angle of a horizontal one, acos(0).
            const float length = d.squaredNorm() > 0.0f ? d.norm() : 1.0f;
            // Rounding can put |dz| / |d| just above 1: clamp before acosf.
            alpha[k] = std::acos(std::clamp(std::abs(d.z()) / length, 0.0f, 1.0f));
            histogram.add(alpha[k]);
        }
        // The quantiles cut off the flattest and steepest segments, so that single jumps in the
        // profile do not steer the line fit.
        const float low = histogram.getQuantile(0.3);
        const float high = histogram.getQuantile(0.7);
        // 6. The first points of the segments of typical inclination.
        std::vector<cv::Point3f> selected;
        // The range is half open. If both quantiles coincide, as on a profile of constant slope,
        // nothing is selected and the column takes the fallback below.
        for (std::size_t k = 0; k + 1 < n; ++k)
            if (low <= alpha[k] && alpha[k] < high) selected.emplace_back(points[k].x(), points[k].y(), points[k].z());
        if (selected.size() < 3) {
            markAll();
            return;
        }
        // 8-9. The line, and the points off it.
        cv::Vec6f line;
        // fitLine returns a unit direction in the first three values and a point on the line in
        // the last three. The projection in the loop below relies on that unit length.
        cv::fitLine(selected, line, cv::DIST_HUBER, 0, 0.01, 0.01);
        const Eigen::Vector3f v(line[0], line[1], line[2]);
        const Eigen::Vector3f o(line[3], line[4], line[5]);
        for (std::size_t k = 0; k < n; ++k) {
            const Eigen::Vector3f d = points[k] - o;
            // Subtracting the part of d along v leaves the perpendicular offset. With v = (1, 0,
            // 0) and d = (3, 0, 0.2) the offset is 0.2. The test runs over all profile points, not
            // just the ones chosen for the fit.
            if ((d - d.dot(v) * v).norm() > tLine) mask.at<std::uint8_t>(rows[k], c) = 255;
        }
    });
    // The empty kernel means 3 x 3, so two passes grow each mark by two pixels on every side. This
    // joins marks with small gaps before the contours are taken. It works inside one strip and
    // does not reach into the neighbouring one.
    cv::dilate(mask, mask, cv::Mat(), cv::Point(-1, -1), 2, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    std::vector<std::vector<cv::Point>> contours;
    cv::Mat copy = mask.clone();
    cv::findContours(copy, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    // Filling the outer contours closes holes, so unmarked pixels enclosed by marks become marked
    // too.
    cv::drawContours(mask, contours, -1, cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(), INT_MAX, cv::Point());
    return true;
}

// ============================================================== file

std::vector<std::uint8_t> LocalScanPointsFilter::encode() const {
    PackWriter w;
    // The count must match the keys written below: boxsize, origin, trafoToGrid, x, y and z.
    w.mapHeader(6);
    w.string("boxsize");
    w.float64(grid.voxelSize);
    w.string("origin");
    w.arrayHeader(3);
    for (int i = 0; i < 3; ++i) w.float64(static_cast<double>(grid.origin[i]));
    w.string("trafoToGrid");
    w.arrayHeader(7);
    const Eigen::Vector3f& t = trafoToGrid.translation;
    const Eigen::Quaternionf& q = trafoToGrid.rotation;
    // Translation first, then the quaternion with w in front. read takes the seven numbers by
    // position, so both sides must change together.
    for (float v : {t.x(), t.y(), t.z(), q.w(), q.x(), q.y(), q.z()}) w.float64(static_cast<double>(v));
    // Entry i of the three arrays together forms one voxel key. This holds because each pass walks
    // the same unchanged map in the same order. The stored map values are not written; read sets
    // each to 1.
    for (int axis = 0; axis < 3; ++axis) {
        w.string(axis == 0 ? "x" : (axis == 1 ? "y" : "z"));
        w.arrayHeader(grid.voxels.size());
        for (const auto& entry : grid.voxels) w.integer(entry.first[static_cast<std::size_t>(axis)]);
    }
    return w.bytes;
}

// Puts the document length in front as eight bytes, lowest first, so that read knows where the
// document ends in a longer stream. A length of 300 is written as 2c 01 followed by six zero
// bytes.
bool LocalScanPointsFilter::write(std::ostream& out) const {
    if (!out.good()) return false;
    const std::vector<std::uint8_t> document = encode();
    std::array<char, 8> length{};
    const std::uint64_t n = document.size();
    for (int i = 0; i < 8; ++i) length[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    out.write(length.data(), 8);
    out.write(reinterpret_cast<const char*>(document.data()), static_cast<std::streamsize>(document.size()));
    return out.good();
}

// Returns null when the stream ends early or an entry is missing or unusable; the latter is also
// logged when it surfaces as an exception. The stream is left behind the document on success.
std::unique_ptr<LocalScanPointsFilter> LocalScanPointsFilter::read(std::istream& in) {
    if (!in.good()) return nullptr;
    std::array<unsigned char, 8> length{};
    if (!in.read(reinterpret_cast<char*>(length.data()), 8)) return nullptr;
    std::uint64_t n = 0;
    // Rebuilds the number from the highest byte down, the reverse of the order in write.
    for (int i = 7; i >= 0; --i) n = (n << 8) | length[static_cast<std::size_t>(i)];
    // The length comes from the file: read in bounded chunks and give up as soon as the
    // stream ends short, so memory never exceeds what the stream delivered plus one chunk.
    constexpr std::size_t CHUNK = 1 << 16;
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < n) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, n - bytes.size()));
        const std::size_t at = bytes.size();
        bytes.resize(at + want);
        in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(want));
        if (static_cast<std::size_t>(in.gcount()) != want) return nullptr;
    }
    // This stands before the try block, so bytes that are not valid MessagePack, including an
    // empty document or trailing bytes, throw to the caller instead of giving null.
    const nlohmann::json document = nlohmann::json::from_msgpack(bytes, true, true);
    try {
        const double boxsize = document.at("boxsize").get<double>();
        const std::vector<float> origin = document.at("origin").get<std::vector<float>>();
        const std::vector<long long> x = document.at("x").get<std::vector<long long>>();
        const std::vector<long long> y = document.at("y").get<std::vector<long long>>();
        const std::vector<long long> z = document.at("z").get<std::vector<long long>>();
        if (origin.size() < 3) return nullptr;
        // The three arrays are read in parallel below, so unequal lengths would pair wrong
        // coordinates or run past an end.
        if (x.size() != y.size() || x.size() != z.size()) return nullptr;
        if (!document.contains("trafoToGrid")) return nullptr;
        const std::vector<double> t = document.at("trafoToGrid").get<std::vector<double>>();
        if (t.size() != 7) return nullptr;
        // Values the filter cannot hold: malformed entries like the others, with a log line.
        if (!std::isfinite(boxsize)) malformed("\"boxsize\" is not a finite number.");
        for (int i = 0; i < 3; ++i)
            if (!std::isfinite(origin[static_cast<std::size_t>(i)]))
                malformed("\"origin\" holds a number that is not finite.");
        for (double v : t)
            if (!std::isfinite(v)) malformed("\"trafoToGrid\" holds a number that is not finite.");
        const Eigen::Quaterniond q(t[3], t[4], t[5], t[6]);
        // A zero quaternion cannot be normalized to a rotation. The negated test also catches a
        // norm that is not a number.
        if (!(q.norm() > 0.0)) malformed("\"trafoToGrid\" has a zero rotation quaternion.");
        Grid grid(Eigen::Vector3f(origin[0], origin[1], origin[2]), boxsize);
        // The file holds 64-bit integers, the grid int keys. Without the check a large key would
        // wrap and mark an unrelated voxel.
        const auto key = [](long long v) {
            if (v < INT_MIN || v > INT_MAX) malformed("A voxel key lies outside the integer range.");
            return static_cast<int>(v);
        };
        for (std::size_t i = 0; i < x.size(); ++i) grid.voxels[Kv_1_1::Vec3d<int>(key(x[i]), key(y[i]), key(z[i]))] = 1;
        TrafoT<double> trafo(Eigen::Vector3d(t[0], t[1], t[2]), q.normalized(), true);
        return std::make_unique<LocalScanPointsFilter>(grid, trafo);
    } catch (const std::exception& e) {
        Ux::Models::instance()->appendLogMsgExt(Kv_1_1::String(e.what()), 1, FILE_NAME, 337,
                                                L"Ux::Ambula::LocalScanPointsFilter::read");
        return nullptr;
    }
}

// ============================================================== the builder

LocalScanPointsFilterBuilder::LocalScanPointsFilterBuilder(double voxelSize, const Eigen::AlignedBox<float, 3>& bounds_)
    : hitGrid(Eigen::Vector3f::Zero(), voxelSize), passGrid(Eigen::Vector3f::Zero(), voxelSize), bounds(bounds_) {}

// A point inside the box counts as a hit in its own voxel; the voxels in front of it get no count.
// A point outside the box means the ray passed through, so the voxels from the origin to the edge
// of the box are counted as passed.
void LocalScanPointsFilterBuilder::addPoint(const Kv_1_1::Vec3d<float>& point) {
    const Eigen::Vector3f p = toEigen(point);
    // A non-finite point would walk voxels along a NaN segment.
    if (!p.allFinite()) return;
    // Points arrive from several threads at once: the concurrent map makes the insertion
    // safe, the count itself is incremented atomically (the mapped value never moves).
    if (bounds.contains(p)) {
        __atomic_fetch_add(&hitGrid.voxels[hitGrid.voxelKey(p)], 1u, __ATOMIC_RELAXED);
        return;
    }
    // With the origin inside the box, no part of the box is farther away than its diagonal, so a
    // ray cut to this length still leaves it. This keeps the walk short for distant points.
    const float L = bounds.diagonal().norm();
    const Eigen::Vector3f e = (p.squaredNorm() > 0.0f ? Eigen::Vector3f(p / p.norm()) : p) * L;
    const double size = passGrid.voxelSize;
    const Eigen::Vector3f origin = passGrid.origin;
    traverseVoxels(Eigen::Vector3f::Zero(), e, origin, size, [&](const Kv_1_1::Vec3d<int>& k) {
        const Eigen::Vector3f centre((k.x + 0.5) * size + origin.x(), (k.y + 0.5) * size + origin.y(),
                                     (k.z + 0.5) * size + origin.z());
        // Voxels whose centre lies outside the box are refused and not counted.
        if (!bounds.contains(centre)) return false;
        __atomic_fetch_add(&passGrid.voxels[k], 1u, __ATOMIC_RELAXED);
        return true;
    });
}

// Keeps voxels hit often in relation to the rays that passed them. The counts are read without
// atomics, so no addPoint may still be running.
LocalScanPointsFilter LocalScanPointsFilterBuilder::build(const TrafoT<double>& trafo) {
    LocalScanPointsFilter::Grid grid(hitGrid.origin, hitGrid.voxelSize);
    for (const auto& [k, hits] : hitGrid.voxels) {
        const double h = hits;
        // Both grids have the same origin and voxel size, so k names the same cell in each. A
        // missing entry is created with 0; this is allowed because the loop runs over the other
        // map.
        const double s = passGrid.voxels[k];
        // h is at least 1, so the division is defined. With 6 hits and 2 passes the ratio is 0.75.
        // The negated test skips a voxel exactly at the limit.
        if (!(h / (h + s) > readOption(Options::LocalScanPointsFilterPopulationRatio))) continue;
        // The voxel and its 26 neighbours are filled, which leaves a margin of one voxel around
        // each kept hit.
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) grid.voxels[Kv_1_1::Vec3d<int>(k.x + dx, k.y + dy, k.z + dz)] = 1;
        // Also fills the voxels on the line from the origin cell to k, so points between the
        // scanner and the hit count as local. The walk is done in key units, hence the size 1.
        traverseVoxels(Kv_1_1::Vec3d<int>(0, 0, 0), k, Kv_1_1::Vec3d<int>(0, 0, 0), 1.0,
                       [&](const Kv_1_1::Vec3d<int>& v) {
                           grid.voxels[v] = 1;
                           return true;
                       });
    }
    return LocalScanPointsFilter(grid, trafo);
}

namespace {
// |z| of the local points of the given rows of every column, as a statistic with the
// second limit fractions at 0.2.
Ux::StatisticValLimitsSet<double> heights(const IMobileScanData* scan, int firstRow, int endRow) {
    Ux::StatisticValLimitsSet<double> s;
    // The fractions have to be set before calculate, which runs once all heights are added.
    s.lowFraction2 = 0.2;
    s.highFraction2 = 0.2;
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data = requirePointData(
        *scan, L"Ux::Ambula::LocalScanPointsFilterBuilder::determineDistance", "LocalScanPointsFilter", __LINE__);
    const int R = data->getRowCount();
    const int C = data->getColumnCount();
    // Only the scan's own rows, also when more rows are asked for than it has.
    firstRow = std::max(0, firstRow);
    endRow = std::min(R, endRow);
    for (int c = 0; c < C; ++c)
        for (int r = firstRow; r < endRow; ++r) {
            const Kv_1_1::Vec3d<float> p = scan->getLocalPoint(r, c).position;
            if (isZero(p)) continue;
            s.add(std::abs(static_cast<double>(p.z)));
        }
    s.calculate();
    return s;
}
}  // namespace

// Uses the first n rows, the top of the scan. Without a single point the result is 0, otherwise it
// is the lower limit of the heights, at most 2.
double LocalScanPointsFilterBuilder::determineDistanceToCeiling(const IMobileScanData* scan) {
    const ScanAccessHandle access = scan->acquireAccess();
    const int n = readOption(Options::NumRowsForCeilingDistance);
    const Ux::StatisticValLimitsSet<double> s = heights(scan, 0, n);
    return s.count == 0 ? 0.0 : std::min(s.lowLimit2, 2.0);
}

double LocalScanPointsFilterBuilder::determineDistanceToFloor(const IMobileScanData* scan) {
    const ScanAccessHandle access = scan->acquireAccess();
    const int n = readOption(Options::NumRowsForFloorDistance);
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data =
        requirePointData(*scan, L"Ux::Ambula::LocalScanPointsFilterBuilder::determineDistanceToFloor",
                         "LocalScanPointsFilter", __LINE__);
    const int R = data->getRowCount();
    // The last n rows. If n exceeds R the start is negative and heights raises it to 0: 50 rows
    // with n = 80 start at -30 and end up using all 50.
    const Ux::StatisticValLimitsSet<double> s = heights(scan, R - n, R);
    return s.count == 0 ? 0.0 : std::max(s.highLimit2, -2.0);
}

}  // namespace Ux::Ambula

/*
 * Finds which pixels of a scan look towards a 3D point. The constructor gives the scan's columns a
 * frame whose first two axes lie in the plane of the column's rays, and measures a table of row
 * angles in the frame of column 0. A query moves the point into the frames of neighbouring
 * columns, keeps the pairs whose planes it lies between, and turns its in-plane angle into a row
 * by binary search in that table. A second class holds one such lookup per scan pointer.
 */
#include "ambula/scananalysis/PixelRayLookup.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <Eigen/Geometry>

#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/ParallelFor.h"

namespace Ux::Ambula {

namespace {

constexpr double FAR_DISTANCE = 1000.0;
constexpr double ORIGIN_DISTANCE = 0.0;

// The point is carried through trafo, so planes, origins and angles built from it share trafo's
// target frame, and query points must be given in that frame too.
Eigen::Vector3f rayPoint(const IMobileScanData& scan, const TrafoT<float>& trafo, int row, int col, double distance) {
    const ScanPointRecord record = scan.getRayPoint(row, col, &distance);
    return trafo * Eigen::Vector3f(record.position.x, record.position.y, record.position.z);
}

// Divides by the length when the squared length is positive; leaves it as it is otherwise.
Eigen::Vector3f normalisedIfPossible(const Eigen::Vector3f& v) {
    const float squared = v.squaredNorm();
    return squared > 0.0f ? Eigen::Vector3f(v / std::sqrt(squared)) : v;
}

// Two far points, of row 0 and of the middle row, and the start of the last row's ray span the
// plane. Since n is a x b, u = b x n is the part of a at right angles to b, and v = n x u points
// along b. The middle row therefore lies at 90 degrees and row 0 below that.
ScanPixelRayLookup::ColPlane columnPlane(const IMobileScanData& scan, const TrafoT<float>& trafo, int col, int rows) {
    const Eigen::Vector3f a0 = rayPoint(scan, trafo, 0, col, FAR_DISTANCE);
    const Eigen::Vector3f b0 = rayPoint(scan, trafo, rows / 2, col, FAR_DISTANCE);
    const Eigen::Vector3f o = rayPoint(scan, trafo, rows - 1, col, ORIGIN_DISTANCE);
    const Eigen::Vector3f a = a0 - o;
    const Eigen::Vector3f b = b0 - o;
    const Eigen::Vector3f n = normalisedIfPossible(a.cross(b));
    const Eigen::Vector3f u = normalisedIfPossible(b.cross(n));
    const Eigen::Vector3f v = normalisedIfPossible(n.cross(u));
    ScanPixelRayLookup::ColPlane plane;
    plane.rotation.row(0) = u.transpose();
    plane.rotation.row(1) = v.transpose();
    plane.rotation.row(2) = n.transpose();
    plane.origin = o;
    // One NaN or infinite ray point is enough to make the column unusable; findIntersectingCols
    // then passes over both pairs it belongs to.
    plane.valid = plane.rotation.allFinite() && plane.origin.allFinite();
    return plane;
}

}  // namespace

// The members are filled at the very end. An early return leaves rowAngles empty, for which getRow
// answers -1.
ScanPixelRayLookup::ScanPixelRayLookup(const IMobileScanData* scan, const TrafoT<float>& trafo) {
    if (scan == nullptr) return;
    seamCol = scan->getSeamColumn();
    const ScanAccessHandle access = scan->acquireAccess();
    const Kv_1_1::SmartPtr<Ux::PtDataScan> pointData = scan->getPointData();
    if (!pointData) return;
    const int cols = pointData->getColumnCount();
    const int rows = pointData->getRowCount();
    if (cols <= 0 || rows <= 0) return;

    std::vector<ColPlane> planes(static_cast<std::size_t>(cols));
    // Tasks write separate elements of a vector that is already at full size, so no lock is
    // needed.
    Ux::Ambula::parallelFor(tbb::blocked_range<int>(0, cols, 1), [&](const tbb::blocked_range<int>& range) {
        for (int c = range.begin(); c != range.end(); ++c)
            planes[static_cast<std::size_t>(c)] = columnPlane(*scan, trafo, c, rows);
    });

    std::vector<double> angles(static_cast<std::size_t>(rows));
    const Eigen::Vector3f u0 = planes.front().rotation.row(0).transpose();
    const Eigen::Vector3f v0 = planes.front().rotation.row(1).transpose();
    for (int r = 0; r < rows; ++r) {
        const Eigen::Vector3f d = rayPoint(*scan, trafo, r, 0, FAR_DISTANCE) - planes.front().origin;
        angles[static_cast<std::size_t>(r)] = static_cast<double>(std::atan2(v0.dot(d), u0.dot(d)));
    }
    colPlanes = std::move(planes);
    rowAngles = std::move(angles);
}

const ScanPixelRayLookup::ColPlane& ScanPixelRayLookup::getCol(int col) const {
    if (col < 0 || col >= sizeCols()) throw std::out_of_range("invalid vector subscript");
    return colPlanes[static_cast<std::size_t>(col)];
}

int ScanPixelRayLookup::rowOfAngle(const std::vector<double>& table, float alpha) {
    const std::size_t n = table.size();
    const double a = static_cast<double>(alpha);
    if (n < 2 || std::isnan(a) || a < table.front() || a >= table.back()) return -1;
    // The last entry <= a: the one before the first entry > a.
    const auto above = std::upper_bound(table.begin(), table.end(), a);
    const auto index = static_cast<long long>(above - table.begin()) - 1;
    if (index < 0 || index > static_cast<long long>(n) - 2) return -1;
    return static_cast<int>(index);
}

int ScanPixelRayLookup::getRow(const Eigen::Vector3f& q) const {
    return rowOfAngle(rowAngles, std::atan2(q.y(), q.x()));
}

std::vector<int> ScanPixelRayLookup::findIntersectingCols(const Eigen::Vector3f& p, std::vector<int>* sides) const {
    if (sides != nullptr) sides->clear();
    std::vector<int> result;
    // Zero counts as the positive side, so a point exactly on a plane still has a definite side
    // for both pairs that share the plane.
    const auto sign = [](float z) { return z >= 0.0f ? 1 : -1; };
    for (int i = 0; i + 1 < sizeCols(); ++i) {
        if (i == seamCol) continue;
        const ColPlane& current = colPlanes[static_cast<std::size_t>(i)];
        const ColPlane& next = colPlanes[static_cast<std::size_t>(i) + 1];
        if (!current.valid || !next.valid) continue;
        const Eigen::Vector3f qn = next.toFrame(p);
        // Only points in the half plane the middle row looks into count. Written as a negation,
        // the test also drops NaN.
        if (!(qn.y() >= 0.0f)) continue;
        const Eigen::Vector3f qc = current.toFrame(p);
        if (!(qc.y() >= 0.0f)) continue;
        if (sign(qc.z()) == sign(qn.z())) continue;
        result.push_back(i);
        if (sides != nullptr) sides->push_back(sign(qn.z()));
    }
    return result;
}

std::vector<Eigen::Vector2i> ScanPixelRayLookup::findIntersectingColRows(const Eigen::Vector3f& p) const {
    std::vector<Eigen::Vector2i> pixels;
    for (const int i : findIntersectingCols(p, nullptr)) {
        // The row comes from the frame of the pair's first column; points outside the angle table
        // yield no pixel.
        const int r = getRow(colPlanes[static_cast<std::size_t>(i)].toFrame(p));
        if (r >= 0) pixels.emplace_back(i, r);
    }
    return pixels;
}

SequencePixelRayLookup::SequencePixelRayLookup(const std::vector<const IMobileScanData*>& scans,
                                               const TrafoT<float>& trafo) {
    lookups.max_load_factor(1.0f);
    // A repeated scan pointer is built once.
    for (const IMobileScanData* scan : scans)
        if (lookups.find(scan) == lookups.end()) lookups.emplace(scan, ScanPixelRayLookup(scan, trafo));
}

const ScanPixelRayLookup& SequencePixelRayLookup::getLookup(const IMobileScanData* scan) const {
    return checkedAt(lookups, scan);
}

}  // namespace Ux::Ambula

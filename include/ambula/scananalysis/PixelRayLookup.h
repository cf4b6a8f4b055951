#pragma once
// Pixel-ray lookups: from a 3D point back to the scan pixels whose rays pass next to it,
// without reading the scan's measured points.
//
// A scan is recorded column by column; the rays of one column lie in one plane. For every
// column the lookup keeps that plane's frame (ColPlane), and for the whole scan one table of
// row angles measured in the frame of column 0, which every column shares.
//
// Column frame of a column: rows of `rotation` are u (in the plane, perpendicular to the
// middle row's ray, on the side of row 0), v (along the middle row's ray) and n (the plane
// normal, n = a x b for the rays a of row 0 and b of the middle row); `origin` is the last
// row's ray at distance 0. A point p has column-frame coordinates rotation * (p - origin):
// y > 0 in front of the column, z its signed distance from the plane. Everything is single
// precision. Lookup coordinates are the scan's ray points (getRayPoint) carried through the
// transform given at construction.
//
// Queries:
//   - getRow(q): the row whose angle interval [entry i, entry i + 1) holds atan2(q.y, q.x)
//     (q in a column frame); -1 below the first entry, at or above the last, for NaN and for
//     a table of fewer than two entries. Found by binary search (std::upper_bound), which
//     never reads outside the table, also when the table is not ascending.
//   - findIntersectingCols(p): the columns i (ascending) with p in front of the planes of i and
//     i + 1 (y >= 0 in both frames) and on different sides of them (z >= 0 counts as +),
//     skipping the seam pair (seamCol, seamCol + 1) and pairs with an invalid plane; `sides`
//     gets sign(z) in column i + 1's frame per result.
//   - findIntersectingColRows(p): (x = column, y = row) of those columns whose row is found.
// A null scan, or a scan without rows or columns, gives an empty lookup (no columns, no
// rows; seamCol is -1 for a null scan).
//
// Construction holds the scan's access handle and builds the column planes in a parallel loop
// (getRayPoint is called from several threads); the lookup never changes afterwards, and all
// queries are const and safe from many threads.

#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "ambula/foundation/TrafoT.h"
#include "data/IMobileScanData.h"

namespace Ux::Ambula {

class ScanPixelRayLookup {
public:
    struct ColPlane {
        Eigen::Matrix3f rotation = Eigen::Matrix3f::Zero();
        Eigen::Vector3f origin = Eigen::Vector3f::Zero();
        bool valid = false;

        // Column-frame coordinates of a point in lookup coordinates.
        Eigen::Vector3f toFrame(const Eigen::Vector3f& p) const { return rotation * (p - origin); }
    };

    ScanPixelRayLookup(const IMobileScanData* scan, const TrafoT<float>& trafo);

    // Throws std::out_of_range "invalid vector subscript" outside [0, sizeCols()).
    const ColPlane& getCol(int col) const;
    int sizeCols() const { return static_cast<int>(colPlanes.size()); }
    int sizeRows() const { return static_cast<int>(rowAngles.size()); }
    int getSeamCol() const { return seamCol; }
    const std::vector<double>& getRowAngles() const { return rowAngles; }

    int getRow(const Eigen::Vector3f& q) const;
    std::vector<int> findIntersectingCols(const Eigen::Vector3f& p, std::vector<int>* sides) const;
    std::vector<Eigen::Vector2i> findIntersectingColRows(const Eigen::Vector3f& p) const;

    // The row search on a given table (the lookup's own table in getRow).
    static int rowOfAngle(const std::vector<double>& table, float alpha);

private:
    std::vector<ColPlane> colPlanes;
    std::vector<double> rowAngles;
    int seamCol = -1;
};

class SequencePixelRayLookup {
public:
    // One lookup per scan; a scan listed twice keeps the lookup made first.
    SequencePixelRayLookup(const std::vector<const IMobileScanData*>& scans, const TrafoT<float>& trafo);

    // Throws std::out_of_range "invalid unordered_map<K, T> key" for a scan not given.
    const ScanPixelRayLookup& getLookup(const IMobileScanData* scan) const;
    std::size_t size() const { return lookups.size(); }

private:
    std::unordered_map<const IMobileScanData*, ScanPixelRayLookup> lookups;
};

}  // namespace Ux::Ambula

/*
 * Provides grids of scan points, the interface object that presents them, and a search from a
 * direction to a pixel. PointSet computes angles and runs findPixel() purely on ray directions and
 * grid size, which ScanDataXYZ supplies from its stored points. ScanDataInterf refers back to its
 * point set and hands out a PtSetObject, created on demand under a mutex.
 */
#include "ux/PointSet.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "ux/Exceptions.h"
#include "ux/Workspace.h"

namespace Ux {

// ---------------------------------------------------------------- ScanDataInterf

ScanDataInterf::ScanDataInterf(PointSet* pointSet) : pointSet_(pointSet) {}

ScanDataInterf::~ScanDataInterf() = default;

Kv_1_1::SmartPtr<PtSetObject> ScanDataInterf::getPtSetObject() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // object_ is a plain pointer to either an attached object or the one made here, which
    // ownedObject_ keeps alive. Holding the lock throughout stops two callers from creating one
    // each.
    if (object_ == nullptr) {
        ownedObject_ = Kv_1_1::makeSmart<PtSetObject>();
        ownedObject_->shown_ = pointSet_;
        if (pointSet_ != nullptr) ownedObject_->setName(pointSet_->getPointSetName());
        object_ = ownedObject_.get();
    }
    return Kv_1_1::SmartPtr<PtSetObject>(object_);
}

int ScanDataInterf::getRowCount() const { return pointSet_ != nullptr ? pointSet_->getNumRows() : 0; }
int ScanDataInterf::getColumnCount() const { return pointSet_ != nullptr ? pointSet_->getNumColumns() : 0; }

void ScanDataInterf::attach(PtSetObject* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    object_ = object;
}

void ScanDataInterf::detach(const PtSetObject* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clears the pointer only if it still refers to this object, so a late detach cannot drop a
    // newer object attached meanwhile.
    if (object_ == object) object_ = nullptr;
}

// ---------------------------------------------------------------- PointSet

PointSet::PointSet() : interf_(Kv_1_1::makeSmart<ScanDataInterf>(this)), uuid_(Uuid::generate()) {}

PointSet::~PointSet() = default;

Kv_1_1::SmartPtr<ScanDataInterf> PointSet::getScanDataInterf() const { return interf_; }

void PointSet::setScanDataInterf(Kv_1_1::SmartPtr<ScanDataInterf> interf) {
    // An interface built for another point set would report that set's rows and columns, so it is
    // refused before interf_ changes.
    if (!interf || interf->getPointSet() != this) {
        throw InternalErrorException(L"A scan data interface must belong to its point set.",
                                     L"Ux::PointSet::setScanDataInterf", L"PointSet", __LINE__);
    }
    interf_ = std::move(interf);
}

double PointSet::getAnglePerColumn() const {
    if (getNumColumns() < 2) return 0.0;
    return std::abs(getHorizontalAngle(1) - getHorizontalAngle(0));
}

double PointSet::getVerticalAngleRange() const {
    const int rows = getNumRows();
    if (rows <= 0 || getNumColumns() <= 0) return 0.0;
    const Eigen::Vector3d top = getRayDirection(0, 0);
    const Eigen::Vector3d bottom = getRayDirection(rows - 1, 0);
    // Angle from the +z axis: 0 straight up, pi/2 horizontal and pi straight down. With the first
    // row at 30 degrees and the last at 120, the range is 90 degrees; it is negative if rows run
    // upwards.
    const auto polar = [](const Eigen::Vector3d& d) { return std::atan2(std::hypot(d.x(), d.y()), d.z()); };
    return polar(bottom) - polar(top);
}

double PointSet::rayAngle(const Eigen::Vector3d& unit, int row, int column) const {
    const Eigen::Vector3d ray = getRayDirection(row, column);
    // atan2 of the cross and dot products is exact also for tiny angles.
    return std::atan2(ray.cross(unit).norm(), ray.dot(unit));
}

// Descends from the hint pixel towards the smallest angle between pixel ray and point direction,
// first in large strides and then in smaller ones. The hint must lie inside the grid, otherwise it
// throws. When it returns false, column and row are left untouched.
bool PointSet::findPixel(const Eigen::Vector3d& point, int hintColumn, int hintRow, int& column, int& row) const {
    const int rows = getNumRows();
    const int columns = getNumColumns();
    if (hintRow < 0 || hintRow >= rows || hintColumn < 0 || hintColumn >= columns) {
        throw InternalErrorException(L"The hint pixel lies outside the point grid.", L"Ux::PointSet::findPixel",
                                     L"PointSet", __LINE__);
    }
    const double norm = point.norm();
    // Written as a negated comparison so that a NaN norm is rejected along with zero, before the
    // division.
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    const Eigen::Vector3d unit = point / norm;

    int r = hintRow;
    int c = hintColumn;
    double best = rayAngle(unit, r, c);
    // The first stride is the largest power of two not above a quarter of the longer side, but at
    // least 1. For 1000 rows and 2000 columns the limit is 500, so the stride starts at 256 and
    // halves down to 1.
    int step = 1;
    while (step * 2 <= std::max(rows, columns) / 4) step *= 2;
    for (; step >= 1; step /= 2) {
        // Repeats at one stride until none of the eight neighbours is closer. Only a strictly
        // smaller angle counts as a move, so equal neighbours cannot make the search go back and
        // forth forever.
        for (bool moved = true; moved;) {
            moved = false;
            // The best neighbour is gathered separately because r and c must stay fixed as the
            // centre until all eight have been compared.
            int bestR = r, bestC = c;
            for (int dr = -1; dr <= 1; ++dr) {
                for (int dc = -1; dc <= 1; ++dc) {
                    if (dr == 0 && dc == 0) continue;
                    const int nr = r + dr * step;
                    const int nc = c + dc * step;
                    if (nr < 0 || nr >= rows || nc < 0 || nc >= columns) continue;
                    const double a = rayAngle(unit, nr, nc);
                    if (a < best) {
                        best = a;
                        bestR = nr;
                        bestC = nc;
                    }
                }
            }
            if (bestR != r || bestC != c) {
                r = bestR;
                c = bestC;
                moved = true;
            }
        }
    }
    // The local grid spacing: the largest angle to a neighbouring pixel's ray.
    const Eigen::Vector3d here = getRayDirection(r, c);
    double spacing = 0.0;
    for (const auto& d : {std::pair<int, int>{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
        const int nr = r + d.first;
        const int nc = c + d.second;
        // Border pixels have fewer neighbours, and a grid of one pixel has none, which leaves the
        // spacing at 0.
        if (nr < 0 || nr >= rows || nc < 0 || nc >= columns) continue;
        const Eigen::Vector3d there = getRayDirection(nr, nc);
        spacing = std::max(spacing, std::atan2(here.cross(there).norm(), here.dot(there)));
    }
    // Rejects a direction that falls outside the grid, where the search ends at a border pixel far
    // from it. With a spacing of 0.002 rad, an angle up to 0.003 is accepted. The negated form
    // also rejects a NaN angle.
    if (!(best <= 1.5 * spacing)) return false;
    column = c;
    row = r;
    return true;
}

// ---------------------------------------------------------------- ScanDataXYZ

ScanDataXYZ::ScanDataXYZ(const Kv_1_1::String& name, double distanceFactor) : distanceFactor_(distanceFactor) {
    setPointSetName(name);
    // Replaces the plain interface that the PointSet constructor installed; it is built with this
    // because setScanDataInterf() checks the owner.
    setScanDataInterf(Kv_1_1::makeSmart<ScanDataBlockInterf>(this));
}

void ScanDataXYZ::resize(int rows, int columns) {
    if (rows < 0 || columns < 0) {
        throw InternalErrorException(L"A point grid cannot have a negative row or column count.",
                                     L"Ux::ScanDataXYZ::resize", L"PointSet", __LINE__);
    }
    rows_ = rows;
    columns_ = columns;
    // Discards all earlier points, even if the size is unchanged. The casts come before the
    // multiplication because 50000 by 50000 would overflow a 32-bit int.
    points_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns), ScanPt{});
}

void ScanDataXYZ::setPoint(int row, int column, const ScanPt& point) {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_) {
        throw InternalErrorException(L"The pixel lies outside the point grid.", L"Ux::ScanDataXYZ::setPoint",
                                     L"PointSet", __LINE__);
    }
    // Points are stored column by column, and readPoint() must use the same formula: with 4 rows,
    // row 1 of column 2 is at 2 * 4 + 1 = 9.
    points_[static_cast<std::size_t>(column) * static_cast<std::size_t>(rows_) + static_cast<std::size_t>(row)] = point;
}

bool ScanDataXYZ::readPoint(int row, int column, ScanPt& point) const {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return false;
    point = points_[static_cast<std::size_t>(column) * static_cast<std::size_t>(rows_) + static_cast<std::size_t>(row)];
    // A position of exactly (0, 0, 0) marks a pixel without a measurement. The caller's point has
    // been overwritten by then, unlike for a pixel outside the grid.
    return !(point.position.x == 0.0f && point.position.y == 0.0f && point.position.z == 0.0f);
}

Eigen::Vector3d ScanDataXYZ::getRayDirection(int row, int column) const {
    ScanPt p;
    // A pixel without a point has no direction, so the result is the zero vector instead of a unit
    // vector.
    if (!readPoint(row, column, p)) return Eigen::Vector3d::Zero();
    return Eigen::Vector3d(p.position.x, p.position.y, p.position.z).normalized();
}

// Takes the azimuth, between -pi and pi, of the first measured point from row 0 on, so gaps at the
// start of a column are skipped. A column with no points, or one outside the grid, gives 0.
double ScanDataXYZ::getHorizontalAngle(int column) const {
    for (int r = 0; r < rows_; ++r) {
        ScanPt p;
        if (readPoint(r, column, p)) return std::atan2(double(p.position.y), double(p.position.x));
    }
    return 0.0;
}

}  // namespace Ux

#pragma once
// Point sets of the host framework.
//
//   Ux::PointSet        a grid of points, rows x columns, with a ray per pixel; reached
//                       through its Ux::ScanDataInterf, the base that selections work on
//   Ux::Scan2DataBase   the point set of a recorded scan (the host's scan objects derive
//                       from it and from IMobileScanData)
//   Ux::ScanDataXYZ     a point set that holds its own points (debug objects)
//
// Pixels are (x = column, y = row) in selections and (row, column) in the point queries.
// Point reads may come from many threads at once; implementations make them safe for that.
//
// The pixel of a 3D point (findPixel) is the pixel whose ray makes the smallest angle with
// the direction from the scanner origin to the point, found by a descent over the grid from
// a hint pixel: from a coarse step to single pixels, the walk moves to the best of the eight
// neighbours while that lowers the angle. Columns c and c + half turn look along one vertical
// plane to opposite sides, so a point is seen from two places of a full scan; the descent
// finds the one on the hint's side. A point whose best angle stays above one and a half grid
// spacings is out of view: not found.

#include <cstdint>
#include <mutex>
#include <vector>

#include <Eigen/Core>

#include "kv/ScanPtColor.h"
#include "kv/SmartPtr.h"
#include "kv/String.h"
#include "kv/Vec.h"
#include "ux/PtDataAccess.h"
#include "ux/Uuid.h"

namespace Ux {

class PointSet;
class PtSetObject;

// One point of a point set: position (all zero = no point), own colour or raw reflectance.
using ScanPt = Kv_1_1::ScanPtColor<Kv_1_1::Vec3d<float>>;

class ScanDataInterf : public Kv_1_1::BaseNode {
public:
    // The point set is not owned: the point set owns its interface.
    explicit ScanDataInterf(PointSet* pointSet);
    ~ScanDataInterf() override;

    PointSet* getPointSet() const noexcept { return pointSet_; }
    // The workspace object that shows the point set: the one it was given to
    // (PtSetObject::setPointSet), else one made on first use and kept here.
    Kv_1_1::SmartPtr<PtSetObject> getPtSetObject() const;

    int getRowCount() const;
    int getColumnCount() const;

private:
    friend class PtSetObject;
    friend class PointSet;
    void attach(PtSetObject* object);
    void detach(const PtSetObject* object);

    PointSet* pointSet_;
    mutable std::mutex mutex_;
    mutable PtSetObject* object_ = nullptr;
    mutable Kv_1_1::SmartPtr<PtSetObject> ownedObject_;
};

// The interface of a point set that is a single block of points (ScanDataXYZ).
class ScanDataBlockInterf : public ScanDataInterf {
public:
    using ScanDataInterf::ScanDataInterf;
};

class PointSet : public Kv_1_1::BaseNode {
public:
    PointSet();
    PointSet(const PointSet&) = delete;
    PointSet& operator=(const PointSet&) = delete;
    ~PointSet() override;

    Kv_1_1::SmartPtr<ScanDataInterf> getScanDataInterf() const;
    // Replaces the interface (one whose point set is this one); null is refused.
    void setScanDataInterf(Kv_1_1::SmartPtr<ScanDataInterf> interf);

    virtual int getNumRows() const = 0;
    virtual int getNumColumns() const = 0;
    // False when the pixel has no point or lies outside the grid.
    virtual bool readPoint(int row, int column, ScanPt& point) const = 0;
    // The unit direction of the pixel's ray from the point set's origin; zero when unknown.
    virtual Eigen::Vector3d getRayDirection(int row, int column) const = 0;
    // The horizontal angle of a column, radians.
    virtual double getHorizontalAngle(int column) const = 0;

    virtual bool isScanLoaded() const { return getNumRows() > 0 && getNumColumns() > 0; }
    // The horizontal angle between neighbouring columns (absolute value); 0 with fewer than
    // two columns.
    double getAnglePerColumn() const;
    // The polar angle (from +z) of the last row's ray minus that of the first row, column 0;
    // 0 without rows.
    double getVerticalAngleRange() const;

    // The pixel of a 3D point (point-set frame), searched from a hint pixel; false when
    // the point is out of view (also for the zero vector). Throws
    // Ux::InternalErrorException for a hint pixel off the grid.
    bool findPixel(const Eigen::Vector3d& point, int hintColumn, int hintRow, int& column, int& row) const;

    // The lock object of the point data (readers share it, a writer holds it alone).
    PtDataAccess* getPtDataAccess() const noexcept { return &access_; }

    const Kv_1_1::String& getPointSetName() const noexcept { return name_; }
    void setPointSetName(const Kv_1_1::String& name) { name_ = name; }
    const Uuid& getUuid() const noexcept { return uuid_; }

private:
    double rayAngle(const Eigen::Vector3d& unit, int row, int column) const;

    Kv_1_1::SmartPtr<ScanDataInterf> interf_;
    mutable PtDataAccess access_;
    Kv_1_1::String name_;
    Uuid uuid_;
};

// The point set of a recorded scan.
class Scan2DataBase : public PointSet {
public:
    using PointSet::PointSet;
};

struct ScanData {
    // The distance resolution of point sets stored at high precision, metres.
    static constexpr double HIGH_PRECISION_STORAGE_DIST_FACT = 1.0e-4;
};

// A point set with its own points, filled by its creator.
class ScanDataXYZ : public PointSet {
public:
    ScanDataXYZ(const Kv_1_1::String& name, double distanceFactor);

    // Framework bookkeeping; nothing to check or record here.
    void validate() {}
    void setModified() {}

    // Sizes the grid; every point becomes "no point". Throws for negative counts.
    void resize(int rows, int columns);
    // Throws Ux::InternalErrorException outside the grid.
    void setPoint(int row, int column, const ScanPt& point);
    double getDistanceFactor() const noexcept { return distanceFactor_; }

    int getNumRows() const override { return rows_; }
    int getNumColumns() const override { return columns_; }
    bool readPoint(int row, int column, ScanPt& point) const override;
    // The direction towards the pixel's point; zero without a point.
    Eigen::Vector3d getRayDirection(int row, int column) const override;
    // The azimuth of the column's first point; 0 without one.
    double getHorizontalAngle(int column) const override;

private:
    double distanceFactor_;
    int rows_ = 0;
    int columns_ = 0;
    std::vector<ScanPt> points_;  // column-major
};

}  // namespace Ux

#pragma once
// HostScan: a recorded scan as the host keeps it: both the scan interface the library reads
// (IMobileScanData) and the host's point set of the scan (Ux::Scan2DataBase), so that the
// library can cross-cast between the two.
//
// The point set answers from the scan interface: its grid is the point data's (rows and
// columns of getPointData, 0 x 0 without point data), a pixel's point is the local point,
// its colour or raw reflectance from the point record, the ray is the direction from the
// ray's origin to the point one metre along it, and a column's horizontal angle is the
// column's head angle.

#include "data/IMobileScanData.h"
#include "ux/PointSet.h"

class HostScan : public IMobileScanData, public Ux::Scan2DataBase {
public:
    int getNumRows() const override;
    int getNumColumns() const override;
    bool readPoint(int row, int column, Ux::ScanPt& point) const override;
    Eigen::Vector3d getRayDirection(int row, int column) const override;
    double getHorizontalAngle(int column) const override { return getColumnAngle(column); }

    // The point set's fields of a point record: position, and own colour or raw reflectance.
    static Ux::ScanPt toScanPt(const ScanPointRecord& record);
};

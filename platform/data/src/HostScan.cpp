/*
 * Serves scan points through bounds-checked, converted access, and derives ray directions from two
 * points on the same ray.
 */
#include "data/HostScan.h"

// Without point data the scan has no rows, which makes readPoint reject any index.
int HostScan::getNumRows() const {
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data = getPointData();
    return data ? data->getRowCount() : 0;
}

int HostScan::getNumColumns() const {
    const Kv_1_1::SmartPtr<Ux::PtDataScan> data = getPointData();
    return data ? data->getColumnCount() : 0;
}

Ux::ScanPt HostScan::toScanPt(const ScanPointRecord& record) {
    Ux::ScanPt p;
    p.position = record.position;
    if (record.isColoured()) {
        p.colorValid = true;
        p.red = record.red();
        p.green = record.green();
        p.blue = record.blue();
    } else {
        p.reflectance = record.intensity();
    }
    return p;
}

bool HostScan::readPoint(int row, int column, Ux::ScanPt& point) const {
    // On false the caller's point is left untouched.
    if (row < 0 || column < 0 || row >= getNumRows() || column >= getNumColumns()) return false;
    const ScanPointRecord record = getLocalPoint(row, column);
    if (!record.hasPoint()) return false;
    point = toScanPt(record);
    return true;
}

Eigen::Vector3d HostScan::getRayDirection(int row, int column) const {
    const double zero = 0.0, one = 1.0;
    // Subtracting the points at distances 0 and 1 removes the ray's origin from the direction.
    const Kv_1_1::Vec3d<float> o = getRayPoint(row, column, &zero).position;
    const Kv_1_1::Vec3d<float> e = getRayPoint(row, column, &one).position;
    const Eigen::Vector3d d(double(e.x) - o.x, double(e.y) - o.y, double(e.z) - o.z);
    const double n = d.norm();
    // Coinciding points, or a NaN length, give the zero vector instead of a division by zero.
    return n > 0.0 ? Eigen::Vector3d(d / n) : Eigen::Vector3d::Zero();
}

/*
 * Turns one scan pixel into a world point with the platform pose at the pixel's own time, so that
 * motion during the scan is accounted for.
 */
#include "data/IMobileScanData.h"

Kv_1_1::ScanPtColor<Kv_1_1::Vec3d<float>> IMobileScanData::getGlobalScanPt(int row, int column,
                                                                           const Trajectory& trajectory,
                                                                           const double* distance) const {
    Kv_1_1::ScanPtColor<Kv_1_1::Vec3d<float>> result;
    long long time = 0;
    // Times outside the trajectory are refused here, because sample would still return the nearest
    // end pose, only marked invalid.
    if (!getPixelTime(row, column, &time) || !trajectory.contains(time)) return result;
    const ScanPointRecord record = getLocalPoint(row, column, distance);
    if (!record.hasPoint()) return result;

    const Eigen::Vector3d local(record.position.x, record.position.y, record.position.z);
    // The transform runs in double; only its result is narrowed to float.
    const Eigen::Vector3d world = trajectory.sample(time) * local;
    result.position = {static_cast<float>(world.x()), static_cast<float>(world.y()), static_cast<float>(world.z())};
    if (record.isColoured()) {
        result.colorValid = true;
        result.red = record.red();
        result.green = record.green();
        result.blue = record.blue();
    } else {
        result.reflectance = record.intensity();
    }
    return result;
}

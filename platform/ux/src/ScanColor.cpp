/*
 * Grows a bounding box over the visited points, skipping those exactly at the origin.
 */
#include "ux/ScanColor.h"

namespace Ux {

int FindBoundingBoxVisitor::visit(const ScanPt& point) {
    const Kv_1_1::Vec3d<float>& p = point.position;
    if (p.x == 0.0f && p.y == 0.0f && p.z == 0.0f) return 0;
    box_.extend(p);
    return 0;
}

}  // namespace Ux

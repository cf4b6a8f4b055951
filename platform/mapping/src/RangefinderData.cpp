/*
 * Filters out the points of a range scan that carry no usable position.
 */
#include "mapping/RangefinderData.h"

#include <cmath>

namespace mapping {

namespace {

// One NaN or infinite coordinate rejects a point, but zeros do so only when all three are zero:
// (0, 0, 0.5) is kept.
bool measuredSomething(const Vector3<float>& p) {
    const bool finite = std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    const bool zero = p.x == 0.0f && p.y == 0.0f && p.z == 0.0f;
    return finite && !zero;
}

}  // namespace

RangefinderData RangefinderData::UnknownPointsRemoved() const {
    std::vector<TimedRangefinderPoint> kept;
    kept.reserve(points_.size());
    for (const TimedRangefinderPoint& point : points_) {
        if (measuredSomething(point.position)) kept.push_back(point);
    }
    return RangefinderData(time_, origin_, std::move(kept));
}

}  // namespace mapping

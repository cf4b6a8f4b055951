#pragma once
// mapping::RangefinderData: one range message: its time stamp, the sensor origin and the
// measured points.
//
// A point carries its position (sensor or platform frame, as the sender chose), a list of
// 3-vectors that go with it (for scanner points the offsets to neighbouring points, from
// which the local surface follows; empty for line-LIDAR profiles), and, for the timed kind,
// its time relative to the message time stamp in seconds (never positive).

#include <utility>
#include <vector>

#include "mapping/Time.h"
#include "mapping/Vector3.h"

namespace mapping {

struct RangefinderPoint {
    Vector3<float> position;
    std::vector<Vector3<float>> vectors;
};

struct TimedRangefinderPoint {
    Vector3<float> position;
    float time = 0.0f;  // seconds relative to the message time stamp, <= 0
    std::vector<Vector3<float>> vectors;
};

class RangefinderData {
public:
    RangefinderData(const Time& time, const Vector3<double>& origin, std::vector<TimedRangefinderPoint> points)
        : time_(time), origin_(origin), points_(std::move(points)) {}

    const Time& getTimeStamp() const noexcept { return time_; }
    const Vector3<double>& getOrigin() const noexcept { return origin_; }
    const std::vector<TimedRangefinderPoint>& getRanges() const noexcept { return points_; }

    // A copy without the points that measured nothing: those with a non-finite coordinate
    // and those at exactly (0, 0, 0). The other points keep their order.
    RangefinderData UnknownPointsRemoved() const;

private:
    Time time_;
    Vector3<double> origin_;
    std::vector<TimedRangefinderPoint> points_;
};

}  // namespace mapping

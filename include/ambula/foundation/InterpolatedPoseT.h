#pragma once
// InterpolatedPoseT<T>: a pose that moves linearly in integer time from startPose at
// startTime to endPose at endTime (translation linear, rotation spherical), or the identity
// at every time (mode 1; every other mode interpolates).
//
// The variable store hands descriptions out on doubles; cost functors rebuild the node
// poses of an interval from their parameter blocks as a description over dual numbers and
// sample a double description relative to it.

#include <type_traits>

#include "ambula/foundation/TrafoT.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

template <class T>
class InterpolatedPoseT {
public:
    long long startTime = 0;
    TrafoT<T> startPose;
    long long endTime = 0;
    TrafoT<T> endPose;
    int mode = 1;

    // The identity description: times 0, both poses the identity, mode 1.
    InterpolatedPoseT() = default;
    InterpolatedPoseT(long long startTime_, const TrafoT<T>& startPose_, long long endTime_, const TrafoT<T>& endPose_,
                      int mode_)
        : startTime(startTime_), startPose(startPose_), endTime(endTime_), endPose(endPose_), mode(mode_) {}

    // The pose at t. Equal times give startPose as it is (its flag included); otherwise the
    // interpolated pose, which is valid, at whatever fraction TimeConversion gives for t.
    TrafoT<T> sample(long long t) const {
        if (mode == 1) return TrafoT<T>::identity();
        if (endTime == startTime) return startPose;
        const double x = TimeConversion::getInterpolationFraction(startTime, endTime, t);
        return startPose.interpolate(endPose, x);
    }

    // The pose at t of this description read as offsets relative to base: each offset pose
    // is attached to the base at its own time, and the attached poses are interpolated
    // with this description's times. Mode 1 gives the base itself.
    template <class U>
    TrafoT<U> sampleRelativeTo(const InterpolatedPoseT<U>& base, long long t) const {
        static_assert(std::is_same<T, double>::value, "relative descriptions hold double poses");
        if (mode == 1) return base.sample(t);
        const TrafoT<U> p0 = base.sample(startTime) * startPose.template cast<U>();
        if (endTime == startTime) return p0;
        const TrafoT<U> p1 = base.sample(endTime) * endPose.template cast<U>();
        const double x = TimeConversion::getInterpolationFraction(startTime, endTime, t);
        return p0.interpolate(p1, x);
    }
};

}  // namespace Ux::Ambula

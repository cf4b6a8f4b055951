// The IMU rotation-change cost objects. All dual-number instantiations of this residual
// (12 and 16 components) live in this translation unit.

#include "ambula/bundler/RotationCostFunction.h"

#include <ceres/autodiff_cost_function.h>

#include "RotationResiduals.h"
#include "ambula/foundation/InternalError.h"

namespace Ux::Ambula {

// Three residuals, then the quaternion blocks of device, node at t1 and node at t2, in the order
// of the functor's call operator. The cost object owns the functor, and the caller receives the
// cost object.
ceres::CostFunction* CreateRotationCostFunction(double weight, const Eigen::Quaterniond& rotationChange) {
    return new ceres::AutoDiffCostFunction<RotationCostFunction3D, 3, 4, 4, 4>(
        new RotationCostFunction3D{weight, rotationChange});
}

ceres::CostFunction* CreateInterpolatedRotationCostFunction(double weight, const Eigen::Quaterniond& rotationChange,
                                                            long long start1, long long end1, long long time1,
                                                            long long start2, long long end2, long long time2,
                                                            const InterpolatedPoseT<double>& pose1,
                                                            const InterpolatedPoseT<double>& pose2) {
    const bool oneInterval = rotationTimesInOneInterval(start1, end1, start2, end2);
    // Two separate intervals share the middle rotation block, so the first must end where the
    // second starts: 0..10 with 10..20 passes, 0..10 with 12..20 throws. The check precedes the
    // allocation, so a throw leaks nothing.
    if (!oneInterval && end1 != start2)
        AMBULA_THROW_AS("Ux::Ambula::CreateInterpolatedRotationCostFunction",
                        Kv_1_1::String(L"Expecting sequential intervals."));
    auto* functor = new InterpolatedRotationCostFunction3D{
        {weight, rotationChange}, start1, end1, time1, start2, end2, time2, pose1, pose2};
    using F = InterpolatedRotationCostFunction3D;
    // The number of blocks selects the functor's overload: three blocks sample both times from
    // pose1, four use pose2 for the second.
    if (oneInterval) return new ceres::AutoDiffCostFunction<F, 3, 4, 4, 4>(functor);
    return new ceres::AutoDiffCostFunction<F, 3, 4, 4, 4, 4>(functor);
}

}  // namespace Ux::Ambula

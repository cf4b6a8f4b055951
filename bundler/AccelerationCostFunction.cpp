// The IMU velocity-change cost objects, the interval mode rule and the block selection of
// the interpolated variants. All dual-number instantiations of these residuals (12 to 33
// components) live in this translation unit.

#include "ambula/bundler/AccelerationCostFunction.h"

#include <ceres/autodiff_cost_function.h>

#include "AccelerationResiduals.h"
#include "ambula/foundation/InternalError.h"

namespace Ux::Ambula {

// Borders are compared for exact equality, without tolerance, and the order of the tests matters
// because several can hold at once. [0, 10], [0, 10], [10, 20] gives 1; [0, 10], [10, 20], [10,
// 20] gives 2; [0, 10], [10, 20], [20, 30] gives 3.
int InterpolatedAccelerationCostFunction3D::determineMode(long long start1, long long end1, long long start2,
                                                          long long end2, long long start3, long long end3) {
    // The single-pose interval of the last pose variable (start = end) belongs to the
    // interval that ends there.
    const bool thirdInSecond = start3 == start2 || (start3 == end3 && start3 == end2);
    if (start1 == start2) {
        // The test end2 != end3 keeps out a third time on the last pose: [0, 10], [0, 10], [10,
        // 10] also has end2 == start3, but adds no new border pose, so it falls through to mode 0.
        if (end2 != end3 && end2 == start3) return 1;
    } else if (thirdInSecond && end1 == start2) {
        // Must precede the mode 3 test: [0, 10], [10, 20], [20, 20] also passes that one, which
        // would list the pose at 20 twice, and Ceres rejects duplicate blocks in one residual.
        return 2;
    }
    if (end1 == start2 && end2 == start3) return 3;
    if (start1 == start2 && end2 == end3) return 0;
    // Reached when the intervals leave a gap, as in [0, 10], [20, 30], [30, 40].
    AMBULA_THROW(Kv_1_1::String(L"Invalid interpolation mode."));
}

// The order must match the functor's operator() for the mode; the device rotation goes before
// these blocks and gravity after them.
std::vector<double*> SelectVariablesForInterpolatedAccelerationCostFunction(
    long long start1, long long end1, long long start2, long long end2, long long start3, long long end3,
    double* rotLower1, double* rotLower2, double* rotUpper2, double* rotUpper3, double* transLower1, double*,
    double* transLower2, double* transUpper2, double*, double* transUpper3) {
    switch (InterpolatedAccelerationCostFunction3D::determineMode(start1, end1, start2, end2, start3, end3)) {
        case 0:
            return {rotLower2, rotUpper2, transLower2, transUpper2};
        // The third interval starts at the second's upper border, so only its upper pose is new.
        // Its translation precedes the other two although its rotation follows theirs; Ceres' size
        // checks cannot notice a swap.
        case 1:
            return {rotLower2, rotUpper2, rotUpper3, transUpper3, transLower2, transUpper2};
        case 2:
            return {rotLower2, rotUpper2, rotLower1, transLower1, transLower2, transUpper2};
        case 3:
            return {rotLower1, rotLower2, rotUpper2, rotUpper3, transLower1, transLower2, transUpper2, transUpper3};
        // determineMode returns 0 to 3 or throws, so only a mode added there without a layout here
        // gets this far.
        default:
            AMBULA_THROW(Kv_1_1::String(L"Invalid mode."));
    }
}

ceres::CostFunction* CreateAccelerationCostFunction(double weight, const Eigen::Vector3d& velocityChange, double dt1,
                                                    double dt2) {
    // Three residuals, then the block sizes; their number selects the six-block operator(). The
    // cost function owns the functor. Both dt1 and dt2 are divisors and must not be zero.
    return new ceres::AutoDiffCostFunction<AccelerationCostFunction3D, 3, 4, 4, 3, 3, 3, 1>(
        new AccelerationCostFunction3D{weight, velocityChange, dt1, dt2});
}

// With dt1 = dt2 = 0.1 and gravity 9.81, the residual vanishes when the rotated velocity change is
// (0, 0, 0.981).
ceres::CostFunction* CreateStationaryAccelerationCostFunction(double weight, const Eigen::Vector3d& velocityChange,
                                                              double dt1, double dt2) {
    return new ceres::AutoDiffCostFunction<AccelerationCostFunction3D, 3, 4, 4, 3, 1>(
        new AccelerationCostFunction3D{weight, velocityChange, dt1, dt2});
}

namespace {

// Takes ownership of the functor. The sizes chosen here must agree with its mode, since the
// operator() of another layout returns false.
ceres::CostFunction* makeInterpolated(InterpolatedAccelerationCostFunction3D* functor) {
    using F = InterpolatedAccelerationCostFunction3D;
    switch (functor->mode) {
        case 0:
            return new ceres::AutoDiffCostFunction<F, 3, 4, 4, 4, 3, 3, 1>(functor);
        case 1:
        case 2:
            return new ceres::AutoDiffCostFunction<F, 3, 4, 4, 4, 4, 3, 3, 3, 1>(functor);
        default:
            return new ceres::AutoDiffCostFunction<F, 3, 4, 4, 4, 4, 4, 3, 3, 3, 3, 1>(functor);
    }
}

}  // namespace

ceres::CostFunction* CreateInterpolatedAccelerationCostFunction(
    double weight, const Eigen::Vector3d& velocityChange, double dt1, double dt2, long long start1, long long end1,
    long long time1, long long start2, long long end2, long long time2, long long start3, long long end3,
    long long time3, const InterpolatedPoseT<double>& pose1, const InterpolatedPoseT<double>& pose2,
    const InterpolatedPoseT<double>& pose3) {
    // Determined before the functor is allocated, so a throw leaks nothing.
    const int mode = InterpolatedAccelerationCostFunction3D::determineMode(start1, end1, start2, end2, start3, end3);
    // Initialised by position: swapping two of the nine equally typed times would still compile.
    return makeInterpolated(new InterpolatedAccelerationCostFunction3D{{weight, velocityChange, dt1, dt2},
                                                                       mode,
                                                                       pose1,
                                                                       pose2,
                                                                       pose3,
                                                                       start1,
                                                                       end1,
                                                                       time1,
                                                                       start2,
                                                                       end2,
                                                                       time2,
                                                                       start3,
                                                                       end3,
                                                                       time3});
}

// The mode is set directly because determineMode would return 3 for a single-pose interval (start
// = end) given three times.
ceres::CostFunction* CreateInterpolatedStationaryAccelerationCostFunction(double weight,
                                                                          const Eigen::Vector3d& velocityChange,
                                                                          double dt1, double dt2, long long start,
                                                                          long long end, long long time,
                                                                          const InterpolatedPoseT<double>& pose) {
    // Mode 0 with the same interval, time and packed poses for all three samples.
    return makeInterpolated(new InterpolatedAccelerationCostFunction3D{
        {weight, velocityChange, dt1, dt2}, 0, pose, pose, pose, start, end, time, start, end, time, start, end, time});
}

}  // namespace Ux::Ambula

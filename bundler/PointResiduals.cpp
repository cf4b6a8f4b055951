// The automatically differentiated cost objects of the point, plane and sphere residuals.
// All their dual-number instantiations (12 to 28 components) live in this one translation
// unit.

#include "PointResiduals.h"

#include <utility>

namespace Ux::Ambula {

namespace {

// One residual per point.
template <class Functor, int... blockSizes>
ceres::CostFunction* perPointCost(Functor functor) {
    // The count must be read before the functor is moved from, since the move empties its vector
    // of points.
    const int residuals = static_cast<int>(functor.points.size());
    // The cost function owns the heap copy of the functor. DYNAMIC leaves the residual count to
    // the constructor argument, while the block sizes stay fixed at compile time.
    return new ceres::AutoDiffCostFunction<Functor, ceres::DYNAMIC, blockSizes...>(new Functor(std::move(functor)),
                                                                                   residuals);
}

template <class Functor, int residuals, int... blockSizes>
ceres::CostFunction* fixedCost(Functor functor) {
    return new ceres::AutoDiffCostFunction<Functor, residuals, blockSizes...>(new Functor(std::move(functor)));
}

}  // namespace

ceres::CostFunction* makeCostFunction(PointsToPlaneDistanceCostFunction functor) {
    // The sizes must follow the parameters of the functor's call operator: plane 4, then
    // translation 3 and quaternion 4 for device, lower and upper. Their sum of 25 is what
    // composedPlaneDistances<4> asserts, and slots() counts in this order: the lower translation
    // starts at 4 + 7 = 11.
    return perPointCost<PointsToPlaneDistanceCostFunction, 4, 3, 4, 3, 4, 3, 4>(std::move(functor));
}

ceres::CostFunction* makeCostFunction(PointsToSetOfPlanesDistanceCostFunction functor) {
    // The set's pose, 3 and 4, replaces the plane block, so the sum is 28 and the border slots lie
    // three higher.
    return perPointCost<PointsToSetOfPlanesDistanceCostFunction, 3, 4, 3, 4, 3, 4, 3, 4>(std::move(functor));
}

ceres::CostFunction* makeCostFunction(StationaryPointsToPlaneDistanceCostFunction functor) {
    // A single node pose replaces the two borders, which leaves 4 + 7 + 7 = 18 derivative
    // components.
    return perPointCost<StationaryPointsToPlaneDistanceCostFunction, 4, 3, 4, 3, 4>(std::move(functor));
}

ceres::CostFunction* makeCostFunction(StationaryPointsToSetOfPlanesDistanceCostFunction functor) {
    return perPointCost<StationaryPointsToSetOfPlanesDistanceCostFunction, 3, 4, 3, 4, 3, 4>(std::move(functor));
}

ceres::CostFunction* makeCostFunction(PointToSphereDistanceCostFunction functor) {
    // The radius is a block of its own, of size 1, between centre and device.
    return perPointCost<PointToSphereDistanceCostFunction, 3, 1, 3, 4, 3, 4, 3, 4>(std::move(functor));
}

ceres::CostFunction* makeCostFunction(PointToSetOfSpheresDistanceCostFunction functor) {
    // No block of size 1 here: the radius comes from the stored sphere and is not estimated.
    return perPointCost<PointToSetOfSpheresDistanceCostFunction, 3, 4, 3, 4, 3, 4, 3, 4>(std::move(functor));
}

ceres::CostFunction* makeCostFunction(StationaryPointsToSphereDistanceCostFunction functor) {
    return perPointCost<StationaryPointsToSphereDistanceCostFunction, 3, 1, 3, 4, 3, 4>(std::move(functor));
}

ceres::CostFunction* makeCostFunction(StationaryPointsToSetOfSpheresDistanceCostFunction functor) {
    return perPointCost<StationaryPointsToSetOfSpheresDistanceCostFunction, 3, 4, 3, 4, 3, 4>(std::move(functor));
}

ceres::CostFunction* makeCostFunction(PlaneToSharedPlaneAngleCostFunction functor) {
    // Both planes are declared with all four values although only the normals enter, so the
    // derivatives for d are zero.
    return fixedCost<PlaneToSharedPlaneAngleCostFunction, 1, 4, 4>(std::move(functor));
}

ceres::CostFunction* makeCostFunction(SetOfPlaneToSharedPlaneAngleCostFunction functor) {
    return fixedCost<SetOfPlaneToSharedPlaneAngleCostFunction, 1, 4, 3, 4>(std::move(functor));
}

ceres::CostFunction* makeCostFunction(SphereToReferenceDistanceCostFunction functor) {
    // The first 3 is the residual count, one each for x, y and z; the centre and the device blocks
    // follow.
    return fixedCost<SphereToReferenceDistanceCostFunction, 3, 3, 3, 4>(std::move(functor));
}

ceres::CostFunction* makeCostFunction(SetOfSpheresToReferenceDistanceCostFunction functor) {
    return fixedCost<SetOfSpheresToReferenceDistanceCostFunction, 3, 3, 4, 3, 4>(std::move(functor));
}

}  // namespace Ux::Ambula

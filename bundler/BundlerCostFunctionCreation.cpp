// The residual-term factories: getters that find a term's parameter blocks in a variable
// set and creators that make its cost object. They capture values only, never a variable
// set or a problem, so one term serves every problem it is added to.

#include "ambula/bundler/CostFunctionCreation.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>

#include "AccelerationResiduals.h"
#include "InternalCostFunctionCreation.h"
#include "PointResiduals.h"
#include "PoseBlocks.h"
#include "PoseResiduals.h"
#include "RotationResiduals.h"
#include "ambula/bundler/AccelerationCostFunction.h"
#include "ambula/bundler/BundlerVariables.h"
#include "ambula/bundler/BundlerVariablesCache.h"
#include "ambula/bundler/RotationCostFunction.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/Time.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula::CostFunctionCreation {

namespace {}  // namespace

// Ties two nodes to the relative pose they have when the creator runs. No measurement is passed
// in: the creator freezes the target from the current node values, so a later call on changed
// nodes freezes a different target.
std::unique_ptr<BundlerCostFunction> deltaPose(int64 t1, int64 t2, double weight, LossFunctionPtr loss) {
    auto getter = [t1, t2](BundlerVariables& variables) -> std::vector<double*> {
        if (variables.nodes.empty()) return {};  // packed: left out
        const auto a = variables.nodes.find(t1);
        const auto b = variables.nodes.find(t2);
        if (a == variables.nodes.end() || b == variables.nodes.end()) AMBULA_THROW(Kv_1_1::String(L"Invalid nodes."));
        // Each pose gives its translation before its rotation, t1 before t2. The sizes 3, 4, 3, 4
        // in the creator's template arguments follow this order and must change together with it.
        return {translationBlock(a->second), rotationBlock(a->second), translationBlock(b->second),
                rotationBlock(b->second)};
    };
    auto creator = [t1, t2, weight](BundlerVariables& variables, const BundlerVariablesCache*) -> ceres::CostFunction* {
        // Mirrors the getter's empty result for packed variables. BundlerCostFunction stops at the
        // empty block list, so this null does not reach Ceres through it.
        if (variables.nodes.empty()) return nullptr;
        // The relative pose maps t1's pose onto t2's by multiplication from the left. It is stored
        // as the images of the three unit vectors, which fix rotation and translation together: a
        // pure shift by (1, 0, 0) gives (2, 0, 0), (1, 1, 0) and (1, 0, 1). Three images of three
        // coordinates match the 9 residuals below.
        const TrafoT<double> relative = variables.nodes.at(t2) * variables.nodes.at(t1).inverse();
        auto* functor =
            new NodeToNodeCostFunction{{relative * Eigen::Vector3d::UnitX(), relative * Eigen::Vector3d::UnitY(),
                                        relative * Eigen::Vector3d::UnitZ()},
                                       weight};
        return new ceres::AutoDiffCostFunction<NodeToNodeCostFunction, 9, 3, 4, 3, 4>(functor);
    };
    // The weight goes both to the cost object and to BundlerCostFunction, whose getResiduals
    // divides by it. The two must be the same value, or the residuals come back in the wrong
    // scale.
    return std::make_unique<BundlerCostFunction>(std::set<int64>{t1, t2}, creator, getter, weight, std::move(loss),
                                                 Device::None, TargetType::None, -1);
}

// Holds one node to the planar projection of its own pose, taken when the creator runs. As in
// deltaPose, the target is a snapshot of the variables and not an argument, and packed variables
// leave the term out.
std::unique_ptr<BundlerCostFunction> pinPose2D(int64 t, double weight, LossFunctionPtr loss) {
    auto getter = [t](BundlerVariables& variables) -> std::vector<double*> {
        if (variables.nodes.empty()) return {};
        const auto node = variables.nodes.find(t);
        if (node == variables.nodes.end()) AMBULA_THROW(Kv_1_1::String(L"Invalid nodes."));
        return {translationBlock(node->second), rotationBlock(node->second)};
    };
    auto creator = [t, weight](BundlerVariables& variables, const BundlerVariablesCache*) -> ceres::CostFunction* {
        if (variables.nodes.empty()) return nullptr;
        const Eigen::Isometry2d target(variables.nodes.at(t).toPose2D().matrix());
        // Four residuals over one translation block of 3 and one rotation block of 4, in the order
        // the getter returns them. The cost function owns the functor, as AutoDiffCostFunction
        // does by default.
        return new ceres::AutoDiffCostFunction<Projected2DPoseCostFunction, 4, 3, 4>(
            new Projected2DPoseCostFunction(weight, target));
    };
    return std::make_unique<BundlerCostFunction>(std::set<int64>{t}, creator, getter, weight, std::move(loss),
                                                 Device::None, TargetType::None, -1);
}

// Applies only when t lies in an anchor section; at other times the getter returns no blocks and
// the term drops out without an error. Only rotations take part, so the term cannot move any
// translation.
std::unique_ptr<BundlerCostFunction> gravityAlignmentOfAnchorSection(Device device, const Eigen::Vector3d& gravity,
                                                                     int64 t, double weight, LossFunctionPtr loss) {
    auto getter = [t, device](BundlerVariables& variables) -> std::vector<double*> {
        const BundlerVariables::InterpolationVariables iv = variables.getInterpolationVariables(t);
        if (!iv.valid || !iv.anchor) return {};
        TrafoT<double>* deviceTrafo = variables.getDeviceTrafoVariables(device);
        TrafoT<double>* gravityTrafo = variables.getDeviceTrafoVariables(Device::Gravity);
        // A missing device or gravity transform leaves the term out instead of throwing, unlike
        // the point terms below. The creator does not repeat this test because it runs after the
        // getter has returned blocks.
        if (!deviceTrafo || !gravityTrafo) return {};
        // With unpacked nodes the lower border's pose alone gives the node rotation, which makes
        // three blocks. Packed variables need both borders to interpolate, which makes four. The
        // creator branches on the same condition, so its list of block sizes has the same length.
        if (!variables.nodes.empty())
            return {rotationBlock(*gravityTrafo), rotationBlock(*deviceTrafo), rotationBlock(*iv.lower.pose)};
        return {rotationBlock(*gravityTrafo), rotationBlock(*deviceTrafo), rotationBlock(*iv.lower.pose),
                rotationBlock(*iv.upper.pose)};
    };
    auto creator = [t, gravity, weight](BundlerVariables& variables,
                                        const BundlerVariablesCache*) -> ceres::CostFunction* {
        const BundlerVariables::InterpolationVariables iv = variables.getInterpolationVariables(t);
        if (!iv.valid || !iv.anchor) return nullptr;
        if (!variables.nodes.empty())
            return new ceres::AutoDiffCostFunction<AnchorSectionGravityAlignmentCostFunction, 1, 4, 4, 4>(
                new AnchorSectionGravityAlignmentCostFunction{gravity, weight});
        // One residual over four quaternion blocks. The time and both border times go in as
        // constants, because the functor has to find the rotation at t between the two border
        // rotations.
        return new ceres::AutoDiffCostFunction<InterpolatedAnchorSectionGravityAlignmentCostFunction, 1, 4, 4, 4, 4>(
            new InterpolatedAnchorSectionGravityAlignmentCostFunction{gravity, weight, iv.time, iv.lower.time,
                                                                      iv.upper.time, iv.nodePoses});
    };
    return std::make_unique<BundlerCostFunction>(std::set<int64>{t}, creator, getter, weight, std::move(loss), device,
                                                 TargetType::None, -1);
}

// ---------------------------------------------------------------------------------------
// Points, planes and spheres

namespace {

using InterpolationVariables = BundlerVariables::InterpolationVariables;
using SetOfTargetsWithPose = BundlerVariables::SetOfTargetsWithPose;

// Appends translation, then rotation. Cost objects read their blocks by position, so this order is
// part of the contract with them and cannot be changed here alone.
void appendPose(std::vector<double*>& blocks, TrafoT<double>& pose) {
    blocks.push_back(translationBlock(pose));
    blocks.push_back(rotationBlock(pose));
}

// A device without a transform fails with the map's out-of-range error.
TrafoT<double>& deviceTrafo(BundlerVariables& variables, Device device) {
    return checkedAt(variables.deviceTrafos, device);
}

// Where a target lives: free, in the variables' own map, or in a set of targets. A free
// target wins over a set that holds the same id.
template <class Target>
struct TargetPlace {
    // At most one of the two pointers is set. Both are borrowed from the variable set, so a place,
    // and a cost object that is handed its set pointer, must not outlive those variables.
    Target* free = nullptr;
    SetOfTargetsWithPose* set = nullptr;
    bool found() const { return free || set; }
};

// Searches the sets only after the free map has missed. With id 7 in both, the result points to
// the free target and set stays null. An unknown id leaves both null, which the callers turn into
// an error with their own message.
template <class Target>
TargetPlace<Target> placeOf(std::unordered_map<int, Target>& free, BundlerVariables& variables, TargetType type,
                            int id) {
    TargetPlace<Target> place;
    if (const auto it = free.find(id); it != free.end()) place.free = &it->second;
    else place.set = variables.findSetOfTargets(type, id);
    return place;
}

TargetPlace<Eigen::Vector4d> placeOfPlane(BundlerVariables& variables, int id) {
    return placeOf(variables.planes, variables, TargetType::Plane, id);
}

TargetPlace<SphereParameters<double>> placeOfSphere(BundlerVariables& variables, int id) {
    return placeOf(variables.spheres, variables, TargetType::Sphere, id);
}

Kv_1_1::String sphereMissing(int sphereId) {
    Kv_1_1::String message(L"Sphere must be added before. SphereId: ");
    message << sphereId;
    return message;
}

// A point term takes its node pose from one pose variable (the upper border) inside an
// anchor section of unpacked nodes, at the last node, and where both borders carry one
// packed pose; otherwise it interpolates between the two borders.
bool isStationary(const InterpolationVariables& v) {
    // Getter and creator both decide through this function; if they disagreed, the cost object
    // would expect a different number of blocks than it is given.
    if (v.anchor && !v.hasNodePoses) return true;
    // Equal borders alone are not enough with packed poses. If both borders are at 10 but the
    // packed poses run from 10 to 20, the pose still changes with time and the term interpolates.
    // Only a packed range of a single time, such as 10 to 10, makes it stationary.
    if (v.hasNodePoses) return v.lower.time == v.upper.time && v.nodePoses.startTime == v.nodePoses.endTime;
    // The case of the last node: with lower, upper and requested time all 30, there is no span to
    // interpolate over, and the one pose is used directly.
    return !v.anchor && v.lower.time == v.upper.time && v.time == v.lower.time;
}

// The packed pose the one pose variable of a stationary term corrects.
TrafoT<double> nodeOffsetOf(const InterpolationVariables& v) {
    // Taking the start pose loses nothing, because a stationary term with packed poses has equal
    // start and end times. Without packed poses the identity leaves the pose variable uncorrected.
    return v.hasNodePoses ? v.nodePoses.startPose : TrafoT<double>::identity();
}

// The packed poses an interpolated term samples relative to its borders.
InterpolatedPoseT<double> nodePosesOf(const InterpolationVariables& v) {
    return v.hasNodePoses ? v.nodePoses : InterpolatedPoseT<double>();
}

// Blocks of a point term after the target's: device, then lower (interpolated only) and
// upper border.
std::vector<double*> pointTermBlocks(std::vector<double*> blocks, BundlerVariables& variables, Device device,
                                     const InterpolationVariables& v) {
    // The device pose comes right after the target. With a free plane, which is one block, an
    // interpolated term has 1 + 2 + 2 + 2 = 7 blocks and a stationary one 5. With a plane in a
    // set, whose pose is two blocks, the counts are 8 and 6.
    appendPose(blocks, deviceTrafo(variables, device));
    // A stationary term skips the lower border because it takes its node pose from the upper one
    // alone.
    if (!isStationary(v)) appendPose(blocks, *v.lower.pose);
    appendPose(blocks, *v.upper.pose);
    return blocks;
}

std::vector<double*> poseBlocks(TrafoT<double>& pose) { return {translationBlock(pose), rotationBlock(pose)}; }

}  // namespace

// Measures points seen by a device at one time against a plane that is either free or part of a
// set of planes. These two cases and the choice between stationary and interpolated give four cost
// objects, and the getter's blocks differ to match each of them.
std::unique_ptr<BundlerCostFunction> pointsOnPlane(const Device& device, const std::vector<Eigen::Vector3d>& points,
                                                   const int64& time, int planeId, double weight,
                                                   LossFunctionPtr loss) {
    // Only this flag goes into the getter, which spares it a second copy of the points; the
    // creator holds the copy that is measured.
    const bool noPoints = points.empty();
    auto getter = [planeId, time, device, noPoints](BundlerVariables& variables) -> std::vector<double*> {
        const TargetPlace<Eigen::Vector4d> plane = placeOfPlane(variables, planeId);
        // Checked before the early returns, so an unknown plane is an error even for a term
        // without points or with a time outside the trajectory.
        if (!plane.found()) AMBULA_THROW(Kv_1_1::String(L"Plane must be added before."));
        if (noPoints) return {};  // nothing measured: a cost object needs at least one residual
        const InterpolationVariables v = variables.getInterpolationVariables(time);
        if (!v.valid) return {};  // outside the trajectory: left out
        // A free plane is optimized through its own four coefficients. A plane in a set is moved
        // only through the pose of the whole set, so its blocks are that pose, and terms on other
        // planes of the set share them.
        return pointTermBlocks(plane.free ? std::vector<double*>{plane.free->data()} : poseBlocks(plane.set->pose),
                               variables, device, v);
    };
    auto creator = [time, points, weight, planeId](BundlerVariables& variables,
                                                   const BundlerVariablesCache* cache) -> ceres::CostFunction* {
        // Looks everything up again instead of reusing the getter's findings, because the two
        // lambdas share no state. Both must therefore be given the same, unchanged variable set.
        const InterpolationVariables v = variables.getInterpolationVariables(time);
        if (!v.valid) return nullptr;
        const TargetPlace<Eigen::Vector4d> plane = placeOfPlane(variables, planeId);
        if (!plane.found()) AMBULA_THROW(Kv_1_1::String(L"Plane must be added before."));
        if (isStationary(v)) {
            if (plane.free)
                return makeCostFunction(StationaryPointsToPlaneDistanceCostFunction{points, weight, nodeOffsetOf(v)});
            // The cost object needs the set and the plane's id, since its blocks hold just the
            // set's pose and not the plane itself.
            return makeCostFunction(
                StationaryPointsToSetOfPlanesDistanceCostFunction{points, weight, nodeOffsetOf(v), plane.set, planeId});
        }
        // The shared interval of this time: its pose and analytic Jacobians replace the
        // interpolation through dual numbers.
        const InterpolatedPoseInterval_TimeInt* interval = cache ? cache->getPoseInterpolationCache(v.time) : nullptr;
        // The interval is null when no cache was given, which leaves the interpolation to the cost
        // object. It is passed as a raw pointer and not as a copy, so what it points to has to
        // stay alive as long as the cost object.
        if (plane.free)
            return makeCostFunction(PointsToPlaneDistanceCostFunction{points, v.time, v.lower.time, v.upper.time,
                                                                      weight, nodePosesOf(v), interval,
                                                                      PointsToPlaneDistanceCostFunction::slots()});
        return makeCostFunction(PointsToSetOfPlanesDistanceCostFunction{
            points, v.time, v.lower.time, v.upper.time, weight, nodePosesOf(v), interval,
            PointsToSetOfPlanesDistanceCostFunction::slots(), plane.set, planeId});
    };
    return std::make_unique<BundlerCostFunction>(std::set<int64>{time}, creator, getter, weight, std::move(loss),
                                                 device, TargetType::Plane, planeId);
}

// Works like pointsOnPlane, with the same four cases, but has no use for the cache: the
// interpolated sphere terms receive only the border times and the packed poses.
std::unique_ptr<BundlerCostFunction> pointsToSphere(const Device& device, const std::vector<Eigen::Vector3d>& points,
                                                    const int64& time, int sphereId, double weight,
                                                    LossFunctionPtr loss) {
    const bool noPoints = points.empty();
    auto getter = [sphereId, time, device, noPoints](BundlerVariables& variables) -> std::vector<double*> {
        const TargetPlace<SphereParameters<double>> sphere = placeOfSphere(variables, sphereId);
        if (!sphere.found()) AMBULA_THROW(sphereMissing(sphereId));
        if (noPoints) return {};
        const InterpolationVariables v = variables.getInterpolationVariables(time);
        if (!v.valid) return {};
        // A free sphere adds two blocks, the centre and the radius as a block of one double, so
        // the solver can adjust both. A sphere in a set adds the set's pose instead, so its radius
        // is no variable of this term.
        return pointTermBlocks(sphere.free ? std::vector<double*>{sphere.free->center.data(), &sphere.free->radius}
                                           : poseBlocks(sphere.set->pose),
                               variables, device, v);
    };
    auto creator = [time, points, weight, sphereId](BundlerVariables& variables,
                                                    const BundlerVariablesCache*) -> ceres::CostFunction* {
        const InterpolationVariables v = variables.getInterpolationVariables(time);
        if (!v.valid) return nullptr;
        const TargetPlace<SphereParameters<double>> sphere = placeOfSphere(variables, sphereId);
        if (!sphere.found()) AMBULA_THROW(sphereMissing(sphereId));
        // Points into the variable set and is null for a free sphere, where the branches below do
        // not use it.
        const SetOfSpheres* sphereSet = sphere.set ? &sphere.set->targets.spheres : nullptr;
        if (isStationary(v)) {
            if (sphere.free)
                return makeCostFunction(StationaryPointsToSphereDistanceCostFunction{points, weight, nodeOffsetOf(v)});
            return makeCostFunction(StationaryPointsToSetOfSpheresDistanceCostFunction{points, weight, nodeOffsetOf(v),
                                                                                       sphereSet, sphereId});
        }
        if (sphere.free)
            return makeCostFunction(
                PointToSphereDistanceCostFunction{points, v.time, v.lower.time, v.upper.time, weight, nodePosesOf(v)});
        return makeCostFunction(PointToSetOfSpheresDistanceCostFunction{points, v.time, v.lower.time, v.upper.time,
                                                                        weight, nodePosesOf(v), sphereSet, sphereId});
    };
    return std::make_unique<BundlerCostFunction>(std::set<int64>{time}, creator, getter, weight, std::move(loss),
                                                 device, TargetType::Sphere, sphereId);
}

// Relates a shared plane to another plane, free or in a set, by the angle between them. No device
// or node pose takes part, so the term carries an empty set of times.
std::unique_ptr<BundlerCostFunction> planeToPlaneAngle(int sharedPlaneId, int planeId, double angle, double weight,
                                                       LossFunctionPtr loss) {
    auto getter = [sharedPlaneId, planeId](BundlerVariables& variables) -> std::vector<double*> {
        const auto shared = variables.sharedPlanes.find(sharedPlaneId);
        if (shared == variables.sharedPlanes.end()) AMBULA_THROW(Kv_1_1::String(L"Shared plane must be added before."));
        const TargetPlace<Eigen::Vector4d> plane = placeOfPlane(variables, planeId);
        if (!plane.found()) AMBULA_THROW(Kv_1_1::String(L"Plane must be added before."));
        // The shared plane comes first in both layouts. A free plane makes two blocks in total; a
        // plane in a set makes three, because its place is taken by the translation and rotation
        // of the set's pose.
        if (plane.free) return {shared->second.data(), plane.free->data()};
        return {shared->second.data(), translationBlock(plane.set->pose), rotationBlock(plane.set->pose)};
    };
    auto creator = [sharedPlaneId, planeId, angle, weight](BundlerVariables& variables,
                                                           const BundlerVariablesCache*) -> ceres::CostFunction* {
        if (variables.sharedPlanes.count(sharedPlaneId) == 0)
            AMBULA_THROW(Kv_1_1::String(L"Shared plane must be added before."));
        const TargetPlace<Eigen::Vector4d> plane = placeOfPlane(variables, planeId);
        if (!plane.found()) AMBULA_THROW(Kv_1_1::String(L"Plane must be added before."));
        // The angle is in radians, and only its cosine reaches the cost object: 0 gives 1 and a
        // right angle gives 0. An angle and its negative give the same value, so the term cannot
        // tell them apart.
        const double cosAngle = std::cos(angle);
        if (plane.free) return makeCostFunction(PlaneToSharedPlaneAngleCostFunction{cosAngle, weight});
        return makeCostFunction(SetOfPlaneToSharedPlaneAngleCostFunction{cosAngle, weight, plane.set, planeId});
    };
    return std::make_unique<BundlerCostFunction>(std::set<int64>{}, creator, getter, weight, std::move(loss),
                                                 Device::None, TargetType::None, -1);
}

// Ties a sphere to a reference point through the device transform, without any node pose. Neither
// lambda captures a time, so unlike a point term it cannot drop out for lying outside the
// trajectory.
std::unique_ptr<BundlerCostFunction> sphereToExternalReference(const Device& device, int sphereId,
                                                               const Eigen::Vector3d& referencePoint, double weight,
                                                               LossFunctionPtr loss) {
    auto getter = [sphereId, device](BundlerVariables& variables) -> std::vector<double*> {
        const TargetPlace<SphereParameters<double>> sphere = placeOfSphere(variables, sphereId);
        if (!sphere.found()) AMBULA_THROW(sphereMissing(sphereId));
        // Only the centre of a free sphere is listed, so this term leaves the radius alone. The
        // creator passes no radius block either; adding one here would shift the device blocks
        // that follow.
        std::vector<double*> blocks =
            sphere.free ? std::vector<double*>{sphere.free->center.data()} : poseBlocks(sphere.set->pose);
        appendPose(blocks, deviceTrafo(variables, device));
        return blocks;
    };
    auto creator = [referencePoint, weight, sphereId](BundlerVariables& variables,
                                                      const BundlerVariablesCache*) -> ceres::CostFunction* {
        const TargetPlace<SphereParameters<double>> sphere = placeOfSphere(variables, sphereId);
        if (!sphere.found()) AMBULA_THROW(sphereMissing(sphereId));
        if (sphere.free) return makeCostFunction(SphereToReferenceDistanceCostFunction{referencePoint, weight});
        // The address of the set's spheres goes into the cost object, so the variable set has to
        // outlive it.
        return makeCostFunction(SetOfSpheresToReferenceDistanceCostFunction{&sphere.set->targets.spheres, sphereId,
                                                                            referencePoint, weight});
    };
    return std::make_unique<BundlerCostFunction>(std::set<int64>{-1}, creator, getter, weight, std::move(loss),
                                                 Device::None, TargetType::None, -1);
}

// ---------------------------------------------------------------------------------------
// IMU velocity and rotation change

namespace {

// A window with either border unset is invalid, and so is an empty or reversed one: 10 to 20
// passes, 10 to 10 does not. Callers also use this to tell whether a time lies in an anchor
// section at all.
bool isValidWindow(const TimeWindow& w) { return w.start != kNoTime && w.end != kNoTime && w.start < w.end; }

// The device's parameter block (for the IMU head: the gravity magnitude). A device
// without parameters fails like a device without a transform.
double* deviceParameters(BundlerVariables& variables, Device device) {
    std::vector<double>& parameters = checkedAt(variables.deviceParameters, device);
    // The data pointer of an empty vector may be null, which must not end up in a list of
    // parameter blocks.
    if (parameters.empty()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return parameters.data();
}

// The packed pose description of a time, or the identity description.
InterpolatedPoseT<double> poseOf(const InterpolationVariables& v) { return nodePosesOf(v); }

bool isNode(const BundlerVariables& variables, int64 t) { return variables.nodes.count(t) != 0; }

// How a velocity-change term over t1 < t2 < t3 sits on the variables. The getter and the
// creator decide through this one function, so the cost object always matches the blocks.
struct VelocityChangePlacement {
    // Plain has a node for each of the three times, Stationary one node that stands for all three.
    // The other two are their packed counterparts: Interpolated takes each pose from its own
    // interval, InterpolatedStationary takes a single pose from the interval of t2.
    enum class Kind { Plain, Stationary, Interpolated, InterpolatedStationary } kind;
    InterpolationVariables iv1, iv2, iv3;  // packed variables only
};

// Sorts the three times into one of the four kinds or throws; an unsuitable time is an error here,
// while the point terms are merely left out.
VelocityChangePlacement placeVelocityChange(BundlerVariables& variables, int64 t1, int64 t2, int64 t3) {
    using Kind = VelocityChangePlacement::Kind;
    if (!variables.nodes.empty()) {
        // Tried first, so three existing nodes are Plain even if an anchor section covers them.
        // Their order is not tested here: the getter does it by requiring t2 and t3 to be the
        // direct successors of t1.
        if (isNode(variables, t1) && isNode(variables, t2) && isNode(variables, t3)) return {Kind::Plain, {}, {}, {}};
        // From here on t1, t3 or both have no node of their own. With a single node at 15 for an
        // anchor section from 10 to 20, the times 12, 15 and 20 are accepted: 12 lies in the
        // window and 20 equals its end.
        if (!isNode(variables, t2)) AMBULA_THROW(Kv_1_1::String(L"Invalid node times."));
        // t2 represents an anchor section that holds t1 and t3 (which may be its end).
        const TimeWindow w = variables.getAnchorSection(t2);
        if (!isValidWindow(w)) AMBULA_THROW(Kv_1_1::String(L"Invalid integration interval provided 1."));
        if (!w.contains(t1) || !(w.contains(t3) || t3 == w.end))
            AMBULA_THROW(Kv_1_1::String(L"Invalid integration interval provided 2."));
        // The window test says nothing about order. Strictly rising times keep both time
        // differences of the creator positive.
        if (!(t1 < t2 && t2 < t3)) AMBULA_THROW(Kv_1_1::String(L"Invalid integration interval provided 3."));
        return {Kind::Stationary, {}, {}, {}};
    }
    // Packed variables: each time gets its own interval, and Interpolated stands unless the anchor
    // test below changes it.
    VelocityChangePlacement placement{Kind::Interpolated, variables.getInterpolationVariables(t1),
                                      variables.getInterpolationVariables(t2), variables.getInterpolationVariables(t3)};
    if (!placement.iv1.valid || !placement.iv2.valid || !placement.iv3.valid)
        AMBULA_THROW(Kv_1_1::String(L"Invalid integration interval provided."));
    if (placement.iv1.anchor) {
        const TimeWindow w = variables.getAnchorSection(placement.iv1.time);
        if (!isValidWindow(w)) AMBULA_THROW(Kv_1_1::String(L"Expected to have a valid anchor section."));
        // A stationary term uses one pose for all three times, which holds only if they share one
        // anchor section. The end of the section is allowed for t3 alone.
        if (!w.contains(t1) || !w.contains(t2) || !(w.contains(t3) || t3 == w.end))
            AMBULA_THROW(Kv_1_1::String(L"Not all nodes in the anchor same anchor section."));
        // Reached with t1 outside an anchor section. If t2 or t3 then lies inside one, the term
        // would cross from moving to resting times, which neither packed kind covers.
        placement.kind = Kind::InterpolatedStationary;
    } else if (placement.iv2.anchor || placement.iv3.anchor) {
        AMBULA_THROW(Kv_1_1::String(L"Constraint from anchor to non-anchor times are not allowed."));
    }
    return placement;
}

}  // namespace

// Builds a term for the velocity change an IMU measures over two consecutive time steps, t1 to t2
// and t2 to t3. Three positions with their time differences give two mean velocities, whose change
// is compared with the measured one, so the term needs no velocity variables.
std::unique_ptr<BundlerCostFunction> velocityChange(const Device& device, const Eigen::Vector3d& measured, int64 t1,
                                                    int64 t2, int64 t3, double weight, LossFunctionPtr loss) {
    using Kind = VelocityChangePlacement::Kind;
    auto getter = [t1, t2, t3, device](BundlerVariables& variables) -> std::vector<double*> {
        const VelocityChangePlacement placement = placeVelocityChange(variables, t1, t2, t3);
        if (placement.kind == Kind::Plain) {
            const auto n1 = variables.nodes.find(t1);
            // The second step is taken only if the first did not reach the end, since advancing
            // past the end is undefined. With nodes 10, 20, 30 and 40, the times 10, 20 and 40
            // fail: the successor of 20 is 30, not 40.
            const auto n2 = std::next(n1);
            const auto n3 = n2 == variables.nodes.end() ? n2 : std::next(n2);
            if (n2 == variables.nodes.end() || n2->first != t2 || n3 == variables.nodes.end() || n3->first != t3)
                AMBULA_THROW(Kv_1_1::String(L"Expecting sequential nodes."));
            // Just the middle node gives a rotation, while all three give a translation. The
            // device parameters come last here and in the other layouts, which the call to
            // setAffineInLastBlock at the end depends on.
            return {rotationBlock(deviceTrafo(variables, device)),
                    rotationBlock(n2->second),
                    translationBlock(n1->second),
                    translationBlock(n2->second),
                    translationBlock(n3->second),
                    deviceParameters(variables, device)};
        }
        if (placement.kind == Kind::Stationary) {
            // The node at t2 stands for the whole anchor section, so its translation appears once
            // instead of three times.
            TrafoT<double>& node = variables.nodes.at(t2);
            return {rotationBlock(deviceTrafo(variables, device)), rotationBlock(node), translationBlock(node),
                    deviceParameters(variables, device)};
        }
        const InterpolationVariables& iv1 = placement.iv1;
        const InterpolationVariables& iv2 = placement.iv2;
        const InterpolationVariables& iv3 = placement.iv3;
        // Counts the distinct border times of the three intervals. Adjoining intervals such as 0
        // to 10, 10 to 20 and 20 to 30 have four. With 0 to 10, 20 to 30 and 30 to 40 there are
        // five, so a gap lies between them and the term is refused.
        const std::set<int64> borders{iv1.lower.time, iv1.upper.time, iv2.lower.time,
                                      iv2.upper.time, iv3.lower.time, iv3.upper.time};
        if (borders.size() > 4) AMBULA_THROW(Kv_1_1::String(L"Intervals must be sequential."));
        std::vector<double*> blocks{rotationBlock(deviceTrafo(variables, device))};
        if (placement.kind == Kind::InterpolatedStationary) {
            // Only the interval of t2 is used, since all three times share one resting pose. Both
            // rotations come before both translations, unlike the translation-first order of the
            // point terms.
            blocks.insert(blocks.end(), {rotationBlock(*iv2.lower.pose), rotationBlock(*iv2.upper.pose),
                                         translationBlock(*iv2.lower.pose), translationBlock(*iv2.upper.pose)});
        } else {
            // Neighbouring intervals share border poses, and Ceres does not accept a residual
            // block that names the same parameter block twice. The selection therefore gets the
            // border times along with the pointers. The creator hands the same times to the cost
            // object, and both sides must arrive at the same layout.
            const std::vector<double*> interpolation = SelectVariablesForInterpolatedAccelerationCostFunction(
                iv1.lower.time, iv1.upper.time, iv2.lower.time, iv2.upper.time, iv3.lower.time, iv3.upper.time,
                rotationBlock(*iv1.lower.pose), rotationBlock(*iv2.lower.pose), rotationBlock(*iv2.upper.pose),
                rotationBlock(*iv3.upper.pose), translationBlock(*iv1.lower.pose), translationBlock(*iv1.upper.pose),
                translationBlock(*iv2.lower.pose), translationBlock(*iv2.upper.pose), translationBlock(*iv3.lower.pose),
                translationBlock(*iv3.upper.pose));
            blocks.insert(blocks.end(), interpolation.begin(), interpolation.end());
        }
        blocks.push_back(deviceParameters(variables, device));
        return blocks;
    };
    auto creator = [t1, t2, t3, weight, measured](BundlerVariables& variables,
                                                  const BundlerVariablesCache*) -> ceres::CostFunction* {
        // The integer times are subtracted before the conversion to seconds. Converting large
        // absolute times first could round away the small difference that matters here.
        const double dt1 = TimeConversion::convertToSeconds(t2 - t1);
        const double dt2 = TimeConversion::convertToSeconds(t3 - t2);
        // Placing the times again gives the same kind as in the getter as long as the variables
        // have not changed in between, and so a cost object that fits the blocks.
        const VelocityChangePlacement p = placeVelocityChange(variables, t1, t2, t3);
        switch (p.kind) {
            case Kind::Plain:
                return CreateAccelerationCostFunction(weight, measured, dt1, dt2);
            case Kind::Stationary:
                return CreateStationaryAccelerationCostFunction(weight, measured, dt1, dt2);
            case Kind::InterpolatedStationary:
                // Gets the borders and packed poses of the t2 interval alone, matching the blocks
                // the getter picks for this kind.
                return CreateInterpolatedStationaryAccelerationCostFunction(
                    weight, measured, dt1, dt2, p.iv2.lower.time, p.iv2.upper.time, t2, poseOf(p.iv2));
            // Leaves the switch so that the return after it serves this kind and also closes the
            // function on every path.
            case Kind::Interpolated:
                break;
        }
        return CreateInterpolatedAccelerationCostFunction(
            weight, measured, dt1, dt2, p.iv1.lower.time, p.iv1.upper.time, t1, p.iv2.lower.time, p.iv2.upper.time, t2,
            p.iv3.lower.time, p.iv3.upper.time, t3, poseOf(p.iv1), poseOf(p.iv2), poseOf(p.iv3));
    };
    auto term = std::make_unique<BundlerCostFunction>(std::set<int64>{t1, t2, t3}, creator, getter, weight,
                                                      std::move(loss), device, TargetType::None, -1);
    // The gravity magnitude, the last block, enters the residual as a term of its own.
    term->setAffineInLastBlock();
    return term;
}

namespace {

// The interpolation variables of the two times of a packed rotation-change term.
std::pair<InterpolationVariables, InterpolationVariables> rotationIntervals(BundlerVariables& variables, int64 t1,
                                                                            int64 t2) {
    std::pair<InterpolationVariables, InterpolationVariables> iv{variables.getInterpolationVariables(t1),
                                                                 variables.getInterpolationVariables(t2)};
    // Here a time outside the trajectory is an error, in contrast to the point terms, which drop
    // out silently. Getter and creator both come through this check for packed variables.
    if (!iv.first.valid || !iv.second.valid) AMBULA_THROW(Kv_1_1::String(L"Invalid integration interval provided."));
    return iv;
}

}  // namespace

// Builds a term for the rotation a device measures between two times. Only rotation blocks take
// part: the device's first, then those of the nodes or of the interval borders.
std::unique_ptr<BundlerCostFunction> rotationChange(const Device& device, Eigen::Quaterniond measured, int64 t1,
                                                    int64 t2, double weight, LossFunctionPtr loss) {
    auto getter = [t1, t2, device](BundlerVariables& variables) -> std::vector<double*> {
        // Tested before the split into unpacked and packed nodes, so both refuse times in an
        // anchor section. The creator does not repeat the test and relies on the getter having run
        // first.
        if (isValidWindow(variables.getAnchorSection(t1)))
            AMBULA_THROW(Kv_1_1::String(L"Start node in anchor section, not supported."));
        if (isValidWindow(variables.getAnchorSection(t2)))
            AMBULA_THROW(Kv_1_1::String(L"End node in anchor section, not supported."));
        if (!variables.nodes.empty()) {
            const auto n1 = variables.nodes.find(t1);
            const auto n2 = variables.nodes.find(t2);
            if (n1 == variables.nodes.end() || n2 == variables.nodes.end())
                AMBULA_THROW(Kv_1_1::String(L"Invalid nodes."));
            // Also rejects equal or reversed times, because the successor of t1 must be exactly
            // t2. Advancing is allowed here, since n1 was just found not to be the end; if it is
            // the last node, its successor is the end and the test fails.
            if (std::next(n1) != n2) AMBULA_THROW(Kv_1_1::String(L"Expeting sequential nodes."));
            return {rotationBlock(deviceTrafo(variables, device)), rotationBlock(n1->second),
                    rotationBlock(n2->second)};
        }
        const auto [iv1, iv2] = rotationIntervals(variables, t1, t2);
        std::vector<double*> blocks{rotationBlock(deviceTrafo(variables, device)), rotationBlock(*iv1.lower.pose),
                                    rotationBlock(*iv1.upper.pose)};
        // If both times lie in one interval, its two borders are enough and the term has three
        // blocks. For intervals 0 to 10 and 10 to 20, the lower border of the second is already
        // listed as the upper border of the first, so only the pose at 20 is added as a fourth.
        if (!rotationTimesInOneInterval(iv1.lower.time, iv1.upper.time, iv2.lower.time, iv2.upper.time))
            blocks.push_back(rotationBlock(*iv2.upper.pose));
        return blocks;
    };
    auto creator = [weight, measured, t1, t2](BundlerVariables& variables,
                                              const BundlerVariablesCache*) -> ceres::CostFunction* {
        // Unpacked nodes lie exactly at the two times, so the cost object needs just the weight
        // and the measured rotation. Packed variables also need the times and borders to
        // interpolate, in the same arrangement the getter used for its block count.
        if (!variables.nodes.empty()) return CreateRotationCostFunction(weight, measured);
        const auto [iv1, iv2] = rotationIntervals(variables, t1, t2);
        return CreateInterpolatedRotationCostFunction(weight, measured, iv1.lower.time, iv1.upper.time, iv1.time,
                                                      iv2.lower.time, iv2.upper.time, iv2.time, poseOf(iv1),
                                                      poseOf(iv2));
    };
    return std::make_unique<BundlerCostFunction>(std::set<int64>{t1, t2}, creator, getter, weight, std::move(loss),
                                                 device, TargetType::None, -1);
}

}  // namespace Ux::Ambula::CostFunctionCreation

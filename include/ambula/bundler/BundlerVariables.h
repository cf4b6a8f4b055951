#pragma once
// BundlerVariables: the variable set of one bundle adjustment.
//
// Everything the solver may change lives here as plain doubles at stable addresses (the
// maps are node-based), so that cost terms can hand Ceres pointers into it: node poses,
// device transforms and parameters, free planes and spheres, rigid sets of targets with a
// pose of their own, and the anchor sections (stretches in which the platform stood still,
// each represented by one node).
//
// Every pose variable is two parameter blocks: the translation (3 doubles) and the
// quaternion (4 doubles, x, y, z, w). A plane is one block of 4 (n, d with n.x = d); a
// sphere is its centre (3) and radius (1); a device's parameters are one block.
//
// The trajectory is in one of two modes. Unpacked: `nodes` holds every node pose.
// Packed: `nodes` is empty and the node poses sit inside loop-closing nodes, each with a
// correction pose that is the variable of the solve. Operations that insert into or erase
// from the pose maps (transform, levelling, packing) must only run between solves: Ceres
// problems and the pose-interpolation cache hold raw pointers into the maps.

#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "ambula/foundation/InterpolatedPoseT.h"
#include "ambula/foundation/SetOfTargets.h"
#include "ambula/foundation/Time.h"
#include "ambula/foundation/TrafoT.h"
#include "data/AnchorSections.h"
#include "data/Device.h"
#include "data/TimeWindow.h"
#include "data/TrajectoryData.h"

namespace Ux::Ambula {

class BundlerVariables {
public:
    using int64 = Ux::Ambula::int64;

    struct AnchorInfo {
        TimeWindow window;       // start and end of the section, as node times
        int64 representingTime;  // the node that stands for the whole section
    };

    struct LoopClosingNode {
        std::map<int64, TrafoT<double>> nodes;  // node poses packed here, as they were when packed
        TrafoT<double> pose;                    // correction pose, the identity when packed
    };

    struct SetOfTargetsWithPose {
        SetOfTargets targets;  // geometry in the set's own frame
        TrafoT<double> pose;   // identity when the set is made
    };

    struct InterpolationVariable {
        int64 time;            // border time; INT64_MAX = none
        TrafoT<double>* pose;  // the pose variable of the border
    };

    struct InterpolationPoint {
        int64 time;           // INT64_MAX = none
        TrafoT<double> pose;  // a packed node pose; NaN and invalid when none
    };

    struct InterpolationVariables {
        InterpolationVariable lower;
        InterpolationVariable upper;
        int64 time;
        bool hasNodePoses;
        InterpolatedPoseT<double> nodePoses;
        bool valid;
        bool anchor;
    };

    std::map<int64, TrafoT<double>> nodes;
    std::map<int64, LoopClosingNode> loopClosingNodes;
    std::unordered_map<Device, TrafoT<double>> deviceTrafos;
    std::unordered_map<Device, std::vector<double>> deviceParameters;
    std::unordered_map<int, Eigen::Vector4d> planes;
    std::unordered_map<int, Eigen::Vector4d> sharedPlanes;
    std::unordered_map<int, SetOfTargetsWithPose> setsOfTargets;
    std::unordered_map<int, SphereParameters<double>> spheres;
    // Anchor sections keyed by the time of the first node after the section (INT64_MAX
    // when none follows).
    std::map<int64, AnchorInfo> anchors;

    // Samples the Device 0 trajectory of data every sampleInterval seconds and collapses
    // every anchor section into one representing node.
    BundlerVariables(const TrajectoryData& data, const AnchorSections& sections, double sampleInterval);
    BundlerVariables(const BundlerVariables&) = default;
    BundlerVariables(BundlerVariables&&) = default;
    BundlerVariables& operator=(const BundlerVariables&) = default;
    BundlerVariables& operator=(BundlerVariables&&) = default;
    ~BundlerVariables() = default;

    // The pose variables (and, when packed, the packed poses) that a measurement at t
    // depends on. Never throws for a missing entry: a time that cannot be placed gives an
    // invalid result.
    InterpolationVariables getInterpolationVariables(const int64& t);

    // True when both borders point to the same pose variable.
    static bool isAnchor(const InterpolationVariable& lower, const InterpolationVariable& upper);

    // The shared placeholder pose of invalid lookups: seven NaN values, not valid. It is
    // never written; a problem that receives one of its blocks must hold it constant.
    static TrafoT<double>* placeholderPose();
    static bool isPlaceholderBlock(const double* block);

    TrafoT<double>* getDeviceTrafoVariables(Device device);
    // The device's parameter block, null when it has none (or an empty one).
    double* getDeviceParametersVariables(Device device);
    // The free plane id, else the plane id of the first set that holds it (moved by the
    // set's pose), else four zeros.
    Eigen::Vector4d getPlane(const int& id) const;
    SetOfTargetsWithPose* findSetOfTargets(TargetType type, int id);
    const SetOfTargetsWithPose* findSetOfTargets(TargetType type, int id) const;
    // The window of the section whose representing node time is t, else {INT64_MAX, INT64_MAX}.
    TimeWindow getAnchorSection(int64 t) const;
    // The section whose window contains t, or null.
    const AnchorInfo* findAnchorSection(int64 t) const;
    // Every sphere of every set (as stored in the set), then every free sphere; on equal
    // ids the first one stays.
    std::unordered_map<int, SphereParameters<double>> getSphereTargets() const;

    // Moves world and platform frame by T: planes and sphere centres are moved, node poses
    // become T N T^-1, device transforms T D.
    void transform(const TrafoT<double>& T);
    // A copy expressed in the frame of the device (whose transform becomes the identity).
    BundlerVariables getTransformedToDevice(Device device) const;
    // Rotates the variables so that the mean normal of the listed, nearly parallel planes
    // points up, and sets the gravity frame to the identity.
    BundlerVariables& applyLevelling(const std::set<int>& planeIds);
    BundlerVariables applyLevelling(const std::set<int>& planeIds) const;
    // Moves each group of free targets into a new set of targets; returns the new set ids.
    std::vector<int> packSetsOfTargets(const std::vector<std::map<TargetType, std::set<int>>>& groups);
    void unpackSetsOfTargets();
    // Groups the nodes into loop-closing nodes at the given times (and back).
    void packLoopClosingNodes(std::set<int64> times);
    void unpackLoopClosingNodes();
    // The adjusted trajectory, each anchor section as three nodes with one pose.
    TrajectoryData getAppliedTrajectoryData() const;
    // Node times with every representing node replaced by its section's start and end.
    std::set<int64> getTrajectoryWindowsEndTimes() const;

private:
    // The interpolation time of t between two consecutive nodes (or packed nodes) at
    // lowerNode < upperNode: t itself, except next to a stop, where a representing node
    // stands for the whole stop. There t is rescaled so that the stop's end (or start)
    // falls on the representing node and the other node keeps its time.
    int64 stopAwareTime(int64 t, int64 lowerNode, int64 upperNode) const;
    InterpolationVariable getNodeInterpolationVariable(int64 t, bool lower, InterpolationPoint& point, int64& time,
                                                       bool& anchor);
    InterpolationVariable getLoopClosingInterpolationVariable(int64 t, bool lower, InterpolationPoint& point,
                                                              int64& time, bool& anchor);
    static TargetType targetTypeFromParameter(const Eigen::Vector4d&) { return TargetType::Plane; }
    static TargetType targetTypeFromParameter(const SphereParameters<double>&) { return TargetType::Sphere; }
};

}  // namespace Ux::Ambula

/*
 * Opens the correspondence classes to tests in two ways. A struct of static functions reads the
 * state of an object held by base reference, and a class template derives from a variant and
 * republishes inherited members, for objects the test constructs itself. Two helpers supply the
 * constructor's other inputs: a freshly initialised parameter node and a motionless trajectory,
 * under which device and world coordinates coincide.
 */
#pragma once
// Test access to the stages of the line correspondences: the variants built over their
// detections without running any stage, with every protected member in reach.

#include <memory>
#include <vector>

#include "../../lines/LineImageTiles.h"
#include "../../lines/PlaneFrame.h"
#include "ambula/lines/LineCorrespondences.h"
#include "data/TrajectoryData.h"

namespace Ux::Ambula {

// The struct does not derive from the base, so it compiles only while the base grants it access to
// the members named here. The containers come back as references into the object: they show later
// changes and must not outlive it.
struct LineCorrespondencesTestAccess {
    static const std::vector<LineCorrespondencesBase::Line>& lines(const LineCorrespondencesBase& o) { return o.lines; }
    static const std::vector<LineCorrespondencesBase::Feature>& features(const LineCorrespondencesBase& o) {
        return o.features;
    }
    static const std::map<int, LineCorrespondencesBase::Target>& targets(const LineCorrespondencesBase& o) {
        return o.targets;
    }
    static const std::map<int, LineCorrespondencesBase::SubTarget>& subTargets(const LineCorrespondencesBase& o) {
        return o.subTargets;
    }
    static const LineCorrespondencesBase::LineDetection& detection(const LineCorrespondencesBase& o, std::uint8_t i) {
        return o.getLineDetection(i);
    }
    static Ux::LSFitPlane::PlaneParam plane(const LineCorrespondencesBase& o,
                                            const LineCorrespondencesBase::Target& t) {
        return o.getPlaneParam(t, nullptr);
    }
    static std::vector<std::pair<int, int>> columnPairs(LineCorrespondencesBase& object,
                                                        const std::pair<int, int>& range) {
        return object.columnCorrespondencePairs(range);
    }
};

// A using-declaration in the public section changes just the access of a name, so calls still run
// the variant's own code. Each name must exist in both variants instantiated below; one missing
// from either breaks that instantiation.
template <class Variant>
class Exposed : public Variant {
public:
    Exposed(const LineCorrespondencesBase::Detections& detections, const TrajectoryData& trajectoryData,
            Kv_1_1::SmartPtr<const typename Variant::Params> params)
        : Variant(detections, trajectoryData, std::move(params)) {}

    using Variant::convertToBaseLine;
    using Variant::createFeatureIdxImage;
    using Variant::deleteSingleFeatureTargets;
    using Variant::detectFeatures;
    using Variant::getNormalsByTime;
    using Variant::detectTargets;
    using Variant::determineHokuyoLinesToTargetCorrespondenceType;
    using Variant::determineLineToTargetCorrespondences;
    using Variant::determineQuiboLinesToTargetCorrespondenceType;
    using Variant::fillTargetPopulations;
    using Variant::mergeFeatures;
    using Variant::runAlgorithm;
    using Variant::setupSubTargets;
    using Variant::setupUnassignedSpatialLines;
    using Variant::subTargets;
    using Variant::determineColCorrespondences;
    using Variant::fillFeaturePopulations;
    using Variant::getPlanePopulation;
    using Variant::splitFeature;
    using Variant::deviceTrafos;
    using Variant::features;
    using Variant::findFeaturesBasedOnLineImage;
    using Variant::findLine;
    using Variant::findQuiboOnlyFeatures;
    using Variant::getFeatureAntiCorrespondences;
    using Variant::getFeatureOfLine;
    using Variant::getLineDetection;
    using Variant::getLineDetectionLocalPoint;
    using Variant::getLineDetectionScan;
    using Variant::getPlaneParam;
    using Variant::getRelatedScans;
    using Variant::getTargetOfLine;
    using Variant::lineDetections;
    using Variant::lineGraph;
    using Variant::lines;
    using Variant::makeLine;
    using Variant::ransacPlaneFit;
    using Variant::setupLineIntersectionGraph;
    using Variant::setupSpatialCorrespondences;
    using Variant::targets;
};

using ExposedStandard = Exposed<LineCorrespondences>;
using ExposedZ = Exposed<LineCorrespondencesZTranslation>;

template <class P>
Kv_1_1::SmartPtr<const P> defaultParams() {
    // The node is initialised through the mutable pointer first; the caller receives a pointer to
    // const and can no longer set values on it.
    Kv_1_1::SmartPtr<P> p(new P);
    p->init(Kv_1_1::BaseNode::CREATE_NEW, nullptr);
    return Kv_1_1::SmartPtr<const P>(p);
}

// Trajectory data with identity nodes from `from` to `to` seconds and identity device
// transforms for the line LIDAR and the scanner.
inline TrajectoryData identityTrajectory(double from, double to) {
    TrajectoryData data;
    // The step is a quarter of the range, which gives five nodes: 0 to 4 yields 0, 1, 2, 3 and 4.
    // The 1e-9 keeps the last node when the repeated addition lands just above `to`. `to` must be
    // greater than `from`, since equal bounds make the step zero and the loop would not end.
    for (double t = from; t <= to + 1e-9; t += (to - from) / 4.0)
        data.nodes.emplace_back(t, TrafoT<double>(), TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                                Eigen::Matrix3d::Zero(), true);
    data.deviceTrafos[Device::Hokuyo] = TrafoT<double>();
    data.deviceTrafos[Device::Quibo] = TrafoT<double>();
    return data;
}

}  // namespace Ux::Ambula

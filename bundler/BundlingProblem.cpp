/*
 * Collects the variables and cost terms of one bundling problem and answers questions about its
 * time line. Construction builds the trajectory nodes and anchors first and then derives two kinds
 * of term from them: delta poses between neighbouring nodes and 2D pins at spaced-out nodes.
 * Callers then add further terms, device values, planes and spheres. The problem owns the terms
 * and hands out plain pointers to them, so these must not outlive it.
 */
#include "ambula/bundler/BundlingProblem.h"

#include <cstdlib>
#include <limits>

#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/OptionKeys.h"
#include "ambula/foundation/Time.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

// Gives the plane as (n, d) with n.x = d: normal (0, 0, 1) through the point (2, 3, 5) becomes (0,
// 0, 1, 5).
Eigen::Vector4d planeOf(const PlaneTarget& target) {
    const Eigen::Vector3d n = target.normal();
    return Eigen::Vector4d(n.x(), n.y(), n.z(), n.dot(target.position()));
}

}  // namespace

BundlingProblem::BundlingProblem(const TrajectoryData& trajectoryData, const AnchorSections& anchorSections,
                                 double nodeInterval, double pinInterval)
    : variables(trajectoryData, anchorSections, nodeInterval), levellingRequired(true) {
    addDeltaPoseCostFunctions();
    addPin2DCostFunctions(pinInterval);
}

BundlingProblem::~BundlingProblem() = default;

void BundlingProblem::addDeltaPoseCostFunctions() {
    std::set<int64> representing;
    for (const auto& entry : variables.anchors) representing.insert(entry.second.representingTime);
    const auto& nodes = variables.nodes;
    for (auto a = nodes.begin(), b = std::next(a); a != nodes.end() && b != nodes.end(); ++a, ++b) {
        // A node that represents an anchor gets no delta-pose term on either side: of nodes 0, 10,
        // 20 and 30 with 10 representing, only the pair 20 and 30 is tied.
        if (representing.count(a->first) || representing.count(b->first)) continue;
        addCostFunction(CostFunctionCreation::deltaPose(a->first, b->first, 0.1, nullptr));
    }
}

void BundlingProblem::addPin2DCostFunctions(double pinInterval) {
    if (variables.nodes.empty()) return;
    const int64 d = TimeConversion::convertToIntegerTime(std::abs(pinInterval));
    std::set<int64> references;
    for (const auto& entry : variables.anchors) {
        references.insert(entry.second.window.start);
        references.insert(entry.second.window.end);
        references.insert(entry.second.representingTime);
    }
    // Gives the nodes after the last anchor an upper reference; the last node itself is then never
    // pinned, because it coincides with a reference.
    references.insert(variables.nodes.rbegin()->first);

    // Greedy: a node is pinned when it lies more than d away from the nearest reference
    // time on both sides; pinned times become references themselves.
    std::vector<int64> pinned;
    for (const auto& entry : variables.nodes) {
        const int64 t = entry.first;
        const auto above = references.lower_bound(t);
        if (above == references.end() || above == references.begin() || *above == t) continue;
        const int64 below = *std::prev(above);
        // With references 0 and 100, d = 30 and a node every 10, node 40 is the first more than 30
        // from both and is pinned. Node 50 is then only 10 from a reference, and node 80 only 20
        // from 100, so no other node follows.
        if (timeDifference(*above, t) > d && timeDifference(t, below) > d) {
            pinned.push_back(t);
            references.insert(t);
        }
    }
    for (int64 t : pinned) {
        const double weight = readOption(Options::PinPose2DWeight);
        addCostFunction(CostFunctionCreation::pinPose2D(t, weight, nullptr));
    }
}

const BundlerCostFunction* BundlingProblem::addCostFunction(std::unique_ptr<BundlerCostFunction> costFunction) {
    costFunctions.push_back(std::move(costFunction));
    // The term lives on the heap under its unique_ptr, so this pointer stays valid when the vector
    // grows.
    return costFunctions.back().get();
}

void BundlingProblem::addDeviceParameters(Device device, const std::vector<double>& parameters) {
    if (variables.deviceParameters.count(device))
        AMBULA_THROW(Kv_1_1::String(L"Parameters already added. Device: ") << static_cast<int>(device));
    variables.deviceParameters.emplace(device, parameters);
}

void BundlingProblem::addDeviceTrafo(Device device, const TrafoT<double>& trafo) {
    if (variables.deviceTrafos.count(device))
        AMBULA_THROW(Kv_1_1::String(L"Trafo already added. Device: ") << static_cast<int>(device));
    variables.deviceTrafos.emplace(device, trafo);
}

void BundlingProblem::addPlaneVariable(const PlaneTarget& target) {
    if (variables.planes.count(target.id())) AMBULA_THROW(Kv_1_1::String(L"Plane is added twice."));
    variables.planes.emplace(target.id(), planeOf(target));
}

void BundlingProblem::addSharedPlaneVariable(const PlaneTarget& target) {
    // Shared planes have their own map, so an id already used in planes is accepted here.
    if (variables.sharedPlanes.count(target.id())) AMBULA_THROW(Kv_1_1::String(L"Plane is added twice."));
    variables.sharedPlanes.emplace(target.id(), planeOf(target));
}

int BundlingProblem::addNewPlane(const PlaneTarget& target) {
    int id = 0;
    // Ids chosen by callers may leave gaps, so the new one goes past the largest: ids 2 and 7 give
    // 8, and an empty map gives 0.
    for (const auto& entry : variables.planes) id = std::max(id, entry.first + 1);
    variables.planes.emplace(id, planeOf(target));
    return id;
}

int BundlingProblem::addNewSphere(const Eigen::Vector3d& center, double radius, bool radiusHeldConstant) {
    // The count serves as the next id, which stays unique only while spheres are numbered from 0
    // without gaps; emplace would keep an existing entry.
    const int id = static_cast<int>(variables.spheres.size());
    SphereParameters<double> sphere;
    sphere.center = center;
    sphere.radius = radius;
    sphere.constantRadius = radiusHeldConstant;
    variables.spheres.emplace(id, sphere);
    return id;
}

bool BundlingProblem::containsTime(int64 time) const {
    const auto& nodes = variables.nodes;
    if (!nodes.empty() && nodes.begin()->first <= time && time <= nodes.rbegin()->first) return true;
    for (const auto& entry : variables.anchors) {
        const TimeWindow& w = entry.second.window;
        // Outside the node span a time counts only if it is exactly the representing time of an
        // anchor with a bounded, non-empty window; other times within that window do not.
        if (entry.second.representingTime == time && w.start != kNoTime && w.end != kNoTime && w.start < w.end)
            return true;
    }
    return false;
}

TimeWindow BundlingProblem::getAnchorSection(int64 nodeTime) const { return variables.getAnchorSection(nodeTime); }

std::vector<const BundlerCostFunction*> BundlingProblem::getCostFunctions() const {
    std::vector<const BundlerCostFunction*> result;
    result.reserve(costFunctions.size());
    for (const auto& term : costFunctions) result.push_back(term.get());
    return result;
}

const std::unordered_map<Device, TrafoT<double>>& BundlingProblem::getDeviceTrafos() const {
    return variables.deviceTrafos;
}

TimeWindow BundlingProblem::getInterpolationWindow(int64 time) const {
    const auto& nodes = variables.nodes;
    const auto n = nodes.lower_bound(time);
    // For nodes 0, 10 and 20, time 15 gives (10, 20) and time 10 gives (0, 10), as a node closes
    // the interval before it. Time 0 and times past 20 have no window.
    if (nodes.empty() || n == nodes.end() || n == nodes.begin()) return TimeWindow(kNoTime, kNoTime);
    return TimeWindow(std::prev(n)->first, n->first);
}

std::map<int64, bool> BundlingProblem::getNodeTimes() const {
    std::map<int64, bool> times;
    for (const auto& entry : variables.nodes) times[entry.first] = false;
    // Runs second so that a node which represents an anchor ends up marked true; a representing
    // time without a node is listed too.
    for (const auto& entry : variables.anchors) times[entry.second.representingTime] = true;
    return times;
}

std::map<int64, std::set<const BundlerCostFunction*>> BundlingProblem::getTimeToCostFunction() const {
    std::map<int64, std::set<const BundlerCostFunction*>> result;
    for (const auto& term : costFunctions) {
        for (int64 t : term->getTimeSet()) {
            const BundlerVariables::InterpolationVariables iv = variables.getInterpolationVariables(t);
            // Times that cannot be placed between nodes are skipped, so a term with no placeable
            // time is missing from the result. Otherwise it is filed under both bounding nodes,
            // and the set absorbs repeats.
            if (!iv.valid) continue;
            result[iv.lower.time].insert(term.get());
            result[iv.upper.time].insert(term.get());
        }
    }
    return result;
}

}  // namespace Ux::Ambula

#pragma once
// BundlingProblem: one bundle adjustment before it is solved. It owns the variable set,
// built from a trajectory and its anchor sections, and every cost term the builders add.
// At construction it adds the terms that hold the trajectory together by itself: a
// node-to-node term between consecutive nodes and 2D pin terms at spaced nodes. Term
// pointers handed out stay valid for the problem's whole life.

#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "ambula/bundler/BundlerCostFunction.h"
#include "ambula/bundler/BundlerVariables.h"
#include "ambula/foundation/Time.h"
#include "data/AnchorSections.h"
#include "data/PlaneTarget.h"
#include "data/TrajectoryData.h"

namespace Ux::Ambula {

class BundlingProblem {
public:
    using int64 = Ux::Ambula::int64;

    // nodeInterval: the sampling of the trajectory (seconds); pinInterval: the least spacing
    // of 2D pins (seconds, sign ignored).
    BundlingProblem(const TrajectoryData& trajectoryData, const AnchorSections& anchorSections, double nodeInterval,
                    double pinInterval);
    BundlingProblem(const BundlingProblem&) = delete;
    BundlingProblem& operator=(const BundlingProblem&) = delete;
    virtual ~BundlingProblem();

    virtual void addPlaneVariable(const PlaneTarget& target);
    virtual void addSharedPlaneVariable(const PlaneTarget& target);
    // Stores the plane under a fresh id (one more than the largest) and returns it.
    virtual int addNewPlane(const PlaneTarget& target);
    virtual void addDeviceParameters(Device device, const std::vector<double>& parameters);

    const BundlerCostFunction* addCostFunction(std::unique_ptr<BundlerCostFunction> costFunction);
    void addDeviceTrafo(Device device, const TrafoT<double>& trafo);
    // The new id is the number of spheres before the call.
    int addNewSphere(const Eigen::Vector3d& center, double radius, bool radiusHeldConstant);

    bool containsTime(int64 time) const;
    TimeWindow getAnchorSection(int64 nodeTime) const;
    std::vector<const BundlerCostFunction*> getCostFunctions() const;
    const std::unordered_map<Device, TrafoT<double>>& getDeviceTrafos() const;
    // The node interval that ends at the first node at or after time; {INT64_MAX, INT64_MAX}
    // at or before the first node and after the last.
    TimeWindow getInterpolationWindow(int64 time) const;
    // Every node time (false), then every representing node time (true).
    std::map<int64, bool> getNodeTimes() const;
    // Terms by the node times of the pose variables their measurements fall between.
    std::map<int64, std::set<const BundlerCostFunction*>> getTimeToCostFunction() const;
    const BundlerVariables& getVariables() const { return variables; }

    bool levellingWithPlanesRequired() const { return levellingRequired; }
    void setLevellingInfoAvailable() { levellingRequired = false; }
    void setLevellingPlanes(std::set<int> planeIds) { levellingPlanes = std::move(planeIds); }
    const std::set<int> getLevellingPlanes() const { return levellingPlanes; }

private:
    void addDeltaPoseCostFunctions();
    void addPin2DCostFunctions(double pinInterval);

    std::vector<std::unique_ptr<BundlerCostFunction>> costFunctions;
    // Lookups hand out non-const pose pointers without changing anything, so const
    // queries of the problem may use them.
    mutable BundlerVariables variables;
    bool levellingRequired;
    std::set<int> levellingPlanes;
};

}  // namespace Ux::Ambula

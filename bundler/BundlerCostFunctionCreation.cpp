// The residual-term factories: getters that find a term's parameter blocks in a variable
// set and creators that make its cost object. They capture values only, never a variable
// set or a problem, so one term serves every problem it is added to.

#include "ambula/bundler/CostFunctionCreation.h"

#include "PoseResiduals.h"
#include "ambula/bundler/BundlerVariables.h"
#include "ambula/foundation/InternalError.h"

namespace Ux::Ambula::CostFunctionCreation {

namespace {

double* translationBlock(TrafoT<double>& pose) { return pose.translation.data(); }
double* rotationBlock(TrafoT<double>& pose) { return pose.rotation.coeffs().data(); }

}  // namespace

std::unique_ptr<BundlerCostFunction> deltaPose(int64 t1, int64 t2, double weight, LossFunctionPtr loss) {
    auto getter = [t1, t2](BundlerVariables& variables) -> std::vector<double*> {
        if (variables.nodes.empty()) return {};  // packed: left out
        const auto a = variables.nodes.find(t1);
        const auto b = variables.nodes.find(t2);
        if (a == variables.nodes.end() || b == variables.nodes.end())
            AMBULA_THROW(Kv_1_1::String(L"Invalid nodes."));
        return {translationBlock(a->second), rotationBlock(a->second), translationBlock(b->second),
                rotationBlock(b->second)};
    };
    auto creator = [t1, t2, weight](BundlerVariables& variables, const BundlerVariablesCache*) -> ceres::CostFunction* {
        if (variables.nodes.empty()) return nullptr;
        const TrafoT<double> relative = variables.nodes.at(t2) * variables.nodes.at(t1).inverse();
        auto* functor = new NodeToNodeCostFunction{
            {relative * Eigen::Vector3d::UnitX(), relative * Eigen::Vector3d::UnitY(),
             relative * Eigen::Vector3d::UnitZ()},
            weight};
        return new ceres::AutoDiffCostFunction<NodeToNodeCostFunction, 9, 3, 4, 3, 4>(functor);
    };
    return std::make_unique<BundlerCostFunction>(std::set<int64>{t1, t2}, creator, getter, weight, std::move(loss),
                                                 Device::None, TargetType::None, -1);
}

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
        return new ceres::AutoDiffCostFunction<Projected2DPoseCostFunction, 4, 3, 4>(
            new Projected2DPoseCostFunction(weight, target));
    };
    return std::make_unique<BundlerCostFunction>(std::set<int64>{t}, creator, getter, weight, std::move(loss),
                                                 Device::None, TargetType::None, -1);
}

std::unique_ptr<BundlerCostFunction> gravityAlignmentOfAnchorSection(Device device, const Eigen::Vector3d& gravity,
                                                                     int64 t, double weight, LossFunctionPtr loss) {
    auto getter = [t, device](BundlerVariables& variables) -> std::vector<double*> {
        const BundlerVariables::InterpolationVariables iv = variables.getInterpolationVariables(t);
        if (!iv.valid || !iv.anchor) return {};
        TrafoT<double>* deviceTrafo = variables.getDeviceTrafoVariables(device);
        TrafoT<double>* gravityTrafo = variables.getDeviceTrafoVariables(Device::Gravity);
        if (!deviceTrafo || !gravityTrafo) return {};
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
        return new ceres::AutoDiffCostFunction<InterpolatedAnchorSectionGravityAlignmentCostFunction, 1, 4, 4, 4, 4>(
            new InterpolatedAnchorSectionGravityAlignmentCostFunction{gravity, weight, iv.time, iv.lower.time,
                                                                      iv.upper.time, iv.nodePoses});
    };
    return std::make_unique<BundlerCostFunction>(std::set<int64>{t}, creator, getter, weight, std::move(loss), device,
                                                 TargetType::None, -1);
}

}  // namespace Ux::Ambula::CostFunctionCreation

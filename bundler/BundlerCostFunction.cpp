/*
 * Holds one residual term as a recipe: a getter that finds the term's parameter blocks in a
 * variable set and a creator that builds the matching Ceres cost object. Adding the term to a
 * problem and evaluating it directly both run the getter first and stop when it returns no blocks,
 * so the creator runs just for variables the term applies to. Nothing here compares the two
 * results, so getter and creator must agree on the number, order and sizes of the blocks. Direct
 * evaluation ignores the loss function and divides the weight out again before it returns.
 */
#include "ambula/bundler/BundlerCostFunction.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ambula/bundler/BundlerVariables.h"
#include "ambula/foundation/InternalError.h"

namespace Ux::Ambula {

namespace {

bool allFinite(const double* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

// Takes the vector by value because sorting would destroy the block order that Evaluate relies on.
bool hasRepeatedBlock(std::vector<double*> blocks) {
    std::sort(blocks.begin(), blocks.end());
    return std::adjacent_find(blocks.begin(), blocks.end()) != blocks.end();
}

}  // namespace

BundlerCostFunction::BundlerCostFunction(const std::set<int64>& times_, const CostFunctionCreator& creator,
                                         const VariablesGetter& getter, const ResidualUnweighter& unweighter,
                                         LossFunctionPtr loss, Device device_, TargetType targetType_, int targetId_)
    : times(times_), costFunctionCreator(creator), variablesGetter(getter), residualUnweighter(unweighter),
      lossFunction(std::move(loss)), targetType(targetType_), targetId(targetId_), device(device_) {}

BundlerCostFunction::BundlerCostFunction(const std::set<int64>& times_, const CostFunctionCreator& creator,
                                         const VariablesGetter& getter, double weight, LossFunctionPtr loss,
                                         Device device_, TargetType targetType_, int targetId_)
    : BundlerCostFunction(times_, creator, getter, residualUnweighterFromWeight(weight), std::move(loss), device_,
                          targetType_, targetId_) {}

BundlerCostFunction::~BundlerCostFunction() = default;

BundlerCostFunction::ResidualUnweighter BundlerCostFunction::residualUnweighterFromWeight(double weight) {
    return [weight](std::vector<double>& residuals) {
        if (weight == 0.0) return;  // a zero-weight term has nothing to unweight
        // Undoes the scaling by the weight: with weight 2, a weighted residual of 6 comes back as
        // 3.
        for (double& r : residuals) r /= weight;
    };
}

// Null means that nothing was added. The loss is lent as a raw pointer, so the problem must not
// take ownership of it, and a holder must keep it alive while the problem uses it.
ceres::internal::ResidualBlock* BundlerCostFunction::addToProblem(ceres::Problem& problem, BundlerVariables& variables,
                                                                  const BundlerVariablesCache* cache) const {
    const std::vector<double*> blocks = variablesGetter(variables);
    if (blocks.empty()) return nullptr;
    // A residual whose blocks are all held constant cannot change the solution; Ceres would
    // only remove it again before solving.
    const auto held = [&problem](double* b) {
        // HasParameterBlock has to come first, since Ceres aborts when asked about a block it does
        // not know. A block new to the problem therefore counts as free.
        return BundlerVariables::isPlaceholderBlock(b) ||
               (problem.HasParameterBlock(b) && problem.IsParameterBlockConstant(b));
    };
    if (std::all_of(blocks.begin(), blocks.end(), held)) return nullptr;
    ceres::CostFunction* cost = costFunctionCreator(variables, cache);
    ceres::internal::ResidualBlock* block = problem.AddResidualBlock(cost, lossFunction.get(), blocks);
    // The placeholder pose is shared, read-only memory: the solver must never move it.
    for (double* b : blocks)
        if (BundlerVariables::isPlaceholderBlock(b)) problem.SetParameterBlockConstant(b);
    return block;
}

std::vector<double> BundlerCostFunction::getResiduals(BundlerVariables& variables, const BundlerVariablesCache* cache,
                                                      const std::function<void()>* anomalyCallback) const {
    const std::vector<double*> blocks = variablesGetter(variables);
    if (blocks.empty()) return {};
    // The callback only reports: evaluation goes on, and one call can report several times.
    if (anomalyCallback && hasRepeatedBlock(blocks)) (*anomalyCallback)();

    std::unique_ptr<ceres::CostFunction> cost(costFunctionCreator(variables, cache));
    std::vector<double> residuals(static_cast<std::size_t>(cost->num_residuals()), 0.0);
    if (!anomalyCallback) {
        if (!cost->Evaluate(blocks.data(), residuals.data(), nullptr))
            AMBULA_THROW_AS("Ux::Ambula::BundlerCostFunction::getResiduals", Kv_1_1::String(L"Cost function failure."));
    } else {
        const std::vector<int32_t>& sizes = cost->parameter_block_sizes();
        std::vector<std::vector<double>> jacobians;
        std::vector<double*> jacobianPointers;
        jacobians.reserve(sizes.size());
        for (int32_t size : sizes) {
            // NaN marks entries the cost function never writes, so the finiteness check below
            // reports them too. Four residuals and a block of size 3 give 12 entries.
            jacobians.emplace_back(residuals.size() * static_cast<std::size_t>(size),
                                   std::numeric_limits<double>::quiet_NaN());
            jacobianPointers.push_back(jacobians.back().data());
        }
        if (!cost->Evaluate(blocks.data(), residuals.data(), jacobianPointers.data()))
            AMBULA_THROW_AS("Ux::Ambula::BundlerCostFunction::getResiduals", Kv_1_1::String(L"Cost function failure."));
        if (!allFinite(residuals.data(), residuals.size())) (*anomalyCallback)();
        for (const auto& jacobian : jacobians)
            if (!allFinite(jacobian.data(), jacobian.size())) (*anomalyCallback)();
    }
    residualUnweighter(residuals);
    return residuals;
}

}  // namespace Ux::Ambula

#pragma once
// BundlerCostFunction: one residual term of a bundle adjustment, kept apart from any
// ceres::Problem. It knows the node times it observes, how to find its parameter blocks
// in a given BundlerVariables, how to make a fresh Ceres cost object over them, how to
// turn weighted residuals back into unweighted values, its robust loss, and the device and
// target it concerns. Because it stores no problem and no pointer into a variable set, one
// term can be added to many problems, each over its own copy of the variables, also from
// several threads at once; it never changes after construction.

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <ceres/ceres.h>

#include "ambula/foundation/Time.h"
#include "data/Device.h"

namespace ceres {
// Deletes a loss function through its virtual destructor; a null pointer is ignored.
// Losses travel through the library as std::unique_ptr<LossFunction, LossFunctionDeleter>;
// an empty handle means plain squared residuals.
struct LossFunctionDeleter {
    void operator()(LossFunction* loss) const { delete loss; }
};
}  // namespace ceres

namespace Ux::Ambula {

class BundlerVariables;
class BundlerVariablesCache;

using LossFunctionPtr = std::unique_ptr<ceres::LossFunction, ceres::LossFunctionDeleter>;

class BundlerCostFunction {
public:
    using int64 = Ux::Ambula::int64;
    // Makes a new cost object over the variables; the receiver owns it. The cache (built
    // over the same variables) may be null.
    using CostFunctionCreator = std::function<ceres::CostFunction*(BundlerVariables&, const BundlerVariablesCache*)>;
    // The term's parameter blocks inside the variables, in the cost object's block order;
    // empty when the term cannot be placed on these variables.
    using VariablesGetter = std::function<std::vector<double*>(BundlerVariables&)>;
    // Turns the cost object's residuals into unweighted values, in place.
    using ResidualUnweighter = std::function<void(std::vector<double>&)>;

    BundlerCostFunction(const std::set<int64>& times, const CostFunctionCreator& creator, const VariablesGetter& getter,
                        const ResidualUnweighter& unweighter, LossFunctionPtr loss, Device device,
                        TargetType targetType, int targetId);
    // As above, with an unweighter that divides by the weight.
    BundlerCostFunction(const std::set<int64>& times, const CostFunctionCreator& creator, const VariablesGetter& getter,
                        double weight, LossFunctionPtr loss, Device device, TargetType targetType, int targetId);
    BundlerCostFunction(const BundlerCostFunction&) = delete;
    BundlerCostFunction& operator=(const BundlerCostFunction&) = delete;
    ~BundlerCostFunction();

    // Divides every residual by the weight; a weight of 0 leaves them as they are.
    static ResidualUnweighter residualUnweighterFromWeight(double weight);

    // Adds one residual block over the variables' blocks (null when the term finds none).
    // The problem borrows the loss; it owns the new cost object.
    ceres::internal::ResidualBlock* addToProblem(ceres::Problem& problem, BundlerVariables& variables,
                                                 const BundlerVariablesCache* cache) const;
    // Evaluates the term once at the current values and returns the unweighted residuals
    // (without the loss). With an anomaly callback, Jacobians are evaluated too, and the
    // callback is called once for repeated blocks, once for non-finite residuals and once
    // per Jacobian block holding a non-finite (or unwritten) value.
    std::vector<double> getResiduals(BundlerVariables& variables, const BundlerVariablesCache* cache,
                                     const std::function<void()>* anomalyCallback) const;
    std::vector<double*> getVariables(BundlerVariables& variables) const { return variablesGetter(variables); }
    // A new cost object over the variables, as `addToProblem` makes it; the caller owns it.
    ceres::CostFunction* createCostFunction(BundlerVariables& variables, const BundlerVariablesCache* cache) const {
        return costFunctionCreator(variables, cache);
    }

    const std::set<int64> getTimes() const { return times; }
    // The same times without the copy.
    const std::set<int64>& getTimeSet() const { return times; }
    Device getDevice() const { return device; }
    TargetType getTargetType() const { return targetType; }
    int getTargetId() const { return targetId; }
    const ceres::LossFunction* getLossFunction() const { return lossFunction.get(); }
    // Whether the residuals are affine in the last parameter block (a block of one value):
    // r(x, g) = a(x) + b(x) g. Set by the term's maker before it hands the term out; such a
    // term's cost objects may be made on several threads at once over one variables object
    // (its creator only reads the variables and does not use the cache).
    bool isAffineInLastBlock() const { return affineInLastBlock; }
    void setAffineInLastBlock() { affineInLastBlock = true; }

private:
    std::set<int64> times;
    CostFunctionCreator costFunctionCreator;
    VariablesGetter variablesGetter;
    ResidualUnweighter residualUnweighter;
    LossFunctionPtr lossFunction;
    TargetType targetType;
    int targetId;
    Device device;
    bool affineInLastBlock = false;
};

}  // namespace Ux::Ambula

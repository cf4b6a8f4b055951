#pragma once
// Helpers for tests of residual terms: evaluation of a Ceres cost object with Jacobians,
// comparison of two evaluations, Jacobians against central differences, the cost object a
// term makes inside a problem, and the sizes of the variables' parameter blocks.

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ambula/bundler/BundlerCostFunction.h"
#include "ambula/bundler/BundlerVariables.h"

namespace ambula_test {

// Residuals and, per parameter block, the row-major Jacobian (residuals x block size).
struct CostEvaluation {
    std::vector<double> residuals;
    std::vector<std::vector<double>> jacobians;
};

inline CostEvaluation evaluateCost(const ceres::CostFunction& cost, const std::vector<double*>& blocks) {
    const auto& sizes = cost.parameter_block_sizes();
    CostEvaluation e;
    e.residuals.assign(static_cast<std::size_t>(cost.num_residuals()), 0.0);
    std::vector<double*> jacobians;
    for (int size : sizes) {
        e.jacobians.emplace_back(static_cast<std::size_t>(cost.num_residuals() * size), 0.0);
        jacobians.push_back(e.jacobians.back().data());
    }
    EXPECT_TRUE(cost.Evaluate(blocks.data(), e.residuals.data(), jacobians.data()));
    return e;
}

inline std::vector<double> evaluateResiduals(const ceres::CostFunction& cost, const std::vector<double*>& blocks) {
    std::vector<double> residuals(static_cast<std::size_t>(cost.num_residuals()), 0.0);
    EXPECT_TRUE(cost.Evaluate(blocks.data(), residuals.data(), nullptr));
    return residuals;
}

inline void expectSameEvaluation(const CostEvaluation& a, const CostEvaluation& b, double tolerance) {
    ASSERT_EQ(a.residuals.size(), b.residuals.size());
    ASSERT_EQ(a.jacobians.size(), b.jacobians.size());
    for (std::size_t i = 0; i < a.residuals.size(); ++i)
        EXPECT_NEAR(a.residuals[i], b.residuals[i], tolerance) << "residual " << i;
    for (std::size_t k = 0; k < a.jacobians.size(); ++k) {
        ASSERT_EQ(a.jacobians[k].size(), b.jacobians[k].size());
        for (std::size_t i = 0; i < a.jacobians[k].size(); ++i)
            EXPECT_NEAR(a.jacobians[k][i], b.jacobians[k][i], tolerance) << "block " << k << " entry " << i;
    }
}

// The Jacobians of an automatically differentiated cost object against central differences
// of its own residuals, at the given blocks.
inline void expectJacobiansMatchNumeric(const ceres::CostFunction& cost, const std::vector<double*>& blocks,
                                        double tol) {
    const int m = cost.num_residuals();
    const auto& sizes = cost.parameter_block_sizes();
    std::vector<std::vector<double>> jac(sizes.size());
    std::vector<double*> jp;
    for (std::size_t b = 0; b < sizes.size(); ++b) {
        jac[b].resize(static_cast<std::size_t>(m * sizes[b]));
        jp.push_back(jac[b].data());
    }
    std::vector<double> r(static_cast<std::size_t>(m)), rp(r), rm(r);
    ASSERT_TRUE(cost.Evaluate(blocks.data(), r.data(), jp.data()));
    const double h = 1e-6;
    for (std::size_t b = 0; b < sizes.size(); ++b) {
        for (int k = 0; k < sizes[b]; ++k) {
            const double saved = blocks[b][k];
            blocks[b][k] = saved + h;
            cost.Evaluate(blocks.data(), rp.data(), nullptr);
            blocks[b][k] = saved - h;
            cost.Evaluate(blocks.data(), rm.data(), nullptr);
            blocks[b][k] = saved;
            for (int i = 0; i < m; ++i)
                EXPECT_NEAR(jac[b][static_cast<std::size_t>(i * sizes[b] + k)], (rp[i] - rm[i]) / (2 * h), tol)
                    << "block " << b << " parameter " << k << " residual " << i;
        }
    }
}

// A term added to a problem of its own, as a bundler adds it: the blocks its getter
// found and the cost object its creator made (owned by the problem).
class AddedTerm {
public:
    AddedTerm(const Ux::Ambula::BundlerCostFunction& term, Ux::Ambula::BundlerVariables& variables,
              const Ux::Ambula::BundlerVariablesCache* cache = nullptr)
        : problem_(options()), blocks_(term.getVariables(variables)) {
        id_ = term.addToProblem(problem_, variables, cache);
    }

    bool added() const { return id_ != nullptr; }
    const std::vector<double*>& blocks() const { return blocks_; }
    const ceres::CostFunction& cost() const { return *problem_.GetCostFunctionForResidualBlock(id_); }
    CostEvaluation evaluate() const { return evaluateCost(cost(), blocks_); }
    std::vector<double> residuals() const { return evaluateResiduals(cost(), blocks_); }

private:
    static ceres::Problem::Options options() {
        ceres::Problem::Options o;
        o.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;  // the term owns its loss
        return o;
    }

    ceres::Problem problem_;
    std::vector<double*> blocks_;
    ceres::ResidualBlockId id_ = nullptr;
};

// The size of every parameter block of the variables, by its address.
inline std::unordered_map<const double*, int> parameterBlockSizes(Ux::Ambula::BundlerVariables& v) {
    std::unordered_map<const double*, int> sizes;
    const auto addPose = [&sizes](TrafoT<double>& pose) {
        sizes[pose.translation.data()] = 3;
        sizes[pose.rotation.coeffs().data()] = 4;
    };
    for (auto& node : v.nodes) addPose(node.second);
    for (auto& lc : v.loopClosingNodes) addPose(lc.second.pose);
    for (auto& device : v.deviceTrafos) addPose(device.second);
    for (auto& set : v.setsOfTargets) addPose(set.second.pose);
    for (auto& parameters : v.deviceParameters)
        sizes[parameters.second.data()] = static_cast<int>(parameters.second.size());
    for (auto& plane : v.planes) sizes[plane.second.data()] = 4;
    for (auto& plane : v.sharedPlanes) sizes[plane.second.data()] = 4;
    for (auto& sphere : v.spheres) {
        sizes[sphere.second.center.data()] = 3;
        sizes[&sphere.second.radius] = 1;
    }
    return sizes;
}

// Every block the getter returns is a parameter block of the variables whose size is the
// cost object's size for that block.
inline void expectBlocksFitCost(const AddedTerm& added, Ux::Ambula::BundlerVariables& v) {
    const auto sizes = parameterBlockSizes(v);
    const auto& expected = added.cost().parameter_block_sizes();
    ASSERT_EQ(added.blocks().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto it = sizes.find(added.blocks()[i]);
        ASSERT_NE(it, sizes.end()) << "block " << i << " is no variable";
        EXPECT_EQ(it->second, expected[i]) << "block " << i;
    }
}

// The largest absolute unweighted residual of the terms at the variables' values.
inline double largestResidual(const std::vector<const Ux::Ambula::BundlerCostFunction*>& terms,
                              Ux::Ambula::BundlerVariables& variables) {
    double largest = 0.0;
    for (const auto* term : terms)
        for (double r : term->getResiduals(variables, nullptr, nullptr)) largest = std::max(largest, std::abs(r));
    return largest;
}

}  // namespace ambula_test

// Residuals and Jacobians computed ahead in batches: a one-thread Schur solve over stand-ins
// gives the solve over the cost functions themselves, to the bit, and evaluates each cost
// function no more often.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include <ceres/ceres.h>

#include "bundler/AheadEvaluation.h"

using namespace Ux::Ambula;

namespace {

// r_k = sin(a_k . pose) + b_k . target - y_k, k < n: a small curve fit per residual block.
struct Curve {
    std::vector<double> y;
    int shift;
    template <class T>
    bool operator()(const T* target, const T* pose, T* r) const {
        for (std::size_t k = 0; k < y.size(); ++k) {
            const double a = 0.3 + 0.1 * static_cast<double>((k + static_cast<std::size_t>(shift)) % 5);
            r[k] = sin(a * pose[0] + 0.5 * pose[1] - a * pose[2]) + target[0] * (1.0 + a) - target[1] * a - T(y[k]);
        }
        return true;
    }
};

// Counts the evaluations of the cost function it hands on to.
class Counting final : public ceres::CostFunction {
public:
    Counting(std::unique_ptr<ceres::CostFunction> inner, std::atomic<long>& count)
        : inner_(std::move(inner)), count_(count) {
        set_num_residuals(inner_->num_residuals());
        *mutable_parameter_block_sizes() = inner_->parameter_block_sizes();
    }
    bool Evaluate(double const* const* p, double* r, double** j) const override {
        ++count_;
        return inner_->Evaluate(p, r, j);
    }

private:
    std::unique_ptr<ceres::CostFunction> inner_;
    std::atomic<long>& count_;
};

// Targets (eliminated first) and poses, every third pose held; each residual block ties
// one target to one pose with 1 to 3 residuals. The last target is held too: its one
// residual block, on a held pose, has no free block, and the solver evaluates it once
// before the first evaluation and then leaves it out.
struct Fit {
    std::vector<std::array<double, 2>> targets = std::vector<std::array<double, 2>>(13, {0.1, -0.2});
    std::vector<std::array<double, 3>> poses = std::vector<std::array<double, 3>>(9, {0.2, 0.1, 0.0});
    std::vector<std::unique_ptr<ceres::CostFunction>> costs;
    std::vector<std::pair<int, int>> links;
    std::atomic<long> evaluations{0};

    Fit() {
        for (int i = 0; i < 60; ++i) {
            Curve curve{{}, i};
            for (int k = 0; k <= i % 3; ++k) curve.y.push_back(0.4 * std::sin(0.7 * i + k) + 0.05 * k);
            const int n = static_cast<int>(curve.y.size());
            auto cost = std::make_unique<ceres::AutoDiffCostFunction<Curve, ceres::DYNAMIC, 2, 3>>(new Curve(curve), n);
            costs.push_back(std::make_unique<Counting>(std::move(cost), evaluations));
            links.emplace_back((i * 7) % 12, (i * 5) % 9);
        }
        auto held =
            std::make_unique<ceres::AutoDiffCostFunction<Curve, ceres::DYNAMIC, 2, 3>>(new Curve{{0.3, -0.1}, 2}, 2);
        costs.push_back(std::make_unique<Counting>(std::move(held), evaluations));
        links.emplace_back(12, 0);
    }

    std::size_t served = 0;  // calls of the stand-ins answered from a batch

    // Solves on one thread with the Schur complement; with a batch size, over stand-ins.
    ceres::Solver::Summary solve(const std::size_t* batchDoubles, bool expectGroup) {
        struct Callback : ceres::EvaluationCallback {
            AheadEvaluation* ahead = nullptr;
            void PrepareForEvaluation(bool, bool) override {
                if (ahead) ahead->newEvaluation();
            }
        } callback;
        std::unique_ptr<AheadEvaluation> ahead;
        if (batchDoubles) ahead = std::make_unique<AheadEvaluation>(*batchDoubles);
        callback.ahead = ahead.get();
        ceres::Problem::Options options;
        options.cost_function_ownership = batchDoubles ? ceres::TAKE_OWNERSHIP : ceres::DO_NOT_TAKE_OWNERSHIP;
        options.evaluation_callback = &callback;
        ceres::Problem problem(options);
        auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
        for (auto& t : targets) {
            problem.AddParameterBlock(t.data(), 2);
            ordering->AddElementToGroup(t.data(), 0);
        }
        problem.SetParameterBlockConstant(targets.back().data());
        for (std::size_t p = 0; p < poses.size(); ++p) {
            problem.AddParameterBlock(poses[p].data(), 3);
            ordering->AddElementToGroup(poses[p].data(), 1);
            if (p % 3 == 0) problem.SetParameterBlockConstant(poses[p].data());
        }
        for (std::size_t i = 0; i < costs.size(); ++i) {
            std::vector<double*> blocks{targets[links[i].first].data(), poses[links[i].second].data()};
            if (!ahead) {
                problem.AddResidualBlock(costs[i].get(), nullptr, blocks);
                continue;
            }
            const std::vector<bool> variable{links[i].first != 12, links[i].second % 3 != 0};
            auto standIn = std::make_unique<PrecomputedCostFunction>(*costs[i], blocks, variable, *ahead, i);
            ahead->add(standIn.get());
            problem.AddResidualBlock(standIn.release(), nullptr, blocks);
        }
        if (ahead && expectGroup) ahead->expectEliminationGroup(ordering->group_to_elements().at(0));
        ceres::Solver::Options solver;
        solver.linear_solver_type = ceres::SPARSE_SCHUR;
        solver.linear_solver_ordering = ordering;
        solver.num_threads = 1;
        solver.max_num_iterations = 30;
        solver.function_tolerance = 1e-14;
        solver.gradient_tolerance = 1e-14;
        solver.parameter_tolerance = 1e-14;
        ceres::Solver::Summary summary;
        ceres::Solve(solver, &problem, &summary);
        if (ahead) served = ahead->served();
        return summary;
    }
};

}  // namespace

TEST(AheadEvaluation, StandInsGiveTheSolveOfTheCostFunctionsThemselves) {
    Fit direct;
    const ceres::Solver::Summary reference = direct.solve(nullptr, false);
    ASSERT_TRUE(reference.IsSolutionUsable());
    ASSERT_GT(reference.iterations.size(), 3u);  // the solve moves: the comparison is not of start values
    const long directEvaluations = direct.evaluations.load();

    // One double per batch (every stand-in a batch of its own), a few stand-ins per batch,
    // everything in one batch; with the elimination group told or not.
    for (const bool expectGroup : {false, true})
        for (const std::size_t batchDoubles : {std::size_t{1}, std::size_t{40}, AheadEvaluation::kBatchDoubles}) {
            SCOPED_TRACE(::testing::Message() << batchDoubles << (expectGroup ? " with the group" : ""));
            Fit ahead;
            const ceres::Solver::Summary summary = ahead.solve(&batchDoubles, expectGroup);
            EXPECT_EQ(summary.iterations.size(), reference.iterations.size());
            EXPECT_EQ(summary.final_cost, reference.final_cost);
            for (std::size_t i = 0; i < direct.targets.size(); ++i) EXPECT_EQ(ahead.targets[i], direct.targets[i]) << i;
            for (std::size_t i = 0; i < direct.poses.size(); ++i) EXPECT_EQ(ahead.poses[i], direct.poses[i]) << i;
            // Every cost function is evaluated once per evaluation, ahead or by itself. Every
            // call is answered ahead but the held term's (evaluated once while the solver sets
            // up) and, without the group, those of the first evaluation, which finds the order.
            EXPECT_EQ(ahead.evaluations.load(), directEvaluations);
            const long own = expectGroup ? 1 : static_cast<long>(direct.costs.size());
            EXPECT_EQ(static_cast<long>(ahead.served), directEvaluations - own);
        }
}

/*
 * Checks the life of a single cost term: it asks a getter for its parameter blocks, has a creator
 * make the Ceres cost function, and then either joins a ceres::Problem or is evaluated directly
 * into residuals with the weight divided out. The tests feed it cost functions with fixed results
 * and count creator and callback calls, which shows when a term is skipped, reported as anomalous
 * or failed. Getter and creator receive the variables on each use, so one term can serve several
 * problems.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

#include "BundlerTestSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/BundlerCostFunction.h"
#include "ambula/bundler/BundlerVariables.h"

using Ux::Ambula::BundlerCostFunction;
using Ux::Ambula::BundlerVariables;
using Ux::Ambula::BundlerVariablesCache;
using Ux::Ambula::LossFunctionPtr;

namespace {

// Two residuals over one 3-block and one 1-block: r = values; the Jacobian entry (1, 0) of
// the second block is left unwritten when asked to.
class FixedCost : public ceres::CostFunction {
public:
    // The block sizes 3 and 1 have to match what the fixture's getter returns by default: a
    // translation and a single device parameter.
    FixedCost(double r0, double r1, bool leaveJacobianHole) : r0_(r0), r1_(r1), hole_(leaveJacobianHole) {
        set_num_residuals(2);
        mutable_parameter_block_sizes()->push_back(3);
        mutable_parameter_block_sizes()->push_back(1);
    }
    bool Evaluate(double const* const*, double* residuals, double** jacobians) const override {
        residuals[0] = r0_;
        residuals[1] = r1_;
        // Ceres passes a null array when it wants no Jacobians, and a null entry for a block it
        // does not need, so both levels are checked before writing.
        if (jacobians) {
            if (jacobians[0])
                for (int i = 0; i < 6; ++i) jacobians[0][i] = 1.0;
            if (jacobians[1]) {
                jacobians[1][0] = 1.0;
                // Jacobians are row-major and this block is one wide, so index 1 is row 1, column
                // 0: the derivative of the second residual.
                if (!hole_) jacobians[1][1] = 1.0;
            }
        }
        return true;
    }

private:
    double r0_, r1_;
    bool hole_;
};

// Returning false is how a Ceres cost function says that it could not be evaluated. The residuals
// stay unwritten, so they must not be used.
class FailingCost : public FixedCost {
public:
    FailingCost() : FixedCost(0, 0, false) {}
    bool Evaluate(double const* const*, double*, double**) const override { return false; }
};

// The creators handed out capture this fixture, so it has to outlive the terms built from it; the
// tests declare it first for that reason.
struct Fixture {
    BundlerVariables variables{ambula_test::makeTrajectoryData(0.0, 2.0, 1.0), AnchorSections(), 1.0};
    std::atomic<int> creations{0};

    // With repeat, both pointers are the same translation, although the second block is declared
    // with size 1. Such a term is used here with getResiduals only, not added to a problem.
    BundlerCostFunction::VariablesGetter getter(bool repeat = false) {
        return [repeat](BundlerVariables& v) -> std::vector<double*> {
            TrafoT<double>& node = v.nodes.begin()->second;
            double* second = repeat ? node.translation.data() : &v.deviceParameters.at(Device::Hokuyo)[0];
            return {node.translation.data(), second};
        };
    }
    // Each call counts and makes a new object, whose ownership passes to the caller.
    BundlerCostFunction::CostFunctionCreator creator(std::function<ceres::CostFunction*()> make) {
        return [this, make](BundlerVariables&, const BundlerVariablesCache*) -> ceres::CostFunction* {
            ++creations;
            return make();
        };
    }
    // The getter reads this entry with at(), which would throw if the device had no parameters.
    // One value matches the block size of 1.
    Fixture() { variables.deviceParameters[Device::Hokuyo] = {9.81}; }
};

std::unique_ptr<BundlerCostFunction> makeTerm(Fixture& f, double weight, bool repeat, bool hole,
                                              LossFunctionPtr loss = nullptr) {
    return std::make_unique<BundlerCostFunction>(
        std::set<long long>{0}, f.creator([hole] { return new FixedCost(1.0, -2.0, hole); }), f.getter(repeat), weight,
        std::move(loss), Device::Hokuyo, TargetType::None, -1);
}

}  // namespace

TEST(BundlerCostFunction, ResidualsAreUnweighted) {
    Fixture f;
    const auto term = makeTerm(f, 0.5, false, false);
    // The cost function gives 1 and -2 and the weight is 0.5, so the division yields 2 and -4.
    EXPECT_EQ(term->getResiduals(f.variables, nullptr, nullptr), (std::vector<double>{2.0, -4.0}));
    EXPECT_EQ(term->getTimes(), std::set<long long>{0});
    EXPECT_EQ(term->getDevice(), Device::Hokuyo);
    EXPECT_EQ(term->getTargetType(), TargetType::None);
    EXPECT_EQ(term->getTargetId(), -1);
}

TEST(BundlerCostFunction, AZeroWeightLeavesResidualsAsTheyAre) {
    std::vector<double> r = {1.0, -2.0};
    // Dividing by this weight would give infinities, so zero is a case of its own that changes
    // nothing.
    BundlerCostFunction::residualUnweighterFromWeight(0.0)(r);
    EXPECT_EQ(r, (std::vector<double>{1.0, -2.0}));
}

TEST(BundlerCostFunction, AnomalyCallbackTable) {
    struct Case {
        const char* name;
        bool repeat, hole;
        int expectedCalls;
    };
    const Case cases[] = {
        {"clean", false, false, 0},
        {"repeated block", true, false, 1},
        {"unwritten Jacobian entry", false, true, 1},
        {"both", true, true, 2},
    };
    for (const auto& c : cases) {
        Fixture f;
        int calls = 0;
        const std::function<void()> callback = [&calls] { ++calls; };
        const auto term = makeTerm(f, 1.0, c.repeat, c.hole);
        // The callback only reports: the residuals are the same in all four rows. Each kind of
        // anomaly adds one call, so the row with both expects 2.
        EXPECT_EQ(term->getResiduals(f.variables, nullptr, &callback), (std::vector<double>{1.0, -2.0})) << c.name;
        EXPECT_EQ(calls, c.expectedCalls) << c.name;
    }
}

TEST(BundlerCostFunction, NonFiniteResidualsAreReportedOnce) {
    Fixture f;
    int calls = 0;
    const std::function<void()> callback = [&calls] { ++calls; };
    // Both residuals are bad, one NaN and one infinite, yet one call is expected: the report is
    // per evaluation, not per residual.
    BundlerCostFunction term({0}, f.creator([] { return new FixedCost(std::nan(""), INFINITY, false); }), f.getter(),
                             1.0, nullptr, Device::Hokuyo, TargetType::None, -1);
    term.getResiduals(f.variables, nullptr, &callback);
    EXPECT_EQ(calls, 1);
}

TEST(BundlerCostFunction, ATermWithoutBlocksAddsNothing) {
    Fixture f;
    int calls = 0;
    const std::function<void()> callback = [&calls] { ++calls; };
    BundlerCostFunction term(
        {0}, f.creator([] { return new FixedCost(1, 1, false); }),
        [](BundlerVariables&) { return std::vector<double*>(); }, 1.0, nullptr, Device::Hokuyo, TargetType::None, -1);
    ceres::Problem problem;
    EXPECT_EQ(term.addToProblem(problem, f.variables, nullptr), nullptr);
    EXPECT_EQ(problem.NumResidualBlocks(), 0);
    EXPECT_TRUE(term.getResiduals(f.variables, nullptr, &callback).empty());
    // The blocks are asked for first, and with none the creator is not called, so no cost function
    // is left without an owner.
    EXPECT_EQ(f.creations.load(), 0);
    EXPECT_EQ(calls, 0);
}

// A term whose blocks are all held constant adds nothing (Ceres would remove it again);
// one free block is enough to add it, also when another block is not in the problem yet.
TEST(BundlerCostFunction, ATermOverConstantBlocksOnlyAddsNothing) {
    // The fourth row has a constant translation and a parameter the problem does not know yet; the
    // unknown block counts as free, so the term is added.
    const struct {
        bool translationInProblem, translationConstant, parameterInProblem, parameterConstant, added;
    } cases[] = {
        {true, true, true, true, false},  {true, true, true, false, true},    {true, false, true, true, true},
        {true, true, false, false, true}, {false, false, false, false, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        const auto term = makeTerm(f, 1.0, false, false);
        double* translation = f.variables.nodes.begin()->second.translation.data();
        double* parameter = &f.variables.deviceParameters.at(Device::Hokuyo)[0];
        ceres::Problem problem;
        // Ceres accepts SetParameterBlockConstant only for a block it already knows, so adding
        // comes first and no row asks for a constant block outside the problem.
        if (c.translationInProblem) problem.AddParameterBlock(translation, 3);
        if (c.translationConstant) problem.SetParameterBlockConstant(translation);
        if (c.parameterInProblem) problem.AddParameterBlock(parameter, 1);
        if (c.parameterConstant) problem.SetParameterBlockConstant(parameter);
        EXPECT_EQ(term->addToProblem(problem, f.variables, nullptr) != nullptr, c.added);
        EXPECT_EQ(problem.NumResidualBlocks(), c.added ? 1 : 0);
        EXPECT_EQ(f.creations.load(), c.added ? 1 : 0);
    }
}

TEST(BundlerCostFunction, FailedEvaluationRaisesCostFunctionFailure) {
    Fixture f;
    BundlerCostFunction term({0}, f.creator([] { return new FailingCost(); }), f.getter(), 1.0, nullptr, Device::Hokuyo,
                             TargetType::None, -1);
    const std::function<void()> callback = [] {};
    // The cast gives both list elements the same pointer type, which the braced list needs. The
    // failure has to be raised with and without a callback.
    for (const std::function<void()>* cb : {static_cast<const std::function<void()>*>(nullptr), &callback}) {
        const auto e = ambula_test::captureInternalError([&] { term.getResiduals(f.variables, nullptr, cb); });
        EXPECT_EQ(e.getDesc().toUtf8(), "Cost function failure.");
        EXPECT_EQ(e.getFunction().toUtf8(), "Ux::Ambula::BundlerCostFunction::getResiduals");
        EXPECT_EQ(e.getFile().toUtf8(), "BundlerCostFunction");
    }
}

TEST(BundlerCostFunction, OneTermInTwoProblemsSharesItsLossWhichOutlivesBoth) {
    Fixture f;
    // The raw pointer is kept for comparing addresses; the LossFunctionPtr given to the term is
    // what owns the loss.
    auto* huber = new ceres::HuberLoss(0.2);
    const auto term = makeTerm(f, 1.0, false, false, LossFunctionPtr(huber));
    BundlerVariables second = f.variables;
    {
        ceres::Problem::Options options;
        // By default each problem would delete the loss in its destructor: twice here, and before
        // the term uses it again below.
        options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem a(options), b(options);
        EXPECT_NE(term->addToProblem(a, f.variables, nullptr), nullptr);
        EXPECT_NE(term->addToProblem(b, second, nullptr), nullptr);
        // The cost function, unlike the loss, is not shared: each problem deletes its own, so the
        // creator has to run once per problem.
        EXPECT_EQ(f.creations.load(), 2);
        std::vector<ceres::ResidualBlockId> blocks;
        a.GetResidualBlocks(&blocks);
        EXPECT_EQ(a.GetLossFunctionForResidualBlock(blocks[0]), huber);
        b.GetResidualBlocks(&blocks);
        EXPECT_EQ(b.GetLossFunctionForResidualBlock(blocks[0]), huber);
    }
    // Both problems are gone; the loss still works.
    double rho[3];
    // Evaluate writes the value and two derivatives, hence three doubles. For a squared norm of 1
    // and a width of 0.2 the value is 2 * 0.2 * 1 - 0.04 = 0.36.
    term->getLossFunction()->Evaluate(1.0, rho);
    EXPECT_GT(rho[0], 0.0);
}

TEST(BundlerCostFunction, AnEmptyLossAddsPlainSquares) {
    Fixture f;
    const auto term = makeTerm(f, 1.0, false, false);
    ceres::Problem problem;
    const auto* block = term->addToProblem(problem, f.variables, nullptr);
    ASSERT_NE(block, nullptr);
    std::vector<ceres::ResidualBlockId> blocks;
    problem.GetResidualBlocks(&blocks);
    // Ceres takes a null loss as the plain squared norm.
    EXPECT_EQ(problem.GetLossFunctionForResidualBlock(blocks[0]), nullptr);
}

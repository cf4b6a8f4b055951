#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <sched.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

#include "BundlerTestSupport.h"
#include "FrameworkSupport.h"
#include "GeometryTestSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/Bundler.h"
#include "ambula/bundler/BundlerZTranslation.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/bundler/TiltOnlyParametrization.h"
#include "ambula/foundation/ThreadCount.h"
#include "core/CancelInfo.h"

using namespace Ux::Ambula;
using ambula_test::ticks;

namespace {

// Distances of fixed points to a free sphere: |c - p| - r. Blocks: centre, radius.
struct PointsToFreeSphere {
    std::vector<Eigen::Vector3d> points;
    template <class T>
    bool operator()(const T* c, const T* r, T* residuals) const {
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Eigen::Matrix<T, 3, 1> d = Eigen::Map<const Eigen::Matrix<T, 3, 1>>(c) - points[i].cast<T>();
            residuals[i] = d.norm() - r[0];
        }
        return true;
    }
};

std::unique_ptr<BundlerCostFunction> sphereTerm(int id, const std::vector<Eigen::Vector3d>& points) {
    auto getter = [id](BundlerVariables& v) -> std::vector<double*> {
        auto& sphere = v.spheres.at(id);
        return {sphere.center.data(), &sphere.radius};
    };
    auto creator = [points](BundlerVariables&, const BundlerVariablesCache*) -> ceres::CostFunction* {
        auto* cost = new ceres::AutoDiffCostFunction<PointsToFreeSphere, ceres::DYNAMIC, 3, 1>(
            new PointsToFreeSphere{points}, static_cast<int>(points.size()));
        return cost;
    };
    return std::make_unique<BundlerCostFunction>(std::set<long long>{}, creator, getter, 1.0, nullptr, Device::Quibo,
                                                 TargetType::Sphere, id);
}

std::vector<Eigen::Vector3d> pointsOnSphere(const Eigen::Vector3d& center, double radius, int n) {
    std::mt19937 rng(11);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < n; ++i) points.push_back(center + radius * ambula_test::randomVector(rng).normalized());
    return points;
}

// A problem over a curved run with two stops, gravity measured at both stops in a level
// world, the trajectory's tilt at the stops disturbed.
struct GravityFixture {
    ambula_test::ScopedAmbulaOptions options;
    TrajectoryData data = ambula_test::makeTrajectoryData(0.0, 8.0, 0.5);
    AnchorSections stops = ambula_test::makeAnchors({{1.0, 2.5}, {5.0, 6.0}});
    std::unique_ptr<BundlingProblem> problem;

    GravityFixture() {
        problem = std::make_unique<BundlingProblem>(data, stops, 0.5, 1.0);
        for (const auto& entry : problem->getVariables().anchors) {
            const long long t = entry.second.representingTime;
            const TrafoT<double> pose = problem->getVariables().nodes.at(t);
            // Gravity as the line-LIDAR head sees it when the world is level.
            const Eigen::Vector3d up = TrafoT<double>::rotate(pose.inverse().rotation, Eigen::Vector3d::UnitZ());
            const Eigen::Vector3d measured =
                Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitX()) * up;  // the truth tilts by 0.02 rad
            problem->addCostFunction(
                CostFunctionCreation::gravityAlignmentOfAnchorSection(Device::Hokuyo, measured, t, 10.0, nullptr));
        }
    }
};

class CountingDebug : public Bundler::BundlerDebug {
public:
    explicit CountingDebug(bool stopAfterFirst) : stopAfterFirst_(stopAfterFirst) {}
    void iterationFinished(const std::string& id, long long it, const BundlerVariables&) override {
        identifiers.insert(id);
        iterations.push_back(it);
        if (stopAfterFirst_) Bundler::debugCallback = nullptr;
    }
    std::set<std::string> identifiers;
    std::vector<long long> iterations;

private:
    bool stopAfterFirst_;
};

}  // namespace

TEST(TiltOnlyParametrization, StepsAboutTheRotationsOwnFirstTwoAxes) {
    const TiltOnlyParametrization plus;
    const double x[4] = {0, 0, 0, 1};
    double out[4];
    const double big[2] = {0.1, 0};
    plus(x, big, out);
    EXPECT_NEAR(out[0], std::sin(0.1), 1e-15);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_NEAR(out[3], std::cos(0.1), 1e-15);
    const double small[2] = {1e-7, 0};
    plus(x, small, out);
    EXPECT_EQ(out[0], 1e-7);
    EXPECT_EQ(out[3], 1.0);

    // The step is applied on the right: a yawed rotation tilts about its own axes.
    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()));
    const double d[2] = {0.05, -0.02};
    plus(yaw.coeffs().data(), d, out);
    const Eigen::Quaterniond step(std::cos(std::hypot(0.05, 0.02)),
                                  0.05 * std::sin(std::hypot(0.05, 0.02)) / std::hypot(0.05, 0.02),
                                  -0.02 * std::sin(std::hypot(0.05, 0.02)) / std::hypot(0.05, 0.02), 0);
    const Eigen::Quaterniond expected = yaw * step;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], expected.coeffs()[i], 1e-15);
}

TEST(TiltOnlyParametrization, JacobianAtZeroMatchesDifferences) {
    std::mt19937 rng(5);
    const Eigen::Quaterniond q = ambula_test::randomRotation(rng);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ceres::AutoDiffLocalParameterization<TiltOnlyParametrization, 4, 2> parameterization;
#pragma GCC diagnostic pop
    double jacobian[8];
    parameterization.ComputeJacobian(q.coeffs().data(), jacobian);
    const double h = 1e-7;
    for (int k = 0; k < 2; ++k) {
        double dp[2] = {0, 0}, dm[2] = {0, 0};
        dp[k] = h;
        dm[k] = -h;
        double plus[4], minus[4];
        parameterization.Plus(q.coeffs().data(), dp, plus);
        parameterization.Plus(q.coeffs().data(), dm, minus);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(jacobian[i * 2 + k], (plus[i] - minus[i]) / (2 * h), 1e-7);
    }
}

TEST(Bundler, SolvesAndHoldsTheAnchorsOfTheSolution) {
    GravityFixture f;
    BundlingProblem& problem = *f.problem;
    problem.addNewSphere(Eigen::Vector3d(1, 2, 3), 0.25, true);
    problem.addCostFunction(sphereTerm(0, pointsOnSphere(Eigen::Vector3d(1.1, 2, 3), 0.3, 12)));
    Bundler bundler(problem.getCostFunctions(), problem.getVariables(), "{}");
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    EXPECT_TRUE(bundler.bundle(progress, nullptr));
    EXPECT_EQ(progress->sets().back(), 100.0);
    // Sparse normal Cholesky chooses its own fill-reducing ordering: eliminating the targets
    // first, as the Schur complement does, fills the factor densely for targets seen often.
    EXPECT_EQ(bundler.getSolverOptions().linear_solver_type, ceres::SPARSE_NORMAL_CHOLESKY);
    EXPECT_EQ(bundler.getSolverOptions().linear_solver_ordering, nullptr);

    const BundlerVariables& before = problem.getVariables();
    const BundlerVariables& after = bundler.getVariables();
    EXPECT_EQ(after.nodes.begin()->second.translation, before.nodes.begin()->second.translation);
    EXPECT_TRUE(ambula_test::samePose(after.deviceTrafos.at(Device::Hokuyo), before.deviceTrafos.at(Device::Hokuyo)));
    EXPECT_EQ(after.deviceTrafos.at(Device::Gravity).translation, before.deviceTrafos.at(Device::Gravity).translation);
    EXPECT_EQ(after.spheres.at(0).radius, 0.25);
    EXPECT_LT((after.spheres.at(0).center - Eigen::Vector3d(1.1, 2, 3)).norm(), 0.06);
    // The gravity frame stays: gravity tilted the world toward the measurement (the
    // residual's floor is 10 * 1.41e-4, so this is within 0.3 mrad of it).
    EXPECT_TRUE(ambula_test::samePose(after.deviceTrafos.at(Device::Gravity), before.deviceTrafos.at(Device::Gravity)));
    for (const BundlerCostFunction* term : problem.getCostFunctions())
        if (term->getDevice() == Device::Hokuyo) {
            EXPECT_LT(term->getResiduals(bundler.getVariables(), nullptr, nullptr)[0], 3e-3);
        }
}

TEST(Bundler, AMissingFrameFailsBeforeSolving) {
    GravityFixture f;
    BundlerVariables variables = f.problem->getVariables();
    variables.deviceTrafos.erase(Device::Gravity);
    Bundler bundler(f.problem->getCostFunctions(), variables, "{}");
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    EXPECT_THROW(bundler.bundle(progress, nullptr), std::out_of_range);
    EXPECT_TRUE(progress->sets().empty());
    EXPECT_TRUE(bundler.getSolverOptions().callbacks.empty());
}

TEST(Bundler, ACancelledSolveIsAnErrorAfterFullProgress) {
    GravityFixture f;
    Bundler bundler(f.problem->getCostFunctions(), f.problem->getVariables(), "{}");
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    auto cancel = std::make_shared<Ux::CancelFlag>();
    cancel->cancel();
    const auto e = ambula_test::captureInternalError([&] { bundler.bundle(progress, cancel); });
    EXPECT_EQ(e.getDesc().toUtf8(), "Error during solving.");
    EXPECT_EQ(e.getFunction().toUtf8(), "Ux::Ambula::Bundler::bundle");
    EXPECT_EQ(e.getFile().toUtf8(), "Bundler");
    EXPECT_EQ(progress->sets().back(), 100.0);
    EXPECT_TRUE(bundler.getSolverOptions().callbacks.empty());
}

TEST(Bundler, DebugHookSeesEveryIterationUntilItLetsGo) {
    for (bool stopAfterFirst : {false, true}) {
        GravityFixture f;
        Bundler bundler(f.problem->getCostFunctions(), f.problem->getVariables(), "{\"Identifier\":\"run\"}");
        CountingDebug debug(stopAfterFirst);
        Bundler::debugCallback = &debug;
        EXPECT_TRUE(bundler.bundle(nullptr, nullptr));
        Bundler::debugCallback = nullptr;
        ASSERT_FALSE(debug.iterations.empty());
        EXPECT_EQ(debug.iterations.front(), 0);
        EXPECT_EQ(debug.identifiers, std::set<std::string>{"{\"Identifier\":\"run\"}"});
        if (stopAfterFirst) {
            EXPECT_EQ(debug.iterations.size(), 1u);
        } else {
            // A callback that ends the solve keeps the ones after it from seeing the last iteration.
            const ceres::Solver::Summary& summary = bundler.getSummary();
            const int ended = summary.termination_type == ceres::USER_SUCCESS ? 1 : 0;
            EXPECT_EQ(static_cast<int>(debug.iterations.size()), static_cast<int>(summary.iterations.size()) - ended);
        }
    }
}

namespace {

// The problem with a free-radius sphere and its observations added, its variables packed
// into three loop-closing nodes.
BundlerVariables packedWithASphere(BundlingProblem& problem) {
    problem.addNewSphere(Eigen::Vector3d(1, 2, 3), 0.25, false);
    problem.addCostFunction(sphereTerm(0, pointsOnSphere(Eigen::Vector3d(1.1, 2, 3), 0.3, 12)));
    BundlerVariables packed = problem.getVariables();
    packed.packLoopClosingNodes({0, ticks(3.0), ticks(7.0)});
    return packed;
}

}  // namespace

TEST(Bundler, PackedNodesSolveWithAFreeVariableRadiusSphere) {
    GravityFixture f;
    BundlingProblem& problem = *f.problem;
    BundlerVariables packed = packedWithASphere(problem);
    Bundler bundler(problem.getCostFunctions(), packed, "{}");
    EXPECT_TRUE(bundler.bundle(nullptr, nullptr));
    EXPECT_EQ(bundler.getSolverOptions().linear_solver_type, ceres::SPARSE_SCHUR);
    ASSERT_NE(bundler.getSolverOptions().linear_solver_ordering, nullptr);
    EXPECT_EQ(bundler.getSolverOptions().linear_solver_ordering->NumGroups(), 2);
    // The solve ends once the trajectory stops changing; the sphere has moved toward the truth
    // (the world tilts by the measured 0.02 rad, and the sphere 3.7 m away with it).
    EXPECT_LT(std::abs(bundler.getVariables().spheres.at(0).radius - 0.3), 0.02);
    EXPECT_LT((bundler.getVariables().spheres.at(0).center - Eigen::Vector3d(1.1, 2, 3)).norm(), 0.02 + 3.7 * 0.02);
    // The first loop-closing pose keeps its translation.
    EXPECT_EQ(bundler.getVariables().loopClosingNodes.begin()->second.pose.translation,
              packed.loopClosingNodes.begin()->second.pose.translation);
}

TEST(BundlerZTranslation, KeepsHorizontalPositionsAndTheScannerTransform) {
    GravityFixture f;
    BundlerVariables disturbed = f.problem->getVariables();
    for (auto& entry : disturbed.nodes) entry.second.translation.z() += 0.01 * std::sin(entry.first * 1e-7);
    BundlerZTranslation bundler(f.problem->getCostFunctions(), disturbed, "{}");
    EXPECT_TRUE(bundler.bundle(nullptr, nullptr));
    const BundlerVariables& after = bundler.getVariables();
    bool anyHeightMoved = false;
    for (const auto& [t, pose] : disturbed.nodes) {
        EXPECT_EQ(after.nodes.at(t).translation.x(), pose.translation.x()) << t;
        EXPECT_EQ(after.nodes.at(t).translation.y(), pose.translation.y()) << t;
        anyHeightMoved |= after.nodes.at(t).translation.z() != pose.translation.z();
    }
    EXPECT_EQ(after.nodes.begin()->second.translation, disturbed.nodes.begin()->second.translation);
    EXPECT_TRUE(ambula_test::samePose(after.deviceTrafos.at(Device::Quibo), disturbed.deviceTrafos.at(Device::Quibo)));

    BundlerVariables noScanner = disturbed;
    noScanner.deviceTrafos.erase(Device::Quibo);
    BundlerZTranslation failing(f.problem->getCostFunctions(), noScanner, "{}");
    EXPECT_THROW(failing.bundle(nullptr, nullptr), std::out_of_range);
    Bundler standard(f.problem->getCostFunctions(), noScanner, "{}");
    EXPECT_TRUE(standard.bundle(nullptr, nullptr));
    (void)anyHeightMoved;
}

TEST(Bundler, PackedNodesWithoutTargetsSolve) {
    GravityFixture f;
    BundlerVariables packed = f.problem->getVariables();
    packed.packLoopClosingNodes({0, ticks(3.0), ticks(7.0)});
    Bundler bundler(f.problem->getCostFunctions(), packed, "{}");
    EXPECT_TRUE(bundler.bundle(nullptr, nullptr));
}

// A packed problem is built in two stages; a term that fails while it is built leaves with
// its own error, and what the first stage made is released (the sanitizer runs see leaks).
TEST(Bundler, PackedSolveWithAFailingTermLeavesWithTheTermsError) {
    GravityFixture f;
    BundlerVariables packed = f.problem->getVariables();
    packed.packLoopClosingNodes({0, ticks(3.0), ticks(7.0)});
    BundlerCostFunction failing(
        {ticks(4.0)},
        [](BundlerVariables&, const BundlerVariablesCache*) -> ceres::CostFunction* {
            throw std::runtime_error("failing term");
        },
        [](BundlerVariables& v) -> std::vector<double*> {
            return {v.loopClosingNodes.rbegin()->second.pose.translation.data()};
        },
        1.0, nullptr, Device::None, TargetType::None, -1);
    std::vector<const BundlerCostFunction*> terms = f.problem->getCostFunctions();
    terms.push_back(&failing);
    Bundler bundler(terms, packed, "{}");
    try {
        bundler.bundle(nullptr, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failing term");
    }
    EXPECT_TRUE(bundler.getSolverOptions().callbacks.empty());

    // Without it the packed solve moves the variables themselves, as an unpacked one does.
    Bundler solving(f.problem->getCostFunctions(), packed, "{}");
    ASSERT_TRUE(solving.bundle(nullptr, nullptr));
    EXPECT_EQ(solving.getSolverOptions().linear_solver_type, ceres::SPARSE_SCHUR);
    EXPECT_EQ(solving.getSolverOptions().num_threads, Bundler(terms, packed, "{}").getSolverOptions().num_threads);
    double moved = 0.0;
    for (const auto& [t, node] : solving.getVariables().loopClosingNodes)
        moved = std::max(moved,
                         (node.pose.rotation.coeffs() - packed.loopClosingNodes.at(t).pose.rotation.coeffs()).norm());
    EXPECT_GT(moved, 1e-3);
}

// A packed solve computes its residuals and Jacobians ahead on all threads; its result is the
// same to the bit as when they are computed on one.
TEST(Bundler, PackedSolveGivesTheSameResultOnOneThreadAndOnMany) {
    GravityFixture f;
    BundlingProblem& problem = *f.problem;
    BundlerVariables packed = packedWithASphere(problem);
    const auto solve = [&problem, &packed] {
        Bundler bundler(problem.getCostFunctions(), packed, "{}");
        EXPECT_TRUE(bundler.bundle(nullptr, nullptr));
        return bundler.getVariables();
    };
    const BundlerVariables many = solve();
    std::unique_ptr<BundlerVariables> onThread;
    tbb::task_arena(1).execute([&onThread, &solve] { onThread = std::make_unique<BundlerVariables>(solve()); });
    const BundlerVariables& one = *onThread;
    ASSERT_EQ(one.loopClosingNodes.size(), many.loopClosingNodes.size());
    for (const auto& [t, node] : many.loopClosingNodes) {
        EXPECT_EQ(one.loopClosingNodes.at(t).pose.translation, node.pose.translation) << t;
        EXPECT_EQ(one.loopClosingNodes.at(t).pose.rotation.coeffs(), node.pose.rotation.coeffs()) << t;
    }
    EXPECT_EQ(one.spheres.at(0).center, many.spheres.at(0).center);
    EXPECT_EQ(one.spheres.at(0).radius, many.spheres.at(0).radius);
    // The solve moved the sphere: the comparison is not one of untouched values.
    EXPECT_NE(many.spheres.at(0).radius, 0.25);
}

namespace {

// A bundler that may hold every node besides what the bundler holds, and that may fold the
// terms that only an affine parameter moves.
class FoldingBundler : public Bundler {
public:
    FoldingBundler(const std::vector<const BundlerCostFunction*>& terms, const BundlerVariables& v, bool fold,
                   std::set<long long> heldNodes)
        : Bundler(terms, v, "{}"), heldNodes_(std::move(heldNodes)) {
        setFoldHeldAffineTerms(fold);
    }

protected:
    void fixConstantVariables(ceres::Problem& problem) override {
        Bundler::fixConstantVariables(problem);
        for (auto& [t, pose] : variables.nodes)
            if (heldNodes_.count(t)) {
                problem.SetParameterBlockConstant(pose.translation.data());
                problem.SetParameterBlockConstant(pose.rotation.coeffs().data());
            }
    }

private:
    std::set<long long> heldNodes_;
};

}  // namespace

// Velocity-change terms are affine in the gravity magnitude: where a step holds their poses
// and frees the magnitude, they are solved as one quadratic term, with the result of solving
// them one by one (to rounding), and terms with a free pose stay as they are.
TEST(Bundler, TermsThatOnlyTheGravityMagnitudeMovesAreFoldedExactly) {
    ambula_test::ScopedAmbulaOptions options;
    BundlingProblem problem(ambula_test::makeTrajectoryData(0.0, 8.0, 0.5), AnchorSections(), 0.5, 1.0);
    problem.addDeviceParameters(Device::Hokuyo, {9.0});
    const std::vector<long long> times = [&problem] {
        std::vector<long long> t;
        for (const auto& entry : problem.getNodeTimes()) t.push_back(entry.first);
        return t;
    }();
    for (std::size_t i = 0; i + 2 < times.size(); ++i) {
        const Eigen::Vector3d measured(0.01 * std::sin(double(i)), 0.02 * std::cos(double(i)),
                                       9.81 * (0.5 + 0.01 * double(i % 3)));
        problem.addCostFunction(CostFunctionCreation::velocityChange(Device::Hokuyo, measured, times[i], times[i + 1],
                                                                     times[i + 2], 3.0, nullptr));
    }
    // The last triples' nodes are free in the second case.
    struct Case {
        const char* name;
        std::set<long long> held;
        int foldedAway;  // residual blocks fewer when folded
    };
    const std::set<long long> all(times.begin(), times.end());
    const std::set<long long> allButLast(times.begin(), std::prev(times.end()));
    const int triples = static_cast<int>(times.size()) - 2;
    for (const Case& c :
         {Case{"every node held", all, triples - 1}, Case{"the last node free", allButLast, triples - 2}}) {
        SCOPED_TRACE(c.name);
        FoldingBundler one(problem.getCostFunctions(), problem.getVariables(), false, c.held);
        FoldingBundler folded(problem.getCostFunctions(), problem.getVariables(), true, c.held);
        ASSERT_TRUE(one.bundle(nullptr, nullptr));
        ASSERT_TRUE(folded.bundle(nullptr, nullptr));
        EXPECT_EQ(one.getSummary().num_residual_blocks - folded.getSummary().num_residual_blocks, c.foldedAway);
        const double g = folded.getVariables().deviceParameters.at(Device::Hokuyo)[0];
        EXPECT_NE(g, 9.0);
        EXPECT_NEAR(g, one.getVariables().deviceParameters.at(Device::Hokuyo)[0], 1e-12);
        EXPECT_NEAR(folded.getSummary().initial_cost, one.getSummary().initial_cost,
                    1e-12 * one.getSummary().initial_cost);
        EXPECT_NEAR(folded.getSummary().final_cost, one.getSummary().final_cost, 1e-12 * one.getSummary().final_cost);
        for (const auto& [t, pose] : one.getVariables().nodes)
            EXPECT_LT((folded.getVariables().nodes.at(t).translation - pose.translation).norm(), 1e-12) << t;
    }
}

// The solver uses the processors the process may run on, not all of the machine's.
TEST(Bundler, SolverThreadsFollowTheCpuAffinity) {
    GravityFixture f;
    int threads = 0, available = 0;
    std::thread restricted([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);  // this thread only
        available = availableThreads();
        Bundler bundler(f.problem->getCostFunctions(), f.problem->getVariables(), "{}");
        threads = bundler.getSolverOptions().num_threads;
    });
    restricted.join();
    EXPECT_EQ(available, 1);
    EXPECT_EQ(threads, 1);
    EXPECT_GE(availableThreads(), 1);
}

namespace {

// A bundler that frees only a stretch of nodes: either every node is registered and the
// others are held, or the stretch alone is registered (moving nodes) and the nodes that the
// terms bring in besides it are held by the bundler.
class StretchBundler : public Bundler {
public:
    StretchBundler(const std::vector<const BundlerCostFunction*>& terms, const BundlerVariables& v,
                   std::vector<long long> stretch, bool registerStretchOnly)
        : Bundler(terms, v, "{}"), stretch_(std::move(stretch)) {
        // On one thread Ceres sums the costs in one order, so that they compare to the bit.
        setSolverThreads(1);
        setFoldHeldAffineTerms(true);
        if (registerStretchOnly) setMovingNodes(std::make_shared<const std::vector<long long>>(stretch_));
    }

protected:
    void fixConstantVariables(ceres::Problem& problem) override {
        Bundler::fixConstantVariables(problem);
        for (auto& [t, pose] : variables.nodes) {
            if (!problem.HasParameterBlock(pose.translation.data())) continue;
            for (double* block : {pose.translation.data(), pose.rotation.coeffs().data()}) {
                if (std::binary_search(stretch_.begin(), stretch_.end(), t)) problem.SetParameterBlockVariable(block);
                else problem.SetParameterBlockConstant(block);
            }
        }
    }

private:
    std::vector<long long> stretch_;
};

}  // namespace

// Registering only the nodes a solve frees gives the solve of registering every node and
// holding the others, to the bit: the same free blocks and terms in the same order (the
// velocity-change terms over the held nodes folded, those at the stretch's borders bringing
// held nodes in), the same change rule; the nodes outside the stretch stay where they were.
TEST(Bundler, RegisteringOnlyTheMovingNodesSolvesAsHoldingTheOthers) {
    ambula_test::ScopedAmbulaOptions options;
    BundlingProblem problem(ambula_test::makeTrajectoryData(0.0, 12.0, 0.5), AnchorSections(), 0.5, 1.0);
    problem.addDeviceParameters(Device::Hokuyo, {9.0});
    std::vector<long long> times;
    for (const auto& entry : problem.getNodeTimes()) times.push_back(entry.first);
    for (std::size_t i = 0; i + 2 < times.size(); ++i) {
        const Eigen::Vector3d measured(0.01 * std::sin(double(i)), 0.02 * std::cos(double(i)),
                                       9.81 * (0.5 + 0.01 * double(i % 3)));
        problem.addCostFunction(CostFunctionCreation::velocityChange(Device::Hokuyo, measured, times[i], times[i + 1],
                                                                     times[i + 2], 3.0, nullptr));
    }
    const std::size_t n = times.size();
    struct Case {
        const char* name;
        std::size_t from, to;  // the stretch: times[from, to)
    };
    for (const Case& c :
         {Case{"inside", n / 3, n / 3 + 6}, Case{"from the first node", 0, 5}, Case{"to the last node", n - 5, n}}) {
        SCOPED_TRACE(c.name);
        const std::vector<long long> stretch(times.begin() + c.from, times.begin() + c.to);
        StretchBundler all(problem.getCostFunctions(), problem.getVariables(), stretch, false);
        StretchBundler some(problem.getCostFunctions(), problem.getVariables(), stretch, true);
        ASSERT_TRUE(all.bundle(nullptr, nullptr));
        ASSERT_TRUE(some.bundle(nullptr, nullptr));
        const ceres::Solver::Summary& a = all.getSummary();
        const ceres::Solver::Summary& s = some.getSummary();
        EXPECT_LT(s.num_parameter_blocks, a.num_parameter_blocks);
        EXPECT_EQ(s.num_parameter_blocks_reduced, a.num_parameter_blocks_reduced);
        EXPECT_EQ(s.num_residual_blocks, a.num_residual_blocks);
        EXPECT_EQ(s.num_residual_blocks_reduced, a.num_residual_blocks_reduced);
        EXPECT_EQ(s.iterations.size(), a.iterations.size());
        EXPECT_EQ(s.final_cost, a.final_cost);
        EXPECT_EQ(some.getVariables().deviceParameters.at(Device::Hokuyo),
                  all.getVariables().deviceParameters.at(Device::Hokuyo));
        bool moved = false;
        for (const auto& [t, pose] : all.getVariables().nodes) {
            const TrafoT<double>& other = some.getVariables().nodes.at(t);
            EXPECT_EQ(other.translation, pose.translation) << t;
            EXPECT_EQ(other.rotation.coeffs(), pose.rotation.coeffs()) << t;
            const TrafoT<double>& start = problem.getVariables().nodes.at(t);
            const bool changed = start.translation != other.translation || start.rotation != other.rotation;
            if (!std::binary_search(stretch.begin(), stretch.end(), t)) {
                EXPECT_FALSE(changed) << t;
            }
            moved |= changed;
        }
        EXPECT_TRUE(moved);
    }
}

namespace {

// Rosenbrock's valley in a node's x and y (z held at 0): Levenberg-Marquardt needs about
// twenty iterations from (-1.2, 1) to the minimum at (1, 1).
struct NodeInTheValley {
    template <class T>
    bool operator()(const T* p, T* residuals) const {
        residuals[0] = T(10.0) * (p[1] - p[0] * p[0]);
        residuals[1] = T(1.0) - p[0];
        residuals[2] = p[2];
        return true;
    }
};

std::unique_ptr<BundlerCostFunction> valleyTerm(long long time) {
    auto getter = [time](BundlerVariables& v) -> std::vector<double*> { return {v.nodes.at(time).translation.data()}; };
    auto creator = [](BundlerVariables&, const BundlerVariablesCache*) -> ceres::CostFunction* {
        return new ceres::AutoDiffCostFunction<NodeInTheValley, 3, 3>(new NodeInTheValley);
    };
    return std::make_unique<BundlerCostFunction>(std::set<long long>{time}, creator, getter, 1.0, nullptr,
                                                 Device::Quibo, TargetType::None, -1);
}

}  // namespace

// A step that moves a few nodes of a long trajectory (as a chunk or a merge does) runs until
// those nodes settle: the nodes it cannot move do not count as settled ones. Measured over
// all 1,001 nodes, the change of the five would look negligible at the first check.
TEST(Bundler, ASolveOfAFewNodesOfALongRunEndsWhenThoseNodesSettle) {
    ambula_test::ScopedAmbulaOptions options;
    BundlingProblem problem(ambula_test::makeTrajectoryData(0.0, 500.0, 0.5), AnchorSections(), 0.5, 1.0);
    BundlerVariables variables = problem.getVariables();
    ASSERT_EQ(variables.nodes.size(), 1001u);
    std::vector<std::unique_ptr<BundlerCostFunction>> terms;
    std::vector<const BundlerCostFunction*> pointers;
    for (auto node = std::prev(variables.nodes.end(), 5); node != variables.nodes.end(); ++node) {
        node->second.translation = Eigen::Vector3d(-1.2, 1.0, 0.0);
        terms.push_back(valleyTerm(node->first));
        pointers.push_back(terms.back().get());
    }
    Bundler bundler(pointers, variables, "{}");
    ASSERT_TRUE(bundler.bundle(nullptr, nullptr));
    EXPECT_GT(bundler.getSummary().iterations.size(), 7u);
    for (auto node = std::prev(bundler.getVariables().nodes.end(), 5); node != bundler.getVariables().nodes.end();
         ++node)
        EXPECT_LT((node->second.translation - Eigen::Vector3d(1, 1, 0)).norm(), 1e-3) << node->first;
    // The nodes without terms stay where they were.
    EXPECT_EQ(bundler.getVariables().nodes.begin()->second.translation, variables.nodes.begin()->second.translation);
}

/*
 * Checks the pose and gravity residual terms at two levels. The first tests build terms through
 * CostFunctionCreation and compare residual values, variable counts and refusals with hand-derived
 * expectations. The last test wraps the cost functors directly in ceres autodiff and compares
 * their Jacobians with numeric ones. Tests of relative terms depend on order: addToProblem
 * captures the reference from the current nodes, then the node is moved, then the problem is
 * evaluated without solving.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "BundlerTestSupport.h"
#include "CostFunctionTestSupport.h"
#include "GeometryTestSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/BundlerVariables.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "bundler/PoseResiduals.h"

using namespace Ux::Ambula;
using ambula_test::expectJacobiansMatchNumeric;
using ambula_test::ticks;

namespace {

// Builds nodes from 0 to 4 at a spacing of 1 with no anchor sections, so whole ticks hit a node
// while ticks(0.5) or ticks(1.5) fall between nodes and are refused.
BundlerVariables lineVariables() {
    return BundlerVariables(ambula_test::makeTrajectoryData(0.0, 4.0, 1.0), AnchorSections(), 1.0);
}

TrafoT<double> turnedAbout(const Eigen::Vector3d& axis, double angle) {
    return TrafoT<double>(Eigen::Vector3d::Zero(), Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis)), true);
}

}  // namespace

TEST(DeltaPose, ZeroAtTheStartAndTheWorldMoveOfTheSecondNodeAfterIt) {
    BundlerVariables v = lineVariables();
    const auto term = CostFunctionCreation::deltaPose(ticks(1), ticks(2), 0.1, nullptr);
    EXPECT_EQ(term->getTimes(), (std::set<long long>{ticks(1), ticks(2)}));
    // Evaluating the term directly takes the reference from the same variables it is measured
    // against, so the result is zero whatever the poses are.
    for (double r : term->getResiduals(v, nullptr, nullptr)) EXPECT_NEAR(r, 0.0, 1e-12);

    // The reference is taken when the cost object is made: move the node afterwards.
    std::unique_ptr<ceres::CostFunction> cost(nullptr);
    ceres::Problem problem;
    term->addToProblem(problem, v, nullptr);
    // The problem holds pointers into v, so the node has to be changed in place and v must outlive
    // the evaluation. The +1 shift along x, scaled by the weight 0.1, gives (0.1, 0, 0) in each of
    // the three residual triples.
    v.nodes.at(ticks(2)).translation += Eigen::Vector3d(1, 0, 0);
    double cost0 = 0;
    std::vector<double> residuals;
    problem.Evaluate(ceres::Problem::EvaluateOptions(), &cost0, &residuals, nullptr, nullptr);
    ASSERT_EQ(residuals.size(), 9u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(residuals[3 * k], 0.1, 1e-12);
        EXPECT_NEAR(residuals[3 * k + 1], 0.0, 1e-12);
        EXPECT_NEAR(residuals[3 * k + 2], 0.0, 1e-12);
    }
}

TEST(DeltaPose, LeftOutWhenPackedAndRefusedForMissingNodes) {
    BundlerVariables v = lineVariables();
    EXPECT_INTERNAL_ERROR(CostFunctionCreation::deltaPose(ticks(1), ticks(1.5), 1.0, nullptr)->getVariables(v),
                          "Invalid nodes.");
    // Packing around nodes 0 and 2 makes addToProblem return nullptr for these terms. That is a
    // silent skip, unlike the internal error raised above for a time without a node.
    v.packLoopClosingNodes({0, ticks(2)});
    ceres::Problem problem;
    EXPECT_EQ(CostFunctionCreation::deltaPose(ticks(1), ticks(2), 1.0, nullptr)->addToProblem(problem, v, nullptr),
              nullptr);
    EXPECT_EQ(CostFunctionCreation::pinPose2D(ticks(1), 1.0, nullptr)->addToProblem(problem, v, nullptr), nullptr);
}

// The expected values behave like the planar displacement of the points (1,0) and (0,1), two
// residuals per point. A yaw of theta moves them by (cos-1, sin) and (-sin, cos-1), while a shift
// of (0.5, -1) appears once for each point. Height, roll and pitch must leave all four at zero.
TEST(PinPose2D, OnlyYawAndHorizontalPositionCount) {
    const double theta = 0.3;
    struct Case {
        const char* name;
        TrafoT<double> move;  // applied to the node after the term's reference was taken
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"yaw",
         turnedAbout(Eigen::Vector3d::UnitZ(), theta),
         {std::cos(theta) - 1, std::sin(theta), -std::sin(theta), std::cos(theta) - 1}},
        {"height", TrafoT<double>(Eigen::Vector3d(0, 0, 2), Eigen::Quaterniond::Identity(), true), {0, 0, 0, 0}},
        {"roll", turnedAbout(Eigen::Vector3d::UnitX(), 0.4), {0, 0, 0, 0}},
        {"pitch", turnedAbout(Eigen::Vector3d::UnitY(), 1.2), {0, 0, 0, 0}},
        {"shift",
         TrafoT<double>(Eigen::Vector3d(0.5, -1, 0), Eigen::Quaterniond::Identity(), true),
         {0.5, -1, 0.5, -1}},
    };
    for (const auto& c : cases) {
        BundlerVariables v = lineVariables();
        // With the identity as reference, the pose assigned after addToProblem is itself the full
        // displacement, so the table entries can be read as moves.
        v.nodes.at(ticks(1)) = TrafoT<double>();
        const auto term = CostFunctionCreation::pinPose2D(ticks(1), 2.0, nullptr);
        ceres::Problem problem;
        term->addToProblem(problem, v, nullptr);
        v.nodes.at(ticks(1)) = c.move;
        std::vector<double> residuals;
        problem.Evaluate(ceres::Problem::EvaluateOptions(), nullptr, &residuals, nullptr, nullptr);
        ASSERT_EQ(residuals.size(), 4u) << c.name;
        // The weight 2.0 scales the residuals linearly: the shift case gives 1, -2, 1, -2.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(residuals[i], 2.0 * c.expected[i], 1e-12) << c.name << " " << i;
    }
    BundlerVariables v = lineVariables();
    EXPECT_INTERNAL_ERROR(CostFunctionCreation::pinPose2D(ticks(0.5), 1.0, nullptr)->getVariables(v), "Invalid nodes.");
}

TEST(GravityAlignment, AngleOfTheMeasuredVectorToTheVertical) {
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 6.0, 1.0), ambula_test::makeAnchors({{2.0, 3.5}}), 1.0);
    // An identity pose at the section's representing time keeps the trajectory's own rotation out
    // of the expected angles.
    v.nodes.at(v.anchors.begin()->second.representingTime) = TrafoT<double>();
    struct Case {
        Eigen::Vector3d gravity;
        double expected;
    };
    // The expected cosines stay 1e-8 away from 1 and -1, where the derivative of acos is
    // unbounded. A perfectly aligned vector therefore reads acos(1 - 1e-8), about sqrt(2e-8) =
    // 1.414e-4, instead of zero. The length of the vector must not matter.
    const Case cases[] = {
        {Eigen::Vector3d(0, 0, 1), 1.4142135671e-4},
        {Eigen::Vector3d(0, 0, 9.81), 1.4142135671e-4},  // a vector in m/s^2 measures the same angle
        {Eigen::Vector3d(0, 0, 1.0 + 1e-15), 1.4142135671e-4},
        {Eigen::Vector3d(1, 0, 0), std::acos(-1e-8)},
        {Eigen::Vector3d(0, 0, -2), std::acos(-1.0 + 1e-8)},  // upside down: finite, just below pi
    };
    for (const auto& c : cases) {
        const auto term =
            CostFunctionCreation::gravityAlignmentOfAnchorSection(Device::Hokuyo, c.gravity, ticks(2.5), 3.0, nullptr);
        const std::vector<double> r = term->getResiduals(v, nullptr, nullptr);
        ASSERT_EQ(r.size(), 1u);
        // The tolerance of 1e-9 is tight enough to tell acos(-1e-8) from acos(0), which differ by
        // 1e-8. The expected angles carry no factor from the 3.0 passed above.
        EXPECT_NEAR(r[0], c.expected, 1e-9) << c.gravity.transpose();
    }
}

// Variable counts show which form the term takes: three blocks unpacked, four when packed, and
// none when the time is outside the 2.0 to 3.5 section or the Gravity device transform is absent.
// Those last two cases yield an empty list, not an error.
TEST(GravityAlignment, PlacementTable) {
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 6.0, 1.0), ambula_test::makeAnchors({{2.0, 3.5}}), 1.0);
    const Eigen::Vector3d g(0, 0, 1);
    EXPECT_EQ(CostFunctionCreation::gravityAlignmentOfAnchorSection(Device::Quibo, g, ticks(2.5), 1, nullptr)
                  ->getVariables(v)
                  .size(),
              3u);
    EXPECT_TRUE(CostFunctionCreation::gravityAlignmentOfAnchorSection(Device::Quibo, g, ticks(4.5), 1, nullptr)
                    ->getVariables(v)
                    .empty());  // outside every anchor section
    BundlerVariables noGravity = v;
    noGravity.deviceTrafos.erase(Device::Gravity);
    EXPECT_TRUE(CostFunctionCreation::gravityAlignmentOfAnchorSection(Device::Quibo, g, ticks(2.5), 1, nullptr)
                    ->getVariables(noGravity)
                    .empty());
    // Packing is done on a copy because v is needed unpacked for the comparison at the end, where
    // one term object is evaluated against both forms.
    BundlerVariables packed = v;
    packed.packLoopClosingNodes({0, ticks(4.0)});
    const auto term = CostFunctionCreation::gravityAlignmentOfAnchorSection(Device::Quibo, g, ticks(2.5), 1, nullptr);
    EXPECT_EQ(term->getVariables(packed).size(), 4u);
    // The packed form measures the same angle as the unpacked one while the corrections are identities.
    EXPECT_NEAR(term->getResiduals(packed, nullptr, nullptr)[0], term->getResiduals(v, nullptr, nullptr)[0], 1e-12);
}

TEST(PoseResiduals, DualNumberJacobiansMatchCentralDifferences) {
    // The fixed seed makes the poses repeatable. All draws share this generator, so adding or
    // reordering one changes the inputs of everything after it.
    std::mt19937 rng(3);
    for (int trial = 0; trial < 5; ++trial) {
        TrafoT<double> a = ambula_test::randomPose(rng), b = ambula_test::randomPose(rng);
        {
            NodeToNodeCostFunction f{
                {ambula_test::randomVector(rng), ambula_test::randomVector(rng), ambula_test::randomVector(rng)}, 0.7};
            // The template numbers are the residual count followed by the block sizes, 3 for a
            // translation and 4 for quaternion coefficients. The pointer list below must follow
            // the same order. The cost object owns the functor it is given.
            ceres::AutoDiffCostFunction<NodeToNodeCostFunction, 9, 3, 4, 3, 4> cost(new NodeToNodeCostFunction(f));
            expectJacobiansMatchNumeric(
                cost,
                {a.translation.data(), a.rotation.coeffs().data(), b.translation.data(), b.rotation.coeffs().data()},
                1e-6);
        }
        {
            // Pose b only supplies the fixed planar target here, so derivatives are checked for
            // pose a alone.
            const Eigen::Isometry2d target(b.toPose2D().matrix());
            ceres::AutoDiffCostFunction<Projected2DPoseCostFunction, 4, 3, 4> cost(
                new Projected2DPoseCostFunction(1.3, target));
            expectJacobiansMatchNumeric(cost, {a.translation.data(), a.rotation.coeffs().data()}, 1e-6);
        }
        {
            TrafoT<double> c = ambula_test::randomPose(rng), d = ambula_test::randomPose(rng);
            ceres::AutoDiffCostFunction<AnchorSectionGravityAlignmentCostFunction, 1, 4, 4, 4> cost(
                new AnchorSectionGravityAlignmentCostFunction{Eigen::Vector3d(0.1, -0.2, 0.97), 2.0});
            expectJacobiansMatchNumeric(
                cost, {a.rotation.coeffs().data(), b.rotation.coeffs().data(), c.rotation.coeffs().data()}, 1e-5);
            // The value 35 lies strictly inside both 20 to 60 and 0 to 100, so the derivatives are
            // not checked at an endpoint of either range. This form takes four quaternion blocks,
            // matching the packed count in PlacementTable.
            InterpolatedAnchorSectionGravityAlignmentCostFunction interpolated{
                Eigen::Vector3d(0.1, -0.2, 0.97),
                2.0,
                35,
                0,
                100,
                InterpolatedPoseT<double>(20, ambula_test::randomPose(rng, 0.1), 60, ambula_test::randomPose(rng, 0.1),
                                          0)};
            ceres::AutoDiffCostFunction<InterpolatedAnchorSectionGravityAlignmentCostFunction, 1, 4, 4, 4, 4> icost(
                new InterpolatedAnchorSectionGravityAlignmentCostFunction(interpolated));
            expectJacobiansMatchNumeric(icost,
                                        {a.rotation.coeffs().data(), b.rotation.coeffs().data(),
                                         c.rotation.coeffs().data(), d.rotation.coeffs().data()},
                                        1e-5);
        }
    }
}

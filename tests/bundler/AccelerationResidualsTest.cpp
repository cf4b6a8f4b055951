/*
 * Checks the residual that compares a device's measured velocity change with the change that
 * trajectory and gravity predict, from hand-worked values up to terms placed among full bundler
 * variables. Some tests build the Ceres cost functions directly and pass raw parameter blocks;
 * others create a term through the factory, which finds its blocks by time in BundlerVariables.
 * The helpers supply a 10 s trajectory with one device and pack it into loop-closing intervals.
 * Where packed and unpacked terms are compared, the corrections must be in place before the
 * variables are copied and unpacked, or the two would describe different trajectories.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>

#include "BundlerTestSupport.h"
#include "CostFunctionTestSupport.h"
#include "GeometryTestSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/AccelerationCostFunction.h"
#include "ambula/bundler/BundlerVariables.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "bundler/AccelerationResiduals.h"

using namespace Ux::Ambula;
using ambula_test::AddedTerm;
using ambula_test::ticks;

namespace {

// A positive magnitude in m/s². The residual subtracts it along +z, so a level device at rest
// measures about +9.81 m/s in z over one second.
constexpr double kGravity = 9.81;

// AngleAxisd needs a unit axis, so callers may pass one of any length except zero, such as (1, 2,
// 3).
Eigen::Quaterniond about(const Eigen::Vector3d& axis, double angle) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

// The block handed to Ceres is Eigen's own storage, in the order x, y, z, w. The pointer is good
// only while the quaternion lives, and the quaternion must not be const.
double* q(Eigen::Quaterniond& rotation) { return rotation.coeffs().data(); }

// Nodes every second from 0 to 10 s on a curve; Device 0 carries the gravity magnitude.
BundlerVariables imuVariables(const AnchorSections& sections = AnchorSections()) {
    // The base is eleven nodes, one per second. A stop in `sections` replaces the nodes inside it
    // with one representative, so a stop from 2 to 3.5 s leaves 0, 1, 2.75, 4 and so on.
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 10.0, 1.0), sections, 1.0);
    // A turned mounting makes the device rotation matter in the residuals. The offset plays no
    // part, because the term takes only the rotation of this transform as a block.
    v.deviceTrafos[Device::Hokuyo] =
        TrafoT<double>(Eigen::Vector3d(0.1, 0.2, 0.3), about(Eigen::Vector3d(1, 2, 3), 0.4), true);
    v.deviceParameters[Device::Hokuyo] = {kGravity};
    return v;
}

// Loop-closing nodes at 0, 3, 6, 7, 8, 9 and 10 s (the last node keeps one to itself), with
// moved corrections when a generator is given.
void packAndCorrect(BundlerVariables& v, std::mt19937* rng) {
    // The uneven spacing is what yields the different interval modes: the 3 s intervals hold
    // several nodes each, such as 0, 1 and 2, while from 6 s on every node starts its own
    // interval. Without a generator the corrections stay as packing left them.
    v.packLoopClosingNodes({0, ticks(3), ticks(6), ticks(7), ticks(8), ticks(9)});
    if (rng)
        for (auto& lc : v.loopClosingNodes) lc.second.pose = ambula_test::randomPose(*rng, 0.3);
}

std::unique_ptr<BundlerCostFunction> velocityTerm(double t1, double t2, double t3,
                                                  const Eigen::Vector3d& dv = Eigen::Vector3d(0.3, -0.2, 9.7)) {
    // Times are given in seconds and converted to ticks here. The default dv is close to what
    // gravity alone gives over one second, and the weight of 1.7 scales all three residuals.
    return CostFunctionCreation::velocityChange(Device::Hokuyo, dv, ticks(t1), ticks(t2), ticks(t3), 1.7, nullptr);
}

// Start and end may coincide, as for a stop that has a single pose.
InterpolatedPoseT<double> randomNodePoses(std::mt19937& rng, long long start, long long end) {
    return InterpolatedPoseT<double>(start, ambula_test::randomPose(rng, 0.5), end, ambula_test::randomPose(rng, 0.5),
                                     0);
}

// The six border times of three sample times, in order start1, end1, ... end3.
struct Borders {
    // Equal start and end stand for the last pose alone, which has no interval after it.
    long long s1, e1, s2, e2, s3, e3;
};

}  // namespace

// The expected values follow weight * (R_node * R_device * dv - (v2 - v1) - (0, 0, g * (dt1 + dt2)
// / 2)), where v1 = (p2 - p1) / dt1 and v2 = (p3 - p2) / dt2. Both time steps are 1 s here.
TEST(AccelerationResiduals, HandValuesOfThePlainTerm) {
    struct Case {
        const char* name;
        double weight;
        Eigen::Vector3d dv;
        Eigen::Quaterniond device;
        Eigen::Vector3d p1, p2, p3;
        double g;
        Eigen::Vector3d expected;
    };
    const Eigen::Quaterniond I = Eigen::Quaterniond::Identity();
    // In the first two cases the speeds are 1 and 2 m/s, so the trajectory gains 1 m/s in x, and
    // gravity adds 9.81 in z. A dv of (1, 0, 9.81) cancels this exactly; a zero dv at weight 2
    // leaves (-2, 0, -19.62). In the third, a quarter turn about z carries x onto y, with no
    // motion or gravity to subtract.
    const Case cases[] = {
        {"balanced", 1.0, {1, 0, kGravity}, I, {0, 0, 0}, {1, 0, 0}, {3, 0, 0}, kGravity, {0, 0, 0}},
        {"no measurement", 2.0, {0, 0, 0}, I, {0, 0, 0}, {1, 0, 0}, {3, 0, 0}, kGravity, {-2, 0, -2 * kGravity}},
        {"device turned about z",
         1.0,
         {1, 0, 0},
         about(Eigen::Vector3d::UnitZ(), M_PI / 2),
         {0, 0, 0},
         {0, 0, 0},
         {0, 0, 0},
         0.0,
         {0, 1, 0}},
    };
    // Each case is copied because the parameter blocks are passed as non-const pointers into it.
    for (auto c : cases) {
        const std::unique_ptr<ceres::CostFunction> cost(CreateAccelerationCostFunction(c.weight, c.dv, 1.0, 1.0));
        Eigen::Quaterniond node = I;
        const std::vector<double> r =
            ambula_test::evaluateResiduals(*cost, {q(c.device), q(node), c.p1.data(), c.p2.data(), c.p3.data(), &c.g});
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], c.expected[i], 1e-12) << c.name << " " << i;
    }
}

TEST(AccelerationResiduals, TheFactoryConvertsTimesAndOrdersTheBlocks) {
    // Positions 0, 1 and 3 m at 0, 1 and 2 s: the velocity grows by 1 m/s.
    const auto positions = [](double s) {
        return TrafoT<double>(Eigen::Vector3d(s * (s + 1) / 2, 0, 0), Eigen::Quaterniond::Identity(), true);
    };
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 4.0, 1.0, positions), AnchorSections(), 1.0);
    v.deviceParameters[Device::Hokuyo] = {kGravity};
    // The factory gets ticks but the residual works in seconds. If the steps were not converted,
    // the speeds would not be 1 and 2 m/s and the residual below would not vanish.
    const auto term = CostFunctionCreation::velocityChange(Device::Hokuyo, Eigen::Vector3d(1, 0, kGravity), 0, ticks(1),
                                                           ticks(2), 2.0, nullptr);
    EXPECT_EQ(term->getTimes(), (std::set<long long>{0, ticks(1), ticks(2)}));
    EXPECT_EQ(term->getDevice(), Device::Hokuyo);
    EXPECT_EQ(term->getTargetType(), TargetType::None);
    // A velocity term observes no target, which it reports as type None with id -1.
    EXPECT_EQ(term->getTargetId(), -1);
    for (double r : AddedTerm(*term, v).residuals()) EXPECT_NEAR(r, 0.0, 1e-12);
    // Half the gravity, and the weight on top.
    v.deviceParameters[Device::Hokuyo] = {kGravity / 2};
    // The term is added afresh so that it takes up the new gravity value. The measured 9.81 now
    // exceeds the predicted 4.905 by 4.905, and the weight of 2 makes that 9.81.
    const std::vector<double> r = AddedTerm(*term, v).residuals();
    EXPECT_NEAR(r[2], 2.0 * kGravity / 2, 1e-12);
    // getResiduals leaves the weight out, so it gives 4.905 where the added term gives 9.81.
    EXPECT_NEAR(term->getResiduals(v, nullptr, nullptr)[2], kGravity / 2, 1e-12);
}

TEST(AccelerationResiduals, TheStationaryTermIgnoresThePosition) {
    std::mt19937 rng(7);
    Eigen::Quaterniond device = ambula_test::randomRotation(rng), node = ambula_test::randomRotation(rng);
    const Eigen::Vector3d dv(0.4, -0.3, 9.6);
    double g = kGravity;
    const std::unique_ptr<ceres::CostFunction> cost(CreateStationaryAccelerationCostFunction(1.5, dv, 0.4, 0.8));
    // With no motion only gravity is subtracted, over half the sum of the steps: 0.5 * (0.4 + 0.8)
    // = 0.6 s, or 5.886 m/s. The weight of 1.5 scales the whole difference.
    const Eigen::Vector3d expected = 1.5 * ((node * device) * dv - Eigen::Vector3d(0, 0, 0.5 * (0.4 + 0.8) * kGravity));
    // The position is still a parameter block of the stationary term, so it has to be passed, but
    // moving it by metres must leave the residual as it was.
    for (int trial = 0; trial < 3; ++trial) {
        Eigen::Vector3d position = ambula_test::randomVector(rng, 10.0);
        const std::vector<double> r = ambula_test::evaluateResiduals(*cost, {q(device), q(node), position.data(), &g});
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], expected[i], 1e-12);
    }
}

TEST(AccelerationResiduals, IntervalModes) {
    // Only the addresses of these entries are compared, so their values are left unset.
    double blocks[16];
    double *rotLower1 = &blocks[0], *rotLower2 = &blocks[1], *rotUpper2 = &blocks[2], *rotUpper3 = &blocks[3],
           *transLower1 = &blocks[4], *transUpper1 = &blocks[5], *transLower2 = &blocks[6], *transUpper2 = &blocks[7],
           *transLower3 = &blocks[8], *transUpper3 = &blocks[9];
    struct Case {
        const char* name;
        Borders b;
        std::vector<double*> expected;  // empty: refused
        std::vector<int> sizes;
    };
    // A rotation has 4 parameters, a translation 3 and the gravity 1. The sizes include the device
    // rotation first and the gravity last, which the selected pointers leave out: four selected
    // blocks become six sizes, six become eight and eight become ten.
    const std::vector<int> sizes0{4, 4, 4, 3, 3, 1}, sizes12{4, 4, 4, 4, 3, 3, 3, 1},
        sizes3{4, 4, 4, 4, 4, 3, 3, 3, 3, 1};
    // The middle sample's interval is the reference. A neighbour in the same interval adds no
    // blocks; one in an adjoining interval adds only its far border, since the near one is shared.
    // With a single neighbour outside, the extra rotation and translation come before the middle
    // interval's translations, while with three intervals both kinds run in time order. Each order
    // must match the functor's arguments.
    const Case cases[] = {
        {"one interval", {0, 10, 0, 10, 0, 10}, {rotLower2, rotUpper2, transLower2, transUpper2}, sizes0},
        {"third in the next",
         {0, 10, 0, 10, 10, 20},
         {rotLower2, rotUpper2, rotUpper3, transUpper3, transLower2, transUpper2},
         sizes12},
        {"first in the previous",
         {0, 10, 10, 20, 10, 20},
         {rotLower2, rotUpper2, rotLower1, transLower1, transLower2, transUpper2},
         sizes12},
        {"three intervals",
         {0, 10, 10, 20, 20, 30},
         {rotLower1, rotLower2, rotUpper2, rotUpper3, transLower1, transLower2, transUpper2, transUpper3},
         sizes3},
        {"third at the last pose, one interval",
         {0, 10, 0, 10, 10, 10},
         {rotLower2, rotUpper2, transLower2, transUpper2},
         sizes0},
        // The last pose is the upper border of the second interval: taking it again as a
        // third interval would hand the same blocks twice.
        {"third at the last pose, first in the previous",
         {0, 10, 10, 20, 20, 20},
         {rotLower2, rotUpper2, rotLower1, transLower1, transLower2, transUpper2},
         sizes12},
        {"no interval meets", {0, 10, 20, 30, 40, 50}, {}, {}},
        // Intervals that do not meet would sample a pose variable far from its time.
        {"third interval skipped one", {0, 10, 0, 10, 20, 30}, {}, {}},
        {"first interval skipped one", {0, 10, 20, 30, 20, 30}, {}, {}},
        {"last pose not at the end of the second", {0, 10, 0, 10, 20, 20}, {}, {}},
    };
    for (const auto& c : cases) {
        const Borders& b = c.b;
        // Selecting the blocks and creating the cost are separate calls that both derive the mode
        // from the borders. They are tested on the same cases because a disagreement would pair a
        // cost with the wrong blocks.
        const auto select = [&] {
            return SelectVariablesForInterpolatedAccelerationCostFunction(
                b.s1, b.e1, b.s2, b.e2, b.s3, b.e3, rotLower1, rotLower2, rotUpper2, rotUpper3, transLower1,
                transUpper1, transLower2, transUpper2, transLower3, transUpper3);
        };
        const auto make = [&] {
            // The sample times 1, 2 and 3 need not lie inside the intervals, for example 3 against
            // 20 to 30. What is expected here depends on the borders alone.
            return std::unique_ptr<ceres::CostFunction>(CreateInterpolatedAccelerationCostFunction(
                1.0, Eigen::Vector3d::Zero(), 1.0, 1.0, b.s1, b.e1, 1, b.s2, b.e2, 2, b.s3, b.e3, 3,
                InterpolatedPoseT<double>(), InterpolatedPoseT<double>(), InterpolatedPoseT<double>()));
        };
        if (c.expected.empty()) {
            EXPECT_INTERNAL_ERROR(select(), "Invalid interpolation mode.") << c.name;
            EXPECT_INTERNAL_ERROR(make(), "Invalid interpolation mode.") << c.name;
            // A refused case has neither blocks nor a cost to compare.
            continue;
        }
        EXPECT_EQ(select(), c.expected) << c.name;
        EXPECT_EQ(make()->parameter_block_sizes(), c.sizes) << c.name;
    }
    // The error also names the source it came from, so a failure in a long solve can be traced to
    // the interval choice.
    const auto error = ambula_test::captureInternalError(
        [] { InterpolatedAccelerationCostFunction3D::determineMode(0, 10, 20, 30, 40, 50); });
    EXPECT_EQ(ambula_test::utf8(error.getFile()), "AccelerationCostFunction");
}

// The functor has one call operator per block layout, told apart by argument count. Returning
// false tells Ceres that the evaluation failed, so a functor built for one mode cannot silently
// read the blocks of another. Modes 1 and 2 share a layout, with the extra pose being the third
// sample's upper border or the first sample's lower one.
TEST(AccelerationResiduals, AnInterpolatedFunctorRefusesTheLayoutOfAnotherMode) {
    // These are identity rotations, with w stored last.
    double d[4][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}};
    double t[4][3] = {};
    double g = kGravity, r[3];
    for (int mode = 0; mode < 4; ++mode) {
        // The intervals 0 to 10, 10 to 20 and 20 to 30 with samples at 1, 12 and 25 stay the same
        // in each round; only the mode changes, so it alone decides which call succeeds.
        InterpolatedAccelerationCostFunction3D f{
            {1.0, Eigen::Vector3d::Zero(), 1.0, 1.0}, mode, {}, {}, {}, 0, 10, 1, 10, 20, 12, 20, 30, 25};
        EXPECT_EQ(f(d[0], d[1], d[2], t[0], t[1], &g, r), mode == 0) << mode;
        EXPECT_EQ(f(d[0], d[1], d[2], d[3], t[0], t[1], t[2], &g, r), mode == 1 || mode == 2) << mode;
        // The device rotation and the first node rotation may be the same array, as they are only
        // read.
        EXPECT_EQ(f(d[0], d[0], d[1], d[2], d[3], t[0], t[1], t[2], t[3], &g, r), mode == 3) << mode;
    }
}

TEST(AccelerationResiduals, EveryMakerHasTrueJacobians) {
    std::mt19937 rng(17);
    const Eigen::Vector3d dv(0.3, -0.2, 9.7);
    const auto random = [&rng] { return ambula_test::randomPose(rng, 2.0); };
    // The vector gets its full size at once, because the cases keep pointers into its elements and
    // growing it would invalidate them.
    std::vector<TrafoT<double>> poses(6);
    for (auto& p : poses) p = random();
    double g = kGravity;
    const auto rot = [&poses](int i) { return poses[i].rotation.coeffs().data(); };
    const auto trans = [&poses](int i) { return poses[i].translation.data(); };
    // These are the node poses around one sample. The interval must contain the sample time, as 30
    // to 60 does for 40, and is separate from the wider loop-closing interval whose end poses are
    // the parameter blocks.
    const auto pose = [&rng](long long start, long long end) { return randomNodePoses(rng, start, end); };
    struct Case {
        const char* name;
        std::unique_ptr<ceres::CostFunction> cost;
        std::vector<double*> blocks;
    };
    // Pose 0 lends its rotation to the device and the following poses act as nodes or loop-closing
    // poses. The samples sit at uneven places within their intervals, so each border gets a
    // different share of the derivative. The last case uses a node interval of zero length, 55 to
    // 55.
    Case cases[] = {
        {"plain",
         std::unique_ptr<ceres::CostFunction>(CreateAccelerationCostFunction(1.3, dv, 0.4, 0.7)),
         {rot(0), rot(1), trans(1), trans(2), trans(3), &g}},
        {"stationary",
         std::unique_ptr<ceres::CostFunction>(CreateStationaryAccelerationCostFunction(1.3, dv, 0.4, 0.7)),
         {rot(0), rot(1), trans(1), &g}},
        {"interpolated, one interval",
         std::unique_ptr<ceres::CostFunction>(CreateInterpolatedAccelerationCostFunction(
             1.3, dv, 0.4, 0.7, 0, 100, 10, 0, 100, 40, 0, 100, 90, pose(0, 30), pose(30, 60), pose(80, 100))),
         {rot(0), rot(1), rot(2), trans(1), trans(2), &g}},
        {"interpolated, third in the next",
         std::unique_ptr<ceres::CostFunction>(CreateInterpolatedAccelerationCostFunction(
             1.3, dv, 0.4, 0.7, 0, 100, 50, 0, 100, 80, 100, 200, 130, pose(40, 60), pose(70, 100), pose(100, 150))),
         {rot(0), rot(1), rot(2), rot(3), trans(3), trans(1), trans(2), &g}},
        {"interpolated, first in the previous",
         std::unique_ptr<ceres::CostFunction>(
             CreateInterpolatedAccelerationCostFunction(1.3, dv, 0.4, 0.7, 0, 100, 70, 100, 200, 120, 100, 200, 180,
                                                        pose(50, 100), pose(100, 150), pose(150, 200))),
         {rot(0), rot(1), rot(2), rot(3), trans(3), trans(1), trans(2), &g}},
        {"interpolated, three intervals",
         std::unique_ptr<ceres::CostFunction>(
             CreateInterpolatedAccelerationCostFunction(1.3, dv, 0.4, 0.7, 0, 100, 70, 100, 200, 150, 200, 300, 260,
                                                        pose(50, 100), pose(120, 180), pose(250, 300))),
         {rot(0), rot(1), rot(2), rot(3), rot(4), trans(1), trans(2), trans(3), trans(4), &g}},
        {"interpolated stationary",
         std::unique_ptr<ceres::CostFunction>(
             CreateInterpolatedStationaryAccelerationCostFunction(1.3, dv, 0.4, 0.7, 0, 100, 55, pose(55, 55))),
         {rot(0), rot(1), rot(2), trans(1), trans(2), &g}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count is asserted first, since the numeric comparison would otherwise run with
        // blocks that do not belong to the cost.
        ASSERT_EQ(c.cost->parameter_block_sizes().size(), c.blocks.size());
        ambula_test::expectJacobiansMatchNumeric(*c.cost, c.blocks, 1e-6);
    }
}

// Consecutive nodes give the same residual whether the nodes are unpacked or packed into
// loop-closing nodes with moved corrections (compared with the nodes those corrections
// give when unpacked); the triples cover every interval mode.
TEST(AccelerationResiduals, PackedTermsMeasureTheUnpackedNodes) {
    std::mt19937 rng(29);
    struct Case {
        const char* name;
        double t1, t2, t3;
        std::size_t packedBlocks;
    };
    // The block count reveals the mode. Nodes 0, 1 and 2 share the interval from 0 to 3 s, giving
    // 6 blocks. Node 3 opens the next interval, so 1, 2, 3 needs 8. Nodes 5, 6 and 7 fall into 3
    // to 6, 6 to 7 and 7 to 8 s, giving 10.
    const Case cases[] = {
        {"one interval", 0, 1, 2, 6},
        {"third in the next", 1, 2, 3, 8},
        {"first in the previous", 2, 3, 4, 8},
        {"three intervals", 5, 6, 7, 10},
        // The last pose variable closes the second interval: the first in the previous.
        {"to the last node", 8, 9, 10, 8},
    };
    BundlerVariables packedVariables = imuVariables();
    packAndCorrect(packedVariables, &rng);
    // The copy is taken after the corrections were moved, so unpacking applies those same
    // corrections to the nodes.
    BundlerVariables unpacked = packedVariables;
    unpacked.unpackLoopClosingNodes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto term = velocityTerm(c.t1, c.t2, c.t3);
        const AddedTerm packedTerm(*term, packedVariables);
        const AddedTerm plainTerm(*term, unpacked);
        ASSERT_TRUE(packedTerm.added());
        ASSERT_TRUE(plainTerm.added());
        EXPECT_EQ(packedTerm.blocks().size(), c.packedBlocks);
        ambula_test::expectBlocksFitCost(packedTerm, packedVariables);
        ambula_test::expectBlocksFitCost(plainTerm, unpacked);
        // The Jacobians are checked with respect to the loop-closing poses, not the nodes, which a
        // packed term holds fixed.
        ambula_test::expectJacobiansMatchNumeric(packedTerm.cost(), packedTerm.blocks(), 1e-6);
        const std::vector<double> a = packedTerm.residuals(), b = plainTerm.residuals();
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << i;
    }
}

TEST(AccelerationResiduals, StationaryTermsInAStop) {
    std::mt19937 rng(31);
    BundlerVariables unpacked = imuVariables(ambula_test::makeAnchors({{2.0, 3.5}}));  // represented at 2.75 s
    BundlerVariables packedVariables = unpacked;
    packAndCorrect(packedVariables, &rng);
    BundlerVariables corrected = packedVariables;
    corrected.unpackLoopClosingNodes();
    // Neither 2 s nor 3.5 s is a node: the stop swallowed both.
    const auto term = velocityTerm(2.0, 2.75, 3.5);
    const AddedTerm plain(*term, unpacked);
    ASSERT_TRUE(plain.added());
    TrafoT<double>& rep = unpacked.nodes.at(ticks(2.75));
    // Addresses are compared, which proves that the term works on the variables' own storage. One
    // pose serves all three times, so there are four blocks rather than six.
    EXPECT_EQ(plain.blocks(), (std::vector<double*>{unpacked.deviceTrafos.at(Device::Hokuyo).rotation.coeffs().data(),
                                                    rep.rotation.coeffs().data(), rep.translation.data(),
                                                    unpacked.deviceParameters.at(Device::Hokuyo).data()}));
    ambula_test::expectBlocksFitCost(plain, unpacked);
    ambula_test::expectJacobiansMatchNumeric(plain.cost(), plain.blocks(), 1e-6);

    const AddedTerm packedTerm(*term, packedVariables);
    ASSERT_TRUE(packedTerm.added());
    // Packed, the stop's pose is interpolated between two loop-closing nodes, so two rotations and
    // two translations replace one of each: 4 + 2 = 6.
    EXPECT_EQ(packedTerm.blocks().size(), 6u);
    ambula_test::expectBlocksFitCost(packedTerm, packedVariables);
    const std::vector<double> a = packedTerm.residuals(), b = AddedTerm(*term, corrected).residuals();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << i;
}

TEST(AccelerationResiduals, RefusedPlacements) {
    BundlerVariables unpacked = imuVariables(ambula_test::makeAnchors({{2.0, 3.5}}));  // nodes 0, 1, 2.75, 4, ...
    BundlerVariables packedVariables = imuVariables(ambula_test::makeAnchors({{4.5, 5.5}}));  // represented at 5 s
    // No corrections are needed, as refusal depends only on the times.
    packAndCorrect(packedVariables, nullptr);
    struct Case {
        const char* name;
        BundlerVariables* variables;
        double t1, t2, t3;
        const char* message;
    };
    // Unpacked, the middle time must be a node and the outer ones its direct neighbours, unless
    // the middle is a stop; then they must lie within the stop, on either side of the middle. So
    // 4, 6, 7 fails for skipping 5, and 3.7 fails for lying past 3.5. Packed, the three times must
    // be all in one stop or all outside, and their intervals must adjoin: 1, 2, 7 uses 0 to 3 and
    // 7 to 8 s, which leaves a gap.
    const Case cases[] = {
        {"middle time no node", &unpacked, 0, 0.5, 1, "Invalid node times."},
        {"a node left out", &unpacked, 4, 6, 7, "Expecting sequential nodes."},
        {"outer time no node, middle no stop", &unpacked, 4.5, 5, 6, "Invalid integration interval provided 1."},
        {"third time after the stop", &unpacked, 2.0, 2.75, 3.7, "Invalid integration interval provided 2."},
        {"first time before the stop", &unpacked, 1.5, 2.75, 3.5, "Invalid integration interval provided 2."},
        {"times out of order", &unpacked, 3.0, 2.75, 3.5, "Invalid integration interval provided 3."},
        {"packed, time outside", &packedVariables, 9, 10, 11, "Invalid integration interval provided."},
        {"packed, stop left", &packedVariables, 4.6, 5.2, 6, "Not all nodes in the anchor same anchor section."},
        {"packed, into a stop", &packedVariables, 3, 4, 4.7,
         "Constraint from anchor to non-anchor times are not allowed."},
        {"packed, five borders", &packedVariables, 1, 7, 9, "Intervals must be sequential."},
        {"packed, intervals that do not meet", &packedVariables, 1, 2, 7, "Invalid interpolation mode."},
    };
    for (const auto& c : cases) {
        const auto term = velocityTerm(c.t1, c.t2, c.t3);
        EXPECT_INTERNAL_ERROR(term->getVariables(*c.variables), c.message) << c.name;
        ceres::Problem problem;
        // The refusal has to come before a residual block is added, so that the caller's problem
        // is left unchanged.
        EXPECT_INTERNAL_ERROR(term->addToProblem(problem, *c.variables, nullptr), c.message) << c.name;
        EXPECT_EQ(problem.NumResidualBlocks(), 0) << c.name;
    }
    // The stop's end may be the third time.
    EXPECT_EQ(velocityTerm(4.6, 5.0, 5.5)->getVariables(packedVariables).size(), 6u);

    // A device without its transform or gravity block.
    const auto outOfRange = [](BundlerVariables v, Device device) {
        // The variables are taken by value. The times 0, 1 and 2.75 s are neighbouring nodes
        // there, so the placement is valid and only the device lookup can fail.
        try {
            CostFunctionCreation::velocityChange(device, Eigen::Vector3d::Zero(), 0, ticks(1), ticks(2.75), 1, nullptr)
                ->getVariables(v);
        } catch (const std::out_of_range& e) {
            return std::string(e.what());
        }
        // A missing exception becomes a text that matches no expected message, so the comparison
        // reports it.
        return std::string("no error");
    };
    EXPECT_EQ(outOfRange(unpacked, Device::Gravity), "invalid unordered_map<K, T> key");  // no parameters
    BundlerVariables noTransform = unpacked;
    noTransform.deviceTrafos.erase(Device::Hokuyo);
    EXPECT_EQ(outOfRange(noTransform, Device::Hokuyo), "invalid unordered_map<K, T> key");
    BundlerVariables emptyParameters = unpacked;
    // An entry with an empty list has no gravity value to point to and must fail just like a
    // missing entry.
    emptyParameters.deviceParameters[Device::Hokuyo].clear();
    EXPECT_EQ(outOfRange(emptyParameters, Device::Hokuyo), "invalid unordered_map<K, T> key");
}

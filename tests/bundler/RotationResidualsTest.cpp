/*
 * Checks the residuals that compare a measured rotation between two times with the rotations of
 * the trajectory nodes. The first tests call the cost function makers directly with hand-built
 * quaternions and look at values, block counts, refusals and Jacobians. The later ones build whole
 * terms through CostFunctionCreation and apply them to variables whose nodes are either plain or
 * packed into loop-closing nodes. Parameter blocks come in the order device rotation, then node
 * rotations by time, four doubles each. The random generators have fixed seeds, so that a failure
 * can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "BundlerTestSupport.h"
#include "CostFunctionTestSupport.h"
#include "GeometryTestSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/BundlerVariables.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/bundler/RotationCostFunction.h"

using namespace Ux::Ambula;
using ambula_test::AddedTerm;
using ambula_test::ticks;

namespace {

// The axis is normalized because Eigen's AngleAxis expects a unit vector; callers can thus pass
// axes such as (1, 2, 3).
Eigen::Quaterniond about(const Eigen::Vector3d& axis, double angle) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

// Eigen stores the coefficients as x, y, z, w, so the real part comes last in the block. The
// pointer refers into the argument, which must outlive its use; the non-const reference keeps
// temporaries from binding.
double* q(Eigen::Quaterniond& rotation) { return rotation.coeffs().data(); }

// The three block rotations are taken by value because q() needs modifiable objects. The measured
// rotation m is no block: it is fixed when the cost function is created.
std::vector<double> plainResidual(double weight, const Eigen::Quaterniond& m, Eigen::Quaterniond device,
                                  Eigen::Quaterniond q1, Eigen::Quaterniond q2) {
    // No ceres::Problem takes over this function, so the unique_ptr has to delete it.
    const std::unique_ptr<ceres::CostFunction> cost(CreateRotationCostFunction(weight, m));
    return ambula_test::evaluateResiduals(*cost, {q(device), q(q1), q(q2)});
}

// Nodes every second from 0 to 10 s on a curve; the stop from 4.5 s to 5.5 s is
// represented at 5 s.
BundlerVariables imuVariables() {
    BundlerVariables v(ambula_test::makeTrajectoryData(0.0, 10.0, 1.0), ambula_test::makeAnchors({{4.5, 5.5}}), 1.0);
    // With an identity rotation here, a device rotation applied in the wrong place or order would
    // go unnoticed.
    v.deviceTrafos[Device::Hokuyo] =
        TrafoT<double>(Eigen::Vector3d(0.1, 0.2, 0.3), about(Eigen::Vector3d(1, 2, 3), 0.4), true);
    return v;
}

// A small move, as a solve makes it: the corrected rotations keep the signs of their
// neighbours, so interpolation between them does not flip a quaternion (the residual is the
// error's vector part as it stands and flips with it).
TrafoT<double> smallCorrection(std::mt19937& rng) {
    // The random axis may have any nonzero length, as about() normalizes it; the angle stays
    // between 0 and 0.3 rad.
    return TrafoT<double>(ambula_test::randomVector(rng, 0.3),
                          about(ambula_test::randomVector(rng), ambula_test::uniform(rng, 0.0, 0.3)), true);
}

// The device and the measured rotation are fixed, so terms built here differ only in their two
// times, given in seconds.
std::unique_ptr<BundlerCostFunction> rotationTerm(double t1, double t2) {
    return CostFunctionCreation::rotationChange(Device::Hokuyo, about(Eigen::Vector3d(0.2, -1, 0.4), 0.3), ticks(t1),
                                                ticks(t2), 1.9, nullptr);
}

}  // namespace

// Each row follows from the error conj(q2) * q1 * device * m * conj(device), whose vector part is
// scaled by the weight. For the unmeasured turn the error is the conjugate of a quarter turn about
// z, with vector part (0, 0, -0.7071); weight 2 makes that -1.4142.
TEST(RotationResiduals, HandValues) {
    const Eigen::Quaterniond I = Eigen::Quaterniond::Identity();
    const Eigen::Quaterniond quarterZ = about(Eigen::Vector3d::UnitZ(), M_PI / 2);  // (0, 0, sqrt 1/2, sqrt 1/2)
    const Eigen::Quaterniond quarterX = about(Eigen::Vector3d::UnitX(), M_PI / 2);
    // Sine and cosine of 45 degrees, the half angle that the quaternion of a quarter turn holds.
    const double h = std::sqrt(0.5);
    struct Case {
        const char* name;
        double weight;
        Eigen::Quaterniond m, device, q1, q2;
        Eigen::Vector3d expected;
    };
    const Case cases[] = {
        {"all identities", 1.0, I, I, I, I, {0, 0, 0}},
        {"measured turn", 2.0, quarterZ, I, I, quarterZ, {0, 0, 0}},
        {"unmeasured turn", 2.0, I, I, I, quarterZ, {0, 0, -2 * h}},
        // A turn about the device's z axis is, with the device rolled a quarter about x, a
        // turn about the node frame's -y axis.
        {"turned device, turn about -y",
         1.0,
         about(Eigen::Vector3d::UnitZ(), 0.7),
         quarterX,
         I,
         about(-Eigen::Vector3d::UnitY(), 0.7),
         {0, 0, 0}},
        {"turned device, turn about z", 1.0, about(Eigen::Vector3d::UnitZ(), 0.7), quarterX, I,
         about(Eigen::Vector3d::UnitZ(), 0.7),
         (about(Eigen::Vector3d::UnitZ(), 0.7).conjugate() * about(-Eigen::Vector3d::UnitY(), 0.7)).vec()},
    };
    for (const auto& c : cases) {
        const std::vector<double> r = plainResidual(c.weight, c.m, c.device, c.q1, c.q2);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], c.expected[i], 1e-12) << c.name << " " << i;
    }
    // The vector part as it stands: the same rotation with all four signs flipped flips it.
    std::mt19937 rng(3);
    const Eigen::Quaterniond m = ambula_test::randomRotation(rng), device = ambula_test::randomRotation(rng),
                             q1 = ambula_test::randomRotation(rng), q2 = ambula_test::randomRotation(rng);
    // q and -q turn vectors alike, but a product that contains one of them once changes sign with
    // it.
    Eigen::Quaterniond minusQ2;
    minusQ2.coeffs() = -q2.coeffs();
    const std::vector<double> a = plainResidual(1.3, m, device, q1, q2), b = plainResidual(1.3, m, device, q1, minusQ2);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], -b[i], 1e-12);
    // device * m * conj(device) carries the measured turn from the device frame into the node
    // frame, q1 in front of it predicts the second node's rotation, and conj(q2) leaves what
    // separates that prediction from q2. Quaternion products do not commute, so the order matters.
    const Eigen::Quaterniond e = q2.conjugate() * q1 * device * m * device.conjugate();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], 1.3 * e.vec()[i], 1e-12);
}

// The first interval is 0 to 10 in each row. A second interval equal to it, or a zero-length one
// at its end, adds no node: the device and two nodes give 3 blocks. One that starts at 10 shares
// that node, so the device and three nodes give 4. Intervals that start at 20 leave a gap and are
// refused.
TEST(RotationResiduals, IntervalLayouts) {
    struct Case {
        const char* name;
        long long start2, end2;
        std::size_t blocks;  // 0: refused
    };
    const Case cases[] = {
        {"one interval", 0, 10, 3},
        {"meeting intervals", 10, 20, 4},
        {"the last pose at the end of the first", 10, 10, 3},
        {"intervals that do not meet", 20, 30, 0},
        {"the last pose away from the first", 20, 20, 0},
    };
    for (const auto& c : cases) {
        // The creation sits in a lambda so that the same call can run under captureInternalError
        // or return a function to inspect. Time 8 stays fixed even where the second interval is 10
        // to 20; only block sizes are read here, no residual is evaluated.
        const auto make = [&] {
            return std::unique_ptr<ceres::CostFunction>(
                CreateInterpolatedRotationCostFunction(1.0, Eigen::Quaterniond::Identity(), 0, 10, 3, c.start2, c.end2,
                                                       8, InterpolatedPoseT<double>(), InterpolatedPoseT<double>()));
        };
        if (c.blocks == 0) {
            const auto error = ambula_test::captureInternalError(make);
            EXPECT_EQ(ambula_test::utf8(error.getDesc()), "Expecting sequential intervals.") << c.name;
            EXPECT_EQ(ambula_test::utf8(error.getFunction()), "Ux::Ambula::CreateInterpolatedRotationCostFunction");
            EXPECT_EQ(ambula_test::utf8(error.getFile()), "RotationCostFunction");
            // make() throws for this row, so the size check below must not be reached.
            continue;
        }
        EXPECT_EQ(make()->parameter_block_sizes(), std::vector<int>(c.blocks, 4)) << c.name;
    }
}

TEST(RotationResiduals, OneIntervalIgnoresTheSecondTimesInterval) {
    std::mt19937 rng(8);
    Eigen::Quaterniond device = ambula_test::randomRotation(rng), a = ambula_test::randomRotation(rng),
                       b = ambula_test::randomRotation(rng);
    // The bounds 20 and 70 enclose both measured times, 30 and 60, so this one pair of poses can
    // serve both.
    const InterpolatedPoseT<double> pose1(20, ambula_test::randomPose(rng), 70, ambula_test::randomPose(rng), 0);
    std::vector<double> reference;
    const Eigen::Quaterniond m = about(Eigen::Vector3d(1, 1, 0), 0.2);
    // The second pose is once a default object, once spans 10 to 90 with other poses, and once has
    // zero length at 100. None of this may show in the residual while both times share one node
    // interval.
    const struct {
        long long start2, end2;
        InterpolatedPoseT<double> pose2;
    } variants[] = {
        {0, 100, InterpolatedPoseT<double>()},
        {0, 100, InterpolatedPoseT<double>(10, ambula_test::randomPose(rng), 90, ambula_test::randomPose(rng), 0)},
        {100, 100, InterpolatedPoseT<double>(100, ambula_test::randomPose(rng), 100, ambula_test::randomPose(rng), 0)},
    };
    for (const auto& variant : variants) {
        const std::unique_ptr<ceres::CostFunction> cost(CreateInterpolatedRotationCostFunction(
            1.0, m, 0, 100, 30, variant.start2, variant.end2, 60, pose1, variant.pose2));
        const std::vector<double> r = ambula_test::evaluateResiduals(*cost, {q(device), q(a), q(b)});
        // The first variant sets the reference and so matches itself. The other two must equal it
        // exactly, without a tolerance, because the second pose should not enter the arithmetic at
        // all.
        if (reference.empty()) reference = r;
        EXPECT_EQ(r, reference);
    }
}

TEST(RotationResiduals, EveryMakerHasTrueJacobians) {
    std::mt19937 rng(19);
    // r[0] serves as the device rotation and r[1] to r[3] as node rotations in time order.
    Eigen::Quaterniond r[4];
    for (auto& rotation : r) rotation = ambula_test::randomRotation(rng);
    const Eigen::Quaterniond m = ambula_test::randomRotation(rng);
    const auto pose = [&rng](long long start, long long end) {
        return InterpolatedPoseT<double>(start, ambula_test::randomPose(rng), end, ambula_test::randomPose(rng), 0);
    };
    struct Case {
        const char* name;
        std::unique_ptr<ceres::CostFunction> cost;
        std::vector<double*> blocks;
    };
    // In the last row the times 70 and 130 lie on either side of the node at 100. Both intervals
    // use that node, so it appears once and the row has 4 blocks instead of 5.
    Case cases[] = {
        {"plain",
         std::unique_ptr<ceres::CostFunction>(CreateRotationCostFunction(1.4, m)),
         {q(r[0]), q(r[1]), q(r[2])}},
        {"one interval",
         std::unique_ptr<ceres::CostFunction>(
             CreateInterpolatedRotationCostFunction(1.4, m, 0, 100, 20, 0, 100, 60, pose(10, 40), pose(50, 80))),
         {q(r[0]), q(r[1]), q(r[2])}},
        {"two intervals",
         std::unique_ptr<ceres::CostFunction>(
             CreateInterpolatedRotationCostFunction(1.4, m, 0, 100, 70, 100, 200, 130, pose(50, 100), pose(100, 150))),
         {q(r[0]), q(r[1]), q(r[2]), q(r[3])}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointers are paired with the cost function's blocks by position, so the test stops
        // if the counts differ.
        ASSERT_EQ(c.cost->parameter_block_sizes().size(), c.blocks.size());
        ambula_test::expectJacobiansMatchNumeric(*c.cost, c.blocks, 1e-6);
    }
}

// Consecutive nodes give the same residual unpacked and packed into loop-closing nodes with
// moved corrections (compared with the nodes those corrections give when unpacked).
TEST(RotationResiduals, PackedTermsMeasureTheUnpackedNodes) {
    std::mt19937 rng(37);
    BundlerVariables packedVariables = imuVariables();
    // A time on a boundary counts to the interval it opens: 2 to 3 s touches the intervals from 0
    // and from 3, hence 4 blocks, while 3 to 4 s stays within one and needs 3. The last node is
    // the exception, as 9 to 10 s also needs only 3.
    packedVariables.packLoopClosingNodes({0, ticks(3), ticks(7), ticks(9)});
    // Moved corrections have to count: a packed term that ignored them would no longer match the
    // unpacked nodes.
    for (auto& lc : packedVariables.loopClosingNodes) lc.second.pose = smallCorrection(rng);
    // Copied only after the corrections have moved, so that unpacking works these same corrections
    // into the node poses.
    BundlerVariables unpacked = packedVariables;
    unpacked.unpackLoopClosingNodes();
    struct Case {
        const char* name;
        double t1, t2;
        std::size_t packedBlocks;
    };
    const Case cases[] = {
        {"one interval", 0, 1, 3},
        {"across a loop-closing node", 2, 3, 4},
        {"onto the last node", 9, 10, 3},
        {"before the stop", 3, 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto term = rotationTerm(c.t1, c.t2);
        const AddedTerm packedTerm(*term, packedVariables);
        const AddedTerm plainTerm(*term, unpacked);
        // The comparisons below need both terms in their problems, so the test ends here if either
        // was not added.
        ASSERT_TRUE(packedTerm.added());
        ASSERT_TRUE(plainTerm.added());
        EXPECT_EQ(packedTerm.blocks().size(), c.packedBlocks);
        ambula_test::expectBlocksFitCost(packedTerm, packedVariables);
        ambula_test::expectBlocksFitCost(plainTerm, unpacked);
        ambula_test::expectJacobiansMatchNumeric(packedTerm.cost(), packedTerm.blocks(), 1e-6);
        const std::vector<double> a = packedTerm.residuals(), b = plainTerm.residuals();
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << i;
    }
    EXPECT_EQ(rotationTerm(1, 2)->getTimes(), (std::set<long long>{ticks(1), ticks(2)}));
}

// Both entry points, getVariables and addToProblem, have to refuse a placement with the same
// message. Among plain nodes, 1.5 s is no node at all, while 1 to 3 s names two existing nodes but
// skips the one at 2 s.
TEST(RotationResiduals, RefusedPlacements) {
    BundlerVariables unpacked = imuVariables();  // nodes 0, 1, 2, 3, 4, 5 (representing the stop), 6, ...
    // Copied before packing, so that the rows using the first object still see individual nodes.
    BundlerVariables packedVariables = unpacked;
    packedVariables.packLoopClosingNodes({0, ticks(3), ticks(7)});
    struct Case {
        const char* name;
        BundlerVariables* variables;
        double t1, t2;
        const char* message;
    };
    const Case cases[] = {
        {"start represents a stop, checked before the nodes", &unpacked, 5, 5.5,
         "Start node in anchor section, not supported."},
        {"end represents a stop", &unpacked, 4, 5, "End node in anchor section, not supported."},
        {"no node", &unpacked, 1, 1.5, "Invalid nodes."},
        {"a node between", &unpacked, 1, 3, "Expeting sequential nodes."},
        {"packed, start represents a stop", &packedVariables, 5, 6, "Start node in anchor section, not supported."},
        {"packed, time outside", &packedVariables, 10, 11, "Invalid integration interval provided."},
    };
    for (const auto& c : cases) {
        const auto term = rotationTerm(c.t1, c.t2);
        EXPECT_INTERNAL_ERROR(term->getVariables(*c.variables), c.message) << c.name;
        ceres::Problem problem;
        EXPECT_INTERNAL_ERROR(term->addToProblem(problem, *c.variables, nullptr), c.message) << c.name;
        // A refused term must not leave a residual block behind, or a later solve would include
        // it.
        EXPECT_EQ(problem.NumResidualBlocks(), 0) << c.name;
    }
    // Packed times whose intervals do not meet: the getter asks for three intervals' worth
    // and the maker refuses.
    const auto skipping = rotationTerm(1, 8);
    // 1 s lies in the interval from 0 to 3 and 8 s in the one that starts at 7, so the interval
    // from 3 to 7 is passed over. The getter still answers with 4 entries; the gap shows only when
    // the term is added.
    EXPECT_EQ(skipping->getVariables(packedVariables).size(), 4u);
    ceres::Problem problem;
    EXPECT_INTERNAL_ERROR(skipping->addToProblem(problem, packedVariables, nullptr), "Expecting sequential intervals.");
    EXPECT_EQ(problem.NumResidualBlocks(), 0);
}

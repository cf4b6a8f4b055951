/*
 * Checks the rigid transform TrafoT, a translation and a quaternion with a valid flag, against
 * Eigen's isometries and slerp and against its own algebraic laws. Random poses come from
 * generators with fixed seeds, so a failure repeats. The operations also run on ceres::Jet
 * scalars, where the derivatives show which interpolation branch was taken and are compared with
 * central differences, and on floats. The valid flag is tested apart from the geometry, since it
 * decides whether applying a transform gives the moved point or zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <ceres/jet.h>

#include "GeometryTestSupport.h"
#include "ambula/foundation/TrafoT.h"

using ambula_test::poseFrom;
using ambula_test::poseParameters;
using ambula_test::randomPose;
using ambula_test::randomRotation;
using ambula_test::randomVector;
using ambula_test::toIsometry;
using ambula_test::uniform;

namespace {

constexpr int kSamples = 200;

Eigen::Quaterniond aboutAxis(double angle, const Eigen::Vector3d& axis) {
    // Eigen's AngleAxis expects a unit axis, so normalizing here lets callers pass directions such
    // as {1, 2, 3}.
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

}  // namespace

TEST(TrafoT, IdentityAndBlockConstructorUseTheXyzwOrder) {
    const TrafoT<double> id;
    EXPECT_EQ(id.translation, Eigen::Vector3d::Zero());
    EXPECT_EQ(id.rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_TRUE(id.valid);
    EXPECT_EQ(TrafoT<double>::identity().rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));

    const double t[3] = {1.0, 2.0, 3.0};
    // The squares sum to 0.95, so this is not a unit quaternion. The exact comparisons below
    // therefore also pin that the constructor stores the four values without normalizing them.
    const double q[4] = {0.1, 0.2, 0.3, 0.9};
    const TrafoT<double> a(t, q);
    EXPECT_EQ(a.translation, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(a.rotation.x(), 0.1);
    EXPECT_EQ(a.rotation.y(), 0.2);
    EXPECT_EQ(a.rotation.z(), 0.3);
    EXPECT_EQ(a.rotation.w(), 0.9);
    EXPECT_TRUE(a.valid);
}

TEST(TrafoT, ComposeAndApplyAgreeWithEigenIsometries) {
    std::mt19937 rng(11);
    for (int i = 0; i < kSamples; ++i) {
        const TrafoT<double> a = randomPose(rng), b = randomPose(rng);
        const Eigen::Vector3d p = randomVector(rng, 5.0);
        const Eigen::Isometry3d ia = toIsometry(a), ib = toIsometry(b);

        EXPECT_TRUE((a * p).isApprox(ia * p, 1e-12));
        EXPECT_TRUE(((a * b) * p).isApprox(ia * ib * p, 1e-12));
        // Composition applies the right-hand transform first: (a * b) * p moves p by b and then by
        // a.
        EXPECT_TRUE(((a * b) * p).isApprox(a * (b * p), 1e-12));
        // Comparing coefficients is stricter than comparing rotations: q and -q turn a vector
        // alike, but a product that flipped the sign would fail here.
        EXPECT_TRUE((a * b).rotation.coeffs().isApprox((a.rotation * b.rotation).coeffs(), 1e-14));
        const TrafoT<double> c = randomPose(rng);
        EXPECT_TRUE(((a * b) * c).translation.isApprox((a * (b * c)).translation, 1e-12));
        EXPECT_TRUE(((a * b) * c).rotation.coeffs().isApprox((a * (b * c)).rotation.coeffs(), 1e-12));
    }
}

TEST(TrafoT, InverseUndoesTheTransform) {
    std::mt19937 rng(12);
    for (int i = 0; i < kSamples; ++i) {
        const TrafoT<double> a = randomPose(rng);
        // Both orders are checked because composition does not commute. The product of a unit
        // quaternion and its inverse is +1 whichever sign the quaternion has, so the comparison
        // with (0, 0, 0, 1) needs no sign handling.
        for (const TrafoT<double>& e : {a * a.inverse(), a.inverse() * a}) {
            EXPECT_LT(e.translation.norm(), 1e-14);
            EXPECT_LT((e.rotation.coeffs() - Eigen::Vector4d(0, 0, 0, 1)).norm(), 1e-14);
        }
        EXPECT_TRUE(toIsometry(a.inverse()).matrix().isApprox(toIsometry(a).inverse().matrix(), 1e-12));
    }
}

TEST(TrafoT, InterpolateIsLinearInTranslationAndEigensSlerpInRotation) {
    std::mt19937 rng(13);
    for (int i = 0; i < kSamples; ++i) {
        const TrafoT<double> a = randomPose(rng), b = randomPose(rng);
        // The range reaches past both ends, so the test also covers extrapolation: a weight
        // clamped to [0, 1] would fail for x = 1.2.
        const double x = uniform(rng, -0.2, 1.2);
        const TrafoT<double> r = a.interpolate(b, x);
        EXPECT_TRUE(r.translation.isApprox(a.translation + x * (b.translation - a.translation), 1e-14));
        EXPECT_TRUE(r.rotation.coeffs().isApprox(a.rotation.slerp(x, b.rotation).coeffs(), 1e-12));
    }
}

TEST(TrafoT, InterpolationEndpointsTakeTheShorterArc) {
    std::mt19937 rng(14);
    for (int i = 0; i < 50; ++i) {
        TrafoT<double> a = randomPose(rng), b = randomPose(rng);
        // Negating all four coefficients keeps the rotation but turns the dot product negative or
        // leaves it at zero, so each pair has its quaternions in opposite hemispheres.
        // Interpolating along the shorter arc must then end at -b, which is what the check at x =
        // 1 expects.
        if (a.rotation.coeffs().dot(b.rotation.coeffs()) > 0) b.rotation.coeffs() *= -1.0;
        const TrafoT<double> r0 = a.interpolate(b, 0.0), r1 = a.interpolate(b, 1.0);
        EXPECT_EQ(r0.translation, a.translation);
        EXPECT_TRUE(r0.rotation.coeffs().isApprox(a.rotation.coeffs(), 1e-14));
        // At x = 1 the sum a + (b - a) can round, hence a tolerance here and an exact comparison
        // at x = 0.
        EXPECT_TRUE(r1.translation.isApprox(b.translation, 1e-15));
        EXPECT_TRUE(r1.rotation.coeffs().isApprox(-b.rotation.coeffs(), 1e-14));
    }
}

// The weights switch from spherical to linear at |q0 . q1| = 1 - 2^-52. Near it the two
// rules give nearly equal rotations but very different derivatives (the sine weights
// depend on theta = acos|d|, whose slope is ~1e8 there), so the branch shows in the jets.
TEST(TrafoT, InterpolationBlendsLinearlyFromOneMinusEpsilon) {
    using Jet = ceres::Jet<double, 4>;
    struct Case {
        double dot;
        bool linear;
    };
    // Doubles just below 1 are 2^-53 apart. 0.9999999999999998 reads as 1 - 2^-52, the last value
    // blended linearly, and 0.9999999999999997 as 1 - 3 * 2^-53, its neighbour on the spherical
    // side. The negative pair shows that the switch looks at the absolute value.
    const Case cases[] = {{1.0, true},
                          {0.9999999999999998, true},
                          {0.9999999999999997, false},
                          {-0.9999999999999998, true},
                          {-0.9999999999999997, false},
                          {0.5, false}};
    const double x = 0.3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dot);
        TrafoT<Jet> a, b;
        // Makes a the identity and gives each of its coefficients its own derivative slot, while b
        // stays constant. The jets of the result are then the derivatives with respect to a.
        for (int k = 0; k < 4; ++k) a.rotation.coeffs()[k] = Jet(k == 3 ? 1.0 : 0.0, k);
        // The z part completes a unit quaternion for the chosen w. As a is (0, 0, 0, 1), the dot
        // product is exactly b's w, with no rounding to push a case across the threshold.
        b.rotation.coeffs() << Jet(0.0), Jet(0.0), Jet(std::sqrt(1.0 - c.dot * c.dot)), Jet(c.dot);
        ASSERT_EQ(a.rotation.coeffs().dot(b.rotation.coeffs()).a, c.dot);
        const TrafoT<Jet> r = a.interpolate(b, x);
        // Linear weights: dr/da = (1 - x) I exactly.
        Eigen::Matrix4d dr;
        for (int k = 0; k < 4; ++k) dr.row(k) = r.rotation.coeffs()[k].v.transpose();
        // Exact zero is intended: constant weights leave (1 - x) on the diagonal and nothing else,
        // while sine weights add terms through their dependence on the dot product.
        const bool isLinear = (dr - (1.0 - x) * Eigen::Matrix4d::Identity()).norm() == 0.0;
        EXPECT_EQ(isLinear, c.linear) << dr;
    }
}

TEST(TrafoT, ValidFlagFollowsEachOperationsRule) {
    const TrafoT<double> good = TrafoT<double>(Eigen::Vector3d(1, 2, 3), aboutAxis(0.4, {1, 2, 3}), true);
    TrafoT<double> bad = TrafoT<double>(Eigen::Vector3d(-1, 0, 2), aboutAxis(-1.1, {0, 1, 1}), false);
    // Takes its argument by value, so good and bad keep their flags across the table.
    const auto flip = [](TrafoT<double> t) {
        t.valid = !t.valid;
        return t;
    };
    using Op = std::function<bool(const TrafoT<double>&, const TrafoT<double>&)>;
    struct Case {
        std::string op;
        bool aValid, bValid, expected;
        Op apply;
    };
    const Op compose = [](const auto& a, const auto& b) { return (a * b).valid; };
    const Op inverse = [](const auto& a, const auto&) { return a.inverse().valid; };
    const Op interpolate = [](const auto& a, const auto& b) { return a.interpolate(b, 0.4).valid; };
    const Op cast = [](const auto& a, const auto&) { return a.template cast<ceres::Jet<double, 3>>().valid; };
    // Composition is valid only if both inputs are. Inverse, interpolation and cast return a valid
    // result even from invalid input, so a caller who needs the flag after one of them must carry
    // it over.
    const std::vector<Case> cases = {
        {"compose", true, true, true, compose},
        {"compose", true, false, false, compose},
        {"compose", false, true, false, compose},
        {"compose", false, false, false, compose},
        {"inverse", true, true, true, inverse},
        {"inverse", false, true, true, inverse},
        {"interpolate", false, false, true, interpolate},
        {"interpolate", true, false, true, interpolate},
        {"cast", false, true, true, cast},
        {"cast", true, true, true, cast},
    };
    for (const Case& c : cases) {
        // good starts valid and bad starts invalid, so each is flipped in the opposite case.
        const TrafoT<double> a = c.aValid ? good : flip(good);
        const TrafoT<double> b = c.bValid ? flip(bad) : bad;
        EXPECT_EQ(c.apply(a, b), c.expected) << c.op << " " << c.aValid << " " << c.bValid;
    }

    // An invalid composition still carries the composed values.
    const TrafoT<double> composed = good * bad, reference = good * flip(bad);
    EXPECT_EQ(composed.translation, reference.translation);
    EXPECT_EQ(composed.rotation.coeffs(), reference.rotation.coeffs());

    // Applying an invalid transform gives zero, on dual numbers with zero derivatives.
    EXPECT_EQ(bad * Eigen::Vector3d(4, 5, 6), Eigen::Vector3d::Zero());
    using Jet = ceres::Jet<double, 3>;
    const TrafoT<Jet> badJet(bad.translation.cast<Jet>(), Eigen::Quaternion<Jet>(bad.rotation.cast<Jet>()), false);
    const Eigen::Matrix<Jet, 3, 1> p(Jet(4.0, 0), Jet(5.0, 1), Jet(6.0, 2));
    // Each coordinate of p carries its own derivative, so rotating it would leave the matrix
    // entries in v. isZero(0.0) allows no residue of them.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((badJet * p)[i].a, 0.0);
        EXPECT_TRUE((badJet * p)[i].v.isZero(0.0));
    }
}

TEST(TrafoT, CastGivesConstantDualNumbers) {
    const TrafoT<double> a(Eigen::Vector3d(1, 2, 3), aboutAxis(0.7, {1, 0, 1}), false);
    const auto j = a.cast<ceres::Jet<double, 5>>();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(j.translation[i].a, a.translation[i]);
        EXPECT_TRUE(j.translation[i].v.isZero(0.0));
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(j.rotation.coeffs()[i].a, a.rotation.coeffs()[i]);
        EXPECT_TRUE(j.rotation.coeffs()[i].v.isZero(0.0));
    }
    // The source was built with valid = false; the cast does not carry that over.
    EXPECT_TRUE(j.valid);
}

TEST(TrafoT, ToPose2DKeepsYawAndPlanarTranslation) {
    // Reads the angle from the first column, (cos, sin), which atan2 resolves in all four
    // quadrants.
    const auto yawOf = [](const Eigen::Isometry2d& p) { return std::atan2(p.matrix()(1, 0), p.matrix()(0, 0)); };
    const TrafoT<double> aboutZ(Eigen::Vector3d(1, 2, 3), aboutAxis(M_PI / 2, {0, 0, 1}), true);
    const Eigen::Isometry2d p = aboutZ.toPose2D();
    EXPECT_NEAR(yawOf(p), M_PI / 2, 1e-15);
    EXPECT_EQ(p.translation(), Eigen::Vector2d(1, 2));
    EXPECT_EQ(p.matrix().row(2), Eigen::RowVector3d(0, 0, 1));

    const TrafoT<double> aboutX(Eigen::Vector3d::Zero(), aboutAxis(0.8, {1, 0, 0}), true);
    // A turn about x leaves the x axis in place, so the heading is exactly zero however large the
    // tilt.
    EXPECT_EQ(yawOf(aboutX.toPose2D()), 0.0);

    // Yaw of a tilted rotation is the heading of its rotated x axis.
    std::mt19937 rng(15);
    for (int i = 0; i < 50; ++i) {
        const TrafoT<double> a = randomPose(rng);
        const Eigen::Vector3d e = a.rotation * Eigen::Vector3d::UnitX();
        EXPECT_NEAR(yawOf(a.toPose2D()), std::atan2(e.y(), e.x()), 1e-12);
        // The upper left 2x2 block of a tilted 3D rotation has determinant R(2, 2), which is below
        // 1: about 0.70 for the 0.8 rad tilt above. A determinant of 1 shows that the planar
        // rotation is rebuilt from the yaw rather than cut out of the matrix.
        EXPECT_NEAR(a.toPose2D().linear().determinant(), 1.0, 1e-14);
    }
}

TEST(TrafoT, HessianPlaneCarriesThePositiveOffset) {
    // The fourth entry is n . p, here 7, so points x on the plane satisfy n . x = d. Code that
    // expects n . x + d = 0 has to negate it.
    EXPECT_EQ(hessianPlane<double>(Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(5, 6, 7)), Eigen::Vector4d(0, 0, 1, 7));
    EXPECT_EQ(hessianPlane<double>(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(-2, 6, 7)), Eigen::Vector4d(1, 0, 0, -2));
}

// Dual-number derivatives against central differences, on random poses: the operations
// are written once over the scalar, so the jets must differentiate exactly what the
// doubles compute.
TEST(TrafoT, JetDerivativesMatchCentralDifferences) {
    std::mt19937 rng(16);
    const auto compose = [](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::Scalar;
        // The input vector holds two poses of seven parameters each, read at offsets 0 and 7.
        // Being generic, the lambda accepts both double and jet vectors.
        return poseParameters<T>(poseFrom<T>(v, 0) * poseFrom<T>(v, 7));
    };
    const auto apply = [](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::Scalar;
        // The point follows the seven pose parameters, so the whole input has ten entries.
        const Eigen::Matrix<T, 3, 1> p = v.template tail<3>();
        return Eigen::Matrix<T, 3, 1>(poseFrom<T>(v, 0) * p);
    };
    const auto inverse = [](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::Scalar;
        return poseParameters<T>(poseFrom<T>(v, 0).inverse());
    };
    const auto toPose2D = [](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::Scalar;
        const auto m = poseFrom<T>(v, 0).toPose2D().matrix();
        Eigen::Matrix<T, 6, 1> out;
        // The bottom row of the homogeneous matrix is constant, so only the upper six entries are
        // compared.
        out << m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2);
        return out;
    };
    for (int i = 0; i < 20; ++i) {
        const TrafoT<double> a = randomPose(rng), b = randomPose(rng);
        const double x = uniform(rng, 0.0, 1.0);
        // Defined inside the loop because it captures this round's x, which is held constant and
        // not differentiated.
        const auto interpolate = [x](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::Scalar;
            return poseParameters<T>(poseFrom<T>(v, 0).interpolate(poseFrom<T>(v, 7), x));
        };
        Eigen::Matrix<double, 14, 1> ab;
        // The order must match the offsets the lambdas read: a at 0, b at 7.
        ab << poseParameters(a), poseParameters(b);
        Eigen::Matrix<double, 10, 1> ap;
        ap << poseParameters(a), randomVector(rng, 3.0);
        const Eigen::Matrix<double, 7, 1> a7 = poseParameters(a);

        // The template argument is the input length: 7 + 7 for two poses, 7 + 3 for a pose and a
        // point, 7 for a single pose.
        ambula_test::expectJetMatchesCentralDifferences<14>(compose, ab);
        ambula_test::expectJetMatchesCentralDifferences<14>(interpolate, ab);
        ambula_test::expectJetMatchesCentralDifferences<10>(apply, ap);
        ambula_test::expectJetMatchesCentralDifferences<7>(inverse, a7);
        ambula_test::expectJetMatchesCentralDifferences<7>(toPose2D, a7);
    }
}

TEST(TrafoT, FloatInstancesComputeTheSameGeometry) {
    std::mt19937 rng(17);
    const TrafoT<double> a = randomPose(rng), b = randomPose(rng);
    const auto toFloat = [](const TrafoT<double>& t) {
        return TrafoT<float>(t.translation.cast<float>(), t.rotation.cast<float>(), t.valid);
    };
    // These values are exact in float, so both precisions start from the same point and only the
    // transforms are rounded.
    const Eigen::Vector3f p(1.0f, -2.0f, 0.5f);
    EXPECT_TRUE(((toFloat(a) * toFloat(b)) * p).isApprox((a * b * p.cast<double>()).cast<float>(), 1e-5f));
    EXPECT_TRUE(toFloat(a)
                    .interpolate(toFloat(b), 0.25)
                    .rotation.coeffs()
                    .isApprox(a.interpolate(b, 0.25).rotation.coeffs().cast<float>(), 1e-5f));
    EXPECT_TRUE(toFloat(a).inverse().translation.isApprox(a.inverse().translation.cast<float>(), 1e-5f));
}

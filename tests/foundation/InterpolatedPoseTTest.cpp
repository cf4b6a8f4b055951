/*
 * Checks poses described by two times, two poses and a mode, sampled either directly or relative
 * to another such description. A relative sample attaches its offsets to the base at the offsets'
 * own times and then interpolates between the two attached poses. The tests also follow the valid
 * flag, which survives when a pose is handed through but is set by interpolation. The last test
 * compares derivatives with respect to the base poses against central differences.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "GeometryTestSupport.h"
#include "ambula/foundation/InterpolatedPoseT.h"

using Ux::Ambula::InterpolatedPoseT;
using ambula_test::poseFrom;
using ambula_test::poseParameters;
using ambula_test::randomPose;

namespace {

// Stricter than equal motion: the rotation must have the same sign and the valid flags must agree.
// Tolerances are inclusive, so 0.0 asks for exact equality.
void expectSamePose(const TrafoT<double>& a, const TrafoT<double>& b, double tolerance) {
    EXPECT_LE((a.translation - b.translation).norm(), tolerance);
    EXPECT_LE((a.rotation.coeffs() - b.rotation.coeffs()).norm(), tolerance);
    EXPECT_EQ(a.valid, b.valid);
}

// The same pose, the rotation possibly with all four coefficients negated (the end of an
// interpolation along the shorter arc).
void expectSameRigidMotion(const TrafoT<double>& a, const TrafoT<double>& b, double tolerance) {
    EXPECT_LE((a.translation - b.translation).norm(), tolerance);
    // q and -q are the same rotation, so the smaller of the two distances counts.
    EXPECT_LE(std::min((a.rotation.coeffs() - b.rotation.coeffs()).norm(),
                       (a.rotation.coeffs() + b.rotation.coeffs()).norm()),
              tolerance);
}

void expectIdentity(const TrafoT<double>& a) {
    EXPECT_EQ(a.translation, Eigen::Vector3d::Zero());
    EXPECT_EQ(a.rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_TRUE(a.valid);
}

TrafoT<double> invalidated(TrafoT<double> t) {
    t.valid = false;
    return t;
}

}  // namespace

TEST(InterpolatedPoseT, DefaultDescriptionIsTheIdentityAtEveryTime) {
    const InterpolatedPoseT<double> identity;
    EXPECT_EQ(identity.mode, 1);
    // The limits of long long would overflow in an ordinary time difference, so the identity must
    // come out without depending on one.
    for (long long t :
         {0LL, -5LL, 123456789LL, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()})
        expectIdentity(identity.sample(t));
}

TEST(InterpolatedPoseT, EqualTimesGiveTheStartPoseAsItIs) {
    std::mt19937 rng(21);
    const TrafoT<double> start = invalidated(randomPose(rng));
    // With no time span there is no fraction to compute, so the start pose is returned for every t
    // and the end pose plays no part. Its invalid flag must come through too.
    const InterpolatedPoseT<double> d(40, start, 40, randomPose(rng), 0);
    for (long long t : {0LL, 40LL, 1000LL}) expectSamePose(d.sample(t), start, 0.0);
}

TEST(InterpolatedPoseT, EveryModeButOneInterpolates) {
    std::mt19937 rng(22);
    const TrafoT<double> a = invalidated(randomPose(rng)), b = invalidated(randomPose(rng));
    // Both inputs are invalid, yet the interpolated results must be valid, even exactly at the end
    // times.
    for (int mode : {0, 2, -1}) {
        SCOPED_TRACE(mode);
        const InterpolatedPoseT<double> d(100, a, 300, b, mode);
        const TrafoT<double> atStart = d.sample(100);
        EXPECT_EQ(atStart.translation, a.translation);
        EXPECT_TRUE(atStart.valid);
        const TrafoT<double> atEnd = d.sample(300);
        // Only the translation is compared, since the rotation may arrive negated at the end of
        // the shorter arc.
        EXPECT_TRUE(atEnd.translation.isApprox(b.translation, 1e-15));
        EXPECT_TRUE(atEnd.valid);
        const TrafoT<double> between = d.sample(150);
        // Time 150 lies at (150 - 100) / (300 - 100) = 0.25 of the span.
        expectSamePose(between, a.interpolate(b, 0.25), 1e-15);
    }
}

TEST(InterpolatedPoseT, RelativeSampleOfModeOneIsTheBaseSample) {
    std::mt19937 rng(23);
    const InterpolatedPoseT<double> base(0, randomPose(rng), 1000, randomPose(rng), 0);
    // In mode one the relative description adds nothing, so its random poses and its times must
    // have no effect.
    InterpolatedPoseT<double> relative(200, randomPose(rng), 600, randomPose(rng), 1);
    for (long long t : {-100LL, 0LL, 300LL, 1000LL})
        expectSamePose(relative.sampleRelativeTo(base, t), base.sample(t), 0.0);
}

TEST(InterpolatedPoseT, IdentityOffsetsOnTheBaseTimesReproduceTheBase) {
    std::mt19937 rng(24);
    const InterpolatedPoseT<double> base(0, randomPose(rng), 1000, randomPose(rng), 0);
    // The offsets sit on the base's own times, so the attached poses are the base's end poses and
    // both interpolate alike. With other times the two curves would generally differ.
    const InterpolatedPoseT<double> relative(0, TrafoT<double>(), 1000, TrafoT<double>(), 0);
    for (long long t : {0LL, 250LL, 999LL, 1000LL})
        expectSamePose(relative.sampleRelativeTo(base, t), base.sample(t), 1e-14);
}

TEST(InterpolatedPoseT, OffsetsAttachToTheBaseAtTheirOwnTimes) {
    std::mt19937 rng(25);
    const InterpolatedPoseT<double> base(0, randomPose(rng), 1000, randomPose(rng), 0);
    const TrafoT<double> o0 = randomPose(rng), o1 = randomPose(rng);
    const InterpolatedPoseT<double> relative(200, o0, 700, o1, 0);
    expectSamePose(relative.sampleRelativeTo(base, 200), base.sample(200) * o0, 1e-14);
    expectSameRigidMotion(relative.sampleRelativeTo(base, 700), base.sample(700) * o1, 1e-14);
    // Time 450 is halfway between 200 and 700. The base is sampled at those two times only, not at
    // 450 itself.
    expectSamePose(relative.sampleRelativeTo(base, 450),
                   (base.sample(200) * o0).interpolate(base.sample(700) * o1, 0.5), 1e-14);

    // Equal relative times: the attached start pose at every t, and an invalid base
    // sample (equal base times with an invalid start pose) stays invalid.
    const InterpolatedPoseT<double> pinned(300, o0, 300, o1, 0);
    for (long long t : {0LL, 300LL, 900LL})
        expectSamePose(pinned.sampleRelativeTo(base, t), base.sample(300) * o0, 0.0);
    const InterpolatedPoseT<double> invalidBase(5, invalidated(randomPose(rng)), 5, randomPose(rng), 0);
    EXPECT_FALSE(pinned.sampleRelativeTo(invalidBase, 0).valid);
    // The relative times differ here, so the result is interpolated and becomes valid even though
    // the base samples are not.
    EXPECT_TRUE(relative.sampleRelativeTo(invalidBase, 0).valid);
}

// The base rebuilt from parameter blocks as dual numbers: derivatives of the relative
// sample with respect to both base poses against central differences.
TEST(InterpolatedPoseT, RelativeSampleDerivativesMatchCentralDifferences) {
    std::mt19937 rng(26);
    for (int i = 0; i < 10; ++i) {
        const InterpolatedPoseT<double> relative(250, randomPose(rng), 800, randomPose(rng), 0);
        // The time stays within the relative span of 250 to 800, which itself lies inside the base
        // span of 100 to 900.
        const long long t = 250 + static_cast<long long>(ambula_test::uniform(rng, 0.0, 550.0));
        // Generic so that it runs with both doubles and dual numbers. Only the base takes the
        // scalar type of v; the relative description stays double and so counts as constant.
        const auto sample = [&](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::Scalar;
            const InterpolatedPoseT<T> base(100, poseFrom<T>(v, 0), 900, poseFrom<T>(v, 7), 0);
            return poseParameters<T>(relative.sampleRelativeTo(base, t));
        };
        Eigen::Matrix<double, 14, 1> v;
        // Entries 0 to 6 hold the first base pose and 7 to 13 the second, matching the offsets
        // read in the lambda.
        v << poseParameters(randomPose(rng)), poseParameters(randomPose(rng));
        ambula_test::expectJetMatchesCentralDifferences<14>(sample, v);
    }
}

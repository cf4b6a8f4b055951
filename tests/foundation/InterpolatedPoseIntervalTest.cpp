/*
 * Checks the cached interpolation of a pose between two nodes, where the interval covers a
 * sub-range of the node span and each of its ends carries an offset pose. An interval is first
 * given its node poses through update, and evaluation at x then reads the caches that update
 * filled. Most tests compare two ways of getting one result: analytic derivatives against dual
 * numbers, plain doubles against dual numbers, copies against their source, and threads against a
 * serial run. The others cover nearly equal and opposite rotations, optional outputs, refused
 * slots and the choice of times.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include <ceres/jet.h>

#include "GeometryTestSupport.h"
#include "ambula/foundation/InterpolatedPoseInterval.h"
#include "data/TimeConversion.h"

using Ux::Ambula::InterpolatedPoseInterval;
using Ux::Ambula::InterpolatedPoseInterval_TimeInt;
using Ux::Ambula::RotationInterval;
using Ux::Ambula::TranslationInterval;
using ambula_test::randomPose;
using ambula_test::randomRotation;
using ambula_test::uniform;

namespace {

using RotJ = RotationInterval::Jacobian;
using TransJ = TranslationInterval::Jacobian;

// Derivative slots of the two node blocks inside a residual's dual number.
struct Slots {
    // Each value is the first slot of its block: a rotation takes four consecutive slots and a
    // translation three.
    int rotation0, rotation1, translation0, translation1;
};

// The reference the interval must reproduce: the node poses as dual numbers seeded in
// their slots, interpolated at the sub-interval's ends, composed with the offsets, then
// interpolated between those at x, all with TrafoT's own operations.
template <int N>
TrafoT<ceres::Jet<double, N>> referencePose(const InterpolatedPoseInterval& interval, const TrafoT<double>& node0,
                                            const TrafoT<double>& node1, double x, const Slots& s) {
    using Jet = ceres::Jet<double, N>;
    // Jet(value, k) sets derivative k to one and the others to zero, so each node coefficient
    // becomes an independent variable. The rotation slots follow the order of coeffs(), which is
    // x, y, z, w.
    const auto seeded = [](const TrafoT<double>& node, int rotationSlot, int translationSlot) {
        TrafoT<Jet> p;
        for (int i = 0; i < 4; ++i) p.rotation.coeffs()[i] = Jet(node.rotation.coeffs()[i], rotationSlot + i);
        for (int i = 0; i < 3; ++i) p.translation[i] = Jet(node.translation[i], translationSlot + i);
        return p;
    };
    const TrafoT<Jet> p = seeded(node0, s.rotation0, s.translation0);
    const TrafoT<Jet> q = seeded(node1, s.rotation1, s.translation1);
    // The offsets are cast without seeding, so they count as constants and add no derivatives of
    // their own. They multiply on the right, in the frame of the interpolated pose.
    const TrafoT<Jet> a = p.interpolate(q, interval.startFraction) * interval.offset0.cast<Jet>();
    const TrafoT<Jet> b = p.interpolate(q, interval.endFraction) * interval.offset1.cast<Jet>();
    return a.interpolate(b, x);
}

// Values and derivative slots of the interval's dual-number evaluation against the
// reference. The rotation coefficients get the two rotation blocks' slots, the translation
// coordinates all four blocks' slots; every other slot keeps what the output held.
template <int N>
void expectIntervalMatchesReference(const InterpolatedPoseInterval& interval, const TrafoT<double>& node0,
                                    const TrafoT<double>& node1, double x, const Slots& s) {
    using Jet = ceres::Jet<double, N>;
    std::vector<bool> rotationSlot(N, false), translationSlot(N, false);
    for (int j = 0; j < 4; ++j) rotationSlot[s.rotation0 + j] = rotationSlot[s.rotation1 + j] = true;
    for (int j = 0; j < 3; ++j) translationSlot[s.translation0 + j] = translationSlot[s.translation1 + j] = true;

    // Start from the identity with marker values in every slot.
    TrafoT<Jet> out = TrafoT<double>().cast<Jet>();
    // Slot j of a coefficient starts as k + j, so with k = 100 and N = 25 the markers run from 100
    // to 124. The bases are at least 100 apart and N is at most 28, so no two coefficients share a
    // marker and a write to the wrong place shows.
    const auto mark = [](Jet& c, int k) { c.v = Eigen::Matrix<double, N, 1>::LinSpaced(N, k, k + N - 1); };
    for (int i = 0; i < 4; ++i) mark(out.rotation.coeffs()[i], 100 * i);
    for (int i = 0; i < 3; ++i) mark(out.translation[i], 1000 + 100 * i);
    const TrafoT<Jet> before = out;

    // The assertion leaves only this helper, not the calling test, which goes on with its next
    // call.
    ASSERT_TRUE(interval(x, s.rotation0, s.rotation1, s.translation0, s.translation1, out));
    const TrafoT<Jet> ref = referencePose<N>(interval, node0, node1, x, s);
    const auto check = [&](const Jet& got, const Jet& want, const Jet& old, bool withTranslationSlots) {
        EXPECT_NEAR(got.a, want.a, 1e-12);
        for (int k = 0; k < N; ++k) {
            if (rotationSlot[k] || (withTranslationSlots && translationSlot[k])) {
                EXPECT_NEAR(got.v[k], want.v[k], 1e-9) << "slot " << k;
            } else {
                // Compared exactly, because these slots must not be written at all, not even with
                // a zero.
                EXPECT_EQ(got.v[k], old.v[k]) << "slot " << k;
            }
        }
    };
    for (int i = 0; i < 4; ++i) {
        check(out.rotation.coeffs()[i], ref.rotation.coeffs()[i], before.rotation.coeffs()[i], false);
        // For the rotation coefficients the interval leaves the translation slots alone, so the
        // markers survive there. This confirms on the reference that the skipped derivatives
        // really are zero.
        for (int k = 0; k < N; ++k) {  // the rotation does not depend on the translations
            if (translationSlot[k]) {
                EXPECT_EQ(ref.rotation.coeffs()[i].v[k], 0.0);
            }
        }
    }
    for (int i = 0; i < 3; ++i) check(out.translation[i], ref.translation[i], before.translation[i], true);
}

// A plain double has no derivative slots, so zeros are passed for them. The check is an EXPECT
// because a fatal assertion cannot be used in a function that returns a value.
TrafoT<double> evaluatePlain(const InterpolatedPoseInterval& interval, double x) {
    TrafoT<double> out;
    EXPECT_TRUE(interval(x, 0, 0, 0, 0, out));
    return out;
}

// Coefficients are compared without tolerance, and a negated quaternion counts as different
// although it describes the same rotation.
void expectSamePoseExactly(const TrafoT<double>& a, const TrafoT<double>& b) {
    EXPECT_EQ(a.translation, b.translation);
    EXPECT_EQ(a.rotation.coeffs(), b.rotation.coeffs());
}

// The fractions may lie outside 0 to 1, which extrapolates beyond the nodes, and their ranges
// overlap between 0.4 and 0.6, so the end may even come before the start.
InterpolatedPoseInterval randomSubInterval(std::mt19937& rng) {
    const double f0 = uniform(rng, -0.3, 0.6);
    const double f1 = uniform(rng, 0.4, 1.3);
    return InterpolatedPoseInterval(f0, f1, randomPose(rng, 0.5), randomPose(rng, 0.5));
}

Eigen::Quaterniond aboutAxis(double angle, const Eigen::Vector3d& axis) {
    // AngleAxis expects a unit axis, hence the normalisation.
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

}  // namespace

// The cached analytic form against automatic differentiation of the same interpolation,
// for both residual layouts, on random nodes (either sign of q0 . q1), fractions, offsets
// and x.
TEST(InterpolatedPoseInterval, ValuesAndJacobiansEqualAutodiffOfTheReference) {
    std::mt19937 rng(31);
    // The blocks are packed without gaps up to the last slot: translations at 11 to 13 and 18 to
    // 20, rotations at 14 to 17 and 21 to 24. The second layout is the same shifted by three,
    // ending at 27.
    const Slots planeSlots{14, 21, 11, 18};        // 25 parameters
    const Slots setOfPlanesSlots{17, 24, 14, 21};  // 28 parameters
    int flipped = 0;
    for (int i = 0; i < 100; ++i) {
        // The first round uses the default interval, the later ones random fractions and offsets.
        InterpolatedPoseInterval interval = i == 0 ? InterpolatedPoseInterval() : randomSubInterval(rng);
        const TrafoT<double> node0 = randomPose(rng), node1 = randomPose(rng);
        flipped += node0.rotation.coeffs().dot(node1.rotation.coeffs()) < 0;
        interval.update(node0, node1);
        const double x = uniform(rng, -0.1, 1.1);
        SCOPED_TRACE(i);
        expectIntervalMatchesReference<25>(interval, node0, node1, x, planeSlots);
        expectIntervalMatchesReference<28>(interval, node0, node1, x, setOfPlanesSlots);
    }
    // Guards the test data: both signs of the dot product must occur often enough among the 100
    // rounds, or the flipped branch would hardly be exercised.
    EXPECT_GT(flipped, 20);
    EXPECT_LT(flipped, 80);
}

TEST(InterpolatedPoseInterval, PlainPathEqualsTheDerivativePathsValue) {
    std::mt19937 rng(32);
    using Jet = ceres::Jet<double, 25>;
    for (int i = 0; i < 50; ++i) {
        InterpolatedPoseInterval interval = randomSubInterval(rng);
        interval.update(randomPose(rng), randomPose(rng));
        const double x = uniform(rng, 0.0, 1.0);
        const TrafoT<double> plain = evaluatePlain(interval, x);
        TrafoT<Jet> dual = TrafoT<double>().cast<Jet>();
        ASSERT_TRUE(interval(x, 14, 21, 11, 18, dual));
        // Exact equality demands that both paths carry out the same arithmetic in the same order;
        // reordering the terms in just one of them can break this in the last bit.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(plain.rotation.coeffs()[k], dual.rotation.coeffs()[k].a);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(plain.translation[k], dual.translation[k].a);
    }
}

TEST(InterpolatedPoseInterval, DefaultIntervalInterpolatesTheNodes) {
    std::mt19937 rng(33);
    for (bool negativeDot : {false, true}) {
        SCOPED_TRACE(negativeDot);
        TrafoT<double> a = randomPose(rng), b = randomPose(rng);
        // Negating all four coefficients keeps the rotation but changes the sign of the dot
        // product, so each round gets the sign it asks for whatever the random poses were.
        if ((a.rotation.coeffs().dot(b.rotation.coeffs()) < 0) != negativeDot) b.rotation.coeffs() *= -1.0;
        InterpolatedPoseInterval interval;
        interval.update(a, b);

        Eigen::Quaterniond q;
        RotJ J0, J1;
        ASSERT_TRUE(interval.rotationInterval.Evaluate(0.0, &q, &J0, &J1, nullptr));
        EXPECT_TRUE(q.coeffs().isApprox(a.rotation.coeffs(), 1e-14));
        // At x = 0 the result is the first node itself, so its derivative is the identity and that
        // of the second node vanishes.
        EXPECT_TRUE(J0.isApprox(RotJ::Identity(), 1e-12));
        EXPECT_LT(J1.cwiseAbs().maxCoeff(), 1e-12);

        ASSERT_TRUE(interval.rotationInterval.Evaluate(1.0, &q, nullptr, nullptr, nullptr));
        // With a negative dot product the interpolation runs to the negated end, so x = 1 yields
        // -b: the same rotation with opposite coefficients.
        EXPECT_TRUE(q.coeffs().isApprox((negativeDot ? -1.0 : 1.0) * b.rotation.coeffs(), 1e-13));

        const double x = 0.3;
        Eigen::Vector3d t;
        TransJ T0, T1;
        interval.translationInterval.Evaluate(x, t, &T0, &T1);
        EXPECT_TRUE(t.isApprox((1 - x) * a.translation + x * b.translation, 1e-14));
        TransJ expected0 = TransJ::Zero(), expected1 = TransJ::Zero();
        // The Jacobian columns are four for the node rotation, then three for its translation.
        // With x = 0.3 the translation parts are 0.7 and 0.3 times the identity, and the rotation
        // columns stay zero as the default offsets do not shift the ends.
        expected0.rightCols<3>() = (1 - x) * Eigen::Matrix3d::Identity();
        expected1.rightCols<3>() = x * Eigen::Matrix3d::Identity();
        EXPECT_LT((T0 - expected0).cwiseAbs().maxCoeff(), 1e-15);
        EXPECT_LT((T1 - expected1).cwiseAbs().maxCoeff(), 1e-15);
    }
}

TEST(InterpolatedPoseInterval, NearlyEqualNodeRotationsBlendLinearly) {
    // |q0 . q1| = 1 - 2^-52 exactly: linear weights in both paths; the Jacobians are the
    // blended end derivatives.
    const double d = 0.9999999999999998;
    Eigen::Quaterniond q1;
    // coeffs() is filled in the order x, y, z, w, so d lands in w and the dot product with the
    // identity start is exactly d. The z entry, about 2.1e-8, keeps the length at one and makes
    // the two ends differ.
    q1.coeffs() << 0.0, 0.0, std::sqrt(1.0 - d * d), d;
    InterpolatedPoseInterval interval;
    interval.update(TrafoT<double>(), TrafoT<double>(Eigen::Vector3d::Zero(), q1, true));
    EXPECT_TRUE(interval.rotationInterval.getCache()->linear);
    const double x = 0.4;
    Eigen::Quaterniond q;
    RotJ J0, J1;
    interval.rotationInterval.Evaluate(x, &q, &J0, &J1, nullptr);
    EXPECT_EQ(q.coeffs(), ((1.0 - x) * Eigen::Vector4d(0, 0, 0, 1) + x * q1.coeffs()));
    EXPECT_LT((J0 - (1.0 - x) * RotJ::Identity()).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_LT((J1 - x * RotJ::Identity()).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_EQ(evaluatePlain(interval, x).rotation.coeffs(), q.coeffs());
}

TEST(RotationInterval, OppositeQuaternionsGiveTheStartEverywhere) {
    std::mt19937 rng(34);
    const Eigen::Quaterniond q0 = randomRotation(rng);
    // The constructor takes w first, unlike coeffs(). All four are negated, so the dot product
    // with q0 is -1 and both describe the same rotation.
    const Eigen::Quaterniond q1(-q0.w(), -q0.x(), -q0.y(), -q0.z());
    RotationInterval r;
    r.update(q0, q1, RotJ::Identity(), RotJ::Zero(), RotJ::Identity(), RotJ::Zero());
    EXPECT_TRUE(r.getCache()->linear);
    EXPECT_TRUE(r.getCache()->flip);
    // After the flip both ends are equal, so the linear weights give q0 for any x: at 1.5 they are
    // -0.5 and 1.5, which still add up to one.
    for (double x : {0.0, 0.25, 0.5, 1.0, 1.5}) {
        Eigen::Quaterniond q;
        RotJ J0;
        ASSERT_TRUE(r.Evaluate(x, &q, &J0, nullptr, nullptr));
        EXPECT_TRUE(q.coeffs().isApprox(q0.coeffs(), 1e-15)) << x;
        // The raw form writes x, y, z, w, the order in which it is compared with coeffs() below.
        double raw[4];
        ASSERT_TRUE(r(x, 0, 0, raw));
        EXPECT_TRUE(Eigen::Vector4d(raw[0], raw[1], raw[2], raw[3]).isApprox(q0.coeffs(), 1e-15)) << x;
    }

    // The same through the whole interval model.
    InterpolatedPoseInterval interval;
    interval.update(TrafoT<double>(Eigen::Vector3d::Zero(), q0, true),
                    TrafoT<double>(Eigen::Vector3d::Zero(), q1, true));
    for (double x : {0.0, 0.5, 1.0})
        EXPECT_TRUE(evaluatePlain(interval, x).rotation.coeffs().isApprox(q0.coeffs(), 1e-15));
}

TEST(RotationInterval, EvaluateWritesOnlyWhatIsAsked) {
    std::mt19937 rng(35);
    InterpolatedPoseInterval interval;
    interval.update(randomPose(rng), randomPose(rng));
    const RotationInterval& r = interval.rotationInterval;

    RotJ full0, full1;
    Eigen::Quaterniond full;
    ASSERT_TRUE(r.Evaluate(0.7, &full, &full0, &full1, nullptr));

    // A value that no Jacobian here is expected to produce, so an output that was not requested
    // can be seen to be untouched.
    const RotJ sentinel = RotJ::Constant(42.0);
    RotJ J0 = sentinel, J1 = sentinel;
    Eigen::Quaterniond q(0, 0, 0, 0);
    ASSERT_TRUE(r.Evaluate(0.7, &q, nullptr, &J1, nullptr));
    EXPECT_EQ(J0, sentinel);
    EXPECT_EQ(J1, full1);
    EXPECT_EQ(q.coeffs(), full.coeffs());

    J1 = sentinel;
    // Leaving out the quaternion must not change the Jacobian, which is compared exactly with that
    // of the full call.
    ASSERT_TRUE(r.Evaluate(0.7, nullptr, &J0, nullptr, nullptr));
    EXPECT_EQ(J0, full0);
    // Asking for nothing is a valid call and still reports success.
    EXPECT_TRUE(r.Evaluate(0.7, nullptr, nullptr, nullptr, nullptr));
}

TEST(RotationInterval, OffsetMultipliesOnTheRight) {
    const Eigen::Quaterniond q = aboutAxis(M_PI / 2, {0, 0, 1});
    const Eigen::Quaterniond offset = aboutAxis(M_PI / 2, {1, 0, 0});
    RotationInterval r;
    // Both ends are the same rotation, so the interpolated value is q for any x and only the order
    // of the product with the offset is left to test.
    r.update(q, q, RotJ::Identity(), RotJ::Zero(), RotJ::Identity(), RotJ::Zero());
    for (bool withJacobian : {false, true}) {
        Eigen::Quaterniond out;
        RotJ J0;
        ASSERT_TRUE(r.Evaluate(0.5, &out, withJacobian ? &J0 : nullptr, nullptr, &offset));
        EXPECT_TRUE(out.coeffs().isApprox((q * offset).coeffs(), 1e-15));
        // Shows that the order matters for these two rotations: q * offset has y = 0.5, whereas
        // offset * q has y = -0.5.
        EXPECT_FALSE(out.coeffs().isApprox((offset * q).coeffs(), 1e-3));
    }
}

TEST(TranslationInterval, TranslatingOffsetsMakeTheEndsDependOnRotation) {
    std::mt19937 rng(36);
    const TrafoT<double> node0 = randomPose(rng), node1 = randomPose(rng);
    TransJ J0, J1;
    Eigen::Vector3d t;

    TranslationInterval plain;
    // The offsets are identities, so each end is just a blend of the node translations and the
    // rotation columns must be exactly zero.
    plain.update(0.2, 0.8, node0, node1, TrafoT<double>(), TrafoT<double>());
    plain.Evaluate(0.5, t, &J0, &J1);
    EXPECT_TRUE(J0.leftCols<4>().isZero(0.0));
    EXPECT_TRUE(J1.leftCols<4>().isZero(0.0));

    // A shifted offset is turned by the interpolated rotation before it is added, so the end
    // positions now move with the node rotations. Fractions 0.2 and 0.8 let both nodes take part
    // at each end.
    const TrafoT<double> shift(Eigen::Vector3d(0.3, -0.2, 0.5), Eigen::Quaterniond::Identity(), true);
    TranslationInterval shifted;
    shifted.update(0.2, 0.8, node0, node1, shift, shift);
    shifted.Evaluate(0.5, t, &J0, &J1);
    EXPECT_GT(J0.leftCols<4>().cwiseAbs().maxCoeff(), 1e-3);
    EXPECT_GT(J1.leftCols<4>().cwiseAbs().maxCoeff(), 1e-3);

    double raw[3];
    ASSERT_TRUE(shifted(0.5, 0, 0, 0, 0, raw));
    EXPECT_EQ(Eigen::Vector3d(raw[0], raw[1], raw[2]), t);
}

TEST(InterpolatedPoseInterval, PlainEvaluationKeepsTheValidFlag) {
    std::mt19937 rng(37);
    InterpolatedPoseInterval interval;
    interval.update(randomPose(rng), randomPose(rng));
    TrafoT<double> out;
    // The flag belongs to the caller: evaluation fills rotation and translation but must not turn
    // an output marked invalid into a valid one. The dual-number output below follows the same
    // rule.
    out.valid = false;
    ASSERT_TRUE(interval(0.5, 0, 0, 0, 0, out));
    EXPECT_FALSE(out.valid);
    using Jet = ceres::Jet<double, 25>;
    TrafoT<Jet> dual = TrafoT<double>().cast<Jet>();
    dual.valid = false;
    ASSERT_TRUE(interval(0.5, 14, 21, 11, 18, dual));
    EXPECT_FALSE(dual.valid);
}

TEST(InterpolatedPoseInterval, SlotsOutsideTheDualNumberAreRefused) {
    InterpolatedPoseInterval interval;
    interval.update(TrafoT<double>(), TrafoT<double>());
    using Jet = ceres::Jet<double, 25>;
    // A block must fit entirely within slots 0 to 24. A rotation starting at 22 would reach slot
    // 25, and so would a translation starting at 23; the other two start below zero.
    const Slots bad[] = {{22, 14, 11, 18}, {14, 21, 23, 18}, {-1, 21, 11, 18}, {14, 21, 11, -3}};
    for (const Slots& s : bad) {
        TrafoT<Jet> out = TrafoT<double>().cast<Jet>();
        // A recognisable value that must still be there after the refusal, so the slots have to be
        // checked before the output is written.
        out.translation[0].a = 5.0;
        EXPECT_FALSE(interval(0.5, s.rotation0, s.rotation1, s.translation0, s.translation1, out));
        EXPECT_EQ(out.translation[0].a, 5.0);
    }
}

// Copies carry their caches: a copied interval, as the interpolation cache stores them in
// maps, evaluates like its source without another update.
TEST(InterpolatedPoseInterval, CopiesEvaluateLikeTheirSource) {
    std::mt19937 rng(38);
    const TrafoT<double> node0 = randomPose(rng), node1 = randomPose(rng);
    InterpolatedPoseInterval_TimeInt source(1000, 3000, 1500, 2500, randomPose(rng, 0.3), randomPose(rng, 0.3));
    source.update(node0, node1);

    std::map<long long, InterpolatedPoseInterval_TimeInt> stored;
    stored.emplace(1000, source);
    InterpolatedPoseInterval_TimeInt copied = source;
    InterpolatedPoseInterval_TimeInt temporary = source;
    const InterpolatedPoseInterval_TimeInt moved = std::move(temporary);
    const InterpolatedPoseInterval copiedInterval = source.interval;

    for (double x : {0.0, 0.4, 1.0}) {
        const TrafoT<double> want = evaluatePlain(source.interval, x);
        // Rules out a comparison that passes only because source and copies all hold empty, zero
        // rotations.
        EXPECT_GT(want.rotation.norm(), 0.5);
        const std::vector<const InterpolatedPoseInterval*> copies = {&stored.at(1000).interval, &copied.interval,
                                                                     &moved.interval, &copiedInterval};
        for (const InterpolatedPoseInterval* i : copies) expectSamePoseExactly(evaluatePlain(*i, x), want);
    }
    // A copy updated with the same nodes still evaluates exactly like its source.
    copied.update(node0, node1);
    expectSamePoseExactly(evaluatePlain(copied.interval, 0.6), evaluatePlain(source.interval, 0.6));
}

TEST(InterpolatedPoseIntervalTimeInt, MinusOneTwiceSelectsTheNodeInterval) {
    struct Case {
        long long start, end;
        long long expectedStart, expectedEnd;
    };
    const long long n0 = 2000, n1 = 6000;
    // Only the pair -1, -1 stands for the whole node interval. A single -1 is taken as an ordinary
    // time and kept, as the second and third cases show.
    const Case cases[] = {
        {-1, -1, n0, n1},
        {-1, 4000, -1, 4000},
        {3000, -1, 3000, -1},
        {3000, 5000, 3000, 5000},
    };
    for (const Case& c : cases) {
        const InterpolatedPoseInterval_TimeInt i(n0, n1, c.start, c.end, TrafoT<double>(), TrafoT<double>());
        EXPECT_EQ(i.nodeStart, n0);
        EXPECT_EQ(i.nodeEnd, n1);
        EXPECT_EQ(i.start, c.expectedStart);
        EXPECT_EQ(i.end, c.expectedEnd);
        // The fractions must come from the resolved times, so -1, -1 gives those of the nodes
        // themselves, exactly 0 and 1.
        EXPECT_EQ(i.interval.startFraction, TimeConversion::getInterpolationFraction(n0, n1, c.expectedStart));
        EXPECT_EQ(i.interval.endFraction, TimeConversion::getInterpolationFraction(n0, n1, c.expectedEnd));
    }
    const InterpolatedPoseInterval_TimeInt whole(n0, n1, -1, -1, TrafoT<double>(), TrafoT<double>());
    EXPECT_EQ(whole.interval.startFraction, 0.0);
    EXPECT_EQ(whole.interval.endFraction, 1.0);
}

// Residuals of one solve read a shared interval from many threads at once.
TEST(InterpolatedPoseInterval, ConcurrentEvaluationsAgreeWithSerialOnes) {
    std::mt19937 rng(39);
    InterpolatedPoseInterval interval = randomSubInterval(rng);
    // update runs before any thread starts; from then on the shared interval is only read, so
    // evaluation must not change its caches.
    interval.update(randomPose(rng), randomPose(rng));
    using Jet = ceres::Jet<double, 28>;
    constexpr int kXs = 200;
    const auto evaluateAll = [&](std::vector<TrafoT<Jet>>& out) {
        for (int k = 0; k < kXs; ++k) {
            out[k] = TrafoT<double>().cast<Jet>();
            interval(k / double(kXs), 17, 24, 14, 21, out[k]);
        }
    };
    std::vector<TrafoT<Jet>> serial(kXs);
    evaluateAll(serial);
    // Each thread gets its own result vector, already at full size because evaluateAll writes by
    // index. The outer vector must not grow while threads hold references into it.
    std::vector<std::vector<TrafoT<Jet>>> parallel(8, std::vector<TrafoT<Jet>>(kXs));
    std::vector<std::thread> threads;
    for (auto& out : parallel) threads.emplace_back([&evaluateAll, &out] { evaluateAll(out); });
    for (auto& t : threads) t.join();
    for (const auto& out : parallel)
        for (int k = 0; k < kXs; ++k)
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(out[k].rotation.coeffs()[i].a, serial[k].rotation.coeffs()[i].a);
                EXPECT_EQ(out[k].rotation.coeffs()[i].v, serial[k].rotation.coeffs()[i].v);
            }
}

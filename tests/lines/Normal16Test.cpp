/*
 * Tests the packing of directions into 16-bit codes and back, first against known codes, then with
 * bulk round trips. A code holds the signs of x, y and z in its top three bits and two magnitudes
 * below, hi in 6 bits and lo in 7, scaled so that |x| + |y| + |z| is 126. The z magnitude is not
 * stored but follows from the other two. A sum hi + lo of 127 or more marks a folded pair, which
 * lets an x above 63 fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <Eigen/Geometry>

#include "ambula/lines/Normal16.h"

using Ux::Ambula::normal16InvNormTable;
using Ux::Ambula::packNormal16;
using Ux::Ambula::unpackNormal16;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

double angleDegrees(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    return std::atan2(a.cross(b).norm(), a.dot(b)) * 180.0 / M_PI;
}

struct PackCase {
    Eigen::Vector3d normal;
    std::uint16_t code;
};

// (0.6, 0.8, 0) scales by 126 / 1.4 = 90 to hi = 54 and lo = 72, and 54 * 128 + 72 = 0x1B48. For
// (1, 0, 0) x is 126, too big for hi, so the pair folds to 127 - 126 = 1 and 127 - 0 = 127, giving
// 0x00FF. NaN sets the sign bit of its part, -0.0 does not.
TEST(Normal16, PacksTheCodeTable) {
    const PackCase cases[] = {
        {{0, 0, 1}, 0x0000},
        {{0, 0, -1}, 0x2000},
        {{1, 0, 0}, 0x00FF},
        {{-1, 0, 0}, 0x80FF},
        {{0, 1, 0}, 0x007E},
        {{0, -1, 0}, 0x407E},
        {{1, 1, 1}, 0x152A},
        {{5, 5, 5}, 0x152A},
        {{0.6, 0.8, 0}, 0x1B48},
        {{0.6, -0.8, 0}, 0x5B48},
        {{1, 1, 0}, 0x1FBF},
        {{2, 0, 0}, 0x00FF},
        {{0, 0, 0}, 0x0000},
        {{kNaN, 0, 0}, 0x8000},
        {{-0.0, 0, 1}, 0x0000},
        // Degenerate input packs no magnitude: infinite and NaN parts count as 0.
        {{kInf, 0, 0}, 0x0000},
        {{0, kNaN, 0}, 0x4000},
    };
    for (const PackCase& c : cases) {
        EXPECT_EQ(packNormal16(c.normal), c.code) << c.normal.transpose();
        EXPECT_EQ(packNormal16(Eigen::Vector3f(c.normal.cast<float>())), c.code) << c.normal.transpose();
    }
}

struct UnpackCase {
    std::uint16_t code;
    Eigen::Vector3d normal;
};

TEST(Normal16, UnpacksTheCodeTable) {
    const double r3 = 1.0 / std::sqrt(3.0), r2 = 1.0 / std::sqrt(2.0);
    // Inverse length of (127, 0, -1), the vector that the folded code 0x007F stands for.
    const double k = 1.0 / std::sqrt(127.0 * 127.0 + 1.0);
    const UnpackCase cases[] = {
        {0x0000, {0, 0, 1}},
        {0x2000, {0, 0, -1}},
        {0x00FF, {1, 0, 0}},
        {0x80FF, {-1, 0, 0}},
        {0x007E, {0, 1, 0}},
        {0x152A, {r3, r3, r3}},
        {0x1FBF, {r2, r2, 0}},
        {0x1B48, {0.6, 0.8, 0}},
        // hi + lo = 127: folded with c = -1; the z sign applies on top.
        {0x007F, {127 * k, 0, -k}},
        {0x207F, {127 * k, 0, k}},
    };
    for (const UnpackCase& c : cases) {
        const Eigen::Vector3d n = unpackNormal16(c.code);
        EXPECT_NEAR((n - c.normal).norm(), 0.0, 1e-12) << std::hex << c.code << ": " << n.transpose();
    }
}

TEST(Normal16, UnfoldedCodeNeverReadsAsFolded) {
    // Both rounded parts go up: (1, 3, 0) would reach hi + lo = 127 and come back with x
    // and y swapped.
    const std::uint16_t code = packNormal16(Eigen::Vector3d(1, 3, 0));
    // The scale 126 / 4 gives 31.5 and 94.5; rounded up they are 32 and 95, and 32 * 128 + 95 =
    // 0x105F.
    EXPECT_NE(code, 0x105F);
    EXPECT_LT(angleDegrees(unpackNormal16(code), Eigen::Vector3d(1, 3, 0)), 1.0);
    EXPECT_LT(((code >> 7) & 63) + (code & 127), 127);
}

// A failing ASSERT leaves only this helper, so the calling loops go on with the next vector.
void expectRoundTrip(const Eigen::Vector3d& v) {
    const Eigen::Vector3d n = unpackNormal16(packNormal16(v));
    ASSERT_NEAR(n.norm(), 1.0, 1e-12) << v.transpose();
    ASSERT_LT(angleDegrees(n, v), 1.0) << v.transpose();
}

TEST(Normal16, RandomDirectionsComeBackUnitAndWithinOneDegree) {
    std::mt19937_64 rng(25);
    std::normal_distribution<double> gauss;
    for (int i = 0; i < 100000; ++i) {
        Eigen::Vector3d v(gauss(rng), gauss(rng), gauss(rng));
        if (v.squaredNorm() == 0.0) continue;
        // The random factor varies the length, which must not affect the direction that comes
        // back.
        expectRoundTrip(v * std::exp(gauss(rng)));
    }
}

// Small integers hit axes, equal parts and exact rounding ties such as (1, 3, 0), which random
// vectors hardly ever do.
TEST(Normal16, EveryIntegerVectorComesBackUnitAndWithinOneDegree) {
    for (int x = -19; x <= 19; ++x)
        for (int y = -19; y <= 19; ++y)
            for (int z = -19; z <= 19; ++z)
                if (x != 0 || y != 0 || z != 0) expectRoundTrip(Eigen::Vector3d(x, y, z));
}

// Distance of a value from the nearest integer.
double offInteger(double v) { return std::abs(v - std::round(v)); }

TEST(Normal16, SinglePrecisionPackingDiffersOnlyAtTruncationBoundaries) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> gauss;
    int differing = 0;
    const int count = 100000;
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3f vf(static_cast<float>(gauss(rng)), static_cast<float>(gauss(rng)),
                                 static_cast<float>(gauss(rng)));
        // Float to double is exact, so both overloads get the same vector and can differ only
        // through their arithmetic.
        const Eigen::Vector3d v = vf.cast<double>();
        if (packNormal16(v) == packNormal16(vf)) continue;
        ++differing;
        const double s = 126.0 / v.cwiseAbs().sum();
        // Packing truncates the scaled part plus 0.5, so the codes may differ only where that
        // value is almost an integer. z is left out because only its sign is stored.
        const double nearest = std::min(offInteger(std::abs(v.x()) * s + 0.5), offInteger(std::abs(v.y()) * s + 0.5));
        EXPECT_LT(nearest, 1e-4) << v.transpose();
    }
    EXPECT_LT(differing, count / 1000);
}

TEST(Normal16, TableHoldsTheInverseNormsOfEveryIndex) {
    const auto built = Ux::Ambula::buildNormal16InvNormTable();
    EXPECT_EQ(built, normal16InvNormTable);
    // Index 0 is the vector (0, 0, 126) before scaling to unit length.
    EXPECT_DOUBLE_EQ(normal16InvNormTable[0], 1.0 / 126.0);
    for (std::size_t i = 0; i < Ux::Ambula::kNormal16TableSize; ++i) {
        ASSERT_TRUE(std::isfinite(normal16InvNormTable[i]) && normal16InvNormTable[i] > 0.0) << i;
        const Eigen::Vector3d n = unpackNormal16(static_cast<std::uint16_t>(i));
        ASSERT_NEAR(n.norm(), 1.0, 1e-12) << i;
    }
}

}  // namespace

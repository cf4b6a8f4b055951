/*
 * Checks the conversion between Cartesian points and polar coordinates for float and double. Fixed
 * cases pin the angle conventions: phi runs from the x axis towards y within [0, 2 pi), and theta
 * runs from 0 at +z to pi at -z. Random points then go to polar form and back, and the remaining
 * tests cover the pole check and the copying methods.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ux/Polar3d.h"

namespace {

template <class T>
class Polar3dTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Polar3dTest, Scalars);

}  // namespace

TYPED_TEST(Polar3dTest, ConversionTable) {
    using T = TypeParam;
    using P = typename Ux::Polar3d<T>::Point;
    const T pi = T(3.141592653589793);
    struct Case {
        P point;
        T r, phi, theta;
    };
    const Case cases[] = {
        {P(0, 0, 0), 0, 0, 0},        {P(0, 0, -2), 2, 0, pi},
        {P(0, 0, 2), 2, 0, 0},        {P(T(1e-6), 0, 0), T(1e-6), 0, 0},  // closer than 0.000005: all angles 0
        {P(1, 0, 0), 1, 0, pi / 2},   {P(0, -1, 0), 1, 3 * pi / 2, pi / 2},
        {P(-1, 0, 0), 1, pi, pi / 2}, {P(0, 1, 0), 1, pi / 2, pi / 2},
    };
    // Float carries only about seven significant digits, so it needs the wider tolerance.
    const T tol = std::is_same<T, float>::value ? T(1e-6) : T(1e-12);
    for (const auto& c : cases) {
        const Ux::Polar3d<T> p(c.point);
        EXPECT_NEAR(p.r, c.r, tol) << c.point.transpose();
        EXPECT_NEAR(p.phi, c.phi, tol) << c.point.transpose();
        EXPECT_NEAR(p.theta, c.theta, tol) << c.point.transpose();
    }
}

TYPED_TEST(Polar3dTest, AzimuthJustBelowFullTurn) {
    using T = TypeParam;
    // The point lies 0.0001 rad below the x axis, so phi has to wrap to about 2 pi - 0.0001
    // instead of staying negative.
    const Ux::Polar3d<T> p(typename Ux::Polar3d<T>::Point(1, T(-0.0001), 0));
    EXPECT_LT(p.phi, T(2 * 3.141592653589793));
    EXPECT_GT(p.phi, T(2 * 3.141592653589793 - 0.001));
}

TYPED_TEST(Polar3dTest, HugeDistancesConvertWithoutIntegerOverflow) {
    using T = TypeParam;
    // r * 1e5 far beyond the 32-bit range must not be mistaken for zero.
    const Ux::Polar3d<T> p(typename Ux::Polar3d<T>::Point(T(3e4), T(3e4), 0));
    // Here r is about 42426, and r * 1e5 is about 4.2e9, above the 32-bit signed limit of about
    // 2.1e9.
    EXPECT_NEAR(p.phi, T(3.141592653589793 / 4), T(1e-5));
    EXPECT_NEAR(p.theta, T(3.141592653589793 / 2), T(1e-5));
}

TYPED_TEST(Polar3dTest, ToCartesianRoundTripOnRandomPoints) {
    using T = TypeParam;
    using P = typename Ux::Polar3d<T>::Point;
    // A fixed seed gives the same points on each run, so a failure can be repeated.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> u(-50.0, 50.0);
    const double tol = std::is_same<T, float>::value ? 2e-4 : 1e-10;
    for (int i = 0; i < 1000; ++i) {
        const P point(T(u(rng)), T(u(rng)), T(u(rng)));
        Ux::Polar3d<T> polar(point);
        EXPECT_GE(polar.phi, T(0));
        EXPECT_LT(polar.phi, T(2 * 3.141592653589793));
        EXPECT_GE(polar.theta, T(0));
        EXPECT_LE(polar.theta, T(3.141592653589793));
        P back;
        polar.toCartesian(back);
        // The allowed error grows with the distance but never drops below tol: at a norm of 80,
        // float may be off by 0.016.
        EXPECT_LT((back - point).norm(), tol * std::max(1.0, double(point.norm()))) << point.transpose();
    }
}

TYPED_TEST(Polar3dTest, IsOffPole) {
    using T = TypeParam;
    using P = typename Ux::Polar3d<T>::Point;
    Ux::Polar3d<T> p(P(1, 2, 3));
    EXPECT_FALSE(p.isOffPole(P(0, 0, 1), 0.1));
    EXPECT_FALSE(p.isOffPole(P(0, 0, -1), 0.1));
    EXPECT_TRUE(p.isOffPole(P(1, 0, 0), 0.1));
    // This point lies on the z axis too, but its z is 0.15 short of 1, more than the 0.1 limit. So
    // the height counts, not just the direction.
    EXPECT_TRUE(p.isOffPole(P(0, 0, T(0.85)), 0.1));
}

TYPED_TEST(Polar3dTest, CopyToAssignAndCreate) {
    using T = TypeParam;
    const Ux::Polar3d<T> p(typename Ux::Polar3d<T>::Point(1, 1, 1));
    // Raw storage for copyTo() needs the type's alignment as well as its size.
    alignas(Ux::Polar3d<T>) unsigned char memory[sizeof(Ux::Polar3d<T>)];
    Ux::Polar3d<T>* copy = p.copyTo(memory);
    EXPECT_EQ(copy->r, p.r);
    EXPECT_EQ(copy->phi, p.phi);
    // The object lives in the local buffer, so it is destroyed by hand and must not be deleted.
    copy->~Polar3d();
    std::unique_ptr<Ux::Polar3d<T>> fresh(p.create());
    fresh->assign(p);
    EXPECT_EQ(fresh->theta, p.theta);
}

/*
 * Checks that a plane target turns a normal and position, or a plane fit, into a right-handed
 * orthonormal frame with the normal as its third axis. One helper tests the frame for both ways of
 * construction. Unusable normals are expected to give a zero normal with fixed axes instead of a
 * frame built from bad numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "data/PlaneTarget.h"

namespace {

void expectRightHandedFrame(const PlaneTarget& plane) {
    EXPECT_NEAR(plane.normal().norm(), 1.0, 1e-12);
    EXPECT_NEAR(plane.majAxis().norm(), 1.0, 1e-12);
    EXPECT_NEAR(plane.majAxis().dot(plane.normal()), 0.0, 1e-12);
    // Major axis, minor axis and normal must follow in this order; the determinant of +1 below
    // rules out a mirrored frame.
    EXPECT_TRUE(plane.majAxis().cross(plane.minAxis()).isApprox(plane.normal(), 1e-12));
    const Eigen::Matrix3d r = plane.orientation();
    EXPECT_TRUE((r.transpose() * r).isIdentity(1e-12));
    EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
}

}  // namespace

TEST(PlaneTarget, FromANormalAndAPosition) {
    std::mt19937 rng(6);
    std::normal_distribution<double> g;
    // The first two lie along coordinate axes, and (0, 3, 4) has length 5, so it must come out as
    // (0, 0.6, 0.8).
    std::vector<Eigen::Vector3d> normals = {Eigen::Vector3d::UnitZ(), -Eigen::Vector3d::UnitX(),
                                            Eigen::Vector3d(0, 3, 4)};
    for (int i = 0; i < 50; ++i) normals.emplace_back(g(rng), g(rng), g(rng));
    for (const Eigen::Vector3d& n : normals) {
        const Eigen::Vector3d position(g(rng), g(rng), g(rng));
        const PlaneTarget plane(n, position);
        expectRightHandedFrame(plane);
        EXPECT_TRUE(plane.normal().isApprox(n.normalized(), 1e-15));
        EXPECT_EQ(plane.position(), position);
        EXPECT_EQ(plane.majExtent(), 0.0);
        EXPECT_EQ(plane.minExtent(), 0.0);
        EXPECT_EQ(plane.id(), -1);
        // Points of the plane have plane coordinates with a third coordinate of zero.
        const Eigen::Vector3d onPlane = position + 2.0 * plane.majAxis() - 0.5 * plane.minAxis();
        // The transposed orientation takes world offsets to plane coordinates, which shows that
        // its columns are the major axis, the minor axis and the normal.
        const Eigen::Vector3d local = plane.orientation().transpose() * (onPlane - position);
        EXPECT_TRUE(local.isApprox(Eigen::Vector3d(2.0, -0.5, 0.0), 1e-12));
    }
    // The default is a real plane, z = 0, unlike the zero normal that marks a failed construction.
    const PlaneTarget byDefault;
    EXPECT_EQ(byDefault.normal(), Eigen::Vector3d::UnitZ());
    EXPECT_EQ(byDefault.position(), Eigen::Vector3d::Zero());
}

TEST(PlaneTarget, FromAPlaneFitAlsoWithTheNormalTurnedAround) {
    Ux::LSFitPlane::PlaneParam fit;
    fit.center = Eigen::Vector3d(1, 2, 3);
    fit.axis1 = Eigen::Vector3d(1, 1, 0).normalized();
    fit.normal = Eigen::Vector3d(0, 0, 1);
    fit.axis2 = fit.normal.cross(fit.axis1);
    fit.extent1 = 4.0;
    fit.extent2 = 1.5;
    for (const double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign);
        Ux::LSFitPlane::PlaneParam oriented = fit;
        oriented.normal *= sign;  // as the callers' orientation rule does, leaving the axes
        PlaneTarget plane(Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero());
        // The id is set before the fit is taken over, to show that the fit replaces the geometry
        // but keeps the id.
        plane.setId(7);
        plane.setFromPlaneFit(oriented);
        expectRightHandedFrame(plane);
        EXPECT_EQ(plane.normal(), oriented.normal);
        EXPECT_EQ(plane.position(), fit.center);
        EXPECT_TRUE(plane.majAxis().isApprox(fit.axis1, 1e-15));
        // The major axis stays, so a turned normal must turn the minor axis too: with sign -1 it
        // is -axis2. Keeping axis2 would make the frame left-handed.
        EXPECT_TRUE(plane.minAxis().isApprox(sign * fit.axis2, 1e-15));
        EXPECT_EQ(plane.majExtent(), 4.0);
        EXPECT_EQ(plane.minExtent(), 1.5);
        EXPECT_EQ(plane.id(), 7);
    }
}

TEST(PlaneTarget, AZeroOrNonFiniteNormalIsNoPlane) {
    for (const Eigen::Vector3d& n : {Eigen::Vector3d::Zero().eval(), Eigen::Vector3d(std::nan(""), 0, 1),
                                     Eigen::Vector3d(std::numeric_limits<double>::infinity(), 0, 0)}) {
        const PlaneTarget plane(n, Eigen::Vector3d(1, 1, 1));
        EXPECT_EQ(plane.normal(), Eigen::Vector3d::Zero());
        EXPECT_EQ(plane.majAxis(), Eigen::Vector3d::UnitX());
        EXPECT_EQ(plane.minAxis(), Eigen::Vector3d::UnitY());
        // The orientation stays a valid rotation although normal() is zero, so its third column is
        // not the normal in this case.
        EXPECT_TRUE(plane.orientation().isIdentity(0.0));
    }
    PlaneTarget fromEmptyFit;
    // An empty fit ends in the same zero normal as the bad vectors above.
    fromEmptyFit.setFromPlaneFit(Ux::LSFitPlane::PlaneParam{});
    EXPECT_EQ(fromEmptyFit.normal(), Eigen::Vector3d::Zero());
    EXPECT_EQ(fromEmptyFit.position(), Eigen::Vector3d::Zero());
}

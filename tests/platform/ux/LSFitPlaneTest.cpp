/*
 * Tests the least-squares plane fit on synthetic points with known axes and noise, on point sets
 * that define no plane, and with the optional extents switched off. A small test of the scan
 * grid's counts follows. The fit reports failure through a zero normal, not through an exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "ux/Exceptions.h"
#include "ux/LSFitPlane.h"
#include "ux/PtDataScan.h"

using Ux::LSFitPlane;

namespace {

Kv_1_1::Vec3d<double> vec(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

// Points of a 6 m x 2 m rectangle of the plane through `centre` with the given axes, with
// Gaussian noise of sigma along the normal.
std::vector<Kv_1_1::Vec3d<double>> noisyRectangle(const Eigen::Vector3d& centre, const Eigen::Vector3d& u,
                                                  const Eigen::Vector3d& v, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> along(-3.0, 3.0), across(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, sigma);
    // The cross product has length 1 only if u and v are perpendicular unit vectors; otherwise
    // sigma would be scaled.
    const Eigen::Vector3d n = u.cross(v);
    std::vector<Kv_1_1::Vec3d<double>> points;
    for (int i = 0; i < 4000; ++i) points.push_back(vec(centre + along(rng) * u + across(rng) * v + noise(rng) * n));
    return points;
}

}  // namespace

TEST(LSFitPlane, FitsANoisyTiltedPlane) {
    const Eigen::Matrix3d r = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix();
    const Eigen::Vector3d u = r.col(0), v = r.col(1), n = r.col(2);
    const Eigen::Vector3d centre(5.0, -3.0, 2.0);
    for (const double offset : {0.0, 1e5}) {  // also far from the origin
        SCOPED_TRACE(offset);
        const Eigen::Vector3d c = centre + Eigen::Vector3d::Constant(offset);
        const auto points = noisyRectangle(c, u, v, 0.005, 21);
        const LSFitPlane::PlaneParam plane = LSFitPlane().fit(points, true);

        // The absolute value is needed because a plane has two opposite unit normals and either is
        // a valid answer.
        EXPECT_NEAR(std::abs(plane.normal.dot(n)), 1.0, 1e-5);
        EXPECT_NEAR(plane.normal.norm(), 1.0, 1e-12);
        // Only the distance along the normal counts here, as the centre may lie anywhere within
        // the plane.
        EXPECT_LT(std::abs((plane.center - c).dot(n)), 1e-3);  // the centre lies on the plane
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (const auto& p : points) mean += Eigen::Vector3d(p.x, p.y, p.z);
        // The tolerance grows with the offset, from 1e-9 near the origin to about 1e-4 at 1e5,
        // because the sums lose absolute precision with large coordinates.
        EXPECT_LT((plane.center - mean / static_cast<double>(points.size())).norm(), 1e-9 * (1.0 + offset));

        // The first axis runs along the long side; (a1, a2, n) is a right-handed frame.
        EXPECT_NEAR(std::abs(plane.axis1.dot(u)), 1.0, 1e-3);
        EXPECT_NEAR(plane.axis1.norm(), 1.0, 1e-12);
        EXPECT_NEAR(plane.axis1.dot(plane.normal), 0.0, 1e-12);
        EXPECT_TRUE(plane.axis1.cross(plane.axis2).isApprox(plane.normal, 1e-12));

        // Spreads of a uniform side of length L are L / sqrt(12); the normal's is the noise.
        EXPECT_NEAR(plane.sigma1, 6.0 / std::sqrt(12.0), 0.05);
        EXPECT_NEAR(plane.sigma2, 2.0 / std::sqrt(12.0), 0.02);
        EXPECT_NEAR(plane.sigmaNormal, 0.005, 0.0005);
        // Extents are half side lengths: 3 for the side of 6 m and 1 for the side of 2 m.
        EXPECT_NEAR(plane.extent1, 3.0, 0.05);
        EXPECT_NEAR(plane.extent2, 1.0, 0.02);
    }
}

TEST(LSFitPlane, WithoutExtentsLeavesThemZero) {
    const auto points =
        noisyRectangle(Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 0.0, 3);
    const LSFitPlane::PlaneParam withExtents = LSFitPlane().fit(points, true);
    const LSFitPlane::PlaneParam without = LSFitPlane().fit(points, false);
    EXPECT_EQ(without.extent1, 0.0);
    EXPECT_EQ(without.extent2, 0.0);
    // Exact equality is intended: leaving out the extents must not alter the rest of the fit.
    EXPECT_EQ(without.normal, withExtents.normal);
    EXPECT_EQ(without.sigma1, withExtents.sigma1);
    EXPECT_NEAR(std::abs(without.normal.z()), 1.0, 1e-12);
}

TEST(LSFitPlane, PointSetsThatDefineNoPlaneGiveNoNormal) {
    // The sets fail for different reasons: fewer than three points, no spread across a line, no
    // spread at all, or a coordinate that is not a number.
    const std::vector<std::vector<Kv_1_1::Vec3d<double>>> cases = {
        {},
        {{1, 2, 3}},
        {{1, 2, 3}, {4, 5, 6}},
        {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {-3, -3, -3}},  // on one line
        {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}},
        {{0, 0, 0}, {1, 0, 0}, {std::nan(""), 0, 1}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const LSFitPlane::PlaneParam plane = LSFitPlane().fit(cases[i], true);
        // The zero vector is the sign of failure, so a caller has to check it before using the
        // normal.
        EXPECT_EQ(plane.normal, Eigen::Vector3d::Zero());
        EXPECT_EQ(plane.sigma1, 0.0);
        EXPECT_EQ(plane.extent1, 0.0);
    }
    // The centre is still filled in when no plane exists: the mean of (1, 2, 3) and (4, 5, 6) is
    // (2.5, 3.5, 4.5).
    EXPECT_EQ(LSFitPlane().fit(cases[2], true).center, Eigen::Vector3d(2.5, 3.5, 4.5));
}

TEST(PtDataScan, HoldsItsCountsAndRefusesNegativeOnes) {
    const auto grid = Kv_1_1::makeSmart<Ux::PtDataScan>(100, 5000);
    // Different counts make a swap of rows and columns visible.
    EXPECT_EQ(grid->getRowCount(), 100);
    EXPECT_EQ(grid->getColumnCount(), 5000);
    // Either count being negative is enough for the constructor to throw.
    EXPECT_THROW(Ux::PtDataScan(-1, 3), Ux::InternalErrorException);
    EXPECT_THROW(Ux::PtDataScan(3, -1), Ux::InternalErrorException);
}

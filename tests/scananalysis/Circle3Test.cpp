/*
 * Checks the circle through three points, the fit of a 3D circle to many points from a starting
 * guess, and the flat 2D fit. Points are computed from a known circle, and the result is compared
 * with that circle's centre, radius, normal and arc. The random generators have fixed seeds, so a
 * failing trial can be repeated. Edge cases cover too few points, outliers, reuse of a fitter and
 * rounding in the arc angle.
 */
#include "ambula/scananalysis/Circle3.h"
#include "ambula/scananalysis/Circle3Fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "ux/Exceptions.h"

namespace {

using Ux::Ambula::Circle3;
using Ux::Ambula::Circle3Fit;
using Ux::Ambula::EmptyCircleInfo;

// `u`, `v` and `normal` must be unit vectors at right angles; then at() gives points exactly
// `radius` from the centre. at(0) is centre + radius * u, and a quarter turn gives centre + radius
// * v.
struct TiltedCircle {
    Eigen::Vector3d centre, normal, u, v;
    double radius;
    Eigen::Vector3d at(double angle) const { return centre + radius * (std::cos(angle) * u + std::sin(angle) * v); }
};

TiltedCircle randomCircle(std::mt19937& random) {
    std::uniform_real_distribution<double> any(-1.0, 1.0), size(0.05, 0.5);
    TiltedCircle c;
    c.centre = 3.0 * Eigen::Vector3d(any(random), any(random), any(random));
    c.normal = Eigen::Vector3d(any(random), any(random), any(random)).normalized();
    c.u = c.normal.unitOrthogonal();
    // The cross product of two perpendicular unit vectors is itself a unit vector, so `v` needs no
    // normalising.
    c.v = c.normal.cross(c.u);
    c.radius = size(random);
    return c;
}

TEST(Circle3, ThreePointsGiveTheirCircleInAnyOrder) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    for (int trial = 0; trial < 200; ++trial) {
        const TiltedCircle t = randomCircle(random);
        const Eigen::Vector3d a = t.at(angle(random)), b = t.at(angle(random)), c = t.at(angle(random));
        // The second order is a rotation of the first, the third swaps two points. A swap reverses
        // the sense of the turn, so the normal is compared below without its sign.
        for (const auto& order : {std::vector<Eigen::Vector3d>{a, b, c}, {c, a, b}, {b, a, c}}) {
            const Circle3<double> circle(order);
            // This length is twice the triangle's area. Near zero the circle is badly determined
            // and the tolerances cannot hold. The circle is built before the skip, so such points
            // must not make the constructor throw.
            if ((b - a).cross(c - a).norm() < 1e-3) continue;  // nearly collinear draws
            EXPECT_NEAR((circle.center - t.centre).norm(), 0.0, 1e-7);
            EXPECT_NEAR(circle.radius, t.radius, 1e-7);
            EXPECT_NEAR(std::abs(circle.normal.dot(t.normal)), 1.0, 1e-9);
            for (const Eigen::Vector3d& p : order) EXPECT_NEAR(circle.signedDistance(p), 0.0, 1e-7);
        }
    }
}

TEST(Circle3, FitRecoversTiltedCirclesAndTheirArc) {
    std::mt19937 random(8);
    std::uniform_real_distribution<double> start(0.0, 2.0 * M_PI), arc(0.5, 3.0);
    for (int trial = 0; trial < 100; ++trial) {
        const TiltedCircle t = randomCircle(random);
        const double a0 = start(random), span = arc(random);
        std::vector<Eigen::Vector3f> points;
        // k runs from 0 to 30 inclusive, which gives the 31 inliers expected below.
        for (int k = 0; k <= 30; ++k) points.push_back(t.at(a0 + span * k / 30.0).cast<float>());
        // Started off centre and off radius, with the right normal.
        const Circle3Fit::Circle guess((t.centre + 0.01 * t.u).cast<float>(), t.normal.cast<float>(),
                                       float(t.radius * 1.05));
        for (bool robust : {false, true}) {
            Circle3Fit fitter(guess);
            ASSERT_TRUE(fitter.fit(points, 0.02f, robust));
            const Circle3Fit::Circle c = fitter.getCircle();
            EXPECT_NEAR((c.center.cast<double>() - t.centre).norm(), 0.0, 2e-4) << trial;
            EXPECT_NEAR(c.radius, t.radius, 2e-4);
            EXPECT_EQ(c.info.numInliers, 31);
            EXPECT_NEAR(c.info.arcAngle, span > M_PI ? 2.0 * M_PI - span : span, 2e-3);
            EXPECT_LT(c.info.rmsError, 2e-4);
            // Exact equality: the fit changes centre and radius but hands the normal back as
            // given, which is why the guess starts with the right one.
            EXPECT_EQ(c.normal, guess.normal);
        }
    }
}

TEST(Circle3, EdgeCases) {
    // Collinear points: a radius that is not finite.
    const Circle3<float> collinear(std::vector<Eigen::Vector3f>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
    EXPECT_FALSE(std::isfinite(collinear.radius));
    // Two or four points throw, the message ending with the count.
    for (std::size_t n : {2u, 4u}) {
        try {
            Circle3<float> c(std::vector<Eigen::Vector3f>(n, Eigen::Vector3f::Zero()));
            FAIL() << "no exception for " << n;
        } catch (const Ux::InternalErrorException& e) {
            EXPECT_EQ(e.getDesc().toUtf8(),
                      "Circle3d can only be initialized by exactly 3 points. Given: " + std::to_string(n));
            EXPECT_EQ(e.getFunction().toUtf8(),
                      "Ux::Ambula::Circle3<float,struct Ux::Ambula::EmptyCircleInfo>::Circle3");
            EXPECT_EQ(e.getFile().toUtf8(), "Circle3");
            EXPECT_EQ(e.getLine(), 43u);
        }
    }
    // Circle2Fit of exact points.
    std::vector<Eigen::Vector2d> ring;
    // Steps of 0.5 rad from 0 to 5.5 cover most of a full turn around (1, -2).
    for (int k = 0; k < 12; ++k) ring.emplace_back(1.0 + 0.3 * std::cos(k * 0.5), -2.0 + 0.3 * std::sin(k * 0.5));
    const auto c2 = Ux::Ambula::Circle2Fit<double>(ring);
    EXPECT_NEAR(c2.center.x(), 1.0, 1e-9);
    EXPECT_NEAR(c2.center.y(), -2.0, 1e-9);
    EXPECT_EQ(c2.center.z(), 0.0);
    EXPECT_NEAR(c2.radius, 0.3, 1e-9);
    EXPECT_EQ(c2.normal, Eigen::Vector3d::UnitZ());
    // Signed distance of a point at the centre, h above the plane.
    const Circle3<double> c(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d::UnitZ(), 0.5);
    // The nearest circle point is 0.5 sideways and 0.2 down, so the distance is sqrt(0.29), about
    // 0.539. It is negative because the point lies inside the radius.
    EXPECT_NEAR(c.signedDistance(Eigen::Vector3d(1, 2, 3.2)), -std::sqrt(0.04 + 0.25), 1e-12);
    EXPECT_NEAR(c.squaredDistance(Eigen::Vector3d(1.5, 2, 3)), 0.0, 1e-12);
    EXPECT_GT(c.signedDistance(Eigen::Vector3d(1.5, 2, 3)), -1e-15);

    // Two points: false, unchanged.
    const Circle3Fit::Circle start(Eigen::Vector3f(0, 0, 0), Eigen::Vector3f::UnitZ(), 1.0f);
    Circle3Fit two(start);
    EXPECT_FALSE(two.fit({{1, 0, 0}, {0, 1, 0}}, 0.02f, false));
    EXPECT_EQ(two.getCircle().center, start.center);
    EXPECT_EQ(two.getCircle().radius, 1.0f);

    // A point 0.03 off the circle does not count at threshold 0.02.
    std::vector<Eigen::Vector3f> points;
    // 40 points on the unit circle, from 0 to 3.12 rad; the 41st, added below, is the outlier.
    for (int k = 0; k < 40; ++k) points.emplace_back(std::cos(k * 0.08f), std::sin(k * 0.08f), 0.0f);
    points.emplace_back(1.03f * std::cos(1.5f), 1.03f * std::sin(1.5f), 0.0f);
    Circle3Fit fitter(start);
    ASSERT_TRUE(fitter.fit(points, 0.02f, true));
    EXPECT_EQ(fitter.getCircle().info.numInliers, 40);
    // Left in the statistics, the outlier alone would give about 0.03 / sqrt(41) = 0.0047, well
    // above this bound.
    EXPECT_LT(fitter.getCircle().info.rmsError, 1e-3);

    // Reused fitter: statistics start from zero.
    const auto first = fitter.getCircle().info;
    // Counts carried over from the first run would give 80 inliers here.
    ASSERT_TRUE(fitter.fit(points, 0.02f, true));
    EXPECT_EQ(fitter.getCircle().info.numInliers, first.numInliers);
    EXPECT_NEAR(fitter.getCircle().info.rmsError, first.rmsError, 1e-6);
}

TEST(Circle3, ArcAngleOfNearlyEqualEndsIsNotNaN) {
    // The first and last inlier almost coincide: the dot product of their unit vectors can
    // round above 1.
    std::vector<Eigen::Vector3f> points;
    for (int k = 0; k < 5; ++k) points.emplace_back(0.3f * std::cos(1e-4f * k), 0.3f * std::sin(1e-4f * k), 0.0f);
    for (int k = 0; k < 5; ++k)
        points.emplace_back(0.3f * std::cos(1.0f + 0.5f * k), 0.3f * std::sin(1.0f + 0.5f * k), 0.0f);
    // The last point repeats the first. The arc angle is taken between the two end inliers, so it
    // is near 0 although other points reach 3.0 rad.
    points.push_back(points.front());
    Circle3Fit fitter(Circle3Fit::Circle(Eigen::Vector3f(0, 0, 0), Eigen::Vector3f::UnitZ(), 0.3f));
    ASSERT_TRUE(fitter.fit(points, 0.02f, false));
    EXPECT_TRUE(std::isfinite(fitter.getCircle().info.arcAngle));
    EXPECT_NEAR(fitter.getCircle().info.arcAngle, 0.0, 1e-3);
}

}  // namespace

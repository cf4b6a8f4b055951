/*
 * Checks the geometric parts of the calibration one at a time: fitting lines to point lists, the
 * distance of skew lines, moving lines, turning six parameters into transforms, the polar angle
 * band and the merging of time windows. Expected values are worked out by hand from evenly spaced
 * points or computed a second way, for example by normal equations or by sampling a plane all
 * around. The random generators have fixed seeds, so a failure can be repeated. The tests share no
 * mutable state; small helpers build their points, times and lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "MobileScannerSystemCalibrationTestPeer.h"
#include "TestSupport.h"
#include "data/ToleranceThresholds.h"

namespace {

using Ux::Ambula::MobileScannerSystemCalibrationTestPeer;
using Peer = MobileScannerSystemCalibrationTestPeer;
using Calibration = Ux::Ambula::MobileScannerSystemCalibration;
using Line = Calibration::Line;
using V3 = Eigen::Vector3d;
using V3f = Eigen::Vector3f;
constexpr double kDeg = M_PI / 180.0;

// n points from start, step apart, with times 1000 + 10 i.
std::vector<V3f> linePoints(int n, const V3f& start, const V3f& step) {
    // Multiplying from the start keeps float rounding from adding up along the list. The last
    // point is start + (n - 1) * step.
    std::vector<V3f> p;
    for (int i = 0; i < n; ++i) p.push_back(start + static_cast<float>(i) * step);
    return p;
}
// A time tells its point's index: 1130 belongs to point 13. The tests use this to read keys and
// start and end times.
std::vector<long long> timesOf(std::size_t n) {
    std::vector<long long> t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(1000 + 10 * static_cast<long long>(i));
    return t;
}

// --- line fit ---

TEST(FitLines, CollinearRunsAndTheirSegments) {
    const V3f up(0.0f, 0.0f, 0.01f);
    // Ten points give no line and eleven give one, which pins the shortest usable list.
    EXPECT_TRUE(Peer::fitLines(linePoints(10, V3f(2, 0, 0), up), timesOf(10), 0.01, 0.5, true).empty());

    auto lines = Peer::fitLines(linePoints(11, V3f(2, 0, 0), up), timesOf(11), 0.01, 0.5, true);
    ASSERT_EQ(lines.size(), 1u);
    // A line that reaches the end of the list leaves out the last three points: 11 - 3 = 8 here
    // and 30 - 3 = 27 below.
    EXPECT_EQ(lines.begin()->second.info.numPoints, 8);

    const std::vector<V3f> thirty = linePoints(30, V3f(2, 1, -0.2f), up);
    lines = Peer::fitLines(thirty, timesOf(30), 0.01, 0.5, true);
    ASSERT_EQ(lines.size(), 1u);
    const auto& [key, line] = *lines.begin();
    // The key is the time of the line's middle point: points 0 to 26 have their middle at 13, so
    // the key is 1130.
    EXPECT_EQ(key, timesOf(30)[13]);
    EXPECT_EQ(line.info.numPoints, 27);
    EXPECT_EQ(line.info.firstPointIndex, 0.0);
    EXPECT_EQ(line.info.startTime, 1000);
    EXPECT_EQ(line.info.endTime, 1000 + 10 * 26);
    // The fit knows only points and times, so the record number stays at -1 here.
    EXPECT_EQ(line.info.scanLine, -1);
    // The sign of a fitted direction is arbitrary, hence the absolute value.
    EXPECT_NEAR(std::fabs(line.direction.z()), 1.0, 1e-6);
    // The segment runs from point 0 to point 26.
    const V3 a = line.start(), b = line.end();
    const V3 p0 = thirty[0].cast<double>(), p26 = thirty[26].cast<double>();
    // Since the direction may point either way, start and end may be swapped; the better of the
    // two assignments counts.
    EXPECT_LT(std::min((a - p0).norm() + (b - p26).norm(), (a - p26).norm() + (b - p0).norm()), 1e-5);
    // The same points are no horizontal line.
    EXPECT_TRUE(Peer::fitLines(thirty, timesOf(30), 0.01, 0.5, false).empty());
}

TEST(FitLines, AFailedSeedMovesTheNextSeedByTen) {
    // A gap of 1 m after point 4: the seed at 0 fails, the next seed starts at 10.
    std::vector<V3f> p = linePoints(40, V3f(2, 0, 0), V3f(0, 0, 0.01f));
    // The shift runs along the line, so all points still share one vertical axis. What makes the
    // seed fail is the jump of 1.01 m between points 4 and 5, not a bend.
    for (std::size_t i = 5; i < p.size(); ++i) p[i].z() += 1.0f;
    const auto lines = Peer::fitLines(p, timesOf(p.size()), 0.01, 0.5, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.begin()->second.info.firstPointIndex, 10.0);
    EXPECT_EQ(lines.begin()->second.info.numPoints, 27);  // points 10 ... 36 of the run to 39
}

TEST(FitLines, ADroppedLineResumesTwoPointsBeforeItsEnd) {
    // A vertical run of 20 points, then a horizontal one of 30: with vertical false the
    // first is dropped and the search goes on at c - 2, where it finds the second.
    std::vector<V3f> p = linePoints(20, V3f(2, 0, 0), V3f(0, 0, 0.02f));
    // Held by value, because push_back below may move the vector's storage. The second run starts
    // one step after the corner, so point 19 lies on both runs.
    const V3f corner = p.back();
    for (int i = 1; i <= 30; ++i) p.push_back(corner + static_cast<float>(i) * V3f(0, 0.02f, 0));
    const auto lines = Peer::fitLines(p, timesOf(p.size()), 0.01, 0.5, false);
    ASSERT_EQ(lines.size(), 1u);
    const Line& line = lines.begin()->second;
    // The vertical run ends at c = 20 (point 20 leaves the line); the next seed, at c - 2 = 18,
    // mixes both runs and fails, so the one after it, at 28, starts the horizontal line
    // (resuming at c would have started it at 20).
    EXPECT_EQ(line.info.firstPointIndex, 28.0);
    // The counterpart: with vertical true the same points give the first run, which shows that
    // above it was found and then dropped, not missed.
    const auto vertical = Peer::fitLines(p, timesOf(p.size()), 0.01, 0.5, true);
    ASSERT_GE(vertical.size(), 1u);
    EXPECT_EQ(vertical.begin()->second.info.firstPointIndex, 0.0);
    // The line ends two points before the one that breaks it: 20 - 2 = 18, points 0 to 17.
    EXPECT_EQ(vertical.begin()->second.info.numPoints, 18);
    EXPECT_NEAR(std::fabs(line.direction.y()), 1.0, 1e-3);
}

TEST(FitLines, NoisyPointsGiveTheirDirection) {
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    // The tilt against z is about 6.4 degrees (0.112 sideways on 1 upwards), which must still
    // count as vertical.
    const V3 direction = V3(0.1, 0.05, 1.0).normalized();
    std::vector<V3f> p;
    for (int i = 0; i < 200; ++i) {
        const V3 q = V3(3, 1, -1) + 0.005 * i * direction;
        // Noise of 1 mm per axis on points 5 mm apart; the 200 points span about 1 m.
        p.push_back(q.cast<float>() + V3f(noise(random), noise(random), noise(random)));
    }
    const auto lines = Peer::fitLines(p, timesOf(p.size()), 0.01, 0.5, true);
    // The noise may split the run into several lines, so their number is open, but all of them
    // must have the right direction.
    ASSERT_GE(lines.size(), 1u);
    for (const auto& [key, line] : lines) {
        // Rounding can lift the dot product just above 1, where acos gives NaN; min prevents that.
        // The limit of 0.05 degrees is a drift of about 0.9 mm over 1 m.
        EXPECT_LT(std::acos(std::min(1.0, std::fabs(line.direction.dot(direction)))), 0.05 * kDeg);
        EXPECT_NEAR(line.direction.norm(), 1.0, 1e-6);
    }
}

TEST(FitLines, BadListsNeitherCrashNorWrap) {
    // Lengths below the eleven points that a line needs, the empty list included. A bound computed
    // as an unsigned size minus a constant would wrap to a huge number here.
    for (int n = 0; n <= 10; ++n)
        EXPECT_TRUE(Peer::fitLines(linePoints(n, V3f(1, 0, 0), V3f(0, 0, 0.01f)), timesOf(static_cast<std::size_t>(n)),
                                   0.01, 0.5, true)
                        .empty());
    // Twenty points with nineteen times must be refused, since points and times are matched by
    // index.
    EXPECT_INTERNAL_ERROR(Peer::fitLines(linePoints(20, V3f(1, 0, 0), V3f(0, 0, 0.01f)), timesOf(19), 0.01, 0.5, true),
                          "Points and times differ in number.");
    std::vector<V3f> p = linePoints(30, V3f(1, 0, 0), V3f(0, 0, 0.01f));
    p[3] = V3f::Constant(std::numeric_limits<float>::quiet_NaN());
    // Two outcomes are accepted for a NaN point: lines with finite directions, or the OpenCV
    // exception. An exception of another type still fails the test.
    try {
        const auto lines = Peer::fitLines(p, timesOf(p.size()), 0.01, 0.5, true);
        for (const auto& [key, line] : lines) EXPECT_TRUE(line.direction.allFinite());
    } catch (const cv::Exception&) {
        // What the callers catch.
    }
    // Points without return (all zero) are stepped over one by one.
    std::vector<V3f> z(3, V3f::Zero());
    // Three zero points come first, so the line must start at index 3. Treating them as a failed
    // seed and moving on by ten would start it at 10.
    const std::vector<V3f> rest = linePoints(20, V3f(1, 0, 0), V3f(0, 0, 0.01f));
    z.insert(z.end(), rest.begin(), rest.end());
    const auto lines = Peer::fitLines(z, timesOf(z.size()), 0.01, 0.5, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.begin()->second.info.firstPointIndex, 3.0);
}

// --- skew distance and moved lines ---

Line lineThrough(const V3& a, const V3& b) {
    // The direction has unit length, so the parameter is the distance from a: a lies at 0 and b at
    // tEnd. The two points must differ, or there is no direction.
    Line l;
    l.origin = a;
    l.direction = (b - a).normalized();
    l.tStart = 0.0;
    l.tEnd = (b - a).norm();
    return l;
}

// Both ends belong to the segment. It is a std::function object and not a bare lambda because
// skewDistance takes a pointer to one.
const std::function<bool(const double&, const Line&)> kInSegment = [](const double& t, const Line& l) {
    return l.tStart <= t && t <= l.tEnd;
};

TEST(SkewDistance, CrossingAndParallelLines) {
    const Line a = lineThrough(V3(-1, 0, 0), V3(1, 0, 0));
    const Line b = lineThrough(V3(0, -1, 0), V3(0, 1, 0));
    bool flag = false;
    // The lines meet at the origin, which is the middle of both segments, so the flag must come
    // back true.
    EXPECT_NEAR(Ux::Ambula::skewDistance(a, b, &kInSegment, &flag, nullptr), 0.0, 1e-15);
    EXPECT_TRUE(flag);
    const Line c = lineThrough(V3(-1, 0, 0.5), V3(1, 0, 0.5));
    // Preset to the opposite of the expected value, so the check below proves that the call writes
    // the flag.
    flag = true;
    // Parallel lines have no unique closest points. The result is not finite, although these two
    // lie 0.5 apart, so callers have to test for that.
    EXPECT_FALSE(std::isfinite(Ux::Ambula::skewDistance(a, c, &kInSegment, &flag, nullptr)));
    EXPECT_FALSE(flag);
    // Without a predicate the flag is left alone.
    flag = true;
    const Line far = lineThrough(V3(5, -1, 1), V3(5, 1, 1));
    EXPECT_NEAR(Ux::Ambula::skewDistance(a, far, nullptr, &flag, nullptr), 1.0, 1e-12);
    EXPECT_TRUE(flag);
    // The distance is that of the unbounded lines and stays 1 even though the closest point lies
    // outside; only the flag knows about the segments.
    EXPECT_NEAR(Ux::Ambula::skewDistance(a, far, &kInSegment, &flag, nullptr), 1.0, 1e-12);
    EXPECT_FALSE(flag);  // the closest point of a lies at x = 5, beyond its segment
}

TEST(SkewDistance, AgreesWithClosestPointsOnRandomLines) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int k = 0; k < 200; ++k) {
        const Line a = lineThrough(V3(u(random), u(random), u(random)), V3(u(random), u(random), u(random)));
        const Line b = lineThrough(V3(u(random), u(random), u(random)), V3(u(random), u(random), u(random)));
        // Closest points from the normal equations of |a(s) - b(t)|^2.
        Eigen::Matrix2d m;
        // The connection must be perpendicular to both directions, which gives two equations in s
        // and t. The matrix is singular for parallel lines, which the random points practically
        // never produce.
        m << a.direction.dot(a.direction), -a.direction.dot(b.direction), a.direction.dot(b.direction),
            -b.direction.dot(b.direction);
        const V3 w = b.origin - a.origin;
        const Eigen::Vector2d st = m.lu().solve(Eigen::Vector2d(w.dot(a.direction), w.dot(b.direction)));
        const V3 pa = a.pointAt(st(0)), pb = b.pointAt(st(1));
        bool flag = false;
        Eigen::Vector3d connection;
        const double d = Ux::Ambula::skewDistance(a, b, &kInSegment, &flag, &connection);
        EXPECT_NEAR(d, (pb - pa).norm(), 1e-9);
        // Fixes the sign too: the connection leads from the first line to the second.
        EXPECT_LT((connection - (pb - pa)).norm(), 1e-9);
        const bool inside = a.tStart <= st(0) && st(0) <= a.tEnd && b.tStart <= st(1) && st(1) <= b.tEnd;
        // Far from the segment ends the flag agrees with the parameters.
        const double margin = std::min({std::fabs(st(0) - a.tStart), std::fabs(st(0) - a.tEnd),
                                        std::fabs(st(1) - b.tStart), std::fabs(st(1) - b.tEnd)});
        // Within 1e-9 of a segment end, rounding decides which side the parameter falls on, so the
        // flag is not compared there.
        if (margin > 1e-9) {
            EXPECT_EQ(flag, inside);
        }
    }
}

TEST(LineTransform, MovesTheLinesPoints) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int k = 0; k < 50; ++k) {
        // Four random numbers are no rotation until they are normalized; without that the
        // quaternion would not describe a rigid motion.
        const TrafoT<double> t(V3(u(random), u(random), u(random)),
                               Eigen::Quaterniond(u(random), u(random), u(random), u(random)).normalized(), true);
        Line line = lineThrough(V3(u(random), u(random), u(random)), V3(u(random), u(random), u(random)));
        line.info.scanLine = 17;
        const Line moved = t * line;
        EXPECT_LT((moved.start() - t * line.start()).norm(), 1e-12);
        EXPECT_LT((moved.end() - t * line.end()).norm(), 1e-12);
        // A rigid motion keeps lengths, so the parameters are copied and not recomputed, and exact
        // equality can be asked for.
        EXPECT_EQ(moved.tStart, line.tStart);
        EXPECT_EQ(moved.tEnd, line.tEnd);
        EXPECT_EQ(moved.info.scanLine, 17);
        TrafoT<double> invalid = t;
        invalid.valid = false;
        const Line lost = invalid * line;
        // An invalid transform puts the origin at zero but still turns the direction. The moved
        // line therefore looks usable, and the direction alone does not tell that the transform
        // was invalid.
        EXPECT_EQ(lost.origin, V3::Zero());
        EXPECT_LT((lost.direction - TrafoT<double>::rotate(t.rotation, line.direction)).norm(), 1e-15);
    }
}

// --- parameters and corners ---

TEST(CalibrationParameters, GetTrafoTurnsAboutZFirst) {
    const V3 x = V3::UnitX();
    TrafoT<double> t = Calibration::getTrafo(V3(1, 2, 3), V3(0, 0, M_PI / 2));
    // A quarter turn about z takes x to y.
    EXPECT_LT((TrafoT<double>::rotate(t.rotation, x) - V3(0, 1, 0)).norm(), 1e-12);
    EXPECT_EQ(t.translation, V3(1, 2, 3));
    EXPECT_TRUE(t.valid);
    t = Calibration::getTrafo(V3::Zero(), V3(M_PI / 2, 0, M_PI / 2));
    // Tells the order of the turns: z first takes x to y, then the turn about x takes y to z. In
    // the opposite order x would end at y.
    EXPECT_LT((TrafoT<double>::rotate(t.rotation, x) - V3(0, 0, 1)).norm(), 1e-12);
    Eigen::Matrix<double, 6, 1> p;
    p << 1, 2, 3, 0.1, -0.2, 0.3;
    // The six-vector holds the translation first and the angles after it; both overloads must
    // agree on that.
    const TrafoT<double> a = Peer::getTrafo(p), b = Calibration::getTrafo(V3(1, 2, 3), V3(0.1, -0.2, 0.3));
    EXPECT_LT(a.rotation.angularDistance(b.rotation), 1e-15);
    // The rightmost factor acts first, so this product also turns about z, then y, then x.
    const Eigen::Matrix3d r = (Eigen::AngleAxisd(0.1, V3::UnitX()) * Eigen::AngleAxisd(-0.2, V3::UnitY()) *
                               Eigen::AngleAxisd(0.3, V3::UnitZ()))
                                  .toRotationMatrix();
    EXPECT_LT((a.rotation.toRotationMatrix() - r).norm(), 1e-12);
}

TEST(CalibrationParameters, CornersFollowTheBitOrder) {
    Calibration::TrafoEulerAndTrans centre, range;
    centre.translation = V3(1, 2, 3);
    centre.eulerAngles = V3(0.1, 0.2, 0.3);
    range.translation = V3(0.1, 0.2, 0.3);
    range.eulerAngles = V3(0.01, 0.02, 0.03);
    const std::vector<TrafoT<double>> corners = Peer::getMinMaxTrafos(centre, range);
    ASSERT_EQ(corners.size(), 64u);
    Eigen::Matrix<double, 6, 1> c, r;
    c << centre.translation, centre.eulerAngles;
    r << range.translation, range.eulerAngles;
    for (int k = 0; k < 64; ++k) {
        Eigen::Matrix<double, 6, 1> p;
        // The highest bit belongs to the first parameter. For k = 32 only x is at its maximum,
        // giving the translation (1.1, 1.8, 2.7); k = 0 takes all minima and k = 63 all maxima.
        for (int j = 0; j < 6; ++j) p(j) = ((k >> (5 - j)) & 1) ? c(j) + r(j) : c(j) - r(j);
        const TrafoT<double> expected = Peer::getTrafo(p);
        EXPECT_LT((corners[static_cast<std::size_t>(k)].translation - expected.translation).norm(), 1e-15) << k;
        EXPECT_LT(corners[static_cast<std::size_t>(k)].rotation.angularDistance(expected.rotation), 1e-12) << k;
    }
    // A zero range: 64 equal transforms; a negative one swaps minimum and maximum.
    const auto same = Peer::getMinMaxTrafos(centre, Calibration::TrafoEulerAndTrans{});
    ASSERT_EQ(same.size(), 64u);
    for (const TrafoT<double>& t : same) EXPECT_EQ(t.translation, same.front().translation);
    Calibration::TrafoEulerAndTrans negative = range;
    negative.translation.x() = -0.1;
    const auto swapped = Peer::getMinMaxTrafos(centre, negative);
    ASSERT_EQ(swapped.size(), 64u);
    // Centre minus range is 1 - (-0.1) = 1.1, so the first corner now has the larger x.
    EXPECT_NEAR(swapped.front().translation.x(), 1.1, 1e-15);
    EXPECT_NEAR(swapped.back().translation.x(), 0.9, 1e-15);
}

// --- tolerance thresholds ---

TEST(ToleranceThresholds, ThePlaneLiesInsideTheBandEverywhere) {
    Calibration::TrafoEulerAndTrans range;
    range.translation = V3(0.1, 0.1, 0.6);
    range.eulerAngles = V3(0.02, 0.02, 0.05);
    // The corners around a mounting 0.45 m above the plane.
    Calibration::TrafoEulerAndTrans centre;
    centre.translation = V3(0.0, 0.0, 0.45);
    // One round has the corners centred on the origin, the other on the raised mounting.
    for (const Calibration::TrafoEulerAndTrans& c : {Calibration::TrafoEulerAndTrans{}, centre}) {
        const std::vector<TrafoT<double>> corners = Peer::getMinMaxTrafos(c, range);
        const std::vector<V3> probes = {V3(0, 0, 0), V3(0.5, 0, 0), V3(1, 0, 0), V3(5, 0, 0), V3(20, 0, 0)};
        const ToleranceThresholds thresholds(corners, probes);
        std::mt19937 random(9);
        // Distances up to 30 fall between the probe distances and also beyond the last one at 20,
        // so the band must hold there as well.
        std::uniform_real_distribution<double> distance(0.05, 30.0), angle(0.0, 2 * M_PI);
        std::uniform_int_distribution<std::size_t> pick(0, corners.size() - 1);
        for (int k = 0; k < 2000; ++k) {
            // A point of the plane of one corner, at a random distance and direction.
            const TrafoT<double> toScanner = corners[pick(random)].inverse();
            const double a = angle(random);
            const V3 inPlane(std::cos(a), std::sin(a), 0.0);
            // From the line LIDAR's origin along its plane.
            const V3 foot = toScanner * V3(0, 0, 0);
            const V3 dir = TrafoT<double>::rotate(toScanner.rotation, inPlane);
            const double s = distance(random);
            const V3 p = foot + s * dir;
            const double theta = std::acos(p.z() / p.norm());
            const double r = p.norm();
            EXPECT_GE(theta, thresholds.getThreshold(ToleranceThresholds::MinPolarAngle, r) - 1e-6) << r;
            EXPECT_LE(theta, thresholds.getThreshold(ToleranceThresholds::MaxPolarAngle, r) + 1e-6) << r;
        }
        // At the probe distances the band is exactly the extreme angles.
        for (const double r : {5.0, 20.0}) {
            // Starting at the opposite ends of the polar range lets the first sample replace both
            // values.
            double lo = M_PI, hi = 0.0;
            for (const TrafoT<double>& t : corners) {
                const TrafoT<double> toScanner = t.inverse();
                for (int k = 0; k < 3600; ++k) {
                    // The plane point at distance r along direction k of the plane, from the
                    // scanner's foot: solve |foot + s dir| = r for s > 0.
                    const double a = 2 * M_PI * k / 3600;
                    const V3 foot = toScanner.translation;
                    const V3 dir = TrafoT<double>::rotate(toScanner.rotation, V3(std::cos(a), std::sin(a), 0.0));
                    const double b = foot.dot(dir), cc = foot.squaredNorm() - r * r;
                    // Larger root of s * s + 2 * b * s + cc = 0. The foot lies at most about 1.06
                    // from the scanner and r is at least 5, so cc is negative, the root is real
                    // and s is positive.
                    const double s = -b + std::sqrt(b * b - cc);
                    const V3 p = foot + s * dir;
                    const double theta = std::acos(p.z() / p.norm());
                    lo = std::min(lo, theta);
                    hi = std::max(hi, theta);
                }
            }
            // The reverse of the containment test above: the band may not be wider than the
            // extremes found. Steps of 0.1 degree suffice, because near an extreme the angle
            // changes only with the square of the step.
            EXPECT_LE(thresholds.getThreshold(ToleranceThresholds::MaxPolarAngle, r), hi + 1e-6) << r;
            EXPECT_GE(thresholds.getThreshold(ToleranceThresholds::MinPolarAngle, r), lo - 1e-6) << r;
        }
    }
    // Without corners there is no band to build, so the constructor throws.
    EXPECT_THROW(ToleranceThresholds({}, {V3::Zero()}), std::invalid_argument);
    // A point at distance zero has no polar angle, so a lone zero probe yields NaN.
    EXPECT_TRUE(std::isnan(ToleranceThresholds({TrafoT<double>()}, {V3::Zero()}).getThreshold(1, 1.0)));
}

// --- time windows ---

TEST(TimeWindowSet, WindowsMergeAndBoundHalfOpen) {
    Calibration::TimeWindowSet set;
    // With 1e7 ticks per second, a start of 1.0 s less the tolerance of 0.01 s becomes 9900000.
    set.ticksPerSecond = 10000000;
    set.maxSpan = 0.1;
    set.tolerance = 0.01;
    EXPECT_TRUE(set.add(1.0, 1.05));  // [0.99, 1.06]
    EXPECT_TRUE(set.add(1.05, 1.1));  // [1.04, 1.11]: overlaps, merges
    EXPECT_TRUE(set.add(2.0, 2.0));   // [1.99, 2.01]
    EXPECT_FALSE(set.add(3.0, 3.2));  // longer than 0.1 s: no window
    // The two overlapping windows have become [0.99, 1.11]; the one around 2.0 s stands alone.
    ASSERT_EQ(set.windows.size(), 2u);
    EXPECT_EQ(set.windows.begin()->first, 9900000);
    EXPECT_EQ(set.windows.begin()->second, 11100000);
    EXPECT_TRUE(set.contains(9900000));    // a window's start passes
    EXPECT_FALSE(set.contains(11100000));  // its end does not
    EXPECT_FALSE(set.contains(9899999));
    // The refused span from 3.0 to 3.2 s has left nothing behind.
    EXPECT_FALSE(set.contains(30000000));
    // A window over two stored ones joins all three.
    EXPECT_FALSE(set.add(1.1, 1.98));
    set.maxSpan = 1.0;
    // Widened to [1.09, 1.99], it overlaps the first window and just meets the start of the second
    // at 1.99 s. The span of 0.88 s needed the larger maxSpan.
    EXPECT_TRUE(set.add(1.1, 1.98));
    ASSERT_EQ(set.windows.size(), 1u);
    EXPECT_EQ(set.windows.begin()->first, 9900000);
    EXPECT_EQ(set.windows.begin()->second, 20099999);  // (2.0 + 0.01) * 1e7, truncated
}

}  // namespace

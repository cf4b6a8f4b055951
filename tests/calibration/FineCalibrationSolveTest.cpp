/*
 * Tests the numerical core of the fine calibration from the inside out: the distance residual
 * between a horizontal and a vertical line, the yaw-only rotation update, the least-squares solve,
 * the RANSAC around it and the search that forms the pairs. Apart from the residual and search
 * tests, which place their lines by hand, most cases use makePairs, which builds wall lines that
 * meet exactly under a chosen planar motion, with optional noise. The solve and the RANSAC refer
 * to pairs by pointer into the caller's map, so that map must outlive their results. Each test
 * then compares the estimate with the chosen motion or checks how unusable input ends.
 */
#include <gtest/gtest.h>

#include <ceres/autodiff_cost_function.h>
#include <ceres/autodiff_local_parameterization.h>
#include <ceres/autodiff_manifold.h>
#include <ceres/jet.h>
#include <ceres/local_parameterization.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <tbb/global_control.h>
#include <Eigen/Geometry>

#include "MobileScannerSystemCalibrationTestPeer.h"
#include "TestSupport.h"
#include "ambula/foundation/Exceptions.h"

namespace {

using Ux::Ambula::MobileScannerSystemCalibrationTestPeer;
using Peer = MobileScannerSystemCalibrationTestPeer;
using Calibration = Ux::Ambula::MobileScannerSystemCalibration;
using Line = Calibration::Line;
using Functor = Calibration::SkewDistanceCostFunctor;
using V3 = Eigen::Vector3d;
constexpr double kDeg = M_PI / 180.0;

// The direction is normalised, so t0 and t1 are signed distances in metres from the origin along
// the line. Start and end are integer times, which matter only to the correspondence search.
Line segment(const V3& origin, const V3& direction, double t0, double t1, long long start = 0, long long end = 0) {
    Line l;
    l.origin = origin;
    l.direction = direction.normalized();
    l.tStart = t0;
    l.tEnd = t1;
    l.info.startTime = start;
    l.info.endTime = end;
    return l;
}

// The functor takes raw parameter blocks in a fixed order: translation, quaternion with w first,
// range offset, range scale. The last two have the same type, so swapping them would still
// compile.
double evaluate(const Functor& f, const V3& t, const Eigen::Vector4d& q, double offset, double scale) {
    double r = 0.0;
    f(t.data(), q.data(), &offset, &scale, &r);
    return r;
}

// --- residual and yaw-only update ---

TEST(SkewDistanceCostFunctor, DistanceOfTheLinesUnderTheTransform) {
    const Line h = segment(V3(2, 0, 0), V3(0, 1, 0), -0.5, 0.5);
    const Line v = segment(V3(2.3, 0.1, 0.4), V3(0, 0, 1), -1, 1);
    const Functor f(h, v);
    // Both lines cross the height of the other, so the distance is the gap in x alone: 2.3 - 2.0 =
    // 0.3. The shifts of 0.1 in y and 0.4 in z run along the lines and add nothing.
    EXPECT_NEAR(evaluate(f, V3::Zero(), Eigen::Vector4d(1, 0, 0, 0), 0.0, 1.0), 0.3, 1e-12);
    // The rotation block is normalised: any non-zero factor gives the same residual.
    const Eigen::Vector4d q(0.9, 0.1, -0.05, 0.2);
    const double r = evaluate(f, V3(0.1, -0.2, 0.05), q, 0.01, 1.02);
    // The factor -2 also covers the sign: q and -q describe the same rotation.
    for (const double factor : {0.1, 3.0, -2.0})
        EXPECT_NEAR(evaluate(f, V3(0.1, -0.2, 0.05), factor * q, 0.01, 1.02), r, 1e-12);
    // The range correction moves the line LIDAR's points along their beams: scale 1.1 moves
    // the wall at 2 m to 2.2 m, an offset of 0.1 m likewise.
    EXPECT_NEAR(evaluate(f, V3::Zero(), Eigen::Vector4d(1, 0, 0, 0), 0.0, 1.1), 0.1, 1e-3);
    // Parallel lines: not a number.
    const Functor parallel(h, segment(V3(3, 0, 0), V3(0, 1, 0), 0, 1));
    // The common normal of two lines comes from the cross product of their directions, which is
    // zero here, so there is nothing to divide by. The solve has to cope with such NaN residuals,
    // as later tests show.
    EXPECT_TRUE(std::isnan(evaluate(parallel, V3::Zero(), Eigen::Vector4d(1, 0, 0, 0), 0.0, 1.0)));
    // An end point at the origin keeps its zero beam: the offset does not move it.
    const Functor atOrigin(segment(V3(0, 0, 0), V3(1, 0, 0), 0, 1), v);
    // The segment starts at t = 0, right at the sensor, where a beam has no direction. Normalising
    // that zero vector would give NaN or garbage, hence the plain zero.
    EXPECT_EQ(atOrigin.startBeam, V3::Zero());
    EXPECT_EQ(atOrigin.endBeam, V3(1, 0, 0));
}

// Compares the derivatives that automatic differentiation yields for all nine parameters with
// numerical ones, at twenty random places drawn from a fixed seed.
TEST(SkewDistanceCostFunctor, DerivativesMatchCentralDifferences) {
    std::mt19937 random(21);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    using Jet = ceres::Jet<double, 9>;
    for (int k = 0; k < 20; ++k) {
        // The horizontal direction has no z part and the vertical one is mostly z, so the two are
        // never close to parallel and the residual stays defined.
        const Line h = segment(V3(2 + u(random), u(random), 0), V3(u(random), 1, 0), -0.5, 0.5);
        const Line v = segment(V3(2 + u(random), u(random), u(random)), V3(0.1 * u(random), 0.1 * u(random), 1), -1, 1);
        const Functor f(h, v);
        // Entries 0 to 2 are the translation, 3 to 6 the quaternion, 7 the offset and 8 the scale.
        // The quaternion is deliberately not of unit length, so its normalisation is
        // differentiated too.
        double x[9] = {0.1 * u(random), 0.1 * u(random),  0.1 * u(random),       1.0, 0.1 * u(random), 0.1 * u(random),
                       0.1 * u(random), 0.02 * u(random), 1.0 + 0.02 * u(random)};
        Jet j[9];
        // Entry i is seeded with derivative 1 in slot i and 0 elsewhere, so one evaluation
        // delivers all nine partial derivatives in r.v.
        for (int i = 0; i < 9; ++i) j[i] = Jet(x[i], i);
        Jet r;
        f(j, j + 3, j + 7, j + 8, &r);
        for (int i = 0; i < 9; ++i) {
            const double step = 1e-6;
            double plus[9], minus[9];
            std::copy(x, x + 9, plus);
            std::copy(x, x + 9, minus);
            plus[i] += step;
            minus[i] -= step;
            double rp, rm;
            f(plus, plus + 3, plus + 7, plus + 8, &rp);
            f(minus, minus + 3, minus + 7, minus + 8, &rm);
            // The central difference has an error that falls with the square of the step, but a
            // much smaller step would let rounding dominate.
            EXPECT_NEAR(r.v[i], (rp - rm) / (2 * step), 1e-6) << k << " " << i;
        }
        double plain;
        f(x, x + 3, x + 7, x + 8, &plain);
        // The value part of the jet has to equal the evaluation in plain doubles, so both versions
        // of the template take the same path.
        EXPECT_NEAR(r.a, plain, 1e-14);
    }
}

TEST(ZRot, TurnsAboutTheOuterZAxisOnly) {
    const Ux::Ambula::ZRot z;
    const double identity[4] = {1, 0, 0, 0};
    double out[4];
    double delta = 0.0;
    // A zero increment must return its input exactly, because the solver relies on it as the
    // neutral step.
    z(identity, &delta, out);
    EXPECT_EQ(std::vector<double>(out, out + 4), std::vector<double>(identity, identity + 4));
    delta = M_PI / 2;
    z(identity, &delta, out);
    // A quaternion holds half the angle: a quarter turn about z has cos 45 degrees in w and sin 45
    // degrees in z, with x and y exactly zero.
    EXPECT_NEAR(out[0], std::cos(M_PI / 4), 1e-15);
    EXPECT_NEAR(out[3], std::sin(M_PI / 4), 1e-15);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 0.0);
    // Two steps are one; the increment acts on the left, keeping roll and pitch.
    const Eigen::Quaterniond q0 = Eigen::Quaterniond(0.9, 0.2, -0.1, 0.3).normalized();
    // Written out with w first because Eigen stores its coefficients as x, y, z, w; passing its
    // own data pointer would mix up the components.
    const double x[4] = {q0.w(), q0.x(), q0.y(), q0.z()};
    double a = 0.3, b = -0.1, c = 0.2, mid[4], two[4], one[4];
    z(x, &a, mid);
    z(mid, &b, two);
    z(x, &c, one);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(two[i], one[i], 1e-15);
    const Eigen::Quaterniond turned(one[0], one[1], one[2], one[3]);
    // The turn stands on the left of q0, so it acts about the fixed outer z axis. On the right it
    // would turn about the already tilted axis and change roll and pitch.
    const Eigen::Quaterniond expected = Eigen::Quaterniond(Eigen::AngleAxisd(0.2, V3::UnitZ())) * q0;
    EXPECT_LT(turned.angularDistance(expected), 1e-15);
    // The Jacobian at delta = 0 is (-z, -y, x, w) / 2, and Minus undoes Plus.
    const ceres::AutoDiffManifold<Ux::Ambula::ZRot, 4, 1> manifold;
    double jacobian[4];
    manifold.PlusJacobian(x, jacobian);
    // A small turn is (1, 0, 0, delta / 2), and multiplying (0, 0, 0, 1/2) by (w, x, y, z) from
    // the left gives the four values checked here.
    EXPECT_NEAR(jacobian[0], -x[3] / 2, 1e-15);
    EXPECT_NEAR(jacobian[1], -x[2] / 2, 1e-15);
    EXPECT_NEAR(jacobian[2], x[1] / 2, 1e-15);
    EXPECT_NEAR(jacobian[3], x[0] / 2, 1e-15);
    manifold.PlusJacobian(identity, jacobian);
    // At the identity a change of yaw moves only the z component, at half the rate of the angle.
    EXPECT_EQ(std::vector<double>(jacobian, jacobian + 4), (std::vector<double>{0, 0, 0, 0.5}));
    double back = 0.0;
    // Minus takes the end point first and the base second, so it must return the 0.2 that led from
    // x to `one`.
    manifold.Minus(one, x, &back);
    EXPECT_NEAR(back, 0.2, 1e-12);
}

// --- synthetic pairs ---

// Pairs in the line LIDAR's frame: horizontal segments along walls of six orientations, and
// vertical lines on the walls through a point of each, moved into the (start-moved) scanner
// frame by truth^-1. `noise`: metres on both lines' positions across the wall.
struct Pairs {
    // Solve and RANSAC results hold pointers to entries of this map. A copy of Pairs has other
    // addresses, so results from one cannot be looked up in the other.
    Calibration::CorrespondenceMap map;
    TrafoT<double> truth;
};

TrafoT<double> planarMotion(double x, double y, double yaw) {
    return TrafoT<double>(V3(x, y, 0), Eigen::Quaterniond(Eigen::AngleAxisd(yaw, V3::UnitZ())), true);
}

// Draws n pairs from a seed, so equal arguments give equal pairs. With zero noise, truth moves
// every vertical line exactly onto its horizontal partner.
Pairs makePairs(int n, double noise, std::uint32_t seed, const TrafoT<double>& truth) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> g(0.0, 1.0);
    Pairs pairs;
    pairs.truth = truth;
    const TrafoT<double> toScanner = truth.inverse();
    for (int i = 0; i < n; ++i) {
        // The wall normals point to 5, 36, 67, 98, 129 and 160 degrees. Walls of one orientation
        // would leave movement along them undetermined; this spread fixes x, y and yaw.
        const double alpha = (i % 6) * 31.0 * kDeg + 5.0 * kDeg;
        const V3 normal(std::cos(alpha), std::sin(alpha), 0.0);
        const V3 along(-normal.y(), normal.x(), 0.0);
        // Distances step through 2.5, 2.875, 3.25, 3.625 and 4.0 m. Five distances against six
        // orientations give thirty different combinations before the pattern repeats.
        const double distance = 2.5 + 1.5 * (i % 5) / 4.0;
        const V3 centre = distance * normal + 0.8 * u(random) * along;
        // Noise goes across the wall only, since a shift along the wall would not change the
        // distance between the lines.
        Line h = segment(centre + noise * g(random) * normal, along, -0.4, 0.4, 1000 * i, 1000 * i + 10);
        // The foot lies at most 0.3 m from the centre and so inside the horizontal segment, which
        // reaches 0.4 m. It gets its own noise draw, so the errors of both lines add in the
        // residual.
        const V3 foot = centre + 0.3 * u(random) * along + noise * g(random) * normal;
        // The line leans by up to 0.05 along the wall, never out of it, so it still crosses the
        // horizontal line. The height shift of at most 0.3 m keeps the crossing within its half
        // length of 0.5 m.
        const Line l = segment(foot + V3(0, 0, 0.3 * u(random)), V3(0, 0, 1) + 0.05 * u(random) * along, -0.5, 0.5,
                               1000 * i, 1000 * i + 10);
        const Line v = toScanner * l;
        // Keys and times are 1000 apart per pair with spans of 10 ticks, so a pair overlaps in
        // time only with itself unless the search is given a tolerance.
        pairs.map[1000 * i][1000 * i] = Calibration::Correspondence{h, v};
    }
    return pairs;
}

// Gives pointers into `map`, not copies, so it must be passed a map that lives on, never a
// temporary.
std::set<const Calibration::Correspondence*> all(const Calibration::CorrespondenceMap& map) {
    const auto items = Peer::flatten(map);
    return std::set<const Calibration::Correspondence*>(items.begin(), items.end());
}

// Reads the yaw from where the x axis ends up, in radians between -pi and pi.
double yawOf(const TrafoT<double>& t) {
    const V3 x = TrafoT<double>::rotate(t.rotation, V3::UnitX());
    return std::atan2(x.y(), x.x());
}

TEST(FineCalibrationSolve, NoiseFreePairsGiveTheTransform) {
    const Calibration c = Peer::empty();
    const Pairs pairs = makePairs(60, 0.0, 1, planarMotion(0.03, -0.02, 1.5 * kDeg));
    Calibration::OptimResult r;
    r.trafo.translation.z() = 0.7;  // reset by the plain solve; z is never solved
    // The two true flags hold scale and offset fixed, and the null loss makes this a plain
    // least-squares solve from the identity. A negative return would mean failure.
    const double cost = Peer::solve(c, all(pairs.map), true, true, nullptr, r);
    ASSERT_GE(cost, 0.0);
    EXPECT_NEAR(r.trafo.translation.x(), 0.03, 1e-6);
    EXPECT_NEAR(r.trafo.translation.y(), -0.02, 1e-6);
    EXPECT_EQ(r.trafo.translation.z(), 0.0);
    EXPECT_NEAR(yawOf(r.trafo), 1.5 * kDeg, 1e-6);
    EXPECT_DOUBLE_EQ(r.rangeScale, 1.0);
    EXPECT_DOUBLE_EQ(r.rangeOffset, 0.0);
    // One residual per pair: none was dropped on the way.
    EXPECT_EQ(r.residuals.size(), 60u);
    // A coordinate that is held fixed has no uncertainty of its own, so its deviation is reported
    // as zero.
    EXPECT_EQ(r.translationStdDev.z(), 0.0);
    // With a start and a Tukey loss, z stays what it was.
    Calibration::OptimResult s;
    s.trafo.translation.z() = 0.7;
    const double tukey = 0.01;
    // Unlike the plain solve, the one with a Tukey width continues from the transform already in
    // `s`, which is why 0.7 survives.
    EXPECT_GE(Peer::solve(c, all(pairs.map), true, true, &tukey, s), 0.0);
    EXPECT_EQ(s.trafo.translation.z(), 0.7);
}

// The solve's manifolds against the local parameterizations the solve was designed with
// (Ceres 2.1 still has them, deprecated): the same estimate.
TEST(FineCalibrationSolve, ManifoldsAndParameterizationsAgree) {
    const Calibration c = Peer::empty();
    // The 2 mm of noise matters: the best fit then differs from the truth, so both solves have to
    // find the same minimum and not just the same exact answer.
    const Pairs pairs = makePairs(80, 0.002, 12, planarMotion(0.015, 0.025, -0.8 * kDeg));
    Calibration::OptimResult r;
    ASSERT_GE(Peer::solve(c, all(pairs.map), true, true, nullptr, r), 0.0);

    // The identity start of the plain solve is repeated here, so the comparison begins at the same
    // point.
    double t[3] = {0, 0, 0}, q[4] = {1, 0, 0, 0}, offset = 0.0, scale = 1.0;
    ceres::Problem problem;
    // All residual blocks share the same four parameter blocks. The problem takes ownership of
    // each cost function, and that one of its functor, so nothing is deleted here.
    for (const auto* p : Peer::flatten(pairs.map))
        problem.AddResidualBlock(
            new ceres::AutoDiffCostFunction<Functor, 1, 3, 4, 1, 1>(new Functor(p->horizontalLine, p->verticalLine)),
            nullptr, t, q, &offset, &scale);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Component 2 is kept constant, which fixes z; the next line reduces the four quaternion
    // values to one turn about z.
    problem.SetParameterization(t, new ceres::SubsetParameterization(3, {2}));
    problem.SetParameterization(q, new ceres::AutoDiffLocalParameterization<Ux::Ambula::ZRot, 4, 1>());
#pragma GCC diagnostic pop
    // A block can be held constant only once the problem knows it, so this has to follow the loop
    // that adds the residuals.
    problem.SetParameterBlockConstant(&offset);
    problem.SetParameterBlockConstant(&scale);
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    ASSERT_TRUE(summary.IsSolutionUsable());
    EXPECT_NEAR(r.trafo.translation.x(), t[0], 1e-9);
    EXPECT_NEAR(r.trafo.translation.y(), t[1], 1e-9);
    EXPECT_EQ(t[2], 0.0);
    EXPECT_LT(r.trafo.rotation.angularDistance(Eigen::Quaterniond(q[0], q[1], q[2], q[3])), 1e-9);
}

TEST(FineCalibrationSolve, AZeroResidualThatFailsTheSolveIsDropped) {
    const Calibration c = Peer::empty();
    Pairs pairs = makePairs(40, 0.0, 2, planarMotion(0.02, 0.01, -1.0 * kDeg));
    // A pair that meets exactly at the identity start: its distance's derivative is undefined.
    const Line h = segment(V3(3, 0, 0), V3(0, 1, 0), -0.5, 0.5);
    // Key 5 lies between the regular keys 0 and 1000, so no pair is replaced. At x = 3, y = 0 the
    // two lines touch at the very point where the plain solve starts.
    pairs.map[5][5] = Calibration::Correspondence{h, segment(V3(3, 0, 0), V3(0, 0, 1), -0.5, 0.5)};
    Calibration::OptimResult r;
    // The solve has to recover by leaving out the touching pair, which does not fit the chosen
    // motion either.
    ASSERT_GE(Peer::solve(c, all(pairs.map), true, true, nullptr, r), 0.0);
    EXPECT_NEAR(r.trafo.translation.x(), 0.02, 1e-3);
    EXPECT_NEAR(yawOf(r.trafo), -1.0 * kDeg, 1e-3);
}

TEST(FineCalibrationSolve, AnUnusableSolveLeavesTheResultAsItWas) {
    const Calibration c = Peer::empty();
    // Only parallel pairs: every residual is NaN.
    Calibration::CorrespondenceMap map;
    // Both lines of each pair run along x, one metre apart in height, so no motion in the plane or
    // turn about z can make them cross.
    for (int i = 0; i < 10; ++i)
        map[i][i] = Calibration::Correspondence{segment(V3(2, i, 0), V3(1, 0, 0), 0, 1),
                                                segment(V3(2, i, 1), V3(1, 0, 0), 0, 1)};
    Calibration::OptimResult r;
    r.trafo.translation = V3(0.1, 0.2, 0.3);
    r.rangeScale = 1.5;
    r.cost = 7.0;
    // Failure is reported as -1 and not by an exception, and the values set above must survive,
    // although a plain solve starts from the identity and not from them.
    EXPECT_EQ(Peer::solve(c, all(map), false, false, nullptr, r), -1.0);
    EXPECT_EQ(r.trafo.translation, V3(0.1, 0.2, 0.3));
    EXPECT_EQ(r.rangeScale, 1.5);
    EXPECT_TRUE(r.residuals.empty());
}

// Deviations from the covariance agree with the spread of the estimates over noise draws.
TEST(FineCalibrationSolve, ReportedDeviationsMatchTheSpread) {
    const Calibration c = Peer::empty();
    const TrafoT<double> truth = planarMotion(0.01, 0.02, 0.5 * kDeg);
    std::vector<double> xs, ys, yaws;
    V3 translationStd = V3::Zero();
    double yawStd = 0.0, yawStd1 = 0.0, yawStd2 = 0.0;
    const int draws = 50;
    for (int k = 0; k < draws; ++k) {
        // Each draw gets its own seed, so the noise is independent between draws while the run as
        // a whole stays repeatable.
        const Pairs pairs = makePairs(200, 0.001, 100 + k, truth);
        Calibration::OptimResult r;
        ASSERT_GE(Peer::solve(c, all(pairs.map), true, true, nullptr, r), 0.0);
        xs.push_back(r.trafo.translation.x());
        ys.push_back(r.trafo.translation.y());
        yaws.push_back(yawOf(r.trafo));
        // Accumulates the mean of the reported deviations over all draws, to be held against the
        // spread that really occurred.
        translationStd += r.translationStdDev / draws;
        yawStd += r.rotationStdDev[0] / draws;
        yawStd1 += r.rotationStdDev[1] / draws;
        yawStd2 += r.rotationStdDev[2] / draws;
    }
    const auto spread = [](const std::vector<double>& v) {
        double mean = 0.0, sq = 0.0;
        for (double x : v) mean += x / v.size();
        // Dividing by n - 1 gives the unbiased variance, because the mean was estimated from the
        // same values.
        for (double x : v) sq += (x - mean) * (x - mean) / (v.size() - 1);
        return std::sqrt(sq);
    };
    // A spread taken from 50 draws is itself uncertain by about 1 / sqrt(2 * 49), or 10 %, so a
    // ratio within 25 % is as much as can be asked.
    EXPECT_NEAR(spread(xs) / translationStd.x(), 1.0, 0.25);
    EXPECT_NEAR(spread(ys) / translationStd.y(), 1.0, 0.25);
    EXPECT_NEAR(spread(yaws) / yawStd, 1.0, 0.25);
    // A deviation of the yaw shows about equally in the first two, not in the third.
    EXPECT_NEAR(yawStd1 / yawStd, 1.0, 0.01);
    EXPECT_LT(yawStd2, 0.01 * yawStd);
}

// --- RANSAC ---

TEST(FineCalibrationRansac, SampleSizeAndDeterminism) {
    const Calibration c = Peer::empty();
    const Pairs forty = makePairs(40, 0.0, 3, planarMotion(0.01, 0.0, 0.5 * kDeg));
    // Forty pairs are the smallest number accepted with scale and offset fixed. Without noise
    // every one of them must end up an inlier.
    const Calibration::OptimResult r = Peer::ransac(c, forty.map, true, true);
    EXPECT_EQ(r.inliers.size(), 40u);
    EXPECT_GE(r.cost, 0.0);
    const Pairs thirtyNine = makePairs(39, 0.0, 3, planarMotion(0.01, 0.0, 0.5 * kDeg));
    EXPECT_INTERNAL_ERROR(Peer::ransac(c, thirtyNine.map, true, true), "Not enough correspondences provided.");
    // Free scale and offset need 60.
    const Pairs fifty = makePairs(59, 0.0, 3, planarMotion(0.01, 0.0, 0.5 * kDeg));
    // These are 59 pairs, one short of the limit, which rises from 40 to 60 when scale and offset
    // are free.
    EXPECT_INTERNAL_ERROR(Peer::ransac(c, fifty.map, false, false), "Not enough correspondences provided.");
    // The same map draws the same samples: one result.
    const Pairs many = makePairs(120, 0.001, 4, planarMotion(0.02, -0.01, 1.0 * kDeg));
    const Calibration::OptimResult a = Peer::ransac(c, many.map, true, true);
    const Calibration::OptimResult b = Peer::ransac(c, many.map, true, true);
    EXPECT_EQ(a.trafo.translation, b.trafo.translation);
    // The inlier sets hold pointers, so they can be equal only because both runs were given the
    // same map object.
    EXPECT_EQ(a.inliers, b.inliers);
    // Cancel is asked before the first solve.
    auto cancel = std::make_shared<Ux::CancelFlag>();
    cancel->cancel();
    EXPECT_THROW(Peer::ransac(c, many.map, true, true, nullptr, cancel), Ux::Ambula::CancelException);
}

// Pairs that no solve can use: every trial fails and counts twice, five trials end it.
TEST(FineCalibrationRansac, FiveFailedTrialsFindNoSolution) {
    const Calibration c = Peer::empty();
    Calibration::CorrespondenceMap map;
    // Forty-five pairs pass the minimum of 40, so the error has to come from failing trials and
    // not from the pair count.
    for (int i = 0; i < 45; ++i)
        map[i][i] = Calibration::Correspondence{segment(V3(2, i, 0), V3(1, 0, 0), 0, 1),
                                                segment(V3(2, i, 1), V3(1, 0, 0), 0, 1)};
    auto progress = std::make_shared<ambula_test::RecordingProgress>();
    EXPECT_INTERNAL_ERROR(Peer::ransac(c, map, true, true, progress), "Did not find a solution.");
    // Failed trials still move the progress, by 0.1 each. The round brackets are needed: they ask
    // for five copies of 0.1, while braces would make the two values 5 and 0.1.
    EXPECT_EQ(progress->adds(), (std::vector<double>(5, 0.1)));
}

TEST(FineCalibrationRansac, WrongPairsAreNoInliers) {
    const Calibration c = Peer::empty();
    const TrafoT<double> truth = planarMotion(0.025, -0.015, 1.2 * kDeg);
    Pairs pairs = makePairs(140, 0.0, 5, truth);
    // 30 % of the pairs 5 to 50 cm off, and a few degenerate (parallel) ones.
    std::mt19937 random(6);
    std::uniform_real_distribution<double> off(0.05, 0.5);
    int k = 0;
    for (auto& [key, inner] : pairs.map) {
        // Three of every ten pairs are shifted: 42 of the 140, which leaves 98 good ones.
        if (k++ % 10 >= 3) continue;
        Calibration::Correspondence& p = inner.begin()->second;
        // Across the wall (along the wall a vertical line still meets the horizontal one).
        const V3 across = V3::UnitZ().cross(p.horizontalLine.direction);
        // The shift is meant across the wall in the line LIDAR's frame, but the vertical line is
        // stored in the scanner's frame, so the vector is first turned back by the inverse of the
        // true rotation.
        p.verticalLine.origin += off(random) * TrafoT<double>::rotate(truth.rotation.conjugate(), across);
    }
    // Negative outer keys keep these three parallel pairs from replacing any of the others.
    for (int i = 0; i < 3; ++i)
        pairs.map[-1 - i][0] = Calibration::Correspondence{segment(V3(2, i, 0), V3(1, 0, 0), 0, 1),
                                                           segment(V3(2, i, 1), V3(1, 0, 0), 0, 1)};
    const Calibration::OptimResult r = Peer::ransac(c, pairs.map, true, true);
    EXPECT_NEAR(r.trafo.translation.x(), 0.025, 0.0005);
    EXPECT_NEAR(r.trafo.translation.y(), -0.015, 0.0005);
    EXPECT_NEAR(yawOf(r.trafo), 1.2 * kDeg, 0.01 * kDeg);
    EXPECT_LE(r.inliers.size(), 100u);
    // With 98 good pairs the bounds allow up to three of them to be missed and, above, at most two
    // strays to be let in.
    EXPECT_GE(r.inliers.size(), 95u);
    // An inlier without a stored residual counts as 0 here, so the check catches those with a
    // residual that is NaN or infinite.
    for (const auto* p : r.inliers) EXPECT_TRUE(std::isfinite(r.residuals.count(p) ? r.residuals.at(p) : 0.0));
}

// --- the run on synthetic lines ---

// A zero start: the result keeps z at 0 and only turns about z; it finds the planar truth.
TEST(FineCalibrationRunSynthetic, AZeroStartGivesAPureTurnAboutZ) {
    Calibration c = Peer::empty();
    const TrafoT<double> truth = planarMotion(0.02, -0.01, 1.0 * kDeg);
    const Pairs pairs = makePairs(150, 0.0, 8, truth);
    Calibration::LineMap vertical, horizontal;
    for (const auto& [key, inner] : pairs.map) {
        horizontal[key] = inner.begin()->second.horizontalLine;
        // Vertical keys are shifted by one tick, so the two maps do not share keys and the search
        // cannot depend on equal ones.
        vertical[key + 1] = inner.begin()->second.verticalLine;
    }
    // Puts the lines straight into the calibration in place of those the constructor would extract
    // from a recording.
    Peer::setLines(c, vertical, horizontal);
    Calibration::Settings settings;
    settings.range.translation = V3(0.05, 0.05, 0.0);
    // 0.035 rad is about 2 degrees and covers the true turn of 1 degree, just as 5 cm covers the
    // shifts of 2 and 1 cm.
    settings.range.eulerAngles = V3(0.0, 0.0, 0.035);
    TrafoT<double> result;
    std::size_t inliers = 0;
    // A value that is neither a valid cost nor the solve's -1, so the later check also proves that
    // the cost was written.
    double cost = -2.0;
    c.run(settings, result, inliers, cost, nullptr, nullptr);
    EXPECT_EQ(result.translation.z(), 0.0);
    EXPECT_NEAR(TrafoT<double>::rotate(result.rotation, V3::UnitZ()).z(), 1.0, 1e-12);
    EXPECT_NEAR(result.translation.x(), 0.02, 1e-6);
    EXPECT_NEAR(result.translation.y(), -0.01, 1e-6);
    EXPECT_NEAR(yawOf(result), 1.0 * kDeg, 1e-6);
    EXPECT_GE(cost, 0.0);
    EXPECT_GE(inliers, 150u);  // lines of neighbouring pairs that meet count too
}

// --- correspondence search ---

Calibration::LineMap oneLine(long long key, const Line& line) { return {{key, line}}; }

TEST(CorrespondenceSearch, DistanceTimeAndEarlierPairs) {
    const Line h = segment(V3(2, 0, 0), V3(0, 1, 0), -0.5, 0.5, 1000, 2000);
    const Calibration::LineMap horizontal = oneLine(1500, h);
    // Pairs the fixed horizontal line with one vertical line under the same key, without corner
    // transforms or time tolerance, so each case varies only the line, the distance bound or the
    // earlier pairs.
    const auto search = [&](const Line& v, double maxDistance, const Calibration::CorrespondenceMap& previous = {}) {
        return Peer::determineCorrespondences(previous, horizontal, oneLine(1500, v), maxDistance, nullptr, 0.0);
    };
    const Line near = segment(V3(2.005, 0.1, 0), V3(0, 0, 1), -0.5, 0.5, 1200, 1300);
    const Line far = segment(V3(2.02, 0.1, 0), V3(0, 0, 1), -0.5, 0.5, 1200, 1300);
    // The gaps are 5 mm and 20 mm against a bound of 10 mm.
    EXPECT_EQ(Peer::count(search(near, 0.01)), 1u);
    EXPECT_EQ(Peer::count(search(far, 0.01)), 0u);
    // A pair found before stays.
    const Calibration::CorrespondenceMap first = search(far, 0.05);
    ASSERT_EQ(Peer::count(first), 1u);
    // The bound has dropped from 5 cm to 1 cm and the pair is still 2 cm apart, so it can only
    // come from the earlier map.
    EXPECT_EQ(Peer::count(search(far, 0.01, first)), 1u);
    // Time spans must overlap (widened by the tolerance).
    const Line early = segment(V3(2.005, 0.1, 0), V3(0, 0, 1), -0.5, 0.5, 100, 900);
    // The span 100 to 900 ends before 1000, where the horizontal line starts. The tolerance of 200
    // ticks below stretches it to 1100, and the two overlap.
    EXPECT_EQ(Peer::count(search(early, 0.01)), 0u);
    EXPECT_EQ(
        Peer::count(Peer::determineCorrespondences({}, horizontal, oneLine(1500, early), 0.01, nullptr, 200.0 / 1e7)),
        1u);
    // The closest points must lie inside both segments.
    const Line beside = segment(V3(2.005, 0.7, 0), V3(0, 0, 1), -0.5, 0.5, 1200, 1300);
    // The distance of 5 mm would do, but the crossing at y = 0.7 lies beyond the segment's end at
    // 0.5.
    EXPECT_EQ(Peer::count(search(beside, 0.01)), 0u);
    // A distance bound of 2 still pairs only lines within 1.0.
    const Line metre = segment(V3(3.5, 0.1, 0), V3(0, 0, 1), -0.5, 0.5, 1200, 1300);
    // The lines are 1.5 m apart, below the requested 2 m but above the fixed limit of 1.0.
    EXPECT_EQ(Peer::count(search(metre, 2.0)), 0u);
}

TEST(CorrespondenceSearch, CornersMustKeepTheCrossingInsideBothSegments) {
    const Line h = segment(V3(2, 0, 0), V3(0, 1, 0), -0.5, 0.5, 1000, 2000);
    const Calibration::LineMap horizontal = oneLine(1500, h);
    Calibration::TrafoEulerAndTrans zero, range;
    range.translation = V3(0.0, 0.05, 0.0);
    // Builds the transforms at the extremes of the range around zero. Only y has a width here, so
    // they differ by a shift of 5 cm either way.
    const std::vector<TrafoT<double>> corners = Peer::getMinMaxTrafos(zero, range);
    // A vertical line 1 cm inside the segment's end: a corner moving the segment by 5 cm
    // along y pushes the crossing past the other end of the moved segment.
    const Line edge = segment(V3(2.0, 0.49, 0), V3(0, 0, 1), -0.5, 0.5, 1200, 1300);
    EXPECT_EQ(Peer::count(Peer::determineCorrespondences({}, horizontal, oneLine(1500, edge), 0.01, nullptr, 0.0)), 1u);
    // Relative to the moved segment the crossing goes from 0.49 to 0.54 at one corner, past its
    // end at 0.5. One failing corner is enough to refuse the pair.
    EXPECT_EQ(Peer::count(Peer::determineCorrespondences({}, horizontal, oneLine(1500, edge), 0.01, &corners, 0.0)),
              0u);
    const Line middle = segment(V3(2.0, 0.1, 0), V3(0, 0, 1), -0.5, 0.5, 1200, 1300);
    // At y = 0.1 the same shift reaches 0.15 at most, well inside the segment, so every corner
    // agrees.
    EXPECT_EQ(Peer::count(Peer::determineCorrespondences({}, horizontal, oneLine(1500, middle), 0.01, &corners, 0.0)),
              1u);
    // A line behind the line LIDAR projects mirrored: never paired under corners.
    const Line behind = segment(V3(-2.0, 0.1, 0), V3(0, 0, 1), -0.5, 0.5, 1200, 1300);
    const Line hBehind = segment(V3(-2, 0, 0), V3(0, 1, 0), -0.5, 0.5, 1000, 2000);
    // No corners are given here, so the two lines that cross at x = -2 pair up by distance and
    // time alone.
    EXPECT_EQ(Peer::count(Peer::determineCorrespondences({}, oneLine(1500, hBehind), oneLine(1500, behind), 0.01,
                                                         nullptr, 0.0)),
              1u);
}

TEST(CorrespondenceSearch, CountFlattenAndParallelEqualsSerial) {
    // An identity truth leaves both lines of a pair in one frame, so they already meet and the
    // search needs no transform.
    const Pairs pairs = makePairs(80, 0.0, 7, TrafoT<double>());
    Calibration::LineMap horizontal, vertical;
    for (const auto& [key, inner] : pairs.map) {
        horizontal[key] = inner.begin()->second.horizontalLine;
        vertical[key + 1] = inner.begin()->second.verticalLine;
    }
    EXPECT_EQ(Peer::count({}), 0u);
    const auto many = Peer::determineCorrespondences({}, horizontal, vertical, 0.05, nullptr, 0.0);
    // Limits TBB to one thread from here to the end of the test, so the parallel search has to be
    // done before this line.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    const auto one = Peer::determineCorrespondences({}, horizontal, vertical, 0.05, nullptr, 0.0);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the size of
    // the first.
    ASSERT_EQ(Peer::count(many), Peer::count(one));
    EXPECT_GE(Peer::count(many), 80u);
    const auto a = Peer::flatten(many), b = Peer::flatten(one);
    // Compared position by position, so threads may change neither which pairs are found nor their
    // order.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i]->verticalLine.origin, b[i]->verticalLine.origin);
    // Flattened in key order, smallest horizontal key first.
    EXPECT_EQ(a.front()->horizontalLine.info.startTime,
              many.begin()->second.begin()->second.horizontalLine.info.startTime);
    // With no vertical line before the window, the search starts at the first one.
    const Line h = segment(V3(2, 0, 0), V3(0, 1, 0), -0.5, 0.5, 1000, 2000);
    const Line v = segment(V3(2.0, 0.1, 0), V3(0, 0, 1), -0.5, 0.5, 1200, 1300);
    // The vertical key 1600 lies after the horizontal key 1500, so stepping back to an earlier
    // vertical line finds none, and the search must still reach this one.
    EXPECT_EQ(Peer::count(Peer::determineCorrespondences({}, oneLine(1500, h), oneLine(1600, v), 0.01, nullptr, 0.0)),
              1u);
}

}  // namespace

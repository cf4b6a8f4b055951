/*
 * Turns analytic motions into synthetic IMU scans, hands these to ImuConstraints and checks the
 * samples it keeps, the terms it adds to a BundlingProblem, its errors and the size of the
 * residuals. A Motion drives both sides: imuScan samples it, and where residuals are tested
 * makeTrajectoryData places the nodes on the same pose function. Expected term lists are written
 * in seconds, converted to ticks by at and compared with what timesOf reads back, order included.
 * A problem takes the terms of one call only, so the table-driven tests build a new problem per
 * case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "BundlerTestSupport.h"
#include "CostFunctionTestSupport.h"
#include "TestScan.h"
#include "TestSupport.h"
#include "ambula/bundler/ImuConstraints.h"

using namespace Ux::Ambula;
using ambula_test::largestResidual;
using ambula_test::ticks;

namespace {

// Used both for the force in the synthetic samples and for the gravity given to the constraints.
// The residuals at the true trajectory vanish only while the two agree.
constexpr double kGravity = 9.81;

// The three functions must describe one and the same motion: acceleration is the second time
// derivative of the pose's translation, and angularVelocity belongs to its rotation. Nothing
// checks this, and a mismatch shows up as residuals that do not vanish.
struct Motion {
    std::function<TrafoT<double>(double)> pose;              // platform pose at t
    std::function<Eigen::Vector3d(double)> acceleration;     // world acceleration at t
    std::function<Eigen::Vector3d(double)> angularVelocity;  // in the platform frame
};

// An IMU on the platform frame sampled every `step` seconds over [start, stop]: each sample
// holds the rate and the specific force R^T (a + g z) at the middle of its hold.
ambula_test::TestScan imuScan(const Motion& motion, double start, double stop, double step) {
    ambula_test::TestScan scan;
    // Rounds instead of truncating, because a quotient such as 6.5 / 0.01 may come out slightly
    // below the whole number and would then lose a step.
    const int n = static_cast<int>(std::lround((stop - start) / step));
    // The bound is inclusive, so there is also a sample at stop: 0 to 11 s in steps of 0.25 s
    // gives n = 44 and 45 samples.
    for (int i = 0; i <= n; ++i) {
        const double t = start + i * step;
        // For the last sample this lies half a step beyond stop, so the motion must be defined
        // there too.
        const double mid = t + step / 2.0;
        // The conjugate of a unit quaternion is its inverse and takes the world vector into
        // platform axes. At rest and without tilt the result is (0, 0, 9.81), the upward support
        // force.
        const Eigen::Vector3d force =
            motion.pose(mid).rotation.conjugate() * (motion.acceleration(mid) + Eigen::Vector3d(0, 0, kGravity));
        scan.addImu(t, motion.angularVelocity(mid), force);
    }
    return scan;
}

// The axis is horizontal and not along x or y, so gravity has a part along each platform axis and
// a mixed-up frame cannot go unnoticed.
const Eigen::Quaterniond kTilt(Eigen::AngleAxisd(0.05, Eigen::Vector3d(1, 2, 0).normalized()));

// Accelerating along x at 0.4 m/s^2, moving along y and up, tilted, turning at `rate` about world z.
Motion accelerating(double rate) {
    // The second derivative of 0.2 t^2 is the 0.4 returned below, and the linear y and z add
    // nothing. The turn stands to the left of kTilt and leaves the z axis as it is, so kTilt alone
    // brings the world rate (0, 0, rate) into the platform frame.
    return {[rate](double t) {
                return TrafoT<double>(Eigen::Vector3d(0.2 * t * t, 0.5 * t, 0.1 * t),
                                      Eigen::Quaterniond(Eigen::AngleAxisd(rate * t, Eigen::Vector3d::UnitZ())) * kTilt,
                                      true);
            },
            [](double) { return Eigen::Vector3d(0.4, 0, 0); },
            [rate](double) { return kTilt.conjugate() * Eigen::Vector3d(0, 0, rate); }};
}

Motion standingStill() {
    return {[](double) { return TrafoT<double>(Eigen::Vector3d(3, 1, 0.5), kTilt, true); },
            [](double) { return Eigen::Vector3d::Zero(); }, [](double) { return Eigen::Vector3d::Zero(); }};
}

// In order: the weight of the velocity terms, the weight of the rotation terms and gravity. A
// weight of zero drops its kind of term altogether.
const ImuConstraints::Param kParam{2.0, 3.0, kGravity};

// A term's node times, for comparing the term lists.
std::vector<std::vector<long long>> timesOf(const std::vector<const BundlerCostFunction*>& terms) {
    // Each inner list ascends because it comes from a set, while the outer list keeps the order in
    // which the terms were returned.
    std::vector<std::vector<long long>> result;
    for (const BundlerCostFunction* term : terms) {
        const std::set<long long> times = term->getTimes();
        result.emplace_back(times.begin(), times.end());
    }
    return result;
}

// The seconds must be given in ascending order, since the lists from timesOf are sorted.
std::vector<long long> at(std::initializer_list<double> seconds) {
    std::vector<long long> result;
    for (double s : seconds) result.push_back(ticks(s));
    return result;
}

}  // namespace

TEST(ImuConstraints, EveryScanMustHoldExactlyOneImuStream) {
    ambula_test::TestScan none;  // no sensor data at all
    ambula_test::TestScan two;
    // The last argument names the stream: equal times under two names make two streams, not two
    // samples of one.
    two.addImu(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), "imu");
    two.addImu(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), "imu2");
    ambula_test::TestScan noImu;
    // An existing but empty container must be counted like a scan without any container.
    noImu.sensorData = std::make_shared<SensorData>();
    struct Case {
        const IMobileScanData* scan;
        const char* message;
    };
    for (const Case& c :
         {Case{&none, "Expecting one imu sensor, got: 0"}, Case{&two, "Expecting one imu sensor, got: 2"},
          Case{&noImu, "Expecting one imu sensor, got: 0"}, Case{nullptr, "Expecting one imu sensor, got: 0"}}) {
        // The constructor itself does the counting, so no problem is needed to provoke the error.
        // A null scan counts as zero sensors.
        const auto error = ambula_test::captureInternalError([&] { ImuConstraints({c.scan}, kParam); });
        EXPECT_EQ(ambula_test::utf8(error.getDesc()), c.message);
        EXPECT_EQ(ambula_test::utf8(error.getFunction()), "Ux::Ambula::ImuConstraints::ImuConstraints");
        EXPECT_EQ(ambula_test::utf8(error.getFile()), "ImuConstraints");
    }
}

TEST(ImuConstraints, OverlappingScansKeepTheSampleOfTheEarlierScan) {
    ambula_test::TestScan first, second;
    first.addImu(1.0, Eigen::Vector3d(1, 0, 0), Eigen::Vector3d::Zero());
    first.addImu(2.0, Eigen::Vector3d(2, 0, 0), Eigen::Vector3d::Zero());
    // Same time as the last sample of the first scan but with the opposite sign, so the value
    // tells which one was kept. The differing stream name does not keep the two apart.
    second.addImu(2.0, Eigen::Vector3d(-2, 0, 0), Eigen::Vector3d::Zero(), "other name");
    second.addImu(3.0, Eigen::Vector3d(3, 0, 0), Eigen::Vector3d::Zero(), "other name");
    const ImuConstraints constraints({&first, &second}, kParam);
    const ImuConstraints::ImuSamples& samples = constraints.getImuData();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples.at(ticks(2.0))->getAngularVelocity().x, 2.0);
    EXPECT_EQ(samples.at(ticks(3.0))->getAngularVelocity().x, 3.0);
    // The map's values are shared pointers and compare by address, so a copy that cloned the
    // samples would fail here.
    EXPECT_EQ(ImuConstraints(constraints).getImuData(), samples);  // copies share the samples
}

TEST(ImuConstraints, TermsPerNodeTriple) {
    // Nodes every second from 0 to 10 s; a stop from 2 to 4 s becomes the anchor node 3 s.
    const TrajectoryData data = ambula_test::makeTrajectoryData(0.0, 10.0, 1.0);
    // Samples reach past the last node, so no triple drops out for lack of data and only stops and
    // weights shape the lists.
    const ambula_test::TestScan scan = imuScan(standingStill(), 0.0, 11.0, 0.25);
    struct Case {
        const char* what;
        AnchorSections stops;
        ImuConstraints::Param param;
        // In the order of creation: triple by triple, velocity before rotation. A velocity term
        // spans three nodes and a rotation term the first two, so eleven nodes give nine triples
        // and 18 terms, with no rotation term for 9 and 10 s.
        std::vector<std::vector<long long>> terms;
    };
    // With the stop the nodes are 0, 1, 3 and 5 to 10 s. The triples (0, 1, 3) and (1, 3, 5) give
    // nothing; (3, 5, 6) gives a velocity term over the stop's own times 2, 3 and 4 s but no
    // rotation term.
    const std::vector<Case> cases = {
        {"plain triples: a velocity and a rotation term each",
         {},
         kParam,
         {at({0, 1, 2}), at({0, 1}), at({1, 2, 3}), at({1, 2}), at({2, 3, 4}), at({2, 3}), at({3, 4, 5}), at({3, 4}),
          at({4, 5, 6}), at({4, 5}), at({5, 6, 7}), at({5, 6}), at({6, 7, 8}), at({6, 7}), at({7, 8, 9}), at({7, 8}),
          at({8, 9, 10}), at({8, 9})}},
        {"an anchor node: skipped as third and second time, its section when first",
         ambula_test::makeAnchors({{2.0, 4.0}}),
         kParam,
         {at({2, 3, 4}), at({5, 6, 7}), at({5, 6}), at({6, 7, 8}), at({6, 7}), at({7, 8, 9}), at({7, 8}),
          at({8, 9, 10}), at({8, 9})}},
        {"velocity weight only",
         {},
         {2.0, 0.0, kGravity},
         {at({0, 1, 2}), at({1, 2, 3}), at({2, 3, 4}), at({3, 4, 5}), at({4, 5, 6}), at({5, 6, 7}), at({6, 7, 8}),
          at({7, 8, 9}), at({8, 9, 10})}},
        {"rotation weight only",
         ambula_test::makeAnchors({{2.0, 4.0}}),
         {0.0, 3.0, kGravity},
         {at({5, 6}), at({6, 7}), at({7, 8}), at({8, 9})}},
        {"zero weights", {}, {0.0, 0.0, 7.5}, {}},
    };
    for (const Case& c : cases) {
        BundlingProblem problem(data, c.stops, 1.0, 1.0);
        const std::size_t before = problem.getCostFunctions().size();
        const std::vector<const BundlerCostFunction*> terms = ImuConstraints({&scan}, c.param).addToBundler(problem);
        EXPECT_EQ(timesOf(terms), c.terms) << c.what;
        // Gravity becomes a device parameter even when both weights are zero and no term is added.
        EXPECT_EQ(problem.getVariables().deviceParameters.at(Device::Hokuyo), std::vector<double>{c.param.gravity})
            << c.what;
        const std::vector<const BundlerCostFunction*> all = problem.getCostFunctions();
        // The returned pointers are the very terms the problem appended at its end, in the same
        // order.
        EXPECT_EQ(std::vector<const BundlerCostFunction*>(all.begin() + long(before), all.end()), terms) << c.what;
        for (const BundlerCostFunction* term : terms) {
            EXPECT_EQ(term->getDevice(), Device::Hokuyo);
            EXPECT_EQ(term->getLossFunction(), nullptr);
        }
    }
}

TEST(ImuConstraints, TriplesWithoutSamplesAtOrAfterTheirTimesAreSkipped) {
    // Samples from 2.5 s to 7.2 s: triples need one at or after their first and last time.
    const ambula_test::TestScan scan = imuScan(standingStill(), 2.5, 7.2, 0.1);
    BundlingProblem problem(ambula_test::makeTrajectoryData(0.0, 10.0, 1.0), AnchorSections(), 1.0, 1.0);
    const ImuConstraints::Param velocityOnly{1.0, 0.0, kGravity};
    // The triple (0, 1, 2) stays because the sample at 2.5 s comes after both its ends. The triple
    // (5, 6, 7) still finds samples after 7 s, but (6, 7, 8) has none at or after 8 s.
    EXPECT_EQ(timesOf(ImuConstraints({&scan}, velocityOnly).addToBundler(problem)),
              (std::vector<std::vector<long long>>{at({0, 1, 2}), at({1, 2, 3}), at({2, 3, 4}), at({3, 4, 5}),
                                                   at({4, 5, 6}), at({5, 6, 7})}));
}

TEST(ImuConstraints, FailuresLeaveTheProblemUnchanged) {
    const TrajectoryData data = ambula_test::makeTrajectoryData(0.0, 10.0, 1.0);
    const ambula_test::TestScan scan = imuScan(standingStill(), 0.0, 11.0, 0.25);
    const ImuConstraints constraints({&scan}, kParam);

    // Two stops whose anchor nodes 3 s and 6 s are neighbours.
    BundlingProblem twoStops(data, ambula_test::makeAnchors({{2.0, 4.0}, {5.0, 7.0}}), 1.0, 1.0);
    const std::size_t before = twoStops.getCostFunctions().size();
    const auto error = ambula_test::captureInternalError([&] { constraints.addToBundler(twoStops); });
    EXPECT_EQ(ambula_test::utf8(error.getDesc()), "Only one representing anchor node should be present");
    EXPECT_EQ(ambula_test::utf8(error.getFunction()), "Ux::Ambula::ImuConstraints::addToBundler");
    EXPECT_EQ(ambula_test::utf8(error.getFile()), "ImuConstraints");
    EXPECT_EQ(twoStops.getCostFunctions().size(), before);
    // The failed call must not leave the gravity parameter behind either, or a later call on this
    // problem would be refused as a repetition.
    EXPECT_TRUE(twoStops.getVariables().deviceParameters.empty());

    // A second call on the same problem: the device parameter is there already.
    BundlingProblem problem(data, AnchorSections(), 1.0, 1.0);
    constraints.addToBundler(problem);
    const std::size_t filled = problem.getCostFunctions().size();
    // The refusal has to come before any term is appended; otherwise the IMU terms would count
    // twice.
    EXPECT_INTERNAL_ERROR(constraints.addToBundler(problem), "Parameters already added. Device: 0");
    EXPECT_EQ(problem.getCostFunctions().size(), filled);
}

TEST(ImuConstraints, ResidualsVanishAtTheTrueTrajectory) {
    // Without turning, the held samples integrate exactly and the positions are quadratic in
    // time, so the terms are zero up to rounding; turning at 0.3 rad/s, the hold of 10 ms
    // leaves a small discretisation error.
    struct Case {
        const char* what;
        Motion motion;
        AnchorSections stops;
        double tolerance;
    };
    const std::vector<Case> cases = {
        {"accelerating", accelerating(0.0), {}, 1e-9},
        {"standing still with a stop", standingStill(), ambula_test::makeAnchors({{2.0, 4.0}}), 1e-9},
        {"accelerating and turning", accelerating(0.3), {}, 1e-3},
    };
    for (const Case& c : cases) {
        const ambula_test::TestScan scan = imuScan(c.motion, 0.0, 6.5, 0.01);
        // The nodes take their poses from the motion that produced the samples, so the start
        // values already are the solution and no solve is needed.
        BundlingProblem problem(ambula_test::makeTrajectoryData(0.0, 6.0, 0.5, c.motion.pose), c.stops, 0.5, 1.0);
        const std::vector<const BundlerCostFunction*> terms = ImuConstraints({&scan}, kParam).addToBundler(problem);
        ASSERT_FALSE(terms.empty()) << c.what;
        // A copy, so the node moved below does not change the problem.
        BundlerVariables variables = problem.getVariables();
        EXPECT_LT(largestResidual(terms, variables), c.tolerance) << c.what;

        // A node moved by 5 cm shows in the terms.
        variables.nodes.at(ticks(4.5)).translation.x() += 0.05;
        EXPECT_GT(largestResidual(terms, variables), 0.05) << c.what;
    }
}

/*
 * Checks how gravity measurements become cost terms of a bundling problem with one stop, from 2 to
 * 4 s. Measurements come from scans and from a separate map; addToBundler appends a term for each
 * to the problem, returns those terms and, if there is at least one, clears the problem's request
 * to level with planes. A term looks up its variables later, from the BundlerVariables it is
 * handed, so it can count as a term and still have nothing to act on.
 */
#include <gtest/gtest.h>

#include "BundlerTestSupport.h"
#include "TestScan.h"
#include "TestSupport.h"
#include "ambula/bundler/AnchorSectionGravityAlignment.h"

using namespace Ux::Ambula;
using ambula_test::ticks;

namespace {

struct TermKey {
    Device device;
    long long time;
    friend bool operator==(const TermKey& a, const TermKey& b) { return a.device == b.device && a.time == b.time; }
};

std::vector<TermKey> keys(const std::vector<const BundlerCostFunction*>& terms) {
    std::vector<TermKey> result;
    // Takes the smallest time of the term's set, so a term passed in here has to carry at least
    // one.
    for (const BundlerCostFunction* term : terms) result.push_back({term->getDevice(), *term->getTimes().begin()});
    return result;
}

BundlingProblem stopProblem() {
    return BundlingProblem(ambula_test::makeTrajectoryData(0.0, 10.0, 1.0), ambula_test::makeAnchors({{2.0, 4.0}}), 1.0,
                           1.0);
}

}  // namespace

TEST(AnchorSectionGravityAlignment, NothingToAddLeavesTheLevellingFlagSet) {
    BundlingProblem problem = stopProblem();
    const std::size_t before = problem.getCostFunctions().size();
    ambula_test::TestScan empty;
    // A scan without gravity and a null scan pointer are both accepted and yield no term.
    const AnchorSectionGravityAlignment alignment(1.0, {&empty, nullptr}, {});
    EXPECT_TRUE(alignment.addToBundler(problem).empty());
    EXPECT_EQ(problem.getCostFunctions().size(), before);
    EXPECT_TRUE(problem.levellingWithPlanesRequired());
}

TEST(AnchorSectionGravityAlignment, TermsFollowScansThenTheMapDeviceByDeviceAndTimeByTime) {
    ambula_test::TestScan scan;
    // Quibo is filled before Hokuyo and time 5 before time 3, yet the scan's terms come out
    // sorted. Quibo at time 1 still comes last, because sorting does not reach across from the
    // scan to the map.
    scan.gravity[Device::Quibo][5] = Eigen::Vector3d(0, 0, 9.8);
    scan.gravity[Device::Quibo][3] = Eigen::Vector3d(0, 0.1, 9.8);
    scan.gravity[Device::Hokuyo][7] = Eigen::Vector3d(0, 0, 1);
    const AnchorSectionGravityAlignment alignment(2.5, {&scan}, {{Device::Quibo, {{1, Eigen::Vector3d(0, 0, 1)}}}});

    BundlingProblem problem = stopProblem();
    const std::size_t before = problem.getCostFunctions().size();
    const std::vector<const BundlerCostFunction*> terms = alignment.addToBundler(problem);
    EXPECT_EQ(keys(terms),
              (std::vector<TermKey>{{Device::Hokuyo, 7}, {Device::Quibo, 3}, {Device::Quibo, 5}, {Device::Quibo, 1}}));
    const std::vector<const BundlerCostFunction*> all = problem.getCostFunctions();
    // The returned pointers are the tail of the problem's own list, in the same order.
    EXPECT_EQ(std::vector<const BundlerCostFunction*>(all.begin() + long(before), all.end()), terms);
    for (const BundlerCostFunction* term : terms) {
        EXPECT_EQ(term->getTargetType(), TargetType::None);
        EXPECT_EQ(term->getLossFunction(), nullptr);
    }
    EXPECT_FALSE(problem.levellingWithPlanesRequired());

    // The same measurement in scan and map yields two terms; a copy adds the same.
    const AnchorSectionGravityAlignment copy(AnchorSectionGravityAlignment(1.0, {&scan}, scan.gravity));
    BundlingProblem other = stopProblem();
    // Three measurements from the scan plus the same three from the map make 6; duplicates are not
    // merged.
    EXPECT_EQ(copy.addToBundler(other).size(), 6u);
}

TEST(AnchorSectionGravityAlignment, AMeasurementOutsideEveryStopStillCountsButAddsNoResidual) {
    BundlingProblem problem = stopProblem();
    // 8 s lies after the stop has ended at 4 s. The flag follows from the term being there, not
    // from its having variables.
    const AnchorSectionGravityAlignment alignment(1.0, {},
                                                  {{Device::Hokuyo, {{ticks(8.0), Eigen::Vector3d(0, 0, 1)}}}});
    const std::vector<const BundlerCostFunction*> terms = alignment.addToBundler(problem);
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_FALSE(problem.levellingWithPlanesRequired());
    BundlerVariables variables = problem.getVariables();
    EXPECT_TRUE(terms[0]->getVariables(variables).empty());
}

TEST(AnchorSectionGravityAlignment, ALevelStopGivesTheAlignedResidual) {
    // Identity device and gravity transforms; the representing node of the stop is levelled,
    // so a measured (0, 0, 9.81) is vertical: the residual is weight * acos(1 - 1e-8).
    const TrajectoryData data = ambula_test::makeTrajectoryData(0.0, 10.0, 1.0, [](double s) {
        // The pose only yaws, by 0.3 rad at 3 s, which leaves the z axis vertical.
        return TrafoT<double>(Eigen::Vector3d(s, 0, 0),
                              Eigen::Quaterniond(Eigen::AngleAxisd(0.1 * s, Eigen::Vector3d::UnitZ())), true);
    });
    BundlingProblem problem(data, ambula_test::makeAnchors({{2.0, 4.0}}), 1.0, 1.0);
    const AnchorSectionGravityAlignment alignment(3.0, {},
                                                  {{Device::Hokuyo, {{ticks(3.0), Eigen::Vector3d(0, 0, 9.81)}}}});
    const std::vector<const BundlerCostFunction*> terms = alignment.addToBundler(problem);
    ASSERT_EQ(terms.size(), 1u);
    BundlerVariables variables = problem.getVariables();
    const std::vector<double> residuals = terms[0]->getResiduals(variables, nullptr, nullptr);
    ASSERT_EQ(residuals.size(), 1u);
    // The expected value is about 1.414e-4; with the weight of 3 left in, it would be about
    // 4.243e-4, far outside the tolerance.
    EXPECT_NEAR(residuals[0], std::acos(1.0 - 1e-8), 1e-9);  // unweighted
}

/*
 * Builds bundling problems from synthetic trajectories and checks what the constructor generates,
 * what the add methods accept, and how times map to nodes and terms. The trajectory's node grid
 * and the stops decide the nodes, and the generated terms are then told apart only by how many
 * times they refer to. Targets and device data are added afterwards, so the order of calls matters
 * there: ids and duplicate errors depend on what was added before.
 */
#include <gtest/gtest.h>

#include <limits>

#include "BundlerTestSupport.h"
#include "FrameworkSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/foundation/Time.h"

using namespace Ux::Ambula;
using ambula_test::ticks;

namespace {

// The node times of the 2D pin terms of a problem.
std::vector<long long> pinnedTimes(const BundlingProblem& problem) {
    std::vector<long long> times;
    // A term with exactly one time counts as a pin, so this holds only while the problem contains
    // no other single-time terms.
    for (const BundlerCostFunction* term : problem.getCostFunctions())
        if (term->getTimes().size() == 1) times.push_back(*term->getTimes().begin());
    return times;
}

std::size_t deltaPoseTerms(const BundlingProblem& problem) {
    std::size_t n = 0;
    // The comparison adds 1 for a term that links two times and 0 otherwise.
    for (const BundlerCostFunction* term : problem.getCostFunctions()) n += term->getTimes().size() == 2;
    return n;
}

PlaneTarget planeTarget(int id, const Eigen::Vector3d& normal, const Eigen::Vector3d& position) {
    PlaneTarget target(normal, position);
    target.setId(id);
    return target;
}

}  // namespace

TEST(BundlingProblem, WithoutStopsEveryNodePairGetsADeltaPoseTermAndNoPins) {
    const BundlingProblem problem(ambula_test::makeTrajectoryData(0.0, 10.0, 1.0), AnchorSections(), 1.0, 1.0);
    // Nodes at 0, 1, ..., 10 s are 11 nodes and so 10 neighbouring pairs.
    EXPECT_EQ(deltaPoseTerms(problem), 10u);
    EXPECT_TRUE(pinnedTimes(problem).empty());
    EXPECT_TRUE(problem.levellingWithPlanesRequired());
    EXPECT_TRUE(problem.getLevellingPlanes().empty());
}

TEST(BundlingProblem, PinsAreSpacedGreedilyAfterTheStop) {
    ambula_test::ScopedAmbulaOptions options;
    // Nodes every 0.5 s from 0 to 10 s; a stop from 1 s to 2 s (representing node 1.5 s).
    const TrajectoryData data = ambula_test::makeTrajectoryData(0.0, 10.0, 0.5);
    const AnchorSections stop = ambula_test::makeAnchors({{1.0, 2.0}});
    // Both signs must give the same pins, so the magnitude sets the spacing. After the stop's end
    // at 2 s, node 3.0 is exactly 1 s away and is refused, so 3.5 is pinned and becomes the next
    // reference. The same step leads to 5.0, 6.5 and 8.0, while 9.5 is too close to the last node
    // at 10.
    for (double interval : {1.0, -1.0}) {
        const BundlingProblem problem(data, stop, 0.5, interval);
        // References: 1, 1.5, 2 and the last node 10; pins must lie more than 1 s from them.
        EXPECT_EQ(pinnedTimes(problem), (std::vector<long long>{ticks(3.5), ticks(5.0), ticks(6.5), ticks(8.0)}))
            << interval;
        // No delta-pose term touches the representing node.
        for (const BundlerCostFunction* term : problem.getCostFunctions())
            EXPECT_EQ(term->getTimes().count(ticks(1.5)), 0u);
    }
    // With a spacing of 2 s, node 4.0 is exactly 2 s from the stop's end, so 4.5 is the first pin
    // and 7.0 the next. Node 9.5 fails because of the last node.
    const BundlingProblem wide(data, stop, 0.5, -2.0);
    EXPECT_EQ(pinnedTimes(wide), (std::vector<long long>{ticks(4.5), ticks(7.0)}));
}

TEST(BundlingProblem, DevicesPlanesAndSpheres) {
    BundlingProblem problem(ambula_test::makeTrajectoryData(0.0, 3.0, 1.0), AnchorSections(), 1.0, 1.0);
    // The constructor has already entered a transformation for this device, so the add below is a
    // duplicate that must throw and leave this value in place.
    const TrafoT<double> first = problem.getDeviceTrafos().at(Device::Quibo);
    const auto error =
        ambula_test::captureInternalError([&] { problem.addDeviceTrafo(Device::Quibo, TrafoT<double>()); });
    EXPECT_EQ(error.getDesc().toUtf8(), "Trafo already added. Device: 1");
    EXPECT_EQ(error.getFunction().toUtf8(), "Ux::Ambula::BundlingProblem::addDeviceTrafo");
    EXPECT_EQ(error.getFile().toUtf8(), "BundlingProblem");
    EXPECT_TRUE(ambula_test::samePose(problem.getDeviceTrafos().at(Device::Quibo), first));

    problem.addDeviceParameters(Device::Hokuyo, {9.81});
    EXPECT_INTERNAL_ERROR(problem.addDeviceParameters(Device::Hokuyo, {1.0}), "Parameters already added. Device: 0");
    EXPECT_EQ(problem.getVariables().deviceParameters.at(Device::Hokuyo), std::vector<double>{9.81});

    // The target's own id 42 is ignored and the first free id, 0, is returned. The stored vector
    // is the unit normal followed by its dot product with the position: (0, 0, 2) becomes (0, 0,
    // 1), and the distance is 3.
    EXPECT_EQ(problem.addNewPlane(planeTarget(42, Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(0, 0, 3))), 0);
    EXPECT_EQ(problem.getVariables().planes.at(0), Eigen::Vector4d(0, 0, 1, 3));
    // Unlike addNewPlane, this keeps the target's id. The next new plane therefore gets 8, one
    // past the largest id in use.
    problem.addPlaneVariable(planeTarget(7, Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(2, 5, 5)));
    EXPECT_EQ(problem.getVariables().planes.at(7), Eigen::Vector4d(1, 0, 0, 2));
    EXPECT_EQ(problem.addNewPlane(planeTarget(-1, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d::Zero())), 8);
    EXPECT_INTERNAL_ERROR(problem.addPlaneVariable(planeTarget(7, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d::Zero())),
                          "Plane is added twice.");
    // Id 7 is accepted once as a shared plane although an ordinary plane already has it; only the
    // second shared add is a duplicate.
    problem.addSharedPlaneVariable(planeTarget(7, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d::Zero()));
    EXPECT_INTERNAL_ERROR(
        problem.addSharedPlaneVariable(planeTarget(7, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d::Zero())),
        "Plane is added twice.");

    // Sphere ids start at 0 even though plane ids have reached 8, so the two are numbered
    // separately. Only sphere 1 gets a constant radius.
    for (int expected = 0; expected < 3; ++expected)
        EXPECT_EQ(problem.addNewSphere(Eigen::Vector3d(expected, 0, 0), 0.1, expected == 1), expected);
    EXPECT_TRUE(problem.getVariables().spheres.at(1).constantRadius);
    EXPECT_FALSE(problem.getVariables().spheres.at(2).constantRadius);

    problem.setLevellingPlanes({7});
    EXPECT_EQ(problem.getLevellingPlanes(), std::set<int>{7});
    problem.setLevellingInfoAvailable();
    EXPECT_FALSE(problem.levellingWithPlanesRequired());
}

TEST(BundlingProblem, TimeQueries) {
    const BundlingProblem problem(ambula_test::makeTrajectoryData(0.0, 10.0, 1.0),
                                  ambula_test::makeAnchors({{6.2, 8.6}}), 1.0, 1.0);
    // The window's lower node lies strictly before the time and its upper node may equal it. Time
    // 0 has no earlier node and so no window, whereas 10 gives 9 to 10.
    EXPECT_EQ(problem.getInterpolationWindow(0), TimeWindow(Ux::Ambula::kNoTime, Ux::Ambula::kNoTime));
    EXPECT_EQ(problem.getInterpolationWindow(ticks(3.5)), TimeWindow(ticks(3), ticks(4)));
    EXPECT_EQ(problem.getInterpolationWindow(ticks(10)), TimeWindow(ticks(9), ticks(10)));
    EXPECT_EQ(problem.getInterpolationWindow(ticks(10.5)), TimeWindow(Ux::Ambula::kNoTime, Ux::Ambula::kNoTime));

    // The stop's node stands at its middle, (6.2 + 8.6) / 2 = 7.4 s.
    const long long representing = ticks(7.4);
    EXPECT_EQ(problem.getAnchorSection(representing), TimeWindow(ticks(6.2), ticks(8.6)));
    // This tests the trajectory's time range, not the existence of a node: 7.0 is contained
    // although its node is gone, as the last check shows.
    EXPECT_TRUE(problem.containsTime(ticks(7.0)));
    EXPECT_TRUE(problem.containsTime(0));
    EXPECT_FALSE(problem.containsTime(ticks(-0.1)));
    EXPECT_FALSE(problem.containsTime(ticks(10.1)));

    const auto nodeTimes = problem.getNodeTimes();
    // The mapped flag is true for a node that represents a stop and false for a moving one.
    EXPECT_TRUE(nodeTimes.at(representing));
    EXPECT_FALSE(nodeTimes.at(ticks(5)));
    EXPECT_EQ(nodeTimes.count(ticks(7)), 0u);
}

TEST(BundlingProblem, TimeToCostFunctionListsATermUnderTheNodesAroundItsTimes) {
    BundlingProblem problem(ambula_test::makeTrajectoryData(0.0, 4.0, 1.0), AnchorSections(), 1.0, 1.0);
    // The problem already has its own delta-pose terms for these pairs, so the checks look up the
    // returned pointer.
    const auto* inner = problem.addCostFunction(CostFunctionCreation::deltaPose(ticks(1), ticks(2), 1.0, nullptr));
    const auto* last = problem.addCostFunction(CostFunctionCreation::deltaPose(ticks(3), ticks(4), 1.0, nullptr));
    const auto map = problem.getTimeToCostFunction();
    // A term is listed from the node of its first time up to one node past its last, so times 1
    // and 2 also reach node 3. The term at 3 and 4 has no node after it and stops at 4.
    for (double s : {1.0, 2.0, 3.0}) EXPECT_EQ(map.at(ticks(s)).count(inner), 1u) << s;
    EXPECT_EQ(map.at(ticks(0)).count(inner), 0u);
    EXPECT_EQ(map.at(ticks(4)).count(inner), 0u);
    EXPECT_EQ(map.at(ticks(3)).count(last), 1u);
    EXPECT_EQ(map.at(ticks(4)).count(last), 1u);
    EXPECT_EQ(map.at(ticks(2)).count(last), 0u);
}

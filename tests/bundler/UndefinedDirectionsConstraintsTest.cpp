/*
 * Checks how direction uncertainties over time become plane constraints on a trajectory. The
 * filter tests call the functions of UndefinedDirections: entries are projected onto a direction,
 * smoothed backward and forward in time, dropped when too small, and given a window that reaches
 * to the neighbouring low entries. The later tests build UndefinedDirectionsConstraints from such
 * a map and call addToBundler, which adds a plane and three terms for a kept direction or leaves
 * the problem unchanged. Map keys are tick counts, mostly written in seconds through ticks().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "BundlerTestSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/UndefinedDirectionsConstraints.h"
#include "bundler/UndefinedDirectionsFilter.h"

using namespace Ux::Ambula;
using ambula_test::ticks;
using DirectionUncertainty = UndefinedDirectionsConstraints::DirectionUncertainty;
using Uncertainties = UndefinedDirectionsConstraints::Uncertainties;
using Param = UndefinedDirectionsConstraints::Param;

namespace {

const Eigen::Vector3d kX = Eigen::Vector3d::UnitX();

// The direction is stored as given, without normalizing, so callers pass unit vectors where the
// length matters.
DirectionUncertainty along(const Eigen::Vector3d& direction, double uncertainty, const char* label = "") {
    return {direction, uncertainty, Kv_1_1::String(label)};
}

// Uncertainties along x at the given seconds.
Uncertainties alongX(std::initializer_list<std::pair<double, double>> entries) {
    Uncertainties map;
    // Assigning through the key means that a time listed twice keeps only its last value.
    for (const auto& [seconds, u] : entries) map[ticks(seconds)] = {along(kX, u)};
    return map;
}

}  // namespace

// Each direction contributes its uncertainty times its dot product with the query, and the
// contributions add as squares. Along x these are 2.0, 0.6 and 0, giving sqrt(4.36); along y only
// 0.8 remains. An empty entry gives 0.
TEST(UndefinedDirectionsFilter, ProjectedUncertaintyIsTheEntrysLengthAlongTheDirection) {
    const std::vector<DirectionUncertainty> entry = {along(kX, 2.0), along(Eigen::Vector3d(0.6, 0.8, 0), 1.0),
                                                     along(Eigen::Vector3d::UnitZ(), 5.0)};
    EXPECT_DOUBLE_EQ(UndefinedDirections::projectedUncertainty(entry, kX), std::sqrt(4.0 + 0.36));
    EXPECT_DOUBLE_EQ(UndefinedDirections::projectedUncertainty(entry, Eigen::Vector3d::UnitY()), 0.8);
    EXPECT_EQ(UndefinedDirections::projectedUncertainty({}, kX), 0.0);
}

// The smaller of the two means is the result, and the backward one leaves out the entry itself. At
// 0 s the forward mean is (3 + 6 * 0.368) / 1.368 = 3.81 and the backward mean is 4, so 3.81 is
// kept. At 1 s the backward mean 3 wins over the forward 5.09. Where no earlier entry is in reach,
// the entry stands in for the backward mean.
TEST(UndefinedDirectionsFilter, LowPassFilterTable) {
    // tau = 1 s: backward mean over [t - 2 s, t), forward over [t, t + 2 s), weights exp(-|dt|).
    const Uncertainties map = alongX({{-3.0, 10.0}, {-1.5, 4.0}, {0.0, 3.0}, {1.0, 6.0}, {2.5, 1.0}});
    const Param param{0.5, 1.0, 1.0, 1.0};
    const double e1 = std::exp(-1.0), e15 = std::exp(-1.5);
    struct Case {
        double time;
        double smoothed;
    };
    for (const Case c : {
             Case{-3.0, (10.0 + 4.0 * e15) / (1.0 + e15)},  // backward: the entry alone
             Case{-1.5, (4.0 + 3.0 * e15) / (1.0 + e15)},   // backward: -3 s alone, 10
             Case{0.0, (3.0 + 6.0 * e1) / (1.0 + e1)},      // backward: -1.5 s alone, 4
             Case{1.0, 3.0},                                // backward: 0 s alone
             Case{2.5, 1.0},                                // forward: the entry alone
         }) {
        const std::vector<DirectionUncertainty> kept =
            UndefinedDirections::lowPassFilter(map, BundlingMode::Standard, param, ticks(c.time));
        // Stops the test before kept[0] is read from an empty result.
        ASSERT_EQ(kept.size(), 1u) << c.time;
        EXPECT_NEAR(kept[0].uncertainty, c.smoothed, 1e-12) << c.time;
        EXPECT_EQ(kept[0].direction, kX);
    }
}

// Smoothing works on the entry's projected uncertainty, not on the number stored with a direction.
// For "b" the first direction adds 2 * 0.6 = 1.2 to its own 1, so the result is sqrt(2.44), about
// 1.56, although no neighbour takes part.
TEST(UndefinedDirectionsFilter, ASingleEntryIsItsOwnMean) {
    const Uncertainties map = {{ticks(4.0), {along(kX, 2.0, "a"), along(Eigen::Vector3d(0.6, 0.8, 0), 1.0, "b")}}};
    const Param param{0.5, 1.0, 2.0, 1.0};
    const auto kept = UndefinedDirections::lowPassFilter(map, BundlingMode::Standard, param, ticks(4.0));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_DOUBLE_EQ(kept[0].uncertainty, std::sqrt(4.0 + 0.36));
    EXPECT_DOUBLE_EQ(kept[1].uncertainty, std::sqrt(1.2 * 1.2 + 1.0));
    EXPECT_EQ(kept[1].label, Kv_1_1::String("b"));
    // With no other entry on either side, the window shrinks to the entry's own time.
    EXPECT_EQ(UndefinedDirections::getInterpolationWindow(map, param, ticks(4.0), kX),
              TimeWindow(ticks(4.0), ticks(4.0)));
}

TEST(UndefinedDirectionsFilter, KeepsOnlyDirectionsLargeEnoughThemselvesAndSmoothed) {
    const Param param{1.0, 1.0, 1.0, 1.0};
    // At 0 s the direction itself is below the minimum, though its neighbours are large.
    const Uncertainties map = alongX({{-0.5, 50.0}, {0.0, 0.9}, {0.5, 50.0}});
    // The smoothed value alone would pass, as the forward mean is about 19.4 and the backward mean
    // 50. Only the entry's own 0.9 rules it out.
    EXPECT_TRUE(UndefinedDirections::lowPassFilter(map, BundlingMode::Standard, param, ticks(0.0)).empty());
    // At 0.5 s it is large, but the small entries around it pull the smaller mean below 1.
    const Uncertainties dip = alongX({{0.0, 0.1}, {0.5, 1.5}, {1.0, 0.1}});
    // Here the backward mean is 0.1 and the forward mean (1.5 + 0.1 * 0.607) / 1.607, about 0.97;
    // the smaller one decides.
    EXPECT_TRUE(UndefinedDirections::lowPassFilter(dip, BundlingMode::Standard, param, ticks(0.5)).empty());
}

TEST(UndefinedDirectionsFilter, ZTranslationModeTakesTheDirectionWithTheLargestZ) {
    // All three have the same uncertainty, so only the directions can decide. The z parts are 0,
    // 0.8 and -0.8, and "down" is not chosen although its z is as large in magnitude.
    const Uncertainties map = {{0,
                                {along(kX, 3.0, "x"), along(Eigen::Vector3d(0, 0.6, 0.8), 3.0, "up"),
                                 along(Eigen::Vector3d(0, 0, -0.8), 3.0, "down")}}};
    const Param param{0.5, 1.0, 1.0, 1.0};
    const auto kept = UndefinedDirections::lowPassFilter(map, BundlingMode::ZTranslation, param, 0);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].label, Kv_1_1::String("up"));
    // Standard mode makes no such choice and keeps all three directions of the same entry.
    EXPECT_EQ(UndefinedDirections::lowPassFilter(map, BundlingMode::Standard, param, 0).size(), 3u);
}

TEST(UndefinedDirectionsFilter, ATimeConstantThatIsNotPositiveSmoothsNothing) {
    const Uncertainties map = alongX({{0.0, 2.0}, {0.5, 8.0}, {1.0, 3.0}});
    // NaN is listed because it compares false with every number, so a test for tau <= 0 would not
    // catch it. A time constant of 1 s would give 2.0 here, the backward mean from the entry at 0
    // s; the untouched 8.0 shows that no mean was taken.
    for (const double tau : {0.0, -1.0, std::nan("")}) {
        const Param param{0.5, 1.0, tau, 1.0};
        const auto kept = UndefinedDirections::lowPassFilter(map, BundlingMode::Standard, param, ticks(0.5));
        ASSERT_EQ(kept.size(), 1u) << tau;
        EXPECT_EQ(kept[0].uncertainty, 8.0) << tau;
    }
}

// The start is the nearest low entry strictly before the time, the end the first low entry at or
// after it. A low entry is therefore its own end but not its own start: 0.8 at 0 s gives the
// window -1 to 0. Where no low entry is found, the window reaches to the first or last entry of
// the map. Low means at most the threshold of 1.
TEST(UndefinedDirectionsFilter, InterpolationWindowTable) {
    const Param param{0.5, 1.0, 1.0, 1.0};
    struct Case {
        const char* what;
        Uncertainties map;
        double time;
        double start, end;
    };
    const std::vector<Case> cases = {
        {"high between two low entries", alongX({{-2, 0.5}, {-1, 2}, {0, 2}, {1, 0.5}, {2, 0.2}}), 0, -2, 1},
        {"the entry itself is low", alongX({{-1, 0.5}, {0, 0.8}, {1, 2}}), 0, -1, 0},
        {"the first entry", alongX({{0, 2}, {1, 2}, {2, 0.3}}), 0, 0, 2},
        {"all earlier and later high", alongX({{-2, 3}, {-1, 3}, {0, 3}, {1, 3}}), 0, -2, 1},
        {"the threshold itself is low", alongX({{-1, 1.0}, {0, 2}, {1, 1.0}}), 0, -1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UndefinedDirections::getInterpolationWindow(c.map, param, ticks(c.time), kX),
                  TimeWindow(ticks(c.start), ticks(c.end)))
            << c.what;
    // Across the direction the same entries are low everywhere.
    EXPECT_EQ(UndefinedDirections::getInterpolationWindow(cases[0].map, param, 0, Eigen::Vector3d::UnitY()),
              TimeWindow(ticks(-1), 0));
}

// The 5 passed here is a raw tick count, not seconds. The functions want an exact key and do not
// fall back to the nearest entry.
TEST(UndefinedDirectionsFilter, TimesMustBeEntries) {
    const Uncertainties map = alongX({{0.0, 2.0}});
    const Param param{0.5, 1.0, 1.0, 1.0};
    const auto filter = ambula_test::captureInternalError(
        [&] { UndefinedDirections::lowPassFilter(map, BundlingMode::Standard, param, 5); });
    EXPECT_EQ(ambula_test::utf8(filter.getDesc()), "Time must be entry in uncertainties.");
    // The error names the function as a member of UndefinedDirectionsConstraints, although the
    // call goes through UndefinedDirections.
    EXPECT_EQ(ambula_test::utf8(filter.getFunction()), "Ux::Ambula::UndefinedDirectionsConstraints::lowPassFilter");
    EXPECT_EQ(ambula_test::utf8(filter.getFile()), "UndefinedDirectionsConstraints");
    const auto window =
        ambula_test::captureInternalError([&] { UndefinedDirections::getInterpolationWindow(map, param, 5, kX); });
    EXPECT_EQ(ambula_test::utf8(window.getDesc()), "Time must be entry in uncertainties.");
    EXPECT_EQ(ambula_test::utf8(window.getFunction()),
              "Ux::Ambula::UndefinedDirectionsConstraints::getInterpolationWindow");
}

// The map has one direction at 0 s and none at 1 s. The Z translation mode refuses it already in
// the constructor, before any problem is touched, while the standard mode accepts the same map.
TEST(UndefinedDirectionsConstraints, ZTranslationModeNeedsADirectionAtEveryTime) {
    const Uncertainties map = {{0, {along(kX, 2.0)}}, {ticks(1.0), {}}};
    const Param param{0.5, 1.0, 1.0, 1.0};
    EXPECT_INTERNAL_ERROR(UndefinedDirectionsConstraints(BundlingMode::ZTranslation, map, param),
                          "It is expected that there are at least three elements as basis vectors present.");
    EXPECT_NO_THROW(UndefinedDirectionsConstraints(BundlingMode::Standard, map, param));
}

TEST(UndefinedDirectionsConstraints, GetUncertaintiesHoldsTheKeptDirectionsSmoothed) {
    // The time constant of 0.5 s makes the windows 1 s long and the weights exp(-|dt| / 0.5). The
    // entry at 1.5 s thus enters the mean at 1 s with weight exp(-1), and 4 s has no neighbour in
    // reach.
    const Param param{1.0, 1.0, 0.5, 1.0};
    Uncertainties map = alongX({{1.0, 3.0}, {1.5, 0.2}, {4.0, 2.0}});
    map[ticks(4.0)].push_back(along(Eigen::Vector3d::UnitY(), 5.0, "y"));
    const UndefinedDirectionsConstraints constraints(BundlingMode::Standard, map, param);
    const Uncertainties kept = constraints.getUncertainties();
    // The entry at 1.5 s is too small, so its time is missing from the result altogether instead
    // of being kept with an empty list.
    ASSERT_EQ(kept.size(), 2u);
    const double e1 = std::exp(-1.0);
    ASSERT_EQ(kept.at(ticks(1.0)).size(), 1u);
    EXPECT_NEAR(kept.at(ticks(1.0))[0].uncertainty, (3.0 + 0.2 * e1) / (1.0 + e1), 1e-12);
    ASSERT_EQ(kept.at(ticks(4.0)).size(), 2u);
    // The second direction at 4 s is perpendicular to x and adds nothing to its projection, so the
    // value stays exactly 2.0.
    EXPECT_EQ(kept.at(ticks(4.0))[0].uncertainty, 2.0);
    EXPECT_EQ(kept.at(ticks(4.0))[1].label, Kv_1_1::String("y"));
}

namespace {

// data must stay declared before problem: members are initialized in declaration order, and the
// problem is built from data.
struct Scene {
    TrajectoryData data = ambula_test::makeTrajectoryData(0.0, 10.0, 0.5);
    BundlingProblem problem{data, AnchorSections(), 0.5, 1.0};
};

// Here the window threshold is 1 and the time constant 0.5 s, so smoothing reaches 1 s to each
// side.
const Param kParam{1.0, 1.0, 0.5, 4.0};

// A direction at 4 s, high from 3 s to 5 s along (1, 1, 0) / sqrt 2.
Uncertainties diagonalAt4() {
    const Eigen::Vector3d d = Eigen::Vector3d(1, 1, 0).normalized();
    Uncertainties map;
    // Only the first element names std::pair; the list's type is deduced from it, and the other
    // braces convert to that type.
    for (const auto& [s, u] : {std::pair{3.0, 0.5}, {3.5, 2.5}, {4.0, 3.0}, {4.5, 2.5}, {5.0, 0.5}})
        map[ticks(s)] = {along(d, u, "diagonal")};
    return map;
}

// Returns 0 for an empty set of terms, so a caller expecting small residuals has to check first
// that there are terms.
double largestResidual(const std::map<const BundlerCostFunction*, UndefinedDirectionsConstraints::CostTerm>& terms,
                       BundlerVariables& variables) {
    double largest = 0.0;
    for (const auto& [term, info] : terms)
        for (double r : term->getResiduals(variables, nullptr, nullptr)) largest = std::max(largest, std::abs(r));
    return largest;
}

}  // namespace

TEST(UndefinedDirectionsConstraints, EachKeptDirectionBecomesAPlaneAndThreeTerms) {
    Scene scene;
    const UndefinedDirectionsConstraints constraints(BundlingMode::Standard, diagonalAt4(), kParam);
    // Counts are compared with this starting value, so cost functions already in the problem do
    // not matter.
    const std::size_t before = scene.problem.getCostFunctions().size();
    const auto terms = constraints.addToBundler(scene.problem, scene.data);

    // Kept at 4 and 4.5 s; at 3.5 s the low entry at 3 s pulls the backward mean down.
    const Uncertainties smoothed = constraints.getUncertainties();
    const std::size_t kept = smoothed.size();
    // At 4 s the backward mean takes 2.5 with weight exp(-1) and 0.5 with weight exp(-2), about
    // 1.96, which is above the minimum of 1. At 4.5 s the forward mean comes to the same 1.96. The
    // entries of 0.5 at 3 and 5 s are too small themselves.
    ASSERT_EQ(kept, 2u);
    EXPECT_EQ(terms.size(), 3 * kept);
    EXPECT_EQ(scene.problem.getCostFunctions().size(), before + 3 * kept);
    EXPECT_EQ(scene.problem.getVariables().planes.size(), kept);

    std::map<int, std::set<long long>> timesByPlane;
    for (const auto& [term, info] : terms) {
        EXPECT_EQ(term->getDevice(), Device::Quibo);
        EXPECT_EQ(term->getTargetType(), TargetType::Plane);
        EXPECT_EQ(term->getTargetId(), info.planeId);
        EXPECT_EQ(term->getTimes(), std::set<long long>{info.time});
        EXPECT_EQ(info.directionUncertainty.label, Kv_1_1::String("diagonal"));
        timesByPlane[info.planeId].insert(info.time);
        // uncertaintyTime is the time of the direction, which need not be the term's own time: the
        // term at 3 s can belong to the direction kept at 4 s. Looking up info.time would fail
        // there, as nothing is kept at 3 s.
        const auto& keptAtTime = smoothed.at(info.uncertaintyTime);
        ASSERT_EQ(keptAtTime.size(), 1u);
        EXPECT_EQ(info.directionUncertainty.uncertainty, keptAtTime[0].uncertainty);
        // The first three plane parameters are the normal, which must equal the uncertain
        // direction including its sign.
        const Eigen::Vector4d plane = scene.problem.getVariables().planes.at(info.planeId);
        EXPECT_LT((plane.head<3>() - Eigen::Vector3d(1, 1, 0).normalized()).norm(), 1e-12);
    }
    // Each plane spans its direction's window: 3 to 5 s for the direction at 4 s.
    const std::set<long long> window = {ticks(3.0), ticks(4.0), ticks(5.0)};
    // Plane ids are not known in advance, so any plane with these times will do. The direction at
    // 4.5 s has the same window ends but 4.5 s in the middle.
    bool found = false;
    for (const auto& [plane, times] : timesByPlane) found = found || times == window;
    EXPECT_TRUE(found);
}

TEST(UndefinedDirectionsConstraints, ResidualsVanishAtTheInputTrajectoryAndGrowAlongTheDirection) {
    Scene scene;
    const UndefinedDirectionsConstraints constraints(BundlingMode::Standard, diagonalAt4(), kParam);
    const auto terms = constraints.addToBundler(scene.problem, scene.data);
    // Without terms the largest residual would be 0 and the check below would pass without testing
    // anything.
    ASSERT_FALSE(terms.empty());
    // Taken after addToBundler, so that the copy contains the planes the terms refer to.
    BundlerVariables variables = scene.problem.getVariables();
    EXPECT_LT(largestResidual(terms, variables), 1e-12);

    // Sliding the node at 4 s within the planes changes nothing; along their normal it shows
    // as the distance moved.
    const Eigen::Vector3d d = Eigen::Vector3d(1, 1, 0).normalized();
    BundlerVariables slid = variables;
    // Both parts of this move are perpendicular to (1, 1, 0), so the distance to the planes stays
    // the same.
    slid.nodes.at(ticks(4.0)).translation += 0.3 * Eigen::Vector3d(-1, 1, 0).normalized() + Eigen::Vector3d(0, 0, 0.2);
    EXPECT_LT(largestResidual(terms, slid), 1e-12);
    BundlerVariables pushed = variables;
    pushed.nodes.at(ticks(4.0)).translation += 0.05 * d;
    // The expected value is the bare distance 0.05, not scaled by the direction's uncertainty.
    EXPECT_NEAR(largestResidual(terms, pushed), 0.05, 1e-9);
}

TEST(UndefinedDirectionsConstraints, DirectionsOutsideTheProblemOrTrajectoryAddNothing) {
    Scene scene;
    const Eigen::Vector3d d = Eigen::Vector3d::UnitY();
    Uncertainties map;
    // 9.5 s is inside the trajectory, yet it adds nothing either, because both ends of its window
    // lie outside. A direction is thus added with all three terms or not at all.
    map[ticks(9.5)] = {along(d, 3.0)};
    map[ticks(12.0)] = {along(d, 0.2)};  // after the last node
    map[ticks(-1.0)] = {along(d, 3.0)};  // before the first node
    // Both kept directions get the window [-1 s, 12 s].
    const UndefinedDirectionsConstraints constraints(BundlingMode::Standard, map, kParam);
    EXPECT_EQ(constraints.getUncertainties().size(), 2u);
    const std::size_t before = scene.problem.getCostFunctions().size();
    EXPECT_TRUE(constraints.addToBundler(scene.problem, scene.data).empty());
    EXPECT_EQ(scene.problem.getCostFunctions().size(), before);
    // A plane without terms would be a variable that nothing determines, so none may be left over.
    EXPECT_TRUE(scene.problem.getVariables().planes.empty());
}

TEST(UndefinedDirectionsConstraints, WithoutTheScannerTransformTheProblemStaysUnchanged) {
    Scene scene;
    scene.data.deviceTrafos.erase(Device::Quibo);
    // A second problem is built because the one in scene was made while the transform was still
    // there.
    BundlingProblem problem(scene.data, AnchorSections(), 0.5, 1.0);
    const std::size_t before = problem.getCostFunctions().size();
    const UndefinedDirectionsConstraints constraints(BundlingMode::Standard, diagonalAt4(), kParam);
    // Written with try and catch instead of EXPECT_THROW so that the message can be checked too.
    try {
        constraints.addToBundler(problem, scene.data);
        ADD_FAILURE() << "expected std::out_of_range";
    } catch (const std::out_of_range& e) {
        // The wording is the one Microsoft's standard library uses for unordered_map::at, and the
        // test asks for exactly this text.
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
    // The transform has to be looked up before the first plane or term is added; otherwise the
    // exception would leave the problem half changed.
    EXPECT_EQ(problem.getCostFunctions().size(), before);
    EXPECT_TRUE(problem.getVariables().planes.empty());
}

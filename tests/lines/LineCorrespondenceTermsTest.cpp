/*
 * Checks how line correspondences turn into undefined directions and into planes and cost terms of
 * a BundlingProblem. The helpers build a small room of one floor and two walls, four lines each,
 * and fill() stores it in an object that exposes its containers. The tests then change single
 * lines, sub-targets or devices, call getUndefinedDirectionsByTime() or addToBundler(), and
 * compare entries, plane ids and term counts with fixed expected values. For addToBundler(), the
 * device transforms must be set before the call.
 */
#include <gtest/gtest.h>

#include "LineCorrespondencesTestAccess.h"
#include "TestSupport.h"
#include "ambula/bundler/BundlingProblem.h"
#include "data/TimeConversion.h"

using Ux::Ambula::ExposedStandard;
using Ux::Ambula::ExposedZ;
using Ux::Ambula::LineCorrespondencesBase;
using Line = LineCorrespondencesBase::Line;

namespace {

// A line with base lines a0 -> a1 and b0 -> b1 recorded at `seconds`, seen from (0, 0, 1).
Line line(const Eigen::Vector3f& a0, const Eigen::Vector3f& a1, const Eigen::Vector3f& b0, const Eigen::Vector3f& b1,
          const Eigen::Vector3f& normal, double seconds, Device device = Device::Quibo) {
    // Both base lines are stored as origin, unit direction and length, so the far end is origin +
    // tEnd * direction. The two end points must differ to give a direction.
    Line l;
    const Eigen::Vector3f ends[2][2] = {{a0, a1}, {b0, b1}};
    for (int k = 0; k < 2; ++k) {
        auto& b = l.baseLines[static_cast<std::size_t>(k)];
        b.origin = ends[k][0];
        b.direction = (ends[k][1] - ends[k][0]).normalized();
        b.tEnd = (ends[k][1] - ends[k][0]).norm();
        b.info.time = TimeConversion::convertToIntegerTime(seconds);
        // The platform stands at (0, 0, 1) without rotation. The inverse takes 1 off z, so a floor
        // point at z = 0 comes out at z = -1.
        b.info.worldToPlatform =
            TrafoT<double>(Eigen::Vector3d(0, 0, 1), Eigen::Quaterniond::Identity(), true).inverse();
        b.info.devicePosition = Eigen::Vector3f(0, 0, 1);
        // Ten rows per metre along the base line: a 0.8 m floor line covers rows 0 to 8, which the
        // row range checks rely on.
        b.info.rowOfParameter = [](double s) { return 10.0 * s; };
    }
    l.normal = normal;
    l.device = device;
    return l;
}

Line floorLine(float x, float y, double seconds) {
    // The second base line lies 1 cm beside the first in the same plane z = 0.
    return line({x, y, 0}, {x + 0.8f, y, 0}, {x, y + 0.01f, 0}, {x + 0.8f, y + 0.01f, 0}, {0, 0, 1}, seconds);
}
Line wallX(float y, double seconds) {
    // The normal points back towards the scanner at x = 0, not into the wall.
    return line({2, y, 0.2f}, {2, y, 1.8f}, {2, y + 0.01f, 0.2f}, {2, y + 0.01f, 1.8f}, {-1, 0, 0}, seconds);
}
Line wallY(float x, double seconds) {
    return line({x, 3, 0.2f}, {x, 3, 1.8f}, {x + 0.01f, 3, 0.2f}, {x + 0.01f, 3, 1.8f}, {0, -1, 0}, seconds);
}

// Targets: 0 the floor (lines 0 ... 3), 1 the wall x = 2 (lines 4 ... 7), 2 the wall y = 3
// (lines 8 ... 11); one sub-target per target holding its lines.
template <class Object>
void fill(Object& o, double floorTime, double wallTime, double otherWallTime) {
    // Each target's lines 0.1 s apart inside one 0.5 s node interval.
    for (int k = 0; k < 4; ++k)
        o.lines.push_back(
            floorLine(0.1f * static_cast<float>(k), 0.2f * static_cast<float>(k), floorTime + 0.1 * (k + 1)));
    // The order of the three loops fixes the line ids, which the 4 * t ... 4 * t + 3 below depend
    // on. The object must therefore start without lines.
    for (int k = 0; k < 4; ++k) o.lines.push_back(wallX(0.2f * static_cast<float>(k), wallTime + 0.1 * (k + 1)));
    for (int k = 0; k < 4; ++k) o.lines.push_back(wallY(0.2f * static_cast<float>(k), otherWallTime + 0.1 * (k + 1)));
    for (int t = 0; t < 3; ++t) {
        // Feature, target and sub-target share the id t, so a test can use one number for all
        // three.
        o.features.push_back({{4 * t, 4 * t + 1, 4 * t + 2, 4 * t + 3}, 0, t, nullptr});
        LineCorrespondencesBase::Target target;
        target.featureIds = {t};
        target.subTargetIds = {t};
        o.targets[t] = target;
        LineCorrespondencesBase::SubTarget sub;
        sub.targetId = t;
        sub.lineIds = {4 * t, 4 * t + 1, 4 * t + 2, 4 * t + 3};
        o.subTargets[t] = sub;
    }
}

TrajectoryData trajectory() { return Ux::Ambula::identityTrajectory(0, 20); }

using Uncertainties = std::vector<Ux::Ambula::UndefinedDirectionsConstraints::DirectionUncertainty>;

void expectEntry(const Uncertainties& u, std::size_t k, const Eigen::Vector3d& direction, double uncertainty,
                 const char* label) {
    // On a short list ASSERT_GT leaves this helper before u[k] is read; the calling test goes on.
    ASSERT_GT(u.size(), k);
    // The sign of the direction counts: the opposite unit vector is 2 away and fails.
    EXPECT_NEAR((u[k].direction - direction).norm(), 0.0, 1e-4) << label << ": " << u[k].direction.transpose();
    EXPECT_NEAR(u[k].uncertainty, uncertainty, 1e-4) << label;
    EXPECT_EQ(ambula_test::utf8(u[k].label), label);
}

TEST(UndefinedDirections, OneTwoAndThreePlanes) {
    ExposedStandard o({}, trajectory(), Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
    // Floor lines are recorded from 1.1 to 1.4 s, the lines of both walls from 5.1 to 5.4 s.
    fill(o, 1.0, 5.0, 5.0);
    // The variables hold 2, 6 and 9 s. A line counts for the first requested time after it, so the
    // floor falls to 2 s and the walls to 6 s.
    const long long t1 = TimeConversion::convertToIntegerTime(2.0), t5 = TimeConversion::convertToIntegerTime(6.0),
                    t9 = TimeConversion::convertToIntegerTime(9.0);
    const auto byTime = o.getUndefinedDirectionsByTime({t1, t5, t9});
    ASSERT_EQ(byTime.size(), 2u);  // nothing was recorded for t9
    const Uncertainties& floor = byTime.at(t1);
    // One plane fixes the position along its normal, uncertainty 0; the two directions within the
    // plane stay open with uncertainty 1.
    expectEntry(floor, 0, {0, 0, 1}, 0.0, "1-Def-1");
    expectEntry(floor, 1, {0, 1, 0}, 1.0, "1-Undef-2");
    expectEntry(floor, 2, {-1, 0, 0}, 1.0, "1-Undef-3");
    const Uncertainties& walls = byTime.at(t5);  // two perpendicular walls
    expectEntry(walls, 0, {-1, 0, 0}, 0.0, "2-Def-1");
    EXPECT_NEAR(walls[1].uncertainty, 0.0, 1e-4);
    EXPECT_EQ(ambula_test::utf8(walls[1].label), "2-Scaled-2");
    // Two upright walls leave the vertical open. Its sign is not part of the check, hence the
    // absolute value.
    EXPECT_NEAR(std::abs(walls[2].direction.z()), 1.0, 1e-4);
    EXPECT_EQ(ambula_test::utf8(walls[2].label), "2-Undef-3");

    // All three at one time: both scaled entries are fully defined.
    const auto all = o.getUndefinedDirectionsByTime({t5});
    ASSERT_EQ(all.size(), 1u);
    const Uncertainties& three = all.at(t5);
    EXPECT_EQ(ambula_test::utf8(three[0].label), "3-Def-1");
    EXPECT_NEAR(three[1].uncertainty, 0.0, 1e-4);
    EXPECT_NEAR(three[2].uncertainty, 0.0, 1e-4);
    EXPECT_EQ(ambula_test::utf8(three[2].label), "3-Scaled-3");

    // Lines after the last requested time are skipped; no time, no entries.
    EXPECT_TRUE(o.getUndefinedDirectionsByTime({}).empty());
    // The walls come after 2 s and are left out; the floor gives the one entry.
    EXPECT_EQ(o.getNormalsByTime({t1}).size(), 1u);
}

TEST(UndefinedDirections, TwoParallelWallsLeaveTheZeroDirection) {
    ExposedStandard o({}, trajectory(), Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
    fill(o, 1.0, 5.0, 5.0);
    // Target 2 becomes a second wall parallel to target 1.
    for (int k = 8; k < 12; ++k) o.lines[static_cast<std::size_t>(k)] = wallX(0.2f * static_cast<float>(k), 5.5);
    // Moves the new wall from x = 2 to x = 2.5. The normals stay equal, so the two planes differ
    // in position alone.
    for (int k = 8; k < 12; ++k)
        for (auto& b : o.lines[static_cast<std::size_t>(k)].baseLines) b.origin.x() = 2.5f;
    const long long t2 = TimeConversion::convertToIntegerTime(2.0), t5 = TimeConversion::convertToIntegerTime(6.0);
    // auto copies the list, so u stays valid once the returned map is gone.
    const auto u = o.getUndefinedDirectionsByTime({t2, t5}).at(t5);
    // Parallel normals span no second direction. The entries hold the zero vector with uncertainty
    // 1 rather than some arbitrary axis, so a reader must expect directions of length 0.
    expectEntry(u, 1, {0, 0, 0}, 1.0, "2-Scaled-2");
    expectEntry(u, 2, {0, 0, 0}, 1.0, "2-Undef-3");
}

TEST(AddToBundler, PlanesTermsAndTheLevellingPlane) {
    ExposedStandard o({}, trajectory(), Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
    o.deviceTrafos = trajectory().deviceTrafos;
    // Start times of 1, 5 and 9 s keep the lines of each target in a node interval of their own.
    fill(o, 1.0, 5.0, 9.0);
    Ux::Ambula::BundlingProblem problem(trajectory(), AnchorSections(), 0.5, 1.0);
    const std::size_t before = problem.getCostFunctions().size();  // the problem's own terms
    // The three sets are the selected, the excluded and the boosted ids. An empty selection means
    // all.
    const auto result = o.addToBundler(problem, {}, {}, {});
    const auto& vars = problem.getVariables();
    EXPECT_EQ(vars.planes.size(), 3u);
    EXPECT_EQ(vars.sharedPlanes.count(0), 1u);  // the floor is the levelling plane
    EXPECT_EQ(problem.getLevellingPlanes(), std::set<int>{0});
    ASSERT_EQ(result.size(), 3u);
    for (const auto& [s, byLine] : result) {
        // Four lines in one node interval: the first and the last get terms.
        EXPECT_EQ(byLine.size(), 2u) << s;
        for (const auto& [id, term] : byLine) {
            EXPECT_NE(term.costFunctions[0], nullptr);
            EXPECT_NE(term.costFunctions[1], nullptr);
            EXPECT_LE(term.rowRanges[0].first, term.rowRanges[0].second);
            EXPECT_TRUE(term.valid);
        }
    }
    // 3 sub-targets x 2 lines x 2 sides, and one plane-to-plane term.
    EXPECT_EQ(problem.getCostFunctions().size() - before, 13u);

    // A second call adds nothing and refuses the planes the problem already holds.
    EXPECT_INTERNAL_ERROR(o.addToBundler(problem, {}, {}, {}), "Plane is added twice.");
    EXPECT_EQ(problem.getCostFunctions().size() - before, 13u);
    EXPECT_EQ(vars.planes.size(), 3u);
}

TEST(AddToBundler, SelectionExclusionAndLevelZero) {
    ExposedStandard o({}, trajectory(), Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
    o.deviceTrafos = trajectory().deviceTrafos;
    fill(o, 1.0, 5.0, 9.0);
    for (int k = 4; k < 8; ++k) o.lines[static_cast<std::size_t>(k)].detectedLine.level = 1;  // target 1: no level 0
    Ux::Ambula::BundlingProblem problem(trajectory(), AnchorSections(), 0.5, 1.0);
    // Exclusion wins over selection: 0 is in both sets and gets neither a plane nor terms.
    const auto result = o.addToBundler(problem, {0, 1}, {0}, {});
    EXPECT_TRUE(result.empty());  // 0 excluded, 1 without level-0 lines, 2 not selected
    EXPECT_TRUE(problem.getVariables().planes.empty());
    EXPECT_TRUE(problem.getVariables().sharedPlanes.empty());

    // The same room through the Z variant: 3 sub-targets x 2 lines x 2 sides make 12 terms,
    // against 13 in the standard variant.
    ExposedZ z({}, trajectory(), Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondencesZTranslation::Params>());
    z.deviceTrafos = trajectory().deviceTrafos;
    fill(z, 1.0, 5.0, 9.0);
    Ux::Ambula::BundlingProblem zProblem(trajectory(), AnchorSections(), 0.5, 1.0);
    const std::size_t zBefore = zProblem.getCostFunctions().size();
    z.addToBundler(zProblem, {}, {}, {});
    EXPECT_EQ(zProblem.getVariables().sharedPlanes.count(0), 1u);
    EXPECT_EQ(zProblem.getCostFunctions().size() - zBefore, 12u);  // no plane-to-plane term
    EXPECT_EQ(zProblem.getLevellingPlanes(), std::set<int>{0});
}

}  // namespace

namespace edge_cases {

// The Huber scale a of a loss, from its slope rho' = a / sqrt(s) far out.
double huberScale(const ceres::LossFunction* loss) {
    // Evaluate() writes the loss and its first two derivatives. The slope formula holds for s
    // above a squared, so with s = 1e6 the scale must be below 1000. For a = 0.02 the slope is
    // 0.00002, and times 1000 that gives 0.02 again.
    double rho[3];
    const double s = 1e6;
    loss->Evaluate(s, rho);
    return rho[1] * std::sqrt(s);
}

struct GroupCase {
    int lines;            // floor lines of one node interval
    std::size_t entries;  // result entries of the floor's sub-target
};

TEST(AddToBundler, GroupsOfTwoGiveTheFirstAndOfThreeTheFirstAndTheLast) {
    // A lone line is first and last at once and gives one entry, a pair gives just its first line,
    // three or four lines give two entries.
    const GroupCase cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}};
    for (const GroupCase& c : cases) {
        ExposedStandard o({}, trajectory(), Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
        o.deviceTrafos = trajectory().deviceTrafos;
        fill(o, 1.0, 5.0, 9.0);
        // Cuts down the sub-target alone; the lines and the feature stay as they are, so the ids
        // listed here decide the number of entries.
        o.subTargets[0].lineIds.clear();
        for (int k = 0; k < c.lines; ++k) o.subTargets[0].lineIds.insert(k);
        Ux::Ambula::BundlingProblem problem(trajectory(), AnchorSections(), 0.5, 1.0);
        const auto result = o.addToBundler(problem, {0}, {}, {});
        // Ends the test before at(0) would throw on a missing entry.
        ASSERT_EQ(result.count(0), 1u) << c.lines;
        EXPECT_EQ(result.at(0).size(), c.entries) << c.lines;
        EXPECT_EQ(result.at(0).count(0), 1u) << c.lines;  // the first
    }
}

TEST(AddToBundler, LossesWeightsClampingAndLevelling) {
    ExposedStandard o({}, trajectory(), Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
    o.deviceTrafos = trajectory().deviceTrafos;
    fill(o, 1.0, 5.0, 9.0);
    // Turns target 2 into a line-LIDAR target, so one call covers sides with and without a loss
    // function.
    for (int k = 8; k < 12; ++k) o.lines[static_cast<std::size_t>(k)].device = Device::Hokuyo;
    Ux::Ambula::BundlingProblem problem(trajectory(), AnchorSections(), 0.5, 1.0);
    const auto result = o.addToBundler(problem, {}, {}, {1});
    // Scanner sides: Huber 0.02 x weight (boosted target 1: weight 1000); line-LIDAR sides none.
    for (const auto* f : result.at(0).begin()->second.costFunctions) {
        ASSERT_NE(f->getLossFunction(), nullptr);
        EXPECT_NEAR(huberScale(f->getLossFunction()), 0.02, 1e-9);
    }
    // 0.02 x 1000 = 20, and 20 squared is 400, well below the s that huberScale() uses.
    for (const auto* f : result.at(1).begin()->second.costFunctions)
        EXPECT_NEAR(huberScale(f->getLossFunction()), 20.0, 1e-6);
    for (const auto* f : result.at(2).begin()->second.costFunctions) EXPECT_EQ(f->getLossFunction(), nullptr);
    // The clipped ends are clamped into the base line: rows (10 s) within 0 ... 8 for 0.8 m.
    for (const auto& [id, term] : result.at(0)) {
        for (const auto& rows : term.rowRanges) {
            EXPECT_GE(rows.first, 0);
            EXPECT_LE(rows.first, rows.second);
            EXPECT_LE(rows.second, 8);
        }
    }

    // Without a target facing up there is no levelling plane.
    Ux::Ambula::BundlingProblem walls(trajectory(), AnchorSections(), 0.5, 1.0);
    // Both walls have horizontal normals, so selecting them without the floor leaves no candidate.
    o.addToBundler(walls, {1, 2}, {}, {});
    EXPECT_TRUE(walls.getVariables().sharedPlanes.empty());
    EXPECT_TRUE(walls.getLevellingPlanes().empty());
}

TEST(AddToBundler, ASubTargetWhoseLinesFailTheWindowTestGetsItsPlaneButNoTerms) {
    ExposedStandard o({}, trajectory(), Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
    o.deviceTrafos = trajectory().deviceTrafos;
    fill(o, 1.0, 5.0, 9.0);
    // Both base lines move to 50 s, while the trajectory is made for 0 to 20. The floor still gets
    // its plane, but its sub-target is absent from the result rather than present with an empty
    // list.
    for (int k = 0; k < 4; ++k)
        for (auto& b : o.lines[static_cast<std::size_t>(k)].baseLines)
            b.info.time = TimeConversion::convertToIntegerTime(50.0);
    Ux::Ambula::BundlingProblem problem(trajectory(), AnchorSections(), 0.5, 1.0);
    const auto result = o.addToBundler(problem, {}, {}, {});
    EXPECT_EQ(problem.getVariables().planes.count(0), 1u);
    EXPECT_EQ(result.count(0), 0u);

    // A line device without transform: the out-of-range error before anything is added.
    ExposedStandard missing({}, trajectory(), Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
    fill(missing, 1.0, 5.0, 9.0);
    // The lines still name their device, so the lookup of its transform has nothing to find.
    missing.deviceTrafos.clear();
    Ux::Ambula::BundlingProblem untouched(trajectory(), AnchorSections(), 0.5, 1.0);
    // The expected text is the one that the Microsoft standard library's unordered_map::at()
    // throws with.
    EXPECT_EQ(ambula_test::outOfRangeText([&] { missing.addToBundler(untouched, {}, {}, {}); }),
              "invalid unordered_map<K, T> key");
    EXPECT_TRUE(untouched.getVariables().planes.empty());
}

}  // namespace edge_cases

/*
 * Checks the figures TrajectoryComparator gives for two trajectories A and B, passed in that
 * order. Both are mostly generated from the same analytic path, with a shift, turn or broken node
 * added, so the expected differences are known in advance. compare samples the time span the two
 * share at the given step, and the mode decides how each pair of poses is compared. The tests also
 * cover spans that are empty or a single instant, refused steps and modes, and the optional rows
 * file, whose name is an ambula option that must be set before compare runs.
 */
#include "ambula/trajectory/TrajectoryComparison.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "FrameworkSupport.h"
#include "ScratchFolder.h"
#include "TestSupport.h"

namespace {

using mapping::Duration;
using Ux::Ambula::TrajectoryComparator;
using Ux::Ambula::TrajectoryComparisonResult;

const double kPi = 3.14159265358979323846;

// Nodes every 0.5 s over [start, stop] on a curved, tilted path; `shift` is added to every
// translation and `extra` composed onto every rotation (pose * extra).
std::vector<TrajectoryNode> path(double start, double stop, const Eigen::Vector3d& shift = Eigen::Vector3d::Zero(),
                                 const Eigen::Quaterniond& extra = Eigen::Quaterniond::Identity()) {
    std::vector<TrajectoryNode> nodes;
    // The small margin keeps the node at `stop` from being lost to rounding. From 0 to 10 this
    // gives 21 nodes.
    for (double t = start; t <= stop + 1e-9; t += 0.5) {
        const Eigen::Quaterniond q = Eigen::AngleAxisd(0.3 * t, Eigen::Vector3d::UnitZ()) *
                                     Eigen::AngleAxisd(0.02 * std::sin(t), Eigen::Vector3d::UnitX());
        // Positions depend only on t, so two paths over different intervals agree wherever they
        // meet.
        const Eigen::Vector3d p(2.0 * std::cos(0.3 * t), 2.0 * std::sin(0.3 * t), 0.1 * t);
        nodes.emplace_back(t, TrafoT<double>(p + shift, q * extra, true), TrajectoryNode::Type::Regular,
                           Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true);
    }
    return nodes;
}

TEST(TrajectoryComparator, IdenticalTrajectories) {
    const TrajectoryComparator comparator(Trajectory(path(0, 10)), Trajectory(path(0, 10)));
    for (const int mode : {1, 2, 4}) {
        const TrajectoryComparisonResult r = comparator.compare(Duration(0.1), mode);
        ASSERT_TRUE(r.coverage && r.meanTranslationDifference && r.meanRotationDifference &&
                    r.maxTranslationDifference);
        EXPECT_NEAR(*r.coverage, 1.0, 1e-12);
        EXPECT_NEAR(*r.maxTranslationDifference, 0.0, 1e-12);
        EXPECT_NEAR(r.maxRotationDifference, 0.0, 1e-7);
    }
}

TEST(TrajectoryComparator, ShiftByModes) {
    const TrajectoryComparator comparator(Trajectory(path(0, 10, Eigen::Vector3d(1, 0, 0))), Trajectory(path(0, 10)));
    struct Case {
        int mode;
        double translation;
    };
    // 5 behaves as 4, 3 as 1.
    for (const Case& c : {Case{2, 1.0}, Case{1, 1.0}, Case{3, 1.0}, Case{4, 0.0}, Case{5, 0.0}, Case{6, 0.0}}) {
        const TrajectoryComparisonResult r = comparator.compare(Duration(0.25), c.mode);
        EXPECT_NEAR(*r.maxTranslationDifference, c.translation, 1e-9) << c.mode;
        // The mean is per step over the span: 41 samples of 1 over 10 s at 0.25 s.
        if (c.translation > 0) {
            // The expected mean is 1.025, not 1, because both end samples count while the span
            // holds only 40 steps.
            EXPECT_NEAR(*r.meanTranslationDifference, 0.25 * 41 / 10.0, 1e-9) << c.mode;
        }
        EXPECT_NEAR(r.maxRotationDifference, 0.0, 1e-7) << c.mode;
    }
}

TEST(TrajectoryComparator, RollIsInvisibleInThePlanarMode) {
    // The roll is composed on the right, so it turns each pose about its own x axis and leaves the
    // positions alone.
    const Eigen::Quaterniond roll(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()));
    const TrajectoryComparator comparator(Trajectory(path(0, 10, Eigen::Vector3d::Zero(), roll)),
                                          Trajectory(path(0, 10)));
    // The bound allows for the path's own tilt of up to 0.02 rad, which may couple with the 0.2
    // rad roll: 0.02 * 0.2 = 0.004 rad.
    EXPECT_NEAR(comparator.compare(Duration(0.5), 1).maxRotationDifference, 0.0, 0.02 * 0.2 + 1e-7);
    EXPECT_NEAR(comparator.compare(Duration(0.5), 2).maxRotationDifference, 0.2, 1e-9);
    // 21 samples of 0.2 rad, weighted by the 0.5 s step over 10 s, make 0.21 rad.
    EXPECT_NEAR(*comparator.compare(Duration(0.5), 2).meanRotationDifference, 0.5 * 0.2 * 21 / 10.0, 1e-9);
}

TEST(TrajectoryComparator, InvalidModesThrowAtTheFirstFinitePair) {
    const TrajectoryComparator comparator(Trajectory(path(0, 10)), Trajectory(path(0, 10)));
    // Neither value contains any of the bits 1, 2 and 4 that the accepted modes are made of.
    for (const int mode : {0, 8}) {
        EXPECT_INTERNAL_ERROR(comparator.compare(Duration(0.5), mode), "Invalid mode: " + std::to_string(mode));
    }
    // Without a finite pair there is nothing to raise it.
    std::vector<TrajectoryNode> broken = path(0, 10);
    for (TrajectoryNode& n : broken) n.pose.translation.x() = std::numeric_limits<double>::quiet_NaN();
    // Braces are needed here: with parentheses the line would be read as the declaration of a
    // function taking two parameters.
    const TrajectoryComparator nonFinite{Trajectory(broken), Trajectory(broken)};
    EXPECT_NO_THROW(nonFinite.compare(Duration(0.5), 0));
}

// The output file gets content first, so that merely opening it for writing would show up as a
// lost line. The step therefore has to be checked before the file is opened.
TEST(TrajectoryComparator, BadStepsAreRefusedBeforeTheFileIsTouched) {
    ambula_test::ScratchFolder folder("compare-step");
    ambula_test::ScopedAmbulaOptions options;
    const std::string file = (folder.path() / "rows.txt").string();
    { std::ofstream(file) << "keep me\n"; }
    AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("Test_TrajectoryComparisonOut"),
                                             Kv_1_1::String(file.c_str()));
    const TrajectoryComparator comparator(Trajectory(path(0, 10)), Trajectory(path(0, 10)));
    // A step of zero or less would never reach the end of the span. NaN and infinity need care
    // because neither is caught by a plain test for step <= 0.
    for (const double step :
         {0.0, -0.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(comparator.compare(Duration(step), 2), Ux::InternalErrorException) << step;
    }
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "keep me");
}

TEST(TrajectoryComparator, NoOverlapAndZeroSpan) {
    const TrajectoryComparator apart(Trajectory(path(0, 5)), Trajectory(path(6, 10)));
    const TrajectoryComparisonResult none = apart.compare(Duration(0.5), 2);
    EXPECT_FALSE(none.coverage || none.meanTranslationDifference || none.meanRotationDifference ||
                 none.maxTranslationDifference);
    // This member is not optional, so its 0 here does not mean agreement. Only the empty coverage
    // shows that nothing was compared.
    EXPECT_EQ(none.maxRotationDifference, 0.0);

    // Touching at one instant: coverage by its formula (0 of B's 4 s), no means.
    const TrajectoryComparator touching(Trajectory(path(0, 6)), Trajectory(path(6, 10)));
    const TrajectoryComparisonResult point = touching.compare(Duration(0.5), 2);
    ASSERT_TRUE(point.coverage && point.maxTranslationDifference);
    EXPECT_EQ(*point.coverage, 0.0);
    // A mean divides by the length of the span, which is 0 here, so it is left empty. The maximum
    // needs just the one sample at 6 s.
    EXPECT_FALSE(point.meanTranslationDifference || point.meanRotationDifference);
    EXPECT_NEAR(*point.maxTranslationDifference, 0.0, 1e-12);
}

TEST(TrajectoryComparator, OneSidedNonFinitePairsLowerTheCoverage) {
    std::vector<TrajectoryNode> a = path(0, 10);
    // Nodes 4 and 5 (2 s and 2.5 s), which the samples at 2 s and 2.5 s hit exactly.
    a[4].pose.rotation.w() = std::numeric_limits<double>::infinity();
    // Only A is broken. A pair counts as unusable as soon as one side is not finite.
    a[5].pose.rotation.w() = std::numeric_limits<double>::infinity();
    const TrajectoryComparator comparator(Trajectory(a), Trajectory(path(0, 10)));
    const TrajectoryComparisonResult r = comparator.compare(Duration(0.5), 2);
    // 19 of the 21 samples remain, a coverage of about 0.905, and the broken ones must not reach
    // the maximum either.
    EXPECT_NEAR(*r.coverage, 1.0 - 2.0 / 21.0, 1e-12);
    EXPECT_NEAR(*r.maxTranslationDifference, 0.0, 1e-12);
    // Coverage relates the common span to B's duration.
    const TrajectoryComparator longerB(Trajectory(path(0, 5)), Trajectory(path(0, 10)));
    // 5 s in common over B's 10 s give 0.5. The order of the arguments matters: with the two
    // swapped, the same 5 s would cover all of B.
    EXPECT_NEAR(*longerB.compare(Duration(0.5), 2).coverage, 0.5, 1e-12);
}

TEST(TrajectoryComparator, RowsFile) {
    ambula_test::ScratchFolder folder("compare-rows");
    // The names below are relative, so the working directory is moved into the scratch folder to
    // catch the files there.
    ambula_test::CurrentDirectory here(folder.path());
    struct Case {
        const char* name;
        bool written;
    };
    // A name of two characters is ignored and one of three is used, which pins the shortest
    // accepted length.
    for (const Case& c : {Case{"ab", false}, Case{"abc", true}}) {
        ambula_test::ScopedAmbulaOptions options;
        AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("Test_TrajectoryComparisonOut"),
                                                 Kv_1_1::String(c.name));
        const TrajectoryComparator comparator(Trajectory(path(0, 2, Eigen::Vector3d(0, 0, 1))), Trajectory(path(0, 2)));
        // Sampling 0 to 2 s at 1 s gives the three rows expected below. Mode 4 is chosen because
        // its relative poses would hide A's lift if they were written instead of the nodes.
        comparator.compare(Duration(1.0), 4);
        EXPECT_EQ(std::filesystem::exists(folder.path() / c.name), c.written) << c.name;
    }
    std::ifstream in(folder.path() / "abc");
    std::vector<std::string> rows;
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), 3u);
    // The sampled nodes as they are, not the relative poses: A's z is 1 higher.
    std::istringstream fields(rows[0]);
    std::vector<double> v;
    for (std::string f; std::getline(fields, f, '\t');) v.push_back(std::stod(f));
    // Each row has eight fields for A and then eight for B: time, rotation with w first, and
    // translation. B's time is therefore field 8 and its z field 15.
    ASSERT_EQ(v.size(), 16u);
    EXPECT_EQ(rows[0].substr(0, 9), "0.000000\t");
    EXPECT_NEAR(v[1], 1.0, 1e-6);   // w of the identity rotation at t = 0
    EXPECT_NEAR(v[5], 2.0, 1e-6);   // x
    EXPECT_NEAR(v[7], 1.0, 1e-6);   // z of A
    EXPECT_NEAR(v[15], 0.0, 1e-6);  // z of B
    EXPECT_NEAR(v[8], 0.0, 1e-6);   // B's time
    // Trajectories without overlap write no file.
    std::filesystem::remove(folder.path() / "abc");
    ambula_test::ScopedAmbulaOptions options;
    AmbulaOptions::getOption<Kv_1_1::String>(Kv_1_1::String("Test_TrajectoryComparisonOut"), Kv_1_1::String("abc"));
    // The file from the loop had to be removed first, or its leftover would look like output of
    // this call.
    TrajectoryComparator(Trajectory(path(0, 1)), Trajectory(path(2, 3))).compare(Duration(1.0), 2);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "abc"));
}

TEST(TrajectoryComparator, KnownPerturbationFigures) {
    // B turned by 0.01 rad about z around the origin and lifted by 2 cm.
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitZ()));
    std::vector<TrajectoryNode> b = path(0, 10);
    // A starts as a copy of B and then receives the turn and the lift, while B keeps the plain
    // path.
    std::vector<TrajectoryNode> a = b;
    for (TrajectoryNode& n : a) {
        n.pose.rotation = turn * n.pose.rotation;
        // The turn is applied from the left to rotation and position alike, which swings the whole
        // path about the origin instead of turning each pose in place.
        n.pose.translation = turn * n.pose.translation + Eigen::Vector3d(0, 0, 0.02);
    }
    const TrajectoryComparator comparator{Trajectory(a), Trajectory(b)};
    const TrajectoryComparisonResult r = comparator.compare(Duration(0.5), 2);
    EXPECT_NEAR(r.maxRotationDifference, 0.01, 1e-9);
    // The path lies on a circle of radius 2 around the z axis: 2 * 2 sin(0.005) horizontally.
    const double expected = std::hypot(4.0 * std::sin(0.005), 0.02);
    // The radius is constant, so every sample differs by the same amount: about 0.02 horizontally
    // and 0.02 in height, together about 0.0283.
    EXPECT_NEAR(*r.maxTranslationDifference, expected, 1e-9);
    // Planar: no lift, the same turn.
    EXPECT_NEAR(*comparator.compare(Duration(0.5), 1).maxTranslationDifference, 4.0 * std::sin(0.005), 1e-9);
    (void)kPi;
}

}  // namespace

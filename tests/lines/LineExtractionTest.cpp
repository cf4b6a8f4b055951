/*
 * Checks segment extraction on ordered point sequences, and the plane fit over point columns, with
 * synthetic points whose right answer follows from how they are built. Small builders produce
 * runs, gaps and arcs. The tests then compare the index ranges of the segments or measure the
 * segments' geometry against the points they claim.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ambula/lines/LineExtraction.h"

using Ux::Ambula::ExtractedLine;
using Ux::Ambula::extractLines;
using Ux::Ambula::fitLinePlane;
using Ux::Ambula::LineExtractionParams;

namespace {

using Points = std::vector<Eigen::Vector3f>;

// Points (1, y, 0) with y = step * i + offset for i in [from, to).
void appendRun(Points& p, int from, int to, float step, float offset = 0.0f) {
    for (int i = from; i < to; ++i) p.emplace_back(1.0f, step * static_cast<float>(i) + offset, 0.0f);
}

// The spacing is measured along the arc, so the angle is arc length over radius. With radius 15
// and spacing 0.02, forty points cover 0.78 m or about 3 degrees, and the arc bows about 5 mm from
// its chord.
Points arc(int count, double radius, double spacing) {
    Points p;
    for (int i = 0; i < count; ++i) {
        const double a = spacing * i / radius;
        p.emplace_back(static_cast<float>(radius * std::cos(a)), static_cast<float>(radius * std::sin(a)), 0.0f);
    }
    return p;
}

// A half-open index range: `last` is one past the final point of the segment.
struct Span {
    int first, last;
    friend bool operator==(const Span& a, const Span& b) { return a.first == b.first && a.last == b.last; }
};
// Found by gtest through argument-dependent lookup, so a failed comparison prints ranges instead
// of raw bytes.
std::ostream& operator<<(std::ostream& os, const Span& s) { return os << "[" << s.first << ", " << s.last << "]"; }

std::vector<Span> spans(const std::vector<ExtractedLine>& lines) {
    std::vector<Span> out;
    for (const ExtractedLine& l : lines) out.push_back({l.first, l.last});
    return out;
}

struct ExtractionCase {
    const char* name;
    Points points;
    std::vector<Span> expected;
};

// Three zero vectors stand for missing measurements and push the run to start at index 3. The
// expected range [3, 20) is therefore the [0, 17) of the same run alone, shifted by three.
Points missingThenRun() {
    Points p(3, Eigen::Vector3f::Zero());
    for (int i = 0; i < 20; ++i) p.emplace_back(1.0f, 0.02f * static_cast<float>(i), 0.0f);
    return p;
}

Points twoRunsWithGap() {
    Points p;
    appendRun(p, 0, 20, 0.02f);
    // The index continues at 20 but the offset adds 0.1, so the step from 0.38 to 0.5 is 0.12 m
    // instead of 0.02 m.
    appendRun(p, 20, 40, 0.02f, 0.1f);
    return p;
}

Points run(int count, float step) {
    Points p;
    appendRun(p, 0, count, step);
    return p;
}

TEST(ExtractLines, EdgeCasesOfTheProfilePreset) {
    // The ranges pin the exact behaviour at the ends: a lone run of 20 points ends at 17, while
    // the same run in front of a gap reaches 18.
    const ExtractionCase cases[] = {
        {"five points", run(5, 0.02f), {}},
        {"no points", {}, {}},
        {"short run loses its first two points", run(20, 0.01f), {{2, 17}}},
        {"long run", run(20, 0.02f), {{0, 17}}},
        {"gap splits", twoRunsWithGap(), {{0, 18}, {20, 37}}},
        {"missing points start no seed", missingThenRun(), {{3, 20}}},
        {"arc: halves disagree, no window is bad", arc(40, 15.0, 0.02), {{0, 35}}},
    };
    for (const ExtractionCase& c : cases) {
        EXPECT_EQ(spans(extractLines(c.points, LineExtractionParams::lineLidarProfiles())), c.expected) << c.name;
    }
}

// Every emitted segment's ends lie on its own points: origin + tMin direction and
// origin + tMax direction are the projections of p(first) and p(last - 1).
void expectEndsOnPoints(const Points& p, const std::vector<ExtractedLine>& lines, double tolerance) {
    for (const ExtractedLine& l : lines) {
        const Eigen::Vector3d a = l.origin + l.tMin * l.direction;
        const Eigen::Vector3d b = l.origin + l.tMax * l.direction;
        const Eigen::Vector3d pf = p[static_cast<std::size_t>(l.first)].cast<double>();
        const Eigen::Vector3d pl = p[static_cast<std::size_t>(l.last - 1)].cast<double>();
        // The sign of the direction is free, so tMin may belong to either end. Both pairings are
        // tried; within one the worse end counts, and the better pairing is kept.
        const double d =
            std::min(std::max((a - pf).norm(), (b - pl).norm()), std::max((a - pl).norm(), (b - pf).norm()));
        EXPECT_LT(d, tolerance) << "line [" << l.first << ", " << l.last << "]";
        EXPECT_NEAR(l.direction.norm(), 1.0, 1e-6);
        EXPECT_LE(l.tMin, l.tMax);
    }
}

TEST(ExtractLines, CutSegmentsLieOnTheirOwnPoints) {
    const Points curved = arc(40, 15.0, 0.02);
    const auto lines = extractLines(curved, LineExtractionParams::lineLidarProfiles());
    ASSERT_EQ(lines.size(), 1u);
    expectEndsOnPoints(curved, lines, 0.01);

    // A run that bends by 3 degrees at a corner without a gap is cut at the bad window.
    Points bent;
    for (int i = 0; i < 30; ++i) bent.emplace_back(1.0f, 0.02f * static_cast<float>(i), 0.0f);
    // The second leg starts one step beyond the corner (1, 0.58), which is the last point of the
    // first leg (0.02 * 29). The spacing stays 0.02 m and no point is doubled.
    for (int i = 1; i <= 30; ++i) {
        const double a = 3.0 * M_PI / 180.0;
        bent.emplace_back(static_cast<float>(1.0 + 0.02 * i * std::sin(a)),
                          static_cast<float>(0.58 + 0.02 * i * std::cos(a)), 0.0f);
    }
    expectEndsOnPoints(bent, extractLines(bent, LineExtractionParams::lineLidarProfiles()), 0.01);
}

TEST(ExtractLines, NoEmptySegmentAfterTwoBadWindows) {
    // A straight run whose last two windows are noisy: both are bad and the walk emits the
    // straight part only.
    Points p;
    appendRun(p, 0, 30, 0.02f);
    const float wiggle[] = {0.012f, -0.012f, 0.012f, -0.012f, 0.012f, -0.012f,
                            0.012f, -0.012f, 0.012f, -0.012f, 0.012f, -0.012f};
    // The points keep the run's spacing along y but alternate by 12 mm to either side, so
    // neighbours lie about 31 mm apart.
    for (int i = 0; i < 12; ++i) p.emplace_back(1.0f + wiggle[i], 0.02f * static_cast<float>(30 + i), 0.0f);
    for (const ExtractedLine& l : extractLines(p, LineExtractionParams::lineLidarProfiles())) {
        EXPECT_LT(l.first, l.last);
    }
}

TEST(ExtractLines, NonFinitePointsEndASeedOrAGrowth) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Points p;
    appendRun(p, 0, 20, 0.02f);
    // The NaN point takes index 20 and the next run resumes at i = 21, so indices still match
    // positions along the line. The hole is just 0.04 m wide, and the two segments must come from
    // the NaN itself.
    p.emplace_back(nan, nan, nan);
    appendRun(p, 21, 40, 0.02f);
    const auto lines = extractLines(p, LineExtractionParams::lineLidarProfiles());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_LE(lines[0].last, 20);
    EXPECT_GE(lines[1].first, 21);
}

TEST(ExtractLines, ScanColumnPresetFindsAWallInNoise) {
    // A wall 3 m away sampled along a column, with 1 mm noise.
    std::mt19937 rng(3);
    // The constant seed repeats the same noise from run to run with a given standard library.
    std::normal_distribution<float> noise(0.0f, 0.001f);
    Points p;
    for (int i = 0; i < 100; ++i) p.emplace_back(3.0f + noise(rng), 0.0f, -1.0f + 0.02f * static_cast<float>(i));
    const auto lines = extractLines(p, LineExtractionParams::scanColumns());
    ASSERT_FALSE(lines.empty());
    // The wall may come out in several pieces, so the test adds up the points they cover and wants
    // more than 80 of the 100.
    int covered = 0;
    for (const ExtractedLine& l : lines) {
        covered += l.last - l.first;
        // The absolute value accepts either sign of the direction; 0.999 allows a tilt of about
        // 2.6 degrees.
        EXPECT_GT(std::abs(l.direction.z()), 0.999);
    }
    EXPECT_GT(covered, 80);
}

TEST(FitLinePlane, NormalFacesTheOriginAndDeviationMeasuresTheFit) {
    // Two columns on the plane x = 2, seen from the origin.
    std::vector<Eigen::Vector3d> a, b;
    for (int i = 0; i < 20; ++i) {
        a.emplace_back(2.0, 0.0, 0.05 * i);
        b.emplace_back(2.0, 0.05, 0.05 * i);
    }
    // Starts at a value no fit may report, so the check for at least 0 fails if the call leaves it
    // unwritten.
    double deviation = -1.0;
    const auto plane = fitLinePlane({a, b}, 4, deviation);
    EXPECT_NEAR((plane.normal - Eigen::Vector3d(-1, 0, 0)).norm(), 0.0, 1e-9);
    EXPECT_GE(deviation, 0.0);
    EXPECT_LT(deviation, 1e-6);

    // Points exactly on a plane whose group fits round to a dot product above 1 give 0,
    // never NaN; a group without a plane counts pi / 2.
    std::vector<Eigen::Vector3d> c(a.begin(), a.begin() + 2), d(b.begin(), b.begin() + 2);
    // Just two points from each column this time. The deviation still holds the near-zero value of
    // the first fit, so finding pi / 2 also shows that it was overwritten.
    fitLinePlane({c, d}, 4, deviation);
    EXPECT_FALSE(std::isnan(deviation));
    EXPECT_NEAR(deviation, M_PI / 2, 1e-12);
}

}  // namespace

/*
 * Checks that colours of one surface recorded by several sources are brought together, using
 * synthetic points whose albedo and gain are known. The balancer works in a fixed order:
 * statistics are collected for every source and voxel, targets are then calculated once, and only
 * after that are points corrected. Points travel through callbacks: the balancer hands over a
 * visitor, the test visits its points with it and returns 0 for success. The last tests cover the
 * conversion of raw reflectance to grey and the bounding box with its visitor.
 */
#include "ux/ColorBalancer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

namespace {

using Key = Kv_1_1::SVec3d<unsigned int>;

// One surface (the plane z = 0.5 of voxels 0..3 x 0..3) seen by two sources with gains 0.8
// and 1.2 on the same albedo pattern.
struct Surface {
    struct Point {
        Kv_1_1::Vec3d<double> position;
        double albedo;
    };
    std::vector<Point> points;
    Surface() {
        // The fixed seed repeats the same points on every run, which keeps the tolerances below
        // meaningful.
        std::mt19937 random(3);
        // Albedos of 100 to 160 stay clear of the clamp: gain 0.8 gives 80 at the least and gain
        // 1.2 gives 192 at the most. A clamped grey would no longer be proportional to the gain.
        std::uniform_real_distribution<double> u(0.0, 4.0), a(100.0, 160.0);
        for (int i = 0; i < 4000; ++i) points.push_back({{u(random), u(random), 0.5}, a(random)});
    }
    // The cast truncates, which equals rounding down only because the coordinates are not
    // negative: x = 3.7 lies in voxel 3.
    static Key keyOf(const Kv_1_1::Vec3d<double>& p) { return Key(unsigned(p.x), unsigned(p.y), unsigned(p.z)); }
    // A voxel has side 1 and its key is the lower corner, so key (1, 2, 0) spans (1, 2, 0) to (2,
    // 3, 1).
    static Ux::BoundingBoxTemplate<double> boxOf(const Key& k) {
        return {{double(k.x), double(k.y), double(k.z)}, {k.x + 1.0, k.y + 1.0, k.z + 1.0}};
    }
    // Clamping precedes the cast because a value above 255 would otherwise wrap around to a dark
    // grey.
    static unsigned char grey(double v) { return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L)); }
};

// Feeds one source's view of the surface, voxel by voxel. Only z = 0 is visited, as all points lie
// at height 0.5. D is the number of voxels along an axis, so each key component must be below it.
void feed(Ux::ColorBalancer& balancer, const Surface& s, int source, double gain, unsigned D = 4) {
    for (unsigned x = 0; x < 4; ++x)
        for (unsigned y = 0; y < 4; ++y) {
            const Key key(x, y, 0);
            const int result = balancer.computeScanSourceColorStatistics(
                key, D, 1.0, source, [&](Kv_1_1::GeneralVisitor<const Ux::CompactScanPt&>& visitor) {
                    for (const auto& p : s.points) {
                        // Each call passes on only the points of its own voxel, so the 16 calls
                        // together feed each point exactly once.
                        if (!(Surface::keyOf(p.position) == key)) continue;
                        const unsigned char g = Surface::grey(gain * p.albedo);
                        visitor.visit(Ux::CompactScanPt(Surface::boxOf(key), p.position, {g, g, g, 255}));
                    }
                    return 0;
                });
            EXPECT_EQ(result, Ux::ColorBalancer::RESULT_OK);
        }
}

// Returns one corrected grey per point, in the order of s.points, so that the results for two
// sources can be compared index by index. A callback that did not run would leave the list short
// and shift the later entries.
std::vector<int> balanced(const Ux::ColorBalancer& balancer, const Surface& s, int source, double gain) {
    std::vector<int> out;
    for (const auto& p : s.points) {
        const Key key = Surface::keyOf(p.position);
        balancer.performColorBalancing(key, 4, source, 0.1, 0.6, [&](Ux::CompactScanPtVisitor& visitor) {
            const unsigned char g = Surface::grey(gain * p.albedo);
            Ux::CompactScanPt cp(Surface::boxOf(key), p.position, {g, g, g, 255});
            // The visitor changes the colour of cp in place, so it must run before the colour is
            // read. Red stands for the grey because all three channels start equal.
            visitor.visit(cp);
            out.push_back(cp.getColor4dub().r);
            return 0;
        });
    }
    return out;
}

TEST(ColorBalancer, TwoGainsOfOneSurfaceEndWithinTwoGreyLevels) {
    const Surface surface;
    Ux::ColorBalancer balancer(3);
    feed(balancer, surface, 0, 0.8);
    feed(balancer, surface, 1, 1.2);
    // The targets combine what the sources measured, so both must have been fed by now.
    balancer.calculateTargetColorStatistics();
    const std::vector<int> a = balanced(balancer, surface, 0, 0.8);
    const std::vector<int> b = balanced(balancer, surface, 1, 1.2);
    // The loop below takes a[i] and b[i] to be the same point, which needs a result for each
    // point.
    ASSERT_EQ(a.size(), surface.points.size());
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    // The tolerance covers rounding to whole greys: an input error of 0.5 grows to 0.625 with the
    // correction 1.25 and shrinks to about 0.42 with 1 / 1.2, and rounding the two results can add
    // another 0.5 each, about 2 in all.
    EXPECT_LE(worst, 2);
    // Before balancing the two differ by 0.4 * albedo, at least 40 levels.
    EXPECT_GE(std::abs(Surface::grey(0.8 * surface.points[0].albedo) - Surface::grey(1.2 * surface.points[0].albedo)),
              40);
}

// Two surfaces in the same four voxels (a dark floor z = 0.1 and a bright ceiling z = 0.9),
// seen by two sources in very different shares: source 0 mostly the floor, source 1 mostly
// the ceiling. Their voxel means differ although the sources agree; only a gain difference
// may change the colours.
TEST(ColorBalancer, DifferentSharesOfAVoxelAreNoColourDifference) {
    struct Point {
        Kv_1_1::Vec3d<double> position;
        double albedo;
        bool seenBy[2];
    };
    std::vector<Point> points;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> u(0.0, 2.0), share(0.0, 1.0);
    for (int i = 0; i < 4000; ++i) {
        // Even indices make the floor and odd ones the ceiling, 2000 points each.
        const bool floor = i % 2 == 0;
        // One random number decides for both sources. A floor point with s = 0.15 is seen by both,
        // with s = 0.5 only by source 0 and with s = 0.95 by neither. At equal gains the expected
        // mean is about 0.9 * 60 + 0.1 * 200 = 74 for source 0 and 0.2 * 60 + 0.8 * 200 = 172 for
        // source 1, although no point looks different to them.
        const double s = share(random);
        points.push_back({{u(random), u(random), floor ? 0.1 : 0.9},
                          floor ? 60.0 : 200.0,
                          {floor ? s < 0.9 : s < 0.1, floor ? s < 0.2 : s < 0.8}});
    }
    // Floor and ceiling share the voxel layer 0, since both heights are below 1.
    const auto keyOf = [](const Kv_1_1::Vec3d<double>& p) { return Key(unsigned(p.x), unsigned(p.y), 0); };
    const auto boxOf = [](const Key& k) {
        return Ux::BoundingBoxTemplate<double>({double(k.x), double(k.y), 0.0}, {k.x + 1.0, k.y + 1.0, 1.0});
    };
    struct Case {
        const char* what;
        double gains[2];
        int tolerance;          // grey levels between the two sources' results on one point
        bool unchanged;         // every point keeps its grey
        double corrections[2];  // each source's gain: to the mean of the two gains
    };
    // In the second case the mean gain is 1.0, so the corrections are 1.0 / 0.8 = 1.25 and 1.0 /
    // 1.2. Equal gains must leave every grey exactly as it is.
    for (const Case& c : {Case{"equal gains", {1.0, 1.0}, 0, true, {1.0, 1.0}},
                          Case{"gains 0.8 and 1.2", {0.8, 1.2}, 2, false, {1.25, 1.0 / 1.2}}}) {
        // Statistics accumulate in a balancer, so each case needs a fresh one.
        Ux::ColorBalancer balancer(3);
        for (int source = 0; source < 2; ++source)
            for (unsigned x = 0; x < 2; ++x)
                for (unsigned y = 0; y < 2; ++y)
                    balancer.computeScanSourceColorStatistics(
                        Key(x, y, 0), 2, 1.0, source, [&](Kv_1_1::GeneralVisitor<const Ux::CompactScanPt&>& visitor) {
                            for (const Point& p : points) {
                                if (!p.seenBy[source] || !(keyOf(p.position) == Key(x, y, 0))) continue;
                                // The products are whole numbers (48 and 160 for gain 0.8, 72 and
                                // 240 for 1.2), so rounding adds no error and the gains can be
                                // checked to 1e-4.
                                const unsigned char g = Surface::grey(c.gains[source] * p.albedo);
                                visitor.visit(Ux::CompactScanPt(boxOf(Key(x, y, 0)), p.position, {g, g, g, 255}));
                            }
                            return 0;
                        });
        balancer.calculateTargetColorStatistics();
        // A gain belongs to the source as a whole, so the same correction is expected at each
        // level.
        for (int source = 0; source < 2; ++source)
            for (int level = 0; level < 3; ++level)
                EXPECT_NEAR(balancer.sourceGain(source, level, Key(1, 0, 0)), c.corrections[source], 1e-4)
                    << c.what << ", source " << source << ", level " << level;
        int worst = 0, changed = 0;
        // Every point is corrected for both sources, including those a source did not contribute
        // to the statistics.
        for (const Point& p : points) {
            int out[2];
            for (int source = 0; source < 2; ++source) {
                const unsigned char g = Surface::grey(c.gains[source] * p.albedo);
                balancer.performColorBalancing(
                    keyOf(p.position), 2, source, 0.1, 0.6, [&](Ux::CompactScanPtVisitor& visitor) {
                        Ux::CompactScanPt cp(boxOf(keyOf(p.position)), p.position, {g, g, g, 255});
                        visitor.visit(cp);
                        out[source] = cp.getColor4dub().r;
                        return 0;
                    });
                // Counts per source, so one point can add up to two.
                changed += out[source] != g;
            }
            worst = std::max(worst, std::abs(out[0] - out[1]));
        }
        EXPECT_LE(worst, c.tolerance) << c.what;
        if (c.unchanged) {
            EXPECT_EQ(changed, 0) << c.what;
        }
    }
}

TEST(ColorBalancer, StatisticsPerLevelAndConcurrentVoxelsEqualSerial) {
    const Surface surface;
    Ux::ColorBalancer serial(3), parallel(3);
    feed(serial, surface, 0, 1.0);
    std::vector<std::thread> threads;
    // All four threads feed the same source and the same voxels, which makes them compete for the
    // same statistics. A lost update would show as a count below four times the serial one.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&parallel, &surface] { feed(parallel, surface, 0, 1.0); });
    // Reading the moments has to wait until every thread has finished writing.
    for (std::thread& t : threads) t.join();
    for (int level = 0; level < 3; ++level) {
        const auto one = serial.sourceMoments(0, level, Key(1, 2, 0));
        const auto four = parallel.sourceMoments(0, level, Key(1, 2, 0));
        EXPECT_EQ(four.count, 4 * one.count);
        // Four identical copies of the data raise the count but leave the mean where it was.
        EXPECT_NEAR(four.mean(), one.mean(), 1e-9);
    }
    // Level 2 pools all 16 voxels.
    EXPECT_EQ(serial.sourceMoments(0, 2, Key(0, 0, 0)).count, static_cast<std::int64_t>(surface.points.size()));
    EXPECT_GT(serial.sourceMoments(0, 0, Key(1, 2, 0)).count, 0);
    // The layer z = 1 received no points; asking for it yields a count of 0.
    EXPECT_EQ(serial.sourceMoments(0, 0, Key(1, 2, 1)).count, 0);
}

TEST(ColorBalancer, FailuresGiveResultFour) {
    Ux::ColorBalancer balancer(2);
    const auto ok = [](Kv_1_1::GeneralVisitor<const Ux::CompactScanPt&>&) { return 0; };
    // With 4 voxels per axis the valid indices are 0 to 3, so x = 4 is the first one outside.
    EXPECT_EQ(balancer.computeScanSourceColorStatistics(Key(4, 0, 0), 4, 1.0, 0, ok), 4);
    EXPECT_EQ(balancer.computeScanSourceColorStatistics(Key(0, 0, 9), 4, 1.0, 0, ok), 4);
    EXPECT_EQ(balancer.computeScanSourceColorStatistics(Key(0, 0, 0), 4, 1.0, -1, ok), 4);
    EXPECT_EQ(balancer.computeScanSourceColorStatistics(Key(0, 0, 0), 4, 1.0, 0, nullptr), 4);
    // The callback's own code 1 is not passed through; the caller gets 4.
    EXPECT_EQ(balancer.computeScanSourceColorStatistics(
                  Key(0, 0, 0), 4, 1.0, 0, [](Kv_1_1::GeneralVisitor<const Ux::CompactScanPt&>&) { return 1; }),
              4);
    // The last valid voxel is accepted, and a callback that visits nothing still counts as
    // success.
    EXPECT_EQ(balancer.computeScanSourceColorStatistics(Key(3, 3, 3), 4, 1.0, 0, ok), 0);
    balancer.calculateTargetColorStatistics();
    EXPECT_EQ(balancer.performColorBalancing(Key(0, 4, 0), 4, 0, 0.1, 0.6, [](Ux::CompactScanPtVisitor&) { return 0; }),
              4);
    // No statistics: the colour stays as it was.
    int seen = -1;
    EXPECT_EQ(balancer.performColorBalancing(
                  Key(0, 0, 0), 4, 0, 0.1, 0.6,
                  [&seen](Ux::CompactScanPtVisitor& v) {
                      Ux::CompactScanPt p({{0, 0, 0}, {1, 1, 1}}, {0.5, 0.5, 0.5}, {77, 77, 77, 255});
                      v.visit(p);
                      seen = p.getColor4dub().r;
                      return 0;
                  }),
              0);
    // The variable starts at -1, which no channel can hold, so 77 proves both that the callback
    // ran and that the colour was kept.
    EXPECT_EQ(seen, 77);
}

TEST(ScanColorResolver, MonotoneGreyOfRawReflectance) {
    const Ux::ScanColorResolver resolver;
    Ux::ScanPt p;
    int previous = 0;
    // The range runs past 2047 so that the transition into saturation is covered as well.
    for (int raw = 0; raw <= 2100; ++raw) {
        p.reflectance = static_cast<std::uint16_t>(raw);
        const int g = resolver.resolveColor(p).r;
        // Equality is allowed because many raw values have to share one of the 256 greys.
        EXPECT_GE(g, previous);
        previous = g;
    }
    p.reflectance = 0;
    EXPECT_EQ(resolver.resolveColor(p).r, 0);
    p.reflectance = 2047;
    EXPECT_EQ(resolver.resolveColor(p).r, 255);
    // Raw values beyond 2047 stay at full white instead of wrapping.
    p.reflectance = 60000;
    EXPECT_EQ(resolver.resolveColor(p).g, 255);
    // A valid stored colour takes precedence: the reflectance is still 60000, yet the result is
    // not white.
    p.colorValid = true;
    p.red = 1, p.green = 2, p.blue = 3;
    EXPECT_EQ(resolver.resolveColor(p), (Kv_1_1::Color4d<unsigned char>(1, 2, 3, 255)));
}

TEST(BoundingBox, EmptyExtendUniteAndVisitor) {
    Ux::BoundingBoxTemplate<double> box;
    EXPECT_TRUE(box.isEmpty());
    // An empty box starts with its minimum at the largest values, so the first point added
    // replaces it.
    EXPECT_EQ(box.minimum, Kv_1_1::KvBoundingBoxTraits<double>::maxVector);
    box.extend({1, 2, 3});
    EXPECT_FALSE(box.isEmpty());
    EXPECT_EQ(box.minimum, (Kv_1_1::Vec3d<double>(1, 2, 3)));
    Ux::BoundingBoxTemplate<double> other({-1, 5, 0}, {0, 6, 1});
    box.unite(other);
    // Uniting with an empty box must change nothing, despite the extreme corners it holds.
    box.unite(Ux::BoundingBoxTemplate<double>());
    // Each axis is treated on its own: the minimum takes x = -1 and z = 0 from the other box and
    // keeps y = 2, while the maximum keeps x = 1 and z = 3 and takes y = 6.
    EXPECT_EQ(box.minimum, (Kv_1_1::Vec3d<double>(-1, 2, 0)));
    EXPECT_EQ(box.maximum, (Kv_1_1::Vec3d<double>(1, 6, 3)));

    Ux::FindBoundingBoxVisitor visitor;
    Ux::ScanPt p;
    // A point whose position was not set must leave the box empty.
    visitor.visit(p);  // no point
    EXPECT_TRUE(visitor.getBox().isEmpty());
    p.position = {1.0f, -2.0f, 0.5f};
    visitor.visit(p);
    p.position = {-1.0f, 2.0f, 0.25f};
    visitor.visit(p);
    // The corner (-1, -2, 0.25) is none of the visited points; it mixes x and z of the second with
    // y of the first.
    EXPECT_EQ(visitor.getMin(), (Kv_1_1::Vec3d<float>(-1.0f, -2.0f, 0.25f)));
    EXPECT_EQ(visitor.getMax(), (Kv_1_1::Vec3d<float>(1.0f, 2.0f, 0.5f)));
}

}  // namespace

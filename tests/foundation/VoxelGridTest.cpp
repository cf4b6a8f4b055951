/*
 * Tests a hash-map voxel grid, which turns a point into an integer key and looks up the cell
 * stored under it, and traverseVoxels, which hands the voxels along a segment to a callback one by
 * one. The grid tests compare keys and hashes with worked values, check that copies share nothing,
 * and fill a concurrent grid in parallel to compare it with a serial one. The walk tests collect
 * the visited keys through walk() or a callback of their own. Random segments are judged by
 * expectExactWalk, which recomputes the voxels from the segment's equation in Segment.
 */
#include "ambula/foundation/VoxelGrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <tbb/blocked_range.h>

#include "ambula/foundation/ParallelFor.h"
#include "ux/Exceptions.h"

namespace {

using Key = Kv_1_1::Vec3d<int>;
using Vector3f = Eigen::Matrix<float, 3, 1>;
using CountGrid = Ux::VoxelGrid<unsigned int, Vector3f, std::unordered_map<Key, unsigned int>>;
using ConcurrentCountGrid = Ux::VoxelGrid<unsigned int, Vector3f, tbb::concurrent_unordered_map<Key, unsigned int>>;
using IndexGrid = Ux::VoxelGrid<std::set<int>, Vector3f, std::unordered_map<Key, std::set<int>>>;
using DoubleGrid = Ux::VoxelGrid<std::vector<int>, Kv_1_1::Vec3d<double>, std::unordered_map<Key, std::vector<int>>>;

TEST(VoxelGrid, VoxelSizeDefaultsToAQuarter) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double given;
        double expected;
    } cases[] = {{0.0, 0.25}, {-1.0, 0.25}, {nan, 0.25}, {1e-9, 1e-9}, {0.5, 0.5}};
    // A size that is not above zero falls back to 0.25. NaN needs its own case because every
    // ordered comparison with it is false, so a plain size <= 0 test would let it through. The
    // 1e-9 case shows that tiny positive sizes are kept.
    for (const auto& c : cases) {
        EXPECT_EQ(CountGrid(Vector3f::Zero(), c.given).voxelSize, c.expected) << c.given;
    }
    const DoubleGrid byDefault;
    EXPECT_EQ(byDefault.voxelSize, 0.25);
    EXPECT_EQ(byDefault.origin, Kv_1_1::Vec3d<double>(0, 0, 0));
    EXPECT_TRUE(byDefault.voxels.empty());
    EXPECT_EQ(CountGrid().origin, Vector3f::Zero());
}

TEST(VoxelGrid, KeyIsTheFloorOfTheOffsetInVoxels) {
    // Floor and truncation differ below the origin: -0.0001 / 0.25 is -0.0004, which floors to -1
    // but truncates to 0, and truncation would merge the voxels on both sides of the origin. A
    // point on a boundary belongs to the upper voxel, so 0.25 gives 1. With origin -1, point 2
    // gives 3 / 0.25 = 12.
    const struct {
        float origin;
        float point;
        int key;
    } cases[] = {
        {0.0f, 0.0f, 0},    {0.0f, 0.2499f, 0},   {0.0f, -0.0001f, -1}, {0.0f, 0.25f, 1},
        {0.0f, -0.25f, -1}, {0.0f, -0.2501f, -2}, {1.0f, 0.9f, -1},     {-1.0f, 2.0f, 12},
    };
    for (const auto& c : cases) {
        const CountGrid grid(Vector3f::Constant(c.origin), 0.25);
        EXPECT_EQ(grid.voxelKey(Vector3f(c.point, c.point, c.point)), Key(c.key, c.key, c.key))
            << "origin " << c.origin << " point " << c.point;
    }
    // Each axis on its own.
    const CountGrid grid(Vector3f(0.0f, 10.0f, -10.0f), 0.5);
    // In voxels the offsets are 1.5, about -0.02 and 0, which floor to 1, -1 and 0.
    EXPECT_EQ(grid.voxelKey(Vector3f(0.75f, 9.99f, -10.0f)), Key(1, -1, 0));
    // Beyond the 32-bit range the key is clamped; a NaN coordinate takes the lowest key.
    const CountGrid fine(Vector3f::Zero(), 1e-9);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1e3 / 1e-9 is 1e12, far above INT_MAX. Converting such a double, or a NaN, straight to int
    // is undefined behaviour in C++, so the limits have to be applied before the conversion.
    EXPECT_EQ(fine.voxelKey(Vector3f(1e3f, -1e3f, nan)), Key(INT_MAX, INT_MIN, INT_MIN));
}

TEST(VoxelGrid, KeyHashIsTheCombinedFnv1aOfTheComponents) {
    // FNV-1a 64 of the four bytes of a component.
    const auto fnv1a = [](int value) {
        unsigned char bytes[4];
        std::memcpy(bytes, &value, 4);  // little-endian host
        std::uint64_t hash = 0xcbf29ce484222325ull;
        for (unsigned char b : bytes) {
            hash ^= b;
            hash *= 0x100000001b3ull;
        }
        return hash;
    };
    // Fixed results anchor the function independently of the lambda above, so an error made in
    // both would still show.
    EXPECT_EQ(Ux::fnv1aHash(0), 0x4d25767f9dce13f5ull);
    EXPECT_EQ(Ux::fnv1aHash(1), 0xad2aca7747985764ull);
    EXPECT_EQ(Ux::fnv1aHash(-1), 0x994f76653e2a3951ull);
    const Key keys[] = {{0, 0, 0}, {1, 2, 3}, {-1, 0, 1}, {INT_MAX, INT_MIN, 7}, {3, 2, 1}};
    for (const Key& k : keys) {
        // The shifts make the position of a component matter. With a bare XOR of the three hashes,
        // the keys (1, 2, 3) and (3, 2, 1) would collide, which the last check rules out.
        const std::uint64_t expected = ((fnv1a(k.x) ^ (fnv1a(k.y) << 1)) >> 1) ^ (fnv1a(k.z) << 1);
        EXPECT_EQ(std::hash<Key>{}(k), expected);
        EXPECT_EQ(Ux::fnv1aHash(k.x), fnv1a(k.x));
    }
    EXPECT_NE(std::hash<Key>{}(Key(1, 2, 3)), std::hash<Key>{}(Key(3, 2, 1)));
}

TEST(VoxelGrid, ContainsAndFindLookUpThePointsVoxel) {
    CountGrid counts(Vector3f(1.0f, 1.0f, 1.0f), 0.5);
    IndexGrid indices(Vector3f(1.0f, 1.0f, 1.0f), 0.5);
    // Relative to the origin this is (0.2, -0.1, 2.0), or (0.4, -0.2, 4.0) in voxels of 0.5, hence
    // key (0, -1, 4).
    const Vector3f p(1.2f, 0.9f, 3.0f);
    EXPECT_FALSE(counts.contains(p));
    EXPECT_EQ(indices.find(p), nullptr);

    // Writing through operator[] creates the cell. The lookups do not: contains was false and find
    // returned null for this point before the insertion.
    counts.voxels[counts.voxelKey(p)] = 1;
    indices.voxels[indices.voxelKey(p)].insert(7);
    EXPECT_TRUE(counts.contains(p));
    // Offsets of about (0.98, -0.98, 4.8) voxels still floor to (0, -1, 4).
    EXPECT_TRUE(counts.contains(Vector3f(1.49f, 0.51f, 3.4f)));  // same voxel
    EXPECT_FALSE(counts.contains(Vector3f(1.5f, 0.9f, 3.0f)));   // next voxel in x
    ASSERT_NE(indices.find(p), nullptr);
    EXPECT_EQ(*indices.find(p), std::set<int>{7});
    const IndexGrid& constant = indices;
    // Equal pointers show that the lookup through a const grid returns the stored cell itself and
    // not a copy.
    EXPECT_EQ(constant.find(p), indices.find(p));
    EXPECT_EQ(constant.find(Vector3f(0.0f, 0.0f, 0.0f)), nullptr);
}

template <class Grid>
void expectDeepCopy() {
    // The smart pointer holds one reference, so the source's count is 1 while it is copied.
    // Copying that count along with the data would give the new object a reference nobody holds.
    const auto held = Kv_1_1::makeSmart<Grid>(Vector3f(0.5f, -0.5f, 2.0f), 0.75);
    Grid& grid = *held;
    // Set to something other than the std::unordered_map default of 1.0, so that a copy which only
    // re-inserted the cells would be noticed.
    grid.voxels.max_load_factor(2.0f);
    for (int i = 0; i < 50; ++i) grid.voxels.emplace(Key(i, -i, 2 * i), static_cast<unsigned>(i));

    const Grid copy(grid);
    EXPECT_EQ(grid.refCount(), 1);
    EXPECT_EQ(copy.refCount(), 0);  // a copy is a new object
    EXPECT_EQ(copy.voxelSize, 0.75);
    EXPECT_EQ(copy.origin, grid.origin);
    EXPECT_EQ(copy.voxels.size(), grid.voxels.size());
    EXPECT_EQ(copy.voxels.max_load_factor(), 2.0f);
    for (const auto& [key, cell] : grid.voxels) {
        const auto found = copy.voxels.find(key);
        ASSERT_NE(found, copy.voxels.end());
        EXPECT_EQ(found->second, cell);
    }
    // Emptying the source afterwards exposes storage shared between the two grids.
    grid.voxels.clear();
    EXPECT_EQ(copy.voxels.size(), 50u);
}

TEST(VoxelGrid, CopiesAreDeep) {
    expectDeepCopy<CountGrid>();
    expectDeepCopy<ConcurrentCountGrid>();
    CountGrid a;
    a.voxels[Key(1, 1, 1)] = 3;
    // Starts with a different origin and size, so the checks below can pass only if assignment
    // replaces the settings as well as the cells.
    CountGrid b(Vector3f::Ones(), 2.0);
    b = a;
    EXPECT_EQ(b.voxelSize, 0.25);
    EXPECT_EQ(b.voxels.at(Key(1, 1, 1)), 3u);
}

TEST(VoxelGrid, ParallelInsertionIntoTheConcurrentGridEqualsSerial) {
    std::mt19937 random(1110);
    std::normal_distribution<float> coordinate(0.0f, 3.0f);
    std::vector<Vector3f> points(200000);
    for (Vector3f& p : points) p = Vector3f(coordinate(random), coordinate(random), coordinate(random));
    // A cell value that depends on the voxel only, so that repeated insertions agree.
    const auto cellOf = [](const Key& k) { return static_cast<unsigned>(std::hash<Key>{}(k)&0xffffu); };

    CountGrid serial(Vector3f(0.1f, 0.2f, 0.3f), 0.25);
    for (const Vector3f& p : points) {
        const Key k = serial.voxelKey(p);
        // emplace keeps the existing cell when the key is already there, so the first insertion
        // wins. Since the value depends on the key alone, the thread order in the parallel run
        // cannot change the result.
        serial.voxels.emplace(k, cellOf(k));
    }
    ConcurrentCountGrid concurrent(Vector3f(0.1f, 0.2f, 0.3f), 0.25);
    Ux::Ambula::parallelFor(tbb::blocked_range<std::size_t>(0, points.size()), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            const Key k = concurrent.voxelKey(points[i]);
            // Needs no lock: tbb::concurrent_unordered_map allows concurrent insertion. The same
            // loop over the std::unordered_map grid would be a data race.
            concurrent.voxels.emplace(k, cellOf(k));
        }
    });

    // Equal sizes, together with finding each serial key in the concurrent grid, mean that both
    // hold exactly the same keys.
    ASSERT_EQ(concurrent.voxels.size(), serial.voxels.size());
    for (const auto& [key, cell] : serial.voxels) {
        const auto found = concurrent.voxels.find(key);
        ASSERT_NE(found, concurrent.voxels.end());
        EXPECT_EQ(found->second, cell);
    }
    for (const Vector3f& p : points) ASSERT_TRUE(concurrent.contains(p));
}

// ---- traverseVoxels ----

std::vector<Key> walk(const Vector3f& from, const Vector3f& to, const Vector3f& origin, double size,
                      std::size_t stopAfter = std::numeric_limits<std::size_t>::max(), bool* finished = nullptr) {
    std::vector<Key> visited;
    const bool result = Ux::traverseVoxels(from, to, origin, size, [&](const Key& k) {
        visited.push_back(k);
        // The voxel is recorded before the limit is tested, so stopAfter = 2 leaves two keys in
        // the list and the second call returns false.
        return visited.size() < stopAfter;
    });
    if (finished) *finished = result;
    return visited;
}

// In the backward walk x runs from 0.9 / 0.25 = 3.6 down to 0.4, giving voxels 3 to 0, while y and
// z stay at (1.0 - 0.5) / 0.25 = 2.
TEST(TraverseVoxels, WalksTheVoxelsAlongAnAxis) {
    bool finished = false;
    const auto visited = walk({0.1f, 0.1f, 0.1f}, {2.9f, 0.1f, 0.1f}, Vector3f::Zero(), 1.0,
                              std::numeric_limits<std::size_t>::max(), &finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(visited, (std::vector<Key>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));

    // Backwards, with an origin and a voxel size.
    EXPECT_EQ(walk({0.9f, 1.0f, 1.0f}, {0.1f, 1.0f, 1.0f}, Vector3f(0.0f, 0.5f, 0.5f), 0.25),
              (std::vector<Key>{{3, 2, 2}, {2, 2, 2}, {1, 2, 2}, {0, 2, 2}}));
}

TEST(TraverseVoxels, SegmentInsideOneVoxelVisitsJustThatVoxel) {
    EXPECT_EQ(walk({0.2f, 0.3f, 0.4f}, {0.7f, 0.1f, 0.9f}, Vector3f::Zero(), 1.0), (std::vector<Key>{{0, 0, 0}}));
    // A segment of zero length has no direction on any axis, yet its one voxel must be reported
    // once. Here x = -0.5 floors to -1.
    EXPECT_EQ(walk({-0.5f, 0.5f, 0.5f}, {-0.5f, 0.5f, 0.5f}, Vector3f::Zero(), 1.0), (std::vector<Key>{{-1, 0, 0}}));
}

// Passing through an edge or corner does not produce a diagonal step. The walk goes through a
// neighbouring voxel instead, and the fixed order x, y, z makes the choice repeatable.
TEST(TraverseVoxels, XStepsFirstThroughACorner) {
    // tMax is 0.5 on x and y: x wins the tie, then y.
    EXPECT_EQ(walk({0.5f, 0.5f, 0.5f}, {1.5f, 1.5f, 0.5f}, Vector3f::Zero(), 1.0),
              (std::vector<Key>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}));
    // y wins a tie with z.
    EXPECT_EQ(walk({0.5f, 0.5f, 0.5f}, {0.5f, 1.5f, 1.5f}, Vector3f::Zero(), 1.0),
              (std::vector<Key>{{0, 0, 0}, {0, 1, 0}, {0, 1, 1}}));
}

TEST(TraverseVoxels, EndOnABoundaryIsStillReached) {
    // x stays in voxel 1 and would leave it exactly at t = 1, when y enters its end voxel:
    // the walk must not stop before y has stepped.
    bool finished = false;
    const auto visited = walk({1.5f, 0.5f, 0.5f}, {1.0f, 1.0f, 0.5f}, Vector3f::Zero(), 1.0,
                              std::numeric_limits<std::size_t>::max(), &finished);
    EXPECT_TRUE(finished);
    // Here x runs from 1.5 to 1.0 and y from 0.5 to 1.0, so both meet a boundary at t = 1. Letting
    // x win this tie would lead to voxel 0, away from the end voxel (1, 1, 0).
    EXPECT_EQ(visited, (std::vector<Key>{{1, 0, 0}, {1, 1, 0}}));
}

TEST(TraverseVoxels, FalseFromTheCallbackEndsTheWalk) {
    // Starts as true, so the false expected below has to come from the walk.
    bool finished = true;
    const auto visited = walk({0.1f, 0.1f, 0.1f}, {5.9f, 0.1f, 0.1f}, Vector3f::Zero(), 1.0, 2, &finished);
    EXPECT_FALSE(finished);
    EXPECT_EQ(visited.size(), 2u);
}

TEST(TraverseVoxels, BadArgumentsAreReportedNotWalked) {
    const std::function<bool(const Key&)> empty;
    EXPECT_THROW(Ux::traverseVoxels(Vector3f::Zero(), Vector3f::Ones(), Vector3f::Zero(), 1.0, empty),
                 std::bad_function_call);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Does not ask to stop, so the walk cannot end early and hide a missing argument check.
    const auto never = [](const Key&) { return true; };
    EXPECT_THROW(Ux::traverseVoxels(Vector3f(nan, 0, 0), Vector3f::Ones(), Vector3f::Zero(), 1.0, never),
                 Ux::InternalErrorException);
    EXPECT_THROW(Ux::traverseVoxels(Vector3f::Zero(), Vector3f(0, inf, 0), Vector3f::Zero(), 1.0, never),
                 Ux::InternalErrorException);
    EXPECT_THROW(Ux::traverseVoxels(Vector3f::Zero(), Vector3f::Ones(), Vector3f::Zero(), 0.0, never),
                 Ux::InternalErrorException);
}

// Continuous voxel coordinates of a point of the segment, as the walk forms them.
struct Segment {
    double s[3];
    double e[3];
    // At t = 1 the end is returned as stored, because s + (e - s) can round to a neighbouring
    // double, and floor would then pick another voxel if the end lies on a boundary.
    double at(int axis, double t) const { return t == 1.0 ? e[axis] : s[axis] + t * (e[axis] - s[axis]); }
    Key voxelAt(double t) const {
        Key k;
        for (int a = 0; a < 3; ++a) k[a] = static_cast<int>(std::floor(at(a, t)));
        return k;
    }
    // Whether the point at t lies within eps of a voxel boundary on some axis.
    bool nearBoundary(double t, double eps) const {
        for (int a = 0; a < 3; ++a) {
            const double c = at(a, t);
            // round(c) is the nearest integer and so the nearest boundary: 2.9999999999 is 1e-10
            // away from 3 and counts as near for eps = 1e-9.
            if (std::abs(c - std::round(c)) < eps) return true;
        }
        return false;
    }
};

// The walk starts in the start voxel, ends in the end voxel, moves one unit step along one
// axis at a time (so 1 + Manhattan distance visits, none repeated), and every voxel that
// the segment passes through, sampled densely, is among those visited.
void expectExactWalk(const std::vector<Key>& visited, const Segment& segment) {
    // A fatal check, since front() and back() on an empty vector are undefined.
    ASSERT_FALSE(visited.empty());
    const Key start = segment.voxelAt(0.0);
    const Key end = segment.voxelAt(1.0);
    EXPECT_EQ(visited.front(), start);
    EXPECT_EQ(visited.back(), end);
    const std::size_t manhattan =
        static_cast<std::size_t>(std::abs(end.x - start.x) + std::abs(end.y - start.y) + std::abs(end.z - start.z));
    EXPECT_EQ(visited.size(), 1 + manhattan);
    for (std::size_t i = 1; i < visited.size(); ++i) {
        const Key d = visited[i] - visited[i - 1];
        ASSERT_EQ(std::abs(d.x) + std::abs(d.y) + std::abs(d.z), 1) << "step " << i;
    }
    const std::set<std::tuple<int, int, int>> unique = [&] {
        std::set<std::tuple<int, int, int>> u;
        for (const Key& k : visited) u.emplace(k.x, k.y, k.z);
        return u;
    }();
    EXPECT_EQ(unique.size(), visited.size());
    // Scales with the length of the walk, about 64 samples per visited voxel. The loop includes i
    // = samples, where t is exactly 1.
    const int samples = 64 * static_cast<int>(visited.size());
    for (int i = 0; i <= samples; ++i) {
        const double t = static_cast<double>(i) / samples;
        // This close to a boundary, rounding decides which side a sample falls on, so it could
        // name a voxel that the walk rightly left out.
        if (segment.nearBoundary(t, 1e-9)) continue;
        const Key k = segment.voxelAt(t);
        ASSERT_TRUE(unique.count({k.x, k.y, k.z})) << "t " << t << " voxel " << k.x << " " << k.y << " " << k.z;
    }
}

TEST(TraverseVoxels, PropertyOnRandomFloatSegments) {
    std::mt19937 random(1101);
    std::uniform_real_distribution<float> coordinate(-6.0f, 6.0f);
    std::uniform_real_distribution<double> size(0.1, 2.0);
    for (int i = 0; i < 400; ++i) {
        const Vector3f from(coordinate(random), coordinate(random), coordinate(random));
        Vector3f to(coordinate(random), coordinate(random), coordinate(random));
        if (i % 10 == 0) to.z() = from.z();  // segments in a plane
        // Multiples of 20 are also multiples of 10, so z is already equal here and the segment
        // runs parallel to x.
        if (i % 20 == 0) to.y() = from.y();  // and along an axis
        const Vector3f origin(coordinate(random), coordinate(random), coordinate(random));
        const double voxelSize = size(random);
        SCOPED_TRACE(i);
        Segment segment;
        for (int a = 0; a < 3; ++a) {
            // The subtraction is done in float, then widened, then multiplied by the reciprocal.
            // Another order, or a division by voxelSize, can round differently and move an end
            // across a boundary, making a correct walk fail.
            segment.s[a] = static_cast<double>(from[a] - origin[a]) * (1.0 / voxelSize);
            segment.e[a] = static_cast<double>(to[a] - origin[a]) * (1.0 / voxelSize);
        }
        expectExactWalk(walk(from, to, origin, voxelSize), segment);
    }
}

TEST(TraverseVoxels, PropertyOnRandomIntegerSegments) {
    std::mt19937 random(1102);
    std::uniform_int_distribution<int> coordinate(-30, 30);
    for (int i = 0; i < 300; ++i) {
        const Key from(coordinate(random), coordinate(random), coordinate(random));
        const Key to(coordinate(random), coordinate(random), coordinate(random));
        const Key origin(coordinate(random), coordinate(random), coordinate(random));
        // Alternates between a size that puts both ends on voxel boundaries and one that usually
        // leaves them inside.
        const double voxelSize = i % 2 == 0 ? 1.0 : 3.0;
        SCOPED_TRACE(i);
        Segment segment;
        for (int a = 0; a < 3; ++a) {
            segment.s[a] = static_cast<double>(from[a] - origin[a]) * (1.0 / voxelSize);
            segment.e[a] = static_cast<double>(to[a] - origin[a]) * (1.0 / voxelSize);
        }
        std::vector<Key> visited;
        EXPECT_TRUE(Ux::traverseVoxels(from, to, origin, voxelSize, [&](const Key& k) {
            visited.push_back(k);
            return true;
        }));
        // With voxel size 1 every voxel boundary is an integer and the ends lie on them, so
        // the walk is checked by its steps rather than by sampling.
        if (voxelSize == 1.0) {
            // With size 1 the key is simply the integer offset from the origin.
            EXPECT_EQ(visited.front(), from - origin);
            EXPECT_EQ(visited.back(), to - origin);
            const Key d = to - from;
            EXPECT_EQ(visited.size(), 1u + std::abs(d.x) + std::abs(d.y) + std::abs(d.z));
        } else {
            expectExactWalk(visited, segment);
        }
    }
}

TEST(TraverseVoxels, IntegerDifferencesDoNotOverflow) {
    std::vector<Key> visited;
    // INT_MAX - (-2) does not fit in 32 bits. If it wrapped to -2^31 + 1, dividing by 1e10 would
    // give about -0.21 and the key would be -1 instead of 0.
    Ux::traverseVoxels(Key(INT_MAX, 0, 0), Key(INT_MAX, 0, 0), Key(-2, 0, 0), 1e10, [&](const Key& k) {
        visited.push_back(k);
        return true;
    });
    EXPECT_EQ(visited, (std::vector<Key>{{0, 0, 0}}));  // (2^31 + 1) / 1e10 lies in voxel 0
}

}  // namespace

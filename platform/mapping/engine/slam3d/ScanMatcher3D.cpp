#include "slam3d/ScanMatcher3D.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>
#include "kv/ParallelFor.h"

#include "slam3d/PointMatcher3D.h"
#include "slam3d/Pose3.h"

namespace mapping::engine::slam3d {

namespace {

constexpr double kPi = 3.141592653589793;
// The largest grid the matcher builds (voxels per level).
constexpr std::int64_t kMaxVoxels = 48LL * 1024 * 1024;
// A candidate's best must reach this share of the global best.
constexpr double kCandidateShare = 0.6;
constexpr std::size_t kMaxCandidates = 8;

struct Key {
    int x, y, z;
};

// Voxel keys of far points are clamped to a quarter of the int range, so that sums and
// differences of keys stay in range; a first cloud that far out spans too many voxels.
int voxelOf(double v, double r) {
    constexpr double kLimit = std::numeric_limits<int>::max() / 4;
    return static_cast<int>(std::clamp(std::floor(v / r), -kLimit, kLimit));
}

Key keyOf(const Eigen::Vector3d& p, double r) { return {voxelOf(p.x(), r), voxelOf(p.y(), r), voxelOf(p.z(), r)}; }

bool finite(const Vector3<float>& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

Eigen::Vector3d toEigen(const Vector3<float>& p) { return Eigen::Vector3d(p.x, p.y, p.z); }

// Occupancy of the first cloud at several levels; cells outside the box read as empty. The
// box is padded by the translation window, so that a point that can reach the occupied
// voxels under some translation of the window is inside the box under every one of them:
// the search then reads the levels by a linear index without bounds checks.
class Grids {
public:
    Grids(const std::vector<Eigen::Vector3d>& points, double resolution, int depth, const Key& window)
        : depth_(depth), resolution_(resolution) {
        Key lo{std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
        Key hi{std::numeric_limits<int>::min(), std::numeric_limits<int>::min(), std::numeric_limits<int>::min()};
        std::vector<Key> keys;
        keys.reserve(points.size());
        for (const Eigen::Vector3d& p : points) {
            const Key k = keyOf(p, resolution);
            keys.push_back(k);
            lo = {std::min(lo.x, k.x), std::min(lo.y, k.y), std::min(lo.z, k.z)};
            hi = {std::max(hi.x, k.x), std::max(hi.y, k.y), std::max(hi.z, k.z)};
        }
        // A coarse cell below the box still covers occupied voxels: the levels reach that far.
        const int reach = 1 << depth;
        const Key pad{reach + 2 * window.x, reach + 2 * window.y, reach + 2 * window.z};
        origin_ = {lo.x - pad.x, lo.y - pad.y, lo.z - pad.z};
        // Counted in floating point first: the product of three spans may exceed 64 bits.
        const double spans[3] = {static_cast<double>(hi.x) - lo.x + 1.0 + 2.0 * pad.x,
                                 static_cast<double>(hi.y) - lo.y + 1.0 + 2.0 * pad.y,
                                 static_cast<double>(hi.z) - lo.z + 1.0 + 2.0 * pad.z};
        if (spans[0] * spans[1] * spans[2] > static_cast<double>(kMaxVoxels))
            throw std::runtime_error(
                "The scan matcher's grid would be too large: the first cloud spans too far for "
                "its resolution.");
        nx_ = static_cast<int>(spans[0]);
        ny_ = static_cast<int>(spans[1]);
        nz_ = static_cast<int>(spans[2]);
        // Points whose voxel lies within the window of the reachable cells, in grid coordinates.
        inner_[0] = {pad.x - reach - window.x, pad.y - reach - window.y, pad.z - reach - window.z};
        inner_[1] = {nx_ - 1 - inner_[0].x, ny_ - 1 - inner_[0].y, nz_ - 1 - inner_[0].z};
        const std::int64_t voxels = static_cast<std::int64_t>(nx_) * ny_ * nz_;
        levels_.assign(static_cast<std::size_t>(depth + 1),
                       std::vector<std::uint8_t>(static_cast<std::size_t>(voxels), 0));
        for (const Key& k : keys) levels_[0][index(k.x - origin_.x, k.y - origin_.y, k.z - origin_.z)] = 1;
        // Level h at v: the maximum of level 0 over v + [0, 2^h)^3. Only the cells from `reach`
        // below the occupied box to its top can be set; the passes cover just those.
        const Key from{pad.x - reach, pad.y - reach, pad.z - reach};
        const Key to{nx_ - pad.x, ny_ - pad.y, nz_ - pad.z};  // one past the occupied box
        // Each level from the one below in three passes (x, y, z) through one scratch grid;
        // the z slices of a pass are independent. The cells read lie at most 2^(depth - 1)
        // beyond the region, inside the padding.
        std::vector<std::uint8_t> scratch(static_cast<std::size_t>(voxels), 0);
        const auto pass = [&](const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, int dx, int dy,
                              int dz) {
            const std::size_t d = static_cast<std::size_t>(offset(dx, dy, dz));
            Ux::Ambula::parallelFor(tbb::blocked_range<int>(from.z, to.z), [&](const tbb::blocked_range<int>& range) {
                for (int z = range.begin(); z != range.end(); ++z)
                    for (int y = from.y; y < to.y; ++y) {
                        const std::size_t row = index(0, y, z);
                        for (std::size_t i = row + static_cast<std::size_t>(from.x);
                             i < row + static_cast<std::size_t>(to.x); ++i)
                            out[i] = std::max(in[i], in[i + d]);
                    }
            });
        };
        // The search reads a node's eight children at once: children_[h] holds at v one bit per
        // child offset (dx, dy, dz) in {0, 2^h}^3 (bit 4 dz + 2 dy + dx) of level h. Levels
        // between the finest and the coarsest are only read that way and are dropped.
        children_.resize(static_cast<std::size_t>(depth));
        const auto childBits = [&](int h) {
            const std::vector<std::uint8_t>& in = levels_[static_cast<std::size_t>(h)];
            std::vector<std::uint8_t>& out = children_[static_cast<std::size_t>(h)];
            out.assign(in.size(), 0);
            const int half = 1 << h;
            std::size_t d[8];
            for (int k = 0; k < 8; ++k)
                d[k] = static_cast<std::size_t>(offset((k & 1) * half, ((k >> 1) & 1) * half, ((k >> 2) & 1) * half));
            Ux::Ambula::parallelFor(tbb::blocked_range<int>(from.z, to.z), [&](const tbb::blocked_range<int>& range) {
                for (int z = range.begin(); z != range.end(); ++z)
                    for (int y = from.y; y < to.y; ++y) {
                        const std::size_t row = index(0, y, z);
                        for (std::size_t i = row + static_cast<std::size_t>(from.x);
                             i < row + static_cast<std::size_t>(to.x); ++i) {
                            unsigned bits = 0;
                            for (int k = 0; k < 8; ++k) bits |= static_cast<unsigned>(in[i + d[k]]) << k;
                            out[i] = static_cast<std::uint8_t>(bits);
                        }
                    }
            });
        };
        for (int h = 1; h <= depth; ++h) {
            const int shift = 1 << (h - 1);
            std::vector<std::uint8_t>& level = levels_[static_cast<std::size_t>(h)];
            pass(levels_[static_cast<std::size_t>(h - 1)], level, shift, 0, 0);
            pass(level, scratch, 0, shift, 0);
            pass(scratch, level, 0, 0, shift);
            childBits(h - 1);
            if (h - 1 > 0) std::vector<std::uint8_t>().swap(levels_[static_cast<std::size_t>(h - 1)]);
        }
    }

    // Level h at the voxel key k (absolute).
    std::uint8_t at(int h, int x, int y, int z) const {
        x -= origin_.x;
        y -= origin_.y;
        z -= origin_.z;
        if (x < 0 || y < 0 || z < 0 || x >= nx_ || y >= ny_ || z >= nz_) return 0;
        return levels_[static_cast<std::size_t>(h)][index(x, y, z)];
    }
    // The linear index of the voxel key k, when every translation of the window keeps it in
    // the box; false for a key that no translation of the window brings near the first cloud.
    bool cellOf(const Key& k, std::ptrdiff_t& cell) const {
        const Key g{k.x - origin_.x, k.y - origin_.y, k.z - origin_.z};
        if (g.x < inner_[0].x || g.y < inner_[0].y || g.z < inner_[0].z || g.x > inner_[1].x || g.y > inner_[1].y ||
            g.z > inner_[1].z)
            return false;
        cell = static_cast<std::ptrdiff_t>(index(g.x, g.y, g.z));
        return true;
    }
    // The change of the linear index under a translation by t voxels.
    std::ptrdiff_t offset(int tx, int ty, int tz) const {
        return (static_cast<std::ptrdiff_t>(tz) * ny_ + ty) * static_cast<std::ptrdiff_t>(nx_) + tx;
    }
    // The finest or the coarsest level (the others are kept only as children's bits).
    const std::uint8_t* level(int h) const { return levels_[static_cast<std::size_t>(h)].data(); }
    const std::uint8_t* children(int h) const { return children_[static_cast<std::size_t>(h)].data(); }
    int depth() const { return depth_; }
    double resolution() const { return resolution_; }

private:
    std::size_t index(int x, int y, int z) const {
        return (static_cast<std::size_t>(z) * static_cast<std::size_t>(ny_) + static_cast<std::size_t>(y)) *
                   static_cast<std::size_t>(nx_) +
               static_cast<std::size_t>(x);
    }
    int depth_;
    double resolution_;
    Key origin_{};
    Key inner_[2]{};
    int nx_ = 0, ny_ = 0, nz_ = 0;
    std::vector<std::vector<std::uint8_t>> levels_;
    std::vector<std::vector<std::uint8_t>> children_;
};

// The rotated second cloud's voxels as linear indices of the grids, ascending (for the
// cache); voxels that no translation of the window brings near the first cloud are left out,
// they score nothing.
std::vector<std::ptrdiff_t> cellsOf(const Grids& grids, const std::vector<Key>& keys) {
    std::vector<std::ptrdiff_t> cells;
    cells.reserve(keys.size());
    for (const Key& k : keys) {
        std::ptrdiff_t cell = 0;
        if (grids.cellOf(k, cell)) cells.push_back(cell);
    }
    std::sort(cells.begin(), cells.end());
    return cells;
}

// Byte k of kSpreadBits[b] is bit k of b.
const std::array<std::uint64_t, 256> kSpreadBits = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned k = 0; k < 8; ++k) table[b] |= static_cast<std::uint64_t>((b >> k) & 1u) << (8 * k);
    return table;
}();

struct Search {
    const Grids& grids;
    const std::vector<std::ptrdiff_t>& cells;  // the rotated second cloud's voxels
    Key window;                                // translations searched in [-window, window] voxels

    int score(int h, int tx, int ty, int tz) const {
        const std::uint8_t* g = grids.level(h) + grids.offset(tx, ty, tz);
        int s = 0;
        for (const std::ptrdiff_t c : cells) s += g[c];
        return s;
    }

    struct Node {
        int h, x, y, z, bound;
    };

    // Higher bounds first; of equal bounds the one nearer no translation, so that a
    // direction no structure fixes stays near the start rather than at the window's edge.
    static bool byBound(const Node& a, const Node& b) {
        if (a.bound != b.bound) return a.bound > b.bound;
        const int span = 1 << a.h;
        const auto centre = [span](int v) { return std::abs(2 * v + span - 1); };
        return centre(a.x) + centre(a.y) + centre(a.z) < centre(b.x) + centre(b.y) + centre(b.z);
    }

    // The bounds of the roots (the coarsest level's cells of the window), in a fixed order.
    std::vector<int> rootBounds() const {
        std::vector<int> bounds;
        const int top = grids.depth();
        const int step = 1 << top;
        for (int z = -window.z; z <= window.z; z += step)
            for (int y = -window.y; y <= window.y; y += step)
                for (int x = -window.x; x <= window.x; x += step) bounds.push_back(score(top, x, y, z));
        return bounds;
    }

    // The best translation at level 0 with a score above `floor`, depth first with the most
    // promising child first, from the roots' bounds (rootBounds). Ties go to the first found
    // (a fixed order): children that cannot beat the best so far are dropped before the
    // others are ordered by their bounds, which leaves the order of the full search.
    void best(const std::vector<int>& bounds, int floor, int& bestScore, Key& bestT) const {
        std::vector<Node> roots;
        const int top = grids.depth();
        const int step = 1 << top;
        std::size_t k = 0;
        for (int z = -window.z; z <= window.z; z += step)
            for (int y = -window.y; y <= window.y; y += step)
                for (int x = -window.x; x <= window.x; x += step, ++k)
                    if (bounds[k] > floor) roots.push_back({top, x, y, z, bounds[k]});
        std::stable_sort(roots.begin(), roots.end(), byBound);
        bestScore = floor;
        for (const Node& n : roots) descend(n, bestScore, bestT);
    }

    void descend(const Node& n, int& bestScore, Key& bestT) const {
        if (n.bound <= bestScore) return;
        if (n.h == 0) {
            bestScore = n.bound;
            bestT = {n.x, n.y, n.z};
            return;
        }
        const int h = n.h - 1;
        const int half = 1 << h;
        // The children's bounds in one pass over the points, from one byte of child bits per
        // point: the bits are spread to the bytes of a 64-bit sum, emptied before a byte can
        // overflow.
        Node children[8];
        int bit[8];
        int count = 0;
        for (int dz = 0; dz < 2; ++dz)
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const int x = n.x + dx * half, y = n.y + dy * half, z = n.z + dz * half;
                    if (x > window.x || y > window.y || z > window.z) continue;
                    bit[count] = 4 * dz + 2 * dy + dx;
                    children[count++] = {h, x, y, z, 0};
                }
        const std::uint8_t* bits = grids.children(h) + grids.offset(n.x, n.y, n.z);
        int sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        const std::size_t points = cells.size();
        for (std::size_t i = 0; i < points;) {
            const std::size_t end = std::min(points, i + 255);
            std::uint64_t sum = 0;
            for (; i < end; ++i) sum += kSpreadBits[bits[cells[i]]];
            for (int k = 0; k < 8; ++k) sums[k] += static_cast<int>((sum >> (8 * k)) & 0xff);
        }
        for (int k = 0; k < count; ++k) children[k].bound = sums[bit[k]];
        {
            int kept = 0;
            for (int k = 0; k < count; ++k)
                if (children[k].bound > bestScore) children[kept++] = children[k];
            count = kept;
        }
        std::stable_sort(children, children + count, byBound);
        for (int k = 0; k < count; ++k) descend(children[k], bestScore, bestT);
    }
};

struct Candidate {
    double yaw = 0.0;
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    int score = 0;
    double overlap = 0.0;
};

Eigen::Matrix3d yawRotation(double yaw) { return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix(); }

// How far a patch reaches along its step vectors: half a step to each side, and a little
// more so that the patches of neighbouring points leave no gaps between them.
constexpr double kPatchReach = 0.6;
// Tolerance along a horizontal patch's normal (a vertical surface takes half the resolution).
constexpr double kVerticalTolerance = 0.01;
// Heights of the second cloud holding at least this share of its points are its layers.
constexpr double kLayerShare = 0.05;
// Step of the height profile, metres.
constexpr double kHeightStep = 0.005;
// Half width of the average over heights, metres.
constexpr double kHeightSmoothing = 0.01;
// Heights keeping less than this share of the most second points on patches are left out.
constexpr double kForwardGate = 0.9;
// Heights whose score lies within this of the best form the best plateau.
constexpr double kPlateauTolerance = 0.004;
// Candidates whose overlap falls below this share of the best one are not reported.
constexpr double kReportedShare = 0.9;
// Patches seen by a horizontal beam: normals at most 60 degrees from the horizontal.
constexpr double kMaxSeenNormalZ = 0.5;

// A piece of the first cloud's surface around one of its points c: with the point's step
// vectors u, v (to the next row and column) and the normal n = u x v / |u x v|, a point x
// with x - c = s u + t v + d n lies on the patch when |s|, |t| <= kPatchReach and
// |d| <= tolerance.
struct Patch {
    Eigen::Vector3d centre;
    Eigen::Vector3d normal;
    Eigen::Matrix3d toLocal;  // [u v n]^-1
    double tolerance = 0.0;
    double halfHeight = 0.0;  // the patch's vertical half extent
};

// A point's patch from its vectors: four offsets to the diagonal neighbours (row -1 and
// +1, column -1 and +1, in either column order) give the row and column steps; two vectors
// are the steps themselves.
bool patchOf(const Eigen::Vector3d& c, const std::vector<Vector3<float>>& vectors, double resolution, Patch& patch) {
    if (vectors.size() < 2) return false;
    for (const Vector3<float>& v : vectors)
        if (!finite(v)) return false;
    Eigen::Vector3d u = toEigen(vectors[0]), v = toEigen(vectors[1]);
    if (vectors.size() >= 4) {
        const Eigen::Vector3d o0 = toEigen(vectors[0]), o1 = toEigen(vectors[1]), o2 = toEigen(vectors[2]),
                              o3 = toEigen(vectors[3]);
        u = 0.25 * (o2 + o3 - o0 - o1);
        v = 0.25 * (o1 + o3 - o0 - o2);
    }
    const Eigen::Vector3d n = u.cross(v);
    if (!(n.norm() > 1e-12 * std::max(1e-12, u.squaredNorm() + v.squaredNorm()))) return false;
    Eigen::Matrix3d m;
    m.col(0) = u;
    m.col(1) = v;
    m.col(2) = n.normalized();
    if (!(std::fabs(m.determinant()) > 1e-18)) return false;
    patch.toLocal = m.inverse();
    patch.centre = c;
    patch.normal = m.col(2);
    const double nz = std::fabs(patch.normal.z());
    patch.tolerance = 0.5 * resolution * std::sqrt(std::max(0.0, 1.0 - nz * nz)) + kVerticalTolerance * nz;
    patch.halfHeight = kPatchReach * (std::fabs(u.z()) + std::fabs(v.z())) + patch.tolerance * nz;
    return true;
}

// The heights z for which x + z (0, 0, 1) lies on the patch: [lo, hi], false when none.
bool heightsOnPatch(const Patch& q, const Eigen::Vector3d& x, double& lo, double& hi) {
    const Eigen::Vector3d a = q.toLocal * (x - q.centre);
    const Eigen::Vector3d b = q.toLocal.col(2);
    lo = -std::numeric_limits<double>::infinity();
    hi = std::numeric_limits<double>::infinity();
    const double widths[3] = {kPatchReach, kPatchReach, q.tolerance};
    for (int k = 0; k < 3; ++k) {
        if (std::fabs(b[k]) < 1e-12) {
            if (std::fabs(a[k]) > widths[k]) return false;
            continue;
        }
        const double z1 = (-widths[k] - a[k]) / b[k], z2 = (widths[k] - a[k]) / b[k];
        lo = std::max(lo, std::min(z1, z2));
        hi = std::min(hi, std::max(z1, z2));
    }
    return lo <= hi;
}

// The patches by cells of the horizontal plane, for the patches near a point.
class PatchIndex {
public:
    PatchIndex(const std::vector<Patch>& patches, double cell) : cell_(cell) {
        cells_.reserve(patches.size());
        for (std::size_t i = 0; i < patches.size(); ++i)
            cells_.push_back({{cellOf(patches[i].centre.x()), cellOf(patches[i].centre.y())}, i});
        std::sort(cells_.begin(), cells_.end());
    }

    // Every patch whose centre lies in the cell of (x, y) or one of its eight neighbours.
    template <class F>
    void near(double x, double y, F&& f) const {
        const long long cx = cellOf(x), cy = cellOf(y);
        for (long long dy = -1; dy <= 1; ++dy)
            for (long long dx = -1; dx <= 1; ++dx) {
                const Cell key{cx + dx, cy + dy};
                auto it = std::lower_bound(cells_.begin(), cells_.end(), std::make_pair(key, std::size_t{0}));
                for (; it != cells_.end() && it->first == key; ++it) f(it->second);
            }
    }

private:
    using Cell = std::pair<long long, long long>;
    // Cells of far points are clamped (such points lie in no window anyway).
    long long cellOf(double v) const { return static_cast<long long>(std::clamp(std::floor(v / cell_), -1e15, 1e15)); }

    double cell_;
    std::vector<std::pair<Cell, std::size_t>> cells_;
};

// The second cloud's layers: heights (in its own frame) holding at least kLayerShare of its
// points, as a line LIDAR's horizontal profile and copies of it at other heights do.
std::vector<double> layersOf(const std::vector<Eigen::Vector3d>& points) {
    std::map<long long, std::pair<std::size_t, double>> bins;
    for (const Eigen::Vector3d& p : points) {
        auto& bin = bins[static_cast<long long>(std::floor(p.z() / 0.01))];
        ++bin.first;
        bin.second += p.z();
    }
    std::vector<double> layers;
    for (const auto& [key, bin] : bins)
        if (static_cast<double>(bin.first) >= kLayerShare * static_cast<double>(points.size()))
            layers.push_back(bin.second / static_cast<double>(bin.first));
    return layers;
}

// The height of a candidate whose yaw and horizontal shift are known, from a profile over
// the heights z in [zLo, zHi] of the backward share: of the first cloud's patches that a
// layer of the second cloud crosses (and that a horizontal beam could see), the share with a
// point of the second cloud on them. Walls cross every layer at every height and fix
// nothing; the edges of objects near the layers do: a layer moved onto an object that the
// second cloud does not show finds the object's patches unexplained. The opposite share (of
// the second cloud's points, those on a patch) is not used for the height: the first cloud
// holds no patches where its sensor saw dark or uneven surfaces, so a second point without a
// patch is no evidence against a height, while a patch that no second point explains is.
// That opposite share only leaves out the heights at which much of the second cloud leaves
// the first. The height is the centre of the plateau of the best share; `overlap` gets the
// share of the second cloud's points on a patch there.
double heightOf(const std::vector<Patch>& patches, const PatchIndex& index, const std::vector<Eigen::Vector3d>& moved,
                const std::vector<double>& layers, const Eigen::Vector2d& origin, double reach, double zLo, double zHi,
                double& overlap) {
    const int bins = static_cast<int>(std::ceil((zHi - zLo) / kHeightStep)) + 1;
    const auto binRange = [&](double lo, double hi, int& b0, int& b1) {
        b0 = std::max(0, static_cast<int>(std::ceil((lo - zLo) / kHeightStep)));
        b1 = std::min(bins - 1, static_cast<int>(std::floor((hi - zLo) / kHeightStep)));
        return b0 <= b1;
    };
    std::vector<int> forward(static_cast<std::size_t>(bins), 0);
    std::vector<std::uint8_t> marks(static_cast<std::size_t>(bins), 0);
    std::vector<std::tuple<std::size_t, int, int>> explained;  // patch, bins [b0, b1]
    for (const Eigen::Vector3d& x : moved) {
        std::fill(marks.begin(), marks.end(), 0);
        index.near(x.x(), x.y(), [&](std::size_t i) {
            const Patch& q = patches[i];
            if (q.centre.z() + q.halfHeight < x.z() + zLo || q.centre.z() - q.halfHeight > x.z() + zHi) return;
            double lo = 0.0, hi = 0.0;
            int b0 = 0, b1 = 0;
            if (!heightsOnPatch(q, x, lo, hi) || !binRange(lo, hi, b0, b1)) return;
            for (int b = b0; b <= b1; ++b) marks[static_cast<std::size_t>(b)] = 1;
            explained.emplace_back(i, b0, b1);
        });
        for (int b = 0; b < bins; ++b) forward[static_cast<std::size_t>(b)] += marks[static_cast<std::size_t>(b)];
    }
    std::sort(explained.begin(), explained.end());
    // A patch counts for a layer with a weight falling linearly from its middle to its ends,
    // so that the shares change smoothly as rows of patches enter and leave the layers.
    std::vector<double> inView(static_cast<std::size_t>(bins), 0.0), onSecond(static_cast<std::size_t>(bins), 0.0);
    std::size_t next = 0;
    std::vector<double> seen(static_cast<std::size_t>(bins), 0.0);
    for (std::size_t i = 0; i < patches.size(); ++i) {
        std::fill(marks.begin(), marks.end(), 0);
        bool any = false;
        for (; next < explained.size() && std::get<0>(explained[next]) == i; ++next) {
            for (int b = std::get<1>(explained[next]); b <= std::get<2>(explained[next]); ++b)
                marks[static_cast<std::size_t>(b)] = 1;
            any = true;
        }
        const Patch& q = patches[i];
        if (std::fabs(q.normal.z()) > kMaxSeenNormalZ || (q.centre.head<2>() - origin).norm() > reach) continue;
        std::fill(seen.begin(), seen.end(), 0.0);
        const double half = q.halfHeight + kHeightStep;
        for (const double layer : layers) {
            int b0 = 0, b1 = 0;
            const double middle = q.centre.z() - layer;
            if (!binRange(middle - half, middle + half, b0, b1)) continue;
            for (int b = b0; b <= b1; ++b) {
                const double w = 1.0 - std::fabs(zLo + b * kHeightStep - middle) / half;
                seen[static_cast<std::size_t>(b)] = std::max(seen[static_cast<std::size_t>(b)], w);
            }
        }
        for (int b = 0; b < bins; ++b) {
            const auto k = static_cast<std::size_t>(b);
            inView[k] += seen[k];
            if (any && marks[k]) onSecond[k] += seen[k];
        }
    }
    std::vector<double> score(static_cast<std::size_t>(bins), 0.0);
    for (int b = 0; b < bins; ++b) {
        const auto k = static_cast<std::size_t>(b);
        if (inView[k] > 0.0) score[k] = onSecond[k] / inView[k];
    }
    // The shares step as the sparse rows of patches enter and leave the layers: averaged
    // over a few centimetres.
    {
        const int half = static_cast<int>(std::lround(kHeightSmoothing / kHeightStep));
        std::vector<double> sum(static_cast<std::size_t>(bins) + 1, 0.0);
        for (int b = 0; b < bins; ++b)
            sum[static_cast<std::size_t>(b) + 1] =
                sum[static_cast<std::size_t>(b)] + score[static_cast<std::size_t>(b)];
        for (int b = 0; b < bins; ++b) {
            const int b0 = std::max(0, b - half), b1 = std::min(bins - 1, b + half);
            score[static_cast<std::size_t>(b)] =
                (sum[static_cast<std::size_t>(b1) + 1] - sum[static_cast<std::size_t>(b0)]) / (b1 - b0 + 1);
        }
    }
    // Heights at which a good part of the second cloud leaves the first one (a layer above
    // or below everything the first sensor saw) are no candidates, whatever their share.
    const int most = *std::max_element(forward.begin(), forward.end());
    for (int b = 0; b < bins; ++b)
        if (forward[static_cast<std::size_t>(b)] < kForwardGate * most) score[static_cast<std::size_t>(b)] = -1.0;
    const auto best = static_cast<int>(std::max_element(score.begin(), score.end()) - score.begin());
    const double floor = score[static_cast<std::size_t>(best)] - kPlateauTolerance;
    int lo = best, hi = best;
    while (lo > 0 && score[static_cast<std::size_t>(lo - 1)] >= floor) --lo;
    while (hi + 1 < bins && score[static_cast<std::size_t>(hi + 1)] >= floor) ++hi;
    const int centre = (lo + hi) / 2;
    overlap = static_cast<double>(forward[static_cast<std::size_t>(centre)]) / static_cast<double>(moved.size());
    return zLo + 0.5 * (lo + hi) * kHeightStep;
}

class ScanMatcher3D : public ScanMatcherEngine {
public:
    explicit ScanMatcher3D(const ScanMatcherOptions& o) : o_(o) {
        if (!(o_.resolution > 0.0) || !std::isfinite(o_.resolution))
            throw std::runtime_error("The scan matcher's resolution must be positive and finite.");
        if (o_.depth < 1 || o_.depth > 8) throw std::runtime_error("The scan matcher's depth must lie in [1, 8].");
        for (const double w : {o_.linearXyWindow, o_.linearZWindow, o_.angularWindow})
            if (!(w >= 0.0) || std::isnan(w))
                throw std::runtime_error("The scan matcher's windows must not be negative.");
    }

    std::vector<Pose3DWithOverlap> match(const std::vector<RangefinderPoint>& first,
                                         const std::vector<RangefinderPoint>& second) const override {
        const double r = o_.resolution;
        std::vector<Eigen::Vector3d> map;
        std::vector<SurfacePoint> surface;
        std::vector<Patch> patches;
        for (const RangefinderPoint& p : first) {
            if (!finite(p.position)) continue;
            map.push_back(toEigen(p.position));
            Patch patch;
            if (patchOf(map.back(), p.vectors, r, patch)) {
                patches.push_back(patch);
                surface.push_back({patch.centre, patch.normal});
            }
        }
        std::vector<Eigen::Vector3d> query;
        for (const RangefinderPoint& p : second)
            if (finite(p.position)) query.push_back(toEigen(p.position));
        if (map.empty() || query.empty())
            throw std::runtime_error("The scan matcher needs two clouds with finite points.");

        // One query point per voxel for the search, in a fixed order. Points too far out to
        // reach the first cloud under any turn and shift of the window are left out: they
        // cannot score, and would only make the yaw steps finer.
        double firstReach = 0.0;
        for (const Eigen::Vector3d& p : map) firstReach = std::max(firstReach, std::hypot(p.x(), p.y()));
        const double reachable = firstReach + std::sqrt(2.0) * o_.linearXyWindow + 2.0 * r;
        std::vector<Eigen::Vector3d> sparse;
        {
            std::vector<std::pair<std::tuple<int, int, int>, std::size_t>> seen;
            for (std::size_t i = 0; i < query.size(); ++i) {
                if (std::hypot(query[i].x(), query[i].y()) > reachable) continue;
                const Key k = keyOf(query[i], r);
                seen.push_back({{k.x, k.y, k.z}, i});
            }
            std::stable_sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t i = 0; i < seen.size(); ++i)
                if (i == 0 || seen[i].first != seen[i - 1].first) sparse.push_back(query[seen[i].second]);
        }
        if (sparse.empty()) return {};
        double reach = 0.0;
        for (const Eigen::Vector3d& p : sparse) reach = std::max(reach, std::hypot(p.x(), p.y()));
        reach = std::max(reach, r);

        const Key window{static_cast<int>(std::ceil(o_.linearXyWindow / r)),
                         static_cast<int>(std::ceil(o_.linearXyWindow / r)),
                         static_cast<int>(std::ceil(o_.linearZWindow / r))};
        const Grids grids(map, r, o_.depth, window);

        // Yaws: steps that move the farthest query point by about two voxels; the refinement
        // below takes each candidate's yaw the rest of the way.
        const double step = std::min(kPi / 8.0, 2.0 * r / reach);
        std::vector<double> yaws;
        if (o_.angularWindow >= kPi) {
            const int n = static_cast<int>(std::ceil(2.0 * kPi / step));
            for (int k = 0; k < n; ++k) yaws.push_back(-kPi + 2.0 * kPi * k / n);
        } else {
            const int n = static_cast<int>(std::ceil(o_.angularWindow / step));
            for (int k = -n; k <= n; ++k) yaws.push_back(n == 0 ? 0.0 : o_.angularWindow * k / n);
        }
        const bool circular = o_.angularWindow >= kPi;

        // Every yaw's rotated query voxels and its bound at the coarsest level.
        std::vector<std::vector<std::ptrdiff_t>> rotated(yaws.size());
        std::vector<std::vector<int>> roots(yaws.size());
        std::vector<int> coarse(yaws.size(), 0);
        Ux::Ambula::parallelFor(tbb::blocked_range<std::size_t>(0, yaws.size(), 1), [&](const auto& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                const Eigen::Matrix3d R = yawRotation(yaws[i]);
                std::vector<Key> keys;
                keys.reserve(sparse.size());
                for (const Eigen::Vector3d& p : sparse) keys.push_back(keyOf(R * p, r));
                rotated[i] = cellsOf(grids, keys);
                roots[i] = Search{grids, rotated[i], window}.rootBounds();
                coarse[i] = *std::max_element(roots[i].begin(), roots[i].end());
            }
        });
        // Every yaw's best translation, in parallel and the yaws of higher bounds first so
        // that the best found so far prunes the others. A yaw's search only drops what
        // scores at most kCandidateShare of a best already found, which can be no candidate;
        // what is kept is the exact best of its yaw (of equal scores the first in the
        // search's fixed order), so the result does not depend on the threads' timing.
        std::vector<std::size_t> order(yaws.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return coarse[a] > coarse[b]; });
        std::vector<int> scores(yaws.size(), -1);
        std::vector<Key> shifts(yaws.size(), Key{0, 0, 0});
        std::atomic<int> globalBest{0};
        Ux::Ambula::parallelFor(tbb::blocked_range<std::size_t>(0, order.size(), 1), [&](const auto& range) {
            for (std::size_t k = range.begin(); k != range.end(); ++k) {
                const std::size_t i = order[k];
                const int floor = static_cast<int>(std::floor(kCandidateShare * globalBest.load()));
                if (coarse[i] <= floor) continue;
                const Search s{grids, rotated[i], window};
                int best = 0;
                Key t{0, 0, 0};
                s.best(roots[i], floor, best, t);
                if (best <= floor) continue;
                scores[i] = best;
                shifts[i] = t;
                int seen = globalBest.load();
                while (best > seen && !globalBest.compare_exchange_weak(seen, best)) {
                }
            }
        });
        const int top = globalBest.load();
        if (top == 0) return {};

        // Local maxima over yaw (neighbours within two degrees), above the share of the best.
        const int span = std::max(1, static_cast<int>(std::ceil((2.0 * kPi / 180.0) / step)));
        std::vector<Candidate> candidates;
        const int n = static_cast<int>(yaws.size());
        for (int i = 0; i < n; ++i) {
            const int si = scores[static_cast<std::size_t>(i)];
            if (!(si > kCandidateShare * top)) continue;
            bool peak = true;
            for (int d = -span; d <= span && peak; ++d) {
                if (d == 0) continue;
                int j = i + d;
                if (circular) j = (j % n + n) % n;
                if (j < 0 || j >= n) continue;
                const int sj = scores[static_cast<std::size_t>(j)];
                if (sj > si || (sj == si && j < i)) peak = false;
            }
            if (!peak) continue;
            const Key t = shifts[static_cast<std::size_t>(i)];
            Candidate c;
            c.yaw = yaws[static_cast<std::size_t>(i)];
            c.translation =
                Eigen::Vector3d(
                    t.x, t.y, plateauCentre(grids, rotated[static_cast<std::size_t>(i)], sparse.size(), t, window.z)) *
                r;
            c.score = si;
            candidates.push_back(c);
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
        if (candidates.size() > 2 * kMaxCandidates) candidates.resize(2 * kMaxCandidates);

        // Each candidate refined in yaw and the horizontal shift, then its height.
        const LocalMap surfaceMap(surface);
        const PatchIndex index(patches, 0.25);
        const std::vector<double> layers = layersOf(query);
        double secondReach = 0.0;
        for (const Eigen::Vector3d& p : query) secondReach = std::max(secondReach, p.head<2>().norm());
        const double zLo = -window.z * r - 2.0 * r, zHi = window.z * r + 2.0 * r;
        Ux::Ambula::parallelFor(tbb::blocked_range<std::size_t>(0, candidates.size(), 1), [&](const auto& range) {
            for (std::size_t k = range.begin(); k != range.end(); ++k) {
                Candidate& c = candidates[k];
                Candidate refined = c;
                if (!surfaceMap.empty()) refine(surfaceMap, query, refined);
                // A refinement that ran off to another optimum is not taken.
                if ((refined.translation - c.translation).norm() <= 2.0 * r &&
                    std::fabs(std::remainder(refined.yaw - c.yaw, 2.0 * kPi)) <= 2.0 * step)
                    c = refined;
                if (patches.empty()) {
                    // Without surface patches: the voxel overlap and the search's height.
                    c.overlap = overlap(grids, query, c.yaw, c.translation);
                    continue;
                }
                const Eigen::Matrix3d R = yawRotation(c.yaw);
                std::vector<Eigen::Vector3d> moved;
                moved.reserve(query.size());
                for (const Eigen::Vector3d& p : query)
                    moved.push_back(R * p + Eigen::Vector3d(c.translation.x(), c.translation.y(), 0.0));
                c.translation.z() =
                    heightOf(patches, index, moved, layers, c.translation.head<2>(), secondReach, zLo, zHi, c.overlap);
            }
        });
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.overlap > b.overlap; });
        // One pose per optimum: drop those that refined onto a better one, and those that
        // fit far worse than the best.
        std::vector<Candidate> distinct;
        for (const Candidate& c : candidates) {
            if (!distinct.empty() && c.overlap < kReportedShare * distinct.front().overlap) break;
            bool same = false;
            for (const Candidate& d : distinct)
                same = same || ((c.translation.head<2>() - d.translation.head<2>()).norm() <= 2.0 * r &&
                                std::fabs(std::remainder(c.yaw - d.yaw, 2.0 * kPi)) <= 2.0 * step);
            if (!same) distinct.push_back(c);
            if (distinct.size() == kMaxCandidates) break;
        }
        std::vector<Pose3DWithOverlap> result;
        for (const Candidate& c : distinct) {
            Pose3 pose;
            pose.translation = c.translation;
            pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(c.yaw, Eigen::Vector3d::UnitZ()));
            result.push_back({c.overlap, toRigid3(pose)});
        }
        writeDebug(first.size(), second.size(), result);
        return result;
    }

private:
    // Heights that few structures fix score alike over a range: the centre (in voxels, possibly
    // a half) of the run of heights around the best one whose score stays within a small
    // tolerance of it.
    static double plateauCentre(const Grids& grids, const std::vector<std::ptrdiff_t>& cells, std::size_t points,
                                const Key& t, int windowZ) {
        const Search s{grids, cells, Key{0, 0, windowZ}};
        std::vector<int> score;
        for (int z = -windowZ; z <= windowZ; ++z) score.push_back(s.score(0, t.x, t.y, z));
        const int best = t.z + windowZ;
        const int tolerance = std::max(1, static_cast<int>(points / 200));
        const int floor = score[static_cast<std::size_t>(best)] - tolerance;
        int lo = best, hi = best;
        while (lo > 0 && score[static_cast<std::size_t>(lo - 1)] >= floor) --lo;
        while (hi + 1 < static_cast<int>(score.size()) && score[static_cast<std::size_t>(hi + 1)] >= floor) ++hi;
        return 0.5 * (lo + hi) - windowZ;
    }

    // The share of the query points in an occupied voxel of the finest level.
    static double overlap(const Grids& grids, const std::vector<Eigen::Vector3d>& query, double yaw,
                          const Eigen::Vector3d& t) {
        const Eigen::Matrix3d R = yawRotation(yaw);
        std::size_t hits = 0;
        const double r = grids.resolution();
        for (const Eigen::Vector3d& p : query) {
            const Key k = keyOf(R * p + t, r);
            hits += grids.at(0, k.x, k.y, k.z);
        }
        return static_cast<double>(hits) / static_cast<double>(query.size());
    }

    // Gauss-Newton on yaw, x and y of point-to-plane distances with a Huber weight, the
    // height kept (vertical surfaces, which fix the others, say nothing about it); a small
    // damping keeps directions that no plane constrains where they were.
    void refine(const LocalMap& map, const std::vector<Eigen::Vector3d>& query, Candidate& c) const {
        const double r = o_.resolution;
        const double huber = 0.5 * r;
        for (int iteration = 0; iteration < 10; ++iteration) {
            const Eigen::Matrix3d R = yawRotation(c.yaw);
            Eigen::Matrix3d dR;
            dR << -std::sin(c.yaw), -std::cos(c.yaw), 0.0, std::cos(c.yaw), -std::sin(c.yaw), 0.0, 0.0, 0.0, 0.0;
            Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
            Eigen::Vector3d g = Eigen::Vector3d::Zero();
            std::size_t used = 0;
            for (const Eigen::Vector3d& p : query) {
                const Eigen::Vector3d q = R * p + c.translation;
                const long k = map.nearest(q, 2.0 * r);
                if (k < 0) continue;
                const SurfacePoint& s = map.points()[static_cast<std::size_t>(k)];
                const double e = s.normal.dot(q - s.position);
                const double w = std::fabs(e) <= huber ? 1.0 : huber / std::fabs(e);
                const Eigen::Vector3d J(s.normal.dot(dR * p), s.normal.x(), s.normal.y());
                H += w * J * J.transpose();
                g += w * J * e;
                ++used;
            }
            if (used < 3) return;
            const double damping = 1e-6 * std::max(1.0, H.trace());
            H += damping * Eigen::Matrix3d::Identity();
            const Eigen::Vector3d delta = -H.ldlt().solve(g);
            if (!delta.allFinite()) return;
            c.yaw += delta[0];
            c.translation.x() += delta[1];
            c.translation.y() += delta[2];
            if (std::fabs(delta[0]) < 1e-7 && delta.tail<2>().norm() < 1e-6) break;
        }
    }

    void writeDebug(std::size_t firstCount, std::size_t secondCount,
                    const std::vector<Pose3DWithOverlap>& result) const {
        if (o_.debugOutputFolder.empty()) return;
        namespace fs = std::filesystem;
        const fs::path folder = fs::path(o_.debugOutputFolder) / "fastMatcher";
        std::error_code error;
        if (!fs::is_directory(folder, error)) return;
        std::lock_guard<std::mutex> guard(debugLock_);
        char name[32];
        std::snprintf(name, sizeof name, "match-%04u.txt", debugCount_++);
        std::ofstream out(folder / name);
        out << "# first " << firstCount << " points, second " << secondCount << " points\n";
        out << "# overlap yaw x y z\n";
        for (const Pose3DWithOverlap& p : result) {
            const Pose3 pose = toPose3(p.pose);
            out << p.overlap << ' ' << yawOf(pose.rotation) << ' ' << pose.translation.x() << ' '
                << pose.translation.y() << ' ' << pose.translation.z() << '\n';
        }
    }

    ScanMatcherOptions o_;
    mutable std::mutex debugLock_;
    mutable unsigned debugCount_ = 0;
};

}  // namespace

std::unique_ptr<ScanMatcherEngine> createScanMatcher3D(const ScanMatcherOptions& options) {
    return std::make_unique<ScanMatcher3D>(options);
}

}  // namespace mapping::engine::slam3d

// Rigid registration of two point-target sets with unknown correspondences: triangles of
// references matched against triangles of targets by their side lengths, each match
// proposing a transform, the best proposal refined by least squares.

#include "ux/CorrespondenceSearch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace Ux {

namespace {

using Points = std::vector<Eigen::Vector3d>;

// At most this many refinement fits; the pairs settle after one or two.
constexpr int MAX_REFINEMENTS = 10;

// points[i] comes from the target at indices[i]. The two differ once an entry has been skipped, so
// both vectors must grow together.
struct Usable {
    Points points;
    std::vector<std::size_t> indices;  // into the caller's targets
};

Usable usableTargets(const CorrespondenceSearch::Targets& targets) {
    Usable usable;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Null entries and points with NaN or infinite coordinates are left out, as they could not
        // be measured or fitted.
        if (!targets[i]) continue;
        const Kv_1_1::Vec3d<double>& p = targets[i]->getPosition();
        const Eigen::Vector3d point(p.x, p.y, p.z);
        if (!point.allFinite()) continue;
        usable.points.push_back(point);
        usable.indices.push_back(i);
    }
    return usable;
}

// The least-squares rigid transform (no scaling) that carries from[i] onto to[i].
Eigen::Isometry3d fitRigid(const Points& from, const Points& to) {
    // One point per column; from and to must have the same length, with matching points at the
    // same index.
    Eigen::Matrix3Xd a(3, from.size());
    Eigen::Matrix3Xd b(3, to.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
        a.col(static_cast<Eigen::Index>(i)) = from[i];
        b.col(static_cast<Eigen::Index>(i)) = to[i];
    }
    return Eigen::Isometry3d(Eigen::umeyama(a, b, false));
}

// Each reference paired with its nearest target, when that lies within the deviation.
struct Pairing {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (reference, target), by reference
    double squaredDistances = 0.0;

    // The number of pairs decides first and the distances only break a tie: five loose pairs beat
    // four close ones.
    bool betterThan(const Pairing& other) const {
        if (pairs.size() != other.pairs.size()) return pairs.size() > other.pairs.size();
        return squaredDistances < other.squaredDistances;
    }
};

// Compares each reference with all targets. Targets are not reserved, so one target can appear in
// several pairs.
Pairing pairUp(const Points& references, const Points& targets, const Eigen::Isometry3d& trafo, double deviation) {
    Pairing pairing;
    const double limit = deviation * deviation;
    for (std::size_t r = 0; r < references.size(); ++r) {
        const Eigen::Vector3d moved = trafo * references[r];
        std::size_t nearest = 0;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t t = 0; t < targets.size(); ++t) {
            const double d = (targets[t] - moved).squaredNorm();
            if (d < best) {
                best = d;
                nearest = t;
            }
        }
        // Without targets best stays infinite, so no pair is made. A distance of exactly the
        // deviation still counts.
        if (best <= limit) {
            pairing.pairs.emplace_back(r, nearest);
            pairing.squaredDistances += best;
        }
    }
    return pairing;
}

Eigen::Isometry3d fitPairs(const Points& references, const Points& targets, const Pairing& pairing) {
    Points from, to;
    for (const auto& [r, t] : pairing.pairs) {
        from.push_back(references[r]);
        to.push_back(targets[t]);
    }
    return fitRigid(from, to);
}

// A triangle whose shape fixes a rotation within the deviation: sides longer than twice
// the deviation and a height above it.
bool isWellShaped(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c, double deviation) {
    const double ab = (b - a).norm(), ac = (c - a).norm(), bc = (c - b).norm();
    const double shortest = std::min({ab, ac, bc});
    const double longest = std::max({ab, ac, bc});
    // Written as a negation so that NaN is refused too. As deviation is not negative, passing this
    // also means that longest is not zero in the division below.
    if (!(shortest > 2.0 * deviation)) return false;
    // The cross product is twice the area, so this is the height over the longest side, the
    // smallest of the three. Sides 3, 4 and 5 give 12 / 5 = 2.4, which passes for a deviation of
    // 1, whereas 1.5 already fails on the shortest side.
    const double height = (b - a).cross(c - a).norm() / longest;
    return height > deviation;
}

struct Search {
    Search(const Points& references_, const Points& targets_, double deviation_)
        : references(references_), targets(targets_), deviation(deviation_) {}

    // Only references to the caller's vectors, which must outlive the search.
    const Points& references;
    const Points& targets;
    double deviation;

    // found, best and bestTrafo change together: best is the pairing that bestTrafo produces.
    bool found = false;
    Pairing best;
    Eigen::Isometry3d bestTrafo = Eigen::Isometry3d::Identity();

    bool agrees(double a, double b) const { return std::abs(a - b) <= deviation; }

    // Tries the proposal reference (i, j, k) -> target (a, b, c); true when it pairs every reference.
    bool propose(std::size_t i, std::size_t j, std::size_t k, std::size_t a, std::size_t b, std::size_t c) {
        const Eigen::Isometry3d trafo =
            fitRigid({references[i], references[j], references[k]}, {targets[a], targets[b], targets[c]});
        // A mirrored match fits no rotation: its own pairs stay apart.
        const double limit = deviation * deviation;
        if ((trafo * references[i] - targets[a]).squaredNorm() > limit ||
            (trafo * references[j] - targets[b]).squaredNorm() > limit ||
            (trafo * references[k] - targets[c]).squaredNorm() > limit)
            return false;
        // The transform comes from three points but is judged by how many of all the references it
        // brings close to a target.
        const Pairing pairing = pairUp(references, targets, trafo, deviation);
        if (pairing.pairs.size() < 3) return false;
        if (!found || pairing.betterThan(best)) {
            found = true;
            best = pairing;
            bestTrafo = trafo;
        }
        // A proposal that pairs every reference ends the whole search, even if a later one might
        // have smaller distances; refine() then works on those distances.
        return best.pairs.size() == references.size();
    }

    // Each reference triangle is taken once, but target triples are tried in every order because
    // it is unknown which corner matches which. Three references and three targets give one
    // triangle against up to six triples. The work can grow with the cube of both counts.
    void run() {
        const std::size_t n = references.size(), m = targets.size();
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                for (std::size_t k = j + 1; k < n; ++k) {
                    const Eigen::Vector3d &pi = references[i], &pj = references[j], &pk = references[k];
                    if (!isWellShaped(pi, pj, pk, deviation)) continue;
                    const double ij = (pj - pi).norm(), ik = (pk - pi).norm(), jk = (pk - pj).norm();
                    for (std::size_t a = 0; a < m; ++a)
                        for (std::size_t b = 0; b < m; ++b) {
                            // Testing the first side here spares the whole innermost loop for
                            // pairs of the wrong length.
                            if (b == a || !agrees((targets[b] - targets[a]).norm(), ij)) continue;
                            for (std::size_t c = 0; c < m; ++c) {
                                if (c == a || c == b) continue;
                                if (!agrees((targets[c] - targets[a]).norm(), ik) ||
                                    !agrees((targets[c] - targets[b]).norm(), jk))
                                    continue;
                                if (propose(i, j, k, a, b, c)) return;
                            }
                        }
                }
    }

    // Alternates between fitting a transform to the current pairs and pairing anew with it. It
    // needs a proposal from run(), since it starts from the pairs in best.
    void refine() {
        for (int round = 0; round < MAX_REFINEMENTS; ++round) {
            const Eigen::Isometry3d trafo = fitPairs(references, targets, best);
            const Pairing pairing = pairUp(references, targets, trafo, deviation);
            if (pairing.pairs.size() < best.pairs.size()) break;  // keep the larger set
            // Must be compared before best is overwritten. Unchanged pairs would lead to the same
            // fit again, so the loop can stop.
            const bool settled = pairing.pairs == best.pairs;
            best = pairing;
            bestTrafo = trafo;
            if (settled) break;
        }
    }
};

Kv_1_1::Mat4d<double> toMat4d(const Eigen::Isometry3d& trafo) {
    Kv_1_1::Mat4d<double> m;
    for (std::size_t row = 0; row < 4; ++row)
        for (std::size_t column = 0; column < 4; ++column)
            m(row, column) = trafo.matrix()(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(column));
    // Copying by row and column makes the result independent of how the two matrix types order
    // their storage.
    return m;
}

}  // namespace

// The whole search runs in the constructor. Each early return leaves result_ as it was
// initialised, without a registration or correspondences.
CorrespondenceSearch::CorrespondenceSearch(const Targets& references, const Targets& targets,
                                           const Kv_1_1::SmartPtr<const RegSettings>& settings) {
    const double deviation = settings ? settings->getMaxDeviation() : RegSettings::DEFAULT_MAX_DEVIATION;
    const Usable from = usableTargets(references);
    const Usable to = usableTargets(targets);
    // A rotation needs three points on each side. The negated test refuses a negative deviation
    // and NaN alike.
    if (from.points.size() < 3 || to.points.size() < 3 || !(deviation >= 0.0)) return;

    Search search(from.points, to.points, deviation);
    search.run();
    if (!search.found) return;
    search.refine();

    result_.successful_ = true;
    // The quality is the root mean square distance of the pairs: distances 1, 2 and 2 give sqrt(9
    // / 3), about 1.73. A found proposal has at least three pairs, so the divisor is not zero.
    result_.registration_ = Kv_1_1::makeSmart<RegQuality>(
        toMat4d(search.bestTrafo), std::sqrt(search.best.squaredDistances / double(search.best.pairs.size())));
    // The pairs index the filtered points, so they are mapped back through indices to the entries
    // the caller passed in.
    for (const auto& [r, t] : search.best.pairs)
        result_.correspondences_.emplace_back(references[from.indices[r]], targets[to.indices[t]]);
}

}  // namespace Ux

/*
 * Finds planes in a selection of scan points by random sampling. Each round thins out the
 * unassigned points, draws three-point hypotheses, scores them in parallel, refits the best one to
 * its inliers and removes these from the pool. Points are passed around as indices into one list,
 * and `remaining` stays ascending throughout. A fixed seed, serial drawing and ties broken by
 * index keep the choice of hypothesis independent of thread scheduling. Planes found before the
 * search ends or is cancelled stay in the container.
 */
#include "data/PlaneExFit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include <tbb/blocked_range.h>
#include <Eigen/Geometry>

#include "kv/ParallelFor.h"
#include "ux/Exceptions.h"
#include "ux/LSFitPlane.h"

namespace Ux {

namespace {

// Appends each visited position to a list owned by the caller; `points` must be set before the
// visit.
struct Collect : BaseScanPtVisitor {
    std::vector<Eigen::Vector3d>* points;
    int visit(const ScanPt& p) override {
        points->emplace_back(p.position.x, p.position.y, p.position.z);
        return 0;
    }
};

// The normal has unit length, so |normal . p - offset| is directly the distance that is compared
// with the threshold.
struct PlaneModel {
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    double offset = 0.0;  // normal . p = offset
    bool valid = false;
};

PlaneModel planeThrough(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    PlaneModel m;
    const Eigen::Vector3d n = (b - a).cross(c - a);
    const double norm = n.norm();
    // The norm is twice the triangle's area, so nearly collinear points are refused. The negated
    // comparison also catches NaN.
    if (!(norm > 1e-12)) return m;
    m.normal = n / norm;
    m.offset = m.normal.dot(a);
    m.valid = true;
    return m;
}

bool isCancelled(const std::shared_ptr<ICancelInfo>& cancel) { return cancel && cancel->isCancelled(); }

// Indices of the points (of `candidates`) within the threshold of the plane, in order.
std::vector<std::size_t> inliersOf(const std::vector<Eigen::Vector3d>& points,
                                   const std::vector<std::size_t>& candidates, const PlaneModel& plane,
                                   double threshold) {
    // char instead of bool, because vector<bool> packs bits and parallel writes to neighbouring
    // elements would race.
    std::vector<char> in(candidates.size(), 0);
    Ux::Ambula::parallelFor(
        tbb::blocked_range<std::size_t>(0, candidates.size(), 4096), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i)
                in[i] = std::abs(plane.normal.dot(points[candidates[i]]) - plane.offset) <= threshold;
        });
    // Gathered serially so that the indices stay ascending, as the set difference in findPlanes
    // requires.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (in[i]) out.push_back(candidates[i]);
    return out;
}

// Least-squares plane through the inliers; the centroid is written even when the returned model is
// invalid.
PlaneModel refit(const std::vector<Eigen::Vector3d>& points, const std::vector<std::size_t>& inliers,
                 Eigen::Vector3d& centroid) {
    std::vector<Kv_1_1::Vec3d<double>> set;
    set.reserve(inliers.size());
    for (std::size_t i : inliers) set.emplace_back(points[i].x(), points[i].y(), points[i].z());
    const LSFitPlane::PlaneParam fit = LSFitPlane().fit(set, false);
    PlaneModel m;
    centroid = fit.center;
    // A unit normal has length 1, so the bound of 0.5 separates a usable fit from a zero or NaN
    // normal.
    if (!(fit.normal.norm() > 0.5) || !fit.center.allFinite()) return m;
    m.normal = fit.normal.normalized();
    m.offset = m.normal.dot(fit.center);
    m.valid = true;
    return m;
}

}  // namespace

const Kv_1_1::UxClass* PlaneExFit::Class() {
    static const Kv_1_1::UxClass record(L"Ux::PlaneExFit", ModelObject::Class());
    return &record;
}

int PlaneExFit::findPlanes(const Kv_1_1::SmartPtr<Container>& container,
                           const Kv_1_1::SmartPtr<SelectionEntry>& selection,
                           const std::shared_ptr<IProgress>& progress, const std::shared_ptr<ICancelInfo>& cancel,
                           const Settings& settings) {
    if (!container || !selection) {
        throw InternalErrorException(L"The plane finder needs a container and a selection.",
                                     L"Ux::PlaneExFit::findPlanes", L"PlaneExFit", __LINE__);
    }
    std::vector<Eigen::Vector3d> points;
    Collect collect;
    collect.points = &points;
    selection->visit(collect);
    const std::size_t total = points.size();
    std::vector<std::size_t> remaining(total);
    for (std::size_t i = 0; i < total; ++i) remaining[i] = i;

    std::mt19937 random(0x91a7e5u);
    int found = 0;
    // At least three points must be left even if minInliers is smaller, since fewer define no
    // plane.
    while (found < settings.maxPlanes &&
           remaining.size() >= static_cast<std::size_t>(std::max(3, settings.minInliers))) {
        if (isCancelled(cancel)) break;
        // 1. The sample, evenly spread over the unassigned points (which are in scan order).
        std::vector<std::size_t> sample;
        // The division rounds down, so the sample can exceed sampleSize but stays below twice
        // that: 10000 points and a sampleSize of 3000 give stride 3 and 3334 samples.
        const std::size_t stride =
            std::max<std::size_t>(1, remaining.size() / static_cast<std::size_t>(settings.sampleSize));
        for (std::size_t i = 0; i < remaining.size(); i += stride) sample.push_back(remaining[i]);
        // 2. Hypotheses, drawn serially so that they do not depend on the threads.
        std::vector<PlaneModel> hypotheses(static_cast<std::size_t>(settings.hypotheses));
        std::uniform_int_distribution<std::size_t> any(0, sample.size() - 1);
        const std::size_t window = std::min<std::size_t>(sample.size() - 1, 64);
        std::uniform_int_distribution<std::size_t> near(1, std::max<std::size_t>(1, window));
        // Even hypotheses draw their points from the whole sample, which suits large planes. Odd
        // ones take neighbours up to 64 sample steps after and before the first point, which are
        // likelier to share a small plane.
        for (std::size_t h = 0; h < hypotheses.size(); ++h) {
            const std::size_t a = any(random);
            std::size_t b, c;
            if (h % 2 == 0) {
                b = any(random);
                c = any(random);
            } else {
                b = (a + near(random)) % sample.size();
                // Adding the size first keeps the unsigned difference from wrapping: with size
                // 100, a = 5 and a step of 10 the result is 95.
                c = (a + sample.size() - near(random)) % sample.size();
            }
            // A repeated point spans no plane; the slot keeps its default, invalid model and is
            // skipped in scoring.
            if (a == b || b == c || a == c) continue;
            hypotheses[h] = planeThrough(points[sample[a]], points[sample[b]], points[sample[c]]);
        }
        struct Best {
            std::size_t count = 0;
            std::size_t index = SIZE_MAX;
        };
        const Best best = Ux::Ambula::parallelReduce(
            tbb::blocked_range<std::size_t>(0, hypotheses.size(), 8), Best{},
            [&](const tbb::blocked_range<std::size_t>& r, Best b) {
                for (std::size_t h = r.begin(); h != r.end(); ++h) {
                    if (!hypotheses[h].valid) continue;
                    std::size_t count = 0;
                    for (std::size_t i : sample)
                        count += std::abs(hypotheses[h].normal.dot(points[i]) - hypotheses[h].offset) <=
                                 settings.distanceThreshold;
                    // The lower index wins a tie, so the way the range is split does not matter.
                    // As the index starts at SIZE_MAX, even a valid hypothesis with count 0 is
                    // accepted.
                    if (count > b.count || (count == b.count && h < b.index)) b = Best{count, h};
                }
                return b;
            },
            [](const Best& x, const Best& y) {
                return (x.count > y.count || (x.count == y.count && x.index < y.index)) ? x : y;
            });
        // SIZE_MAX means that no hypothesis was valid, for example because the sampled points are
        // all collinear.
        if (best.index == SIZE_MAX || isCancelled(cancel)) break;

        // 3. Inliers among all unassigned points, refitted twice.
        PlaneModel plane = hypotheses[best.index];
        std::vector<std::size_t> inliers = inliersOf(points, remaining, plane, settings.distanceThreshold);
        Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
        // The inliers are recounted over all remaining points after each fit, so the plane can
        // gain points that the three-point model missed and lose others.
        for (int round = 0; round < 2 && inliers.size() >= 3; ++round) {
            const PlaneModel refined = refit(points, inliers, centroid);
            if (!refined.valid) break;
            plane = refined;
            inliers = inliersOf(points, remaining, plane, settings.distanceThreshold);
        }
        // 4. Keep it, or end the search.
        if (inliers.size() < static_cast<std::size_t>(settings.minInliers) || !plane.valid) break;
        // The last recount may have changed the inliers, so the centroid is brought in line with
        // them. The returned model is ignored: the normal stays that of the plane that selected
        // the inliers.
        refit(points, inliers, centroid);
        Eigen::Vector3d normal = plane.normal;
        // A positive product means the normal points away from the origin: centroid (0, 0, 5) with
        // normal (0, 0, 1) gives 5, and the normal becomes (0, 0, -1).
        if (normal.dot(centroid) > 0.0) normal = -normal;  // towards the scanner origin
        const Kv_1_1::SmartPtr<PlaneExFit> fit = Kv_1_1::makeSmart<PlaneExFit>();
        fit->setValue(POINT_TOKEN, Kv_1_1::Vec3d<double>(centroid.x(), centroid.y(), centroid.z()));
        fit->setValue(NORMAL_TOKEN, Kv_1_1::Vec3d<double>(normal.x(), normal.y(), normal.z()));
        fit->setValue(RANKING_TOKEN, static_cast<int>(std::min<std::size_t>(inliers.size(), INT32_MAX)));
        container->addChild(fit, CHILD_FLAGS);
        ++found;

        std::vector<std::size_t> rest;
        rest.reserve(remaining.size() - inliers.size());
        // Both inputs must be ascending: `remaining` starts as 0, 1, 2, ... and inliersOf keeps
        // that order.
        std::set_difference(remaining.begin(), remaining.end(), inliers.begin(), inliers.end(),
                            std::back_inserter(rest));
        remaining.swap(rest);
        if (progress) progress->setProgress(100.0 * double(total - remaining.size()) / double(total));
    }
    // Points on no plane never count as progress, so the end has to be reported separately.
    if (progress && !isCancelled(cancel)) progress->setProgress(100.0);
    return found;
}

}  // namespace Ux

/*
 * Fits least-squares planes through the end points of lines, for a feature, a sub-target or a
 * whole target, and finds the dominant plane in a mixed set of lines by random sampling. A fit
 * gathers four points per line, runs LSFitPlane and then turns the normal toward the platform, so
 * that normals from different calls can be compared. The sampling search alternates such fits with
 * collecting the lines near the fitted plane. It reads the member lines from parallel iterations,
 * so they must not change while it runs.
 */
#include <array>
#include <exception>
#include <random>
#include <unordered_set>

#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/foundation/StatisticVal.h"
#include "ambula/lines/LineCorrespondences.h"

namespace Ux::Ambula {

namespace {

using Line = LineCorrespondencesBase::Line;

// The four end points of a line: base line 0 at tStart, tEnd, base line 1 at tStart, tEnd,
// each in single precision and widened.
void appendEndPoints(const Line& line, std::vector<Kv_1_1::Vec3d<double>>& points) {
    for (const Line::BaseLine& b : line.baseLines) {
        for (const float t : {b.tStart, b.tEnd}) {
            const Eigen::Vector3f p = b.origin + t * b.direction;
            points.emplace_back(p.x(), p.y(), p.z());
        }
    }
}

// The same four points in the same order as appendEndPoints, for measuring distances. The sum is
// formed in single precision before the cast, so a residual is taken at exactly the coordinates
// that went into the fit.
std::array<Eigen::Vector3d, 4> endPoints(const Line& line) {
    std::array<Eigen::Vector3d, 4> out;
    int k = 0;
    for (const Line::BaseLine& b : line.baseLines)
        for (const float t : {b.tStart, b.tEnd})
            out[static_cast<std::size_t>(k++)] = (b.origin + t * b.direction).cast<double>();
    return out;
}

// Turns the normal from the reference line toward the platform position at its first base
// line's time.
void orientTowardPlatform(Ux::LSFitPlane::PlaneParam& plane, const Line& reference) {
    // The vector v runs from the platform to the line's start, so a positive product means the
    // normal points away. With the platform at the origin, the start at (0,0,5) and the normal
    // (0,0,1), the product is 5 and the normal becomes (0,0,-1). The in-plane axes and the center
    // stay as fitted.
    const Line::BaseLine& b = reference.baseLines[0];
    const Eigen::Vector3f platform = b.info.worldToPlatform.inverse().translation.cast<float>();
    const Eigen::Vector3f v = (b.origin + b.tStart * b.direction) - platform;
    if (plane.normal.dot(v.cast<double>()) > 0.0) plane.normal = -plane.normal;
}

template <class Indices>
Ux::LSFitPlane::PlaneParam planeThrough(const Indices& ids, const std::vector<Line>& lines) {
    Ux::LSFitPlane::PlaneParam plane;
    // No ids give a default-constructed plane, as there is neither a point to fit nor a line to
    // orient by. Otherwise the first id in iteration order decides the side of the normal; in a
    // std::set that is the smallest.
    if (ids.empty()) return plane;
    std::vector<Kv_1_1::Vec3d<double>> points;
    for (const int id : ids) appendEndPoints(lines.at(static_cast<std::size_t>(id)), points);
    plane = Ux::LSFitPlane().fit(points, true);
    orientTowardPlatform(plane, lines.at(static_cast<std::size_t>(*ids.begin())));
    return plane;
}

}  // namespace

Ux::LSFitPlane::PlaneParam LineCorrespondencesBase::getPlaneParam(const Feature& feature,
                                                                  const std::vector<Line>* lines_) const {
    return planeThrough(feature.lineIds, lines_ ? *lines_ : lines);
}

Ux::LSFitPlane::PlaneParam LineCorrespondencesBase::getPlaneParam(const SubTarget& subTarget,
                                                                  const std::vector<Line>* lines_) const {
    return planeThrough(subTarget.lineIds, lines_ ? *lines_ : lines);
}

Ux::LSFitPlane::PlaneParam LineCorrespondencesBase::getPlaneParam(const Target& target,
                                                                  const std::vector<Line>* lines_) const {
    std::vector<int> ids;
    // Pooling the lines makes a feature weigh by its line count, and a line listed in two features
    // counts twice. Feature ids are looked up in the member list even when lines_ replaces the
    // lines.
    for (const int f : target.featureIds) {
        const auto& lineIds = features.at(static_cast<std::size_t>(f)).lineIds;
        ids.insert(ids.end(), lineIds.begin(), lineIds.end());
    }
    return planeThrough(ids, lines_ ? *lines_ : lines);
}

// An iteration starts from two random lines, grows that set by three rounds of fitting and
// collecting, and checks the result by quadrant; the largest accepted set wins. The ids must be
// distinct, since a sample waits for two different ones. On an early return, or if nothing is
// accepted, the result is empty and bestPlane keeps the caller's value. The returned ids have no
// defined order.
template <class Indices>
std::vector<int> LineCorrespondencesBase::ransacPlaneFit(const Indices& lineIndices, double distanceThreshold,
                                                         double normalCosThreshold, int numIterations,
                                                         Ux::LSFitPlane::PlaneParam& bestPlane) const {
    const std::vector<int> indices(lineIndices.begin(), lineIndices.end());
    const std::size_t n = indices.size();
    // A sample needs two lines that are not line-LIDAR lines; without them it would never
    // complete.
    std::size_t sampleable = 0;
    for (const int id : indices) sampleable += lines.at(static_cast<std::size_t>(id)).device != Device::Hokuyo;
    if (n == 0 || sampleable < 2 || numIterations <= 0) return {};

    // Iterations run in blocks: the samples of a block are drawn first, in iteration order from
    // the one engine, then its iterations run in parallel and are judged in iteration order, so
    // the result is that of a serial run. Blocks bound the memory for large iteration counts.
    struct Outcome {
        std::unordered_set<int> current;
        bool accepted = false;
        Ux::LSFitPlane::PlaneParam plane;
        std::exception_ptr error;
    };
    constexpr int kBlock = 64;
    const double step = getParams()->StatPrecision();
    // Seeding with the count makes a repeated call on the same input draw the same samples.
    std::mt19937 engine(static_cast<std::uint32_t>(n));
    std::unordered_set<int> best;
    for (int blockStart = 0; blockStart < numIterations; blockStart += kBlock) {
        std::vector<Outcome> outcomes(static_cast<std::size_t>(std::min(kBlock, numIterations - blockStart)));
        for (Outcome& outcome : outcomes) {
            while (outcome.current.size() < 2) {
                const int id = indices[engine() % n];
                if (lines.at(static_cast<std::size_t>(id)).device != Device::Hokuyo) outcome.current.insert(id);
            }
        }
        Ux::Ambula::parallelFor(std::size_t(0), outcomes.size(), [&](std::size_t k) {
            Outcome& outcome = outcomes[k];
            std::unordered_set<int>& current = outcome.current;
            try {
                Ux::LSFitPlane::PlaneParam plane;
                // Lines are added and never taken out, so both sample lines stay in to the end.
                // The plane kept is the third fit; lines that join after it count as inliers
                // without having shaped it.
                for (int round = 0; round < 3; ++round) {
                    std::vector<Kv_1_1::Vec3d<double>> points;
                    for (const int id : current) appendEndPoints(lines.at(static_cast<std::size_t>(id)), points);
                    plane = Ux::LSFitPlane().fit(points, true);
                    orientTowardPlatform(plane, lines.at(static_cast<std::size_t>(*current.begin())));
                    // With an exactly zero normal, the products below would all be 0 and every
                    // Quibo line would look like an inlier.
                    if (plane.normal.isZero(0.0))
                        AMBULA_THROW_AS("Ux::Ambula::LineCorrespondencesBase::ransacPlaneFit",
                                        "Plane fit failure. Unexpected.");
                    for (const int id : indices) {
                        const Line& line = lines.at(static_cast<std::size_t>(id));
                        if (line.device != Device::Quibo) continue;
                        // The threshold is a cosine between direction and normal, which is 0 for a
                        // line within the plane. A limit of cos 80 degrees, 0.174, lets a line
                        // tilt about 10 degrees out of the plane.
                        if (std::abs(line.baseLines[0].direction.cast<double>().dot(plane.normal)) > normalCosThreshold)
                            continue;
                        if (std::abs(line.baseLines[1].direction.cast<double>().dot(plane.normal)) > normalCosThreshold)
                            continue;
                        // The mean is signed, so ends at +0.02, -0.02, +0.01 and -0.01 cancel to
                        // 0. Tilt is limited by the direction tests above, not here.
                        double sum = 0.0;
                        for (const Eigen::Vector3d& e : endPoints(line)) sum += (e - plane.center).dot(plane.normal);
                        if (std::abs(sum * 0.25) < distanceThreshold) current.insert(id);
                    }
                }

                std::array<StatisticValLimitsSetRounded<double>, 4> quadrants{
                    StatisticValLimitsSetRounded<double>(0, 0, 0, 0, step),
                    StatisticValLimitsSetRounded<double>(0, 0, 0, 0, step),
                    StatisticValLimitsSetRounded<double>(0, 0, 0, 0, step),
                    StatisticValLimitsSetRounded<double>(0, 0, 0, 0, step)};
                StatisticValLimitsSetRounded<double> overall(0, 0, 0, 0, step);
                for (const int id : current) {
                    for (const Eigen::Vector3d& e : endPoints(lines.at(static_cast<std::size_t>(id)))) {
                        const double s = (e - plane.center).dot(plane.normal);
                        const Eigen::Vector3d q = e - s * plane.normal - plane.center;
                        const int quadrant = (q.dot(plane.axis1) > 0.0 ? 1 : 0) + (q.dot(plane.axis2) > 0.0 ? 2 : 0);
                        quadrants[static_cast<std::size_t>(quadrant)].add(s);
                        overall.add(s);
                    }
                }
                overall.calculate();
                bool rejected = false;
                for (auto& quadrant : quadrants) {
                    quadrant.calculate();
                    const double m = std::abs(quadrant.mean);
                    // Both limits must be exceeded. With a threshold of 0.02, stdDev 0.015 and
                    // overall mean 0, a quadrant mean of 0.025 passes because 2 * 0.015 is 0.03,
                    // while 0.035 rejects the candidate.
                    if (m > distanceThreshold && m > 2.0 * overall.stdDev + overall.mean) {
                        rejected = true;
                        break;
                    }
                }
                outcome.accepted = !rejected;
                outcome.plane = plane;
            } catch (...) {
                outcome.error = std::current_exception();
            }
        });

        // A failed iteration stops the call with what the earlier ones gave bestPlane; only a
        // strictly larger accepted candidate replaces the best.
        for (Outcome& outcome : outcomes) {
            if (outcome.error) std::rethrow_exception(outcome.error);
            if (outcome.accepted && outcome.current.size() > best.size()) {
                best = std::move(outcome.current);
                bestPlane = outcome.plane;
            }
        }
    }
    return {best.begin(), best.end()};
}

// The template body lives in this source file, so other sources can link just the container types
// instantiated here; a further one needs its own line.
template std::vector<int> LineCorrespondencesBase::ransacPlaneFit<std::set<int>>(const std::set<int>&, double, double,
                                                                                 int,
                                                                                 Ux::LSFitPlane::PlaneParam&) const;
template std::vector<int> LineCorrespondencesBase::ransacPlaneFit<std::vector<int>>(const std::vector<int>&, double,
                                                                                    double, int,
                                                                                    Ux::LSFitPlane::PlaneParam&) const;

}  // namespace Ux::Ambula

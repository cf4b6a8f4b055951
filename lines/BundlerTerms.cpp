/*
 * Turns lines seen on planar targets into plane variables and point-on-plane cost terms of a
 * bundling problem, and derives from target normals how well directions are fixed at given times.
 * addToBundler works in two stages: parallel tasks clip lines to the square cells of a target's
 * sub-targets and collect observations, then one thread adds planes and terms in id order. The
 * largest roughly horizontal target also becomes a shared levelling plane.
 * getUndefinedDirectionsByTime is independent of that and builds on getNormalsByTime.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/concurrent_unordered_map.h>

#include "PlaneFrame.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/lines/LineCorrespondences.h"

namespace Ux::Ambula {

namespace {

using Line = LineCorrespondencesBase::Line;
using CostTerm = LineCorrespondencesBase::CostTerm;
constexpr long long kNone = std::numeric_limits<long long>::max();

struct BaseLineObservation {
    std::vector<Eigen::Vector3d> points;
    double weight = 0.0;
    long long time = 0;
};
// Stored only once both base lines gave two points, so the adding stage finds both sides filled.
// The cost functions are set there, on a copy of costTerm.
struct LineObservation {
    int lineId = -1;
    CostTerm costTerm;
    std::array<BaseLineObservation, 2> sides;
};
// Keyed by device, window time, then the time of the line's first base line. A group comes into
// being only when an observation is stored, so it has a first and a last entry.
struct SubTargetObservations {
    PlaneTarget plane;
    std::map<Device, std::map<long long, std::map<long long, LineObservation>>> observations;
};

PlaneTarget targetPlane(const Ux::LSFitPlane::PlaneParam& fit, int id) {
    PlaneTarget plane(Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero());
    plane.setFromPlaneFit(fit);
    plane.setId(id);
    return plane;
}

bool usable(const TimeWindow& w) { return w.start != kNone && w.end != kNone && w.start < w.end; }

}  // namespace

// Returns the terms by sub-target id and line id. An empty selectedTargets means no restriction,
// and excludedTargets wins over a selection.
std::map<int, std::map<int, CostTerm>> LineCorrespondencesBase::addToBundler(BundlingProblem& problem,
                                                                             std::set<int> selectedTargets,
                                                                             std::set<int> excludedTargets,
                                                                             std::set<int> boostedTargets) const {
    const auto* params = getParams();
    const double r = params->SubTargetSpatialResolution();
    AnchorSections anchors;
    for (const auto& entry : problem.getVariables().anchors) anchors.insertSection(entry.second.window);
    tbb::concurrent_unordered_map<int, SubTargetObservations> observed;
    double bestProduct = 0.0;
    int bestId = -1;

    for (const auto& [targetId, target] : targets) {
        if (excludedTargets.count(targetId)) continue;
        if (!selectedTargets.empty() && !selectedTargets.count(targetId)) continue;
        bool levelZero = false;
        for (const int f : target.featureIds) {
            if (f < 0 || static_cast<std::size_t>(f) >= features.size())
                throw std::out_of_range("invalid vector subscript");
            for (const int l : features[static_cast<std::size_t>(f)].lineIds) {
                if (l < 0 || static_cast<std::size_t>(l) >= lines.size())
                    throw std::out_of_range("invalid vector subscript");
                if (lines[static_cast<std::size_t>(l)].detectedLine.level == 0) {
                    levelZero = true;
                    break;
                }
            }
            if (levelZero) break;
        }
        if (!levelZero) continue;
        const PlaneTarget plane = targetPlane(getPlaneParam(target, nullptr), targetId);
        const float normalZ = static_cast<float>(plane.normal().z());
        const Eigen::Vector3f a = plane.majAxis().cast<float>(), b = plane.minAxis().cast<float>();
        const Eigen::Vector3f p = plane.position().cast<float>();
        // 0.95 is the cosine of about 18 degrees: the normal must point up the z axis within that
        // angle, and one pointing down does not qualify. On equal products the target met first
        // stays.
        if (static_cast<double>(normalZ) > 0.95) {
            const double product = plane.majExtent() * plane.minExtent();
            if (product > bestProduct) {
                bestProduct = product;
                bestId = targetId;
            }
        }
        const std::vector<int> subIds(target.subTargetIds.begin(), target.subTargetIds.end());
        const double weightFactor = boostedTargets.count(targetId) ? 1000.0 : 1.0;
        // Tasks write to their own record in observed, whose references stay valid while other
        // threads insert. The lookups on problem and anchors run concurrently too, so they must
        // not modify shared state.
        Ux::Ambula::parallelFor(std::size_t(0), subIds.size(), [&](std::size_t k) {
            const int s = subIds[k];
            const SubTarget& sub = checkedAt(subTargets, s);
            // Adding 0.5 gives the middle of the cell: with r = 0.5, cell 2 covers 1.0 to 1.5 and
            // u is 1.25, while cell -1 gives -0.25.
            const float u = static_cast<float>(r * static_cast<double>(static_cast<float>(sub.cell[0]) + 0.5f));
            const float v = static_cast<float>(r * static_cast<double>(static_cast<float>(sub.cell[1]) + 0.5f));
            const Eigen::Vector3f centre = u * a + v * b + p;
            // The record exists from here on even if no line survives, so the sub-target's plane
            // still enters the problem.
            SubTargetObservations& record = observed[s];
            record.plane = plane;
            record.plane.setPosition(centre.cast<double>());
            record.plane.setId(s);
            const float half = static_cast<float>(r / 2.0), side = static_cast<float>(r);
            const std::array<std::pair<Eigen::Vector2f, Eigen::Vector2f>, 4> edges = {{
                {{-half, -half}, {side, 0.0f}},
                {{-half, -half}, {0.0f, side}},
                {{half, half}, {0.0f, -side}},
                {{half, half}, {-side, 0.0f}},
            }};
            for (const int id : sub.lineIds) {
                if (id < 0 || static_cast<std::size_t>(id) >= lines.size())
                    throw std::out_of_range("invalid vector subscript");
                const Line& line = lines[static_cast<std::size_t>(id)];
                const long long t0 = line.baseLines[0].info.time, t1 = line.baseLines[1].info.time;
                const TimeWindow w0 = problem.getInterpolationWindow(t0), w1 = problem.getInterpolationWindow(t1);
                // The line is filed under a single window time, so both base lines must share a
                // window and agree on being at an anchor or not.
                if (!usable(w0) || !usable(w1) || w0.start != w1.start || anchors.isAnchor(t0) != anchors.isAnchor(t1))
                    continue;
                // At an anchor, only lines of that same time share a group; otherwise the lines of
                // one window do.
                const long long windowTime = anchors.isAnchor(t0) ? t0 : w0.start;
                LineObservation observation;
                bool clipped = true;
                for (std::size_t k2 = 0; k2 < 2 && clipped; ++k2) {
                    const Line::BaseLine& bl = line.baseLines[k2];
                    const TrafoT<double> worldToDevice =
                        checkedAt(deviceTrafos, line.device).inverse() * bl.info.worldToPlatform;
                    const Eigen::Vector3f aEnd = bl.end(), bStart = bl.start();
                    const Eigen::Vector3f pa = toPlaneFrame(record.plane, aEnd),
                                          pb = toPlaneFrame(record.plane, bStart);
                    const Eigen::Vector2f segStart(pb.x(), pb.y()), segDir(pa.x() - pb.x(), pa.y() - pb.y());
                    std::vector<float> parameters;
                    for (const auto& [edgeStart, edgeDir] : edges) {
                        // edgeStart + h edgeDir = segStart + g segDir, by Cramer's rule.
                        const float det = segDir.x() * edgeDir.y() - edgeDir.x() * segDir.y();
                        const Eigen::Vector2f d = edgeStart - segStart;
                        const float g = (d.x() * edgeDir.y() - edgeDir.x() * d.y()) / det;
                        const float h = (d.x() * segDir.y() - segDir.x() * d.y()) / det;
                        // An edge parallel to the segment has det = 0, which makes g infinite or
                        // NaN. For r = 1 and a segment from (-2, 0) to (2, 0), just the two
                        // upright edges remain, with g = 0.375 and 0.625. h is not limited to
                        // 0..1, so edges act as endless lines.
                        if (!std::isfinite(g) || !std::isfinite(h)) continue;
                        parameters.push_back(((bStart + g * (aEnd - bStart)) - bl.origin).dot(bl.direction));
                    }
                    // A base line without in-plane extent crosses no edge line twice: no terms.
                    if (parameters.size() < 2) {
                        clipped = false;
                        break;
                    }
                    const Eigen::Vector3f cc = centre;
                    // Up to four crossings remain, and the two nearest the centre are used. For a
                    // line in the plane that cuts the square these are its entry and exit: the
                    // square's border lies at most r / sqrt(2) from the centre, the edge lines
                    // beyond the corners farther.
                    std::stable_sort(parameters.begin(), parameters.end(), [&](float x, float y) {
                        return (bl.pointAt(x) - cc).norm() < (bl.pointAt(y) - cc).norm();
                    });
                    BaseLineObservation& sideObs = observation.sides[k2];
                    int rows[2];
                    for (int q = 0; q < 2; ++q) {
                        // Keeps the cut within the measured stretch; where the cell reaches past
                        // the line's end, that end is used.
                        const float tc =
                            std::min(std::max(parameters[static_cast<std::size_t>(q)], bl.tStart), bl.tEnd);
                        rows[q] = bl.info.rowOfParameter ? static_cast<int>(bl.info.rowOfParameter(tc)) : 0;
                        sideObs.points.push_back(worldToDevice * bl.pointAt(tc).cast<double>());
                    }
                    // The cuts are ordered by distance from the centre, not along the line, so
                    // their rows may come in either order.
                    observation.costTerm.rowRanges[k2] = {std::min(rows[0], rows[1]), std::max(rows[0], rows[1])};
                    sideObs.weight =
                        (line.device == Device::Quibo ? params->QuiboWeight() : params->HokuyoWeight()) * weightFactor;
                    sideObs.time = bl.info.time;
                }
                if (!clipped) continue;
                observation.lineId = id;
                record.observations[line.device][windowTime][t0] = std::move(observation);
            }
        });
    }

    // Sub-targets in ascending id, so planes and terms enter the problem in one order.
    std::map<int, const SubTargetObservations*> ordered;
    for (const auto& entry : observed) ordered[entry.first] = &entry.second;
    const BundlerVariables& variables = problem.getVariables();
    // All ids are checked before the first addition, so a clash leaves no partly added set of
    // planes.
    for (const auto& entry : ordered)
        if (variables.planes.count(entry.first)) AMBULA_THROW("Plane is added twice.");
    if (bestProduct > 0.0 && variables.sharedPlanes.count(bestId)) AMBULA_THROW("Plane is added twice.");

    std::map<int, std::map<int, CostTerm>> result;
    for (const auto& [s, record] : ordered) {
        problem.addPlaneVariable(record->plane);
        for (const auto& [device, byWindow] : record->observations) {
            for (const auto& [windowTime, group] : byWindow) {
                // At most two lines per device and window go in: the earliest and, from three
                // distinct times on, also the latest.
                std::vector<const LineObservation*> taken{&group.begin()->second};
                if (group.size() > 2) taken.push_back(&group.rbegin()->second);
                for (const LineObservation* o : taken) {
                    CostTerm term = o->costTerm;
                    for (std::size_t k = 0; k < 2; ++k) {
                        const BaseLineObservation& sideObs = o->sides[k];
                        LossFunctionPtr loss;
                        // With two points per side the Huber width is 0.02 times the weight, so
                        // for a boosted target both grow by 1000. Devices other than Quibo pass a
                        // null loss.
                        if (device == Device::Quibo)
                            loss.reset(new ceres::HuberLoss(0.01 * static_cast<double>(sideObs.points.size()) *
                                                            sideObs.weight));
                        term.costFunctions[k] = problem.addCostFunction(CostFunctionCreation::pointsOnPlane(
                            device, sideObs.points, sideObs.time, s, sideObs.weight, std::move(loss)));
                    }
                    result[s][o->lineId] = term;
                }
            }
        }
    }
    // The levelling target passed the filters above, so its sub-target planes are already in the
    // problem when the angle terms name them. bestId is meaningful only while bestProduct is
    // positive.
    if (bestProduct > 0.0) {
        const Target& levelling = checkedAt(targets, bestId);
        problem.addSharedPlaneVariable(targetPlane(getPlaneParam(levelling, nullptr), bestId));
        if (createPlaneToPlaneCostTerms()) {
            for (const int s : levelling.subTargetIds)
                problem.addCostFunction(
                    CostFunctionCreation::planeToPlaneAngle(bestId, s, 0.0, 1.0, LossFunctionPtr()));
        }
        problem.setLevellingPlanes(levelling.subTargetIds);
    }
    return result;
}

// A line counts for the first requested time not before its own: with times 100 and 200, a line at
// 150 or 200 goes to 200. A target gives one normal per time however many lines it has, and times
// without a line are absent from the result.
std::map<long long, std::vector<Eigen::Vector3d>> LineCorrespondencesBase::getNormalsByTime(
    const std::set<long long>& times) const {
    std::map<long long, std::set<int>> timeToTargets;
    for (const auto& [id, sub] : subTargets) {
        for (const int l : sub.lineIds) {
            if (l < 0 || static_cast<std::size_t>(l) >= lines.size())
                throw std::out_of_range("invalid vector subscript");
            const auto at = times.lower_bound(lines[static_cast<std::size_t>(l)].baseLines[0].info.time);
            if (at == times.end()) continue;  // recorded after the last requested time
            timeToTargets[*at].insert(sub.targetId);
        }
    }
    std::map<int, Eigen::Vector3d> normals;
    for (const auto& [id, target] : targets) normals[id] = getPlaneParam(target, nullptr).normal;
    std::map<long long, std::vector<Eigen::Vector3d>> result;
    for (const auto& [time, ids] : timeToTargets)
        for (const int id : ids) result[time].push_back(checkedAt(normals, id));
    return result;
}

// Gives three directions per time, valued from 0 for fixed to 1 for free. getNormalsByTime lists
// no time without a normal, so the last branch below sees three or more.
std::map<long long, std::vector<UndefinedDirectionsConstraints::DirectionUncertainty>>
LineCorrespondencesBase::getUndefinedDirectionsByTime(const std::set<long long>& times) const {
    using D = UndefinedDirectionsConstraints::DirectionUncertainty;
    // A zero vector is handed back as it is, so exactly parallel normals lead to zero directions
    // instead of NaN.
    const auto unit = [](const Eigen::Vector3d& v) { return v.norm() > 0.0 ? Eigen::Vector3d(v / v.norm()) : v; };
    // Rounding can take G or H above 1.
    const auto rootOfOneMinus = [](double g) { return std::sqrt(std::max(0.0, 1.0 - g * g)); };
    std::map<long long, std::vector<D>> result;
    for (const auto& [time, n] : getNormalsByTime(times)) {
        std::vector<D>& out = result[time];
        if (n.size() == 1) {
            const Eigen::Vector3d a = n[0];
            Eigen::Vector3d e = Eigen::Vector3d::UnitX();
            // Picks the axis along which a is smallest, so the cross product cannot vanish for a
            // non-zero a. For a = (0.6, 0, 0.8) that is y, giving b1 = (-0.8, 0, 0.6) and b2 = (0,
            // -1, 0).
            if (std::min(a.x() * a.x(), a.y() * a.y()) > a.z() * a.z()) e = Eigen::Vector3d::UnitZ();
            else if (a.x() * a.x() > a.y() * a.y()) e = Eigen::Vector3d::UnitY();
            const Eigen::Vector3d b1 = a.cross(e), b2 = a.cross(b1);
            out = {{a, 0.0, L"1-Def-1"}, {b1, 1.0, L"1-Undef-2"}, {b2, 1.0, L"1-Undef-3"}};
        } else if (n.size() == 2) {
            const Eigen::Vector3d a = n[0], c = n[1];
            const Eigen::Vector3d u = unit(a.cross(c));
            // The second direction lies in the plane of both normals. Unit normals at right angles
            // give it 0, normals 60 degrees apart 0.5.
            out = {{a, 0.0, L"2-Def-1"}, {u.cross(a), std::abs(a.dot(c)), L"2-Scaled-2"}, {u, 1.0, L"2-Undef-3"}};
        } else {
            std::size_t bi = 0, bj = 0;
            // Starting below zero lets the first pair count even if all cross products are zero.
            double best = -1.0;
            for (std::size_t j = 0; j < n.size(); ++j)  // column-major: the first of equal largest wins
                for (std::size_t i = 0; i < n.size(); ++i) {
                    const double v = n[i].cross(n[j]).norm();
                    if (v > best) {
                        best = v;
                        bi = i;
                        bj = j;
                    }
                }
            const Eigen::Vector3d a = n[bi], c = n[bj];
            const Eigen::Vector3d e3 = unit(a.cross(c));
            const Eigen::Vector3d e2 = unit(e3.cross(a));
            double g = 0.0, h = 0.0;
            // The largest component of a normal along e2 or e3 decides how well that direction is
            // fixed: 0.6 along e3 leaves sqrt(1 - 0.36) = 0.8, and none leaves 1.
            for (const Eigen::Vector3d& nk : n) {
                g = std::max(g, std::abs(e2.dot(nk)));
                h = std::max(h, std::abs(e3.dot(nk)));
            }
            out = {
                {a, 0.0, L"3-Def-1"}, {e2, rootOfOneMinus(g), L"3-Scaled-2"}, {e3, rootOfOneMinus(h), L"3-Scaled-3"}};
        }
    }
    return result;
}

}  // namespace Ux::Ambula

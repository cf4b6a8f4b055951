/*
 * Joins features into targets, attaches lines that are still free and cuts the targets into
 * sub-targets. Features are merged when their planes and their rasters, called populations, agree;
 * free lines are found through a voxel grid around each target and rated against its population.
 * Lines, features and targets refer to one another by index or id, so entries must not be shifted.
 * fillTargetPopulations has to run before determineLineToTargetCorrespondences, which passes over
 * targets without a population, and detectTargets has to run before that method appends its
 * features.
 */
#include <algorithm>
#include <cmath>
#include <mutex>

#include <tbb/blocked_range.h>
#include <nanoflann.hpp>

#include "PlaneFrame.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/lines/LineCorrespondences.h"

namespace Ux::Ambula {

namespace {

using Line = LineCorrespondencesBase::Line;
using Feature = LineCorrespondencesBase::Feature;
using Target = LineCorrespondencesBase::Target;
using Correspondence = LineCorrespondencesBase::LineToTargetCorrespondenceType;

double inPlaneDistance(const Ux::LSFitPlane::PlaneParam& plane, const Eigen::Vector3d& point) {
    const Eigen::Vector3d d = point - plane.center;
    const double x = d.dot(plane.axis1), y = d.dot(plane.axis2);
    return std::sqrt(x * x / (plane.sigma1 * plane.sigma1) + y * y / (plane.sigma2 * plane.sigma2));
}

// Signed, positive on the side the normal points to, so a caller that wants a plain distance takes
// the absolute value.
double pointToPlaneDistance(const Ux::LSFitPlane::PlaneParam& plane, const Eigen::Vector3d& point) {
    return plane.normal.dot(point) - plane.normal.dot(plane.center);
}

// Where the line of a ray crosses the plane, by the signed distances of the ray's ends.
Eigen::Vector3f intersectWithPlane(const Line3<float, int>& ray, const Eigen::Vector3f& planePoint,
                                   const Eigen::Vector3f& planeNormal, float& parameter) {
    // The signed distance changes linearly along the ray, so its zero follows from the two ends.
    // With tStart = -1, tEnd = 1, sA = 3 and sB = -1 the parameter is -1 - 3 * 2 / (-4) = 0.5. For
    // a ray parallel to the plane the division by zero gives infinity or NaN, which the caller
    // must sort out.
    const float sA = (ray.start() - planePoint).dot(planeNormal);
    const float sB = (ray.end() - planePoint).dot(planeNormal);
    parameter = ray.tStart - sA * (ray.tEnd - ray.tStart) / (sB - sA);
    return ray.origin + parameter * ray.direction;
}

// Maps points into the cells of a population's raster. It keeps a reference, so the population
// must outlive the view. The axes are divided by the resolution once, which makes the products
// below come out in cells.
struct RasterView {
    const PlanePopulation& population;
    Eigen::Vector3f u, v, p0;
    explicit RasterView(const PlanePopulation& p)
        : population(p), u(p.plane.majAxis().cast<float>() / p.resolution),
          v(p.plane.minAxis().cast<float>() / p.resolution), p0(p.plane.position().cast<float>()) {}
    // The raster cell of a point (rounded half away from zero) and its value, 0 outside.
    std::pair<std::pair<int, int>, int> cell(const Eigen::Vector3f& q) const {
        // At a resolution of 0.05, a point 0.26 along the major axis gives 5.2, rounded to 5; with
        // originX = -10 it falls in column 15.
        const int column = static_cast<int>(std::round((q - p0).dot(u))) - population.originX;
        const int row = static_cast<int>(std::round((q - p0).dot(v))) - population.originY;
        const cv::Mat& raster = population.raster;
        const int value = column >= 0 && column < raster.cols && row >= 0 && row < raster.rows
                              ? raster.at<std::uint8_t>(row, column)
                              : 0;
        return {{column, row}, value};
    }
};

bool emptyPopulation(const std::shared_ptr<PlanePopulation>& population) {
    return !population || population->raster.empty() || population->raster.rows == 0 || population->raster.cols == 0;
}

// The area of the population's own-line cells that the lines hit minus that of its
// seen-elsewhere cells, each cell once; via the viewing ray the lines are first projected from
// their device onto the plane.
float populationOverlap(const std::shared_ptr<PlanePopulation>& population, std::vector<int> lineIds,
                        const std::vector<Line>& lines, bool viaViewingRay) {
    if (emptyPopulation(population)) return 0.0f;
    const RasterView view(*population);
    const float r = population->resolution;
    const Eigen::Vector3f normal = population->plane.normal().cast<float>();
    std::sort(lineIds.begin(), lineIds.end());
    std::set<std::pair<int, int>> own, seen;
    for (const int id : lineIds) {
        for (const Line::BaseLine& b : lines.at(static_cast<std::size_t>(id)).baseLines) {
            // Steps by one cell size. Running to tEnd + r covers the end of the line even when its
            // length is no multiple of r, at the cost of a sample that can lie up to about one
            // cell beyond it.
            for (float t = b.tStart; t <= b.tEnd + r; t += r) {
                Eigen::Vector3f q = b.pointAt(t);
                if (viaViewingRay) {
                    const Eigen::Vector3f device = b.info.devicePosition;
                    const float length = (q - device).norm();
                    Line3<float, int> ray;
                    // With the origin halfway between device and sample, tStart is the device and
                    // tEnd the sample.
                    ray.origin = 0.5f * (device + q);
                    ray.direction = (q - device) / length;
                    ray.tStart = -0.5f * length;
                    ray.tEnd = 0.5f * length;
                    float parameter = 0.0f;
                    const Eigen::Vector3f x = intersectWithPlane(ray, view.p0, normal, parameter);
                    // Only a crossing between the device and the sample counts; a plane behind the
                    // sample is not hit. The negated form also drops a NaN parameter from a ray
                    // parallel to the plane.
                    if (!(parameter >= ray.tStart && parameter <= ray.tEnd)) continue;
                    q = x;
                }
                const auto [cell, value] = view.cell(q);
                if (value == 255) own.insert(cell);
                if (value == 100) seen.insert(cell);
            }
        }
    }
    // With r = 0.05, 30 own and 10 seen cells give 20 * 0.0025 = 0.05. The result is negative when
    // seen cells prevail.
    return (static_cast<float>(own.size()) - static_cast<float>(seen.size())) * r * r;
}

// Needs a unit direction. The line is taken as endless, so the point can lie outside tStart to
// tEnd.
Eigen::Vector3f closestPointOnLine(const Line::BaseLine& b, const Eigen::Vector3f& point) {
    return b.origin + b.direction * b.direction.dot(point - b.origin);
}

// The overlap of one line's two base lines with the population: pairs of samples on both
// base lines that fall on own-line cells count for, pairs on seen-elsewhere cells against.
float lineOverlap(const std::shared_ptr<PlanePopulation>& population, int lineId, const std::vector<Line>& lines) {
    if (emptyPopulation(population)) return 0.0f;
    if (lineId < 0 || static_cast<std::size_t>(lineId) >= lines.size())
        throw std::out_of_range("invalid vector subscript");
    const RasterView view(*population);
    const float r = population->resolution;
    const Line& line = lines[static_cast<std::size_t>(lineId)];
    const Line::BaseLine& b0 = line.baseLines[0];
    std::set<std::pair<int, int>> own, seen;
    for (float t = b0.tStart; t <= b0.tEnd + r; t += r) {
        const Eigen::Vector3f q0 = b0.pointAt(t);
        const Eigen::Vector3f q1 = closestPointOnLine(line.baseLines[1], q0);
        const auto [c0, g0] = view.cell(q0);
        const auto [c1, g1] = view.cell(q1);
        // Both samples must be on own cells to count for. A single one on a seen cell is enough to
        // count against, and a pair such as 255 and 0 counts for neither. In the mixed pair 255
        // and 100 both cells go into seen, so one cell can end up in both sets and then cancels
        // out in the difference.
        if (g0 == 255 && g1 == 255) {
            own.insert(c0);
            own.insert(c1);
        } else if ((g0 == 100 && g1 == 100) || (g0 != g1 && (g0 == 100 || g1 == 100))) {
            seen.insert(c0);
            seen.insert(c1);
        }
    }
    return (static_cast<float>(own.size()) - static_cast<float>(seen.size())) * r * r;
}

struct NormalCloud {
    std::vector<Eigen::Vector3d> normals;
    std::size_t kdtree_get_point_count() const { return normals.size(); }
    double kdtree_get_pt(std::size_t i, std::size_t dim) const { return normals[i][static_cast<Eigen::Index>(dim)]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        // Lets nanoflann work out the bounding box itself.
        return false;
    }
};
using NormalTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, NormalCloud>, NormalCloud, 3>;

PlaneTarget planeOf(const Ux::LSFitPlane::PlaneParam& fit) {
    PlaneTarget plane(Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero());
    plane.setFromPlaneFit(fit);
    return plane;
}

}  // namespace

// Returns groups of positions in featureList. Every feature is rated against those with similar
// normals, each accepted pair becomes a graph edge, and the connected components are the groups.
// Joining is therefore transitive: edges a-b and b-c put a and c into one group even if that pair
// was turned down itself, anti pairs included. The ratings use each feature's population; without
// one the overlap is 0.
std::vector<std::set<int>> LineCorrespondencesBase::mergeFeatures(const std::vector<Feature>& featureList,
                                                                  const MergeFeaturesParam& param,
                                                                  std::shared_ptr<IProgress> progress,
                                                                  std::shared_ptr<Ux::ICancelInfo> cancel) const {
    const int n = static_cast<int>(featureList.size());
    std::vector<int> lineFeature(lines.size(), -1);
    std::vector<Ux::LSFitPlane::PlaneParam> planes;
    for (int f = 0; f < n; ++f) {
        const Feature& feature = featureList[static_cast<std::size_t>(f)];
        // Features appended by determineLineToTargetCorrespondences have type 1 or 2 and would end
        // here.
        if (feature.type != 0)
            AMBULA_THROW_AS("Ux::Ambula::LineCorrespondencesBase::mergeFeatures", "Wrong feature type provided.");
        for (const int id : feature.lineIds) lineFeature.at(static_cast<std::size_t>(id)) = f;
        planes.push_back(getPlaneParam(feature, &lines));
    }
    std::set<std::pair<int, int>> antiPairs;
    // Lifts the line-level anti-correspondences to pairs of features. Lines outside the given
    // features and pairs within one feature drop out. The smaller index goes first, as in the
    // lookup during rating.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int v = lineFeature[i];
        if (v == -1) continue;
        for (const int u : lines[i].antiCorrespondences) {
            if (u < 0 || static_cast<std::size_t>(u) >= lines.size())
                throw std::out_of_range("invalid vector subscript");
            const int w = lineFeature[static_cast<std::size_t>(u)];
            if (w != -1 && w != v) antiPairs.emplace(std::min(v, w), std::max(v, w));
        }
    }
    NormalCloud cloud;
    for (const auto& plane : planes) cloud.normals.push_back(plane.normal);
    NormalTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    // The tree compares squared distances, so the radius is squared too. The sine stands in for
    // the distance between unit normals, which is nearly the same for small angles.
    const double radius2 = std::pow(std::sin(param.normalFailLimit), 2);
    const double step = n == 0 ? 0.0 : 100.0 / n;

    std::mutex mutex;
    std::map<int, std::set<std::size_t>> accepted;
    Ux::Ambula::parallelFor(tbb::blocked_range<int>(0, n), [&](const tbb::blocked_range<int>& range) {
        for (int a = range.begin(); a != range.end(); ++a) {
            const auto& pa = planes[static_cast<std::size_t>(a)];
            const Feature& fa = featureList[static_cast<std::size_t>(a)];
            std::vector<std::pair<uint32_t, double>> matches;
            nanoflann::SearchParams search(32, 0.0f, true);
            // A radius of 0 skips the search, which leaves every feature without a match and the
            // result without groups. Otherwise the search also returns the feature itself, at
            // distance 0.
            if (radius2 > 0.0) tree.radiusSearch(pa.normal.data(), radius2, matches, search);
            std::set<std::size_t> accepts;
            for (const auto& match : matches) {
                const int b = static_cast<int>(match.first);
                const auto& pb = planes[static_cast<std::size_t>(b)];
                const Feature& fb = featureList[static_cast<std::size_t>(b)];
                // The length of the difference between unit normals is held against a limit in
                // radians; an angle of 0.1 gives 0.09996. The ratings run from here to the raster
                // overlap, which walks all lines of b, and the first failure ends the pair.
                const int rN =
                    rateByLimits((pb.normal - pa.normal).norm(), param.normalFailLimit, param.normalMaybeLimit);
                if (rN == 0) continue;
                const int rP = rateByLimits(std::abs(pointToPlaneDistance(pa, pb.center)), param.ptToPlaneDistFailLimit,
                                            param.ptToPlaneDistMaybeLimit);
                if (rP == 0) continue;
                const int rI = rateByLimits(inPlaneDistance(pa, pb.center), param.inPlaneDistFailLimit,
                                            param.inPlaneDistMaybeLimit);
                if (rI == 0) continue;
                if (antiPairs.count({std::min(a, b), std::max(a, b)})) continue;
                const int rO = rateByLimits(populationOverlap(fa.population, fb.lineIds, lines, false),
                                            param.overlapFailLimit, param.overlapMaybeLimit);
                if (rO == 0) continue;
                // Three good plane ratings are enough once the overlap has not failed. With one of
                // them at maybe, the pair needs a good overlap and also more than rayOverlap along
                // the viewing rays: ratings 2, 1, 2 go on to the ray test with rO = 2 and are
                // turned down with rO = 1.
                bool accept = rN == 2 && rP == 2 && rI == 2;
                if (!accept && rO == 2) {
                    const double ray = std::max(populationOverlap(fa.population, fb.lineIds, lines, true),
                                                populationOverlap(fb.population, fa.lineIds, lines, true));
                    accept = param.rayOverlap < ray;
                }
                if (accept) accepts.insert(static_cast<std::size_t>(b));
            }
            // Guards the shared map and the progress count. The map is ordered by feature, so the
            // edges are added below in the same order whatever thread finished first.
            const std::lock_guard<std::mutex> lock(mutex);
            accepted[a] = std::move(accepts);
            if (progress) progress->addProgress(step);
            AMBULA_CHECK_CANCEL(cancel);
        }
    });

    // Only features with an edge (their own loop counts) form groups.
    LineGraph graph;
    std::set<int> withEdge;
    for (const auto& [a, bs] : accepted) {
        for (const std::size_t b : bs) {
            boost::add_edge(static_cast<std::size_t>(a), b, graph);
            withEdge.insert(a);
            withEdge.insert(static_cast<int>(b));
        }
    }
    std::vector<std::set<int>> groups;
    for (std::set<int>& component : connectedComponentSets(graph))
        if (withEdge.count(*component.begin()) || component.size() > 1) groups.push_back(std::move(component));
    if (progress) progress->setProgress(100.0);
    return groups;
}

void LineCorrespondencesBase::detectTargets(std::shared_ptr<IProgress> progress,
                                            std::shared_ptr<Ux::ICancelInfo> cancel) {
    const auto* base = getParams();
    const auto* p = base->lineCorrespondences_TargetsFromFeaturesParams();
    MergeFeaturesParam param;
    param.inPlaneDistMaybeLimit = p->InPlainDistMaybeLimit();
    param.inPlaneDistFailLimit = p->InPlainDistFailLimit();
    param.ptToPlaneDistMaybeLimit = p->PtToPlaneDistMaybeLimit();
    param.ptToPlaneDistFailLimit = p->PtToPlaneDistFailLimit();
    param.overlapMaybeLimit = p->OverlapMaybeLimit();
    param.overlapFailLimit = p->OverlapFailLimit();
    // Degrees to radians. An angle of 5 gives a maybe limit of 0.0873 and a fail limit of 0.1745,
    // so normals up to 5 degrees apart rate good and up to 10 maybe.
    param.normalMaybeLimit = base->MaxPlaneNormalCorrespondenceAngle() * 0.017453292519943295;
    param.normalFailLimit = param.normalMaybeLimit * 2.0;
    param.rayOverlap = p->RayOverlap();
    std::vector<std::set<int>> groups = mergeFeatures(features, param, progress, cancel);
    const auto summed = [this](const std::set<int>& group) {
        std::size_t count = 0;
        for (const int f : group) count += features.at(static_cast<std::size_t>(f)).lineIds.size();
        return count;
    };
    // Most lines first; equal counts by their smallest feature id, so the ids do not depend on
    // the order the merge produced.
    std::sort(groups.begin(), groups.end(), [&](const std::set<int>& a, const std::set<int>& b) {
        // The groups share no feature, so their smallest ids differ and the comparison never ties
        // between two groups.
        const std::size_t ca = summed(a), cb = summed(b);
        return ca != cb ? ca > cb : *a.begin() < *b.begin();
    });
    for (const std::set<int>& group : groups) {
        // The size is a free id only while the existing ids run from 0 without gaps.
        // deleteSingleFeatureTargets can leave gaps, so it belongs after this step.
        const int id = static_cast<int>(targets.size());
        for (const int f : group) features.at(static_cast<std::size_t>(f)).targetId = id;
        Target target;
        target.featureIds = group;
        targets[id] = std::move(target);
    }
}

void LineCorrespondencesBase::fillTargetPopulations(const std::vector<Feature>& featureList,
                                                    std::map<int, Target>& targetMap) const {
    const float resolution = static_cast<float>(getParams()->GetPlaneTargPopRes());
    // Pointers to map values stay valid while no entry is erased, and each iteration writes the
    // population of its own target.
    std::vector<Target*> entries;
    for (auto& entry : targetMap) entries.push_back(&entry.second);
    Ux::Ambula::parallelFor(std::size_t(0), entries.size(), [&](std::size_t k) {
        Target& target = *entries[k];
        // The plane is fitted from the member features, while the lines below come from
        // featureList; the target's ids index both, so the two lists must agree.
        const PlaneTarget plane = planeOf(getPlaneParam(target, &lines));
        std::vector<LinesWithPixelAssignments> groups;
        for (const int f : target.featureIds) {
            // A line index image belongs to one detection, so a feature's lines are split by
            // detection and passed along with the matching image.
            std::map<std::uint8_t, std::set<int>> byDetection;
            for (const int id : featureList.at(static_cast<std::size_t>(f)).lineIds)
                byDetection[lines.at(static_cast<std::size_t>(id)).detectionIndex].insert(id);
            for (const auto& [index, ids] : byDetection)
                groups.push_back({ids, &checkedAt(lineDetections, index)->lineIndexImage});
        }
        target.population = getPlanePopulation(plane, groups, resolution);
    });
}

LineCorrespondencesBase::LineVoxelGrid LineCorrespondencesBase::setupUnassignedSpatialLines() const {
    LineVoxelGrid grid(Eigen::Vector3f::Zero(), getParams()->VoxelSize());
    for (std::size_t id = 0; id < lines.size(); ++id) {
        const Line& line = lines[id];
        if (line.inFeature) continue;
        traverseVoxels(line.baseLines[0].start(), line.baseLines[1].end(), grid.origin, grid.voxelSize,
                       [&](const Kv_1_1::Vec3d<int>& key) {
                           grid.voxels[key].insert(static_cast<int>(id));
                           return true;
                       });
    }
    return grid;
}

void LineCorrespondencesBase::determineLineToTargetCorrespondences(const LineVoxelGrid& grid) {
    // The targets are rated in parallel, each into its own entry; the features are added
    // afterwards in ascending target id, so their ids do not depend on the threads.
    std::vector<std::pair<int, const Target*>> entries;
    for (const auto& [targetId, target] : targets) entries.emplace_back(targetId, &target);
    std::vector<std::map<std::uint8_t, std::set<int>>> assignedOf(entries.size());
    const float c = static_cast<float>(grid.voxelSize);
    Ux::Ambula::parallelFor(std::size_t(0), entries.size(), [&](std::size_t k) {
        const int targetId = entries[k].first;
        const Target& target = *entries[k].second;
        if (!target.population) return;
        const PlaneTarget& plane = target.population->plane;
        const Eigen::Vector3f p = plane.position().cast<float>();
        const Eigen::Vector3f a = plane.majAxis().cast<float>(), b = plane.minAxis().cast<float>();
        // Counts whole voxel steps on each side of the center: an extent of 1.3 with voxels of 0.5
        // gives 2, so i runs from -2 to 2 and samples reach 1.0 either way.
        const int iMax = static_cast<int>(std::abs(plane.majExtent() / grid.voxelSize));
        const int jMax = static_cast<int>(std::abs(plane.minExtent() / grid.voxelSize));
        std::set<int> hokuyoCandidates, quiboCandidates;
        for (int i = -iMax; i <= iMax; ++i) {
            for (int j = -jMax; j <= jMax; ++j) {
                const Eigen::Vector3f point = p + static_cast<float>(i) * (c * a) + static_cast<float>(j) * (c * b);
                const std::set<int>* cell = grid.find(point);
                if (!cell) continue;
                // Neighbouring samples can hit the same voxel and a line can fill several, so sets
                // keep each candidate once. Lines of devices other than these two are passed over.
                for (const int id : *cell) {
                    const Device d = lines.at(static_cast<std::size_t>(id)).device;
                    if (d == Device::Hokuyo) hokuyoCandidates.insert(id);
                    else if (d == Device::Quibo) quiboCandidates.insert(id);
                }
            }
        }
        const auto hokuyo = determineHokuyoLinesToTargetCorrespondenceType(hokuyoCandidates, targetId);
        const auto quibo = determineQuiboLinesToTargetCorrespondenceType(quiboCandidates, targetId);
        // Targets are rated on their own, so a line that suits two of them is assigned to both.
        for (const auto* rated : {&hokuyo, &quibo})
            for (const auto& [id, type] : *rated)
                if (type == Correspondence::Correspondence)
                    assignedOf[k][lines[static_cast<std::size_t>(id)].detectionIndex].insert(id);
    });
    // Features and targets change only from here on. The rating above reads features and
    // featureIds from several threads, and a push_back during it could move the elements being
    // read.
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const int targetId = entries[k].first;
        for (const auto& [index, ids] : assignedOf[k]) {
            const LineDetection& detection = *checkedAt(lineDetections, index);
            Feature feature;
            feature.lineIds.assign(ids.begin(), ids.end());
            // Type 1 marks lines from a Hokuyo detection, type 2 those from another device.
            feature.type = detection.device != Device::Hokuyo ? 2 : 1;
            feature.targetId = targetId;
            const int id = static_cast<int>(features.size());
            features.push_back(std::move(feature));
            checkedAt(targets, targetId).featureIds.insert(id);
        }
    }
}

// Rates each line by a chain of tests that ends at the first failure, with the raster overlap
// last. Every id passed in gets an entry; without a population they are all NoCorrespondence.
std::unordered_map<int, LineCorrespondencesBase::LineToTargetCorrespondenceType>
LineCorrespondencesBase::determineQuiboLinesToTargetCorrespondenceType(const std::set<int>& lineIds,
                                                                       const int& targetId) const {
    const Target& target = checkedAt(targets, targetId);
    const auto* p = getParams()->lineCorrespondences_QboLinesToTargetCorrespParams();
    std::unordered_map<int, LineToTargetCorrespondenceType> out;
    if (!target.population) {
        for (const int id : lineIds) out[id] = Correspondence::NoCorrespondence;
        return out;
    }
    const PlaneTarget& plane = target.population->plane;
    const Eigen::Vector3f n = plane.normal().cast<float>(), pos = plane.position().cast<float>();
    for (const int id : lineIds) {
        const Line& line = lines.at(static_cast<std::size_t>(id));
        const auto decide = [&]() {
            if (line.device == Device::Hokuyo) return Correspondence::NoCorrespondence;
            if (line.device == Device::Quibo &&
                static_cast<double>(line.normalUncertainty) > p->AnglNormUncertainty() * M_PI / 180.0)
                return Correspondence::NoCorrespondence;
            // The product is signed, so the line must face the same way as the target. A limit of
            // 10 degrees asks for at least 0.985.
            if (static_cast<double>(n.dot(line.normal)) < std::cos(p->AnglCheckParallel() * M_PI / 180.0))
                return Correspondence::NoCorrespondence;
            const Line::BaseLine& b0 = line.baseLines[0];
            const Eigen::Vector3f v = (b0.start() - b0.info.devicePosition).normalized();
            // Turns down lines seen at a grazing angle. With AnglParaToPlane at 80 degrees the
            // product must reach 0.174, so the ray has to meet the plane at 10 degrees or more.
            if (std::abs(static_cast<double>(v.dot(n))) < std::cos(p->AnglParaToPlane() * M_PI / 180.0))
                return Correspondence::NoCorrespondence;
            if (std::abs(static_cast<double>(toPlaneFrame(plane, closestPointOnLine(b0, pos)).z())) >
                p->DistLinePlane())
                return Correspondence::NoCorrespondence;
            // The overlap is an area and the right side a factor times a cell length. With r =
            // 0.05 and a factor of 0.5 the limit is 0.025, that is 10 net cells of 0.0025 each.
            return static_cast<double>(lineOverlap(target.population, id, lines)) >=
                           p->OverlapFactor() * static_cast<double>(target.population->resolution)
                       ? Correspondence::Correspondence
                       : Correspondence::NoCorrespondence;
        };
        out[id] = decide();
    }
    return out;
}

std::unordered_map<int, LineCorrespondencesBase::LineToTargetCorrespondenceType>
LineCorrespondencesBase::determineHokuyoLinesToTargetCorrespondenceType(const std::set<int>& lineIds,
                                                                        const int& targetId) const {
    const Target& target = checkedAt(targets, targetId);
    const auto* p = getParams()->lineCorrespondences_HokLinesToTargetCorrespParams();
    std::unordered_map<int, LineToTargetCorrespondenceType> out;
    if (!target.population) {
        for (const int id : lineIds) out[id] = Correspondence::NoCorrespondence;
        return out;
    }
    const PlaneTarget& plane = target.population->plane;
    const Eigen::Vector3f n = plane.normal().cast<float>(), pos = plane.position().cast<float>();
    // The planes of the target's single features, fitted one by one. A line may agree with one of
    // these even if the pooled plane of the whole target is tilted a little against it.
    std::vector<Eigen::Vector3f> featureNormals;
    for (const int f : target.featureIds)
        featureNormals.push_back(getPlaneParam(features.at(static_cast<std::size_t>(f)), &lines).normal.cast<float>());
    const double cosNormal = std::cos(p->NormalAngleTol() * M_PI / 180.0);
    const double r = static_cast<double>(target.population->resolution);
    for (const int id : lineIds) {
        const Line& line = lines.at(static_cast<std::size_t>(id));
        const auto decide = [&]() {
            bool normalOk = static_cast<double>(n.dot(line.normal)) >= cosNormal;
            for (const Eigen::Vector3f& f : featureNormals)
                normalOk = normalOk || static_cast<double>(f.dot(line.normal)) > cosNormal;
            if (!normalOk) return Correspondence::NoCorrespondence;
            double dist[2], end[2];
            for (int k = 0; k < 2; ++k) {
                const Line::BaseLine& b = line.baseLines[static_cast<std::size_t>(k)];
                // Positive when the base line passes on the side away from the normal. The sign
                // matters below, where the two distances are subtracted and added.
                dist[k] = static_cast<double>(n.dot(pos - closestPointOnLine(b, pos)));
                // The sum of the signed end distances is twice that of the midpoint, so MaxDist
                // applies to the doubled value: ends at 0.03 and 0.01 give 0.04, while 0.03 and
                // -0.03 give 0.
                end[k] = std::abs(
                    static_cast<double>(toPlaneFrame(plane, b.start()).z() + toPlaneFrame(plane, b.end()).z()));
            }
            if (std::abs(dist[0]) > p->DistEndPtsPlane() || std::abs(dist[1]) > p->DistEndPtsPlane())
                return Correspondence::NoCorrespondence;
            // Distances of 0.02 and -0.02 would each pass the limit above, but they differ by
            // 0.04: the two base lines then lie on opposite sides of the plane.
            if (std::abs(dist[1] - dist[0]) > p->CheckZDegen()) return Correspondence::NoCorrespondence;
            // A line farther out must also agree with the target's own normal; a match with a
            // feature's normal does not help here.
            if (std::max(end[0], end[1]) > p->MaxDist() &&
                static_cast<double>(n.dot(line.normal)) < std::cos(p->SharpAngleTol() * M_PI / 180.0))
                return Correspondence::NoCorrespondence;
            const double ov = static_cast<double>(lineOverlap(target.population, id, lines));
            if (ov < p->OverlapFactor() * r * 2.0) return Correspondence::NoCorrespondence;
            // A large overlap changes the distance limit. With DistAcc = 0.02 and
            // DistLargeOverlapFac = 3 the mean distance may come close to 0.06. Otherwise the sum
            // of both distances is tested, so the mean must stay below 0.01.
            if (ov > p->LargeOverlapFactor() * r * 2.0)
                return std::abs((dist[0] + dist[1]) * 0.5) / p->DistLargeOverlapFac() < p->DistAcc()
                           ? Correspondence::Correspondence
                           : Correspondence::NoCorrespondence;
            return std::abs(dist[0] + dist[1]) < p->DistAcc() ? Correspondence::Correspondence
                                                              : Correspondence::NoCorrespondence;
        };
        out[id] = decide();
    }
    return out;
}

// Removes targets that rest on one feature or on too few scan columns. The ids are collected
// first, because erasing inside the loop over the map would invalidate its iterator.
void LineCorrespondencesBase::deleteSingleFeatureTargets() {
    const int maxColumns = getParams()->MaxNrScanLinesNotAccept();
    std::vector<int> marked;
    for (const auto& [id, target] : targets) {
        if (target.featureIds.size() <= 1) {
            marked.push_back(id);
            continue;
        }
        // Only columns of Quibo lines count, and each once, however many lines it holds. A target
        // made of Hokuyo lines alone has 0 columns and is marked for any limit from 0 up.
        std::set<int> columns;
        for (const int f : target.featureIds)
            for (const int l : features.at(static_cast<std::size_t>(f)).lineIds) {
                const Line& line = lines.at(static_cast<std::size_t>(l));
                if (line.device == Device::Quibo) columns.insert(line.baseLines[0].info.column);
            }
        if (static_cast<int>(columns.size()) <= maxColumns) marked.push_back(id);
    }
    for (const int id : marked) {
        // The features are emptied but stay in the list, because their positions serve as ids and
        // removing one would shift those after it.
        for (const int f : targets.at(id).featureIds) features.at(static_cast<std::size_t>(f)).lineIds.clear();
        targets.erase(id);
    }
}

// Cuts each target's plane into square cells of side r and makes a sub-target of each cell that
// holds a Quibo line. A line belongs to every cell in which a sample of its first base line falls,
// so it can appear in several sub-targets.
void LineCorrespondencesBase::setupSubTargets() {
    const double r = getParams()->SubTargetSpatialResolution();
    const float step = static_cast<float>(r * 0.5);
    std::vector<std::pair<const int, Target>*> entries;
    for (auto& entry : targets) entries.push_back(&entry);
    // Cells per target in parallel; sub-targets are numbered afterwards in ascending target id
    // and cell order, so the numbering does not depend on the threads.
    std::vector<std::map<std::pair<int, int>, std::set<int>>> cellsOf(entries.size());
    Ux::Ambula::parallelFor(std::size_t(0), entries.size(), [&](std::size_t k) {
        const Target& target = entries[k]->second;
        std::set<int> all;
        for (const int f : target.featureIds) {
            const auto& ids = features.at(static_cast<std::size_t>(f)).lineIds;
            all.insert(ids.begin(), ids.end());
        }
        const PlaneTarget plane = planeOf(getPlaneParam(target, nullptr));
        for (const int id : all) {
            const Line::BaseLine& b = lines.at(static_cast<std::size_t>(id)).baseLines[0];
            // Half a cell per step, and running to tEnd + step makes sure the end of the line is
            // reached.
            for (float t = b.tStart; t < b.tEnd + step; t += step) {
                const Eigen::Vector3f q = toPlaneFrame(plane, b.pointAt(t));
                // floor keeps the cells equally wide across zero: with r = 0.5, x = -0.1 goes to
                // cell -1 and x = 0.1 to cell 0, where a plain cast would put both in 0.
                const std::pair<int, int> cell(static_cast<int>(std::floor(static_cast<double>(q.x()) / r)),
                                               static_cast<int>(std::floor(static_cast<double>(q.y()) / r)));
                cellsOf[k][cell].insert(id);
            }
        }
    });
    for (std::size_t k = 0; k < entries.size(); ++k) {
        for (const auto& [cell, ids] : cellsOf[k]) {
            const bool scanner = std::any_of(ids.begin(), ids.end(), [this](int id) {
                return lines[static_cast<std::size_t>(id)].device == Device::Quibo;
            });
            // Cells with Hokuyo lines alone are left out and use up no id.
            if (!scanner) continue;
            // As with targets, the size serves as the next id, which needs the existing sub-target
            // ids to run from 0 without gaps.
            const int id = static_cast<int>(subTargets.size());
            entries[k]->second.subTargetIds.insert(id);
            SubTarget sub;
            sub.targetId = entries[k]->first;
            sub.lineIds = ids;
            sub.cell = {cell.first, cell.second};
            subTargets[id] = std::move(sub);
        }
    }
}

}  // namespace Ux::Ambula

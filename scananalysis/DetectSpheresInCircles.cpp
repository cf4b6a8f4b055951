/*
 * Finds spheres among circles detected in scans, using the fact that slices through one sphere lie
 * close together and vary in radius. The constructor moves the circles into world coordinates;
 * detection then links near centres into clusters, cuts each cluster into runs by time, scan and
 * column, and discards clusters whose extent or radii do not suit the given sphere radius. Each
 * remaining run is fitted, and accepted spheres are stored with their circles in groups. Runs hold
 * indices into groups.circles, so that list must not be reordered once detection has begun.
 */
#include "ambula/scananalysis/DetectSpheresInCircles.h"

#include <algorithm>
#include <cmath>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/connected_components.hpp>
#include <nanoflann.hpp>

#include "ScanAnalysisOptions.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/SplitByGap.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

// Lets the search tree read the centres in place. The circle list must outlive the tree and stay
// unchanged while it is in use.
struct CentreCloud {
    const std::vector<Circle3<float, Info>>* circles;
    std::size_t kdtree_get_point_count() const { return circles->size(); }
    float kdtree_get_pt(std::size_t i, std::size_t d) const { return (*circles)[i].center[static_cast<int>(d)]; }
    template <class B>
    bool kdtree_get_bbox(B&) const {
        // False tells nanoflann to compute the bounding box itself.
        return false;
    }
};
using CentreTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, CentreCloud>, CentreCloud, 3,
                                                       std::uint32_t>;

// Takes the condition for staying, not for removal; the remaining clusters keep their order.
template <class Keep>
void removeClustersUnless(std::vector<DetectSpheresInCircles::Cluster>& clusters, Keep keep) {
    clusters.erase(std::remove_if(clusters.begin(), clusters.end(), [&](const auto& c) { return !keep(c); }),
                   clusters.end());
}

}  // namespace

// With scannerTrajectory_ set, the poses of the Quibo trajectory apply directly and the device
// transform is the identity. Otherwise the Hokuyo trajectory is combined with the stored Quibo
// transform. fitSpheresToTargets reuses the same pair for the raw points, so circles and points
// land in one frame.
DetectSpheresInCircles::DetectSpheresInCircles(const CircleMap& circles, const TrajectoryData& data,
                                               bool scannerTrajectory_)
    : deviceTrafo(scannerTrajectory_ ? TrafoT<double>::identity() : checkedAt(data.deviceTrafos, Device::Quibo)),
      trajectory(data.buildTrajectoryFromTrajectoryNodes(scannerTrajectory_ ? Device::Quibo : Device::Hokuyo)),
      scannerTrajectory(scannerTrajectory_) {
    for (const auto& [scan, list] : circles) {
        const int scanIndex = static_cast<int>(groups.scans.size());
        // Each scan is added, even if none of its circles survives, so scanIndex stays valid and
        // groups.scans.size() counts all input scans.
        groups.scans.push_back(scan);
        for (const Circle3<float, Info>& c : list) {
            const double t = TimeConversion::convertToSeconds(c.info.time);
            // Circles without a pose are dropped, so an index into groups.circles is not a
            // position in the input list. circleScan leads from it back to the scan.
            if (!trajectory.contains(t)) continue;
            const TrafoT<double> T = trajectory.sample(t) * deviceTrafo;
            const Eigen::Quaternionf q = T.rotation.cast<float>();
            const Eigen::Vector3f translation = T.translation.cast<float>();
            Circle3<float, Info> world = c;
            world.center = q * c.center + translation;
            // A normal is a direction and is only rotated, while the centre is also shifted.
            world.normal = q * c.normal;
            groups.circleScan[static_cast<int>(groups.circles.size())] = scanIndex;
            groups.circles.push_back(world);
        }
    }
}

std::vector<std::shared_ptr<MobileSphereFitData>> DetectSpheresInCircles::getSpheresData() const {
    std::vector<std::shared_ptr<MobileSphereFitData>> out;
    for (const auto& entry : groups.sphereCircles) out.push_back(entry.first);
    return out;
}

// Links circles whose centres are nearer than linkDistance and returns the connected groups, each
// as one run. Links chain: with 0.2, centres at 0, 0.15 and 0.3 on a line form one cluster
// although the ends are 0.3 apart.
std::vector<DetectSpheresInCircles::Cluster> DetectSpheresInCircles::clusterCircles(double linkDistance) const {
    std::vector<Cluster> clusters;
    if (groups.circles.empty()) return clusters;
    const CentreCloud cloud{&groups.circles};
    CentreTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS>;
    Graph graph;
    // The tree's L2 metric works on squared distances, so the search radius must be squared as
    // well.
    const float squared = static_cast<float>(linkDistance) * static_cast<float>(linkDistance);
    std::vector<std::pair<std::uint32_t, float>> found;
    for (std::size_t i = 0; i < groups.circles.size(); ++i) {
        found.clear();
        const Eigen::Vector3f& c = groups.circles[i].center;
        const float query[3] = {c.x(), c.y(), c.z()};
        tree.radiusSearch(query, squared, found, nanoflann::SearchParams());
        // Each circle normally finds itself at distance 0. That self-loop gives a lone circle a
        // degree above zero, so it forms its own cluster. add_edge also grows the graph to the
        // larger index.
        for (const auto& [j, distance] : found) boost::add_edge(j, i, graph);
    }
    std::vector<int> component(boost::num_vertices(graph));
    const int count = component.empty() ? 0 : boost::connected_components(graph, component.data());
    // Each cluster starts with one empty run, which is why index [0] below is valid.
    clusters.assign(static_cast<std::size_t>(count), Cluster(1));
    for (std::size_t v = 0; v < component.size(); ++v) {
        if (boost::degree(v, graph) == 0) continue;  // vertices added only to reach a larger index
        clusters[static_cast<std::size_t>(component[v])][0].insert(static_cast<int>(v));
    }
    removeClustersUnless(clusters, [](const Cluster& c) { return !c[0].empty(); });
    return clusters;
}

// Replaces the runs of each cluster by shorter ones without a long pause in time, and on request
// without a change of scan. No cluster is removed here.
void DetectSpheresInCircles::splitClustersByTime(std::vector<Cluster>& clusters, double gapSeconds,
                                                 bool splitByScan) const {
    const long long gap = TimeConversion::convertToIntegerTime(gapSeconds);
    for (Cluster& cluster : clusters) {
        Cluster runs;
        for (const Run& run : cluster) {
            std::map<long long, int> byTime;
            // The map sorts the circles by time for the split. Of circles in a run with the same
            // time, only the one with the highest index remains.
            for (int i : run) byTime[groups.circles.at(static_cast<std::size_t>(i)).info.time] = i;
            for (const std::set<int>& part : splitByGap(byTime, gap)) {
                // With a single scan all circles share it, so the second split would change
                // nothing.
                if (!splitByScan || groups.scans.size() <= 1) {
                    runs.push_back(part);
                    continue;
                }
                std::map<int, Run> byScan;
                for (int i : part) byScan[checkedAt(groups.circleScan, i)].insert(i);
                for (auto& [scan, r] : byScan) runs.push_back(std::move(r));
            }
        }
        cluster = std::move(runs);
    }
}

namespace {
// The distance between the first and last circle of a run; false for runs of one circle.
bool extentOf(const DetectSpheresInCircles::Run& run, const std::vector<Circle3<float, Info>>& circles,
              double& extent) {
    if (run.size() < 2) return false;
    extent = (circles.at(static_cast<std::size_t>(*run.begin())).center -
              circles.at(static_cast<std::size_t>(*run.rbegin())).center)
                 .norm();
    return true;
}
}  // namespace

// Judges a cluster by the distance between the circles with the lowest and highest index in each
// run. Runs of one circle have no extent: a cluster made only of them stays when keepCompact is
// true and goes when it is false.
void DetectSpheresInCircles::removeClustersByExtent(std::vector<Cluster>& clusters, double threshold,
                                                    bool keepCompact) const {
    removeClustersUnless(clusters, [&](const Cluster& cluster) {
        bool anyLonger = false;
        for (const Run& run : cluster) {
            double extent = 0.0;
            if (extentOf(run, groups.circles, extent) && extent > threshold) anyLonger = true;
        }
        // keepCompact: no run may be longer; otherwise some run must be longer.
        return keepCompact ? !anyLonger : anyLonger;
    });
}

// Same scheme as the time split, with the column as key. Runs should already be limited to one
// scan, because circles with equal columns overwrite each other in the map.
void DetectSpheresInCircles::splitClustersByIndexGap(std::vector<Cluster>& clusters, int gap) const {
    for (Cluster& cluster : clusters) {
        Cluster runs;
        for (const Run& run : cluster) {
            std::map<long long, int> byColumn;
            for (int i : run) byColumn[groups.circles.at(static_cast<std::size_t>(i)).info.column] = i;
            for (std::set<int>& part : splitByGap(byColumn, gap)) runs.push_back(std::move(part));
        }
        cluster = std::move(runs);
    }
}

// A cluster stays if a single run holds both a circle smaller than lower and one larger than
// upper. With bounds 0.05 and 0.09, radii 0.04, 0.07 and 0.095 pass; 0.06 and 0.095 do not. The
// two circles may not come from different runs.
void DetectSpheresInCircles::keepClustersSpanningRadii(std::vector<Cluster>& clusters, double lower,
                                                       double upper) const {
    removeClustersUnless(clusters, [&](const Cluster& cluster) {
        for (const Run& run : cluster) {
            if (run.size() < 2) continue;
            bool small = false, large = false;
            for (int i : run) {
                const double r = groups.circles.at(static_cast<std::size_t>(i)).radius;
                small = small || r < lower;
                large = large || r > upper;
            }
            if (small && large) return true;
        }
        return false;
    });
}

// Fits each run of at least three circles, then stores at most one sphere per cluster. Results are
// added to groups.sphereCircles, and nothing here clears earlier ones.
void DetectSpheresInCircles::fitSpheresToTargets(const std::vector<Cluster>& clusters, double radius,
                                                 bool keepBestRunFit) {
    for (std::size_t c = 0; c < clusters.size(); ++c) {
        std::map<std::uint64_t, std::shared_ptr<MobileSphereFitData>> fits;
        std::set<int> members;
        for (const Run& run : clusters[c]) {
            if (run.size() <= 2) continue;
            std::set<int> scans;
            for (int i : run) scans.insert(checkedAt(groups.circleScan, i));
            // The fit reads its points from one scan, so a mixed run is an error. The split by
            // scan in splitClustersByTime prevents this when there are several scans.
            if (scans.size() != 1) {
                throwInternalError(L"Cannot fit circles of more than one scan.",
                                   L"Ux::Ambula::DetectSpheresInCircles::fitSpheresToTargets", "DetectSpheresInCircles",
                                   374);
            }
            const SphereDetectionParams params = SphereDetectionParams::fromOptions();
            // The fit erases sparse circles from the set it is given; the copy protects the run
            // and then holds the circles worth keeping.
            std::set<int> copy = run;
            const auto fit = fitSphereToCircles(groups.scans.at(static_cast<std::size_t>(*scans.begin())),
                                                groups.circles, copy, radius, deviceTrafo, trajectory, params);
            if (!fit) continue;
            // Keyed by point count, so the last entry is the fit with the most points. An equal
            // count replaces the earlier fit.
            fits[fit->numPoints] = fit;
            members.insert(copy.begin(), copy.end());
        }
        if (fits.empty()) continue;
        // Several scans cannot go through one fit, so the best run fit is taken. It is stored with
        // the surviving circles of all fitted runs, not just its own.
        if (keepBestRunFit || groups.scans.size() != 1) {
            groups.sphereCircles[fits.rbegin()->second] = members;
        } else {
            const SphereDetectionParams params = SphereDetectionParams::fromOptions();
            // With one scan, the surviving circles of all runs are fitted together. This fit may
            // shrink members again, and if it fails the cluster yields no sphere.
            const auto fit =
                fitSphereToCircles(groups.scans[0], groups.circles, members, radius, deviceTrafo, trajectory, params);
            if (fit) groups.sphereCircles[fit] = members;
        }
        if (readOption(Options::Debugging_AddLocalSpheresOfBundler)) {
            // Keyed by the cluster's position after filtering, and filled even when the joint fit
            // failed.
            std::vector<std::shared_ptr<MobileSphereFitData>>& record = runFits[c];
            for (const auto& entry : fits) record.push_back(entry.second);
        }
    }
}

// Runs the whole chain; the step order matters. Clusters are checked for size while they still
// have one run, and scans are separated before columns are compared. For r = 0.1, centres link
// below 0.2, a run longer than 0.25 removes its cluster, and after the column split some run must
// exceed 0.05.
void DetectSpheresInCircles::detectSpheres(double radius, bool keepBestRunFit) {
    if (!std::isfinite(radius)) {
        throwInternalError(L"The sphere radius must be a finite number.", AMBULA_PRETTY_FUNCTION, __FILE__, __LINE__);
    }
    const double r = radius;
    std::vector<Cluster> clusters = clusterCircles(2.0 * r);
    removeClustersUnless(clusters, [](const Cluster& c) { return c.front().size() >= 3; });
    splitClustersByTime(clusters, 0.1, true);
    removeClustersByExtent(clusters, 2.5 * r, true);
    splitClustersByIndexGap(clusters, 2);
    removeClustersByExtent(clusters, 0.5 * r, false);
    const double upperFactor = readOption(Options::RemoveSphereTargets_UpperRadiusFactor);
    const double lowerFactor = readOption(Options::RemoveSphereTargets_LowerRadiusFactor);
    keepClustersSpanningRadii(clusters, lowerFactor * r, upperFactor * r);
    fitSpheresToTargets(clusters, r, keepBestRunFit);
}

}  // namespace Ux::Ambula

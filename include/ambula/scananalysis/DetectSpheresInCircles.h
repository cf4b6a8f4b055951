#pragma once
// DetectSpheresInCircles: sphere targets of one radius among the circles that circle
// detection found in a set of scans.
//
// Every circle is moved into world coordinates through the trajectory; circles whose centres
// lie closer than 2 r are linked (k-d tree, connected components) into clusters; clusters are
// cut by time gaps and scans, rejected when a run is too long, cut by column gaps, kept when a
// run is long enough and spans small and near-full radii, and fitted one sphere per cluster
// (fitSphereToCircles). The result maps each sphere's fit record to its circles' indices.

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "ambula/foundation/TrafoT.h"
#include "ambula/scananalysis/Circle3.h"
#include "ambula/scananalysis/Circle3Fit.h"
#include "ambula/scananalysis/CreateSphereFitFromCircles.h"
#include "data/IMobileScanData.h"
#include "data/Trajectory.h"
#include "data/TrajectoryData.h"

namespace Ux::Ambula {

struct SphereCircleGroups {
    std::map<std::shared_ptr<MobileSphereFitData>, std::set<int>> sphereCircles;
    std::vector<const IMobileScanData*> scans;
    std::vector<Circle3<float, Info>> circles;  // world coordinates
    std::map<int, int> circleScan;
};

class DetectSpheresInCircles {
public:
    using Run = std::set<int>;
    using Cluster = std::vector<Run>;
    using CircleMap = std::map<const IMobileScanData*, std::vector<Circle3<float, Info>>>;

    // Throws std::out_of_range "invalid unordered_map<K, T> key" without a Device 1 transform
    // when scannerTrajectory is false.
    DetectSpheresInCircles(const CircleMap& circles, const TrajectoryData& data, bool scannerTrajectory);

    // Throws Ux::InternalErrorException for a radius that is not finite.
    void detectSpheres(double radius, bool keepBestRunFit);
    std::vector<std::shared_ptr<MobileSphereFitData>> getSpheresData() const;

    const SphereCircleGroups& getGroups() const { return groups; }
    const std::map<std::size_t, std::vector<std::shared_ptr<MobileSphereFitData>>>& getRunFits() const {
        return runFits;
    }
    const TrafoT<double>& getDeviceTrafo() const { return deviceTrafo; }

    // The steps of detectSpheres, in order.
    std::vector<Cluster> clusterCircles(double linkDistance) const;
    void splitClustersByTime(std::vector<Cluster>& clusters, double gapSeconds, bool splitByScan) const;
    void removeClustersByExtent(std::vector<Cluster>& clusters, double threshold, bool keepCompact) const;
    void splitClustersByIndexGap(std::vector<Cluster>& clusters, int gap) const;
    void keepClustersSpanningRadii(std::vector<Cluster>& clusters, double lower, double upper) const;
    void fitSpheresToTargets(const std::vector<Cluster>& clusters, double radius, bool keepBestRunFit);

private:
    TrafoT<double> deviceTrafo;
    Trajectory trajectory;
    bool scannerTrajectory;
    SphereCircleGroups groups;
    std::map<std::size_t, std::vector<std::shared_ptr<MobileSphereFitData>>> runFits;
};

}  // namespace Ux::Ambula

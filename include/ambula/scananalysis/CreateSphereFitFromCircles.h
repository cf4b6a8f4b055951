#pragma once
// The sphere fit of a group of circles: one sphere of known radius through the scan points
// along the circles' arcs, in world coordinates.
//
// fitSphereToCircles (r the radius, c0 the centre of the largest circle):
//   1. points: the local points of every circle's rows, through the trajectory pose at the
//      circle's time and the device transform, kept when | |p - c0| - r | <= r;
//   2. a robust solve of the centre (TukeyLoss 0.5 r per point, radius held), then a plain
//      solve on the points within 0.25 r of that sphere, whose pixels make the region;
//   3. accepted when the mean distance is at most spherePtsErrorFilter and a free radius
//      would stay within (1 +- radiusFilterThreshold) r; circles of which no more than 60 % of
//      the rows were kept leave the id set.
// Any rejection gives an empty pointer and leaves the ids unchanged.

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <Eigen/Core>

#include "ambula/foundation/TrafoT.h"
#include "ambula/scananalysis/Circle3.h"
#include "ambula/scananalysis/Circle3Fit.h"
#include "data/IMobileScanData.h"
#include "data/Trajectory.h"
#include "kv/SmartPtr.h"
#include "ux/Selection.h"

namespace Ux::Ambula {

struct SphereDetectionParams {
    double radiusFilterThreshold = 0.2;
    double spherePtsErrorFilter = 0.005;
    std::uint64_t minPoints = 30;

    // From the options "SphereDetection_RadiusFilterThreshold", "SphereDetection_SpherePtsErrorFilter"
    // and "SphereDetection_MinPoints" (a negative count counts as 0).
    static SphereDetectionParams fromOptions();
};

struct MobileSphereFitData {
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    double radius = 0.0;
    std::uint64_t numPoints = 0;
    double meanError = 0.0;
    double stdDevError = 0.0;
    Kv_1_1::SmartPtr<Ux::RegionSelection> region;
};

// The residual |c - p| - r of one world point, over the blocks centre (3) and radius (1).
struct SphereDistError {
    explicit SphereDistError(const Eigen::Vector3d& point) : p(point) {}
    template <class T>
    bool operator()(const T* c, const T* r, T* residual) const {
        using std::sqrt;
        const T dx = c[0] - T(p.x()), dy = c[1] - T(p.y()), dz = c[2] - T(p.z());
        residual[0] = sqrt(dx * dx + dy * dy + dz * dz) - r[0];
        return true;
    }
    const Eigen::Vector3d p;
};

std::shared_ptr<MobileSphereFitData> fitSphereToCircles(const IMobileScanData* scan,
                                                        const std::vector<Circle3<float, Info>>& circles,
                                                        std::set<int>& circleIds, double radius,
                                                        const TrafoT<double>& deviceTrafo, const Trajectory& trajectory,
                                                        const SphereDetectionParams& params);

class CreateSphereFitFromCircles {
public:
    // The radius to search for: the host's one configured radius (at least 0.001), or of
    // several the one nearest 0.0994 (logged); -1 with a log line when none is given.
    static double getSingleRadius();
};

}  // namespace Ux::Ambula

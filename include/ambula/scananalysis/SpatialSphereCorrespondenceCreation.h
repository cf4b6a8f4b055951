#pragma once
// SpatialSphereCorrespondenceCreation: sphere targets into a bundle adjustment.
//
// The constructor detects the spheres among the scans' circles (DetectSpheresInCircles with
// the Device 0 trajectory and the scanner's device transform). addToBundler registers each
// sphere with the problem (radius held) and adds one point-to-sphere term per circle, of the
// three points of the fitted circle nearest the measured points of its first, middle and last
// row, in the scanner frame at the circle's time; weight 5 for a sphere of more than 10
// circles, else 1. modifyDirectionUncertainties zeroes the uncertainties at the times nearest
// the sphere circles. With "Debugging_AddLocalSpheresOfBundler" the constructor also shows the
// spheres of every run fit under the first scan's workspace object ("Target_<cluster>").

#include <cstdint>
#include <map>
#include <vector>

#include "ambula/bundler/BundlingProblem.h"
#include "ambula/bundler/UndefinedDirectionsConstraints.h"
#include "ambula/scananalysis/DetectSpheresInCircles.h"
#include "kv/String.h"

namespace Ux::Ambula {

class SpatialSphereCorrespondenceCreation {
public:
    using CircleMap = DetectSpheresInCircles::CircleMap;
    using Uncertainties = std::map<long long, std::vector<UndefinedDirectionsConstraints::DirectionUncertainty>>;

    // Throws std::out_of_range "invalid unordered_map<K, T> key" without a Device 1 transform.
    SpatialSphereCorrespondenceCreation(const CircleMap& circles, const TrajectoryData& data, double radius,
                                        Kv_1_1::String name);
    SpatialSphereCorrespondenceCreation(const SpatialSphereCorrespondenceCreation&) = default;
    ~SpatialSphereCorrespondenceCreation() = default;

    void addToBundler(BundlingProblem& problem) const;
    void modifyDirectionUncertainties(Uncertainties& uncertainties) const;

    const SphereCircleGroups& getGroups() const { return groups; }

    // The entry nearest a time: the first with a greater key, or the one before it when that
    // is strictly nearer; the last entry for a time at or after every key. end() for an
    // empty map.
    static Uncertainties::iterator nearestEntry(Uncertainties& uncertainties, long long time);

    // The point of the world circle nearest the measured point of (row, circle column), in
    // the scanner frame at the circle's time (T the scanner's world pose then, Tinv its inverse).
    Eigen::Vector3d circlePointInDeviceFrame(const Circle3<float, Info>& circle, int circleIndex, int row,
                                             const TrafoT<double>& T, const TrafoT<double>& Tinv) const;

private:
    void addLocalSpheresToScan(const DetectSpheresInCircles& detector) const;

    const TrajectoryData& trajectoryData;
    TrafoT<double> deviceTrafo;
    Trajectory trajectory;
    double radius;
    Kv_1_1::String name;
    SphereCircleGroups groups;
};

}  // namespace Ux::Ambula

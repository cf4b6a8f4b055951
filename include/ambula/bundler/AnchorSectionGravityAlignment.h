#pragma once
// AnchorSectionGravityAlignment: turns gravity vectors measured while the platform stood
// still into gravity-alignment terms: each pulls the measured vector, carried through the
// device transform and the anchor section's node pose, onto the vertical of the gravity
// frame (Device::Gravity). The measurements come from each scan's own record and from a
// map given to the constructor; the vectors enter the terms as they are.
//
// Gravity terms level the solution, so once a term is added the problem no longer needs
// levelling with planes. A term whose time lies in no anchor section, or whose device or
// gravity frame has no transform, is still added and returned; it contributes no residual
// when a bundler builds its problem.

#include <map>
#include <vector>

#include <Eigen/Core>

#include "ambula/bundler/BundlerCostFunction.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/foundation/Time.h"
#include "data/Device.h"
#include "data/IMobileScanData.h"

namespace Ux::Ambula {

class AnchorSectionGravityAlignment {
public:
    using int64 = Ux::Ambula::int64;
    // Per device, the gravity vector measured at an integer time, in the device's frame.
    using GravityMeasurements = std::map<Device, std::map<int64, Eigen::Vector3d>>;

    // The scans are not owned and must outlive every addToBundler call; a null scan holds no
    // measurements.
    AnchorSectionGravityAlignment(double weight, const std::vector<const IMobileScanData*>& scans,
                                  const GravityMeasurements& gravityMeasurements);

    // One term per measurement: the scans' in scan order, then the constructor's, each device
    // by device and time by time in increasing order. Returns the added terms in that order.
    std::vector<const BundlerCostFunction*> addToBundler(BundlingProblem& problem) const;

private:
    std::vector<const IMobileScanData*> scans;
    GravityMeasurements gravityMeasurements;
    double weight;
};

}  // namespace Ux::Ambula

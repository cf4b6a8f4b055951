#pragma once
// ImuConstraints: turns the IMU samples recorded with the scans into bundle-adjustment
// terms of the line-LIDAR head (Device::Hokuyo, which carries the IMU).
//
// The samples of all scans are merged into one stream ordered by integer time; where scans
// overlap, the sample of the earlier scan stays. For every three consecutive node times of a
// problem the angular rate and the specific force are integrated between them (zero-order
// hold of each sample until the next one) into a measured rotation change over the first
// interval and a measured velocity change between the interval midpoints. An anchor node that
// starts a triple gets a velocity-change term over its own anchor section and no rotation
// term; triples whose second or third node is an anchor node get no term.
//
// The samples are fixed at construction; addToBundler only reads the object and may be
// called for several problems.

#include <map>
#include <memory>
#include <vector>

#include "ambula/bundler/BundlerCostFunction.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/foundation/Time.h"
#include "data/IMobileScanData.h"
#include "mapping/ImuData.h"

namespace Ux::Ambula {

class ImuConstraints {
public:
    using int64 = Ux::Ambula::int64;
    using ImuSamples = std::map<int64, std::shared_ptr<const mapping::ImuData>>;

    struct Param {
        double velocityChangeWeight = 0.0;  // weight of every velocity-change term; 0 adds none
        double rotationChangeWeight = 0.0;  // weight of every rotation-change term; 0 adds none
        double gravity = 0.0;               // initial gravity magnitude, Device::Hokuyo's one parameter (m/s^2)
    };

    // Every scan must hold exactly one IMU stream; a scan without sensor data holds none.
    ImuConstraints(const std::vector<const IMobileScanData*>& scans, const Param& param);

    // Adds Device::Hokuyo's parameter {gravity} (also when no term follows), then the terms;
    // returns the added terms in the order added. The problem owns them.
    std::vector<const BundlerCostFunction*> addToBundler(BundlingProblem& problem) const;

    const ImuSamples& getImuData() const noexcept { return imuData; }

private:
    ImuSamples imuData;
    Param param;
};

}  // namespace Ux::Ambula

#pragma once
// mapping::ScanMatcher: finds the poses that lay one point cloud onto another.
//
// match(first, second) searches yaw, x, y and z within the windows of the mapper's option
// document (ScanMatcher/fastCorrelativeScanMatcherOptions) by a correlative multi-resolution
// search, refines each candidate, and returns one pose per distinct local optimum, best
// first. A pose P maps the second cloud's points onto the first (P applied to them); its
// overlap is the share of the second cloud's points that fall on the first cloud at the
// matcher's resolution, in [0, 1]. The result is deterministic. Failures are
// std::runtime_error.

#include <memory>
#include <vector>

#include "mapping/RangefinderData.h"
#include "mapping/Rigid3.h"

namespace mapping {

struct Pose3DWithOverlap {
    double overlap = 0.0;
    Rigid3<double> pose;
};

namespace engine {
class ScanMatcherEngine;
class Service;
}  // namespace engine

class ScanMatcher {
public:
    ScanMatcher(std::shared_ptr<const engine::Service> service,
                std::shared_ptr<const engine::ScanMatcherEngine> engine);

    std::vector<Pose3DWithOverlap> match(const std::vector<RangefinderPoint>& first,
                                         const std::vector<RangefinderPoint>& second) const;

private:
    // The service that made the engine stays alive as long as the matcher.
    std::shared_ptr<const engine::Service> service_;
    std::shared_ptr<const engine::ScanMatcherEngine> engine_;
};

}  // namespace mapping

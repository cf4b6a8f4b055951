#pragma once
// The 2D mapper engine: trajectories of local SLAM and a pose graph each, fed with IMU
// samples, line-LIDAR sweeps (rangefinder types 0 and 8), absolute 2D poses and scanning
// status. Nodes are key nodes (type 0, in the pose graph) and intermediate nodes (type 1,
// following the key nodes' corrections by time); poses are planar, (x, y, 0) and a rotation
// about z. A mapper made from a state reports the stored trajectories (finished).

#include <iosfwd>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "mapping/MapperService.h"

namespace mapping::engine::slam2d {

std::unique_ptr<MapperEngine> createMapper2D(const std::string& text, const nlohmann::json& document,
                                             std::istream* state);

}  // namespace mapping::engine::slam2d

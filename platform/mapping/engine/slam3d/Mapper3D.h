#pragma once
// The 3D mapper engine: trajectories of local SLAM (LocalSlam3D) with a pose graph each,
// fed with IMU samples, absolute 2D poses, scanning status, scanner messages (type 0, one
// node each) and line-LIDAR messages (type 8, checked only). A mapper made from a state
// holds the stored trajectories, finished, with their nodes' points and normals.

#include <iosfwd>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "mapping/MapperService.h"

namespace mapping::engine::slam3d {

std::unique_ptr<MapperEngine> createMapper3D(const std::string& text, const nlohmann::json& document,
                                             std::istream* state);

}  // namespace mapping::engine::slam3d

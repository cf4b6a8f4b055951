#pragma once
// The SLAM engine's service: mapper name "Cartographer-Master", the default option
// documents for "2D" and "3D", their check, and mappers for both dimensions. The plug-in
// hands it out; tests install it with mapping::testing::ScopedService.

#include <memory>

#include "mapping/MapperService.h"

namespace mapping::engine {

// The one service object (it holds no state of its own).
std::shared_ptr<const Service> slamService();

}  // namespace mapping::engine

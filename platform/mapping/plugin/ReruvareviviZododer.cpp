// The SLAM engine plug-in behind the mapping wrapper. The library loads it at start-up
// (from its own folder when it is there, else by the system's library search) and binds
// the wrapper to the service this object exports. It has no entry routine: loading it runs
// nothing.

#include <cstdint>

#include "engine/SlamService.h"
#include "mapping/MapperService.h"

extern "C" __attribute__((visibility("default"))) const mapping::engine::Service* ambulaMappingService(
    std::uint32_t* version) {
    if (version != nullptr) *version = mapping::engine::SERVICE_INTERFACE_VERSION;
    return mapping::engine::slamService().get();
}

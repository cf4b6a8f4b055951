#include "EngineRegistry.h"

namespace mapping::engine {

const std::vector<EngineKind>& engineKinds() {
    static const std::vector<EngineKind> kinds = {};
    return kinds;
}

}  // namespace mapping::engine

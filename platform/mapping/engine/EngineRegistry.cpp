#include "EngineRegistry.h"

#include "OptionTable.h"
#include "slam3d/Mapper3D.h"
#include "slam3d/Options3D.h"

namespace mapping::engine {

const std::vector<EngineKind>& engineKinds() {
    static const std::vector<EngineKind> kinds = {
        {"3D", slam3d::defaultOptions3DText, slam3d::isOptions3D,
         [](const nlohmann::json& document) { return checkDocument(document, slam3d::options3DMembers()); },
         slam3d::createMapper3D},
    };
    return kinds;
}

}  // namespace mapping::engine

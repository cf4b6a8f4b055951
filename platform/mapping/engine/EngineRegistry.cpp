#include "EngineRegistry.h"

#include "slam2d/Mapper2D.h"
#include "slam2d/Options2D.h"

namespace mapping::engine {

const std::vector<EngineKind>& engineKinds() {
    static const std::vector<EngineKind> kinds = {
        {"2D", slam2d::defaultOptions2DText, slam2d::isOptions2D,
         [](const nlohmann::json& document) { return checkDocument(document, slam2d::options2DMembers()); },
         slam2d::createMapper2D},
    };
    return kinds;
}

}  // namespace mapping::engine

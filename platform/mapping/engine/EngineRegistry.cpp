/*
 * Ties each dimension's name to its default document, recogniser, check and mapper factory, so
 * that a caller picks an engine by walking the rows in order.
 */
#include "EngineRegistry.h"

#include "OptionTable.h"
#include "slam2d/Mapper2D.h"
#include "slam2d/Options2D.h"
#include "slam3d/Mapper3D.h"
#include "slam3d/Options3D.h"

namespace mapping::engine {

const std::vector<EngineKind>& engineKinds() {
    // Built on the first call and never changed, so pointers to its rows stay valid afterwards.
    static const std::vector<EngineKind> kinds = {
        {"2D", slam2d::defaultOptions2DText, slam2d::isOptions2D,
         [](const nlohmann::json& document) { return checkDocument(document, slam2d::options2DMembers()); },
         slam2d::createMapper2D},
        {"3D", slam3d::defaultOptions3DText, slam3d::isOptions3D,
         [](const nlohmann::json& document) { return checkDocument(document, slam3d::options3DMembers()); },
         slam3d::createMapper3D},
    };
    return kinds;
}

}  // namespace mapping::engine

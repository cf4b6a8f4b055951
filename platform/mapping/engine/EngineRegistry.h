#pragma once
// The engines behind the SLAM service, one per dimension: how each recognises its option
// document, checks it and makes a mapper.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mapping/MapperService.h"

namespace mapping::engine {

struct EngineKind {
    std::string dimension;  // "2D" or "3D"
    std::function<std::string()> defaultOptions;
    std::function<bool(const nlohmann::json&)> recognises;
    // The first problem of the document, empty when it is acceptable.
    std::function<std::string(const nlohmann::json&)> check;
    std::function<std::unique_ptr<MapperEngine>(const std::string& text, const nlohmann::json&, std::istream*)> create;
};

// The engines built in, 2D first.
const std::vector<EngineKind>& engineKinds();

}  // namespace mapping::engine

/*
 * Answers requests for defaults, checks and mappers by choosing a row of the engine table, by
 * dimension name or by which row recognises the parsed document. Creating a mapper runs parse,
 * recognise, check and create in that order, each step relying on the one before. The check alone
 * reports every such failure as false, while creation throws with the reason.
 */
#include "engine/SlamService.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "EngineRegistry.h"

namespace mapping::engine {

namespace {

class SlamServiceImpl : public Service {
public:
    std::string name() const override { return "Cartographer-Master"; }

    std::string defaultOptions(const std::string& dimension) const override {
        for (const EngineKind& kind : engineKinds()) {
            if (kind.dimension == dimension) return kind.defaultOptions();
        }
        throw std::runtime_error("No default options for \"" + dimension + "\": expected \"2D\" or \"3D\".");
    }

    bool checkOptions(const std::string& options) const override {
        // With exceptions switched off, malformed text gives a discarded value instead of a throw.
        const nlohmann::json document = nlohmann::json::parse(options, nullptr, false);
        if (document.is_discarded() || !document.is_object()) return false;
        const EngineKind* kind = kindOf(document);
        return kind != nullptr && kind->check(document).empty();
    }

    std::unique_ptr<MapperEngine> createMapper(const std::string& options, std::istream* state) const override {
        const nlohmann::json document = nlohmann::json::parse(options, nullptr, false);
        if (document.is_discarded() || !document.is_object())
            throw std::runtime_error("The mapper options are not a JSON object.");
        const EngineKind* kind = kindOf(document);
        if (kind == nullptr) throw std::runtime_error("The mapper options hold no 2D or 3D trajectory builder.");
        const std::string problem = kind->check(document);
        if (!problem.empty()) throw std::runtime_error("Invalid mapper options: " + problem);
        // Only a document that the same row has checked reaches its factory.
        return kind->create(options, document, state);
    }

private:
    // The first match wins, so a document that both rows recognised would go to 2D. The pointer
    // refers to the static table and outlives the call.
    static const EngineKind* kindOf(const nlohmann::json& document) {
        for (const EngineKind& kind : engineKinds()) {
            if (kind.recognises(document)) return &kind;
        }
        return nullptr;
    }
};

}  // namespace

std::shared_ptr<const Service> slamService() {
    static const std::shared_ptr<const Service> service = std::make_shared<SlamServiceImpl>();
    return service;
}

}  // namespace mapping::engine

/*
 * Lays an options section, given as JSON text, over a document of defaults, and lets code set
 * further values where the section gave none. The constructor reads and checks the section, merges
 * it into the document and keeps the parsed section beside it. The path operator then walks both
 * trees in step, and the wrapper it returns writes a value only if the section did not contain
 * that path.
 */
#include "ambula/foundation/AmbulaOptionsJsonMerger.h"

#include "data/AmbulaOptions.h"
#include "ux/Exceptions.h"

namespace {

// Members of `from` go into `into`: objects recursively, everything else replaces.
void mergeInto(nlohmann::json& into, const nlohmann::json& from) {
    // With {"a":{"b":1,"c":2}} as target, {"a":{"b":5}} gives {"a":{"b":5,"c":2}}: c survives
    // because both sides hold an object under a.
    for (auto it = from.begin(); it != from.end(); ++it) {
        nlohmann::json& target = into[it.key()];
        if (it->is_object() && target.is_object()) {
            mergeInto(target, *it);
        } else {
            target = *it;
        }
    }
}

[[noreturn]] void sectionError(const Kv_1_1::String& section, const char* problem) {
    Kv_1_1::String message("The options section ");
    message << section << " " << problem;
    throw Ux::InternalErrorException(message, "AmbulaOptionsJsonMerger::AmbulaOptionsJsonMerger",
                                     "AmbulaOptionsJsonMerger", __LINE__);
}

}  // namespace

AmbulaOptionsJsonMerger::AmbulaOptionsJsonMerger(const Kv_1_1::String& section, nlohmann::json document)
    : document_(std::move(document)), section_(nlohmann::json::object()) {
    const Kv_1_1::String text = AmbulaOptions::getOption<Kv_1_1::String>(section, Kv_1_1::String());
    // The document stays as passed in and section_ stays an empty object, so no path counts as
    // given.
    if (text.isEmpty()) return;
    // The false turns exceptions off; bad text comes back as a discarded value instead.
    nlohmann::json parsed = nlohmann::json::parse(text.toUtf8(), nullptr, false);
    if (parsed.is_discarded()) sectionError(section, "is not JSON.");
    if (!parsed.is_object()) sectionError(section, "is not a JSON object.");
    if (!document_.is_object()) document_ = nlohmann::json::object();
    mergeInto(document_, parsed);
    section_ = std::move(parsed);
}

AmbulaOptionsJsonMerger::JsonWrapper AmbulaOptionsJsonMerger::operator[](const std::vector<std::string>& path) {
    nlohmann::json* node = &document_;
    const nlohmann::json* given = &section_;
    for (const std::string& name : path) {
        // Looking up a path also creates it: a null node becomes an object, and missing names are
        // added.
        if (node->is_null()) *node = nlohmann::json::object();
        node = &(*node)[name];
        if (given != nullptr) {
            const auto found = given->is_object() ? given->find(name) : given->end();
            // Once a name is missing in the section, given stays null for the rest of the path.
            given = (given->is_object() && found != given->end()) ? &*found : nullptr;
        }
    }
    return JsonWrapper(node, given != nullptr && !path.empty());
}

nlohmann::json& AmbulaOptionsJsonMerger::JsonWrapper::assign(const nlohmann::json& value) {
    // The node is returned in both cases, so the caller sees the value in force.
    if (!hostGiven_) *node_ = value;
    return *node_;
}

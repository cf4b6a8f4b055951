#pragma once
// AmbulaOptionsJsonMerger: an engine option document with the host's tuning merged in.
//
// Made from a section name ("D2", "D3") and a document: the section is the string option of
// that name (AmbulaOptions); when it is not empty it must be a JSON object, which is merged
// into the document member by member (objects recursively, other values replace).
// operator[](path) designates a member by its path, creating missing objects on the way;
// assigning through the returned JsonWrapper writes the value with its JSON type, except
// where the section itself gives that path: the host's tuning wins over the library's.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv/String.h"

class AmbulaOptionsJsonMerger {
public:
    class JsonWrapper {
    public:
        nlohmann::json& operator=(double value) { return assign(nlohmann::json(value)); }
        nlohmann::json& operator=(int value) { return assign(nlohmann::json(value)); }
        nlohmann::json& operator=(unsigned int value) { return assign(nlohmann::json(value)); }
        nlohmann::json& operator=(bool value) { return assign(nlohmann::json(value)); }
        nlohmann::json& operator=(const char* value) { return assign(nlohmann::json(value)); }
        nlohmann::json& operator=(const std::string& value) { return assign(nlohmann::json(value)); }
        nlohmann::json& operator=(const nlohmann::json& value) { return assign(value); }
        // The other wrapper's value as it is at this moment.
        nlohmann::json& operator=(const JsonWrapper& other) { return assign(nlohmann::json(other.get())); }

        // The member's value (null while nothing was written there).
        const nlohmann::json& get() const { return *node_; }
        // The member as a number; "type must be number, but is ..." when it holds none.
        double asDouble() const { return node_->get<double>(); }
        operator double() const { return asDouble(); }  // NOLINT: reads like the member

    private:
        friend class AmbulaOptionsJsonMerger;
        JsonWrapper(nlohmann::json* node, bool hostGiven) : node_(node), hostGiven_(hostGiven) {}
        nlohmann::json& assign(const nlohmann::json& value);

        nlohmann::json* node_;
        bool hostGiven_;
    };

    // Throws Ux::InternalErrorException naming the section when it is not a JSON object.
    AmbulaOptionsJsonMerger(const Kv_1_1::String& section, nlohmann::json document);

    JsonWrapper operator[](const std::vector<std::string>& path);

    nlohmann::json& get() noexcept { return document_; }
    const nlohmann::json& get() const noexcept { return document_; }

private:
    nlohmann::json document_;
    nlohmann::json section_;  // the host's section (an object; empty when none)
};

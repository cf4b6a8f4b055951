#pragma once
// A table of the members an engine reads from its option document: each with its path, JSON
// type, default and lower bound. The default document, the check and the reading all come
// from the one table, so no member is read that the check did not look at.

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mapping::engine {

enum class OptionType { Real, Integer, Unsigned, Boolean };

struct OptionMember {
    std::vector<std::string> path;
    OptionType type;
    nlohmann::json defaultValue;
    double lowest = -std::numeric_limits<double>::infinity();  // smallest accepted value
    bool lowestExcluded = false;                               // the value must exceed `lowest`
    double highest = std::numeric_limits<double>::infinity();
};

// The document holding every member's default.
nlohmann::json defaultDocument(const std::vector<OptionMember>& members);
// The first problem of the document ("<path>: <what>"), empty when every member is present,
// of its type (a real also accepts an integer), finite and in range.
std::string checkDocument(const nlohmann::json& document, const std::vector<OptionMember>& members);
// The member at the path (the document must have passed the check).
const nlohmann::json& member(const nlohmann::json& document, const std::vector<std::string>& path);
std::string pathText(const std::vector<std::string>& path);

}  // namespace mapping::engine

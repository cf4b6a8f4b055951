/*
 * Walks a table of option members to build a default document, to check a given one and to read
 * single values. Each of these follows a member's names from the root object downwards. A check
 * that returns an empty text is what makes later reads by the same paths succeed.
 */
#include "OptionTable.h"

#include <cmath>

namespace mapping::engine {

std::string pathText(const std::vector<std::string>& path) {
    std::string text;
    for (const std::string& name : path) text += (text.empty() ? "" : "/") + name;
    return text;
}

nlohmann::json defaultDocument(const std::vector<OptionMember>& members) {
    nlohmann::json document = nlohmann::json::object();
    for (const OptionMember& m : members) {
        nlohmann::json* node = &document;
        // On a mutable document, operator[] adds a missing name as null and turns a null parent
        // into an object, so parents need no table rows of their own.
        for (const std::string& name : m.path) node = &(*node)[name];
        *node = m.defaultValue;
    }
    return document;
}

const nlohmann::json& member(const nlohmann::json& document, const std::vector<std::string>& path) {
    const nlohmann::json* node = &document;
    for (const std::string& name : path) node = &node->at(name);
    return *node;
}

std::string checkDocument(const nlohmann::json& document, const std::vector<OptionMember>& members) {
    for (const OptionMember& m : members) {
        const nlohmann::json* node = &document;
        for (const std::string& name : m.path) {
            // Must precede the const operator[] below, which cannot insert and has no defined
            // result for a missing name.
            if (!node->is_object() || !node->contains(name)) return pathText(m.path) + ": missing";
            node = &(*node)[name];
        }
        double value = 0.0;
        switch (m.type) {
            case OptionType::Boolean:
                if (!node->is_boolean()) return pathText(m.path) + ": not a boolean";
                // Goes on to the next member, past the numeric checks after the switch.
                continue;
            case OptionType::Real:
                if (!node->is_number()) return pathText(m.path) + ": not a number";
                break;
            case OptionType::Integer:
            case OptionType::Unsigned:
                if (!node->is_number_integer()) return pathText(m.path) + ": not an integer";
                break;
        }
        // Unsigned is asked first because is_number_integer is true for it too; 2^64-1 read as
        // signed would become -1.
        value = node->is_number_unsigned()  ? static_cast<double>(node->get<std::uint64_t>())
                : node->is_number_integer() ? static_cast<double>(node->get<std::int64_t>())
                                            : node->get<double>();
        if (!std::isfinite(value)) return pathText(m.path) + ": not finite";
        const bool integral = m.type == OptionType::Integer || m.type == OptionType::Unsigned;
        // Unsigned members share the signed 32-bit limits; a negative value is refused only
        // through the member's own lowest.
        if (integral && (value > 2147483647.0 || value < -2147483648.0)) return pathText(m.path) + ": out of range";
        if (value < m.lowest || (m.lowestExcluded && value == m.lowest) || value > m.highest)
            return pathText(m.path) + ": out of range";
    }
    return {};
}

}  // namespace mapping::engine

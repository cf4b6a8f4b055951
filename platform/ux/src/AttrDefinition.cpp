/*
 * Keeps a process-wide table from numeric type codes to attribute classes and the functions that
 * make them. Entries come in through add(); create() finds the maker for a code and calls it,
 * while classOf() and codeOf() translate between code and class. One mutex guards the table, and
 * lookup() copies the entry out so that a maker runs with the mutex released.
 */
#include "ux/AttrDefinition.h"

#include <map>
#include <mutex>

#include "ux/Attribute.h"
#include "ux/Exceptions.h"

namespace Ux {

namespace {

struct TypeEntry {
    const Kv_1_1::UxClass* attributeClass;
    AttrTypes::Maker maker;
};

struct TypeTable {
    std::mutex mutex;
    std::map<std::uint32_t, TypeEntry> entries;
};

TypeTable& table() {
    static TypeTable t;
    return t;
}

bool lookup(std::uint32_t code, TypeEntry& entry) {
    TypeTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.entries.find(code);
    if (it == t.entries.end()) return false;
    entry = it->second;
    return true;
}

}  // namespace

void AttrTypes::add(std::uint32_t code, const Kv_1_1::UxClass* attributeClass, Maker maker) {
    if (attributeClass == nullptr || maker == nullptr) return;
    TypeTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // emplace() keeps an existing entry, so the first registration of a code wins and a later one
    // is ignored.
    t.entries.emplace(code, TypeEntry{attributeClass, maker});
}

Attribute* AttrTypes::create(std::uint32_t code, Kv_1_1::BaseNode::CreateType createType) {
    TypeEntry entry{};
    if (!lookup(code, entry)) {
        Kv_1_1::String message(L"No attribute type of code ");
        message << code << L" is registered.";
        throw InternalErrorException(message, L"Ux::AttrTypes::create", L"AttrDefinition", __LINE__);
    }
    return entry.maker(createType);
}

const Kv_1_1::UxClass* AttrTypes::classOf(std::uint32_t code) {
    TypeEntry entry{};
    return lookup(code, entry) ? entry.attributeClass : nullptr;
}

bool AttrTypes::codeOf(const Attribute& attribute, std::uint32_t& code) {
    const Kv_1_1::UxClass* cls = attribute.getClassType();
    TypeTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The class must match exactly. If it is registered under several codes, the lowest is
    // returned, as the map is sorted by code.
    for (const auto& [c, entry] : t.entries)
        if (entry.attributeClass == cls) {
            code = c;
            return true;
        }
    return false;
}

}  // namespace Ux

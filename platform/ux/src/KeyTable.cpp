/*
 * Maps tokens to keys and back through two maps that addEntry fills together.
 */
#include "ux/KeyTable.h"

namespace Ux {

bool KeyTable::addEntry(unsigned token, const Kv_1_1::String& key) {
    // Checks both directions before either insert, so a refused pair changes neither map.
    if (key.isEmpty() || keys_.count(token) != 0 || tokens_.count(key) != 0) return false;
    keys_.emplace(token, key);
    tokens_.emplace(key, token);
    return true;
}

const Kv_1_1::String& KeyTable::tokenToKey(unsigned token) const {
    const auto it = keys_.find(token);
    return it == keys_.end() ? Kv_1_1::String::EMPTY : it->second;
}

unsigned KeyTable::keyToToken(const Kv_1_1::String& key) const {
    const auto it = tokens_.find(key);
    return it == tokens_.end() ? NO_TOKEN : it->second;
}

}  // namespace Ux

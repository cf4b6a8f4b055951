#pragma once
// Ux::KeyTable: a two-way table between tokens (unsigned numbers) and keys (names).

#include <map>

#include "kv/String.h"

namespace Ux {

class KeyTable {
public:
    // The answer of keyToToken for a key the table lacks (-1 as an unsigned value).
    static constexpr unsigned NO_TOKEN = 0xffffffffu;

    // Adds token <-> key. A null key, or a token or key already in the table, adds nothing
    // and returns false: the first entry of a token or key holds.
    bool addEntry(unsigned token, const Kv_1_1::String& key);

    // The key of a token; the null string for a token the table lacks.
    const Kv_1_1::String& tokenToKey(unsigned token) const;
    // The token of a key; NO_TOKEN for a key the table lacks.
    unsigned keyToToken(const Kv_1_1::String& key) const;

    std::size_t size() const noexcept { return keys_.size(); }

private:
    std::map<unsigned, Kv_1_1::String> keys_;
    std::map<Kv_1_1::String, unsigned> tokens_;
};

}  // namespace Ux

#pragma once
// Ux::Uuid: a 128-bit identifier of a workspace object (random, version 4 layout).

#include <array>
#include <cstdint>

#include "kv/String.h"

namespace Ux {

class Uuid {
public:
    Uuid() = default;
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
    // A new random uuid; thread-safe.
    static Uuid generate();

    bool isNull() const noexcept;
    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
    Kv_1_1::String toString() const;

    friend bool operator==(const Uuid& a, const Uuid& b) noexcept { return a.bytes_ == b.bytes_; }
    friend bool operator!=(const Uuid& a, const Uuid& b) noexcept { return !(a == b); }

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace Ux

#pragma once
// Ux::Endianness: the framework's byte-order flag for binary streams. false: the platform's
// own byte order (little-endian here). The readers and writers that use it set it before they
// read or write a length.

#include <atomic>

namespace Ux {

struct Endianness {
    static inline std::atomic<bool> bigEndian{false};
};

}  // namespace Ux

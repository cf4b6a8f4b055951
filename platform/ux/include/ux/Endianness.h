#pragma once
// Ux::Endianness: the byte order of the host.

namespace Ux {

struct Endianness {
    // True on a big-endian host.
    static const bool bigEndian;
};

}  // namespace Ux

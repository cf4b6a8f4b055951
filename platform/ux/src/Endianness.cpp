/*
 * Works out the host's byte order from which byte of a 16-bit 1 comes first in memory.
 */
#include "ux/Endianness.h"

#include <cstdint>
#include <cstring>

namespace Ux {

namespace {
bool hostIsBigEndian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 0;
}
}  // namespace

const bool Endianness::bigEndian = hostIsBigEndian();

}  // namespace Ux

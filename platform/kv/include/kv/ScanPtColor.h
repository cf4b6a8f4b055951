#pragma once
// Kv_1_1::ScanPtColor<P>: a scan point with what it looks like: its position, and either
// its own colour (colorValid) or its raw reflectance. A position of all zeros means "no
// point".

#include <cstdint>

namespace Kv_1_1 {

template <class P>
struct ScanPtColor {
    P position{};
    bool colorValid = false;
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint16_t reflectance = 0;  // meaningful when colorValid is false
};

}  // namespace Kv_1_1

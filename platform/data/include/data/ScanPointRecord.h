#pragma once
// ScanPointRecord: the 18-byte point record of a scan pixel.
//
//   bytes  0-11  position: 3 floats, scanner frame; all zero = no point
//   bytes 12-13  a 16-bit value
//   bytes 14-16  the 16-bit raw intensity in bytes 14-15, or, for a coloured point, the
//                colour bytes red, green, blue
//   byte  17     flags; bit 0 = coloured
//
// Multi-byte fields are in the host's byte order. Records are read from and written to
// bytes only with memcpy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kv/Vec.h"

struct ScanPointRecord {
    static constexpr std::size_t SIZE = 18;
    static constexpr std::uint8_t COLOURED = 0x01;

    Kv_1_1::Vec3d<float> position;
    std::uint16_t value = 0;
    std::array<std::uint8_t, 3> appearance{};  // bytes 14-16: intensity or colour
    std::uint8_t flags = 0;

    static ScanPointRecord fromBytes(const unsigned char* bytes) {
        ScanPointRecord r;
        float xyz[3];
        std::memcpy(xyz, bytes, sizeof xyz);
        r.position = {xyz[0], xyz[1], xyz[2]};
        std::memcpy(&r.value, bytes + 12, sizeof r.value);
        std::memcpy(r.appearance.data(), bytes + 14, r.appearance.size());
        r.flags = bytes[17];
        return r;
    }
    void toBytes(unsigned char* bytes) const {
        const float xyz[3] = {position.x, position.y, position.z};
        std::memcpy(bytes, xyz, sizeof xyz);
        std::memcpy(bytes + 12, &value, sizeof value);
        std::memcpy(bytes + 14, appearance.data(), appearance.size());
        bytes[17] = flags;
    }

    bool hasPoint() const { return !(position.x == 0.0f && position.y == 0.0f && position.z == 0.0f); }
    bool isColoured() const { return (flags & COLOURED) != 0; }

    // Bytes 14-15 as the 16-bit intensity (meaningful for a point that is not coloured).
    std::uint16_t intensity() const {
        std::uint16_t v;
        std::memcpy(&v, appearance.data(), sizeof v);
        return v;
    }
    std::uint8_t red() const { return appearance[0]; }
    std::uint8_t green() const { return appearance[1]; }
    std::uint8_t blue() const { return appearance[2]; }

    // Makes the point an uncoloured one with this intensity (byte 16 becomes 0).
    void setIntensity(std::uint16_t intensity) {
        appearance = {};
        std::memcpy(appearance.data(), &intensity, sizeof intensity);
        flags = static_cast<std::uint8_t>(flags & ~COLOURED);
    }
    void setColour(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        appearance = {r, g, b};
        flags = static_cast<std::uint8_t>(flags | COLOURED);
    }
};

#include "ambula/lines/Normal16.h"

#include <algorithm>
#include <cmath>

namespace Ux::Ambula {

namespace {

// Bits of the code.
constexpr std::uint16_t kSignX = 0x8000;
constexpr std::uint16_t kSignY = 0x4000;
constexpr std::uint16_t kSignZ = 0x2000;

// A rounded magnitude on the face |x| + |y| + |z| = 126; a value that is not finite counts
// as 0.
template <class T>
int quantised(T value) {
    if (!std::isfinite(value)) return 0;
    if (value <= T(0)) return 0;
    if (value >= T(127)) return 127;
    return static_cast<int>(value);
}

template <class T>
std::uint16_t pack(T x, T y, T z) {
    std::uint16_t code = 0;
    // "not >= 0" also catches NaN; -0.0 counts as not negative.
    if (!(x >= T(0))) {
        code |= kSignX;
        x = -x;
    }
    if (!(y >= T(0))) {
        code |= kSignY;
        y = -y;
    }
    if (!(z >= T(0))) {
        code |= kSignZ;
        z = -z;
    }
    const T s = T(126) / ((x + y) + z);
    const int f = quantised(x * s + T(0.5));
    const int g = quantised(y * s + T(0.5));
    int hi, lo;
    if (f < 64) {
        hi = f;
        lo = std::min(g, 126 - f);  // an unfolded code must stay below hi + lo = 127
    } else {
        hi = 127 - f;
        lo = 127 - g;
    }
    return static_cast<std::uint16_t>(code | (hi << 7) | lo);
}

// The unfolded triple (a, b, c) of the low 13 bits of a code.
struct Triple {
    int a, b, c;
};
Triple unfold(unsigned index) {
    const int hi = static_cast<int>((index >> 7) & 63u);
    const int lo = static_cast<int>(index & 127u);
    Triple t{hi, lo, 0};
    if (hi + lo >= 127) {
        t.a = 127 - hi;
        t.b = 127 - lo;
    }
    t.c = 126 - t.a - t.b;
    return t;
}

}  // namespace

std::uint16_t packNormal16(const Eigen::Vector3d& normal) { return pack(normal.x(), normal.y(), normal.z()); }

std::uint16_t packNormal16(const Eigen::Vector3f& normal) { return pack(normal.x(), normal.y(), normal.z()); }

Eigen::Vector3d unpackNormal16(std::uint16_t code) {
    const Triple t = unfold(code);
    const double k = normal16InvNormTable[code & 0x1FFFu];
    Eigen::Vector3d n(t.a * k, t.b * k, t.c * k);
    if (code & kSignX) n.x() = -n.x();
    if (code & kSignY) n.y() = -n.y();
    if (code & kSignZ) n.z() = -n.z();
    return n;
}

std::array<double, kNormal16TableSize> buildNormal16InvNormTable() {
    std::array<double, kNormal16TableSize> table{};
    for (unsigned i = 0; i < kNormal16TableSize; ++i) {
        const Triple t = unfold(i);
        table[i] = 1.0 / std::sqrt(double(t.c) * t.c + double(t.b) * t.b + double(t.a) * t.a);
    }
    return table;
}

const std::array<double, kNormal16TableSize> normal16InvNormTable = buildNormal16InvNormTable();

}  // namespace Ux::Ambula

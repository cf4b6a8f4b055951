#pragma once
// The 16-bit code of a unit normal.
//
// Bit layout: bit 15, 14, 13 set when x, y, z is negative; bits 7-12 `hi` (6 bits); bits
// 0-6 `lo` (7 bits). The magnitudes are quantised on the octant face |x| + |y| + |z| = 126:
// the unfolded integer triple (a, b, c) has a + b + c = 126. Triples with a >= 64 are stored
// folded as (127 - a, 127 - b), which keeps `hi` within 6 bits; hi + lo < 127 marks an
// unfolded code, hi + lo >= 127 a folded one.
//
// Packing: s = 126 / (|x| + |y| + |z|), a = trunc(|x| s + 0.5), b = trunc(|y| s + 0.5).
// A value that is not finite (zero vector, infinite or NaN component) counts as 0, so the
// zero vector packs to 0x0000, which unpacks to (0, 0, 1). A component that is not >= 0
// (negative or NaN) sets its sign bit. When both rounded parts go up an unfolded triple
// can reach a + b = 127, which would read back as folded (x and y swapped): the unfolded
// `lo` is kept at most 126 - hi.
//
// Unpacking: unfold, c = 126 - a - b (-1 for the folded codes with hi + lo = 127), scale by
// the precomputed inverse norm of the triple, apply the signs: a look-up, three
// conversions and three products.
//
// normal16InvNormTable holds 1 / |(a, b, c)| for the low 13 bits of every code. It is
// filled once, by the library's static initialisation, and only read afterwards, so
// packing and unpacking are lock-free and safe on any thread.

#include <array>
#include <cstdint>

#include <Eigen/Core>

namespace Ux::Ambula {

inline constexpr std::size_t kNormal16TableSize = 8192;

std::uint16_t packNormal16(const Eigen::Vector3d& normal);
// The same steps carried out in single precision (the stream writer's packing); the code
// can differ from the double one where a value lies at a truncation boundary.
std::uint16_t packNormal16(const Eigen::Vector3f& normal);

Eigen::Vector3d unpackNormal16(std::uint16_t code);

// The 8192 inverse norms, computed in double precision.
std::array<double, kNormal16TableSize> buildNormal16InvNormTable();

extern const std::array<double, kNormal16TableSize> normal16InvNormTable;

}  // namespace Ux::Ambula

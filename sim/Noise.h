#pragma once
// Counter-based noise: every random number is a pure function of (seed, stream, index,
// component), so a recording does not depend on the order in which parallel workers
// generate it, and no generator state is shared between threads.

#include <cmath>
#include <cstdint>

namespace sim {

// The independent noise streams of a recording.
enum class NoiseStream : std::uint64_t {
    ScannerRange = 1,
    LineLidarRange = 2,
    Gyro = 3,
    Accelerometer = 4,
    Gravity = 5,
    PerturbationTranslation = 6,
    PerturbationRotation = 7,
    AbsolutePose = 8,
};

// SplitMix64's finaliser: a bijective 64-bit mix with good avalanche.
inline std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

class Noise {
public:
    Noise(std::uint64_t seed, NoiseStream stream, std::uint64_t substream = 0)
        : key_(mix64(mix64(seed) ^ mix64(static_cast<std::uint64_t>(stream) * 0x632be59bd9b4e019ULL) ^
                     mix64(substream + 0x2545f4914f6cdd1dULL))) {}

    // Uniform in (0, 1).
    double uniform(std::uint64_t index, std::uint64_t component = 0) const {
        const std::uint64_t bits = mix64(key_ ^ mix64(index * 8 + component));
        return (static_cast<double>(bits >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    }

    // Standard normal (Box-Muller on two uniforms of their own).
    double gaussian(std::uint64_t index, std::uint64_t component = 0) const {
        const double u1 = uniform(index, 2 * component);
        const double u2 = uniform(index, 2 * component + 1);
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    std::uint64_t key_;
};

}  // namespace sim

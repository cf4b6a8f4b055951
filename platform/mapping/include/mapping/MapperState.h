#pragma once
// The mapper state that engines write with SerializeState and read back when a mapper is
// made from a state or asked to load trajectories. All numbers little-endian:
//   magic "AMST" (4 bytes), format version (uint32, 1), dimension (uint32, 2 or 3),
//   options text (uint64 length, bytes),
//   trajectory count (uint64), per trajectory:
//     id (int32), sensor count (uint64), per sensor: type (int32), name (uint64 length, bytes),
//     node count (uint64), per node: time (float64 seconds), translation x, y, z and
//     quaternion x, y, z, w (7 float64), type (int32), first and second vector triple
//     (2 x 9 float64, vector by vector),
//   the engine's own payload (uint64 length, bytes),
//   CRC-32 (uint32, IEEE 802.3) of every byte before it.
//
// Reading accepts only a complete, consistent state of the expected dimension; anything
// else throws std::runtime_error naming the problem and yields nothing. Memory grows only
// with bytes actually read, never with what a count or length claims.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "mapping/SensorId.h"
#include "mapping/TrajectoryNode.h"

namespace mapping::engine {

struct StoredTrajectory {
    int id = 0;
    std::vector<SensorId> sensors;
    std::vector<TrajectoryNode> nodes;
};

struct MapperState {
    unsigned dimension = 2;
    std::string options;
    std::vector<StoredTrajectory> trajectories;
    std::string payload;
};

// Throws std::runtime_error when the stream fails.
void writeMapperState(std::ostream& out, const MapperState& state);
MapperState readMapperState(std::istream& in, unsigned expectedDimension);

// Little-endian encoding of an engine payload.
class PayloadWriter {
public:
    void u8(unsigned char v) { bytes_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i32(std::int32_t v);
    void f64(double v);
    const std::string& bytes() const noexcept { return bytes_; }

private:
    std::string bytes_;
};

// Decoding of an engine payload; every read past the end throws std::runtime_error.
class PayloadReader {
public:
    explicit PayloadReader(const std::string& bytes) : bytes_(bytes) {}
    unsigned char u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int32_t i32();
    double f64();
    // A count of items of at least itemSize bytes each that the rest can hold.
    std::uint64_t count(std::size_t itemSize);
    bool atEnd() const noexcept { return position_ == bytes_.size(); }

private:
    const unsigned char* take(std::size_t n);
    const std::string& bytes_;
    std::size_t position_ = 0;
};

}  // namespace mapping::engine

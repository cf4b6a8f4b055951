/*
 * Writes a mapper state to a byte stream and reads it back. The stream holds a magic mark, a
 * format version, the dimension, the options, the trajectories with their sensors and nodes, the
 * engine's payload, and last a CRC-32 of all the bytes before it. StateWriter and StateReader feed
 * the bytes they pass to Crc32, so writer and reader must handle the same fields in the same
 * order. The payload is only a text at this level; PayloadWriter and PayloadReader code the
 * numbers inside such a text, also little-endian.
 */
#include "mapping/MapperState.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace mapping::engine {

namespace {

constexpr std::array<char, 4> kMagic{'A', 'M', 'S', 'T'};
constexpr std::uint32_t kVersion = 1;

// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320), eight bytes per step
// ("slicing by 8": table k holds the CRC of a byte followed by k zero bytes).
class Crc32 {
public:
    // The register carries over between calls, so the result depends on the bytes and not on how
    // they are split. The writer and the reader rely on this, as they pass blocks of different
    // sizes.
    void update(const unsigned char* data, std::size_t size) {
        const auto& t = tables();
        std::uint32_t c = crc_;
        while (size >= 8) {
            // The register is folded into the first four bytes only. data[0] has seven bytes after
            // it in this step and so uses t[7], while data[7] has none and uses t[0]; the result
            // equals eight single-byte steps.
            const std::uint32_t low =
                c ^ (static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                     static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24);
            c = t[7][low & 0xffu] ^ t[6][(low >> 8) & 0xffu] ^ t[5][(low >> 16) & 0xffu] ^ t[4][low >> 24] ^
                t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
            data += 8;
            size -= 8;
        }
        for (std::size_t i = 0; i < size; ++i) c = t[0][(c ^ data[i]) & 0xffu] ^ (c >> 8);
        crc_ = c;
    }
    // The final inversion is applied to a copy, so more bytes can still be added. With no bytes at
    // all the value is 0.
    std::uint32_t value() const { return crc_ ^ 0xffffffffu; }

private:
    using Tables = std::array<std::array<std::uint32_t, 256>, 8>;
    static const Tables& tables() {
        static const Tables t = [] {
            Tables r{};
            for (std::uint32_t i = 0; i < 256; ++i) {
                std::uint32_t c = i;
                // Each round shifts out one bit and applies the polynomial if that bit was 1. For
                // i = 128, seven shifts leave 1 and the eighth gives 0xEDB88320.
                for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                r[0][i] = c;
            }
            // Table k extends table k - 1 by one zero byte, so the tables must be filled in rising
            // order of k.
            for (std::size_t k = 1; k < 8; ++k)
                for (std::size_t i = 0; i < 256; ++i) r[k][i] = (r[k - 1][i] >> 8) ^ r[0][r[k - 1][i] & 0xffu];
            return r;
        }();
        return t;
    }
    std::uint32_t crc_ = 0xffffffffu;
};

// Little-endian numbers at a byte pointer.
std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}
std::uint32_t load32(const unsigned char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}
double loadDouble(const unsigned char* p) {
    const std::uint64_t u = load64(p);
    double v;
    std::memcpy(&v, &u, 8);
    return v;
}

// Time, seven pose numbers, the type and six vectors of three numbers: 8 + 56 + 4 + 144 = 212
// bytes. A changed node layout needs this sum, the writer and the reader changed together, and a
// new kVersion.
constexpr std::size_t kNodeBytes = 8 + 7 * 8 + 4 + 18 * 8;
constexpr std::uint64_t kNodesPerBlock = 256;  // nodes read at a time

[[noreturn]] void damaged(const char* what) {
    throw std::runtime_error(std::string("The mapper state is damaged: ") + what + ".");
}

// Encodes into a buffer that is written at the end with its checksum.
// Encodes through a fixed buffer into the stream, adding every byte to the checksum.
class StateWriter {
public:
    explicit StateWriter(std::ostream& out) : out_(out) { buffer_.reserve(kBufferSize); }
    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const char*>(data);
        // Earlier bytes go out first, which keeps the stream in order. With 65500 bytes waiting, a
        // 212-byte node would make 65712, over 65536, so the buffer is flushed and then takes the
        // node.
        if (buffer_.size() + n > kBufferSize) flush();
        // Here the buffer is empty: had it held even one byte, the sum would have passed the limit
        // and caused the flush above.
        if (n >= kBufferSize) {
            emit(p, n);
        } else {
            buffer_.append(p, n);
        }
    }
    void u32(std::uint32_t v) {
        unsigned char b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        bytes(b, 4);
    }
    void u64(std::uint64_t v) {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        bytes(b, 8);
    }
    // Copies the bit pattern, so negative values survive: -1 is stored as four 0xff bytes.
    void i32(std::int32_t v) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        u32(u);
    }
    void f64(double v) {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        u64(u);
    }
    void text(const std::string& s) {
        u64(s.size());
        bytes(s.data(), s.size());
    }
    void vectors(const TrajectoryNode::Vectors& v) {
        for (const Vector3<double>& e : v) {
            f64(e.x);
            f64(e.y);
            f64(e.z);
        }
    }
    // Must be the last call, as nothing else writes out the bytes still waiting. The flush comes
    // first so that the checksum covers them; the checksum itself then goes to the stream
    // directly, without being added to the CRC.
    void finish() {
        flush();
        u32(crc_.value());
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
        if (!out_) throw std::runtime_error("The mapper state could not be written.");
    }

private:
    static constexpr std::size_t kBufferSize = 1 << 16;
    void flush() {
        emit(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    void emit(const char* p, std::size_t n) {
        crc_.update(reinterpret_cast<const unsigned char*>(p), n);
        out_.write(p, static_cast<std::streamsize>(n));
        if (!out_) throw std::runtime_error("The mapper state could not be written.");
    }
    std::ostream& out_;
    Crc32 crc_;
    std::string buffer_;
};

// Decodes from the stream, adding every byte to the checksum.
class StateReader {
public:
    explicit StateReader(std::istream& in) : in_(in) {}
    void bytes(void* data, std::size_t n) {
        in_.read(static_cast<char*>(data), static_cast<std::streamsize>(n));
        // A short read throws before the checksum or the caller uses the missing bytes.
        if (in_.gcount() != static_cast<std::streamsize>(n)) damaged("it ends early");
        crc_.update(static_cast<const unsigned char*>(data), n);
    }
    std::uint32_t u32() {
        unsigned char b[4];
        bytes(b, 4);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        unsigned char b[8];
        bytes(b, 8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
        return v;
    }
    std::int32_t i32() {
        const std::uint32_t u = u32();
        std::int32_t v;
        std::memcpy(&v, &u, 4);
        return v;
    }
    double f64() {
        const std::uint64_t u = u64();
        double v;
        std::memcpy(&v, &u, 8);
        return v;
    }
    // A length-prefixed text, read in bounded chunks so that a false length costs nothing.
    std::string text() {
        std::uint64_t left = u64();
        std::string s;
        char chunk[65536];
        while (left > 0) {
            // A length of 150000 is read as 65536, 65536 and 18928 bytes; a length beyond the
            // stream's end fails at the first short chunk.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof chunk));
            bytes(chunk, n);
            s.append(chunk, n);
            left -= n;
        }
        return s;
    }
    TrajectoryNode::Vectors vectors() {
        TrajectoryNode::Vectors v;
        for (Vector3<double>& e : v) {
            e.x = f64();
            e.y = f64();
            e.z = f64();
        }
        return v;
    }
    std::uint32_t checksum() const { return crc_.value(); }

private:
    std::istream& in_;
    Crc32 crc_;
};

}  // namespace

// Each list and text is preceded by its 64-bit count, since the format has no end marks. The state
// is written as given: duplicate trajectory ids are not checked here, though readMapperState
// refuses them.
void writeMapperState(std::ostream& out, const MapperState& state) {
    StateWriter w(out);
    w.bytes(kMagic.data(), kMagic.size());
    w.u32(kVersion);
    w.u32(state.dimension);
    w.text(state.options);
    w.u64(state.trajectories.size());
    for (const StoredTrajectory& t : state.trajectories) {
        w.i32(t.id);
        w.u64(t.sensors.size());
        for (const SensorId& s : t.sensors) {
            w.i32(s.get().type);
            w.text(s.get().name);
        }
        w.u64(t.nodes.size());
        for (const TrajectoryNode& n : t.nodes) {
            // A node is packed locally and handed over in one call, which saves a buffer check for
            // each number. The puts below must fill exactly kNodeBytes.
            unsigned char record[kNodeBytes];
            unsigned char* p = record;
            const auto put = [&p](double v) {
                std::uint64_t u;
                std::memcpy(&u, &v, 8);
                for (int i = 0; i < 8; ++i) *p++ = static_cast<unsigned char>(u >> (8 * i));
            };
            put(n.time.get());
            for (double v : {n.pose.translation.x, n.pose.translation.y, n.pose.translation.z, n.pose.rotation.x,
                             n.pose.rotation.y, n.pose.rotation.z, n.pose.rotation.w})
                put(v);
            std::uint32_t type;
            std::memcpy(&type, &n.type, 4);
            for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(type >> (8 * i));
            for (const auto* vectors : {&n.firstVectors, &n.secondVectors}) {
                for (const Vector3<double>& e : *vectors) {
                    put(e.x);
                    put(e.y);
                    put(e.z);
                }
            }
            w.bytes(record, kNodeBytes);
        }
    }
    w.text(state.payload);
    w.finish();
}

// Mark, version and dimension are checked as soon as they are read, so a wrong kind of stream gets
// its own message before the checksum is reached. The state is returned only after the checksum
// matches.
MapperState readMapperState(std::istream& in, unsigned expectedDimension) {
    StateReader r(in);
    std::array<char, 4> magic;
    r.bytes(magic.data(), magic.size());
    if (magic != kMagic) damaged("it is no mapper state");
    const std::uint32_t version = r.u32();
    if (version != kVersion) {
        throw std::runtime_error("The mapper state has format version " + std::to_string(version) + ", expected " +
                                 std::to_string(kVersion) + ".");
    }
    MapperState state;
    state.dimension = r.u32();
    if (state.dimension != expectedDimension) {
        throw std::runtime_error("The mapper state is of dimension " + std::to_string(state.dimension) + ", expected " +
                                 std::to_string(expectedDimension) + ".");
    }
    state.options = r.text();
    // The count is not used to reserve memory. Each trajectory takes at least 4 + 8 + 8 = 20
    // bytes, so a count that is too high runs into the end of the stream.
    const std::uint64_t trajectoryCount = r.u64();
    for (std::uint64_t i = 0; i < trajectoryCount; ++i) {
        StoredTrajectory t;
        t.id = r.i32();
        const std::uint64_t sensorCount = r.u64();
        for (std::uint64_t k = 0; k < sensorCount; ++k) {
            Sensor s;
            s.type = r.i32();
            s.name = r.text();
            t.sensors.emplace_back(std::move(s));
        }
        // Nodes come in blocks of bytes actually read, never sized by the count alone.
        std::uint64_t left = r.u64();
        std::vector<unsigned char> block;
        while (left > 0) {
            const std::uint64_t n = std::min(left, kNodesPerBlock);
            // The last block shrinks to what is left: 600 nodes come as 256, 256 and 88, the full
            // blocks having 256 * 212 = 54272 bytes.
            block.resize(static_cast<std::size_t>(n) * kNodeBytes);
            r.bytes(block.data(), block.size());
            const unsigned char* p = block.data();
            for (std::uint64_t k = 0; k < n; ++k) {
                TrajectoryNode node;
                // The offsets mirror the writer's order: time at 0, translation from 8, rotation
                // from 32 and type at 64. The vectors start at 68 and take 6 * 24 = 144 bytes,
                // which leaves p at the next node, 212 bytes on.
                node.time = Time(loadDouble(p));
                node.pose.translation = {loadDouble(p + 8), loadDouble(p + 16), loadDouble(p + 24)};
                node.pose.rotation = {loadDouble(p + 32), loadDouble(p + 40), loadDouble(p + 48), loadDouble(p + 56)};
                const std::uint32_t type = load32(p + 64);
                std::memcpy(&node.type, &type, 4);
                p += 68;
                for (auto* vectors : {&node.firstVectors, &node.secondVectors}) {
                    for (Vector3<double>& e : *vectors) {
                        e = {loadDouble(p), loadDouble(p + 8), loadDouble(p + 16)};
                        p += 24;
                    }
                }
                t.nodes.push_back(node);
            }
            left -= n;
        }
        for (const StoredTrajectory& other : state.trajectories) {
            if (other.id == t.id) damaged("a trajectory id occurs twice");
        }
        state.trajectories.push_back(std::move(t));
    }
    state.payload = r.text();
    // Taken before the stored checksum is read, and that read bypasses the StateReader, because
    // the stored value does not cover itself.
    const std::uint32_t expected = r.checksum();
    unsigned char b[4];
    in.read(reinterpret_cast<char*>(b), 4);
    if (in.gcount() != 4) damaged("it ends early");
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(b[i]) << (8 * i);
    if (stored != expected) damaged("its checksum does not match");
    return state;
}

void PayloadWriter::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<unsigned char>(v >> (8 * i)));
}
void PayloadWriter::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<unsigned char>(v >> (8 * i)));
}
void PayloadWriter::i32(std::int32_t v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    u32(u);
}
void PayloadWriter::f64(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    u64(u);
}

const unsigned char* PayloadReader::take(std::size_t n) {
    // Comparing with the bytes left, instead of adding n to position_, cannot overflow for a huge
    // n. With 10 bytes and position_ at 6, n = 4 passes and n = 5 throws.
    if (bytes_.size() - position_ < n) damaged("the engine's payload ends early");
    // Points into bytes_ without copying, so it is valid only while that text is alive and
    // unchanged.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + position_;
    position_ += n;
    return p;
}
unsigned char PayloadReader::u8() { return *take(1); }
std::uint32_t PayloadReader::u32() {
    const unsigned char* b = take(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
    return v;
}
std::uint64_t PayloadReader::u64() {
    const unsigned char* b = take(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return v;
}
std::int32_t PayloadReader::i32() {
    const std::uint32_t u = u32();
    std::int32_t v;
    std::memcpy(&v, &u, 4);
    return v;
}
double PayloadReader::f64() {
    const std::uint64_t u = u64();
    double v;
    std::memcpy(&v, &u, 8);
    return v;
}
// Reads a count and checks it against the bytes after it, so a caller can size a container by it.
// With 40 bytes left and items of 12, up to 3 pass and 4 throws. An itemSize of 0 skips the check
// and the division.
std::uint64_t PayloadReader::count(std::size_t itemSize) {
    const std::uint64_t n = u64();
    if (itemSize > 0 && n > (bytes_.size() - position_) / itemSize) damaged("a count exceeds the engine's payload");
    return n;
}

}  // namespace mapping::engine

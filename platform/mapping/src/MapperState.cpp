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

class Crc32 {
public:
    void update(const unsigned char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) crc_ = table()[(crc_ ^ data[i]) & 0xffu] ^ (crc_ >> 8);
    }
    std::uint32_t value() const { return crc_ ^ 0xffffffffu; }

private:
    static const std::array<std::uint32_t, 256>& table() {
        static const std::array<std::uint32_t, 256> t = [] {
            std::array<std::uint32_t, 256> r{};
            for (std::uint32_t i = 0; i < 256; ++i) {
                std::uint32_t c = i;
                for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                r[i] = c;
            }
            return r;
        }();
        return t;
    }
    std::uint32_t crc_ = 0xffffffffu;
};

[[noreturn]] void damaged(const char* what) {
    throw std::runtime_error(std::string("The mapper state is damaged: ") + what + ".");
}

// Encodes into a buffer that is written at the end with its checksum.
class StateWriter {
public:
    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const char*>(data);
        buffer_.append(p, n);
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
    void finish(std::ostream& out) {
        Crc32 crc;
        crc.update(reinterpret_cast<const unsigned char*>(buffer_.data()), buffer_.size());
        u32(crc.value());
        out.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        if (!out) throw std::runtime_error("The mapper state could not be written.");
    }

private:
    std::string buffer_;
};

// Decodes from the stream, adding every byte to the checksum.
class StateReader {
public:
    explicit StateReader(std::istream& in) : in_(in) {}
    void bytes(void* data, std::size_t n) {
        in_.read(static_cast<char*>(data), static_cast<std::streamsize>(n));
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
        char chunk[4096];
        while (left > 0) {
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

void writeMapperState(std::ostream& out, const MapperState& state) {
    StateWriter w;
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
            w.f64(n.time.get());
            w.f64(n.pose.translation.x);
            w.f64(n.pose.translation.y);
            w.f64(n.pose.translation.z);
            w.f64(n.pose.rotation.x);
            w.f64(n.pose.rotation.y);
            w.f64(n.pose.rotation.z);
            w.f64(n.pose.rotation.w);
            w.i32(n.type);
            w.vectors(n.firstVectors);
            w.vectors(n.secondVectors);
        }
    }
    w.text(state.payload);
    w.finish(out);
}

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
        throw std::runtime_error("The mapper state is of dimension " + std::to_string(state.dimension) +
                                 ", expected " + std::to_string(expectedDimension) + ".");
    }
    state.options = r.text();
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
        const std::uint64_t nodeCount = r.u64();
        for (std::uint64_t k = 0; k < nodeCount; ++k) {
            TrajectoryNode n;
            n.time = Time(r.f64());
            n.pose.translation.x = r.f64();
            n.pose.translation.y = r.f64();
            n.pose.translation.z = r.f64();
            n.pose.rotation.x = r.f64();
            n.pose.rotation.y = r.f64();
            n.pose.rotation.z = r.f64();
            n.pose.rotation.w = r.f64();
            n.type = r.i32();
            n.firstVectors = r.vectors();
            n.secondVectors = r.vectors();
            t.nodes.push_back(n);
        }
        for (const StoredTrajectory& other : state.trajectories) {
            if (other.id == t.id) damaged("a trajectory id occurs twice");
        }
        state.trajectories.push_back(std::move(t));
    }
    state.payload = r.text();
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
    if (bytes_.size() - position_ < n) damaged("the engine's payload ends early");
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
std::uint64_t PayloadReader::count(std::size_t itemSize) {
    const std::uint64_t n = u64();
    if (itemSize > 0 && n > (bytes_.size() - position_) / itemSize) damaged("a count exceeds the engine's payload");
    return n;
}

}  // namespace mapping::engine

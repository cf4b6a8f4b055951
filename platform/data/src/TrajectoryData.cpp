/*
 * Stores device transforms and trajectory nodes as a binary block, reads such a block back, and
 * builds the trajectory of a chosen device. A block consists of a header with magic, version and
 * two counts, then the device records, the node records and a CRC-32 over all bytes before it.
 * Writer and Reader handle fixed-size records field by field, so the order of calls in write and
 * readBlock must match. Reading fills a fresh object that replaces the current one only once the
 * checksum agrees.
 */
#include "data/TrajectoryData.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ios>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include <boost/crc.hpp>

namespace {

constexpr std::array<unsigned char, 4> kMagic{'A', 'T', 'R', 'J'};
// readBlock refuses any other number, so a changed layout needs a new version.
constexpr std::uint32_t kVersion = 1;

// These sizes must match the fields written and read, because Writer and Reader do not check the
// buffer's end. The header takes 24 bytes.
constexpr std::size_t kHeaderSize = 4 + 4 + 8 + 8;
// Translation and quaternion as seven doubles, plus the validity byte: 57 bytes.
constexpr std::size_t kTrafoSize = 7 * 8 + 1;
constexpr std::size_t kDeviceSize = 4 + kTrafoSize;
// Time 8, pose 57, type 4, two matrices 144 and flag 1: 214 bytes per node.
constexpr std::size_t kNodeSize = 8 + kTrafoSize + 4 + 2 * 9 * 8 + 1;
constexpr std::size_t kChecksumSize = 4;

// Room reserved ahead of reading; more grows with the data actually read.
constexpr std::uint64_t kReserveLimit = 1024;

// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320, initial and final XOR 0xFFFFFFFF).
class Crc32 {
public:
    void update(const unsigned char* data, std::size_t size) { crc_.process_bytes(data, size); }
    std::uint32_t value() const { return crc_.checksum(); }

private:
    boost::crc_32_type crc_;
};

// Little-endian encoding into a record buffer, whatever the host's byte order.
class Writer {
public:
    explicit Writer(unsigned char* out) : p_(out) {}
    void u8(std::uint8_t v) { *p_++ = v; }
    void u32(std::uint32_t v) {
        // Lowest byte first: 0x11223344 is written as 44 33 22 11.
        for (int i = 0; i < 4; ++i) *p_++ = static_cast<unsigned char>(v >> (8 * i));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) *p_++ = static_cast<unsigned char>(v >> (8 * i));
    }
    void i32(std::int32_t v) {
        std::uint32_t u;
        std::memcpy(&u, &v, sizeof u);
        u32(u);
    }
    void f64(double v) {
        std::uint64_t u;
        // Copying the bytes keeps the bit pattern exact, where a pointer cast would break the
        // aliasing rules.
        std::memcpy(&u, &v, sizeof u);
        u64(u);
    }
    void trafo(const TrafoT<double>& t) {
        for (int i = 0; i < 3; ++i) f64(t.translation[i]);
        for (int i = 0; i < 4; ++i) f64(t.rotation.coeffs()[i]);  // x, y, z, w
        u8(t.valid ? 1 : 0);
    }
    void matrix(const Eigen::Matrix3d& m) {
        for (int i = 0; i < 9; ++i) f64(m.data()[i]);  // column by column
    }

private:
    unsigned char* p_;
};

// Decoding of a record buffer; ok() turns false at the first value out of its range.
class Reader {
public:
    explicit Reader(const unsigned char* in) : p_(in) {}
    bool ok() const { return ok_; }
    std::uint8_t u8() { return *p_++; }
    // A byte other than 0 or 1 marks the record as bad, but decoding goes on, so callers ask ok()
    // once per record.
    bool flag() {
        const std::uint8_t v = u8();
        if (v > 1) ok_ = false;
        return v == 1;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(*p_++) << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        // Widened before the shift, because a byte would only be promoted to int, too narrow for
        // shifts of 32 and more.
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(*p_++) << (8 * i);
        return v;
    }
    std::int32_t i32() {
        const std::uint32_t u = u32();
        std::int32_t v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
    double f64() {
        const std::uint64_t u = u64();
        double v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
    TrafoT<double> trafo() {
        TrafoT<double> t;
        for (int i = 0; i < 3; ++i) t.translation[i] = f64();
        for (int i = 0; i < 4; ++i) t.rotation.coeffs()[i] = f64();
        t.valid = flag();
        return t;
    }
    Eigen::Matrix3d matrix() {
        Eigen::Matrix3d m;
        for (int i = 0; i < 9; ++i) m.data()[i] = f64();
        return m;
    }

private:
    const unsigned char* p_;
    bool ok_ = true;
};

// Tested on the raw number before it becomes an enum value. A new node type must be added here
// too, or blocks containing it are refused.
bool isKnownType(std::int32_t type) {
    return type == static_cast<std::int32_t>(TrajectoryNode::Type::Regular) ||
           type == static_cast<std::int32_t>(TrajectoryNode::Type::Marked) ||
           type == static_cast<std::int32_t>(TrajectoryNode::Type::Stationary);
}

// Writes a record and adds it to the checksum.
template <std::size_t N>
void emit(std::ostream& out, Crc32& crc, const std::array<unsigned char, N>& record) {
    crc.update(record.data(), N);
    out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(N));
}

// Reads a whole record and adds it to the checksum; false on a short read.
template <std::size_t N>
bool take(std::istream& in, Crc32& crc, std::array<unsigned char, N>& record) {
    in.read(reinterpret_cast<char*>(record.data()), static_cast<std::streamsize>(N));
    if (in.gcount() != static_cast<std::streamsize>(N)) return false;
    crc.update(record.data(), N);
    return true;
}

// Reads one whole block into `read` (a fresh object); false on anything damaged.
bool readBlock(std::istream& in, TrajectoryData& read) {
    Crc32 crc;
    std::array<unsigned char, kHeaderSize> header;
    if (!take(in, crc, header)) return false;
    Reader h(header.data());
    for (const unsigned char c : kMagic) {
        if (h.u8() != c) return false;
    }
    if (h.u32() != kVersion) return false;
    const std::uint64_t deviceCount = h.u64();
    const std::uint64_t nodeCount = h.u64();

    // The count comes straight from the stream; one that is too large ends in a short read at the
    // first missing record.
    for (std::uint64_t i = 0; i < deviceCount; ++i) {
        std::array<unsigned char, kDeviceSize> record;
        if (!take(in, crc, record)) return false;
        Reader r(record.data());
        const auto device = static_cast<Device>(r.i32());
        const TrafoT<double> trafo = r.trafo();
        // A device that occurs twice makes emplace fail and is treated as damage.
        if (!r.ok() || !read.deviceTrafos.emplace(device, trafo).second) return false;
    }
    // The checksum is verified only at the end, so a damaged count must not trigger a huge
    // allocation here.
    read.nodes.reserve(static_cast<std::size_t>(std::min(nodeCount, kReserveLimit)));
    for (std::uint64_t i = 0; i < nodeCount; ++i) {
        std::array<unsigned char, kNodeSize> record;
        if (!take(in, crc, record)) return false;
        Reader r(record.data());
        TrajectoryNode node;
        node.time = r.f64();
        node.pose = r.trafo();
        const std::int32_t type = r.i32();
        node.firstVectors = r.matrix();
        node.secondVectors = r.matrix();
        node.valid = r.flag();
        if (!r.ok() || !isKnownType(type)) return false;
        node.type = static_cast<TrajectoryNode::Type>(type);
        read.nodes.push_back(node);
    }

    // Taken before the trailer, which is not part of its own checksum and is therefore read
    // without take().
    const std::uint32_t expected = crc.value();
    std::array<unsigned char, kChecksumSize> trailer;
    in.read(reinterpret_cast<char*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
    if (in.gcount() != static_cast<std::streamsize>(trailer.size())) return false;
    return Reader(trailer.data()).u32() == expected;
}

}  // namespace

Trajectory TrajectoryData::buildTrajectoryFromTrajectoryNodes(Device device) const {
    // This device uses the node poses as they stand and needs no entry in deviceTrafos; for others
    // a missing entry throws.
    if (device == Device::Hokuyo) return Trajectory(nodes);
    const auto found = deviceTrafos.find(device);
    if (found == deviceTrafos.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return Trajectory(nodes, found->second);
}

bool TrajectoryData::write(std::ostream& out) const {
    std::vector<std::pair<Device, TrafoT<double>>> devices(deviceTrafos.begin(), deviceTrafos.end());
    // Sorted by device number, so that equal data give equal bytes whatever order the map iterates
    // in.
    std::sort(devices.begin(), devices.end(),
              [](const auto& a, const auto& b) { return static_cast<int>(a.first) < static_cast<int>(b.first); });

    Crc32 crc;
    std::array<unsigned char, kHeaderSize> header;
    Writer h(header.data());
    for (const unsigned char c : kMagic) h.u8(c);
    h.u32(kVersion);
    h.u64(devices.size());
    h.u64(nodes.size());
    emit(out, crc, header);

    for (const auto& [device, trafo] : devices) {
        std::array<unsigned char, kDeviceSize> record;
        Writer w(record.data());
        w.i32(static_cast<std::int32_t>(device));
        w.trafo(trafo);
        emit(out, crc, record);
    }
    for (const TrajectoryNode& node : nodes) {
        std::array<unsigned char, kNodeSize> record;
        Writer w(record.data());
        w.f64(node.time);
        w.trafo(node.pose);
        w.i32(static_cast<std::int32_t>(node.type));
        w.matrix(node.firstVectors);
        w.matrix(node.secondVectors);
        w.u8(node.valid ? 1 : 0);
        emit(out, crc, record);
    }

    std::array<unsigned char, kChecksumSize> trailer;
    Writer(trailer.data()).u32(crc.value());
    out.write(reinterpret_cast<const char*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
    // Single writes are not checked, because a failed stream stays failed and one look at the end
    // covers them all.
    return out.good();
}

// On false this object is unchanged, but the stream is not rewound and stays where reading
// stopped.
bool TrajectoryData::readFromStream(std::istream& in) {
    TrajectoryData read;
    try {
        if (!readBlock(in, read)) return false;
    } catch (const std::ios_base::failure&) {
        return false;  // a stream that reports errors by exceptions still gets the answer false
    }
    *this = std::move(read);
    return true;
}

/*
 * Exercises the binary block of TrajectoryData from both sides. Data written out must come back
 * bit for bit, and a block that is cut, has a flipped bit or holds inconsistent counts, types or
 * flags must be refused with the target left as it was. sampleData() supplies the content and
 * written() the bytes; forged() changes a field and repairs the checksum, so that the checks
 * beyond the checksum are put to the test; sameData() compares by bits. One further test covers
 * the trajectories derived for a device.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "data/TrajectoryData.h"

namespace {

TrafoT<double> pose(double x, double y, double z, double yaw, bool valid = true) {
    return TrafoT<double>(Eigen::Vector3d(x, y, z),
                          Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())), valid);
}

// Every kind of value the block must carry: odd times, NaN and -0.0, all three types,
// both flags, invalid poses, filled matrices, four devices.
TrajectoryData sampleData() {
    TrajectoryData data;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    const TrajectoryNode::Type types[] = {TrajectoryNode::Type::Regular, TrajectoryNode::Type::Marked,
                                          TrajectoryNode::Type::Stationary};
    for (int i = 0; i < 4; ++i) {
        Eigen::Matrix3d first, second;
        for (int k = 0; k < 9; ++k) {
            first.data()[k] = u(rng);
            second.data()[k] = u(rng);
        }
        // The order in which the u(rng) arguments are evaluated is left to the compiler, so no
        // test may rely on particular values; they compare with data from the same run. Node 2
        // gets the invalid pose and node 1 the cleared node flag.
        data.nodes.emplace_back(0.1 * i + 1e-9, pose(u(rng), u(rng), u(rng), u(rng), i != 2), types[i % 3], first,
                                second, i != 1);
    }
    data.nodes[1].pose.translation.x() = std::numeric_limits<double>::quiet_NaN();
    data.nodes[3].firstVectors(2, 1) = -0.0;
    data.deviceTrafos[Device::Quibo] = pose(0.1, 0.2, 0.3, 0.4);
    data.deviceTrafos[Device::Hokuyo] = TrafoT<double>::identity();
    data.deviceTrafos[Device::Gravity] = pose(0, 0, 0, 1.0, false);
    data.deviceTrafos[Device::ExternalReference] = pose(-1, 2, -3, -0.5);
    return data;
}

// Compares bytes, because == calls NaN different from itself and -0.0 equal to 0.0, and
// sampleData() holds both.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult sameTrafo(const TrafoT<double>& a, const TrafoT<double>& b) {
    for (int i = 0; i < 3; ++i) {
        if (!sameBits(a.translation[i], b.translation[i])) return ::testing::AssertionFailure() << "translation " << i;
    }
    // Stricter than comparing rotations: q and -q turn a point the same way but count as different
    // here.
    for (int i = 0; i < 4; ++i) {
        if (!sameBits(a.rotation.coeffs()[i], b.rotation.coeffs()[i]))
            return ::testing::AssertionFailure() << "rotation " << i;
    }
    if (a.valid != b.valid) return ::testing::AssertionFailure() << "valid";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameData(const TrajectoryData& a, const TrajectoryData& b) {
    // Checked first, since the loop below indexes b.nodes by the size of a.nodes.
    if (a.nodes.size() != b.nodes.size()) return ::testing::AssertionFailure() << "node count";
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        const TrajectoryNode& x = a.nodes[i];
        const TrajectoryNode& y = b.nodes[i];
        if (!sameBits(x.time, y.time) || x.type != y.type || x.valid != y.valid || !sameTrafo(x.pose, y.pose)) {
            return ::testing::AssertionFailure() << "node " << i;
        }
        for (int k = 0; k < 9; ++k) {
            if (!sameBits(x.firstVectors.data()[k], y.firstVectors.data()[k]) ||
                !sameBits(x.secondVectors.data()[k], y.secondVectors.data()[k])) {
                return ::testing::AssertionFailure() << "matrices of node " << i;
            }
        }
    }
    // With equal counts, finding each device of a in b proves that the key sets are the same, so
    // no second pass over b is needed.
    if (a.deviceTrafos.size() != b.deviceTrafos.size()) return ::testing::AssertionFailure() << "device count";
    for (const auto& [device, trafo] : a.deviceTrafos) {
        const auto found = b.deviceTrafos.find(device);
        if (found == b.deviceTrafos.end() || !sameTrafo(trafo, found->second)) {
            return ::testing::AssertionFailure() << "device " << static_cast<int>(device);
        }
    }
    return ::testing::AssertionSuccess();
}

std::string written(const TrajectoryData& data) {
    std::ostringstream out;
    EXPECT_TRUE(data.write(out));
    return out.str();
}

// A target that already holds something, to see that failed reads leave it alone.
TrajectoryData occupiedTarget() {
    TrajectoryData target;
    target.nodes.emplace_back(42.0, pose(4, 2, 0, 0.2), TrajectoryNode::Type::Marked, Eigen::Matrix3d::Identity(),
                              Eigen::Matrix3d::Zero(), false);
    target.deviceTrafos[Device::Quibo] = pose(9, 9, 9, 0.9);
    return target;
}

// CRC-32 (IEEE) written out independently, to forge blocks whose checksum is right.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (const char ch : bytes) {
        // The cast keeps a byte such as 0x80 from being sign-extended into the upper 24 bits where
        // char is signed.
        crc ^= static_cast<unsigned char>(ch);
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise. A low bit of 1 thus
        // gives the shift xor the polynomial, a low bit of 0 only the shift.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

void putLittleEndian(std::string& bytes, std::size_t offset, std::uint64_t value, int size) {
    // Byte i takes the bits from 8 * i upwards, so the value 5 with size 8 becomes 05 and seven
    // zero bytes. The string must already reach offset + size, because operator[] does not grow
    // it.
    for (int i = 0; i < size; ++i) bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// The block with bytes changed and the checksum recomputed over the changed bytes.
std::string forged(std::string block, std::size_t offset, std::uint64_t value, int size) {
    // The value goes in before the checksum is computed. The block is a copy, so the caller can
    // forge the next case from the sound original.
    putLittleEndian(block, offset, value, size);
    const std::string body = block.substr(0, block.size() - 4);
    putLittleEndian(block, block.size() - 4, crc32(body), 4);
    return block;
}

// The block is a header of 24 bytes with the two counts, then the devices, then the nodes, then a
// checksum of 4 bytes. A device takes 61 = 4 for its id + 57 for a pose (seven doubles and a flag
// byte). A node takes 214 = 8 for the time + 57 for the pose + 4 for the type + 144 for two 3x3
// matrices + 1 for its flag.
constexpr std::size_t kDeviceCountAt = 8, kNodeCountAt = 16, kHeader = 24, kDevice = 61, kNode = 214;

}  // namespace

TEST(TrajectoryData, WriteThenReadRoundTripsExactly) {
    const TrajectoryData data = sampleData();
    std::stringstream stream;
    ASSERT_TRUE(data.write(stream));
    stream << "tail";  // the block is self-contained: what follows is not read

    // Reading into an occupied target shows that a successful read replaces the old nodes and
    // devices and does not add to them.
    TrajectoryData read = occupiedTarget();
    ASSERT_TRUE(read.readFromStream(stream));
    EXPECT_TRUE(sameData(data, read));
    std::string rest;
    stream >> rest;
    EXPECT_EQ(rest, "tail");

    const std::string bytes = written(data);
    // 24 + 4 * 61 + 4 * 214 + 4 = 1128 bytes.
    EXPECT_EQ(bytes.size(), kHeader + 4 * kDevice + 4 * kNode + 4);
    EXPECT_EQ(bytes, written(read));  // and the bytes are deterministic
}

TEST(TrajectoryData, EmptyDataRoundTrips) {
    std::stringstream stream;
    // With both counts 0 the block is only header and checksum, 28 bytes.
    ASSERT_TRUE(TrajectoryData().write(stream));
    TrajectoryData read = occupiedTarget();
    ASSERT_TRUE(read.readFromStream(stream));
    EXPECT_TRUE(read.nodes.empty());
    EXPECT_TRUE(read.deviceTrafos.empty());
}

TEST(TrajectoryData, WriteReportsAFailingStream) {
    std::ostringstream out;
    // With badbit set beforehand nothing can reach the stream, and write() has to tell so by its
    // return value.
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(sampleData().write(out));
}

TEST(TrajectoryData, ABlockCutAnywhereIsRefusedAndTheTargetStaysUnchanged) {
    const std::string block = written(sampleData());
    // Length 0 is an empty stream, and the last length lacks just one checksum byte. The full
    // block is left out because it is the one that must be accepted.
    for (std::size_t length = 0; length < block.size(); ++length) {
        SCOPED_TRACE(length);
        std::istringstream in(block.substr(0, length));
        TrajectoryData target = occupiedTarget();
        EXPECT_FALSE(target.readFromStream(in));
        EXPECT_TRUE(sameData(target, occupiedTarget()));
    }
}

TEST(TrajectoryData, EveryFlippedBitIsRefused) {
    const std::string block = written(sampleData());
    for (std::size_t offset = 0; offset < block.size(); ++offset) {
        // Three of the eight bits are tried in each byte. CRC-32 detects a single flipped bit
        // wherever it sits, including in the four checksum bytes themselves.
        for (const int bit : {0, 5, 7}) {
            std::string damaged = block;
            damaged[offset] = static_cast<char>(damaged[offset] ^ (1 << bit));
            std::istringstream in(damaged);
            TrajectoryData target = occupiedTarget();
            EXPECT_FALSE(target.readFromStream(in)) << "byte " << offset << " bit " << bit;
            EXPECT_TRUE(sameData(target, occupiedTarget()));
        }
    }
}

TEST(TrajectoryData, InconsistentBlocksWithARightChecksumAreRefused) {
    const std::string block = written(sampleData());
    const std::size_t firstNode = kHeader + 4 * kDevice;
    // Time (8) and pose (57) come before the type: the first node starts at 24 + 4 * 61 = 268, its
    // type at 333.
    const std::size_t typeOfFirstNode = firstNode + 8 + 57;
    // The flag is the last byte of the record: 268 + 214 - 1 = 481.
    const std::size_t flagOfFirstNode = firstNode + kNode - 1;
    const std::size_t poseFlagOfFirstDevice = kHeader + kDevice - 1;
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint64_t value;
        int size;
    };
    {
        // Control: the forger's checksum is the reader's, so a forged block with a sound
        // change is accepted and the refusals below are for the damage alone.
        std::istringstream in(forged(block, firstNode, 0x4059000000000000u, 8));  // time 100.0
        TrajectoryData read;
        ASSERT_TRUE(read.readFromStream(in));
        EXPECT_EQ(read.nodes.front().time, 100.0);
    }
    // The huge counts aim at arithmetic: 2^32 cut to 32 bits is 0, and 2^63 * 214 wraps to 0 in 64
    // bits, so a careless size check would take either for an empty list. The last case writes
    // Hokuyo's id into the second device record, which makes a duplicate only as long as Hokuyo
    // itself is stored in another record.
    const std::vector<Case> cases = {
        {"version 2", 4, 2, 4},
        {"one node more", kNodeCountAt, 5, 8},
        {"one node less", kNodeCountAt, 3, 8},
        {"no nodes", kNodeCountAt, 0, 8},
        {"one device more", kDeviceCountAt, 5, 8},
        {"one device less", kDeviceCountAt, 3, 8},
        {"2^32 nodes", kNodeCountAt, std::uint64_t(1) << 32, 8},
        {"2^63 nodes", kNodeCountAt, std::uint64_t(1) << 63, 8},
        {"2^64 - 1 nodes", kNodeCountAt, ~std::uint64_t(0), 8},
        {"2^64 - 1 devices", kDeviceCountAt, ~std::uint64_t(0), 8},
        {"node type 3", typeOfFirstNode, 3, 4},
        {"node type -1", typeOfFirstNode, 0xffffffffu, 4},
        {"node flag 2", flagOfFirstNode, 2, 1},
        {"pose flag 255", poseFlagOfFirstDevice, 255, 1},
        {"a device twice", kHeader + kDevice, static_cast<std::uint64_t>(Device::Hokuyo), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(forged(block, c.offset, c.value, c.size));
        TrajectoryData target = occupiedTarget();
        EXPECT_FALSE(target.readFromStream(in));
        EXPECT_TRUE(sameData(target, occupiedTarget()));
    }
}

TEST(TrajectoryData, AHeaderClaimingHugeCountsOnAShortStreamIsRefusedWithoutAllocating) {
    // A header alone, claiming 2^60 nodes: reading must stop at the end of the data.
    std::string header = written(TrajectoryData()).substr(0, kHeader);
    putLittleEndian(header, kNodeCountAt, std::uint64_t(1) << 60, 8);
    // Only ten records' worth of zero bytes follows, 2140 in all, so making room for the claimed
    // count up front would ask for vastly more than the stream can fill.
    std::istringstream in(header + std::string(10 * kNode, '\0'));
    TrajectoryData target;
    EXPECT_FALSE(target.readFromStream(in));
    EXPECT_TRUE(target.nodes.empty());
}

TEST(TrajectoryData, DeviceTrajectories) {
    TrajectoryData data;
    data.nodes.emplace_back(1.0, pose(1, 0, 0, 0.0), TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                            Eigen::Matrix3d::Zero(), true);
    data.nodes.emplace_back(2.0, pose(2, 1, 0, M_PI / 2), TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                            Eigen::Matrix3d::Zero(), true);
    const TrafoT<double> scanner = pose(0.5, 0, 0.2, 0.3);
    data.deviceTrafos[Device::Quibo] = scanner;

    // Neither Hokuyo nor Gravity has an entry in deviceTrafos. Hokuyo still gets a trajectory, the
    // node poses themselves, while Gravity throws below.
    const Trajectory platform = data.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    const Trajectory quibo = data.buildTrajectoryFromTrajectoryNodes(Device::Quibo);
    for (const TrajectoryNode& n : data.nodes) {
        EXPECT_EQ(platform.sample(n.time).translation, n.pose.translation);
        // The order matters: with the node pose on the left, the scanner's offset is turned by the
        // platform's rotation before the platform's position is added.
        const TrafoT<double> expected = n.pose * scanner;
        EXPECT_EQ(quibo.sample(n.time).translation, expected.translation);
        EXPECT_EQ(quibo.sample(n.time).rotation.coeffs(), expected.rotation.coeffs());
    }
    // At node 2 (rotated by 90 degrees) the scanner offset (0.5, 0, 0.2) turns into (0, 0.5, 0.2).
    EXPECT_TRUE(quibo.sample(2.0).translation.isApprox(Eigen::Vector3d(2.0, 1.5, 0.2), 1e-15));

    // Written as try and catch because the message is checked too, not just the type.
    try {
        data.buildTrajectoryFromTrajectoryNodes(Device::Gravity);
        ADD_FAILURE() << "expected std::out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
}

TEST(TrajectoryData, AStreamThatThrowsOnErrorsStillGetsFalse) {
    // 100 bytes end inside the device records, which span bytes 24 to 267.
    std::istringstream in(written(sampleData()).substr(0, 100));
    // From here on the stream throws as soon as a read hits its end. readFromStream() must turn
    // that into false and still leave the target alone.
    in.exceptions(std::ios::failbit | std::ios::badbit | std::ios::eofbit);
    TrajectoryData target = occupiedTarget();
    EXPECT_FALSE(target.readFromStream(in));
    EXPECT_TRUE(sameData(target, occupiedTarget()));
}

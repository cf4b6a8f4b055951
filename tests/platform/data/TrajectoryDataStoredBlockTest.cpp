/*
 * Pins the binary form of TrajectoryData to a fixed hex dump. storedBlock() turns the dump into
 * bytes, and storedData() builds the same trajectory in memory. One test writes the data and
 * compares bytes, the other reads the bytes and compares fields, so a change made to writer and
 * reader alike still shows up. The read test also damages single bytes and expects a refusal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include <Eigen/Geometry>

#include "data/TrajectoryData.h"

// A block as stored by version 1 of the format, kept byte for byte: whatever computes the
// checksum, it must still read and write these bytes.
namespace {

const char* const kStoredBlockHex =
    "4154524a01000000010000000000000002000000000000000100000000000000"
    "0000d03f000000000000e0bf000000000000f03f333333333333e33f00000000"
    "0000000000000000000000009a9999999999e93f01000000000000e03f000000"
    "000000f03f000000000000004000000000000008400000000000000000000000"
    "0000000000333333333333e33f9a9999999999e93f0100000000000000000000"
    "f03f000000000000000000000000000000000000000000000000000000000000"
    "f03f000000000000000000000000000000000000000000000000000000000000"
    "f03f000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000001000000000000f43f000000000000f0bf0000000000"
    "00e03f0000000000000000000000000000000000000000000000000000000000"
    "000000000000000000f03f000200000000000000000000400000000000000000"
    "0000000000000000000000000000000000000000000000400000000000000000"
    "0000000000000000000000000000000000000000000000400000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "00188b6a98";

std::string storedBlock() {
    const std::string hex = kStoredBlockHex;
    std::string bytes;
    // Two hex digits make one byte, so "9a" becomes 154. The condition i + 1 < size keeps substr
    // from being asked for half a pair.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The trajectory the stored block holds: two nodes, one device.
TrajectoryData storedData() {
    TrajectoryData data;
    // Eigen takes w first: w = 0.8 and z = 0.6 have length 1, as 0.64 + 0.36 = 1.
    data.nodes.emplace_back(0.5, TrafoT<double>(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(0.8, 0, 0, 0.6), true),
                            TrajectoryNode::Type::Regular, Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Zero(), true);
    // Type, pose flag and node flag all differ from the first node, so constants in their place
    // would not match.
    data.nodes.emplace_back(1.25, TrafoT<double>(Eigen::Vector3d(-1, 0.5, 0), Eigen::Quaterniond::Identity(), false),
                            TrajectoryNode::Type::Stationary, 2 * Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Zero(),
                            false);
    data.deviceTrafos[Device::Quibo] =
        TrafoT<double>(Eigen::Vector3d(0.25, -0.5, 1), Eigen::Quaterniond(0.8, 0.6, 0, 0), true);
    return data;
}

}  // namespace

TEST(TrajectoryDataStoredBlock, IsWrittenBitForBit) {
    std::ostringstream out;
    ASSERT_TRUE(storedData().write(out));
    EXPECT_EQ(out.str(), storedBlock());
}

TEST(TrajectoryDataStoredBlock, ReadsBackWithItsChecksum) {
    const std::string bytes = storedBlock();
    // 24 header bytes, one device of 61, two nodes of 214 and the checksum: 24 + 61 + 428 + 4 =
    // 517.
    ASSERT_EQ(bytes.size(), 517u);
    // The checksum, little-endian at the end: the CRC-32 of everything before it.
    EXPECT_EQ(bytes.substr(513), std::string("\x18\x8b\x6a\x98", 4));

    std::istringstream in(bytes);
    TrajectoryData read;
    ASSERT_TRUE(read.readFromStream(in));
    const TrajectoryData expected = storedData();
    ASSERT_EQ(read.nodes.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Exact equality is meant: stored doubles must come back without rounding.
        EXPECT_EQ(read.nodes[i].time, expected.nodes[i].time);
        EXPECT_EQ(read.nodes[i].pose.translation, expected.nodes[i].pose.translation);
        EXPECT_EQ(read.nodes[i].pose.rotation.coeffs(), expected.nodes[i].pose.rotation.coeffs());
        EXPECT_EQ(read.nodes[i].pose.valid, expected.nodes[i].pose.valid);
        EXPECT_EQ(read.nodes[i].type, expected.nodes[i].type);
    }
    // Asserted first, so that a missing device ends the test here and at() below does not throw.
    ASSERT_EQ(read.deviceTrafos.count(Device::Quibo), 1u);
    EXPECT_EQ(read.deviceTrafos.at(Device::Quibo).rotation.coeffs(),
              expected.deviceTrafos.at(Device::Quibo).rotation.coeffs());

    // One changed byte anywhere fails the checksum.
    for (const std::size_t at : {std::size_t{30}, std::size_t{200}, std::size_t{512}}) {
        // Byte 30 lies in the device record, byte 200 in the first node, and byte 512 is the last
        // one before the checksum.
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x10);
        std::istringstream damaged(changed);
        TrajectoryData target;
        EXPECT_FALSE(target.readFromStream(damaged)) << "byte " << at;
    }
}

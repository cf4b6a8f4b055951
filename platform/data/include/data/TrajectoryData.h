#pragma once
// TrajectoryData: a platform trajectory as stored and exchanged: its nodes and the
// transform of every device into the platform frame.
//
// write and readFromStream store it as one self-contained block that other streams embed.
// The block, all numbers little-endian:
//   magic "ATRJ" (4 bytes), format version (uint32, 1),
//   device count D (uint64), node count N (uint64),
//   D devices: device value (int32), transform;
//   N nodes: time in seconds (float64), pose (transform), type (int32),
//            first matrix, second matrix (9 float64 each, column by column), flag (uint8);
//   CRC-32 (uint32, IEEE 802.3) of every byte before it.
// A transform is translation x, y, z and quaternion x, y, z, w (7 float64) and its valid
// flag (uint8). Devices are written in increasing device value.
//
// readFromStream accepts only a block that is complete and consistent: the magic and the
// version, counts that the stream actually holds, flag bytes 0 or 1, known node types,
// each device once, and the checksum. On anything else it returns false and leaves this
// object unchanged; memory grows only with the bytes actually read, never with what a
// count claims. The stream is left just after the block on success.

#include <iosfwd>
#include <unordered_map>
#include <vector>

#include "ambula/foundation/TrafoT.h"
#include "data/Device.h"
#include "data/Trajectory.h"
#include "data/TrajectoryNode.h"

struct TrajectoryData {
    std::vector<TrajectoryNode> nodes;
    std::unordered_map<Device, TrafoT<double>> deviceTrafos;

    // The trajectory of a device: for Device::Hokuyo (the platform frame) the node poses,
    // for any other device each node pose composed with that device's transform
    // (pose * deviceTrafo). A device without a transform throws std::out_of_range
    // ("invalid unordered_map<K, T> key").
    Trajectory buildTrajectoryFromTrajectoryNodes(Device device) const;

    // True when the whole block was written and the stream is good.
    bool write(std::ostream& out) const;
    bool readFromStream(std::istream& in);
};

/*
 * Checks the binary form of MapperState by writing a sample state to bytes and reading it back.
 * One test compares the fields after a round trip; others cut, flip or overwrite bytes and expect
 * a std::runtime_error. Some of them write at fixed offsets, so a change of the layout has to be
 * followed here.
 */
#include "mapping/MapperState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

using mapping::engine::MapperState;

MapperState sampleState() {
    MapperState s;
    s.dimension = 2;
    s.options = "{\"x\":1}";
    // The ids leave a gap, so a reader that took the position in the list for the id would return
    // 1 instead of 3.
    for (int id : {0, 3}) {
        mapping::engine::StoredTrajectory t;
        t.id = id;
        t.sensors = {mapping::SensorId(mapping::Sensor{1, "imu"}), mapping::SensorId(mapping::Sensor{0, "scan"})};
        for (int k = 0; k < 3; ++k) {
            mapping::TrajectoryNode n;
            n.time = mapping::Time(100.0 + k);
            n.pose.translation = {1.0 * k, 2.0, 3.0};
            // Sine and cosine of the same angle keep the quaternion at unit length, and the angle
            // differs for each node, so mixed-up nodes show.
            n.pose.rotation = {0.0, 0.0, std::sin(0.1 * k), std::cos(0.1 * k)};
            n.type = k % 2;
            n.firstVectors[0] = {0.1, 0.2, 0.3};
            n.secondVectors[2] = {-1.0, 0.0, 1.0};
            t.nodes.push_back(n);
        }
        s.trajectories.push_back(t);
    }
    // The explicit length keeps the embedded zero byte: 7 + 1 + 5 = 13. Without it the string
    // would end after "payload".
    s.payload = std::string("payload\0bytes", 13);
    return s;
}

std::string written(const MapperState& s) {
    std::ostringstream out;
    mapping::engine::writeMapperState(out, s);
    return out.str();
}

// The default dimension is that of sampleState, so a refusal comes from the bytes. The size is
// printed to tell which truncation failed.
void expectRefused(const std::string& bytes, unsigned dimension = 2) {
    std::istringstream in(bytes);
    EXPECT_THROW(mapping::engine::readMapperState(in, dimension), std::runtime_error) << bytes.size();
}

TEST(MapperState, RoundTripsEveryField) {
    const MapperState s = sampleState();
    const std::string bytes = written(s) + "after";
    std::istringstream in(bytes);
    const MapperState r = mapping::engine::readMapperState(in, 2);
    EXPECT_EQ(r.options, s.options);
    EXPECT_EQ(r.payload, s.payload);
    ASSERT_EQ(r.trajectories.size(), 2u);
    EXPECT_EQ(r.trajectories[1].id, 3);
    EXPECT_EQ(r.trajectories[1].sensors, s.trajectories[1].sensors);
    ASSERT_EQ(r.trajectories[1].nodes.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& a = r.trajectories[1].nodes[k];
        const auto& b = s.trajectories[1].nodes[k];
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.pose, b.pose);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.firstVectors, b.firstVectors);
        EXPECT_EQ(a.secondVectors, b.secondVectors);
    }
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "after");  // the stream is left just after the state
}

TEST(MapperState, EveryTruncationAndEveryFlippedByteIsRefused) {
    const std::string bytes = written(sampleState());
    for (std::size_t n = 0; n < bytes.size(); ++n) expectRefused(bytes.substr(0, n));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::string damaged = bytes;
        // Flips a single bit. Inside the payload this still leaves a string of the right length,
        // so the reader has to check the contents and not just the structure.
        damaged[i] = static_cast<char>(damaged[i] ^ 0x10);
        expectRefused(damaged);
    }
}

TEST(MapperState, AnotherVersionOrDimensionIsRefusedNamingIt) {
    const std::string bytes = written(sampleState());
    std::istringstream in(bytes);
    try {
        mapping::engine::readMapperState(in, 3);
        // Reached only when the read did not throw.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The mapper state is of dimension 2, expected 3.");
    }
    std::string version = bytes;
    // Only this byte changes, and the error must still name the version, so the version has to be
    // judged before any check over the whole contents.
    version[4] = 2;
    std::istringstream v(version);
    try {
        mapping::engine::readMapperState(v, 2);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The mapper state has format version 2, expected 1.");
    }
}

// Counts and lengths claiming far more than the stream holds end at the stream's end.
TEST(MapperState, CountsBeyondTheStreamAllocateNothingAndThrow) {
    MapperState s;
    s.options = "o";
    const std::string bytes = written(s);
    // The options length sits at byte 12 and takes 8 bytes; the options "o" take one more, which
    // puts the trajectory count at byte 21.
    const std::size_t optionsLength = 12, trajectoryCount = 12 + 8 + 1;
    for (std::size_t at : {optionsLength, trajectoryCount}) {
        std::string huge = bytes;
        // Read little-endian, these bytes are 2^63 - 1, far beyond the stream yet still positive
        // as a signed number.
        for (int i = 0; i < 8; ++i) huge[at + i] = static_cast<char>(i == 7 ? 0x7f : 0xff);
        expectRefused(huge);
    }
}

TEST(MapperState, PayloadCountsAreBoundedByThePayload) {
    mapping::engine::PayloadWriter w;
    // Claims 10^12 elements while only the 8 bytes of one double follow, so at 8 bytes each just
    // one could fit.
    w.u64(1000000000000ull);
    w.f64(1.0);
    mapping::engine::PayloadReader r(w.bytes());
    EXPECT_THROW(r.count(8), std::runtime_error);
}

}  // namespace

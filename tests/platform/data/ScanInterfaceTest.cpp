/*
 * Checks the shared behaviour of the scan interface, the byte layout of a scan point record and
 * the ownership rules of an access handle. A tiny fake scan supplies points and times that can be
 * worked out by hand. Global points combine both: the pixel time selects a pose on the trajectory,
 * and that pose moves the local point. The record and handle tests stand apart and need no scan.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "data/IMobileScanData.h"
#include "data/ScanAccessHandle.h"
#include "data/ScanPointRecord.h"
#include "data/TimeConversion.h"

namespace {

// A scan of 2 rows and 3 columns; pixel (row, column) is recorded at second column + 1 and
// holds the point (column + 1, row, 0), coloured in row 1.
class SmallScan : public IMobileScanData {
public:
    Kv_1_1::String getName() const override { return "scan 7"; }
    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override { return Kv_1_1::makeSmart<Ux::PtDataScan>(2, 3); }
    bool getPixelTime(int row, int column, long long* time) const override {
        // Returns before writing, so the caller's time variable keeps its old value.
        if (row == 0 && column == 2) return false;  // a pixel without time
        *time = TimeConversion::convertToIntegerTime(column + 1.0);
        return true;
    }
    ScanPointRecord getLocalPoint(int row, int column, const double* distance) const override {
        ScanPointRecord r;
        // Returned untouched, a record has no point, which is how a caller recognises the gap.
        if (row == 1 && column == 2) return r;  // no point
        // A null distance means the recorded point. Otherwise the distance is a plain factor on
        // the position, so 0.5 turns (1, 0, 0) into (0.5, 0, 0).
        const float scale = distance ? static_cast<float>(*distance) : 1.0f;
        r.position = {scale * static_cast<float>(column + 1), scale * static_cast<float>(row), 0.0f};
        if (row == 1) r.setColour(10, 20, 30);
        else r.setIntensity(static_cast<std::uint16_t>(700 + column));
        return r;
    }
    double getDistance(int, int) const override { return 0.0; }
    // Same as the local point, so a caller gets one answer whichever of the two it asks.
    ScanPointRecord getRayPoint(int row, int column, const double* distance) const override {
        return getLocalPoint(row, column, distance);
    }
    std::uint16_t getPixelValue(int, int) const override { return 0; }
    void setReflectance(int, int, std::uint16_t) override {}
    bool isStationary() const override { return false; }
    AnchorSections getAnchorSections() const override { return {}; }
    std::shared_ptr<const SensorData> getSensorData() const override { return nullptr; }
    GravityMeasurements getGravityMeasurements() const override { return {}; }
    ScanAccessHandle acquireAccess() const override { return {}; }
    ScanAccessHandle acquireWriteAccess() override { return {}; }
    ScanAccessHandle tryAcquireAccess() const override { return {}; }
    double getRotationSpeed() const override { return 0.0; }
    int getColumnCount() const override { return 3; }
    double getColumnAngle(int) const override { return 0.0; }
    long long getColumnStartTime(int) const override { return 0; }
    long long getColumnEndTime(int) const override { return 0; }
    int getSeamColumn() const override { return 0; }
    int getRowStep() const override { return 1; }
};

}  // namespace

TEST(ScanInterface, SecondNamesForwardToTheFirst) {
    const SmallScan scan;
    // Called through the interface, since the second names are not defined in SmallScan.
    const IMobileScanData& s = scan;
    EXPECT_EQ(s.getScanName(), Kv_1_1::String("scan 7"));
    long long a = 0, b = 0;
    EXPECT_TRUE(s.getPointTime(1, 1, &a));
    EXPECT_TRUE(s.getPixelTime(1, 1, &b));
    EXPECT_EQ(a, b);
    // A failure must come through as well: this pixel has no time.
    EXPECT_FALSE(s.getPointTime(0, 2, &a));
}

TEST(ScanInterface, GlobalScanPointGoesThroughTheTrajectoryAtThePixelTime) {
    // The scanner moves along x by 1 m per second and turns 90 degrees about z at 2 s.
    const TrafoT<double> at1(Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond::Identity(), true);
    const TrafoT<double> at2(Eigen::Vector3d(2, 0, 0),
                             Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())), true);
    // The nodes lie at 1 s and 2 s, exactly the times of columns 0 and 1, so the expected values
    // need no interpolation.
    const Trajectory trajectory({TrajectoryNode(1.0, at1, TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                                                Eigen::Matrix3d::Zero(), true),
                                 TrajectoryNode(2.0, at2, TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                                                Eigen::Matrix3d::Zero(), true)});
    const SmallScan scan;

    const auto p00 = scan.getGlobalScanPt(0, 0, trajectory);  // t = 1 s, local (1, 0, 0)
    // The pose at 1 s only shifts: 1 + 1 = 2.
    EXPECT_EQ(p00.position, Kv_1_1::Vec3d<float>(2.0f, 0.0f, 0.0f));
    EXPECT_FALSE(p00.colorValid);
    EXPECT_EQ(p00.reflectance, 700);

    const auto p11 = scan.getGlobalScanPt(1, 1, trajectory);  // t = 2 s, local (2, 1, 0) turned by 90 degrees
    // Turned by 90 degrees, (2, 1, 0) becomes (-1, 2, 0); the shift by 2 along x then gives (1, 2,
    // 0).
    EXPECT_NEAR(p11.position.x, 2.0f - 1.0f, 1e-6f);
    EXPECT_NEAR(p11.position.y, 2.0f, 1e-6f);
    EXPECT_TRUE(p11.colorValid);
    EXPECT_EQ(p11.red, 10);
    EXPECT_EQ(p11.green, 20);
    EXPECT_EQ(p11.blue, 30);

    const double half = 0.5;
    // Local (0.5, 0, 0) plus the shift of 1.
    EXPECT_EQ(scan.getGlobalScanPt(0, 0, trajectory, &half).position, Kv_1_1::Vec3d<float>(1.5f, 0.0f, 0.0f));

    // The failures below share one outcome, a zero position, so a caller cannot tell them apart by
    // it.
    const Kv_1_1::Vec3d<float> none{};
    EXPECT_EQ(scan.getGlobalScanPt(0, 2, trajectory).position, none);  // no time
    EXPECT_EQ(scan.getGlobalScanPt(1, 2, trajectory).position, none);  // no point
    // The only node is at 5 s and the pixel at 1 s; the pose is not extrapolated.
    const Trajectory later({TrajectoryNode(5.0, at1, TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(),
                                           Eigen::Matrix3d::Zero(), true)});
    EXPECT_EQ(scan.getGlobalScanPt(0, 0, later).position, none);  // time outside the trajectory
}

TEST(ScanPointRecord, ReadsAndWritesTheEighteenByteLayout) {
    // Twelve bytes of coordinates, two of value, two shared by intensity or red and green, one of
    // blue and one of flags.
    std::array<unsigned char, ScanPointRecord::SIZE> bytes{};
    const float xyz[3] = {1.5f, -2.0f, 3.25f};
    std::memcpy(bytes.data(), xyz, sizeof xyz);
    const std::uint16_t value = 0xBEEF, intensity = 1234;
    std::memcpy(bytes.data() + 12, &value, 2);
    std::memcpy(bytes.data() + 14, &intensity, 2);
    bytes[16] = 0x77;
    // Only the lowest flag bit tells colour from intensity: 0x80 leaves it clear, 0x81 below sets
    // it.
    bytes[17] = 0x80;  // other flag bits, not coloured

    const ScanPointRecord r = ScanPointRecord::fromBytes(bytes.data());
    EXPECT_EQ(r.position, Kv_1_1::Vec3d<float>(1.5f, -2.0f, 3.25f));
    EXPECT_EQ(r.value, 0xBEEF);
    EXPECT_EQ(r.intensity(), 1234);
    EXPECT_FALSE(r.isColoured());
    EXPECT_TRUE(r.hasPoint());

    bytes[17] = 0x81;
    const ScanPointRecord c = ScanPointRecord::fromBytes(bytes.data());
    EXPECT_TRUE(c.isColoured());
    // The same bytes 14 and 15 that held the intensity are now read as red and green.
    EXPECT_EQ(c.red(), bytes[14]);
    EXPECT_EQ(c.green(), bytes[15]);
    EXPECT_EQ(c.blue(), 0x77);

    // Any 18 bytes come back unchanged (also from an unaligned place).
    std::mt19937 rng(8);
    // One byte longer than a record, so that the record can start at offset 1.
    std::array<unsigned char, ScanPointRecord::SIZE + 1> buffer{};
    for (int round = 0; round < 100; ++round) {
        for (auto& b : buffer) b = static_cast<unsigned char>(rng());
        std::array<unsigned char, ScanPointRecord::SIZE> out{};
        ScanPointRecord::fromBytes(buffer.data() + 1).toBytes(out.data());
        // Compared as bytes, because random bits may form a NaN, which is unequal to itself as a
        // float.
        EXPECT_EQ(0, std::memcmp(out.data(), buffer.data() + 1, out.size()));
    }
}

TEST(ScanPointRecord, IntensityAndColourSwitchTheFlag) {
    ScanPointRecord r;
    EXPECT_FALSE(r.hasPoint());
    // An unrelated bit, set beforehand, must survive both switches: 0x40 to 0x41 and back.
    r.flags = 0x40;
    r.setColour(1, 2, 3);
    EXPECT_TRUE(r.isColoured());
    EXPECT_EQ(r.flags, 0x41);
    r.setIntensity(65535);
    EXPECT_FALSE(r.isColoured());
    EXPECT_EQ(r.flags, 0x40);
    EXPECT_EQ(r.intensity(), 65535);
    // Switching to intensity also clears the blue left from the colour.
    EXPECT_EQ(r.blue(), 0);
}

TEST(ScanAccessHandle, ReleasesOnceWithItsToken) {
    std::vector<std::uint64_t> released;
    // Captures the list by reference, so the list must outlive the handles.
    const auto release = [&](std::uint64_t token) { released.push_back(token); };
    {
        ScanAccessHandle a(release, 5);
        EXPECT_TRUE(a);
        // Moving passes the duty to release on to b; nothing is released yet.
        ScanAccessHandle b = std::move(a);
        EXPECT_FALSE(a);  // NOLINT: a moved-from handle is empty
        EXPECT_TRUE(released.empty());
        ScanAccessHandle c(release, 6);
        c = std::move(b);  // c gives 6 back, then holds 5
        EXPECT_EQ(released, (std::vector<std::uint64_t>{6}));
        c.reset();
        // The second reset finds an empty handle and must not release again.
        c.reset();
        EXPECT_EQ(released, (std::vector<std::uint64_t>{6, 5}));
    }
    // Leaving the block destroys a, b and c, all empty by now, so the list has not grown.
    EXPECT_EQ(released, (std::vector<std::uint64_t>{6, 5}));
    {
        ScanAccessHandle empty;
        EXPECT_FALSE(empty);
    }
    { ScanAccessHandle scoped(release, 9); }
    EXPECT_EQ(released, (std::vector<std::uint64_t>{6, 5, 9}));
}

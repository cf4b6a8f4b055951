/*
 * Checks how a scan and recorded sensor data are cut into mapping packages and how the scanner
 * message of a package is built. GridScan stands in for a real scan with a geometry simple enough
 * to count points by hand, and it logs pixel reads and access handles. The tests follow the
 * converter's own path: windows from the column angles, then the samples, poses and standing
 * status of one window, then the scanner points with their neighbourhood rules. Times are integers
 * in ticks of 100 ns, while the messages carry seconds.
 */
#include "ambula/trajectory/ROSDataConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "data/TimeConversion.h"
#include "ux/PtDataScan.h"

namespace {

using Ux::Ambula::ROSDataConverter;

const long long kT0 = 10000000000LL;   // 1000 s
const long long kColumnStep = 400000;  // 25 Hz profiles
const double kDegree = 0.017453292519943295;

// A scan with a grid of `rows` x 2P columns (P profiles, the back half of profile k in
// column k + P, as the rig records them). By default every pixel lies on a flat wall 3 m
// ahead of the scanner with 1 cm spacing, intensity 1000, and has the time of its
// profile's start plus 0.1 ms per row.
class GridScan : public IMobileScanData {
public:
    // Tests change these public fields before the converter runs; the getters compute their
    // answers from the current values at each call.
    int rows = 40;
    int profiles = 20;
    std::function<double(int)> angle = [](int k) { return 0.3 + k * 0.5 * kDegree; };
    std::function<ScanPointRecord(int, int)> record = [](int row, int column) {
        ScanPointRecord r;
        r.position = {3.0f, 0.01f * static_cast<float>(column), 0.01f * static_cast<float>(row)};
        r.setIntensity(1000);
        return r;
    };
    bool stationary = false;
    AnchorSections anchors;
    bool withPointData = true;
    // The counters are mutable because the interface reads pixels and takes access through const
    // methods. The map counts reads for each pair of row and column.
    mutable std::map<std::pair<int, int>, int> fetches;
    // The first counter is the number of handles open now, the second the number ever taken.
    // Together they show both that access was released and that it was not taken pixel by pixel.
    mutable int accessesHeld = 0;
    mutable int accessesTaken = 0;

    // Columns k and k + P belong to the same profile and so share its angle and its times.
    int profileOf(int column) const { return column % profiles; }

    Kv_1_1::String getName() const override { return "grid"; }
    // The point data carries only the grid's size of rows by 2P columns; the points themselves
    // come from getLocalPoint. An empty pointer plays a scan whose data is not there.
    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override {
        if (!withPointData) return {};
        return Kv_1_1::makeSmart<Ux::PtDataScan>(rows, 2 * profiles);
    }
    bool getPixelTime(int row, int column, long long* time) const override {
        *time = getColumnStartTime(column) + row * 1000;
        return true;
    }
    // Reports a read without an open handle or outside the grid as a failure, then logs it. EXPECT
    // is used because the ASSERT macros return without a value and cannot stand in a function that
    // returns a record.
    ScanPointRecord getLocalPoint(int row, int column, const double*) const override {
        EXPECT_GT(accessesHeld, 0) << "read without access";
        EXPECT_TRUE(row >= 0 && row < rows && column >= 0 && column < 2 * profiles) << row << " " << column;
        ++fetches[{row, column}];
        return record(row, column);
    }
    double getDistance(int, int) const override { return 0.0; }
    ScanPointRecord getRayPoint(int, int, const double*) const override { return {}; }
    std::uint16_t getPixelValue(int, int) const override { return 0; }
    void setReflectance(int, int, std::uint16_t) override {}
    bool isStationary() const override { return stationary; }
    AnchorSections getAnchorSections() const override { return anchors; }
    std::shared_ptr<const SensorData> getSensorData() const override { return nullptr; }
    GravityMeasurements getGravityMeasurements() const override { return {}; }
    ScanAccessHandle acquireAccess() const override {
        ++accessesHeld;
        ++accessesTaken;
        // The handle runs this function when it gives the access back. It captures this, so the
        // scan must outlive its handles.
        return ScanAccessHandle([this](std::uint64_t) { --accessesHeld; }, 1);
    }
    ScanAccessHandle acquireWriteAccess() override { return {}; }
    ScanAccessHandle tryAcquireAccess() const override { return acquireAccess(); }
    double getRotationSpeed() const override { return 1500.0; }
    int getColumnCount() const override { return profiles; }
    double getColumnAngle(int column) const override { return angle(profileOf(column)); }
    long long getColumnStartTime(int column) const override { return kT0 + profileOf(column) * kColumnStep; }
    // A column ends one tick before the next one starts, so a time belongs to one profile.
    long long getColumnEndTime(int column) const override { return getColumnStartTime(column) + kColumnStep - 1; }
    int getSeamColumn() const override { return 0; }
    int getRowStep() const override { return 1; }
};

std::shared_ptr<const mapping::ImuData> imuSample(long long t, double az = 9.81, double wz = 0.0) {
    return std::make_shared<const mapping::ImuData>(mapping::Time(TimeConversion::convertToSeconds(t)),
                                                    mapping::Vector3<double>(0, 0, az),
                                                    mapping::Vector3<double>(0, 0, wz));
}

// The three points are default ones: the tests look at the time and the identity of a profile, not
// at its shape.
std::shared_ptr<const mapping::RangefinderData> profile(long long t) {
    return std::make_shared<const mapping::RangefinderData>(mapping::Time(TimeConversion::convertToSeconds(t)),
                                                            mapping::Vector3<double>(),
                                                            std::vector<mapping::TimedRangefinderPoint>(3));
}

// Line-LIDAR profiles from 1 s before to 10 s after the scan start, every 0.1 s, and IMU
// samples every 10 ms.
SensorData recorded() {
    // The profiles are stored under "scan", the name the converter reads; in a package they appear
    // as 2D data under "hokuyo". The data reaches beyond the scan on both sides, so limits set by
    // a window can be told from the end of the data.
    SensorData data;
    for (long long t = kT0 - 10000000; t <= kT0 + 100000000; t += 1000000)
        data.rangefinderSensors["scan"][t] = profile(t);
    for (long long t = kT0 - 10000000; t <= kT0 + 100000000; t += 100000) data.imuSensors["imu"][t] = imuSample(t);
    return data;
}

TEST(ROSDataConverterNames, SensorNames) {
    // The names are keys in the maps of SensorData, and a change would make lookups by the old
    // name fail.
    EXPECT_EQ(ROSDataConverter::quiboName, "zzQuibo");
    EXPECT_EQ(ROSDataConverter::hokuyoName, "hokuyo");
    EXPECT_EQ(ROSDataConverter::virtual2DSensor, "scan");
    EXPECT_EQ(ROSDataConverter::virtualScanningStatusSensor, "scanningStatus");
}

TEST(ROSDataConverterPackages, WindowsOfATurn) {
    struct Case {
        const char* name;
        std::function<double(int)> angle;
        int profiles;
        double maxAngle;
        std::vector<int> firstColumns;  // of each window
    };
    // A column opens a new window once it has turned far enough from the window's first column. In
    // the first case column 10 is at 10.1 degrees and column 20 again 10.1 further on. In the
    // second, column 3 is at 0.1 + 4 pi = 12.67; the raw difference of 6.47 loses a whole turn and
    // leaves 0.18, above the limit of 0.1. A negative turn is not taken for one of nearly 2 pi, so
    // the backwards scan stays in one window.
    const Case cases[] = {
        // About 25 degrees over the first half, 10 degree windows: 0-9, 10-19, 20-24.
        {"25 degrees", [](int k) { return 0.3 + k * 1.01 * kDegree; }, 25, 10 * kDegree, {0, 10, 20}},
        // Across 2 pi: 6.2 rad to 0.1 rad is a turn of 0.18 rad, not -6.1.
        {"wrap", [](int k) { return k < 3 ? 6.2 : 0.1 + 2 * 6.283185307179586; }, 6, 0.1, {0, 3}},
        {"one column per window", [](int k) { return 0.1 * k; }, 4, 0.05, {0, 1, 2, 3}},
        {"backwards never reaches", [](int k) { return -0.1 * k; }, 5, 0.05, {0}},
    };
    for (const Case& c : cases) {
        GridScan scan;
        scan.profiles = c.profiles;
        scan.angle = c.angle;
        const std::vector<TimeWindow> windows = ROSDataConverter::createMappingPackages(&scan, c.maxAngle);
        ASSERT_EQ(windows.size(), c.firstColumns.size()) << c.name;
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const int firstColumn = c.firstColumns[w];
            // Windows follow each other without a gap: each ends with the column before the next
            // one's first, and the last takes the rest of the front half.
            const int lastColumn = w + 1 < windows.size() ? c.firstColumns[w + 1] - 1 : c.profiles - 1;
            // The first window is open at its start, so that samples recorded before the scan fall
            // into it.
            EXPECT_EQ(windows[w].start, w == 0 ? TimeWindow::OPEN_START : scan.getColumnStartTime(firstColumn))
                << c.name << " " << w;
            EXPECT_EQ(windows[w].end, scan.getColumnEndTime(lastColumn)) << c.name << " " << w;
        }
        // The member form gives the same windows.
        const SensorData none;
        EXPECT_EQ(ROSDataConverter(&scan, none, 1).createMappingPackages(c.maxAngle), windows) << c.name;
    }
}

TEST(ROSDataConverterPackages, BadInput) {
    GridScan scan;
    // NaN has to be refused with the rest, though it is neither below nor equal to zero.
    for (const double angle : {0.0, -0.1, std::nan("")})
        EXPECT_THROW(ROSDataConverter::createMappingPackages(&scan, angle), Ux::InternalErrorException) << angle;
    EXPECT_THROW(ROSDataConverter::createMappingPackages(nullptr, 0.1), Ux::InternalErrorException);
    scan.withPointData = false;
    EXPECT_THROW(ROSDataConverter::createMappingPackages(&scan, 0.1), Ux::InternalErrorException);
}

TEST(ROSDataConverterPackages, SamplesOfTheWindowAndTheStatus) {
    GridScan scan;
    const SensorData data = recorded();
    const ROSDataConverter converter(&scan, data, 1);
    const TimeWindow window(kT0 + 1000000, kT0 + 2000000);  // 0.1 s: IMU at +0, +10 ms, ... +90 ms
    const SensorData package = converter.createROSDataForMappingPackage(window, TrafoT<double>(), nullptr, true, false);
    const auto& imu = package.imuSensors.at("imu");
    // The sample at the window start is left out (2 ticks of margin), the one at the end too.
    ASSERT_EQ(imu.size(), 9u);
    EXPECT_EQ(imu.begin()->first, kT0 + 1100000);
    EXPECT_EQ(imu.rbegin()->first, kT0 + 1900000);
    // Averaging is switched on in this call, yet the sample is the input's own object: a moving
    // scan's IMU data is passed on as it is.
    EXPECT_EQ(imu.begin()->second.get(), data.imuSensors.at("imu").at(kT0 + 1100000).get());
    // No trajectory: no poses. The line LIDAR's profile at the window start is left out.
    EXPECT_TRUE(package.absolutePose2DSensors.empty());
    // Profiles come every 0.1 s, so this window has them on its two borders only and both are left
    // out. The result may lack the sensor or hold it empty.
    EXPECT_TRUE(package.rangefinder2DSensors.empty() || package.rangefinder2DSensors.at("hokuyo").empty());
    EXPECT_TRUE(package.rangefinderSensors.empty());
    const auto& status = package.scanningStatusSensors.at("scanningStatus");
    ASSERT_EQ(status.size(), 1u);
    // The status is one message at the window's end, not a series over the window.
    EXPECT_EQ(status.begin()->first, window.end);
    EXPECT_FALSE(status.begin()->second->getStationary());
    EXPECT_DOUBLE_EQ(status.begin()->second->getTimeStamp().get(), TimeConversion::convertToSeconds(window.end));

    // A profile inside, shared; the first window is standing even for a moving scan.
    const SensorData first = converter.createROSDataForMappingPackage(TimeWindow(TimeWindow::OPEN_START, kT0 + 1500000),
                                                                      TrafoT<double>(), nullptr, false, false);
    EXPECT_TRUE(first.scanningStatusSensors.at("scanningStatus").begin()->second->getStationary());
    const auto& lidar = first.rangefinder2DSensors.at("hokuyo");
    // The open start lets in the profiles from -1.0 s to +0.1 s in steps of 0.1 s, which makes 12;
    // the next one, at +0.2 s, lies after the window's end.
    EXPECT_EQ(lidar.size(), 12u);  // kT0 - 1 s ... kT0 + 0.1 s
    EXPECT_EQ(lidar.at(kT0).get(), data.rangefinderSensors.at("scan").at(kT0).get());
}

TEST(ROSDataConverterPackages, StatusFromTheAnchorSections) {
    GridScan scan;
    // The scanner stands from 0 to 0.5 s. A window within that span is stationary, one that
    // straddles its end is a sequence border and not stationary, and one after it is neither. No
    // case uses an open start, because the first window counts as standing whatever the sections
    // say.
    scan.anchors.insertSection({kT0, kT0 + 5000000});
    const SensorData data = recorded();
    const ROSDataConverter converter(&scan, data, 1);
    struct Case {
        TimeWindow window;
        bool stationary;
        bool border;
    };
    for (const Case& c :
         {Case{{kT0 + 1000000, kT0 + 2000000}, true, false}, Case{{kT0 + 4000000, kT0 + 6000000}, false, true},
          Case{{kT0 + 6000000, kT0 + 7000000}, false, false}}) {
        const auto status = converter.createROSDataForMappingPackage(c.window, TrafoT<double>(), nullptr, false, false)
                                .scanningStatusSensors.at("scanningStatus")
                                .begin()
                                ->second;
        EXPECT_EQ(status->getStationary(), c.stationary) << c.window.start;
        EXPECT_EQ(status->getSequenceBorder(), c.border) << c.window.start;
    }
}

TEST(ROSDataConverterPackages, PosesFromTheTwoDimensionalTrajectory) {
    GridScan scan;
    const SensorData data = recorded();
    std::vector<TrajectoryNode> nodes;
    for (int k = 0; k <= 10; ++k)
        nodes.emplace_back(1000.0 + 0.01 * k,
                           TrafoT<double>(Eigen::Vector3d(k, 0, 0), Eigen::Quaterniond::Identity(), true),
                           TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true);
    const Trajectory trajectory(nodes);  // 1000.00 s to 1000.10 s
    const ROSDataConverter converter(&scan, data, 1);
    const TimeWindow window(kT0 + 500000, kT0 + 2000000);  // 1000.05 s to 1000.2 s
    const SensorData package =
        converter.createROSDataForMappingPackage(window, TrafoT<double>(), &trajectory, false, false);
    const auto& poses = package.absolutePose2DSensors.at("scan");
    // The window end (clamped to the trajectory's end) and the IMU times the trajectory holds
    // (1000.06 ... 1000.10 s).
    ASSERT_EQ(poses.size(), 6u);
    // The window ends 0.1 s after the trajectory does. The pose is that of the last node, x = 10,
    // but its key and its stamp are those of the window's end.
    EXPECT_DOUBLE_EQ(poses.at(window.end)->getPose().translation.x, 10.0);
    EXPECT_DOUBLE_EQ(poses.at(window.end)->getTimeStamp().get(), TimeConversion::convertToSeconds(window.end));
    // 700000 ticks are 0.07 s, the time of node 7.
    EXPECT_NEAR(poses.at(kT0 + 700000)->getPose().translation.x, 7.0, 1e-9);
    EXPECT_EQ(poses.at(kT0 + 700000)->getFirstVectors()[0], mapping::Vector3<double>());
}

TEST(ROSDataConverterPackages, ImuOfAStandingScan) {
    GridScan scan;
    scan.stationary = true;
    SensorData data = recorded();
    // A spike inside the scan's span, and samples outside it that are far off.
    data.imuSensors["imu"][kT0 + 3000000] = imuSample(kT0 + 3000000, 30.0);
    data.imuSensors["imu"][kT0 - 5000000] = imuSample(kT0 - 5000000, 5.0);
    const ROSDataConverter converter(&scan, data, 1);
    // Neither planted sample lies in this window. They can affect the result only through the
    // mean, which is taken over the span of the whole scan.
    const TimeWindow window(kT0 + 1000000, kT0 + 2000000);
    const auto averaged = converter.createROSDataForMappingPackage(window, TrafoT<double>(), nullptr, true, false);
    for (const auto& [t, s] : averaged.imuSensors.at("imu")) {
        // The mean must be free of both planted samples. The scan spans about 0.8 s or some 80
        // samples, so the spike alone would shift it by about 20.19 / 80 = 0.25.
        EXPECT_NEAR(s->getLinearAcceleration().z, 9.81, 1e-12) << t;
        // The samples share the mean's values but keep their own times; the mean itself carries
        // the time of the first sample averaged.
        EXPECT_DOUBLE_EQ(s->getTimeStamp().get(), TimeConversion::convertToSeconds(t));
    }
    // With averaging off even a standing scan passes the recorded objects on unchanged.
    const auto plain = converter.createROSDataForMappingPackage(window, TrafoT<double>(), nullptr, false, false);
    EXPECT_EQ(plain.imuSensors.at("imu").begin()->second.get(),
              data.imuSensors.at("imu").at(plain.imuSensors.at("imu").begin()->first).get());
    // No IMU sensor: no IMU part.
    SensorData noImu = recorded();
    noImu.imuSensors.clear();
    const auto without = ROSDataConverter(&scan, noImu, 1)
                             .createROSDataForMappingPackage(window, TrafoT<double>(), nullptr, true, false);
    EXPECT_TRUE(without.imuSensors.empty());
    // A standing scan whose span holds one sample only: the filter keeps none, the sample stays.
    SensorData sparse = recorded();
    sparse.imuSensors["imu"].clear();
    sparse.imuSensors["imu"][kT0 + 1500000] = imuSample(kT0 + 1500000, 9.5);
    const auto kept = ROSDataConverter(&scan, sparse, 1)
                          .createROSDataForMappingPackage(window, TrafoT<double>(), nullptr, true, false);
    // An empty filter result must not reach the average, which throws on an empty range.
    EXPECT_EQ(kept.imuSensors.at("imu").at(kT0 + 1500000)->getLinearAcceleration().z, 9.5);
}

// --- the scanner message ---

mapping::RangefinderData scannerMessage(const GridScan& scan, int step, const TimeWindow& window,
                                        const SensorData& data) {
    // The identity transform leaves points in the scanner's own frame, with the scanner at the
    // origin. Without a trajectory the line-LIDAR profiles decide which columns can be used.
    return ROSDataConverter(&scan, data, step).createMappingQuiboData(window, TrafoT<double>(), nullptr);
}

// The end lies 4 s after the scan's start, past the 0.8 s that 20 profiles take and still within
// the 10 s of recorded data.
const TimeWindow kAllColumns(TimeWindow::OPEN_START, kT0 + 100 * kColumnStep);

TEST(ROSDataConverterScanner, FlatWallGivesOrientedPoints) {
    GridScan scan;
    const SensorData data = recorded();
    const mapping::RangefinderData message = scannerMessage(scan, 2, kAllColumns, data);
    // Columns 2 .. P - 2 of the front half (rows R-1-k, k = 4, 6, ... < 36) and their partners;
    // partners of columns P - 2 reach past the grid and are rejected.
    const std::size_t perColumn = 16;
    EXPECT_EQ(message.getRanges().size(), perColumn * (17 + 16));
    EXPECT_DOUBLE_EQ(message.getTimeStamp().get(), TimeConversion::convertToSeconds(kAllColumns.end));
    for (const auto& p : message.getRanges()) {
        ASSERT_EQ(p.vectors.size(), 4u);
        const Eigen::Vector3f o0(p.vectors[0].x, p.vectors[0].y, p.vectors[0].z);
        const Eigen::Vector3f o1(p.vectors[1].x, p.vectors[1].y, p.vectors[1].z);
        const Eigen::Vector3f toPoint(p.position.x, p.position.y, p.position.z);
        // The scanner is at the origin here, so the point itself is the ray; the normal from the
        // first two vectors must face back along it.
        EXPECT_LT(o0.cross(o1).dot(toPoint), 0.0f);
        // The message is stamped with the window's end, and point times count from there, so they
        // are zero or negative.
        EXPECT_LE(p.time, 0.0f);
    }
    // Each record fetched at most once; access released.
    for (const auto& [pixel, count] : scan.fetches) EXPECT_EQ(count, 1) << pixel.first << " " << pixel.second;
    EXPECT_EQ(scan.accessesHeld, 0);
    // One handle covers the whole message instead of one for each pixel.
    EXPECT_EQ(scan.accessesTaken, 1);
}

TEST(ROSDataConverterScanner, NeighbourhoodRules) {
    // The centre pixel (row 20, column 5) with one neighbour changed; step 1, window on column 5.
    struct Case {
        const char* name;
        std::function<void(ScanPointRecord&, int row, int column)> change;
        bool kept;
    };
    // With step 1 the neighbourhood reaches two rows and two columns to each side, so (22, 7) is
    // its corner. One bad neighbour is enough to reject the centre. A colour is judged by (red +
    // green) * 8 against the same bound of 700 as an intensity, and the bound itself passes.
    // Distances of 51 m and 49 m lie on either side of the 50 m limit. The slopes 6.3137515 and
    // 2.7474774 are the tangents of 81 and 70 degrees.
    const Case cases[] = {
        {"as is", [](ScanPointRecord&, int, int) {}, true},
        {"neighbour missing",
         [](ScanPointRecord& r, int row, int c) {
             if (row == 22 && c == 7) r.position = {0, 0, 0};
         },
         false},
        {"intensity 699",
         [](ScanPointRecord& r, int row, int c) {
             if (row == 19 && c == 4) r.setIntensity(699);
         },
         false},
        {"intensity 700", [](ScanPointRecord& r, int, int) { r.setIntensity(700); }, true},
        {"colour 696", [](ScanPointRecord& r, int, int) { r.setColour(40, 47, 45); }, false},  // (40 + 47) * 8
        {"colour 704", [](ScanPointRecord& r, int, int) { r.setColour(40, 48, 45); }, true},   // (40 + 48) * 8
        // The corner neighbour (22, 7) moved along the wall: 1.9999 m and 2.01 m from the centre.
        {"neighbour 2.0 m",
         [](ScanPointRecord& r, int row, int c) {
             if (row == 22 && c == 7) r.position.y = 0.05f + 1.9998f;
         },
         true},
        {"neighbour 2.01 m",
         [](ScanPointRecord& r, int row, int c) {
             if (row == 22 && c == 7) r.position.y = 0.05f + 2.0099f;
         },
         false},
        {"off the plane",
         [](ScanPointRecord& r, int row, int c) {
             if (row == 20 && c == 3) r.position.x = 3.06f;
         },
         false},
        {"beyond 50 m", [](ScanPointRecord& r, int, int) { r.position.x += 48.0f; }, false},
        {"at 49 m", [](ScanPointRecord& r, int, int) { r.position.x += 46.0f; }, true},
        {"oblique 81 degrees",
         [](ScanPointRecord& r, int row, int) {
             // The wall turned about z by 81 degrees: depth grows along the row direction.
             r.position.x = 3.0f + 0.01f * static_cast<float>(row) * 6.3137515f;
         },
         false},
        {"oblique 70 degrees",
         [](ScanPointRecord& r, int row, int) { r.position.x = 3.0f + 0.01f * static_cast<float>(row) * 2.7474774f; },
         true},
    };
    const SensorData data = recorded();
    for (const Case& c : cases) {
        GridScan scan;
        scan.profiles = 10;
        // The original function is copied before scan.record is replaced. Calling scan.record from
        // the new function would make it call itself without end.
        const auto base = scan.record;
        scan.record = [&, base](int row, int column) {
            ScanPointRecord r = base(row, column);
            c.change(r, row, column);
            return r;
        };
        // A window's end is exclusive for columns, so this one holds column 5 alone, together with
        // its partner, column 15.
        const TimeWindow column5(scan.getColumnStartTime(5), scan.getColumnStartTime(6));
        const mapping::RangefinderData message = scannerMessage(scan, 1, column5, data);
        bool found = false;
        for (const auto& p : message.getRanges())
            if (std::abs(p.position.z - 0.20f) < 1e-6f && std::abs(p.position.y - 0.05f) < 1e-6f) found = true;
        EXPECT_EQ(found, c.kept) << c.name;
    }
}

TEST(ROSDataConverterScanner, ColumnsAndSteps) {
    const SensorData data = recorded();
    GridScan scan;
    // A window that ends at column 5's start: column 5 is left out, column 4 taken.
    const TimeWindow upTo5(TimeWindow::OPEN_START, scan.getColumnStartTime(5));
    const auto message = scannerMessage(scan, 2, upTo5, data);
    // 16 rows, 2 halves and 3 columns make 96 points.
    EXPECT_EQ(message.getRanges().size(), 16u * 2 * 3);  // columns 2, 3, 4 and their partners
    // A step so large that 2s >= R - 2s yields nothing.
    EXPECT_TRUE(scannerMessage(scan, 10, kAllColumns, data).getRanges().empty());
    // Columns after the last line-LIDAR profile are left out without a trajectory.
    SensorData early = recorded();
    auto& lidar = early.rangefinderSensors["scan"];
    lidar.erase(lidar.upper_bound(scan.getColumnStartTime(3)), lidar.end());
    // The last profile now sits exactly on the start of column 3. That column still counts and
    // column 4 does not, which leaves 16 * 2 * 2 = 64 points.
    lidar[scan.getColumnStartTime(3)] = profile(scan.getColumnStartTime(3));
    EXPECT_EQ(scannerMessage(scan, 2, kAllColumns, early).getRanges().size(), 16u * 2 * 2);  // columns 2, 3
}

TEST(ROSDataConverterScanner, BadInput) {
    const SensorData data = recorded();
    const auto error = ambula_test::captureInternalError(
        [&] { ROSDataConverter(nullptr, data, 1).createMappingQuiboData(kAllColumns, TrafoT<double>(), nullptr); });
    EXPECT_EQ(ambula_test::utf8(error.getDesc()), "No scan available.");
    EXPECT_EQ(ambula_test::utf8(error.getFunction()), "Ux::Ambula::ROSDataConverter::createMappingQuiboData");
    GridScan scan;
    for (const int step : {0, -3}) {
        EXPECT_THROW(scannerMessage(scan, step, kAllColumns, data), Ux::InternalErrorException) << step;
        // The step is checked before the first pixel is read. A step of 0 could not move a loop
        // over the rows forward.
        EXPECT_TRUE(scan.fetches.empty());
    }
    // A missing line-LIDAR sensor and one without profiles are both errors, because without a
    // trajectory nothing else tells which columns can be used.
    EXPECT_THROW(scannerMessage(scan, 2, kAllColumns, SensorData()), Ux::InternalErrorException);
    SensorData emptyLidar = data;
    emptyLidar.rangefinderSensors["scan"].clear();
    EXPECT_THROW(scannerMessage(scan, 2, kAllColumns, emptyLidar), Ux::InternalErrorException);
    // Asking for the scanner message as part of a package lets the same error through instead of
    // returning a package without it.
    EXPECT_THROW(ROSDataConverter(&scan, SensorData(), 2)
                     .createROSDataForMappingPackage(kAllColumns, TrafoT<double>(), nullptr, false, true),
                 Ux::InternalErrorException);
    scan.withPointData = false;
    EXPECT_THROW(scannerMessage(scan, 2, kAllColumns, data), Ux::InternalErrorException);
    // No failure above may leave a handle open, whether it came before or after access was taken.
    EXPECT_EQ(scan.accessesHeld, 0);
}

}  // namespace

/*
 * Checks the simulated scanner's scans through their query interface: points, rays, pixel times,
 * column data, surface ids, access handles and sensor data. Most tests read two recordings shared
 * by the suite, one with noise and one without, while tests that need another scene or write to a
 * scan build their own. The usual path goes from a pixel to its time, from there to the true
 * device pose, and through that pose to the surface the pixel claims to have hit. Rows and columns
 * address a grid whose second half of columns looks backwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "SimTestConfigs.h"
#include "data/TimeConversion.h"
#include "sim/Recording.h"

namespace {

using V3 = Eigen::Vector3d;

V3 position(const ScanPointRecord& r) { return V3(r.position.x, r.position.y, r.position.z); }

// Holds the two recordings, built once for the suite because the tests using them only read. A
// test that changes a scan must make its own recording, or later tests would see the change.
class SimulatedScanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        noisy = new sim::Recording(sim_test::quickRoom());
        clean = new sim::Recording(sim_test::quickRoomNoiseFree());
    }
    static void TearDownTestSuite() {
        delete noisy;
        delete clean;
    }
    static sim::Recording* noisy;
    static sim::Recording* clean;
};
sim::Recording* SimulatedScanTest::noisy = nullptr;
sim::Recording* SimulatedScanTest::clean = nullptr;

TEST_F(SimulatedScanTest, EveryPointLiesOnItsSurfaceThroughThePoseAtItsPixelTime) {
    for (const sim::Recording* recording : {clean, noisy}) {
        // Noisy ranges may be off by six standard deviations; the noise-free recording gets only a
        // rounding allowance.
        const double tolerance = recording == clean ? 2e-5 : 6 * recording->config().scanner.rangeNoise;
        ASSERT_EQ(recording->scanCount(), 4u);
        for (std::size_t k = 0; k < recording->scanCount(); ++k) {
            const sim::SimulatedScan& scan = recording->scan(k);
            int points = 0;
            for (int c = 0; c < scan.geometry().columns(); ++c)
                for (int r = 0; r < scan.geometry().rows(); ++r) {
                    const ScanPointRecord record = scan.getLocalPoint(r, c);
                    const int id = scan.surfaceAt(r, c);
                    // A record has a point exactly when a surface id is known; -1 stands for no
                    // return.
                    ASSERT_EQ(record.hasPoint(), id >= 0);
                    if (id < 0) continue;
                    long long t = 0;
                    ASSERT_TRUE(scan.getPixelTime(r, c, &t));
                    // Local points are in the device frame at the moment the pixel was measured.
                    // One pose for the whole scan would miss the surfaces, since the platform
                    // drives while scanning.
                    const V3 world = recording->truth().devicePose(Device::Quibo, t) * position(record);
                    ASSERT_LT(recording->scene().distanceToSurface(id, world, recording->clock().relative(t)),
                              tolerance)
                        << "scan " << k << " pixel " << r << ", " << c;
                    ASSERT_NEAR(position(record).norm(), scan.getDistance(r, c), 1e-5);
                    ++points;
                }
            // More than nine tenths of the pixels must have been compared, so a mostly empty scan
            // cannot pass.
            EXPECT_GT(points, scan.geometry().rows() * scan.geometry().columns() * 9 / 10);
        }
    }
}

TEST_F(SimulatedScanTest, ColumnAndItsSeamPartnerSpanOneVerticalPlaneToOppositeSides) {
    const sim::SimulatedScan& scan = clean->scan(1);
    // The seam is the last column of the front half, so a seam at 59 means 120 grid columns, with
    // column 0 paired with 60 and column 59 with 119.
    const int seam = scan.getSeamColumn();
    const int columns = scan.getPointData()->getColumnCount();
    ASSERT_EQ(columns, 2 * (seam + 1));
    // The scan's own column count covers the front half only, unlike that of its point data. Use
    // the latter or the geometry to walk the whole grid.
    ASSERT_EQ(scan.getColumnCount(), seam + 1);
    const double farAway = 10.0;
    for (int c = 0; c <= seam; ++c) {
        const int partner = c + seam + 1;
        // Partners belong to one mirror turn at one head position and therefore share angle and
        // time window, even though their pixels are measured at different moments within it.
        EXPECT_EQ(scan.getColumnAngle(c), scan.getColumnAngle(partner));
        EXPECT_EQ(scan.getColumnStartTime(c), scan.getColumnStartTime(partner));
        EXPECT_EQ(scan.getColumnEndTime(c), scan.getColumnEndTime(partner));
        const double phi = scan.getColumnAngle(c);
        const V3 heading(std::cos(phi), std::sin(phi), 0.0);
        // Horizontal and at right angles to the heading: a zero product puts a ray in the vertical
        // plane, and the sign along the heading then tells front from back.
        const V3 planeNormal(-std::sin(phi), std::cos(phi), 0.0);
        for (int r = 0; r < scan.getPointData()->getRowCount(); ++r) {
            // Asking for a ray at a given distance works for pixels without a return too, so every
            // row can be checked. Dividing by that distance gives a unit direction.
            const V3 front = position(scan.getRayPoint(r, c, &farAway)) / farAway;
            const V3 back = position(scan.getRayPoint(r, partner, &farAway)) / farAway;
            EXPECT_NEAR(front.dot(planeNormal), 0.0, 1e-6);
            EXPECT_NEAR(back.dot(planeNormal), 0.0, 1e-6);
            EXPECT_GT(front.dot(heading), 0.0);
            EXPECT_LT(back.dot(heading), 0.0);
            // The same row looks at the same polar angle on both sides.
            EXPECT_NEAR(front.z(), back.z(), 1e-6);
            EXPECT_NEAR(front.head<2>().norm(), back.head<2>().norm(), 1e-6);
        }
    }
    // Rows run from near the zenith down to below the horizon.
    const V3 top = position(scan.getRayPoint(0, 0, &farAway));
    const V3 bottom = position(scan.getRayPoint(scan.geometry().rows() - 1, 0, &farAway));
    // At distance 10 a height above 9.9 is within about 8 degrees of the zenith, and one below -8
    // is more than 53 degrees under the horizon.
    EXPECT_GT(top.z(), 9.9);
    EXPECT_LT(bottom.z(), -8.0);
}

TEST_F(SimulatedScanTest, PixelTimesIncreaseAlongTheScan) {
    const sim::SimulatedScan& scan = noisy->scan(2);
    const int profiles = scan.getColumnCount();
    const int rows = scan.geometry().rows();
    // One tick before the start, so that the first comparison has a valid predecessor.
    long long last = scan.startTime() - 1;
    for (int k = 0; k < profiles; ++k) {
        const long long start = scan.getColumnStartTime(k), end = scan.getColumnEndTime(k);
        if (k > 0) {
            // Column windows join without a gap, so a time within the scan belongs to one profile.
            EXPECT_EQ(start, scan.getColumnEndTime(k - 1));
        }
        // Up the front half profile, then down the back half profile.
        for (int step = 0; step < 2 * rows; ++step) {
            // With 40 rows, steps 0 to 39 take the front column from row 39 up to row 0, and steps
            // 40 to 79 take its partner from row 0 down to row 39. Time therefore does not follow
            // the row index in the front half.
            const int column = step < rows ? k : k + profiles;
            const int row = step < rows ? rows - 1 - step : step - rows;
            long long t = 0;
            ASSERT_TRUE(scan.getPixelTime(row, column, &t));
            ASSERT_GT(t, last) << row << ", " << column;
            // Pixel times lie strictly inside the window, so no pixel falls on the border shared
            // by two columns.
            ASSERT_GT(t, start);
            ASSERT_LT(t, end);
            last = t;
        }
    }
    EXPECT_LT(last, scan.endTime());
    // Scans follow each other without gap.
    EXPECT_EQ(noisy->scan(1).endTime(), scan.startTime());
}

TEST_F(SimulatedScanTest, ColumnQueriesDescribeTheHeadTurn) {
    const sim::SimulatedScan& scan = noisy->scan(0);
    const sim::ScannerConfig& config = noisy->config().scanner;
    const int profiles = scan.getColumnCount();
    EXPECT_EQ(profiles, config.profilesPerScan);
    // Angles start at the configured head angle and grow by equal steps, with a full head turn
    // spread over the profiles.
    EXPECT_DOUBLE_EQ(scan.getColumnAngle(0), config.startHeadAngle);
    for (int k = 1; k < profiles; ++k)
        EXPECT_NEAR(scan.getColumnAngle(k) - scan.getColumnAngle(k - 1), 2 * M_PI / profiles, 1e-12);
    // The rotation rate is the mirror's; one head turn per scan of profiles / mirrorRate seconds.
    EXPECT_DOUBLE_EQ(scan.getRotationSpeed(), 60.0 * config.mirrorRate);
    // Each profile takes one mirror turn: 60 profiles at 20 turns a second would last 3 s.
    EXPECT_EQ(scan.endTime() - scan.startTime(), TimeConversion::convertToIntegerTime(profiles / config.mirrorRate));
    EXPECT_EQ(scan.getColumnStartTime(0), noisy->clock().startTicks());
    EXPECT_EQ(scan.getRowStep(), config.rowStep);
    // Names carry the scan index, counted from zero and padded to three digits.
    EXPECT_EQ(scan.getName(), Kv_1_1::String("Scan 000"));
    EXPECT_EQ(scan.getScanName(), Kv_1_1::String("Scan 000"));
    EXPECT_EQ(noisy->scan(3).getName(), Kv_1_1::String("Scan 003"));
    EXPECT_EQ(scan.getPointData()->getRowCount(), config.rows);
}

TEST_F(SimulatedScanTest, RecordsCarryReflectanceOrColour) {
    const sim::Scene& scene = noisy->scene();
    // Both flags must end up set, or one of the branches below would have gone untested.
    bool sawColour = false, sawDark = false;
    for (std::size_t k = 0; k < noisy->scanCount(); ++k) {
        const sim::SimulatedScan& scan = noisy->scan(k);
        for (int c = 0; c < scan.geometry().columns(); ++c)
            for (int r = 0; r < scan.geometry().rows(); ++r) {
                const int id = scan.surfaceAt(r, c);
                const ScanPointRecord record = scan.getLocalPoint(r, c);
                if (id < 0) {
                    // A pixel without a return reads as 0, the same as a surface of zero
                    // reflectance would, so only the surface id or the record tells them apart.
                    EXPECT_EQ(scan.getPixelValue(r, c), 0);
                    continue;
                }
                const sim::Appearance& look = scene.surface(id).appearance;
                EXPECT_EQ(record.isColoured(), look.coloured);
                // The raw value keeps the reflectance even for coloured records; `intensity()` is
                // compared only where no colour is set.
                EXPECT_EQ(record.value, look.reflectance);
                EXPECT_EQ(scan.getPixelValue(r, c), look.reflectance);
                if (look.coloured) {
                    EXPECT_EQ(record.red(), look.colour[0]);
                    EXPECT_EQ(record.green(), look.colour[1]);
                    EXPECT_EQ(record.blue(), look.colour[2]);
                    sawColour = true;
                } else {
                    EXPECT_EQ(record.intensity(), look.reflectance);
                    sawDark = sawDark || record.intensity() < 700;
                }
            }
    }
    EXPECT_TRUE(sawColour);
    EXPECT_TRUE(sawDark);
}

TEST_F(SimulatedScanTest, RayPointsLieAlongThePixelRay) {
    const sim::SimulatedScan& scan = noisy->scan(1);
    for (const auto& [row, column] : std::vector<std::pair<int, int>>{{0, 0}, {17, 33}, {39, 119}, {20, 60}}) {
        const double d = scan.getDistance(row, column);
        // The comparisons below scale the measured point, so the chosen pixels need a return.
        ASSERT_GT(d, 0.0);
        // Zero is passed by pointer because a null pointer has another meaning: it asks for the
        // measured distance, whereas a pointer to zero gives the device origin.
        const double half = 0.5 * d, zero = 0.0;
        const V3 measured = position(scan.getLocalPoint(row, column));
        EXPECT_LT((position(scan.getLocalPoint(row, column, &half)) - 0.5 * measured).norm(), 1e-5);
        EXPECT_LT((position(scan.getRayPoint(row, column, &half)) - 0.5 * measured).norm(), 1e-5);
        EXPECT_EQ(position(scan.getRayPoint(row, column, &zero)), V3::Zero());
        EXPECT_EQ(position(scan.getRayPoint(row, column, nullptr)), measured);
    }
}

TEST_F(SimulatedScanTest, PixelsWithoutReturnStillHaveATimeAndARay) {
    sim::SimulationConfig config = sim_test::quickRoom();
    // The short range leaves many rays without a hit, and a single scan is enough to find them.
    config.scanner.maxRange = 2.0;
    config.scanner.maxScans = 1;
    const sim::Recording recording(config);
    const sim::SimulatedScan& scan = recording.scan(0);
    int none = 0;
    // Beyond the scanner's range on purpose: a ray is pure geometry and is not cut off at the
    // maximum range.
    const double far = 4.0;
    for (int c = 0; c < scan.geometry().columns(); ++c)
        for (int r = 0; r < scan.geometry().rows(); ++r) {
            // A distance of exactly 0.0 is the mark for no return.
            if (scan.getDistance(r, c) != 0.0) continue;
            ++none;
            EXPECT_FALSE(scan.getLocalPoint(r, c).hasPoint());
            EXPECT_EQ(scan.surfaceAt(r, c), -1);
            long long t = 0;
            EXPECT_TRUE(scan.getPixelTime(r, c, &t));
            const ScanPointRecord ray = scan.getRayPoint(r, c, &far);
            EXPECT_NEAR(position(ray).norm(), far, 1e-5);
            // The ray point has a position but no measured brightness, so its intensity stays 0.
            EXPECT_EQ(ray.intensity(), 0);
        }
    EXPECT_GT(none, 100);
}

TEST_F(SimulatedScanTest, RequestsOutsideTheGridGetEmptyAnswers) {
    const sim::SimulatedScan& scan = noisy->scan(0);
    const int rows = scan.geometry().rows(), columns = scan.geometry().columns();
    const double d = 3.0;
    for (const auto& [row, column] :
         std::vector<std::pair<int, int>>{{-1, 0}, {rows, 0}, {0, -1}, {0, columns}, {rows + 5, columns + 5}}) {
        // An arbitrary start value shows that a refused query leaves the output untouched, so
        // callers must look at the return value.
        long long t = 42;
        EXPECT_FALSE(scan.getPixelTime(row, column, &t));
        EXPECT_EQ(t, 42);
        EXPECT_FALSE(scan.getLocalPoint(row, column).hasPoint());
        EXPECT_FALSE(scan.getRayPoint(row, column, &d).hasPoint());
        EXPECT_EQ(scan.getDistance(row, column), 0.0);
        EXPECT_EQ(scan.getPixelValue(row, column), 0);
        EXPECT_EQ(scan.surfaceAt(row, column), -1);
    }
    // An angle outside the grid is NaN because 0 could be a real heading, while the time queries
    // answer 0.
    EXPECT_TRUE(std::isnan(scan.getColumnAngle(-1)));
    EXPECT_TRUE(std::isnan(scan.getColumnAngle(columns)));
    EXPECT_EQ(scan.getColumnStartTime(columns), 0);
    EXPECT_EQ(scan.getColumnEndTime(-3), 0);
    // A null output pointer is refused even for a valid pixel.
    EXPECT_FALSE(scan.getPixelTime(0, 0, nullptr));
}

TEST_F(SimulatedScanTest, StopsSensorDataAndGravityComeWithTheScan) {
    const sim::GroundTruth& truth = noisy->truth();
    for (std::size_t k = 0; k < noisy->scanCount(); ++k) {
        const sim::SimulatedScan& scan = noisy->scan(k);
        // The stops are those of the whole run, not cut to the span of this scan.
        EXPECT_EQ(scan.getAnchorSections(), truth.stops());
        // A scan counts as stationary only when a stop covers it fully; these 3 s scans outlast
        // the 2 s stops.
        EXPECT_FALSE(scan.isStationary());
        // Sensor records of the scan's span only.
        const auto data = scan.getSensorData();
        ASSERT_TRUE(data);
        for (const auto* map : {&data->imuSensors.at("imu")}) {
            ASSERT_FALSE(map->empty());
            EXPECT_GE(map->begin()->first, scan.startTime());
            // A record exactly at the scan's end is allowed here, whereas gravity measurements
            // below must lie before it.
            EXPECT_LE(map->rbegin()->first, scan.endTime());
        }
        const auto& sweeps = data->rangefinderSensors.at("scan");
        ASSERT_FALSE(sweeps.empty());
        EXPECT_GE(sweeps.begin()->first, scan.startTime());
        EXPECT_LE(sweeps.rbegin()->first, scan.endTime());
        EXPECT_EQ(data->scanningStatusSensors.count("scanningStatus"), 1u);
        // Gravity: world +z in the device frame, at times inside a stop.
        const auto gravity = scan.getGravityMeasurements();
        for (const auto& [device, byTime] : gravity) {
            EXPECT_TRUE(device == Device::Hokuyo || device == Device::Quibo);
            for (const auto& [t, g] : byTime) {
                EXPECT_TRUE(truth.stops().isAnchor(t));
                EXPECT_GE(t, scan.startTime());
                EXPECT_LT(t, scan.endTime());
                // Rotating the measurement back into the world must give the unit vector pointing
                // up, so the stored direction opposes the pull of gravity and carries no
                // magnitude.
                const V3 up = truth.devicePose(device, t).rotation * g;
                EXPECT_LT((up - V3::UnitZ()).norm(), 1e-12);
            }
        }
    }
    // The 3 s scans [0, 3), [3, 6), [6, 9), [9, 12) each meet one of the stops [0, 2), [5, 7), [10, 12).
    EXPECT_EQ(noisy->scan(0).getGravityMeasurements().at(Device::Quibo).size(), 1u);
    EXPECT_EQ(noisy->scan(1).getGravityMeasurements().at(Device::Quibo).size(), 1u);
    // Scans 1 and 2 share the middle stop [5, 7): one overlaps it in [5, 6), the other in [6, 7),
    // and each gets a measurement of its own.
    EXPECT_EQ(noisy->scan(2).getGravityMeasurements().at(Device::Hokuyo).size(), 1u);
    EXPECT_EQ(noisy->scan(3).getGravityMeasurements().at(Device::Hokuyo).size(), 1u);
}

TEST_F(SimulatedScanTest, ScanInsideAStopIsStationaryAndGravityNoiseTiltsTheDirection) {
    sim::SimulationConfig config = sim_test::quickRoom();
    // Pairs are start and duration, so the stops are [0, 3.5) and [8, 10). Scan 0 covers [0, 3)
    // and fits into the first; scan 1 begins inside it but runs on after its end.
    config.motion.stops = {{0.0, 3.5}, {8.0, 2.0}};
    config.gravity.noise = 0.01;
    const sim::Recording recording(config);
    EXPECT_TRUE(recording.scan(0).isStationary());
    EXPECT_FALSE(recording.scan(1).isStationary());
    const auto gravity = recording.scan(0).getGravityMeasurements().at(Device::Quibo);
    ASSERT_EQ(gravity.size(), 1u);
    const auto& [t, g] = *gravity.begin();
    // Noise changes the direction only, and the length stays one.
    EXPECT_NEAR(g.norm(), 1.0, 1e-12);
    // Rounding can lift the cosine slightly above 1, where `acos` would return NaN.
    const double tilt = std::acos(std::min(1.0, (recording.truth().devicePose(Device::Quibo, t).rotation * g).z()));
    // The lower bound proves that noise was applied at all; the upper one is six times the
    // configured value.
    EXPECT_GT(tilt, 1e-4);
    EXPECT_LT(tilt, 0.06);
}

TEST_F(SimulatedScanTest, AccessHandlesAreCountedAndWritesNeedWriteAccess) {
    sim::SimulationConfig config = sim_test::quickRoom();
    config.scanner.maxScans = 1;
    // A recording of its own, because the write below changes the scan for good.
    sim::Recording recording(config);
    sim::SimulatedScan& scan = recording.scan(0);
    int row = -1, column = 0;
    // Looks for the first pixel with a return, no colour and a value other than 777, so that the
    // later read proves the write. Both loops test `row` and so end with the first match.
    for (int c = 0; c < scan.geometry().columns() && row < 0; ++c)
        for (int r = 0; r < scan.geometry().rows() && row < 0; ++r)
            if (scan.surfaceAt(r, c) >= 0 && !scan.getLocalPoint(r, c).isColoured() && scan.reflectance(r, c) != 777) {
                row = r;
                column = c;
            }
    ASSERT_GE(row, 0);
    // Without a write handle the setter throws and does not ignore the call.
    EXPECT_THROW(scan.setReflectance(row, column, 777), std::logic_error);
    {
        const ScanAccessHandle read = scan.acquireAccess();
        EXPECT_TRUE(read);
        EXPECT_EQ(scan.activeAccessCount(), 1);
        // Write access is granted although this thread still holds a read handle, so that handle
        // must not block it.
        ScanAccessHandle write = scan.acquireWriteAccess();
        EXPECT_EQ(scan.activeWriteAccessCount(), 1);
        // While the write handle lives, a non-blocking request for read access comes back empty.
        EXPECT_FALSE(scan.tryAcquireAccess());
        scan.setReflectance(row, column, 777);
        scan.setReflectance(-1, column, 5);  // outside: ignored
        // Releasing the write handle early lets the next attempt succeed; the count of 2 is the
        // first read handle plus this one.
        write.reset();
        const ScanAccessHandle tried = scan.tryAcquireAccess();
        EXPECT_TRUE(tried);
        EXPECT_EQ(scan.activeAccessCount(), 2);
    }
    // Handles give back their access on destruction, so leaving the block brings both counts to
    // zero, and the written value stays.
    EXPECT_EQ(scan.activeAccessCount(), 0);
    EXPECT_EQ(scan.activeWriteAccessCount(), 0);
    EXPECT_EQ(scan.getLocalPoint(row, column).intensity(), 777);
    EXPECT_EQ(scan.getPixelValue(row, column), 777);
    EXPECT_EQ(scan.reflectance(row, column), 777);
}

// A digest of everything a reader can ask of a column.
std::uint64_t columnDigest(const sim::SimulatedScan& scan, int column) {
    std::uint64_t h = 1469598103934665603ULL;
    // Mixes in one byte at a time by xor and multiplication, with unsigned wrap-around, so the
    // order of the bytes matters as well as their values. Equal digests thus stand for
    // bit-identical answers, not merely close ones.
    const auto add = [&h](const void* bytes, std::size_t n) {
        const unsigned char* p = static_cast<const unsigned char*>(bytes);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    };
    const double d = 7.5;
    for (int r = 0; r < scan.geometry().rows(); ++r) {
        unsigned char bytes[ScanPointRecord::SIZE];
        scan.getLocalPoint(r, column).toBytes(bytes);
        add(bytes, sizeof bytes);
        scan.getRayPoint(r, column, &d).toBytes(bytes);
        add(bytes, sizeof bytes);
        const double distance = scan.getDistance(r, column);
        add(&distance, sizeof distance);
        // Set before the query so that the digest has a defined value even if no time is
        // delivered.
        long long t = 0;
        scan.getPixelTime(r, column, &t);
        add(&t, sizeof t);
        const std::uint16_t value = scan.getPixelValue(r, column);
        add(&value, sizeof value);
    }
    const double angle = scan.getColumnAngle(column);
    add(&angle, sizeof angle);
    return h;
}

TEST_F(SimulatedScanTest, ConcurrentReadsAnswerAsSerialReads) {
    const sim::SimulatedScan& scan = noisy->scan(1);
    const int columns = scan.geometry().columns();
    std::vector<std::uint64_t> serial(static_cast<std::size_t>(columns));
    // The serial digests are taken before any thread starts and serve as the reference.
    for (int c = 0; c < columns; ++c) serial[static_cast<std::size_t>(c)] = columnDigest(scan, c);

    const int threads = 16;
    // Each thread fills its own row, so the results need no lock.
    std::vector<std::vector<std::uint64_t>> parallel(threads, std::vector<std::uint64_t>(serial.size()));
    std::atomic<int> go{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w)
        workers.emplace_back([&, w] {
            // The handle is held until the thread ends. The counter then makes all threads wait
            // for each other, so their reads overlap instead of running one after another.
            const ScanAccessHandle access = scan.acquireAccess();
            go.fetch_add(1);
            while (go.load() < threads) std::this_thread::yield();
            // Each thread walks the columns from its own starting point.
            for (int i = 0; i < columns; ++i) {
                // Thread 3 starts at column 21 and wraps around at the end, so different columns
                // are read at the same time and each thread still covers the whole grid.
                const int c = (i + w * 7) % columns;
                parallel[static_cast<std::size_t>(w)][static_cast<std::size_t>(c)] = columnDigest(scan, c);
            }
        });
    // Joining comes before the comparison, which makes the results visible here and ensures that
    // the access handles are released.
    for (std::thread& t : workers) t.join();
    for (int w = 0; w < threads; ++w) EXPECT_EQ(parallel[static_cast<std::size_t>(w)], serial) << w;
    EXPECT_EQ(scan.activeAccessCount(), 0);
}

TEST_F(SimulatedScanTest, MovingObjectPixelsAreKnown) {
    sim::SimulationConfig config = sim_test::quickRoom();
    // The box travels 2 m in y within 6 s, and with its centre at height 0.5 it spans heights 0 to
    // 1.
    sim::MovingBox cart;
    cart.halfExtents = V3(0.3, 0.3, 0.5);
    cart.from = V3(0.2, 1.8, 0.5);
    cart.to = V3(0.2, 3.8, 0.5);
    cart.startTime = 0.0;
    cart.endTime = 6.0;
    // Objects have to be in the scene before the recording is built from the configuration; the
    // returned id is what the pixels later report.
    const int id = config.scene.addMovingBox(cart, sim::Appearance::intensity(900), "cart");
    const sim::Recording recording(config);
    std::size_t total = 0;
    for (std::size_t k = 0; k < recording.scanCount(); ++k) {
        const sim::SimulatedScan& scan = recording.scan(k);
        const std::vector<Eigen::Vector2i> pixels = scan.movingObjectPixels();
        // Pixels store the column in x and the row in y, so the arguments swap for calls that take
        // the row first.
        for (const Eigen::Vector2i& p : pixels) EXPECT_EQ(scan.surfaceAt(p.y(), p.x()), id);
        // Nothing of the cart after it has gone.
        if (scan.startTime() > recording.clock().ticks(6.0)) {
            // Scan 2 starts exactly at 6 s and is left out by the strict comparison; scan 3, from
            // 9 s, is the one tested.
            EXPECT_TRUE(pixels.empty());
        }
        total += pixels.size();
    }
    EXPECT_GT(total, 10u);
}

TEST_F(SimulatedScanTest, PlatformPartsLookTheSameInEveryScan) {
    // Noise would make the ranges differ from scan to scan, and the positions below are compared
    // for exact equality.
    sim::SimulationConfig config = sim_test::quickRoomNoiseFree();
    sim::Box mast;  // a post below the scanner, towards the front of its first column
    // The centre lies at z = -0.3 with a half height of 0.3, so the post reaches from -0.6 up to
    // the scanner's own height.
    mast.pose = TrafoT<double>(V3(0.25, 0.1, -0.3), Eigen::Quaterniond::Identity(), true);
    mast.halfExtents = V3(0.05, 0.05, 0.3);
    const int id = config.scene.addPlatformPart(mast, sim::Appearance::intensity(600), "mast");
    const sim::Recording recording(config);
    const sim::SimulatedScan& first = recording.scan(0);
    const std::vector<Eigen::Vector2i> pixels = first.pixelsOfKind(sim::SurfaceKind::PlatformPart);
    ASSERT_GT(pixels.size(), 3u);
    for (std::size_t k = 1; k < recording.scanCount(); ++k) {
        const sim::SimulatedScan& scan = recording.scan(k);
        // The same pixels in the same order, because the part moves along with the scanner and
        // looks alike from every place on the path.
        EXPECT_EQ(scan.pixelsOfKind(sim::SurfaceKind::PlatformPart), pixels);
        for (const Eigen::Vector2i& p : pixels) {
            EXPECT_EQ(scan.surfaceAt(p.y(), p.x()), id);
            EXPECT_EQ(position(scan.getLocalPoint(p.y(), p.x())), position(first.getLocalPoint(p.y(), p.x())));
            // The local point goes in without a pose, since platform parts are described in the
            // moving frame and not in the world.
            EXPECT_LT(recording.scene().distanceToSurface(id, position(scan.getLocalPoint(p.y(), p.x())), 0.0), 1e-6);
        }
    }
}

TEST_F(SimulatedScanTest, GlobalPointsThroughTheTrueTrajectoryMatchTheTruth) {
    // The scan interface's own world-point query, fed with the true trajectory data.
    const Trajectory trajectory = noisy->truth().trajectoryData().buildTrajectoryFromTrajectoryNodes(Device::Quibo);
    const sim::SimulatedScan& scan = noisy->scan(2);
    // Strides of 7 columns and 3 rows sample the whole grid while keeping the number of trajectory
    // lookups low.
    for (int c = 0; c < scan.geometry().columns(); c += 7)
        for (int r = 0; r < scan.geometry().rows(); r += 3) {
            const ScanPointRecord record = scan.getLocalPoint(r, c);
            if (!record.hasPoint()) continue;
            long long t = 0;
            scan.getPixelTime(r, c, &t);
            const V3 expected = noisy->truth().devicePose(Device::Quibo, t) * position(record);
            const auto global = scan.getGlobalScanPt(r, c, trajectory);
            // The bound is wider than for direct truth lookups because this trajectory is rebuilt
            // from nodes and need not match the exact motion between them.
            EXPECT_LT((V3(global.position.x, global.position.y, global.position.z) - expected).norm(), 2e-3);
            EXPECT_EQ(global.colorValid, record.isColoured());
        }
}

}  // namespace

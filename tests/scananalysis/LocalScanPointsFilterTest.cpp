/*
 * Tests a voxel filter that learns which points near the scanner belong to its own platform and
 * then masks them in later scans. The builder counts hits and passes per voxel from scan points,
 * build turns the counts into a grid, and getLocalPoints returns one mask per strip of columns,
 * refined by run2DAnalysis. Simulated recordings cover the entire path, while small hand-made
 * grids and scans pin single rules. The file tests fix the stored byte layout and how damaged
 * input is turned down.
 */
#include "ambula/scananalysis/LocalScanPointsFilter.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>

#include <tbb/global_control.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "FrameworkSupport.h"
#include "GridScan.h"
#include "ambula/foundation/Exceptions.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "ux/Models.h"

namespace {

using namespace Ux::Ambula;
using Key = Kv_1_1::Vec3d<int>;
using Box = Eigen::AlignedBox<float, 3>;

const sim::Recording& recording() {
    // Built on the first call and then shared by the tests that use it, so the simulation runs
    // once per process. Five scans are enough for four to learn from and one to mask.
    static const sim::Recording rec([] {
        sim::SimulationConfig config = sim::platformPartsSimulation();
        config.scanner.maxScans = 5;
        return config;
    }());
    return rec;
}

TEST(LocalScanPointsFilter, LearnsThePlatformFromFourScansAndMasksTheFifth) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording& rec = recording();
    ASSERT_EQ(rec.scanCount(), 5u);
    LocalScanPointsFilterBuilder builder(0.05,
                                         Box(Eigen::Vector3f(-1.0f, -1.0f, -0.8f), Eigen::Vector3f(1.0f, 1.0f, 0.6f)));
    for (std::size_t i = 0; i < 4; ++i) {
        const sim::SimulatedScan& scan = rec.scan(i);
        for (int c = 0; c < scan.geometry().columns(); ++c)
            for (int r = 0; r < scan.geometry().rows(); ++r) {
                const ScanPointRecord p = scan.getLocalPoint(r, c);
                // Pixels without a return carry no usable position and must not be counted.
                if (p.hasPoint()) builder.addPoint(p.position);
            }
    }
    const LocalScanPointsFilter filter = builder.build(TrafoT<double>::identity());
    const sim::SimulatedScan& fifth = rec.scan(4);
    const auto strips = filter.getLocalPoints(&fifth);
    // Strips are 10000 columns wide, so a single strip means the mask columns equal the scan
    // columns and need no firstCol shift below.
    ASSERT_EQ(strips.size(), 1u);
    const cv::Mat& mask = strips[0].mask;
    ASSERT_EQ(mask.rows, fifth.geometry().rows());
    ASSERT_EQ(mask.cols, fifth.geometry().columns());

    const auto parts = fifth.pixelsOfKind(sim::SurfaceKind::PlatformPart);
    ASSERT_GT(parts.size(), 200u);
    cv::Mat near = cv::Mat::zeros(mask.size(), CV_8UC1);
    int marked = 0;
    for (const Eigen::Vector2i& p : parts) {
        // Pixels are stored as (column, row) while at() takes (row, column), hence y before x.
        near.at<std::uint8_t>(p.y(), p.x()) = 255;
        marked += mask.at<std::uint8_t>(p.y(), p.x()) != 0;
    }
    EXPECT_GE(marked, 0.98 * parts.size()) << marked << " of " << parts.size();
    // Pixels farther than 2 pixels from every platform pixel.
    cv::dilate(near, near, cv::Mat(), cv::Point(-1, -1), 2);
    int far = 0, falselyMarked = 0;
    for (int r = 0; r < mask.rows; ++r)
        for (int c = 0; c < mask.cols; ++c) {
            // Pixels at the rim of a part are left out of the count, because the filter's own
            // dilation by 2 may mark them rightly.
            if (near.at<std::uint8_t>(r, c) != 0) continue;
            ++far;
            falselyMarked += mask.at<std::uint8_t>(r, c) != 0;
        }
    EXPECT_LE(falselyMarked, 0.001 * far) << falselyMarked << " of " << far;
}

TEST(LocalScanPointsFilterBuilder, Table) {
    ambula_test::ScopedAmbulaOptions options;
    const Box bounds(Eigen::Vector3f(-1, -1, -1), Eigen::Vector3f(1, 1, 1));
    {  // a point on a face is inside; a far point passes the voxels up to the box
        LocalScanPointsFilterBuilder b(0.5, bounds);
        b.addPoint({1.0f, 0.2f, 0.2f});
        // 1.0 / 0.5 = 2, so the point falls in voxel 2, which spans 1.0 to 1.5. The bounds test
        // looks at the point itself, not at the voxel centre 1.25, which is outside.
        EXPECT_EQ(b.getHitGrid().voxels.size(), 1u);
        EXPECT_EQ(b.getHitGrid().voxels.at(Key(2, 0, 0)), 1u);
        b.addPoint({10.0f, 0.1f, 0.1f});
        EXPECT_EQ(b.getPassGrid().voxels.size(), 2u);  // voxels 0 and 1 along x; voxel 2's centre lies outside
        // One pass, from the far point alone: the hit at 1.0 also had voxel 1 on its way but added
        // no pass.
        EXPECT_EQ(b.getPassGrid().voxels.at(Key(1, 0, 0)), 1u);
        // Points that are not finite must add no voxels.
        b.addPoint({NAN, 0.0f, 0.0f});
        b.addPoint({INFINITY, 0.0f, 0.0f});
        EXPECT_EQ(b.getPassGrid().voxels.size(), 2u);
    }
    {  // a box without the origin voxel's centre collects no passes
        LocalScanPointsFilterBuilder b(0.5, Box(Eigen::Vector3f(2, 2, 2), Eigen::Vector3f(3, 3, 3)));
        // The ray does cross the box along the diagonal. The walk begins at the origin voxel,
        // whose centre (0.25, 0.25, 0.25) is outside, and it collects nothing from there on.
        b.addPoint({10.0f, 10.0f, 10.0f});
        EXPECT_TRUE(b.getPassGrid().voxels.empty());
    }
    {  // ratio 1 kept; option 1 keeps nothing; 26 neighbours and the walk to the origin
        LocalScanPointsFilterBuilder b(0.25, Box(Eigen::Vector3f(-2, -2, -2), Eigen::Vector3f(2, 2, 2)));
        // 1.1 / 0.25 = 4.4, which gives index 4. With one hit and no passes the voxel's ratio is
        // 1.
        b.addPoint({1.1f, 0.1f, 0.1f});  // voxel (4, 0, 0)
        const LocalScanPointsFilter filter = b.build(TrafoT<double>::identity());
        const auto& v = filter.getGrid().voxels;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) EXPECT_EQ(v.count(Key(4 + dx, dy, dz)), 1u);
        for (int x = 0; x <= 4; ++x) EXPECT_EQ(v.count(Key(x, 0, 0)), 1u) << x;
        // The neighbourhood covers x = 3 to 5, and the walk from voxel 4 to the origin adds x = 0,
        // 1 and 2, giving 30 voxels.
        EXPECT_EQ(v.size(), 27u + 3u);  // (0..2, 0, 0) lie outside the neighbourhood
        EXPECT_TRUE(filter.isPointLocal({1.1f, 0.1f, 0.1f}));
        // Voxel (0, 0, 0) is in the grid, yet a point at exactly zero does not count as local.
        EXPECT_FALSE(filter.isPointLocal({0.0f, 0.0f, 0.0f}));
        ambula_test::ScopedAmbulaOptions ratioOne;
        // The hit voxel's ratio of 1 does not exceed an option value of 1, so the comparison is
        // strict and nothing is left to grow neighbours from.
        AmbulaOptions::getOption<double>(L"LocalScanPointsFilterPopulationRatio", 1.0);
        EXPECT_TRUE(b.build(TrafoT<double>::identity()).getGrid().voxels.empty());
    }
}

TEST(LocalScanPointsFilterBuilder, PointsFromManyThreadsAreAllCounted) {
    ambula_test::ScopedAmbulaOptions options;
    LocalScanPointsFilterBuilder b(0.25, Box(Eigen::Vector3f(-2, -2, -2), Eigen::Vector3f(2, 2, 2)));
    constexpr int kPerThread = 20000, kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                b.addPoint({1.1f, 0.1f, 0.1f});   // a hit in voxel (4, 0, 0)
                b.addPoint({10.0f, 0.1f, 0.1f});  // passes along x
            }
        });
    // The grids are read only after all threads have ended.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(b.getHitGrid().voxels.at(Key(4, 0, 0)), unsigned(kThreads * kPerThread));
    // The near point also has voxel 1 on its ray, but hits add no passes, so the count is 160000
    // and not 320000.
    EXPECT_EQ(b.getPassGrid().voxels.at(Key(1, 0, 0)), unsigned(kThreads * kPerThread));
}

TEST(LocalScanPointsFilter, StripsCeilingAndFloor) {
    ambula_test::ScopedAmbulaOptions options;
    // 25000 columns over a full turn, more than two strips hold.
    ambula_test::GridScan wide(3, 25000, 0.01, 2.0 * M_PI / 25000, 0.5);
    // An empty grid is enough here, as these checks concern access and strip layout and not which
    // points are marked.
    const LocalScanPointsFilter filter(LocalScanPointsFilter::Grid(), TrafoT<double>::identity());
    wide.setRange(0, 0, 1.0);  // no access object: the grid scan's tryAcquireAccess is empty
    EXPECT_THROW(
        {
            try {
                filter.getLocalPoints(&wide);
            } catch (const IOCodeException& e) {
                EXPECT_EQ(e.ioCode, 184);
                EXPECT_EQ(e.getLine(), 35u);
                // Passes the exception on to EXPECT_THROW, which would otherwise see none and
                // fail.
                throw;
            }
        },
        IOCodeException);

    // A scan that grants access: strips of 10000 columns.
    struct Granting : ambula_test::GridScan {
        using GridScan::GridScan;
        ScanAccessHandle tryAcquireAccess() const override {
            // The callback does nothing, as this scan has no real lock to give back.
            return ScanAccessHandle([](std::uint64_t) {}, 1);
        }
        ScanAccessHandle acquireAccess() const override {
            return ScanAccessHandle([](std::uint64_t) {}, 2);
        }
    };
    Granting granting(3, 25000, 0.01, 2.0 * M_PI / 25000, 0.5);
    const auto strips = filter.getLocalPoints(&granting);
    // 25000 columns split into 10000, 10000 and a remainder of 5000, with first columns 0, 10000
    // and 20000.
    ASSERT_EQ(strips.size(), 3u);
    EXPECT_EQ(strips[2].firstCol, 20000);
    EXPECT_EQ(strips[1].mask.cols, 10000);
    EXPECT_EQ(strips[2].mask.cols, 5000);
    Granting none(3, 0);
    EXPECT_TRUE(filter.getLocalPoints(&none).empty());

    // Ceiling from the top rows, capped at 2.0; floor from the bottom rows; no point: 0.
    Granting room(40, 20, M_PI / 41, 0.3, M_PI / 82);
    // Rows start close to the zenith and end close to the nadir, so the first rows see the plane
    // 1.2 above and the last rows the one 0.9 below.
    room.fill([](const Eigen::Vector3d& ray) {
        return ray.z() > 0 ? ambula_test::rayToPlane(ray, Eigen::Vector3d::UnitZ(), 1.2)
                           : ambula_test::rayToPlane(ray, -Eigen::Vector3d::UnitZ(), 0.9);
    });
    EXPECT_NEAR(LocalScanPointsFilterBuilder::determineDistanceToCeiling(&room), 1.2, 1e-5);
    EXPECT_NEAR(LocalScanPointsFilterBuilder::determineDistanceToFloor(&room), 0.9, 1e-5);
    Granting high(40, 20, M_PI / 41, 0.3, M_PI / 82);
    high.fill([](const Eigen::Vector3d& ray) { return ambula_test::rayToPlane(ray, Eigen::Vector3d::UnitZ(), 3.0); });
    EXPECT_DOUBLE_EQ(LocalScanPointsFilterBuilder::determineDistanceToCeiling(&high), 2.0);
    Granting empty(40, 20);
    EXPECT_EQ(LocalScanPointsFilterBuilder::determineDistanceToCeiling(&empty), 0.0);
    EXPECT_EQ(LocalScanPointsFilterBuilder::determineDistanceToFloor(&empty), 0.0);
    // More rows asked for than the scan has: only its rows are read.
    AmbulaOptions::getOption<int>(L"NumRowsForCeilingDistance", 100);
    AmbulaOptions::getOption<int>(L"NumRowsForFloorDistance", 100);
    EXPECT_GT(LocalScanPointsFilterBuilder::determineDistanceToCeiling(&room), 0.0);
    EXPECT_GT(LocalScanPointsFilterBuilder::determineDistanceToFloor(&room), 0.0);
}

LocalScanPointsFilter smallFilter() {
    LocalScanPointsFilter::Grid grid(Eigen::Vector3f(0.5f, -0.25f, 1.0f), 0.1);
    grid.voxels[Key(1, 2, 3)] = 1;
    // Chosen to need several integer widths in the file: -5 fits in one byte, -200 needs two bytes
    // and 70000 needs four.
    grid.voxels[Key(-200, 70000, -5)] = 1;
    // Four halves make an exact unit quaternion, so normalizing it on reading changes next to
    // nothing.
    const TrafoT<double> trafo(Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5), true);
    return LocalScanPointsFilter(grid, trafo);
}

TEST(LocalScanPointsFilterFile, ExactBytesOfASmallFilter) {
    LocalScanPointsFilter::Grid grid(Eigen::Vector3f(0.5f, 0.0f, 1.0f), 0.25);
    grid.voxels[Key(-1, 200, 70000)] = 1;
    const LocalScanPointsFilter filter(grid, TrafoT<double>::identity());
    // MessagePack header of a map with 6 entries. The entries follow in alphabetical order of
    // their names.
    std::vector<std::uint8_t> expected = {0x86};
    const auto key = [&](const std::string& k) {
        // The short string header holds the length in its low five bits, which works for names of
        // up to 31 bytes.
        expected.push_back(static_cast<std::uint8_t>(0xa0 | k.size()));
        expected.insert(expected.end(), k.begin(), k.end());
    };
    const auto f64 = [&](double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        expected.push_back(0xcb);
        // MessagePack stores numbers with the high byte first, unlike the length in front of the
        // document.
        for (int i = 7; i >= 0; --i) expected.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    };
    key("boxsize");
    f64(0.25);
    key("origin");
    expected.push_back(0x93);
    f64(0.5);
    f64(0.0);
    f64(1.0);
    key("trafoToGrid");
    expected.push_back(0x97);
    // Translation first, then the quaternion with w in front: the identity has its 1 in fourth
    // place.
    for (double v : {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0}) f64(v);
    key("x");
    expected.insert(expected.end(), {0x91, 0xff});  // -1: negative fixint
    key("y");
    expected.insert(expected.end(), {0x91, 0xcc, 0xc8});  // 200: uint8
    key("z");
    expected.insert(expected.end(), {0x91, 0xce, 0x00, 0x01, 0x11, 0x70});  // 70000: uint32
    EXPECT_EQ(filter.encode(), expected);
    std::ostringstream out;
    ASSERT_TRUE(filter.write(out));
    const std::string bytes = out.str();
    ASSERT_EQ(bytes.size(), 8 + expected.size());
    // The document has 146 bytes, so the length fits in the first byte and the other seven are
    // zero. The cast matters: as a signed char 146 would read as a negative number.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), expected.size());  // little-endian length
    for (int i = 1; i < 8; ++i) EXPECT_EQ(bytes[static_cast<std::size_t>(i)], 0);
}

TEST(LocalScanPointsFilterFile, RoundTripAndOtherEncodings) {
    const LocalScanPointsFilter filter = smallFilter();
    std::stringstream stream;
    ASSERT_TRUE(filter.write(stream));
    const auto back = LocalScanPointsFilter::read(stream);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getGrid().voxels, filter.getGrid().voxels);
    EXPECT_EQ(back->getGrid().voxelSize, filter.getGrid().voxelSize);
    EXPECT_EQ(back->getGrid().origin, filter.getGrid().origin);
    // The rotation is compared approximately, while the other values have to come back bit for
    // bit.
    EXPECT_TRUE(back->getTrafoToGrid().rotation.isApprox(filter.getTrafoToGrid().rotation));
    EXPECT_EQ(back->getTrafoToGrid().translation, filter.getTrafoToGrid().translation);

    // Frames a document the way write does, with eight length bytes, lowest first, so that only
    // the content differs from a real file.
    const auto withDocument = [](const nlohmann::json& j) {
        const std::vector<std::uint8_t> doc = nlohmann::json::to_msgpack(j);
        std::string s(8, '\0');
        for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((doc.size() >> (8 * i)) & 0xff);
        s.append(doc.begin(), doc.end());
        std::istringstream in(s);
        return LocalScanPointsFilter::read(in);
    };
    // A valid document that each bad case below copies and damages in one place. The fourth origin
    // number is ignored.
    nlohmann::json j = {
        {"z", {3}},    {"trafoToGrid", {1, 2, 3, 1, 0, 0, 0}}, {"x", {1}}, {"y", {2}}, {"origin", {0, 0, 0, 9}},
        {"boxsize", 0}};
    const auto other = withDocument(j);  // other order, integers for floats, four origin numbers
    ASSERT_TRUE(other);
    EXPECT_EQ(other->getGrid().voxelSize, 0.25);  // boxsize 0
    EXPECT_EQ(other->getGrid().voxels.count(Key(1, 2, 3)), 1u);
    EXPECT_EQ(other->getGrid().origin, Eigen::Vector3f::Zero());

    Ux::Models::instance()->clearLog();
    struct Bad {
        const char* what;
        std::function<void(nlohmann::json&)> change;
        // Tells silent rejections, such as wrong array lengths, from those that also leave one log
        // entry.
        bool logged;
    };
    for (const Bad& bad : std::vector<Bad>{
             {"no trafo", [](nlohmann::json& d) { d.erase("trafoToGrid"); }, false},
             {"six trafo numbers", [](nlohmann::json& d) { d["trafoToGrid"] = {1, 2, 3, 4, 5, 6}; }, false},
             {"two origin numbers",
              [](nlohmann::json& d) {
                  d["origin"] = {1, 2};
              },
              false},
             {"key arrays of other lengths",
              [](nlohmann::json& d) {
                  // x now has two entries while y and z have one, so the keys can't be paired up.
                  d["x"] = {1, 2};
              },
              false},
             {"no boxsize", [](nlohmann::json& d) { d.erase("boxsize"); }, true},
             {"a string key", [](nlohmann::json& d) { d["y"] = {"a"}; }, true},
             {"a key beyond int", [](nlohmann::json& d) { d["x"] = {5000000000LL}; }, true},
             {"a zero quaternion", [](nlohmann::json& d) { d["trafoToGrid"] = {1, 2, 3, 0, 0, 0, 0}; }, true},
             {"infinite box size", [](nlohmann::json& d) { d["boxsize"] = 1e308 * 10; }, true}}) {
        nlohmann::json d = j;
        bad.change(d);
        // The log keeps growing from case to case, so only the difference belongs to this one.
        const std::size_t before = Ux::Models::instance()->logEntries().size();
        EXPECT_FALSE(withDocument(d)) << bad.what;
        const auto log = Ux::Models::instance()->logEntries();
        EXPECT_EQ(log.size() - before, bad.logged ? 1u : 0u) << bad.what;
        if (bad.logged && !log.empty()) {
            EXPECT_EQ(log.back().line, 337u);
        }
    }
    // An empty document: the decoder's parse error.
    std::istringstream zero(std::string(8, '\0'));
    // Unlike the rejected documents above, which come back as an empty result, this failure
    // reaches the caller as an exception.
    EXPECT_THROW(LocalScanPointsFilter::read(zero), nlohmann::json::parse_error);
}

TEST(LocalScanPointsFilterFile, TruncationsFlipsAndHugeLengthsNeverCrash) {
    std::ostringstream out;
    smallFilter().write(out);
    const std::string bytes = out.str();
    // Tries each proper prefix, from no bytes at all to one byte short. Both an empty result and a
    // JSON exception are accepted.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        std::istringstream in(bytes.substr(0, n));
        try {
            EXPECT_FALSE(LocalScanPointsFilter::read(in)) << n;
        } catch (const nlohmann::json::exception&) {
        }
    }
    // A fixed seed repeats the same 500 flips on each run.
    std::mt19937 random(4);
    for (int trial = 0; trial < 500; ++trial) {
        std::string flipped = bytes;
        flipped[random() % flipped.size()] ^= static_cast<char>(1 << (random() % 8));
        std::istringstream in(flipped);
        try {
            // The result is not checked, because a flipped bit inside a number can still give a
            // readable filter.
            LocalScanPointsFilter::read(in);
        } catch (const nlohmann::json::exception&) {
        }
    }
    std::string huge = bytes;
    // All bits set claim a document of 2^64 - 1 bytes. The call below is outside any try block, so
    // reading has to give an empty result and not throw.
    for (int i = 0; i < 8; ++i) huge[static_cast<std::size_t>(i)] = static_cast<char>(0xff);
    std::istringstream in(huge);
    EXPECT_FALSE(LocalScanPointsFilter::read(in));
}

// The closing steps alone: dilation by 2 and filled outer contours.
cv::Mat closed(const cv::Mat& mask) {
    // Gives the expected mask for cases where the line analysis should add nothing. Two passes of
    // the default 3x3 kernel turn a single pixel into a 5x5 block.
    cv::Mat out;
    cv::dilate(mask, out, cv::Mat(), cv::Point(-1, -1), 2, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    std::vector<std::vector<cv::Point>> contours;
    // Some OpenCV releases change the image given to findContours, so it works on a copy.
    cv::Mat copy = out.clone();
    // With outer contours alone, filling them also closes the holes inside.
    cv::findContours(copy, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    cv::drawContours(out, contours, -1, cv::Scalar(255), cv::FILLED);
    return out;
}

TEST(LocalScanPoints2DAnalysis, Table) {
    ambula_test::ScopedAmbulaOptions options;
    // A floor 0.5 m below the scanner; rows from 1.7 rad (row 0) down by 0.02 rad.
    ambula_test::GridScan scan(60, 7, 0.02, 0.01, 1.7);
    // The rows run from 1.7 to 2.88 rad, all beyond pi/2, so each ray points down and meets the
    // floor.
    scan.fill([](const Eigen::Vector3d& ray) { return ambula_test::rayToPlane(ray, -Eigen::Vector3d::UnitZ(), 0.5); });
    const LocalScanPointsFilter filter(LocalScanPointsFilter::Grid(), TrafoT<double>::identity());
    const auto strip = [&](std::initializer_list<int> markedRows) {
        LocalScanPointsFilter::SubImage s;
        s.firstCol = 0;
        s.mask = cv::Mat::zeros(60, 7, CV_8UC1);
        // Marks sit in the middle column, so growing by 2 reaches columns 1 to 5 and stays inside
        // the mask.
        for (int r : markedRows) s.mask.at<std::uint8_t>(r, 3) = 255;
        return s;
    };
    const auto equal = [](const cv::Mat& a, const cv::Mat& b) { return cv::countNonZero(a != b) == 0; };
    {  // fewer than 10 marked near pixels: only the closing steps change the mask
        auto s = strip({2, 3, 4, 5, 6, 7, 8, 9});
        const cv::Mat expected = closed(s.mask);
        ASSERT_TRUE(filter.run2DAnalysis(s, &scan));
        EXPECT_TRUE(equal(s.mask, expected));
    }
    {  // the bottom row marked: nothing is collected
        // Rows 2 to 14 give 13 marks, which is enough for the analysis, so it is the mark in row
        // 59 that keeps it from collecting.
        auto s = strip({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 59});
        const cv::Mat expected = closed(s.mask);
        ASSERT_TRUE(filter.run2DAnalysis(s, &scan));
        EXPECT_TRUE(equal(s.mask, expected));
    }
    {  // a flat floor: every segment in one inclination bin, so every collected point is marked
        auto s = strip({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
        ASSERT_TRUE(filter.run2DAnalysis(s, &scan));
        // Dilation alone would end at row 16; the marks below that come from the line analysis.
        for (int r = 2; r < 60; ++r) EXPECT_NE(s.mask.at<std::uint8_t>(r, 3), 0) << r;
    }
    {  // a ring is filled
        LocalScanPointsFilter::SubImage s;
        s.firstCol = 0;
        s.mask = cv::Mat::zeros(60, 40, CV_8UC1);
        cv::circle(s.mask, cv::Point(20, 30), 12, cv::Scalar(255), 1);
        // A scan without points, so the closing steps alone have to fill the ring.
        ambula_test::GridScan none(60, 40);
        ASSERT_TRUE(filter.run2DAnalysis(s, &none));
        EXPECT_NE(s.mask.at<std::uint8_t>(30, 20), 0);
        cv::Mat inside = cv::Mat::zeros(60, 40, CV_8UC1);
        cv::circle(inside, cv::Point(20, 30), 12, cv::Scalar(255), cv::FILLED);
        // Counts the pixels of the full disc that the mask misses.
        EXPECT_EQ(cv::countNonZero(inside & ~s.mask), 0);
    }
}

TEST(LocalScanPoints2DAnalysis, OneThreadAndAllGiveOneMask) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::SimulatedScan& scan = recording().scan(0);
    LocalScanPointsFilterBuilder builder(0.05,
                                         Box(Eigen::Vector3f(-1.0f, -1.0f, -0.8f), Eigen::Vector3f(1.0f, 1.0f, 0.6f)));
    for (int c = 0; c < scan.geometry().columns(); ++c)
        for (int r = 0; r < scan.geometry().rows(); ++r) {
            const ScanPointRecord p = scan.getLocalPoint(r, c);
            if (p.hasPoint()) builder.addPoint(p.position);
        }
    const LocalScanPointsFilter filter = builder.build(TrafoT<double>::identity());
    const auto all = filter.getLocalPoints(&scan);
    std::vector<LocalScanPointsFilter::SubImage> one;
    {
        // Limits TBB to one thread until the end of this block; the masks in all were made before
        // it without this limit.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = filter.getLocalPoints(&scan);
    }
    ASSERT_EQ(one.size(), all.size());
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(cv::countNonZero(one[i].mask != all[i].mask), 0);
    // Two empty masks would also be equal, so at least one pixel has to be marked.
    EXPECT_GT(cv::countNonZero(all[0].mask), 0);
}

TEST(LocalScanPoints2DAnalysis, PointsExactlyAtTheLineThresholdStayUnmarked) {
    // Column profiles bottom first: 10 vertical segments on the line x = 0.25 (the typical
    // inclination, so they are fitted), then 20 zigzag segments of one steeper inclination whose
    // odd points lie h off the line. h = t_line (0.005, to float precision) stays unmarked;
    // h = 0.0051 is marked.
    ambula_test::ScopedAmbulaOptions options;
    // 12 marked rows at the top plus 31 profile points, k = 0 in row 42 up to k = 30 in row 12.
    const int R = 43;
    ambula_test::GridScan scan(R, 9);
    const LocalScanPointsFilter filter(LocalScanPointsFilter::Grid(), TrafoT<double>::identity());
    LocalScanPointsFilter::SubImage strip;
    strip.firstCol = 0;
    strip.mask = cv::Mat::zeros(R, 9, CV_8UC1);
    // Columns 1 and 7 are far enough apart that growing each by 2 doesn't let one reach the other.
    for (const auto& [column, h] : {std::pair<int, double>{1, 0.005}, {7, 0.0051}}) {
        for (int r = 0; r < 12; ++r) {  // marked near points above the profile
            scan.setPoint(r, column, Eigen::Vector3d(0.25, 0.0, -0.2 - 0.01 * r));
            strip.mask.at<std::uint8_t>(r, column) = 255;
        }
        for (int k = 0; k <= 30; ++k) {
            // Climbs from -1.5 to -1.3 in ten steps of 0.02, then to -1.26 in twenty steps of
            // 0.002. The short steps make the zigzag's inclination differ from that of the
            // vertical part.
            const double z = -1.5 + 0.02 * std::min(k, 10) + 0.002 * std::max(0, k - 10);
            const double x = 0.25 + ((k > 10 && (k - 10) % 2 == 1) ? h : 0.0);
            scan.setPoint(R - 1 - k, column, Eigen::Vector3d(x, 0.0, z));
        }
    }
    ASSERT_TRUE(filter.run2DAnalysis(strip, &scan));
    int markedAtThreshold = 0, markedBeyond = 0;
    // The top marks end in row 11 and grow to row 13, which is k = 29. Stopping at k = 27, row 15,
    // leaves 9 odd points that only the line analysis can mark.
    for (int k = 11; k <= 27; k += 2) {  // the odd zigzag points beyond the dilation of the marked top
        markedAtThreshold += strip.mask.at<std::uint8_t>(R - 1 - k, 1) != 0;
        markedBeyond += strip.mask.at<std::uint8_t>(R - 1 - k, 7) != 0;
    }
    EXPECT_EQ(markedAtThreshold, 0);
    EXPECT_EQ(markedBeyond, 9);
    // The on-line points of the first column stay unmarked too (rows away from the top marks).
    for (int k = 0; k <= 20; ++k) EXPECT_EQ(strip.mask.at<std::uint8_t>(R - 1 - k, 1), 0) << k;
}

}  // namespace

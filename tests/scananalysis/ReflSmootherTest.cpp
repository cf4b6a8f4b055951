#include "ambula/scananalysis/ReflSmoother.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include <opencv2/imgcodecs.hpp>
#include <tbb/global_control.h>

#include "FrameworkSupport.h"
#include "GridScan.h"
#include "ScratchFolder.h"
#include "ambula/foundation/Exceptions.h"
#include "data/LargeImageSerialization.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "sim/ReflectanceDistortion.h"
#include "ux/Exceptions.h"
#include "ux/Models.h"

namespace Ux::Ambula {
// Reaches the smoother's private steps.
struct ReflSmootherTestAccess {
    static void check(const ReflSmoother::Param& p) { p.checkConsistency(); }
};
}  // namespace Ux::Ambula

namespace {

using namespace Ux::Ambula;

sim::SimulationConfig roomConfig() {
    sim::SimulationConfig config = sim::smallRoomSimulation();
    config.scanner.rows = 200;
    config.scanner.mirrorRate = 60.0;  // 3 s scans
    config.scanner.maxScans = 3;
    return config;
}

Kv_1_1::SmartPtr<const Kv_1_1::Directory> folderOf(const std::filesystem::path& p) {
    return Kv_1_1::SmartPtr<const Kv_1_1::Directory>(Kv_1_1::Directory::fromString(Kv_1_1::String(p.wstring())).get());
}

std::string messageOf(const std::function<void()>& f, unsigned* line = nullptr) {
    try {
        f();
    } catch (const Ux::ThrowableException& e) {
        if (line) *line = e.getLine();
        return e.getDesc().toUtf8();
    }
    return "";
}

TEST(ReflSmootherParam, Table) {
    ambula_test::ScopedAmbulaOptions options;
    ReflSmoother::Param p;
    EXPECT_EQ(p.numberOfSubdivisionLevels, 3);
    EXPECT_DOUBLE_EQ(p.cellUnitSize, 1.5);
    EXPECT_EQ(p.targetPointsPerScanlineForAveraging, 300);
    struct Case {
        const char* what;
        std::function<void(ReflSmoother::Param&)> change;
        std::string message;
        unsigned line;
    };
    for (const Case& c : std::vector<Case>{
             {"defaults", [](ReflSmoother::Param&) {}, "", 0},
             {"cell size 0 passes", [](ReflSmoother::Param& q) { q.cellUnitSize = 0; }, "", 0},
             {"overlap equal to the split passes", [](ReflSmoother::Param& q) { q.phiSplitAngleOverlap = q.phiSplitAngle; }, "", 0},
             {"levels 0", [](ReflSmoother::Param& q) { q.numberOfSubdivisionLevels = 0; }, "Invalid subdivision levels: 0", 139},
             {"negative cell", [](ReflSmoother::Param& q) { q.cellUnitSize = -0.5; }, "Invalid cell unit size: -0.5", 142},
             {"split 0", [](ReflSmoother::Param& q) { q.phiSplitAngle = 0; q.phiSplitAngleOverlap = 0; }, "Invalid phi split angle: 0", 145},
             {"infinite split", [](ReflSmoother::Param& q) { q.phiSplitAngle = INFINITY; }, "Invalid phi split angle: inf", 145},
             {"overlap greater", [](ReflSmoother::Param& q) { q.phiSplitAngleOverlap = q.phiSplitAngle + 0.25; },
              "Invalid phi split angle offset: 1.8207963267948966", 150},
             {"NaN overlap", [](ReflSmoother::Param& q) { q.phiSplitAngleOverlap = NAN; }, "", 150}}) {
        ReflSmoother::Param q = p;
        c.change(q);
        unsigned line = 0;
        const std::string m = messageOf([&] { ReflSmootherTestAccess::check(q); }, &line);
        if (c.line == 0) {
            EXPECT_EQ(m, "") << c.what;
        } else {
            EXPECT_EQ(line, c.line) << c.what;
            if (!c.message.empty()) {
                EXPECT_EQ(m.substr(0, c.message.size()), c.message.substr(0, m.size())) << c.what;
            }
        }
    }
}

// A granting grid scan named `name`, with write access counted.
struct Granting : ambula_test::GridScan {
    Granting(const char* name_, int rows, int columns) : GridScan(rows, columns), name(name_) {}
    const char* name;
    Kv_1_1::String getName() const override { return name; }
    ScanAccessHandle tryAcquireAccess() const override { return ScanAccessHandle([](std::uint64_t) {}, 1); }
    ScanAccessHandle acquireAccess() const override { return ScanAccessHandle([](std::uint64_t) {}, 2); }
};

TEST(ReflSmootherApply, InverseTableAndAveragedImages) {
    const ambula_test::ScratchFolder scratch("refl-apply");
    Granting scan("scan a", 4, 3);
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 4; ++r) scan.setIntensity(r, c, 1234);
    std::filesystem::create_directory(scratch.path() / "scan a");
    cv::Mat first = cv::Mat::zeros(4, 3, CV_8UC1), second = cv::Mat::zeros(4, 3, CV_8UC1);
    first.at<std::uint8_t>(0, 0) = 100;                                          // 100 and 0 -> 100
    first.at<std::uint8_t>(1, 0) = 100, second.at<std::uint8_t>(1, 0) = 101;     // halfway
    first.at<std::uint8_t>(2, 0) = 255;                                          // 255 alone
    LargeImageSerialization::serializeImage(first, Kv_1_1::File::fromString(Kv_1_1::String((scratch.path() / "scan a" / "0.png").wstring())));
    LargeImageSerialization::serializeImage(second, Kv_1_1::File::fromString(Kv_1_1::String((scratch.path() / "scan a" / "1.png").wstring())));
    ReflSmoother::applyCompensation(&scan, folderOf(scratch.path()));

    const auto T = ReflSmoother::inverseGreyTable(Ux::ScanColorResolver());
    EXPECT_EQ(scan.getPixelValue(0, 0), T[100]);
    EXPECT_EQ(scan.getPixelValue(1, 0), static_cast<std::uint16_t>(std::lround((T[100] + T[101]) / 2.0)));
    EXPECT_EQ(scan.getPixelValue(2, 0), T[255]);
    EXPECT_LE(T[255], 2047);
    EXPECT_EQ(scan.getPixelValue(3, 0), 1234);  // 0 in every image: kept
    EXPECT_EQ(scan.getPixelValue(0, 1), 1234);
    // The table: T[g] the largest raw value of grey g, every entry filled, monotone.
    for (int g = 1; g < 256; ++g) EXPECT_GE(T[static_cast<std::size_t>(g)], T[static_cast<std::size_t>(g - 1)]);
    Ux::ScanPt p;
    p.reflectance = T[100];
    EXPECT_EQ(Ux::ScanColorResolver().resolveColor(p).r, 100);
    p.reflectance = static_cast<std::uint16_t>(T[100] + 1);
    EXPECT_EQ(Ux::ScanColorResolver().resolveColor(p).r, 101);
}

TEST(ReflSmootherApply, BadImagesAndFoldersChangeNothing) {
    const ambula_test::ScratchFolder scratch("refl-bad");
    Granting scan("scan b", 4, 3);
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 4; ++r) scan.setIntensity(r, c, 999);
    unsigned line = 0;
    EXPECT_EQ(messageOf([&] { ReflSmoother::applyCompensation(&scan, folderOf(scratch.path())); }, &line),
              "Directory does not exist for scan: scan b");
    EXPECT_EQ(line, 239u);
    EXPECT_EQ(messageOf([&] { ReflSmoother::applyCompensation(&scan, nullptr); }), "Directory does not exist for scan: scan b");
    std::filesystem::create_directory(scratch.path() / "scan b");
    ReflSmoother::applyCompensation(&scan, folderOf(scratch.path()));  // no image: nothing changes
    EXPECT_EQ(scan.getPixelValue(0, 0), 999);
    // A good image and one of another size: refused before any change.
    const auto file = [&](const char* n) { return Kv_1_1::File::fromString(Kv_1_1::String((scratch.path() / "scan b" / n).wstring())); };
    LargeImageSerialization::serializeImage(cv::Mat(4, 3, CV_8UC1, cv::Scalar(50)), file("0.png"));
    LargeImageSerialization::serializeImage(cv::Mat(5, 3, CV_8UC1, cv::Scalar(50)), file("1.png"));
    EXPECT_NE(messageOf([&] { ReflSmoother::applyCompensation(&scan, folderOf(scratch.path())); }).find("1.png"), std::string::npos);
    EXPECT_EQ(scan.getPixelValue(0, 0), 999);
    std::ofstream(scratch.path() / "scan b" / "1.png", std::ios::trunc) << "not a png";
    EXPECT_THROW(ReflSmoother::applyCompensation(&scan, folderOf(scratch.path())), IOCodeException);
    EXPECT_EQ(scan.getPixelValue(0, 0), 999);
    // Names that are not one folder level are refused.
    for (const char* bad : {"", ".", "..", "a/b", "/abs", "a\\b"}) {
        Granting named(bad, 2, 2);
        EXPECT_THROW(ReflSmoother::applyCompensation(&named, folderOf(scratch.path())), Ux::InternalErrorException) << bad;
    }
}

struct RoomRun {
    sim::Recording rec{roomConfig()};
    Trajectory trajectory = rec.truth().trajectoryData().buildTrajectoryFromTrajectoryNodes(Device::Quibo);
    std::vector<IMobileScanData*> scans;
    RoomRun() {
        for (std::size_t i = 0; i < rec.scanCount(); ++i) scans.push_back(&rec.scan(i));
    }
};

TEST(ReflSmoother, FilesErrorsAndCancel) {
    ambula_test::ScopedAmbulaOptions options;
    const ambula_test::ScratchFolder scratch("refl-files");
    RoomRun run;
    unsigned line = 0;
    EXPECT_EQ(messageOf([&] { ReflSmoother::writeCompensationImages(run.scans, run.trajectory, nullptr, nullptr, nullptr); }, &line),
              "Directory not available");
    EXPECT_EQ(line, 593u);
    // Cancel: arrives from line 660, no file.
    const auto cancel = std::make_shared<Ux::CancelFlag>();
    cancel->cancel();
    try {
        ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path()), nullptr, cancel);
        FAIL();
    } catch (const CancelException& e) {
        EXPECT_EQ(e.getLine(), 660u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
    // An empty scan list: the construction error reaches the host as "Error in parallel execution.".
    Ux::Models::instance()->clearLog();
    EXPECT_EQ(messageOf([&] { ReflSmoother::writeCompensationImages({}, run.trajectory, folderOf(scratch.path()), nullptr, nullptr); }, &line),
              "Error in parallel execution.");
    EXPECT_EQ(line, 658u);
    const auto log = Ux::Models::instance()->logEntries();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().message.toUtf8(), "No scan provided.");
    EXPECT_EQ(log.back().line, 650u);

    // One 0.png per scan; writing twice replaces it.
    ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path()), nullptr, nullptr);
    for (IMobileScanData* scan : run.scans) {
        const auto folder = scratch.path() / scan->getName().toUtf8();
        ASSERT_TRUE(std::filesystem::is_regular_file(folder / "0.png")) << folder;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
        const cv::Mat image = cv::imread((folder / "0.png").string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(image.rows, scan->getPointData()->getRowCount());
        EXPECT_EQ(image.cols, scan->getPointData()->getColumnCount());
        EXPECT_GT(cv::countNonZero(image), image.total() / 4);
    }
    ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path()), nullptr, nullptr);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path() / run.scans[0]->getName().toUtf8()), {}), 1);
}

TEST(ReflSmoother, FlattensAKnownDistortion) {
    ambula_test::ScopedAmbulaOptions options;
    const ambula_test::ScratchFolder scratch("refl-flat");
    RoomRun run;
    std::vector<std::vector<std::uint16_t>> albedo;
    for (std::size_t i = 0; i < run.rec.scanCount(); ++i) albedo.push_back(sim::distortReflectances(run.rec.scan(i)));
    // CV of raw / albedo per large plane surface, before and after.
    const auto spread = [&] {
        std::map<int, std::pair<double, double>> sums;  // surface -> (sum, sum of squares)
        std::map<int, int> counts;
        for (std::size_t i = 0; i < run.rec.scanCount(); ++i) {
            const sim::SimulatedScan& scan = run.rec.scan(i);
            const int rows = scan.geometry().rows();
            for (int c = 0; c < scan.geometry().columns(); ++c)
                for (int r = 0; r < rows; ++r) {
                    const int id = scan.surfaceAt(r, c);
                    const std::uint16_t a = albedo[i][static_cast<std::size_t>(c) * rows + r];
                    // Coloured surfaces keep their colour.
                    if (id < 0 || a == 0 ||  run.rec.scene().surface(id).appearance.coloured) continue;
                    const double q = double(scan.reflectance(r, c)) / a;
                    sums[id].first += q;
                    sums[id].second += q * q;
                    ++counts[id];
                }
        }
        std::map<int, double> cv;
        for (const auto& [id, s] : sums) {
            if (counts[id] < 3000) continue;
            const double m = s.first / counts[id];
            cv[id] = std::sqrt(std::max(0.0, s.second / counts[id] - m * m)) / m;
        }
        return cv;
    };
    const auto before = spread();
    ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path()), nullptr, nullptr);
    for (IMobileScanData* scan : run.scans) ReflSmoother::applyCompensation(scan, folderOf(scratch.path()));
    const auto after = spread();
    ASSERT_GE(before.size(), 4u);
    // Every large room surface becomes more even. (The 1.5 m voxels mix the small dark panel
    // with the wall around it, so its own spread is not scored.)
    int scored = 0;
    for (const auto& [id, cv] : before) {
        const std::string& name = run.rec.scene().surface(id).name;
        if (name == "dark panel") continue;
        ASSERT_TRUE(after.count(id));
        EXPECT_LT(after.at(id), 0.9 * cv) << name << ": " << cv << " -> " << after.at(id);
        ++scored;
    }
    EXPECT_GE(scored, 4);
    // The dark panel stays darker than the walls; pixels without a return keep their value 0.
    double panel = 0, wall = 0;
    int np = 0, nw = 0;
    const sim::SimulatedScan& scan = run.rec.scan(1);
    for (int c = 0; c < scan.geometry().columns(); ++c)
        for (int r = 0; r < scan.geometry().rows(); ++r) {
            const int id = scan.surfaceAt(r, c);
            if (id < 0) {
                EXPECT_EQ(scan.reflectance(r, c), 0);
                continue;
            }
            const std::string& name = run.rec.scene().surface(id).name;
            if (name == "dark panel") panel += scan.reflectance(r, c), ++np;
            if (name == "east wall" || name == "west wall") wall += scan.reflectance(r, c), ++nw;
        }
    ASSERT_GT(np, 0);
    ASSERT_GT(nw, 0);
    EXPECT_LT(panel / np, 0.5 * wall / nw);
}

TEST(ReflSmoother, UnsafeNamesAreRefusedAndThreadsDoNotMatter) {
    ambula_test::ScopedAmbulaOptions options;
    const ambula_test::ScratchFolder scratch("refl-threads");
    RoomRun run;
    for (const char* bad : {"", ".", "..", "a/b", "/abs"}) {
        Granting named(bad, 2, 2);
        std::vector<IMobileScanData*> scans = run.scans;
        scans.push_back(&named);
        EXPECT_THROW(ReflSmoother::writeCompensationImages(scans, run.trajectory, folderOf(scratch.path()), nullptr, nullptr),
                     Ux::InternalErrorException)
            << bad;
        EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << bad;
    }
    std::filesystem::create_directory(scratch.path() / "all");
    std::filesystem::create_directory(scratch.path() / "one");
    ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path() / "all"), nullptr, nullptr);
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path() / "one"), nullptr, nullptr);
    }
    for (IMobileScanData* scan : run.scans) {
        const std::string name = scan->getName().toUtf8();
        const cv::Mat a = cv::imread((scratch.path() / "all" / name / "0.png").string(), cv::IMREAD_UNCHANGED);
        const cv::Mat b = cv::imread((scratch.path() / "one" / name / "0.png").string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(cv::countNonZero(a != b), 0) << name;
    }
}

}  // namespace

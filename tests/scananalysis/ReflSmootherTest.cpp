/*
 * Simulates a small room scan, lets the smoother write one grey image per scan into a scratch
 * folder, applies the images to the scans' raw values and measures how even each surface is before
 * and after. Hand-made grid scans and an access struct cover the single steps: splitting into
 * subscans, filing pixels into voxels, visiting them, averaging overlaps. The images for all scans
 * are written before any is applied, because applying changes the reflectances that images are
 * computed from. Error tests compare the position an exception reports as well as its text, so
 * those expectations are tied to the smoother's source layout.
 */
#include "ambula/scananalysis/ReflSmoother.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <tbb/global_control.h>
#include <opencv2/imgcodecs.hpp>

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
    // Reaches 100 units to each side of the origin. The single-step helpers use this fixed box;
    // the full runs compute theirs from the scans and the trajectory.
    static Ux::BoundingBoxTemplate<double> box() { return {{-100, -100, -100}, {100, 100, 100}}; }
    // Each helper builds its own smoother for the one scan, so no grids or images carry over from
    // one call to the next.
    static std::vector<ReflSmoother::Window> subscans(const IMobileScanData* scan, const Trajectory& t) {
        ReflSmoother s({scan}, t, box(), ReflSmoother::Param());
        return s.setupSubscans(scan);
    }
    static ReflSmoother::Grid grid(const IMobileScanData* scan, const Trajectory& t, const ReflSmoother::Window& w) {
        ReflSmoother s({scan}, t, box(), ReflSmoother::Param());
        return s.calculateGrid(w, scan);
    }
    // The grey values the statistics visit sees for the pixels.
    static std::vector<int> statisticsGreys(const IMobileScanData* scan, const Trajectory& t,
                                            const std::vector<ReflSmoother::VoxelPt>& pixels) {
        ReflSmoother s({scan}, t, box(), ReflSmoother::Param());
        struct Collect : Kv_1_1::GeneralVisitor<const Ux::CompactScanPt&> {
            std::vector<int> greys;
            int visit(const Ux::CompactScanPt& p) override {
                // Red alone stands for the grey value, which is exact for grey pixels. For a
                // coloured one such as (40, 40, 48) the test therefore sees 40.
                greys.push_back(p.getColor4dub().r);
                return 0;
            }
        } collect;
        s.visitGridForStatisticsCalculation(scan, box(), collect, pixels);
        return collect.greys;
    }
    // Two subscans writing one pixel: the first sets 100, the second 50.
    static int twoWrites(const IMobileScanData* scan, const Trajectory& t, ReflSmoother::VoxelPt px) {
        ReflSmoother s({scan}, t, box(), ReflSmoother::Param());
        struct Set : Kv_1_1::GeneralVisitor<Ux::CompactScanPt&> {
            unsigned char v;
            int visit(Ux::CompactScanPt& p) override {
                p.setColor4dub({v, v, v, 255});
                return 0;
            }
        };
        // One byte per pixel, starting at zero, and shared by both visits so that the second finds
        // the value left by the first.
        cv::Mat image =
            cv::Mat::zeros(scan->getPointData()->getRowCount(), scan->getPointData()->getColumnCount(), CV_8UC1);
        std::vector<ReflSmoother::VoxelPt> pixels{px};
        Set first, second;
        first.v = 100;
        second.v = 50;
        s.visitGridForSmoothing(scan, box(), first, pixels, image);
        s.visitGridForSmoothing(scan, box(), second, pixels, image);
        return image.at<std::uint8_t>(px.row, px.column);
    }
    // The mean, over voxels seen by two subscans or more, of the spread (largest minus smallest)
    // of the subscans' mean grey in the voxel: of the raw greys, and of the balanced ones.
    static std::pair<double, double> subscanSpread(const std::vector<const IMobileScanData*>& scans,
                                                   const Trajectory& t) {
        ReflSmoother s(scans, t, ReflSmoother::computeGlobalBoundingBox(scans, t), ReflSmoother::Param());
        // The grids are read from the same smoother after its run, so voxel keys, subscan indices
        // and balanced images all belong to one division of the scans.
        const auto images = s.run(nullptr, nullptr);
        // voxel key -> per subscan (sum of raw greys, sum of balanced greys, count)
        std::map<std::tuple<int, int, int>, std::map<int, std::array<double, 3>>> sums;
        for (const auto& [scan, grids] : s.indexedGrids)
            for (const ReflSmoother::IndexedGrid& g : grids)
                for (const auto& [key, pixels] : g.grid.voxels)
                    for (const auto& px : pixels) {
                        // The raw grey is resolved from the reflectance alone, through a fresh
                        // point without any colour set. Raw and balanced sums are taken over
                        // exactly the same pixels, which makes the two spreads comparable.
                        const auto p = scan->getGlobalScanPt(px.row, px.column, t);
                        Ux::ScanPt sp;
                        sp.reflectance = p.reflectance;
                        auto& slot = sums[{key.x, key.y, key.z}][g.index];
                        slot[0] += Ux::ScanColorResolver().resolveColor(sp).r;
                        slot[1] += images.at(scan).at<std::uint8_t>(px.row, px.column);
                        slot[2] += 1;
                    }
        double before = 0, after = 0;
        int voxels = 0;
        for (const auto& [key, subscans] : sums) {
            // The bounds start far outside the grey range of 0 to 255, so the first subscan that
            // counts sets both ends.
            double lo0 = 1e9, hi0 = -1e9, lo1 = 1e9, hi1 = -1e9;
            int used = 0;
            for (const auto& [index, v] : subscans) {
                // A subscan with fewer than 20 pixels in the voxel is left out, since the mean of
                // a few pixels says more about which spots were hit than about the gain.
                if (v[2] < 20) continue;
                ++used;
                lo0 = std::min(lo0, v[0] / v[2]), hi0 = std::max(hi0, v[0] / v[2]);
                lo1 = std::min(lo1, v[1] / v[2]), hi1 = std::max(hi1, v[1] / v[2]);
            }
            // A single subscan has a spread of 0 by construction and would only pull the mean
            // down. With means of 90 and 160 in one voxel, that voxel adds 70.
            if (used < 2) continue;
            before += hi0 - lo0;
            after += hi1 - lo1;
            ++voxels;
        }
        // Every voxel weighs the same, however many pixels it holds. If none qualifies, both
        // results are 0, and the caller's strict comparison 0 < 0 fails rather than passing on no
        // data.
        return {before / std::max(1, voxels), after / std::max(1, voxels)};
    }
    static std::map<const IMobileScanData*, cv::Mat> run(const std::vector<const IMobileScanData*>& scans,
                                                         const Trajectory& t, std::shared_ptr<IProgress> progress,
                                                         std::shared_ptr<Ux::ICancelInfo> cancel) {
        ReflSmoother s(scans, t, ReflSmoother::computeGlobalBoundingBox(scans, t), ReflSmoother::Param());
        return s.run(std::move(progress), std::move(cancel));
    }
};
}  // namespace Ux::Ambula

namespace {

using namespace Ux::Ambula;

// The scan length follows from profiles divided by mirror rate: 180 profiles at 60 per second take
// 3 s. Two hundred rows keep the simulated scans small.
sim::SimulationConfig roomConfig() {
    sim::SimulationConfig config = sim::smallRoomSimulation();
    config.scanner.rows = 200;
    config.scanner.mirrorRate = 60.0;  // 3 s scans
    config.scanner.maxScans = 3;
    return config;
}

Kv_1_1::SmartPtr<const Kv_1_1::Directory> folderOf(const std::filesystem::path& p) {
    // Going through get() turns the pointer to a mutable directory into the pointer to const that
    // the smoother's functions take.
    return Kv_1_1::SmartPtr<const Kv_1_1::Directory>(Kv_1_1::Directory::fromString(Kv_1_1::String(p.wstring())).get());
}

// Returns the description of a thrown Ux::ThrowableException, or an empty string if nothing was
// thrown. In the second case the line argument keeps its old value, so a caller that relies on it
// has to set it beforehand. Exceptions of other types pass through and fail the test.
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
    // The limits are tested from both sides: a cell size of 0 and an overlap equal to the split
    // are accepted, -0.5 and an overlap 0.25 larger are not. The expected 1.8207963 is that split
    // plus 0.25, so the default split is about 1.5708.
    for (const Case& c : std::vector<Case>{
             {"defaults", [](ReflSmoother::Param&) {}, "", 0},
             {"cell size 0 passes", [](ReflSmoother::Param& q) { q.cellUnitSize = 0; }, "", 0},
             {"overlap equal to the split passes",
              [](ReflSmoother::Param& q) { q.phiSplitAngleOverlap = q.phiSplitAngle; }, "", 0},
             {"levels 0", [](ReflSmoother::Param& q) { q.numberOfSubdivisionLevels = 0; },
              "Invalid subdivision levels: 0", 139},
             {"negative cell", [](ReflSmoother::Param& q) { q.cellUnitSize = -0.5; }, "Invalid cell unit size: -0.5",
              142},
             {"split 0",
              [](ReflSmoother::Param& q) {
                  q.phiSplitAngle = 0;
                  // The overlap goes to 0 together with the split, so that the split itself is the
                  // only value out of range.
                  q.phiSplitAngleOverlap = 0;
              },
              "Invalid phi split angle: 0", 145},
             {"infinite split", [](ReflSmoother::Param& q) { q.phiSplitAngle = INFINITY; },
              "Invalid phi split angle: inf", 145},
             {"overlap greater", [](ReflSmoother::Param& q) { q.phiSplitAngleOverlap = q.phiSplitAngle + 0.25; },
              "Invalid phi split angle offset: 1.8207963267948966", 150},
             {"NaN overlap", [](ReflSmoother::Param& q) { q.phiSplitAngleOverlap = NAN; }, "", 150}}) {
        // Each case changes a fresh copy of the defaults, so one bad value cannot hide behind
        // another.
        ReflSmoother::Param q = p;
        c.change(q);
        unsigned line = 0;
        const std::string m = messageOf([&] { ReflSmootherTestAccess::check(q); }, &line);
        if (c.line == 0) {
            EXPECT_EQ(m, "") << c.what;
        } else {
            // For the NaN overlap this is the only check. An ordinary "greater than" is false for
            // NaN, so the consistency check has to be phrased such that NaN fails it too.
            EXPECT_EQ(line, c.line) << c.what;
            if (!c.message.empty()) {
                // Both texts are cut to the shorter length before the comparison, so extra digits
                // at the end of a printed number do not matter.
                EXPECT_EQ(m.substr(0, c.message.size()), c.message.substr(0, m.size())) << c.what;
            }
        }
    }
}

// A granting grid scan named `name`, with write access counted.
struct Granting : ambula_test::GridScan {
    // Only the pointer is stored, so the string has to outlive the scan. The tests pass string
    // literals.
    Granting(const char* name_, int rows, int columns) : GridScan(rows, columns), name(name_) {}
    const char* name;
    Kv_1_1::String getName() const override { return name; }
    // Access is granted at once: the handle carries a fixed number, 1 here and 2 below, and a
    // callback that does nothing. No real locking takes place.
    ScanAccessHandle tryAcquireAccess() const override {
        return ScanAccessHandle([](std::uint64_t) {}, 1);
    }
    ScanAccessHandle acquireAccess() const override {
        return ScanAccessHandle([](std::uint64_t) {}, 2);
    }
};

TEST(ReflSmootherApply, InverseTableAndAveragedImages) {
    const ambula_test::ScratchFolder scratch("refl-apply");
    Granting scan("scan a", 4, 3);
    // Every pixel starts at 1234, so a pixel that the images leave alone can be told from one that
    // was written.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 4; ++r) scan.setIntensity(r, c, 1234);
    std::filesystem::create_directory(scratch.path() / "scan a");
    cv::Mat first = cv::Mat::zeros(4, 3, CV_8UC1), second = cv::Mat::zeros(4, 3, CV_8UC1);
    // Zero means "no value" in an image and must not enter the average. Counted as a grey, it
    // would turn 100 and 0 into 50 and the expected result into T[50].
    first.at<std::uint8_t>(0, 0) = 100;                                       // 100 and 0 -> 100
    first.at<std::uint8_t>(1, 0) = 100, second.at<std::uint8_t>(1, 0) = 101;  // halfway
    first.at<std::uint8_t>(2, 0) = 255;                                       // 255 alone
    LargeImageSerialization::serializeImage(
        first, Kv_1_1::File::fromString(Kv_1_1::String((scratch.path() / "scan a" / "0.png").wstring())));
    LargeImageSerialization::serializeImage(
        second, Kv_1_1::File::fromString(Kv_1_1::String((scratch.path() / "scan a" / "1.png").wstring())));
    // Both images are already in the folder named after the scan. The function finds them there
    // and combines them pixel by pixel.
    ReflSmoother::applyCompensation(&scan, folderOf(scratch.path()));

    const auto T = ReflSmoother::inverseGreyTable(Ux::ScanColorResolver());
    EXPECT_EQ(scan.getPixelValue(0, 0), T[100]);
    // Both images have a value here, so the result lies halfway between the two table entries.
    // Rounding the mean grey 100.5 to a whole number first would land on one of the entries
    // instead.
    EXPECT_EQ(scan.getPixelValue(1, 0), static_cast<std::uint16_t>(std::lround((T[100] + T[101]) / 2.0)));
    EXPECT_EQ(scan.getPixelValue(2, 0), T[255]);
    EXPECT_LE(T[255], 2047);
    EXPECT_EQ(scan.getPixelValue(3, 0), 1234);  // 0 in every image: kept
    EXPECT_EQ(scan.getPixelValue(0, 1), 1234);
    // The table: T[g] the largest raw value of grey g, every entry filled, monotone.
    for (int g = 1; g < 256; ++g) EXPECT_GE(T[static_cast<std::size_t>(g)], T[static_cast<std::size_t>(g - 1)]);
    Ux::ScanPt p;
    // Checks the edge of the grey step from both sides: T[100] still resolves to 100 and the next
    // raw value already to 101, which proves that the entry is the largest one of its grey.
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
    // A null directory is reported exactly like a missing scan folder.
    EXPECT_EQ(messageOf([&] { ReflSmoother::applyCompensation(&scan, nullptr); }),
              "Directory does not exist for scan: scan b");
    std::filesystem::create_directory(scratch.path() / "scan b");
    // An existing but empty folder is not an error, unlike a missing one.
    ReflSmoother::applyCompensation(&scan, folderOf(scratch.path()));  // no image: nothing changes
    EXPECT_EQ(scan.getPixelValue(0, 0), 999);
    // A good image and one of another size: refused before any change.
    const auto file = [&](const char* n) {
        return Kv_1_1::File::fromString(Kv_1_1::String((scratch.path() / "scan b" / n).wstring()));
    };
    LargeImageSerialization::serializeImage(cv::Mat(4, 3, CV_8UC1, cv::Scalar(50)), file("0.png"));
    LargeImageSerialization::serializeImage(cv::Mat(5, 3, CV_8UC1, cv::Scalar(50)), file("1.png"));
    // The valid 0.png fits the 4 x 3 scan, the 5 x 3 image does not. The message has to name the
    // offending file, and the pixel check below shows that the valid image was not applied on its
    // own.
    EXPECT_NE(messageOf([&] { ReflSmoother::applyCompensation(&scan, folderOf(scratch.path())); }).find("1.png"),
              std::string::npos);
    EXPECT_EQ(scan.getPixelValue(0, 0), 999);
    // Overwrites the wrongly sized image with text, so the failure now comes from decoding and has
    // a different exception type.
    std::ofstream(scratch.path() / "scan b" / "1.png", std::ios::trunc) << "not a png";
    EXPECT_THROW(ReflSmoother::applyCompensation(&scan, folderOf(scratch.path())), IOCodeException);
    EXPECT_EQ(scan.getPixelValue(0, 0), 999);
    // Names that are not one folder level are refused.
    for (const char* bad : {"", ".", "..", "a/b", "/abs", "a\\b"}) {
        // The name becomes a folder below the given directory. An empty name or "." would mean
        // that directory itself, and ".." or a separator would lead somewhere else.
        Granting named(bad, 2, 2);
        EXPECT_THROW(ReflSmoother::applyCompensation(&named, folderOf(scratch.path())), Ux::InternalErrorException)
            << bad;
    }
}

// Coefficient of variation of raw / albedo over each large uncoloured surface of the
// recording (`albedo` per scan, column-major like the scans' pixels).
std::map<int, double> surfaceSpread(const sim::Recording& rec, const std::vector<std::vector<std::uint16_t>>& albedo) {
    // Keyed by surface and not by scan, so a difference in level between two scans counts as
    // unevenness just like one within a scan.
    std::map<int, std::array<double, 3>> sums;  // surface -> (count, sum, sum of squares)
    for (std::size_t i = 0; i < rec.scanCount(); ++i) {
        const sim::SimulatedScan& scan = rec.scan(i);
        const int rows = scan.geometry().rows();
        for (int c = 0; c < scan.geometry().columns(); ++c)
            for (int r = 0; r < rows; ++r) {
                const int id = scan.surfaceAt(r, c);
                // The index runs down a column first; in a scan of 200 rows, column 2, row 5 is
                // entry 405. The cast widens the product before it is computed.
                const std::uint16_t a = albedo[i][static_cast<std::size_t>(c) * rows + r];
                // Coloured surfaces keep their colour.
                if (id < 0 || a == 0 || rec.scene().surface(id).appearance.coloured) continue;
                // Dividing by the albedo removes the surface's own pattern. Raw values 100 and 200
                // over albedos 200 and 400 both give 0.5, hence no spread. A common factor on all
                // pixels cancels later, when the deviation is divided by the mean.
                const double q = double(scan.reflectance(r, c)) / a;
                auto& s = sums[id];
                s[0] += 1.0, s[1] += q, s[2] += q * q;
            }
    }
    std::map<int, double> cv;
    for (const auto& [id, s] : sums) {
        // Fewer than 3000 pixels over all scans together do not count as a large surface, and it
        // gets no entry in the result.
        if (s[0] < 3000) continue;
        const double m = s[1] / s[0];
        // The variance is the mean of the squares minus the square of the mean. For a perfectly
        // even surface, rounding can make it slightly negative, and the square root would then be
        // NaN.
        cv[id] = std::sqrt(std::max(0.0, s[2] / s[0] - m * m)) / m;
    }
    return cv;
}

// The recording is declared first because the trajectory is built from it and members are
// initialised in order of declaration. The scan pointers refer into the recording, so they are
// valid only as long as this object lives.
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
    EXPECT_EQ(
        messageOf([&] { ReflSmoother::writeCompensationImages(run.scans, run.trajectory, nullptr, nullptr, nullptr); },
                  &line),
        "Directory not available");
    EXPECT_EQ(line, 593u);
    // Cancel: arrives from line 660, no file.
    const auto cancel = std::make_shared<Ux::CancelFlag>();
    // The flag is set before the call, so the cancellation is already visible at the first poll
    // and nothing may have been written by then.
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
    EXPECT_EQ(messageOf(
                  [&] {
                      ReflSmoother::writeCompensationImages({}, run.trajectory, folderOf(scratch.path()), nullptr,
                                                            nullptr);
                  },
                  &line),
              "Error in parallel execution.");
    EXPECT_EQ(line, 658u);
    const auto log = Ux::Models::instance()->logEntries();
    // The log was cleared before the call, so its last entry belongs to this run. It keeps the
    // actual reason, while the caller only receives the general message. The assertion protects
    // back() from an empty log.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().message.toUtf8(), "No scan provided.");
    EXPECT_EQ(log.back().line, 650u);

    // One 0.png per scan; writing twice replaces it.
    ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path()), nullptr, nullptr);
    for (IMobileScanData* scan : run.scans) {
        const auto folder = scratch.path() / scan->getName().toUtf8();
        ASSERT_TRUE(std::filesystem::is_regular_file(folder / "0.png")) << folder;
        // Exactly one entry: besides the image, no temporary file may remain in the folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
        // Reading unchanged keeps the single channel, which countNonZero requires; the default
        // mode would convert to three channels.
        const cv::Mat image = cv::imread((folder / "0.png").string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(image.rows, scan->getPointData()->getRowCount());
        EXPECT_EQ(image.cols, scan->getPointData()->getColumnCount());
        // More than a quarter of the pixels need a value, which rules out an image of the right
        // size that is nearly blank.
        EXPECT_GT(cv::countNonZero(image), image.total() / 4);
    }
    ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path()), nullptr, nullptr);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path() / run.scans[0]->getName().toUtf8()), {}),
              1);
}

TEST(ReflSmoother, FlattensAKnownDistortion) {
    ambula_test::ScopedAmbulaOptions options;
    const ambula_test::ScratchFolder scratch("refl-flat");
    RoomRun run;
    std::vector<std::vector<std::uint16_t>> albedo;
    // The scans are distorted in place, and the returned values serve as the reference that the
    // raw values are divided by before and after smoothing.
    for (std::size_t i = 0; i < run.rec.scanCount(); ++i) albedo.push_back(sim::distortReflectances(run.rec.scan(i)));
    // CV of raw / albedo per large surface, before and after.
    const auto spread = [&] { return surfaceSpread(run.rec, albedo); };
    // The spread across subscans of each voxel's mean grey.
    {
        // A vector of mutable pointers does not convert to one of const pointers, hence the copy.
        // This measurement has to come before the images are applied, since it takes its raw greys
        // from the scans.
        const std::vector<const IMobileScanData*> constScans(run.scans.begin(), run.scans.end());
        const auto [rawSpread, balancedSpread] = ReflSmootherTestAccess::subscanSpread(constScans, run.trajectory);
        // 74 -> 18.2 grey levels on this run (4.1x).
        EXPECT_LT(balancedSpread, rawSpread / 4) << rawSpread << " -> " << balancedSpread;
    }
    const auto before = spread();
    ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path()), nullptr, nullptr);
    // Starts only after the images of all scans exist. Applying one scan earlier would feed
    // corrected values into the computation for the others.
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
        // 0.44 to 0.57 of the spread before here: the stationary scan is one subscan, so the
        // gain of its back half stays.
        EXPECT_LT(after.at(id), 0.65 * cv) << name << ": " << cv << " -> " << after.at(id);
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
    // Guards against flattening too much: evening out the differences between materials would also
    // lower the spreads above, but it would lift the panel towards the walls. The panel's mean has
    // to stay below half of theirs.
    EXPECT_LT(panel / np, 0.5 * wall / nw);
}

// Even reflectance stays even, at the distortion preset's grid (3 s scans of 180 profiles x 200
// rows) and at the finer one of the sphere targets (6 s scans of 360 x 500): the voxels mix
// surfaces of different reflectance and each subscan sees its own share of them, which must
// not be taken for a difference in gain. At the finer grid a distortion is flattened as well.
TEST(ReflSmoother, EvenInputStaysEvenAndDistortionFlattensAtBothResolutions) {
    ambula_test::ScopedAmbulaOptions options;
    struct Case {
        const char* what;
        int rows, profiles;
        bool distort;
    };
    for (const Case& c : {Case{"coarse, even", 200, 180, false}, Case{"fine, even", 500, 360, false},
                          Case{"fine, distorted", 500, 360, true}}) {
        const ambula_test::ScratchFolder scratch("refl-even");
        sim::SimulationConfig config = sim::smallRoomSimulation();
        config.scanner.rows = c.rows;
        config.scanner.profilesPerScan = c.profiles;
        // At 60 profiles per second, 180 profiles make a scan of 3 s and 360 one of 6 s.
        config.scanner.mirrorRate = 60.0;
        config.scanner.maxScans = 3;
        sim::Recording rec(config);
        const Trajectory trajectory = rec.truth().trajectoryData().buildTrajectoryFromTrajectoryNodes(Device::Quibo);
        std::vector<IMobileScanData*> scans;
        std::vector<std::vector<std::uint16_t>> albedo;
        for (std::size_t i = 0; i < rec.scanCount(); ++i) {
            sim::SimulatedScan& scan = rec.scan(i);
            scans.push_back(&scan);
            if (c.distort) {
                albedo.push_back(sim::distortReflectances(scan));
                continue;
            }
            // Without distortion the reference is a copy of the raw values, taken before the
            // images are applied and in the same column-first order that surfaceSpread indexes.
            // Every ratio is then 1 and the spread 0 at the start, so whatever is measured
            // afterwards was introduced by the smoothing.
            std::vector<std::uint16_t> raw;
            for (int col = 0; col < scan.geometry().columns(); ++col)
                for (int r = 0; r < scan.geometry().rows(); ++r) raw.push_back(scan.reflectance(r, col));
            albedo.push_back(std::move(raw));
        }
        const auto before = surfaceSpread(rec, albedo);
        ReflSmoother::writeCompensationImages(scans, trajectory, folderOf(scratch.path()), nullptr, nullptr);
        for (IMobileScanData* scan : scans) ReflSmoother::applyCompensation(scan, folderOf(scratch.path()));
        const auto after = surfaceSpread(rec, albedo);
        ASSERT_GE(before.size(), 6u) << c.what;
        double mean = 0;
        for (const auto& [id, cv] : before) {
            const std::string& name = rec.scene().surface(id).name;
            ASSERT_TRUE(after.count(id)) << c.what << ", " << name;
            // Adds each surface's share of the average, so the sum is complete only after the
            // loop.
            mean += after.at(id) / double(before.size());
            if (c.distort) {
                // 2.5x to 8x flatter here.
                EXPECT_LT(after.at(id), 0.5 * cv) << c.what << ", " << name << ": " << cv;
            } else {
                // At most 0.7 % here (0.2 % on average); a per-subscan offset gave 1 % to 24 %.
                EXPECT_LT(after.at(id), 0.015) << c.what << ", " << name;
            }
        }
        if (!c.distort) {
            // The average has a tighter limit than the single surface: one surface may come close
            // to 0.015, but not all of them.
            EXPECT_LT(mean, 0.005) << c.what;
        }
    }
}

TEST(ReflSmoother, UnsafeNamesAreRefusedAndThreadsDoNotMatter) {
    ambula_test::ScopedAmbulaOptions options;
    const ambula_test::ScratchFolder scratch("refl-threads");
    RoomRun run;
    for (const char* bad : {"", ".", "..", "a/b", "/abs"}) {
        Granting named(bad, 2, 2);
        // The bad name is added last, behind three valid scans. The empty folder afterwards shows
        // that all names are checked before the first image is written.
        std::vector<IMobileScanData*> scans = run.scans;
        scans.push_back(&named);
        EXPECT_THROW(
            ReflSmoother::writeCompensationImages(scans, run.trajectory, folderOf(scratch.path()), nullptr, nullptr),
            Ux::InternalErrorException)
            << bad;
        EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << bad;
    }
    // Created only now, because the loop above expects the scratch folder to be empty.
    std::filesystem::create_directory(scratch.path() / "all");
    std::filesystem::create_directory(scratch.path() / "one");
    ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path() / "all"), nullptr,
                                          nullptr);
    {
        // Limits TBB to one thread while this object lives. The block ends it, so later code gets
        // the full parallelism back.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path() / "one"), nullptr,
                                              nullptr);
    }
    for (IMobileScanData* scan : run.scans) {
        const std::string name = scan->getName().toUtf8();
        const cv::Mat a = cv::imread((scratch.path() / "all" / name / "0.png").string(), cv::IMREAD_UNCHANGED);
        const cv::Mat b = cv::imread((scratch.path() / "one" / name / "0.png").string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(a.size(), b.size());
        // The comparison gives a mask that is non-zero wherever two pixels differ, so this demands
        // identical images and allows no tolerance.
        EXPECT_EQ(cv::countNonZero(a != b), 0) << name;
    }
}

// An identity trajectory over [0, 100] s: a grid scan's columns are 0.1 s apart.
Trajectory identityTrajectory() {
    std::vector<TrajectoryNode> nodes;
    // Includes both ends, which gives 101 nodes one second apart. Only the time is set; the pose
    // keeps its default.
    for (int k = 0; k <= 100; ++k) {
        TrajectoryNode n;
        n.time = k;
        nodes.push_back(n);
    }
    return Trajectory(nodes);
}

TEST(ReflSmootherSteps, SubscansGridsAndColours) {
    ambula_test::ScopedAmbulaOptions options;
    const Trajectory t = identityTrajectory();
    {  // a stationary scan: one window over every column
        Granting scan("still", 4, 6);
        scan.stationary = true;
        const auto w = ReflSmootherTestAccess::subscans(&scan, t);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].firstColumn, 0);
        EXPECT_EQ(w[0].lastColumn, 5);
    }
    {  // a moving scan: windows widened by the first window's share, clipped, then shifted copies
        RoomRun run;
        const IMobileScanData* moving = run.scans[1];
        ASSERT_FALSE(moving->isStationary());
        const auto w = ReflSmootherTestAccess::subscans(moving, run.trajectory);
        // At least two windows for each half of the scan, so the overlap check below has a pair of
        // neighbours to compare.
        ASSERT_GE(w.size(), 4u);
        ASSERT_EQ(w.size() % 2, 0u);
        const std::size_t half = w.size() / 2;
        // The first half covers columns 0 to N, so the second starts at N + 1. With N = 89, a
        // window from 0 to 30 reappears as 90 to 120.
        const int N = moving->getSeamColumn();
        EXPECT_EQ(w.front().firstColumn, 0);
        for (std::size_t i = 0; i < half; ++i) {
            EXPECT_LE(w[i].lastColumn, N);
            EXPECT_EQ(w[half + i].firstColumn, N + 1 + w[i].firstColumn);
            EXPECT_EQ(w[half + i].lastColumn, N + 1 + w[i].lastColumn);
            if (i > 0) {
                // Both ends are inclusive, so the strict comparison demands at least two shared
                // columns: a window ending at 30 and the next one starting at 29 share 29 and 30.
                EXPECT_LT(w[i].firstColumn, w[i - 1].lastColumn);  // neighbours overlap
            }
        }
    }
    // With the target of 300 points per scan line, 299 rows use every row, while 900 / 300 makes
    // every third row count for averaging.
    for (const auto& [rows, step] : {std::pair<int, int>{299, 1}, {900, 3}}) {
        Granting scan("rows", rows, 2);
        // The same distance in every direction gives every pixel a return, so all of them can be
        // filed.
        scan.fill([](const Eigen::Vector3d&) { return 2.0; });
        const auto grid = ReflSmootherTestAccess::grid(&scan, t, ReflSmoother::Window{0, 1});
        std::size_t filed = 0, averaging = 0;
        for (const auto& [key, pixels] : grid.voxels)
            for (const auto& px : pixels) {
                ++filed;
                averaging += px.forAveraging;
                EXPECT_EQ(px.forAveraging, px.row % step == 0);
            }
        // Every pixel is filed, and the step only decides which ones are marked for averaging. The
        // marked count rounds up per column: 900 rows give 300, so 600 for both columns.
        EXPECT_EQ(filed, 2u * rows);
        EXPECT_EQ(averaging, 2u * ((rows + step - 1) / step));
    }
    {  // colours (40, 40, 47) are left out of the statistics, (40, 40, 48) used, grey always used
        Granting scan("colours", 3, 1);
        scan.fill([](const Eigen::Vector3d&) { return 2.0; });
        scan.setColour(0, 0, 40, 40, 47);
        scan.setColour(1, 0, 40, 40, 48);
        scan.setIntensity(2, 0, 1023);
        const auto greys =
            ReflSmootherTestAccess::statisticsGreys(&scan, t, {{0, 0, true}, {0, 1, true}, {0, 2, true}});
        // The first pixel differs by 7 between its channels and is skipped, the second by 8 and is
        // kept, so the limit lies exactly between them. The third has only an intensity.
        ASSERT_EQ(greys.size(), 2u);
        EXPECT_EQ(greys[0], 40);
        EXPECT_EQ(greys[1], Ux::ScanColorResolver::greyOf(1023));
        // Two overlapping subscans: (first + second) / 2.
        EXPECT_EQ(ReflSmootherTestAccess::twoWrites(&scan, t, {0, 2, true}), 75);
    }
}

// Lets the first k polls pass and cancels from then on, because the counter keeps falling: with k
// = 2 the polls see 2, 1 and 0, and the third one cancels.
struct CancelAfter : Ux::ICancelInfo {
    explicit CancelAfter(int k) : left(k) {}
    bool isCancelled() const override { return left.fetch_sub(1) <= 0; }
    // Mutable because the poll is const, atomic because several worker threads may poll at once.
    mutable std::atomic<int> left;
};
// Parallel loops advance the progress from their worker threads.
struct Record : IProgress {
    std::mutex mutex;
    double value = 0.0;
    std::vector<double> seen;
    void setProgress(double p) override {
        const std::lock_guard<std::mutex> lock(mutex);
        // The new value is stored and recorded under one lock, so the list holds the running
        // totals in the order in which they arose.
        seen.push_back(value = p);
    }
    void addProgress(double p) override {
        const std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(value += p);
    }
};

TEST(ReflSmootherSteps, RunProgressAndCancelInEveryStep) {
    ambula_test::ScopedAmbulaOptions options;
    RoomRun run;
    // A single moving scan is enough: it has several overlapping subscans, so each step has work
    // to do.
    const std::vector<const IMobileScanData*> one{run.scans[1]};
    const auto progress = std::make_shared<Record>();
    const auto images = ReflSmootherTestAccess::run(one, run.trajectory, progress, nullptr);
    ASSERT_EQ(images.size(), 1u);
    // The marks only have to occur somewhere in the record. The small tolerance absorbs the
    // rounding of many added fractions.
    for (double mark : {10.0, 40.0, 70.0, 80.0, 100.0}) {
        EXPECT_TRUE(std::any_of(progress->seen.begin(), progress->seen.end(), [&](double v) {
            return std::abs(v - mark) < 1e-6;
        })) << mark;
    }
    std::set<unsigned> lines;
    // Each round moves the cancellation one poll later, so it wanders through the steps until
    // three different positions have been reported. A run that finishes uncancelled adds nothing,
    // and the upper bound ends the search if a step never polls.
    for (int k = 0; k < 200 && lines.size() < 3; ++k) {
        try {
            ReflSmootherTestAccess::run(one, run.trajectory, nullptr, std::make_shared<CancelAfter>(k));
        } catch (const CancelException& e) {
            lines.insert(e.getLine());
        }
    }
    EXPECT_EQ(lines, (std::set<unsigned>{273, 322, 358}));
}

TEST(ReflSmoother, WideOverlapsStillGiveTheSameImagesOnAnyThreadCount) {
    // An overlap above half the split angle makes subscans i and i + 2 of one pass overlap; such
    // a pass runs one subscan after another, so the images do not depend on the threads.
    ambula_test::ScopedAmbulaOptions options;
    // The value 1.2 lies above half of the default split of about 1.57 and still below the split
    // itself, so the consistency check accepts it. It has to come before the images are written.
    AmbulaOptions::getOption<double>(L"ReflSmoother_PhiSplitAngleOverlap", 1.2);
    const ambula_test::ScratchFolder scratch("refl-overlap");
    RoomRun run;
    std::filesystem::create_directory(scratch.path() / "all");
    std::filesystem::create_directory(scratch.path() / "one");
    ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path() / "all"), nullptr,
                                          nullptr);
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        ReflSmoother::writeCompensationImages(run.scans, run.trajectory, folderOf(scratch.path() / "one"), nullptr,
                                              nullptr);
    }
    for (IMobileScanData* scan : run.scans) {
        const std::string name = scan->getName().toUtf8();
        const cv::Mat a = cv::imread((scratch.path() / "all" / name / "0.png").string(), cv::IMREAD_UNCHANGED);
        const cv::Mat b = cv::imread((scratch.path() / "one" / name / "0.png").string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(a.size(), b.size());
        // Averaging (first + second) / 2 depends on the order once three subscans write a pixel:
        // 100, 50, 20 give 47.5 before rounding, 20, 50, 100 give 67.5. A changed order would
        // therefore show up here.
        EXPECT_EQ(cv::countNonZero(a != b), 0) << name;
    }
}

}  // namespace

// extractCircles3 on the sphere-target preset, scored against the true section circles.
#include "ambula/scananalysis/Circle3Detection.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <tbb/global_control.h>

#include "SphereRecording.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/ParallelFor.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "ux/SphereFit.h"
#include "win/Thread.h"

namespace {

using namespace Ux::Ambula;

// The tests read one const recording. Scan 0 is the stationary one and the scans from 1 on are
// moving, which the tests assert before relying on it.
const sim::Recording& recording() { return ambula_test::sphereRecording(); }

// Right and bottom bounds are exclusive, so the plain counts cover the last column and row.
Kv_1_1::SmartPtr<Ux::SelectionEntry> wholeScan(const sim::SimulatedScan& scan) {
    const auto interf = scan.getScanDataInterf();
    return Kv_1_1::makeSmart<Ux::RectSelection>(interf, 0, 0, interf->getColumnCount(), interf->getRowCount());
}

// The circle in which the plane of one scan column cuts a sphere.
struct Section {
    Eigen::Vector3d centre;
    double radius;
};
// The true sphere `id` cut by the plane of `column` at `time`, in the scanner frame.
bool trueSection(const sim::Recording& rec, const sim::SimulatedScan& scan, int id, int column, long long time,
                 Section& out) {
    const sim::Surface& sphere = rec.scene().surface(id);
    // The scanner moves, so the pose is taken at the time of the circle itself. Its inverse brings
    // the sphere centre from the scene into the scanner frame.
    const TrafoT<double> pose = rec.truth().devicePose(Device::Quibo, time);
    const Eigen::Vector3d c = pose.inverse() * sphere.centre;
    // The first and last ray of the column both lie in its plane, so their cross product is the
    // plane's normal.
    const Eigen::Vector3d n = scan.geometry()
                                  .direction(0, column)
                                  .cross(scan.geometry().direction(scan.geometry().rows() - 1, column))
                                  .normalized();
    // The plane passes through the scanner origin, so this is the signed distance of the sphere
    // centre from it.
    const double h = c.dot(n);
    // The plane misses the sphere or just touches it: no circle, and `out` stays unset.
    if (std::abs(h) >= sphere.radius) return false;
    out.centre = c - h * n;
    // Pythagoras: a sphere of radius 0.1 cut 0.06 from its centre gives a circle of radius 0.08.
    out.radius = std::sqrt(sphere.radius * sphere.radius - h * h);
    return true;
}

struct Score {
    int circles = 0, matched = 0, expectedColumns = 0, foundColumns = 0;
};

// Scores in both directions: whether each found circle is a true section, and how many of the
// columns that see enough of a sphere gave one. A circle without a match is reported as a failure
// here, with its column and rows.
Score score(const sim::Recording& rec, const sim::SimulatedScan& scan, const std::vector<DetectedCircle>& circles) {
    Score s;
    // A set, so two circles on the same sphere in one column count as one found column.
    std::set<std::pair<int, int>> found;  // (sphere, column)
    const std::vector<int> spheres = rec.scene().surfacesOfKind(sim::SurfaceKind::Sphere);
    for (const DetectedCircle& c : circles) {
        ++s.circles;
        int match = -1;
        for (int id : spheres) {
            Section t;
            if (!trueSection(rec, scan, id, c.info.column, c.info.time, t)) continue;
            // Centre and radius must both agree within 0.002; the centre alone would accept a
            // circle of the wrong size.
            if ((c.center.cast<double>() - t.centre).norm() < 0.002 && std::abs(c.radius - t.radius) < 0.002)
                match = id;
        }
        if (match >= 0) {
            ++s.matched;
            found.insert({match, c.info.column});
        } else {
            ADD_FAILURE() << "circle in column " << c.info.column << " rows " << c.info.firstRow << "-" << c.info.endRow
                          << " r " << c.radius << " matches no sphere section";
        }
    }
    // Columns whose true section spans 12 rows or more.
    std::map<std::pair<int, int>, int> rows;
    // Pixels are stored as (column, row), while surfaceAt takes the row first.
    for (const Eigen::Vector2i& p : scan.pixelsOfKind(sim::SurfaceKind::Sphere))
        ++rows[{scan.surfaceAt(p.y(), p.x()), p.x()}];
    for (const auto& [key, count] : rows) {
        // Short sections are not expected to be found, but a circle found on one still counts as
        // matched above.
        if (count < 12) continue;
        ++s.expectedColumns;
        s.foundColumns += found.count(key) != 0;
    }
    return s;
}

TEST(CircleExtraction, MovingScansGiveTheTrueSectionCircles) {
    const sim::Recording& rec = recording();
    int expected = 0;
    for (std::size_t i = 1; i < rec.scanCount(); ++i) {
        const sim::SimulatedScan& scan = rec.scan(i);
        ASSERT_FALSE(scan.isStationary());
        const auto circles = extractCircles3(wholeScan(scan), 0.1, true, nullptr, nullptr);
        const Score s = score(rec, scan, circles);
        EXPECT_EQ(s.matched, s.circles);
        // With 10 expected columns, 8 must be found.
        EXPECT_GE(s.foundColumns, 0.8 * s.expectedColumns)
            << "scan " << i << ": " << s.foundColumns << " of " << s.expectedColumns;
        expected += s.expectedColumns;
    }
    // A scan that sees no sphere passes the ratio check as 0 >= 0, so the sum over the scans makes
    // sure that something was tested.
    EXPECT_GT(expected, 20);
}

TEST(CircleExtraction, StationaryScanThroughTheEllipses) {
    const sim::Recording& rec = recording();
    const sim::SimulatedScan& scan = rec.scan(0);
    ASSERT_TRUE(scan.isStationary());
    const auto circles = extractCircles3(wholeScan(scan), 0.1, true, nullptr, nullptr);
    const Score s = score(rec, scan, circles);
    EXPECT_EQ(s.matched, s.circles);
    EXPECT_GT(s.expectedColumns, 20);
    EXPECT_GE(s.foundColumns, 0.8 * s.expectedColumns) << s.foundColumns << " of " << s.expectedColumns;
}

TEST(CircleExtraction, OneThreadAndAllGiveTheSameCircles) {
    const sim::SimulatedScan& scan = recording().scan(1);
    // The reference run, without a limit on the threads.
    const auto all = extractCircles3(wholeScan(scan), 0.1, true, nullptr, nullptr);
    std::vector<DetectedCircle> one;
    {
        // The limit holds while this object lives, so it ends with the block.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = extractCircles3(wholeScan(scan), 0.1, true, nullptr, nullptr);
    }
    ASSERT_EQ(one.size(), all.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        // Compared exactly and in order: neither values nor sequence may depend on how the work
        // was split.
        EXPECT_EQ(one[i].center, all[i].center);
        EXPECT_EQ(one[i].info.column, all[i].info.column);
        EXPECT_EQ(one[i].info.firstRow, all[i].info.firstRow);
    }
}

// Reports a cancel from the k-th query on.
struct CancelAfter : Ux::ICancelInfo {
    explicit CancelAfter(int k) : left(k) {}
    // fetch_sub returns the value before the subtraction. With k = 2 the queries see 2, 1, 0, so
    // the third is the first to report a cancel; with k = 0 the first one does.
    bool isCancelled() const override { return left.fetch_sub(1) <= 0; }
    // Mutable because the query is const, and atomic so that queries from several threads are
    // counted correctly.
    mutable std::atomic<int> left;
};
struct LastProgress : IProgress {
    std::atomic<int> sets{0};
    double last = 0.0;
    void setProgress(double p) override {
        last = p;
        ++sets;
    }
    void addProgress(double p) override { last += p; }
};

// A selection around the pixels of the first sphere target the scan sees (20 pixels more
// on each side).
Kv_1_1::SmartPtr<Ux::SelectionEntry> aroundATarget(const sim::SimulatedScan& scan) {
    // The scan must see at least one sphere pixel, as front() needs an element.
    const auto pixels = scan.pixelsOfKind(sim::SurfaceKind::Sphere);
    const int id = scan.surfaceAt(pixels.front().y(), pixels.front().x());
    // Starts inside out, so the first accepted pixel sets all four sides.
    Ux::Rect r{1 << 30, 1 << 30, -1, -1};
    for (const Eigen::Vector2i& p : pixels) {
        // Skips other targets, and pixels of the same target far to the right of the first one,
        // which would stretch the selection across the scan.
        if (scan.surfaceAt(p.y(), p.x()) != id || p.x() > pixels.front().x() + 100) continue;
        r.left = std::min(r.left, p.x() - 20);
        r.top = std::min(r.top, p.y() - 20);
        // 20 pixels of margin plus one, since the right bound is exclusive: a pixel at column 50
        // gives 30 to 71, that is columns 30 to 70.
        r.right = std::max(r.right, p.x() + 21);
        r.bottom = std::max(r.bottom, p.y() + 21);
    }
    return Kv_1_1::makeSmart<Ux::RectSelection>(scan.getScanDataInterf(), r.left, r.top, r.right, r.bottom);
}

TEST(CircleExtraction, CancelAtEveryCheckAndProgressEndsAtHundred) {
    for (std::size_t index : {std::size_t(0), std::size_t(1)}) {
        const sim::SimulatedScan& scan = recording().scan(index);
        const auto selection = aroundATarget(scan);
        // Circles must be found here, otherwise the later stages and their cancel checks might not
        // be reached.
        ASSERT_FALSE(extractCircles3(selection, 0.1, true, nullptr, nullptr).empty()) << index;
        std::set<unsigned> lines;
        // Each round lets one more query pass before cancelling, so the cancel moves through the
        // checks in turn. The first round that completes without an exception ends the loop.
        for (int k = 0; k < 40; ++k) {
            try {
                extractCircles3(selection, 0.1, true, nullptr, std::make_shared<CancelAfter>(k));
                break;
            } catch (const CancelException& e) {
                lines.insert(e.getLine());
                const std::string function = e.getFunction().toUtf8();
                EXPECT_TRUE(function == "Ux::Ambula::extractCircles3" ||
                            function == "`anonymous-namespace'::detectCircles3")
                    << function;
            }
        }
        // The exceptions carry fixed line numbers that tell the checks apart. 415 and 505 must
        // turn up for both scans, 490 for the stationary one and 355 for the moving one.
        EXPECT_TRUE(lines.count(415)) << index;
        if (index == 0) {
            EXPECT_TRUE(lines.count(490));
        } else {
            EXPECT_TRUE(lines.count(355));
        }
        EXPECT_TRUE(lines.count(505)) << index;
        const auto progress = std::make_shared<LastProgress>();
        extractCircles3(selection, 0.1, true, progress, nullptr);
        EXPECT_DOUBLE_EQ(progress->last, 100.0);
    }
}

TEST(CircleExtraction, BadInputAndEmptySelections) {
    const sim::SimulatedScan& scan = recording().scan(1);
    EXPECT_TRUE(extractCircles3(nullptr, 0.1, true, nullptr, nullptr).empty());
    // A radius that is not finite is an error, while 0.0 below is accepted and finds nothing.
    EXPECT_THROW(extractCircles3(wholeScan(scan), NAN, true, nullptr, nullptr), Ux::InternalErrorException);
    EXPECT_THROW(extractCircles3(wholeScan(scan), INFINITY, true, nullptr, nullptr), Ux::InternalErrorException);
    EXPECT_TRUE(extractCircles3(wholeScan(scan), 0.0, true, nullptr, nullptr).empty());
    // Zero width: no blocks; the progress still ends at 100.
    const auto progress = std::make_shared<LastProgress>();
    // Left and right are both 10, so the selection holds no column.
    const auto empty = Kv_1_1::makeSmart<Ux::RectSelection>(scan.getScanDataInterf(), 10, 0, 10, 100);
    EXPECT_TRUE(extractCircles3(empty, 0.1, true, progress, nullptr).empty());
    EXPECT_DOUBLE_EQ(progress->last, 100.0);
    // A point set that is no mobile scan.
    const auto xyz = Kv_1_1::makeSmart<Ux::ScanDataXYZ>(L"xyz", 1e-4);
    // The size makes the set count as loaded, so the call gets as far as the check for mobile
    // data.
    xyz->resize(4, 4);
    try {
        extractCircles3(Kv_1_1::makeSmart<Ux::RectSelection>(xyz->getScanDataInterf(), 0, 0, 4, 4), 0.1, true, nullptr,
                        nullptr);
        FAIL();
    } catch (const Ux::InternalErrorException& e) {
        EXPECT_EQ(e.getDesc().toUtf8(), "No mobile scan data.");
        EXPECT_EQ(e.getLine(), 409u);
    }
    // Left without a size. This set is no mobile scan either, so the message shows that the loaded
    // check comes first.
    const auto unloaded = Kv_1_1::makeSmart<Ux::ScanDataXYZ>(L"empty", 1e-4);
    try {
        extractCircles3(Kv_1_1::makeSmart<Ux::RectSelection>(unloaded->getScanDataInterf(), 0, 0, 4, 4), 0.1, true,
                        nullptr, nullptr);
        FAIL();
    } catch (const Ux::InternalErrorException& e) {
        EXPECT_EQ(e.getDesc().toUtf8(), "Scan not loaded.");
        EXPECT_EQ(e.getLine(), 405u);
    }
}

TEST(CircleExtraction, FilterTable) {
    CircleDetectionParams p;
    p.radius = 0.1;
    const auto make = [](float radius, double rms, double arc, double correlation) {
        DetectedCircle c;
        c.radius = radius;
        c.info.fitInfo.rmsError = rms;
        c.info.fitInfo.arcAngle = arc;
        c.info.fitInfo.residualCorrelation = correlation;
        return c;
    };
    // Apart from the two that pass, each entry breaks one bound: arc 1.39, radius 0.03 and 0.13,
    // rms 8e-4, correlation 6e-6. The second and sixth survive, in their old order.
    std::vector<DetectedCircle> circles = {
        make(0.1f, 1e-4, 1.39, 0), make(0.1f, 1e-4, 1.40, 0),   make(0.03f, 1e-4, 2.0, 0),  make(0.13f, 1e-4, 2.0, 0),
        make(0.1f, 8e-4, 2.0, 0),  make(0.1f, 1e-4, 2.0, 4e-6), make(0.1f, 1e-4, 2.0, 6e-6)};
    circle_detection::filterDetectedCircles(circles, p);
    ASSERT_EQ(circles.size(), 2u);
    EXPECT_DOUBLE_EQ(circles[0].info.fitInfo.arcAngle, 1.40);
    EXPECT_DOUBLE_EQ(circles[1].info.fitInfo.residualCorrelation, 4e-6);
}

TEST(CircleExtraction, PriorityIsRestoredAfterEachChunk) {
    std::atomic<int> lowest{0};
    circle_detection::parallelForWithPriority(
        0, 64,
        [&lowest](int, int) {
            // Counts the chunks whose thread runs at the lowest priority while the body is called.
            if (GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_LOWEST) ++lowest;
        },
        0);
    EXPECT_GT(lowest.load(), 0);
    // A later loop on the same pool threads sees the normal priority again.
    std::atomic<int> normal{0}, total{0};
    Ux::Ambula::parallelFor(0, 64, [&](int) {
        ++total;
        if (GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_NORMAL) ++normal;
    });
    // One thread left at the lowest priority would make the two counts differ.
    EXPECT_EQ(normal.load(), total.load());
    // Begin equals end, so the body must not be called at all.
    circle_detection::parallelForWithPriority(
        5, 5, [](int, int) { ADD_FAILURE(); }, 0);
}

}  // namespace

// The column walk of circle detection on hand-made columns.
#include "ambula/scananalysis/Circle3Detection.h"

#include <gtest/gtest.h>

#include <set>

#include "GridScan.h"
#include "ux/Exceptions.h"

namespace {

using namespace Ux::Ambula;
using namespace Ux::Ambula::circle_detection;
using ambula_test::GridScan;

constexpr double R = 0.1;

// One column (column 0, the x-z plane) looking at a sphere of radius 0.1 at `distance`
// in front of a wall at `wall` metres.
struct Column {
    GridScan scan;
    Eigen::Vector3d centre;
    CircleDetectionParams params;
    ColumnInputs inputs;

    Column(double distance, double wall, double rowStep = 0.002, int rows = 200)
        : scan(rows, 3, rowStep, 0.002, 0.5), centre(distance * scan.ray(rows / 2, 0)) {
        scan.fill([&](const Eigen::Vector3d& ray) {
            const double s = ambula_test::rayToSphere(ray, centre, R);
            return s > 0.0 ? s : ambula_test::rayToPlane(ray, Eigen::Vector3d::UnitX(), wall);
        });
        params.radius = R;
        inputs.params = &params;
        inputs.rowsPerMetre = static_cast<std::int32_t>(std::llround(R / rowStep));
        inputs.rect = Ux::Rect{0, 0, 3, rows};
        inputs.scan = &scan;
        inputs.rMin = 0.4 * R;
        inputs.rMax = 1.2 * R;
    }
    std::vector<DetectedCircle> run() const {
        std::vector<DetectedCircle> out;
        detectCirclesInColumns(inputs, 0, 1, out);
        return out;
    }
    // Rows of column 0 whose ray hits the sphere.
    std::pair<int, int> sphereRows() const {
        int first = -1, last = -1;
        for (int r = 0; r < 200; ++r)
            if (ambula_test::rayToSphere(scan.ray(r, 0), centre, R) > 0.0) {
                if (first < 0) first = r;
                last = r;
            }
        return {first, last};
    }
};

TEST(ArcDetection, SphereInFrontOfAWallGivesItsSectionCircle) {
    const Column column(3.0, 5.0);
    const auto circles = column.run();
    ASSERT_EQ(circles.size(), 1u);
    const DetectedCircle& c = circles[0];
    // The column plane passes through the sphere centre: the section is the great circle.
    EXPECT_NEAR((c.center.cast<double>() - column.centre).norm(), 0.0, 1e-3);
    EXPECT_NEAR(c.radius, R, 1e-3);
    EXPECT_EQ(c.info.column, 0);
    const auto [first, last] = column.sphereRows();
    EXPECT_GE(c.info.firstRow, first);
    EXPECT_LE(c.info.endRow - 1, last);  // endRow is one past the last row
    EXPECT_GT(c.info.endRow - c.info.firstRow, 10);
    EXPECT_EQ(c.info.time, 1000000LL * 0 + (c.info.firstRow + c.info.endRow - 1) / 2);
    EXPECT_GE(c.info.fitInfo.arcAngle, 1.3);
}

TEST(ArcDetection, Table) {
    struct Case {
        const char* what;
        std::function<void(Column&)> change;
        std::size_t circles;
    };
    const std::vector<Case> cases = {
        {"a flat wall has no bulge",
         [](Column& c) {
             c.scan.fill([](const Eigen::Vector3d& ray) {
                 return ambula_test::rayToPlane(ray, Eigen::Vector3d::UnitX(), 3.0);
             });
         },
         0},
        {"intensity 1299 on every sphere pixel: no start point",
         [](Column& c) {
             for (int r = 0; r < 200; ++r)
                 if (ambula_test::rayToSphere(c.scan.ray(r, 0), c.centre, R) > 0.0) c.scan.setIntensity(r, 0, 1299);
         },
         0},
        {"intensity 1300 starts",
         [](Column& c) {
             for (int r = 0; r < 200; ++r) c.scan.setIntensity(r, 0, 1300);
         },
         1},
        {"the middle time missing: no circle",
         [](Column& c) {
             for (int r = 0; r < 200; ++r) c.scan.removeTime(r, 0);
         },
         0},
        {"a rectangle ending inside the sphere cuts the arc",
         [](Column& c) { c.inputs.rect.bottom = (c.sphereRows().first + c.sphereRows().second) / 2 + 6; }, 1},
        {"a radius outside the bounds", [](Column& c) { c.inputs.rMax = 0.05; }, 0},
    };
    for (const Case& test : cases) {
        Column column(3.0, 5.0);
        test.change(column);
        const auto circles = column.run();
        EXPECT_EQ(circles.size(), test.circles) << test.what;
        for (const auto& c : circles) EXPECT_LT(c.info.endRow, column.inputs.rect.bottom + 1) << test.what;
    }
}

TEST(ArcDetection, StartDistanceBoundsAreInclusive) {
    Column probe(3.0, 5.0);
    const auto circles = probe.run();
    ASSERT_EQ(circles.size(), 1u);
    // The start point of the found arc lies at the first row the walk tried on the sphere;
    // bounds equal to its distance keep the arc.
    const int startRow = [&] {
        const int first = probe.sphereRows().first;
        return first % 2 == 0 ? first : first + 1;
    }();
    const Kv_1_1::Vec3d<float> start = probe.scan.getLocalPoint(startRow, 0).position;
    const float S = Eigen::Vector3f(start.x, start.y, start.z).norm();
    Column atMax(3.0, 5.0);
    atMax.params.maxDistance = S;
    EXPECT_EQ(atMax.run().size(), 1u);
    Column farther(3.0, 5.0);
    farther.params.maxDistance = 2.0;
    EXPECT_TRUE(farther.run().empty());
    Column nearer(3.0, 5.0);
    nearer.params.minDistance = 4.0;
    EXPECT_TRUE(nearer.run().empty());
}

TEST(ArcDetection, AnArcExtendedUpwardsThatFailsResumesBelowItsStart) {
    // The top rows of the sphere are too dark to start an arc, so the walk starts lower and
    // the arc extends upwards past the start; with no time the arc is dropped. The walk must
    // go on below the start instead of retrying the same candidate forever.
    Column column(3.0, 5.0);
    const auto [first, last] = column.sphereRows();
    for (int r = first; r < first + 8; ++r) column.scan.setIntensity(r, 0, 1000);
    for (int r = 0; r < 200; ++r) column.scan.removeTime(r, 0);
    EXPECT_TRUE(column.run().empty());
    // With times the same column gives its circle, starting above the first bright row.
    Column timed(3.0, 5.0);
    for (int r = first; r < first + 8; ++r) timed.scan.setIntensity(r, 0, 1000);
    const auto circles = timed.run();
    ASSERT_EQ(circles.size(), 1u);
    EXPECT_LT(circles[0].info.firstRow, first + 8);
    (void)last;
}

TEST(ArcDetection, ReadScanPointAndIntensity) {
    GridScan scan(10, 10);
    scan.fill([](const Eigen::Vector3d&) { return 2.0; });
    scan.setRange(3, 4, 0.0);
    const Ux::Rect rect{2, 2, 8, 8};
    ScanPointRecord rec;
    EXPECT_TRUE(readScanPoint(&scan, rect, nullptr, 2, 2, rec));
    EXPECT_FALSE(readScanPoint(&scan, rect, nullptr, 8, 2, rec));  // right exclusive
    EXPECT_FALSE(readScanPoint(&scan, rect, nullptr, 2, 8, rec));  // bottom exclusive
    EXPECT_FALSE(readScanPoint(&scan, rect, nullptr, 4, 3, rec));  // no point
    EXPECT_FALSE(readScanPoint(nullptr, rect, nullptr, 2, 2, rec));
    const auto region =
        Kv_1_1::makeSmart<Ux::RegionSelection>(scan.getScanDataInterf(), 0, 0, 10, 10, Ux::Point2dSet{{5, 5}});
    EXPECT_TRUE(readScanPoint(&scan, rect, region.get(), 5, 5, rec));
    EXPECT_FALSE(readScanPoint(&scan, rect, region.get(), 5, 6, rec));
    ScanPointRecord coloured;
    coloured.setColour(40, 40, 47);
    EXPECT_EQ(intensityOf(coloured), 87 * 8);
    ScanPointRecord grey;
    grey.setIntensity(1299);
    EXPECT_EQ(intensityOf(grey), 1299);
}

TEST(ArcDetection, BlocksOf600Columns) {
    // A sphere seen in the columns around 600: a 601-column selection has a second block that
    // holds column 600; a 600-column one stops before it.
    GridScan scan(200, 640, 0.002, 0.002, 0.5);
    const Eigen::Vector3d centre = 3.0 * scan.ray(100, 600);
    scan.fill([&](const Eigen::Vector3d& ray) {
        const double s = ambula_test::rayToSphere(ray, centre, R);
        return s > 0.0 ? s : 6.0;
    });
    CircleDetectionParams params;
    params.radius = R;
    const auto columnsOf = [&](int width) {
        std::set<int> columns;
        for (const auto& c :
             detectCircles3(params, Kv_1_1::makeSmart<Ux::RectSelection>(scan.getScanDataInterf(), 0, 0, width, 200),
                            nullptr, nullptr))
            columns.insert(c.info.column);
        return columns;
    };
    const std::set<int> wide = columnsOf(601), narrow = columnsOf(600);
    EXPECT_EQ(wide.count(600), 1u);
    EXPECT_EQ(narrow.count(600), 0u);
    EXPECT_FALSE(narrow.empty());
    EXPECT_EQ(*narrow.rbegin(), 599);
    // The first block's circles are the same in both.
    std::set<int> firstBlock(wide.begin(), wide.find(600));
    EXPECT_EQ(firstBlock, narrow);
}

TEST(ArcDetection, AScanWithoutPointDataIsAClearError) {
    GridScan scan(10, 10);
    scan.data_.reset();
    try {
        rowThetaStep(scan);
        FAIL();
    } catch (const Ux::InternalErrorException& e) {
        EXPECT_EQ(e.getDesc().toUtf8(), "The scan has no point data: grid scan");
    }
}

}  // namespace

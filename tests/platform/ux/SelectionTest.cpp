/*
 * Checks pixel selections and the search for the pixel of a point against plain loops over a
 * synthetic scan grid. The grid computes rays and points from row and column alone, so results can
 * be predicted and threads can read it together. A collecting visitor records the pixels in the
 * order in which a selection hands them out, and the brute force walks the grid in the same order,
 * so comparing the lists checks content and order at once.
 */
#include "ux/Selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include <Eigen/Geometry>

#include "ux/Exceptions.h"

namespace {

using Kv_1_1::makeSmart;
using Kv_1_1::SmartPtr;

// A scanner-like grid: columns 0..P-1 look towards head angle 2 pi c / P, columns P..2P-1
// to the opposite side; rows run from near the zenith to near the nadir. Every third pixel
// has no point.
class RayGrid : public Ux::PointSet {
public:
    RayGrid(int rows, int profiles) : rows_(rows), profiles_(profiles) {}
    int getNumRows() const override { return rows_; }
    int getNumColumns() const override { return 2 * profiles_; }
    // Spreads the rows evenly from 0.1 to pi - 0.1, both ends included, so the grid needs at least
    // two rows when this is called.
    double polar(int row) const { return 0.1 + (M_PI - 0.2) * row / (rows_ - 1); }
    // Both halves share the head angles: with 30 profiles, columns 5 and 35 both give 60 degrees.
    double getHorizontalAngle(int column) const override { return 2.0 * M_PI * (column % profiles_) / profiles_; }
    Eigen::Vector3d getRayDirection(int row, int column) const override {
        const double t = polar(row), p = getHorizontalAngle(column);
        // Flips x and y but not z, so the opposite half looks the other way at the same height.
        const double side = column < profiles_ ? 1.0 : -1.0;
        return Eigen::Vector3d(side * std::sin(t) * std::cos(p), side * std::sin(t) * std::sin(p), std::cos(t));
    }
    bool readPoint(int row, int column, Ux::ScanPt& point) const override {
        if (row < 0 || row >= rows_ || column < 0 || column >= getNumColumns()) return false;
        // Leaves gaps in the grid, so a selection that counted pixels instead of points would be
        // caught.
        if ((row + column) % 3 == 0) return false;
        const Eigen::Vector3d d = 2.0 * getRayDirection(row, column);
        point.position = {float(d.x()), float(d.y()), float(d.z())};
        point.reflectance = static_cast<std::uint16_t>(row * 7 + column);
        return true;
    }

private:
    int rows_, profiles_;
};

struct Collect : Ux::BaseScanPtVisitor {
    std::vector<std::pair<int, int>> pixels;
    // Needs column and row info to be requested before the visit, as the tests do. Returning 0
    // lets the visit go on to the next point.
    int visit(const Ux::ScanPt&) override {
        pixels.emplace_back(getColumn(), getRow());
        return 0;
    }
};

// Brute force: every pixel of the selection that has a point, column-major.
std::vector<std::pair<int, int>> bruteForce(const Ux::SelectionEntry& s, const Ux::PointSet& grid,
                                            const std::function<bool(int, int)>& inside) {
    std::vector<std::pair<int, int>> out;
    Ux::ScanPt p;
    // Columns form the outer loop because the lists are compared element by element.
    for (int x = 0; x < grid.getNumColumns(); ++x)
        for (int y = 0; y < grid.getNumRows(); ++y)
            if (inside(x, y) && grid.readPoint(y, x, p)) out.emplace_back(x, y);
    EXPECT_EQ(s.getPointCount(), out.size());
    return out;
}

TEST(Selection, KindsAgainstBruteForce) {
    RayGrid grid(40, 30);
    const auto interf = grid.getScanDataInterf();

    // Left and top are included, right and bottom are not: this covers columns 5 to 11 and rows 3
    // to 19.
    const auto rect = makeSmart<Ux::RectSelection>(interf, 5, 3, 12, 20);
    EXPECT_EQ(rect->getClassType(), Ux::RectSelection::Class());
    Collect a;
    a.setColRowInfoRequested(true);
    rect->visit(a);
    EXPECT_EQ(a.pixels, bruteForce(*rect, grid, [](int x, int y) { return x >= 5 && x < 12 && y >= 3 && y < 20; }));
    // Pixel (11, 19) has no point, since 30 is divisible by 3, yet it is found: the lookup asks
    // about the area, not about points.
    EXPECT_EQ(rect->lookupPixel(11, 19), 0);
    EXPECT_EQ(rect->lookupPixel(12, 19), -1);
    EXPECT_EQ(rect->lookupPixel(11, 20), -1);

    // Clipped to the grid; an inverted rectangle is empty.
    const auto big = makeSmart<Ux::RectSelection>(interf, -5, -5, 1000, 1000);
    // 30 profiles make 60 columns, and right and bottom are exclusive, so the clipped limits equal
    // the grid size.
    EXPECT_EQ(big->getBoundingRect().right, 60);
    EXPECT_EQ(big->getBoundingRect().bottom, 40);
    const auto inverted = makeSmart<Ux::RectSelection>(interf, 10, 0, 5, 40);
    EXPECT_TRUE(inverted->getBoundingRect().isEmpty());
    EXPECT_EQ(inverted->getPointCount(), 0u);

    const auto region = makeSmart<Ux::RegionSelection>(interf, 0, 0, 0, 0);
    region->getPoint2dSet() = {{7, 8}, {7, 8}, {3, 1}, {100, 2}, {9, 9}, {4, 3}};
    region->validate();
    region->setRect(3, 1, 10, 10);
    EXPECT_EQ(region->getPoint2dSet().size(), 4u);  // the repeat and the pixel off the grid are gone
    Collect b;
    b.setColRowInfoRequested(true);
    // Of the four pixels left, (7, 8) and (9, 9) fall on gaps, so only (3, 1) and (4, 3) are
    // visited, although (7, 8) was listed first.
    region->visit(b);
    EXPECT_EQ(b.pixels, bruteForce(*region, grid, [](int x, int y) {
                  return (x == 7 && y == 8) || (x == 3 && y == 1) || (x == 9 && y == 9) || (x == 4 && y == 3);
              }));

    const auto ellipse = makeSmart<Ux::EllipseSelection>(interf, 20.0, 15.0, 11.0, 6.0, 0.5);
    // The ellipse can't be queried until update() has run.
    EXPECT_THROW(ellipse->lookupPixel(20, 15), Ux::InternalErrorException);
    ellipse->update();
    Collect c;
    c.setColRowInfoRequested(true);
    ellipse->visit(c);
    EXPECT_EQ(c.pixels, bruteForce(*ellipse, grid, [](int x, int y) {
                  const double dx = x - 20.0, dy = y - 15.0;
                  // Turns the offset into the ellipse's own axes. The sizes 11 and 6 are full
                  // lengths, hence the divisors 5.5 and 3.
                  const double u = (dx * std::cos(0.5) + dy * std::sin(0.5)) / 5.5;
                  const double v = (-dx * std::sin(0.5) + dy * std::cos(0.5)) / 3.0;
                  return u * u + v * v <= 1.0;
              }));
    // Half of 1e12 doesn't fit a 32-bit column number, so the extent has to be limited to the
    // grid.
    const auto clipped = makeSmart<Ux::EllipseSelection>(interf, 1.0, 1.0, 1e12, 8.0, 0.0);
    clipped->update();
    EXPECT_EQ(clipped->getBoundingRect().left, 0);
    EXPECT_EQ(clipped->getBoundingRect().right, 60);
    EXPECT_THROW(makeSmart<Ux::EllipseSelection>(interf, NAN, 1.0, 1.0, 1.0, 0.0)->update(),
                 Ux::InternalErrorException);
    EXPECT_THROW(Ux::RectSelection(SmartPtr<Ux::ScanDataInterf>(), 0, 0, 1, 1), Ux::InternalErrorException);
}

TEST(Selection, ConcurrentVisitsEqualSerial) {
    RayGrid grid(200, 150);
    const auto all = makeSmart<Ux::RectSelection>(grid.getScanDataInterf(), 0, 0, 300, 200);
    Collect serial;
    serial.setColRowInfoRequested(true);
    all->visit(serial);
    // Sized up front, because the threads keep references to the elements. Each thread fills its
    // own visitor and shares only the selection and its grid.
    std::vector<Collect> visitors(6);
    std::vector<std::thread> threads;
    for (Collect& v : visitors) {
        v.setColRowInfoRequested(true);
        threads.emplace_back([&all, &v] { all->visit(v); });
    }
    for (std::thread& t : threads) t.join();
    for (const Collect& v : visitors) EXPECT_EQ(v.pixels, serial.pixels);
}

TEST(PointSet, PixelOfAPointAgainstBruteForce) {
    RayGrid grid(60, 45);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> row(0, 59), column(0, 44);
    for (int trial = 0; trial < 200; ++trial) {
        // A point on a pixel's ray, moved by a fraction of a pixel; hint a few pixels away in
        // the same half.
        const int r = row(random), c = column(random);
        const Eigen::Vector3d p = 3.0 * (grid.getRayDirection(r, c) + 0.003 * Eigen::Vector3d::Random()).normalized();
        // The remainder gives a shift of -3 to 3 columns, and the row hint shifts by -4 to 4.
        // Clamping keeps both on the grid and in the front half.
        const int hintC = std::clamp(c + column(random) % 7 - 3, 0, 44);
        const int hintR = std::clamp(r + row(random) % 9 - 4, 0, 59);
        int foundC = -1, foundR = -1;
        ASSERT_TRUE(grid.findPixel(p, hintC, hintR, foundC, foundR));
        // Brute force over the front half, where the hint lies.
        double best = 10.0;
        int bestC = -1, bestR = -1;
        for (int x = 0; x < 45; ++x)
            for (int y = 0; y < 60; ++y) {
                // Rounding can push the dot product of two unit vectors just past 1, where acos
                // would return NaN.
                const double a = std::acos(std::clamp(grid.getRayDirection(y, x).dot(p.normalized()), -1.0, 1.0));
                if (a < best) best = a, bestC = x, bestR = y;
            }
        const double foundAngle =
            std::acos(std::clamp(grid.getRayDirection(foundR, foundC).dot(p.normalized()), -1.0, 1.0));
        // Compares angles rather than pixel numbers, because two pixels can be equally near to the
        // point.
        EXPECT_NEAR(foundAngle, best, 1e-9)
            << trial << ": " << foundC << "," << foundR << " vs " << bestC << "," << bestR;
    }
    int c = 0, r = 0;
    // The nearest rays are 0.1 rad from the zenith, about two row steps of 0.05 rad, so no pixel
    // covers this direction.
    EXPECT_FALSE(grid.findPixel(Eigen::Vector3d(0, 0, 5), 3, 3, c, r));  // zenith gap: out of view
    EXPECT_FALSE(grid.findPixel(Eigen::Vector3d::Zero(), 3, 3, c, r));
    // Column 90 is one past the last of the 90 columns. A hint off the grid throws, whereas a
    // point out of view only returns false.
    EXPECT_THROW(grid.findPixel(Eigen::Vector3d(1, 0, 0), 90, 3, c, r), Ux::InternalErrorException);
    EXPECT_THROW(grid.findPixel(Eigen::Vector3d(1, 0, 0), 3, -1, c, r), Ux::InternalErrorException);
}

TEST(PointSet, AnglesAndRange) {
    RayGrid grid(60, 45);
    // A full turn is shared by the 45 profiles, not by all 90 columns, since the second half
    // repeats the head angles.
    EXPECT_NEAR(grid.getAnglePerColumn(), 2.0 * M_PI / 45, 1e-12);
    EXPECT_NEAR(grid.getVerticalAngleRange(), M_PI - 0.2, 1e-9);
    EXPECT_TRUE(grid.isScanLoaded());
    EXPECT_FALSE(RayGrid(0, 0).isScanLoaded());
}

}  // namespace

#include "ambula/scananalysis/PixelRayLookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "SimTestConfigs.h"
#include "TestScan.h"
#include "sim/Recording.h"
#include "ux/PtDataScan.h"

namespace {

using Ux::Ambula::ScanPixelRayLookup;
using Ux::Ambula::SequencePixelRayLookup;
using V3f = Eigen::Vector3f;

// A fan of vertical column planes through the z axis: column c at azimuth c * step, row r
// at the polar angle from +z given by the table; every ray starts at the origin.
class FanScan : public ambula_test::TestScan {
public:
    FanScan(int columns, std::vector<double> polar, double step, int seam)
        : columns_(columns), polar_(std::move(polar)), step_(step), seam_(seam) {}

    Kv_1_1::SmartPtr<Ux::PtDataScan> getPointData() const override {
        return Kv_1_1::makeSmart<Ux::PtDataScan>(static_cast<int>(polar_.size()), columns_);
    }
    ScanPointRecord getRayPoint(int row, int column, const double* distance) const override {
        ScanPointRecord record;
        const double d = distance != nullptr ? *distance : 1.0;
        const double phi = (column - zeroColumn) * step_ + azimuthOffset;
        const double theta = polar_.at(static_cast<std::size_t>(row));
        record.position = {static_cast<float>(d * std::sin(theta) * std::cos(phi)),
                           static_cast<float>(d * std::sin(theta) * std::sin(phi)),
                           static_cast<float>(d * std::cos(theta))};
        if (column == badColumn) record.position.x = std::numeric_limits<float>::infinity();
        return record;
    }
    int getSeamColumn() const override { return seam_; }

    int badColumn = -1;
    int zeroColumn = 0;  // the column at azimuth exactly 0 (before the offset)
    double azimuthOffset = 0.0;

private:
    int columns_;
    std::vector<double> polar_;
    double step_;
    int seam_;
};

std::vector<double> evenPolar(int rows) {
    std::vector<double> polar;
    for (int r = 0; r < rows; ++r) polar.push_back(0.1 + 2.5 * r / (rows - 1));
    return polar;
}

// The row search answer by a linear walk: the last i with entry i <= a < entry i + 1.
int linearRow(const std::vector<double>& table, float alpha) {
    const double a = alpha;
    int found = -1;
    for (std::size_t i = 0; i + 1 < table.size(); ++i)
        if (table[i] <= a && a < table[i + 1]) found = static_cast<int>(i);
    return found;
}

TEST(PixelRayLookup, RowSearchEqualsALinearWalk) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> step(0.0, 0.05);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<double> table{-1.0};
        for (int i = 0; i < 40; ++i)
            table.push_back(table.back() + (i % 7 == 3 ? 0.0 : step(rng)));  // equal neighbours
        std::uniform_real_distribution<float> angle(-1.2f, static_cast<float>(table.back()) + 0.2f);
        for (int k = 0; k < 200; ++k) {
            const float a = angle(rng);
            ASSERT_EQ(ScanPixelRayLookup::rowOfAngle(table, a), linearRow(table, a)) << a;
        }
        for (std::size_t i = 0; i < table.size(); ++i) {  // exact entries
            const auto a = static_cast<float>(table[i]);
            if (static_cast<double>(a) != table[i]) continue;
            EXPECT_EQ(ScanPixelRayLookup::rowOfAngle(table, a), linearRow(table, a));
        }
    }
    const std::vector<double> table{0.0, 0.5, 0.5, 1.0};
    struct Case {
        float alpha;
        int row;
    };
    for (const Case& c : {Case{0.0f, 0}, Case{0.25f, 0}, Case{0.5f, 2}, Case{0.99f, 2}, Case{1.0f, -1}, Case{-0.1f, -1},
                          Case{std::numeric_limits<float>::quiet_NaN(), -1}})
        EXPECT_EQ(ScanPixelRayLookup::rowOfAngle(table, c.alpha), c.row) << c.alpha;
    EXPECT_EQ(ScanPixelRayLookup::rowOfAngle({0.5}, 0.5f), -1);
    EXPECT_EQ(ScanPixelRayLookup::rowOfAngle({}, 0.5f), -1);
    // A table that is not ascending is searched without reading outside it.
    const std::vector<double> wild{0.0, 3.0, -2.0, 1.0, 5.0};
    for (float a = -0.5f; a < 6.0f; a += 0.25f) {
        const int row = ScanPixelRayLookup::rowOfAngle(wild, a);
        EXPECT_GE(row, -1);
        EXPECT_LE(row, 3);
    }
}

TEST(PixelRayLookup, ColumnPlanesFollowTheRays) {
    const FanScan scan(12, evenPolar(9), 0.1, 5);
    const ScanPixelRayLookup lookup(&scan, TrafoT<float>());
    ASSERT_EQ(lookup.sizeCols(), 12);
    ASSERT_EQ(lookup.sizeRows(), 9);
    EXPECT_EQ(lookup.getSeamCol(), 5);
    for (int c = 0; c < 12; ++c) {
        const ScanPixelRayLookup::ColPlane& plane = lookup.getCol(c);
        EXPECT_TRUE(plane.valid);
        EXPECT_LT((plane.rotation * plane.rotation.transpose() - Eigen::Matrix3f::Identity()).norm(), 1e-5f);
        const double phi = c * 0.1;
        const V3f middle = plane.rotation.row(1).transpose();
        const double theta = evenPolar(9)[4];
        EXPECT_LT((middle -
                   V3f(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)).cast<float>())
                      .norm(),
                  1e-5f);
    }
    // The row table ascends from row 0 and is the angle in column 0's frame.
    for (int r = 0; r + 1 < lookup.sizeRows(); ++r) EXPECT_LT(lookup.getRowAngles()[r], lookup.getRowAngles()[r + 1]);
    EXPECT_NEAR(lookup.getRowAngles()[4], M_PI / 2, 1e-6);
    EXPECT_THROW(
        {
            try {
                lookup.getCol(12);
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "invalid vector subscript");
                throw;
            }
        },
        std::out_of_range);
    EXPECT_THROW(lookup.getCol(-1), std::out_of_range);
}

TEST(PixelRayLookup, PairsArePlanesInFrontOfBothWithDifferentSides) {
    const double step = 0.1;
    const FanScan scan(12, evenPolar(9), step, 5);
    const ScanPixelRayLookup lookup(&scan, TrafoT<float>());
    const auto at = [](double phi, double theta, double d) {
        return V3f(static_cast<float>(d * std::sin(theta) * std::cos(phi)),
                   static_cast<float>(d * std::sin(theta) * std::sin(phi)), static_cast<float>(d * std::cos(theta)));
    };
    std::vector<int> sides;
    // Between columns 2 and 3, in front: pair 2 with the side of column 3.
    EXPECT_EQ(lookup.findIntersectingCols(at(0.25, 1.0, 5.0), &sides), std::vector<int>{2});
    EXPECT_EQ(sides.size(), 1u);
    // Exactly on the plane of column 3: z = 0 counts as +. Here larger azimuths lie on the +
    // side of a column's plane, so the point is + for column 2 and for column 3 (pair 2 not
    // reported) and - for column 4: pair 3, with the side of column 4.
    FanScan shifted(12, evenPolar(9), step, 5);
    shifted.zeroColumn = 3;  // column 3 is the x/z plane, so y = 0 lies exactly on it
    const ScanPixelRayLookup shiftedLookup(&shifted, TrafoT<float>());
    const V3f onPlane(4.0f, 0.0f, 1.0f);
    ASSERT_EQ(shiftedLookup.getCol(3).toFrame(onPlane).z(), 0.0f);
    ASSERT_GT(shiftedLookup.getCol(2).toFrame(onPlane).z(), 0.0f);
    ASSERT_LT(shiftedLookup.getCol(4).toFrame(onPlane).z(), 0.0f);
    EXPECT_EQ(shiftedLookup.findIntersectingCols(onPlane, &sides), std::vector<int>{3});
    EXPECT_EQ(sides, std::vector<int>{-1});
    // Behind both columns (the opposite azimuth): nothing.
    EXPECT_TRUE(lookup.findIntersectingCols(at(0.25 + M_PI, 1.0, 5.0), nullptr).empty());
    // Between the seam columns 5 and 6: never reported.
    EXPECT_TRUE(lookup.findIntersectingCols(at(0.55, 1.0, 5.0), nullptr).empty());
    // Rows: the pixel of the pair's first column whose angle interval holds the point.
    const auto pixels = lookup.findIntersectingColRows(at(0.25, evenPolar(9)[3] + 0.01, 5.0));
    ASSERT_EQ(pixels.size(), 1u);
    EXPECT_EQ(pixels[0], Eigen::Vector2i(2, 3));
    // Above row 0's ray there is no row: the column is found, the pixel is not.
    EXPECT_EQ(lookup.findIntersectingCols(at(0.25, 0.05, 5.0), nullptr).size(), 1u);
    EXPECT_TRUE(lookup.findIntersectingColRows(at(0.25, 0.05, 5.0)).empty());

    FanScan broken(12, evenPolar(9), step, 5);
    broken.badColumn = 3;
    const ScanPixelRayLookup withBad(&broken, TrafoT<float>());
    EXPECT_FALSE(withBad.getCol(3).valid);
    EXPECT_TRUE(withBad.findIntersectingCols(at(0.25, 1.0, 5.0), nullptr).empty());
    EXPECT_TRUE(withBad.findIntersectingCols(at(0.35, 1.0, 5.0), nullptr).empty());
}

TEST(PixelRayLookup, DegenerateScansGiveEmptyLookups) {
    const ScanPixelRayLookup none(nullptr, TrafoT<float>());
    EXPECT_EQ(none.sizeCols(), 0);
    EXPECT_EQ(none.sizeRows(), 0);
    EXPECT_EQ(none.getSeamCol(), -1);
    EXPECT_TRUE(none.findIntersectingColRows(V3f(1, 2, 3)).empty());
    EXPECT_EQ(none.getRow(V3f(1, 1, 0)), -1);
    const FanScan one(1, evenPolar(9), 0.1, 0);
    const ScanPixelRayLookup single(&one, TrafoT<float>());
    EXPECT_EQ(single.sizeCols(), 1);
    EXPECT_TRUE(single.findIntersectingCols(V3f(3, 0.1f, 1), nullptr).empty());
    const FanScan noRows(4, {}, 0.1, 1);
    const ScanPixelRayLookup empty(&noRows, TrafoT<float>());
    EXPECT_EQ(empty.sizeCols(), 0);
    EXPECT_EQ(empty.sizeRows(), 0);
    const FanScan noColumns(0, evenPolar(5), 0.1, 1);
    EXPECT_EQ(ScanPixelRayLookup(&noColumns, TrafoT<float>()).sizeCols(), 0);
}

TEST(PixelRayLookup, SequenceKeepsOneLookupPerScan) {
    const FanScan a(6, evenPolar(5), 0.1, 2);
    FanScan b(6, evenPolar(5), 0.1, 2);
    b.azimuthOffset = 1.0;
    const SequencePixelRayLookup sequence({&a, &b, &a}, TrafoT<float>());
    EXPECT_EQ(sequence.size(), 2u);
    EXPECT_EQ(sequence.getLookup(&a).sizeCols(), 6);
    EXPECT_NE(sequence.getLookup(&a).getCol(0).rotation, sequence.getLookup(&b).getCol(0).rotation);
    const FanScan other(6, evenPolar(5), 0.1, 2);
    try {
        sequence.getLookup(&other);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
    // The transform carries the ray points: a shifted lookup answers shifted points.
    const TrafoT<float> shift(Eigen::Vector3f(5, -2, 1), Eigen::Quaternionf::Identity(), true);
    const ScanPixelRayLookup plain(&a, TrafoT<float>()), moved(&a, shift);
    const V3f p(2.0f, 0.3f, 0.5f);
    EXPECT_EQ(plain.findIntersectingColRows(p), moved.findIntersectingColRows(p + shift.translation));
}

// The share of a scan's points for which the lookup answers the point's own pixel or one
// within `reach` columns and rows, or of the other half turn's pixel that looks the same way
// (front column k and back column P + (k - P/2 mod P) look along one direction). The first and last rows are left out:
// the row search answers -1 for an angle at the last entry of the table and below the first, so the points of those two
// rays are found by rounding luck only.
double ownPixelShare(const sim::SimulatedScan& scan, int reach) {
    const ScanPixelRayLookup lookup(&scan, TrafoT<float>());
    int points = 0, found = 0;
    for (int c = 0; c < scan.geometry().columns(); ++c)
        for (int r = 1; r + 1 < scan.geometry().rows(); ++r) {
            const ScanPointRecord record = scan.getRayPoint(r, c, nullptr);
            if (!record.hasPoint()) continue;
            ++points;
            const V3f p(record.position.x, record.position.y, record.position.z);
            const int profiles = scan.getColumnCount();
            const int columns = scan.geometry().columns();
            for (const Eigen::Vector2i& pixel : lookup.findIntersectingColRows(p)) {
                if (std::abs(pixel.y() - r) > reach) continue;
                bool near = false;
                const int other = c < profiles ? (c - profiles / 2 + profiles) % profiles + profiles
                                               : (c - profiles + profiles / 2) % profiles;
                for (const int own : {c, other}) {
                    const int d = std::abs(pixel.x() - own);
                    near = near || std::min(d, columns - d) <= reach;
                }
                if (near) {
                    ++found;
                    break;
                }
            }
        }
    return points > 0 ? static_cast<double>(found) / points : 0.0;
}

TEST(PixelRayLookup, SimulatedScansAreFoundAtTheirOwnPixels) {
    sim::SimulationConfig config = sim_test::quickRoomNoiseFree();
    config.motion.stops = {{0.0, 3.5}, {5.0, 2.0}, {10.0, 2.0}};
    config.scanner.maxScans = 2;
    const sim::Recording recording(config);
    const sim::SimulatedScan& still = recording.scan(0);
    const sim::SimulatedScan& moving = recording.scan(1);
    ASSERT_TRUE(still.isStationary());
    ASSERT_FALSE(moving.isStationary());
    EXPECT_GE(ownPixelShare(still, 1), 0.99);
    // Both half turns see every direction: a stationary point is answered twice.
    const ScanPixelRayLookup lookup(&still, TrafoT<float>());
    const ScanPointRecord record = still.getRayPoint(20, 10, nullptr);
    ASSERT_TRUE(record.hasPoint());
    const auto pixels = lookup.findIntersectingColRows(V3f(record.position.x, record.position.y, record.position.z));
    bool front = false, back = false;
    for (const auto& pixel : pixels) (pixel.x() < still.getColumnCount() ? front : back) = true;
    EXPECT_TRUE(front && back);
    // On a moving scan a column's rays share no origin; the platform moves less than a column
    // and a row during one profile here.
    EXPECT_GE(ownPixelShare(moving, 2), 0.99);
}

}  // namespace

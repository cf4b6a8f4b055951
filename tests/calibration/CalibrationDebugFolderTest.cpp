/*
 * Builds one calibration from a simulated single-scan recording, has createDebugFolder write a
 * small part of its correspondence map into the model tree, and walks map and tree in step to
 * compare them. A child of the folder stands for one pair of lines and carries a point set and two
 * line objects. The model root is global and shared, so the test compares child counts before and
 * after a call and removes its own folders at the end. The last parts cover an empty map and a
 * calibration that holds no scan.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>

#include "FrameworkSupport.h"
#include "MobileScannerSystemCalibrationTestPeer.h"
#include "TestSupport.h"
#include "sim/CalibrationBay.h"
#include "sim/CalibrationTruth.h"
#include "sim/Recording.h"
#include "ux/Models.h"
#include "ux/Workspace.h"

namespace {

using Ux::Ambula::MobileScannerSystemCalibrationTestPeer;
using Peer = MobileScannerSystemCalibrationTestPeer;
using Calibration = Ux::Ambula::MobileScannerSystemCalibration;
using V3 = Eigen::Vector3d;

// Packs both vectors into the one struct that serves here as a pose as well as a range.
Calibration::TrafoEulerAndTrans params(const V3& t, const V3& a) {
    Calibration::TrafoEulerAndTrans p;
    p.translation = t;
    p.eulerAngles = a;
    return p;
}

// The root's last child.
Kv_1_1::SmartPtr<Ux::ModelObject> lastFolder() {
    // back() on an empty list is undefined, so an empty root gives a null pointer. The lookup
    // relies on new folders being appended at the end.
    const auto children = Ux::Models::theRoot()->children();
    return children.empty() ? Kv_1_1::SmartPtr<Ux::ModelObject>() : children.back().object;
}

TEST(CalibrationDebugFolder, ShowsEachPairWithItsColumnRecordAndLines) {
    // A named local, so that it lives until the test ends and not just for this statement.
    ambula_test::ScopedAmbulaOptions options;
    sim::SimulationConfig config = sim::calibrationBaySimulation();
    config.scanner.maxScans = 1;
    const sim::Recording recording(config);
    const sim::CalibrationTruth truth(config);
    const sim::SimulatedScan& scan = recording.scan(0);
    // The scan goes in by address and belongs to the recording. The recording is declared first
    // and is therefore destroyed after the calibration.
    const Calibration c(&scan, recording.sensorData(), params(V3(0.1, 0.1, 0.6), V3(0.02, 0.02, 0.05)), 0.05, nullptr);
    Calibration::Settings settings;
    const sim::CalibrationParameters nominal = truth.nominalParameters();
    settings.start = params(nominal.translation, nominal.eulerAngles);
    // Only x, y and the third angle get a range (5 cm and 0.035 rad, about 2 degrees); the other
    // three entries are zero.
    settings.range = params(V3(0.05, 0.05, 0.0), V3(0, 0, 0.035));
    const auto outcome = Peer::calibrate(c, settings);
    // A small map: the first few horizontal lines' pairs.
    Calibration::CorrespondenceMap small;
    // The cut counts outer entries. An inner map may hold several pairs, so six entries can mean
    // more than six children.
    for (const auto& entry : *outcome.maps.back()) {
        small.insert(entry);
        if (small.size() == 6) break;
    }
    ASSERT_EQ(small.size(), 6u);
    std::size_t pairs = 0;
    for (const auto& [k, inner] : small) pairs += inner.size();

    const std::size_t before = Ux::Models::theRoot()->childCount();
    Peer::createDebugFolder(c, "Calib", outcome.estimate.trafo, 0.0, 1.0, small, settings);
    // Fatal on failure, because lastFolder() would otherwise return an object that this call did
    // not add.
    ASSERT_EQ(Ux::Models::theRoot()->childCount(), before + 1);
    const auto folder = lastFolder();
    EXPECT_EQ(ambula_test::utf8(folder->getName()), "Calib");
    const auto objects = folder->children();
    // Must hold before the loop, which indexes objects without a further bounds check.
    ASSERT_EQ(objects.size(), pairs);

    const auto& sweeps = recording.sensorData()->rangefinderSensors.at("scan");
    // Counts the pairs seen per column over the whole map, since one column can return under
    // another outer key. Column 1234 gives Col_001234_00_Calib first and Col_001234_01_Calib next.
    std::map<long long, int> running;
    std::size_t index = 0;
    for (const auto& [hKey, inner] : small) {
        for (const auto& [vKey, pair] : inner) {
            // The children have to come in the map's own iteration order, outer key first and
            // inner key second.
            const auto& child = objects[index++];
            EXPECT_EQ(child.flags, 48);
            const long long column = pair.verticalLine.info.scanLine;
            char expected[64];
            std::snprintf(expected, sizeof expected, "Col_%06d_%02d_Calib", static_cast<int>(column),
                          running[column]++);
            EXPECT_EQ(ambula_test::utf8(child.object->getName()), expected);
            const auto* object = dynamic_cast<const Ux::PtSetObject*>(child.object.get());
            ASSERT_NE(object, nullptr);
            const Ux::PointSet* points = object->getPointSet();
            ASSERT_NE(points, nullptr);
            EXPECT_EQ(object->getUuid(), points->getUuid());
            // The right record: the one H was fitted in.
            auto record = sweeps.find(pair.horizontalLine.info.scanLine);
            if (record == sweeps.end()) record = sweeps.find(pair.horizontalLine.info.scanLine + 1);
            ASSERT_NE(record, sweeps.end());
            const int rows = scan.geometry().rows();
            const int n = static_cast<int>(record->second->getRanges().size());
            // One list holds both sources: index r below rows is the pixel in row r of the column,
            // and index rows + i is range i of the record.
            EXPECT_EQ(points->getNumRows() * points->getNumColumns(), rows + n);
            // The column's points, moved by F, lie on the surfaces their pixels hit (seen from
            // the line LIDAR at the pixel's time).
            for (int r = 0; r < rows; ++r) {
                Ux::ScanPt p;
                // Rows without a readable point are skipped, so the surface check covers only
                // pixels that the folder really shows.
                if (!points->readPoint(r, 0, p)) continue;
                const int surface = scan.surfaceAt(r, static_cast<int>(column));
                ASSERT_GE(surface, 0);
                long long t = 0;
                scan.getPixelTime(r, static_cast<int>(column), &t);
                const V3 inLidar(p.position.x, p.position.y, p.position.z);
                // The pose comes from the simulation's truth and not from the estimate, so an
                // error of the estimate shows up as distance from the surface. The limit of 0.008
                // leaves room for a small one.
                const V3 world = recording.truth().devicePose(Device::Hokuyo, t) * inLidar;
                EXPECT_LT(recording.scene().distanceToSurface(surface, world, recording.clock().relative(t)), 0.008);
            }
            // Then the record's points as they are.
            for (int i = 0; i < n; i += 97) {
                Ux::ScanPt p;
                // A step of 97 samples the record instead of comparing all of it.
                const auto& q = record->second->getRanges()[static_cast<std::size_t>(i)].position;
                if (points->readPoint(rows + i, 0, p)) {
                    // Exact equality is intended: the record's points are not transformed, so no
                    // rounding may enter.
                    EXPECT_EQ(p.position.x, q.x);
                }
            }
            // The lines: "Hok_" along H (scale 1, offset 0), "Vert_" along V moved by the estimate.
            const auto lines = child.object->children();
            ASSERT_EQ(lines.size(), 2u);
            const auto* hok = dynamic_cast<const Ux::Line*>(lines[0].object.get());
            const auto* vert = dynamic_cast<const Ux::Line*>(lines[1].object.get());
            ASSERT_TRUE(hok && vert);
            EXPECT_LT((hok->getStart() - pair.horizontalLine.start()).norm(), 1e-12);
            EXPECT_LT((hok->getEnd() - pair.horizontalLine.end()).norm(), 1e-12);
            const std::string hokName = ambula_test::utf8(hok->getName());
            // The number is half the line's duration in ticks by integer division, not its middle
            // time: 1000 to 1260 gives 130.
            EXPECT_EQ(
                hokName,
                "Hok_" + std::to_string((pair.horizontalLine.info.endTime - pair.horizontalLine.info.startTime) / 2));
            // rfind with position 0 tests the prefix only; the rest of the name is left open.
            EXPECT_EQ(ambula_test::utf8(vert->getName()).rfind("Vert_", 0), 0u);
            const Calibration::Line moved = outcome.estimate.trafo * pair.verticalLine;
            EXPECT_LT((vert->getStart() - moved.start()).norm(), 1e-12);
        }
    }

    // An empty map: an empty folder under the root.
    Peer::createDebugFolder(c, "Empty", outcome.estimate.trafo, 0.0, 1.0, {}, settings);
    EXPECT_EQ(ambula_test::utf8(lastFolder()->getName()), "Empty");
    EXPECT_EQ(lastFolder()->childCount(), 0u);

    // Without a scan (a list of two keeps none): an error, the workspace unchanged.
    const Calibration none(std::vector<const IMobileScanData*>{&scan, &scan}, recording.sensorData(),
                           params(V3(0.1, 0.1, 0.6), V3(0.02, 0.02, 0.05)), 0.05, nullptr);
    // Confirms the precondition, so that the error below can be put down to the absent scan.
    EXPECT_EQ(Peer::scan(none), nullptr);
    // Counted afresh, because the root has gained the "Empty" folder since the first count.
    const std::size_t count = Ux::Models::theRoot()->childCount();
    EXPECT_INTERNAL_ERROR(Peer::createDebugFolder(none, "None", outcome.estimate.trafo, 0.0, 1.0, small, settings),
                          "No scan available for the debug folder.");
    EXPECT_EQ(Ux::Models::theRoot()->childCount(), count);
    // Clean up what this test added.
    for (const auto& child : Ux::Models::theRoot()->children())
        if (child.object.get() == folder.get() || ambula_test::utf8(child.object->getName()) == "Empty")
            Ux::Models::theRoot()->removeChild(child.object.get());
}

}  // namespace

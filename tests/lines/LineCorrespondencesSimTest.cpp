/*
 * Builds the line intersection graph from a simulated room and judges it against the scene, where
 * the surface behind every pixel and beam can be looked up. The recording and its line detections
 * are computed once and shared, while each test sets up graph objects of its own from them. A
 * line's position in the object's line vector is also its vertex number in the graph and its id in
 * features, so one index leads from edges and features to lines and their surfaces. The tests
 * cover geometry, thread count, repeated input and trajectories that do not fit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include <tbb/global_control.h>

#include "LineCorrespondencesTestAccess.h"
#include "LineScoring.h"
#include "TestSupport.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "sim/SensorSimulation.h"

namespace LD = Ux::Ambula::LinesDetection;
using Ux::Ambula::ExposedStandard;
using Ux::Ambula::LineCorrespondencesBase;
using Line = LineCorrespondencesBase::Line;

namespace {

// The line preset's room: two scans, the first standing, the second moving.
const sim::Recording& room() {
    // Built on the first call and kept until the program ends, so references and scan pointers
    // taken from it stay usable in every test.
    static const sim::Recording recording([] {
        sim::SimulationConfig config = sim::smallRoomLineSimulation();
        config.scanner.maxScans = 2;
        config.motion.duration = 10.0;
        config.motion.pathEnd = 3.0;
        config.motion.stops = {{0.0, 4.0}, {8.0, 2.0}};
        return config;
    }());
    return recording;
}

// The detections are built from the addresses of room()'s scans, so they depend on that static
// recording staying alive.
struct RoomDetections {
    std::vector<std::shared_ptr<const LD::Result>> results;
    LineCorrespondencesBase::Detections detections;
};

const RoomDetections& roomDetections() {
    static const RoomDetections d = [] {
        RoomDetections out;
        const sim::Recording& rec = room();
        for (std::size_t i = 0; i < rec.scanCount(); ++i) {
            const sim::SimulatedScan& scan = rec.scan(i);
            // Each scan is searched twice, once in the scanner data and once in the line LIDAR
            // profiles. Both results go into one entry keyed by device, so two scans give four
            // detections.
            auto scanner = std::make_shared<const LD::Result>(LD::detectLines(&scan));
            auto lidar = std::make_shared<const LD::Result>(
                LD::detectLines(scan.getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName)));
            out.detections.push_back({&scan, {{Device::Quibo, scanner}, {Device::Hokuyo, lidar}}});
        }
        return out;
    }();
    return d;
}

std::unique_ptr<ExposedStandard> graphOfRoom() {
    // Every call builds a new object, which lets a test compare two independent runs over the same
    // shared detections.
    auto object =
        std::make_unique<ExposedStandard>(roomDetections().detections, room().truth().trajectoryData(),
                                          Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
    object->setupLineIntersectionGraph(nullptr, nullptr);
    return object;
}

// The scene surface of every line: its pixels' or beams' majority.
std::vector<ambula_test::LineSurface> surfacesOf(const ExposedStandard& object) {
    const sim::Recording& rec = room();
    // Entry i belongs to object.lines[i]; callers rely on this when they index the result with
    // vertex numbers or line ids.
    std::vector<ambula_test::LineSurface> out;
    for (const Line& line : object.lines) {
        const auto& detection = object.getLineDetection(line.detectionIndex);
        // The downcast holds because the detections were made from the simulated scans of room().
        const auto* scan = static_cast<const sim::SimulatedScan*>(detection.scan);
        if (line.device == Device::Quibo) {
            out.push_back(ambula_test::scannerLineSurface(*scan, line.detectedLine));
        } else {
            const auto& profiles = scan->getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName);
            auto it = profiles.begin();
            // For a LIDAR line, from.x counts profiles in iteration order: a value of 3 selects
            // the fourth one. The key of that profile then finds the true surfaces of its beams.
            std::advance(it, line.detectedLine.from.x);
            out.push_back(
                ambula_test::lineLidarLineSurface(rec.lineLidarBeamSurfaces().at(it->first), line.detectedLine));
        }
    }
    return out;
}

struct Edge {
    std::size_t u, v;
    int kind;
    // The ends are compared in order, so an edge from 2 to 5 differs from one from 5 to 2.
    friend bool operator==(const Edge& a, const Edge& b) { return a.u == b.u && a.v == b.v && a.kind == b.kind; }
};

std::vector<Edge> edgesOf(const Ux::Ambula::LineGraph& graph) {
    // The edges keep the order in which boost iterates them, so comparing two unsorted lists also
    // compares that order.
    std::vector<Edge> out;
    for (auto [it, end] = boost::edges(graph); it != end; ++it)
        out.push_back({boost::source(*it, graph), boost::target(*it, graph), graph[*it].edgeKind});
    return out;
}

double share(long part, long whole) {
    // An empty whole counts as 0, so a check against a lower bound fails instead of dividing by
    // zero.
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

TEST(LineIntersectionGraphOnTheRig, BaseLinesLieOnTheirPlanesAndEdgesJoinOnePlane) {
    const sim::Recording& rec = room();
    const auto object = graphOfRoom();
    const auto surfaces = surfacesOf(*object);
    // Keeps the percentages below from passing on a handful of lines.
    ASSERT_GT(object->lines.size(), 500u);

    long scored = 0, onPlane = 0;
    for (std::size_t i = 0; i < object->lines.size(); ++i) {
        const int id = surfaces[i].surfaceId;
        // A line is scored only if its main surface is a plane that holds at least 90 % of it. A
        // line spread over two surfaces has no single plane to be measured against.
        if (!ambula_test::isPlane(rec.scene(), id) || surfaces[i].fraction < 0.9) continue;
        ++scored;
        bool good = true;
        // One end 1 cm or more off the plane is enough to spoil the whole line, whichever base
        // line it belongs to.
        for (const Line::BaseLine& b : object->lines[i].baseLines)
            for (const Eigen::Vector3f& e : {b.start(), b.end()})
                good = good && ambula_test::distanceToPlane(rec.scene(), id, e.cast<double>()) < 0.01;
        onPlane += good;
    }

    std::map<int, long> edges, samePlane;
    for (const Edge& e : edgesOf(*object->lineGraph)) {
        ++edges[e.kind];
        // Lines without a surface can share the same negative id. The second condition keeps such
        // a pair from counting as a match.
        samePlane[e.kind] += surfaces[e.u].surfaceId == surfaces[e.v].surfaceId && surfaces[e.u].surfaceId >= 0;
    }
    std::printf(
        "[ figures  ] room graph: %zu lines, base-line ends within 1 cm %.1f %% of %ld; edges kind 0: %ld "
        "(%.1f %% one plane), kind 1: %ld (%.1f %%), kind 2: %ld (%.1f %%)\n",
        object->lines.size(), 100 * share(onPlane, scored), scored, edges[0], 100 * share(samePlane[0], edges[0]),
        edges[1], 100 * share(samePlane[1], edges[1]), edges[2], 100 * share(samePlane[2], edges[2]));
    EXPECT_GE(share(onPlane, scored), 0.98);
    for (const int kind : {0, 1, 2}) {
        // The share needs enough edges to mean something: with 10 edges, a single wrong one would
        // already be 10 %.
        EXPECT_GT(edges[kind], 10) << kind;
        EXPECT_GE(share(samePlane[kind], edges[kind]), 0.98) << kind;
    }
}

TEST(LineIntersectionGraphOnTheRig, ScannerOnlyFeaturesArePure) {
    const auto object = graphOfRoom();
    const auto surfaces = surfacesOf(*object);
    long lines = 0, pure = 0, onePlane = 0, count = 0;
    for (const auto& [index, detection] : object->lineDetections) {
        for (const auto& feature : object->findQuiboOnlyFeatures(*detection)) {
            ++count;
            std::vector<int> ids;
            for (const int id : feature.lineIds) ids.push_back(surfaces[static_cast<std::size_t>(id)].surfaceId);
            const auto majority = ambula_test::majoritySurface(ids);
            lines += static_cast<long>(ids.size());
            // Turns the fraction back into a whole number of lines. With 6 of 7 lines on one
            // surface, 6/7 times 7 may miss 6 by a rounding error, which lround removes.
            pure += std::lround(majority.fraction * static_cast<double>(ids.size()));
            for (const int id : ids) onePlane += ambula_test::coplanar(room().scene(), id, majority.surfaceId);
        }
    }
    // The dark panel lies 1 cm in front of the east wall, at the plane fit's own tolerance:
    // its lines and the wall's are one plane for the features, two surfaces for the scene.
    std::printf(
        "[ figures  ] room scanner-only features: %ld with %ld lines, %.1f %% on their feature's surface, "
        "%.1f %% on its plane (within 1 cm and 1 degree)\n",
        count, lines, 100 * share(pure, lines), 100 * share(onePlane, lines));
    EXPECT_GT(count, 5);
    EXPECT_GE(share(onePlane, lines), 0.98);
    EXPECT_GE(share(pure, lines), 0.95);
}

TEST(LineIntersectionGraphOnTheRig, SameEdgesWithOneThreadAndWithAll) {
    const auto parallel = graphOfRoom();
    // The limit holds from here to the end of the test, so the first graph has to be built above
    // it and the second below it.
    tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
    const auto single = graphOfRoom();
    ASSERT_EQ(parallel->lines.size(), single->lines.size());
    // Compares the lists unsorted, so the order of the edges must not depend on the thread count
    // either.
    EXPECT_TRUE(edgesOf(*parallel->lineGraph) == edgesOf(*single->lineGraph));
    for (const auto& [index, detection] : parallel->lineDetections) {
        const cv::Mat& a = detection->lineIndexImage;
        const cv::Mat& b = single->lineDetections.at(index)->lineIndexImage;
        ASSERT_EQ(a.size(), b.size());
        if (!a.empty()) {
            EXPECT_EQ(cv::countNonZero(a != b), 0);
        }
    }
}

// The room's detections given five times over (20 detections, more than are worked on at
// once): every copy gets the first copy's lines, ids shifted by its place, and inside each of
// its detections the same column-correspondence and feature edges and the same line image.
TEST(LineIntersectionGraphOnTheRig, RepeatedDetectionsGiveTheFirstCopysLinesEdgesAndImages) {
    constexpr std::size_t copies = 5;
    LineCorrespondencesBase::Detections repeated;
    for (std::size_t r = 0; r < copies; ++r)
        for (const auto& detection : roomDetections().detections) repeated.push_back(detection);
    // The repeated entries refer to the same scans and results as the originals, so differences
    // between copies can only come from their place in the list.
    ExposedStandard object(repeated, room().truth().trajectoryData(),
                           Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
    object.setupLineIntersectionGraph(nullptr, nullptr);
    const auto once = graphOfRoom();
    const std::size_t n = once->lines.size(), perCopy = once->lineDetections.size();
    // With four detections per copy this is 20, which is above the 16 the test has to exceed.
    ASSERT_GT(copies * perCopy, 16u);
    ASSERT_EQ(object.lines.size(), copies * n);

    // Exact equality without a tolerance, since every copy starts from identical input.
    const auto same = [](const Eigen::Vector3f& a, const Eigen::Vector3f& b) { return (a.array() == b.array()).all(); };
    for (std::size_t r = 0; r < copies; ++r) {
        for (std::size_t k = 0; k < n; ++k) {
            const Line& line = object.lines[r * n + k];
            const Line& first = once->lines[k];
            ASSERT_EQ(line.detectionIndex, first.detectionIndex + r * perCopy) << r << " " << k;
            EXPECT_TRUE(same(line.normal, first.normal)) << r << " " << k;
            for (std::size_t b = 0; b < 2; ++b) {
                EXPECT_TRUE(same(line.baseLines[b].origin, first.baseLines[b].origin)) << r << " " << k;
                EXPECT_TRUE(same(line.baseLines[b].direction, first.baseLines[b].direction)) << r << " " << k;
            }
            EXPECT_EQ(line.inFeature, first.inFeature) << r << " " << k;
            // Anti-correspondences are line ids too, so they move by r * n. Equality also shows
            // that none of them reaches into another copy.
            std::set<int> shifted;
            for (const int id : first.antiCorrespondences) shifted.insert(id + static_cast<int>(r * n));
            EXPECT_EQ(line.antiCorrespondences, shifted) << r << " " << k;
        }
        for (std::size_t i = 0; i < perCopy; ++i) {
            const cv::Mat& image = object.lineDetections.at(static_cast<std::uint8_t>(r * perCopy + i))->lineIndexImage;
            const cv::Mat& firstImage = once->lineDetections.at(static_cast<std::uint8_t>(i))->lineIndexImage;
            ASSERT_EQ(image.size(), firstImage.size());
            if (image.empty()) continue;
            // Pixels hold line ids, except that -1 must stay -1 in every copy. The mask is taken
            // from firstImage because those pixels cannot be told from shifted ids once the offset
            // is added.
            cv::Mat expected = firstImage.clone();
            expected.setTo(cv::Scalar(0), firstImage == -1);
            expected += cv::Scalar(static_cast<double>(r * n));
            expected.setTo(cv::Scalar(-1), firstImage == -1);
            EXPECT_EQ(cv::countNonZero(image != expected), 0) << r << " " << i;
        }
    }

    // The edges inside detections (kinds 0 and 2), by copy and moved onto the first copy's ids.
    const auto inside = [](const std::vector<Edge>& edges, std::size_t lines, std::size_t copy) {
        // Dividing by the line count gives the copy: with 600 lines, the edge 1210 to 1275 lies in
        // copy 2 and becomes 10 to 75. Sorting makes the comparison independent of edge order.
        std::vector<std::tuple<std::size_t, std::size_t, int>> out;
        for (const Edge& e : edges)
            if (e.kind != 1 && e.u / lines == copy) out.emplace_back(e.u - copy * lines, e.v - copy * lines, e.kind);
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<Edge> edges = edgesOf(*object.lineGraph);
    // The helper above looks only at the first end to choose the copy, so this loop checks that
    // the second end lies in the same one.
    for (const Edge& e : edges) {
        if (e.kind != 1) {
            EXPECT_EQ(e.u / n, e.v / n) << e.u << " " << e.v;
        }
    }
    const auto expected = inside(edgesOf(*once->lineGraph), n, 0);
    ASSERT_GT(expected.size(), 100u);
    for (std::size_t r = 0; r < copies; ++r) EXPECT_TRUE(inside(edges, n, r) == expected) << r;
}

TEST(LineIntersectionGraphOnTheRig, ATrajectoryThatCoversNoLineGivesAnEmptyGraph) {
    // The time span lies far behind the recording. Lines without a pose are dropped without an
    // error, and the graph object still exists with no edges.
    TrajectoryData late = Ux::Ambula::identityTrajectory(1e6, 1e6 + 1);
    ExposedStandard object(roomDetections().detections, late,
                           Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
    object.setupLineIntersectionGraph(nullptr, nullptr);
    EXPECT_TRUE(object.lines.empty());
    EXPECT_EQ(boost::num_edges(*object.lineGraph), 0u);

    TrajectoryData noScanner = room().truth().trajectoryData();
    // Erases from a local copy, so the shared truth stays whole. A device without a transformation
    // is an error, unlike a time span that covers nothing.
    noScanner.deviceTrafos.erase(Device::Quibo);
    ExposedStandard missing(roomDetections().detections, noScanner,
                            Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
    EXPECT_INTERNAL_ERROR(missing.setupLineIntersectionGraph(nullptr, nullptr), "No trafo for device provided.");
}

}  // namespace

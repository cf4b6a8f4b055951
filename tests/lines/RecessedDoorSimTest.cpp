/*
 * Simulates one standing scan of a closed room whose door is set back from its wall, then checks
 * whether the line features of door and wall are classed as anti-corresponding. Each test chooses
 * a recess depth; the scene is built from it, scanned, run through line detection for both sensors
 * and through the line graph setup. The surface names given to the scene serve as ground truth:
 * features are traced back to "door" or "wall" by name, so renaming a plane silently empties the
 * counts. A small result struct carries the verdict to the expectations.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "LineCorrespondencesTestAccess.h"
#include "LineScoring.h"
#include "sim/Recording.h"
#include "sim/SensorSimulation.h"

namespace LD = Ux::Ambula::LinesDetection;
using Ux::Ambula::ExposedStandard;
using Ux::Ambula::LineCorrespondencesBase;

namespace {

using V3 = Eigen::Vector3d;

// A standing scan of a wall 3 m ahead with a door 1 m wide and 2 m high set back by
// `recess`, on a floor.
sim::SimulationConfig doorScene(double recess) {
    sim::SimulationConfig config;
    sim::Scene& scene = config.scene;
    const auto grey = sim::Appearance::intensity(2200);
    scene.addPlane(sim::Rectangle::fromCorner(V3(-4, -4, 0), V3(8, 0, 0), V3(0, 8, 0)),
                   sim::Appearance::intensity(1500), "floor");
    // A closed room: no pixel looks into the void, whose empty returns read as dark.
    scene.addPlane(sim::Rectangle::fromCorner(V3(-4, -4, 2.8), V3(0, 8, 0), V3(8, 0, 0)),
                   sim::Appearance::intensity(2600), "ceiling");
    // The order of the two edge vectors sets which way a plane faces: their cross product points
    // into the room, +x for this one, so swapping them would turn it round.
    scene.addPlane(sim::Rectangle::fromCorner(V3(-3, -3, 0), V3(0, 6, 0), V3(0, 0, 2.8)), grey, "back");
    scene.addPlane(sim::Rectangle::fromCorner(V3(-3, -3, 0), V3(0, 0, 2.8), V3(6, 0, 0)), grey, "side");
    scene.addPlane(sim::Rectangle::fromCorner(V3(-3, 3, 0), V3(6, 0, 0), V3(0, 0, 2.8)), grey, "side");
    // Wall pieces around the opening (normals towards -x), then the door behind the opening.
    scene.addPlane(sim::Rectangle::fromCorner(V3(3, -3, 0), V3(0, 0, 2.8), V3(0, 2.5, 0)), grey, "wall");
    // The side pieces end at y = -0.5 and start at y = 0.5, and the piece below fills z = 2.0 to
    // 2.8, which leaves an opening 1 m wide and 2 m high.
    scene.addPlane(sim::Rectangle::fromCorner(V3(3, 0.5, 0), V3(0, 0, 2.8), V3(0, 2.5, 0)), grey, "wall");
    scene.addPlane(sim::Rectangle::fromCorner(V3(3, -0.5, 2.0), V3(0, 0, 0.8), V3(0, 1.0, 0)), grey, "wall");
    // The door has the outline of the opening, shifted along x: a recess of 0.03 puts it at x =
    // 3.03.
    scene.addPlane(sim::Rectangle::fromCorner(V3(3 + recess, -0.5, 0), V3(0, 0, 2.0), V3(0, 1.0, 0)),
                   sim::Appearance::intensity(1800), "door");
    // Start and end of the motion are both 0, so the path is not travelled, and the stop's 4.0
    // matches the duration.
    config.motion.pathPoints = {{0.0, 0.0}, {0.2, 0.0}, {0.4, 0.0}, {0.6, 0.0}};
    config.motion.closedPath = false;
    config.motion.pathStart = 0.0;
    config.motion.pathEnd = 0.0;
    config.motion.duration = 4.0;
    config.motion.stops = {{0.0, 4.0}};
    config.scanner.rows = 400;
    config.scanner.mirrorRate = 50.0;
    config.scanner.maxScans = 1;
    return config;
}

struct DoorResult {
    bool antiCorresponding = false;
    // Set only for a door and wall pair already found anti-corresponding, so false means little
    // unless antiCorresponding is true.
    bool kindOneBetween = false;
    int doorFeatures = 0, wallFeatures = 0;
};

DoorResult runDoor(double recess) {
    const sim::Recording rec(doorScene(recess));
    const sim::SimulatedScan& scan = rec.scan(0);
    auto scanner = std::make_shared<const LD::Result>(LD::detectLines(&scan));
    auto lidar = std::make_shared<const LD::Result>(
        LD::detectLines(scan.getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName)));
    // The object receives the address of a scan owned by rec, so rec is declared first and
    // outlives it.
    ExposedStandard object({{&scan, {{Device::Quibo, scanner}, {Device::Hokuyo, lidar}}}}, rec.truth().trajectoryData(),
                           Ux::Ambula::defaultParams<Ux::Ambula::LineCorrespondences::Params>());
    object.setupLineIntersectionGraph(nullptr, nullptr);

    // The detection's scanner-only features again (the stage keeps no copy) and the surface of each.
    const auto& detection = *object.lineDetections.at(1);
    const auto features = object.findQuiboOnlyFeatures(detection);
    const auto anti = object.getFeatureAntiCorrespondences(features);
    std::vector<std::string> surfaceOf;
    // Built in step with features: the pairs in anti are indices that are used on both lists.
    for (const auto& f : features) {
        std::vector<int> ids;
        for (const int id : f.lineIds)
            ids.push_back(ambula_test::scannerLineSurface(scan, object.lines[static_cast<std::size_t>(id)].detectedLine)
                              .surfaceId);
        // A negative majority becomes "-", which matches neither name and drops the feature from
        // the counts and pairs.
        const int majority = ambula_test::majoritySurface(ids).surfaceId;
        surfaceOf.push_back(majority >= 0 ? rec.scene().surface(majority).name : "-");
    }
    DoorResult out;
    for (const std::string& s : surfaceOf) {
        out.doorFeatures += s == "door";
        out.wallFeatures += s == "wall";
    }
    for (const auto& [a, b] : anti) {
        const std::string& sa = surfaceOf[static_cast<std::size_t>(a)];
        const std::string& sb = surfaceOf[static_cast<std::size_t>(b)];
        // Pairs come in either order, and pairs within one surface or with another surface do not
        // matter here.
        if (!((sa == "door" && sb == "wall") || (sa == "wall" && sb == "door"))) continue;
        out.antiCorresponding = true;
        const std::set<int> la(features[static_cast<std::size_t>(a)].lineIds.begin(),
                               features[static_cast<std::size_t>(a)].lineIds.end());
        const std::set<int> lb(features[static_cast<std::size_t>(b)].lineIds.begin(),
                               features[static_cast<std::size_t>(b)].lineIds.end());
        const auto& graph = *object.lineGraph;
        // Line ids double as graph vertices. An edge may name its ends in either order, so both
        // assignments are tried.
        for (auto [it, end] = boost::edges(graph); it != end; ++it) {
            if (graph[*it].edgeKind != 1) continue;
            const int u = static_cast<int>(boost::source(*it, graph)), v = static_cast<int>(boost::target(*it, graph));
            if ((la.count(u) && lb.count(v)) || (la.count(v) && lb.count(u))) out.kindOneBetween = true;
        }
    }
    return out;
}

TEST(RecessedDoor, ThreeCentimetresMakeTheDoorAndTheWallAntiCorrespond) {
    const DoorResult deep = runDoor(0.03);
    // Features on both surfaces must exist, or the statements about their pairs would rest on
    // nothing.
    EXPECT_GT(deep.doorFeatures, 0);
    EXPECT_GT(deep.wallFeatures, 0);
    EXPECT_TRUE(deep.antiCorresponding);
    EXPECT_FALSE(deep.kindOneBetween);
}

TEST(RecessedDoor, OneCentimetreIsNoAntiCorrespondence) {
    // With the door at x = 3.01, a single door and wall pair in the list is enough to fail.
    const DoorResult shallow = runDoor(0.01);
    EXPECT_FALSE(shallow.antiCorresponding);
}

}  // namespace

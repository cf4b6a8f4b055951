// Mapping packages of the synthetic rig's corridor scans, scored against the scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "ambula/trajectory/ROSDataConverter.h"
#include "data/TimeConversion.h"
#include "sim/Presets.h"
#include "sim/Recording.h"

namespace {

using Ux::Ambula::ROSDataConverter;

// Builds the recording at the first call and keeps it for the rest of the run, so tests share one
// object and must not rely on changing it. Three scans limit the cost.
const sim::Recording& corridorWithScans() {
    static const std::unique_ptr<sim::Recording> recording = [] {
        sim::SimulationConfig config = sim::corridorLoopSimulation();
        config.scanner.maxScans = 3;
        return std::make_unique<sim::Recording>(config);
    }();
    return *recording;
}

TEST(ROSDataConverterOnTheRig, PackagesOfTheCorridorScans) {
    const sim::Recording& recording = corridorWithScans();
    const sim::Scene& scene = recording.scene();
    std::vector<int> dark;
    for (const sim::Surface& s : scene.surfaces())
        if (s.name == "dark panel" || s.name == "dark crate") dark.push_back(s.id);
    // With no dark surface in the scene the final check would pass without testing anything.
    ASSERT_FALSE(dark.empty());

    const Trajectory truth = recording.truth().trajectoryData().buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    const TrafoT<double> scannerTrafo = recording.truth().deviceTrafo(Device::Quibo);
    std::size_t points = 0, packages = 0, nearDark = 0, darkPixels = 0;
    for (std::size_t s = 0; s < recording.scanCount(); ++s) {
        const sim::SimulatedScan& scan = recording.scan(s);
        // The grid has two columns for each profile, its front and its back half, so it is twice
        // as wide as the column count.
        for (int c = 0; c < 2 * scan.getColumnCount(); ++c)
            for (int r = 0; r < scan.geometry().rows(); ++r)
                if (std::find(dark.begin(), dark.end(), scan.surfaceAt(r, c)) != dark.end()) ++darkPixels;
        const ROSDataConverter converter(&scan, *recording.sensorData(), 1);
        // The angle is 10 degrees in radians.
        const std::vector<TimeWindow> windows = converter.createMappingPackages(0.17453292519943295);
        // 250 profiles of 1.44 degrees: windows of 7 columns (the 7th reaches 10.08 degrees).
        EXPECT_EQ(windows.size(), 36u);
        for (const TimeWindow& window : windows) {
            const SensorData package =
                converter.createROSDataForMappingPackage(window, scannerTrafo, &truth, true, true);
            ++packages;
            const auto& message = *package.rangefinderSensors.at(ROSDataConverter::quiboName).begin()->second;
            const Eigen::Vector3d origin(message.getOrigin().x, message.getOrigin().y, message.getOrigin().z);
            const double stamp = message.getTimeStamp().get();
            for (const auto& p : message.getRanges()) {
                ++points;
                const Eigen::Vector3f o0(p.vectors[0].x, p.vectors[0].y, p.vectors[0].z);
                const Eigen::Vector3f o1(p.vectors[1].x, p.vectors[1].y, p.vectors[1].z);
                const Eigen::Vector3d position(p.position.x, p.position.y, p.position.z);
                // The cross product of the first two vectors is a surface normal that must face
                // the scanner, so it runs against the ray from the origin to the point.
                ASSERT_LT(o0.cross(o1).cast<double>().dot(position - origin), 0.0);
                // Where the point lies in the world: on no dark surface.
                const long long t = TimeConversion::convertToIntegerTime(stamp + static_cast<double>(p.time));
                const Eigen::Vector3d world = recording.truth().pose(t) * position;
                for (const int id : dark)
                    if (scene.distanceToSurface(id, world, recording.clock().relative(t)) < 0.01) ++nearDark;
            }
        }
    }
    // The scans see the dark surfaces, and no package point lies on them.
    EXPECT_GT(darkPixels, 100u);
    EXPECT_EQ(nearDark, 0u);
    EXPECT_GT(points, 1000u * packages);
    std::printf("[ figures  ] %zu packages, %.0f scanner points per package\n", packages,
                static_cast<double>(points) / static_cast<double>(packages));
}

}  // namespace

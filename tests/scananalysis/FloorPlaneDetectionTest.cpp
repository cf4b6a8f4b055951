/*
 * Checks floor detection in three ways: on simulated scans whose true floor is z = 0, on
 * hand-built candidate planes given straight to the selection step, and on input that has to
 * throw. The recording's device pose carries the true floor into the scanner frame, so the found
 * plane and the truth are compared in the same coordinates. In the selection table a plane with
 * zero position and zero normal stands for "no floor".
 */
#include "ambula/scananalysis/FloorPlaneDetection.h"

#include <gtest/gtest.h>

#include "FrameworkSupport.h"
#include "SphereRecording.h"
#include "ambula/foundation/Exceptions.h"
#include "data/PlaneExFit.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "ux/Exceptions.h"

namespace {

using namespace Ux::Ambula;

const sim::Recording& recording() { return ambula_test::sphereRecording(); }

// Angle (degrees) and offset error of a found floor against the true floor z = 0, in the
// scanner frame at `time`.
std::pair<double, double> floorError(const Plane& found, long long time) {
    const TrafoT<double> pose = recording().truth().devicePose(Device::Quibo, time);
    // World up seen from the scanner; for a unit quaternion the conjugate is the inverse rotation.
    const Eigen::Vector3d n = pose.rotation.conjugate() * Eigen::Vector3d::UnitZ();
    // A floor point p in the scanner frame satisfies n.dot(p) = -translation.z, so a scanner 1.5
    // above the floor expects -1.5.
    const double offset = -pose.translation.z();
    // Rounding can lift the dot product just above 1, where acos gives NaN. The sign counts: a
    // flipped normal shows up as about 180 degrees.
    const double angle = std::acos(std::min(1.0, found.normal.normalized().dot(n))) * 180.0 / M_PI;
    return {angle, std::abs(n.dot(found.position) - offset)};
}

TEST(FloorPlaneDetection, StationaryAndMovingScansAgainstTheTruth) {
    ambula_test::ScopedAmbulaOptions options;
    for (std::size_t i = 0; i < recording().scanCount(); ++i) {
        const sim::SimulatedScan& scan = recording().scan(i);
        const Plane floor = detectFloorPlane(&scan, nullptr, nullptr);
        // Stops at a scan without a floor, since the zero normal of that result has no angle to
        // measure.
        ASSERT_GT(floor.normal.norm(), 0.5) << i;
        // One pose has to stand for the entire scan, so the one at half time is taken; moving
        // scans get wider limits below.
        const auto [angle, offset] = floorError(floor, (scan.startTime() + scan.endTime()) / 2);
        if (scan.isStationary()) {
            EXPECT_LT(angle, 0.1) << i;
            EXPECT_LT(offset, 0.005) << i;
        } else {
            EXPECT_LT(angle, 1.0) << i;
            EXPECT_LT(offset, 0.02) << i;
        }
        EXPECT_GT(floor.normal.z(), 0.9);  // facing up to the scanner, not the 4 degree ramp's tilt alone
    }
}

Kv_1_1::SmartPtr<Ux::ModelObject> plane(double angleDegrees, double z, int rank, double normalScale = 1.0) {
    const auto p = Kv_1_1::makeSmart<Ux::PlaneExFit>();
    const double a = angleDegrees * M_PI / 180.0;
    // The tilt goes from +z towards +x, so 180 degrees points straight down. normalScale changes
    // the length but not the direction: 1.2 at 0 degrees gives z = 1.2, for which a plain acos
    // would be NaN.
    p->setValue(Ux::PlaneExFit::NORMAL_TOKEN,
                Kv_1_1::Vec3d<double>(normalScale * std::sin(a), 0.0, normalScale * std::cos(a)));
    p->setValue(Ux::PlaneExFit::POINT_TOKEN, Kv_1_1::Vec3d<double>(0.3, -0.2, z));
    p->setValue(Ux::PlaneExFit::RANKING_TOKEN, rank);
    return p;
}

TEST(FloorPlaneDetection, SelectionTable) {
    ambula_test::ScopedAmbulaOptions options;
    using floor_detection::selectFloor;
    struct Case {
        const char* what;
        std::vector<Kv_1_1::SmartPtr<Ux::ModelObject>> planes;
        double expectedZ;  // NAN: no floor
    };
    const std::vector<Case> cases = {
        {"9.9 degrees is a candidate", {plane(9.9, -1.5, 1)}, -1.5},
        {"10.1 degrees is not", {plane(10.1, -1.5, 1)}, NAN},
        {"exactly 10 degrees is not", {plane(10.0, -1.5, 1)}, NAN},
        {"above the scanner origin", {plane(0.0, 0.2, 1)}, NAN},
        {"-1.60 and -1.55 both kept: the higher ranking wins", {plane(0.0, -1.60, 1), plane(0.0, -1.55, 5)}, -1.55},
        {"-1.60 and -1.40: only the lower", {plane(0.0, -1.60, 1), plane(0.0, -1.40, 5)}, -1.60},
        {"equal ranks: the first", {plane(0.0, -1.60, 3), plane(1.0, -1.58, 3)}, -1.60},
        {"no planes", {}, NAN},
        {"a normal with z above 1 is horizontal, not NaN", {plane(0.0, -1.5, 1, 1.2)}, -1.5},
        {"a downward normal", {plane(180.0, -1.5, 1)}, NAN},
    };
    for (const Case& c : cases) {
        const Plane floor = selectFloor(c.planes);
        // NAN compares unequal to itself, so the "no floor" rows have to be found with isnan.
        if (std::isnan(c.expectedZ)) {
            EXPECT_EQ(floor.position, Eigen::Vector3d::Zero()) << c.what;
            EXPECT_EQ(floor.normal, Eigen::Vector3d::Zero()) << c.what;
        } else {
            EXPECT_DOUBLE_EQ(floor.position.z(), c.expectedZ) << c.what;
        }
    }
}

TEST(FloorPlaneDetection, BadInputAndCancel) {
    ambula_test::ScopedAmbulaOptions options;
    EXPECT_THROW(detectFloorPlane(nullptr, nullptr, nullptr), Ux::InternalErrorException);
    const auto empty = Kv_1_1::makeSmart<Ux::ScanDataXYZ>(L"empty", 1e-4);
    EXPECT_THROW(detectFloorPlane(empty.get(), nullptr, nullptr), Ux::InternalErrorException);
    const auto cancel = std::make_shared<Ux::CancelFlag>();
    // Set before the call, so detection meets a cancelled flag from the start.
    cancel->cancel();
    try {
        detectFloorPlane(&recording().scan(0), nullptr, cancel);
        // Reached when the call returns normally, which would otherwise pass unnoticed.
        FAIL();
    } catch (const CancelException& e) {
        EXPECT_EQ(e.getLine(), 26u);
        EXPECT_EQ(e.getFile().toUtf8(), "FloorPlaneDetection");
    }
}

}  // namespace

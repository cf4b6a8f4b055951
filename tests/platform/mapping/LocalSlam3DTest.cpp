#include "slam3d/LocalSlam3D.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "slam3d/Options3D.h"

namespace {

using mapping::engine::slam3d::DirectionPrior;
using mapping::engine::slam3d::LocalSlam3D;
using mapping::engine::slam3d::Options3D;

constexpr double kRate = 200.0;   // IMU samples per second
constexpr double kWindow = 0.25;  // seconds between scanning-status records
constexpr double kGravity = 9.81;

mapping::Vector3<double> v3(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

void addPose(LocalSlam3D& slam, double t, double x, double y) {
    mapping::Rigid3<double> pose({x, y, 0.0}, {0.0, 0.0, 0.0, 1.0});
    slam.addPose2D(mapping::AbsolutePose2DData(mapping::Time(t), pose, {}, {}));
}

// Windows of the scanning status in turn: each feeds its IMU samples (rate, force), then its
// status record at the window end.
struct Window {
    bool standing;
    Eigen::Vector3d rate;
};

Eigen::Vector3d biasAfter(const std::vector<Window>& windows) {
    LocalSlam3D slam{Options3D{}};
    double t = 0.0;
    for (const Window& w : windows) {
        const double end = t + kWindow;
        for (; t < end - 1e-9; t += 1.0 / kRate)
            slam.addImu(mapping::ImuData(mapping::Time(t), v3(Eigen::Vector3d(0, 0, kGravity)), v3(w.rate)));
        slam.addStatus(mapping::ScanningStatusData(mapping::Time(end), w.standing, false));
    }
    return slam.gyroBias();
}

TEST(LocalSlam3D, TheGyroBiasIsTheMeanRateOfStandingWindowsAfterAStandingOne) {
    const Eigen::Vector3d bias(0.003, -0.002, 0.004), turning(0.0, 0.0, 0.5);
    struct Case {
        const char* what;
        std::vector<Window> windows;
        Eigen::Vector3d expected;
    };
    const std::vector<Case> cases = {
        // The first window of a run is always marked standing: alone it says nothing.
        {"only the first window", {{true, turning}}, Eigen::Vector3d::Zero()},
        {"first window moving, then two standing", {{true, turning}, {true, bias}, {true, bias}}, bias},
        {"moving windows stay out", {{true, bias}, {true, bias}, {false, turning}, {false, turning}}, bias},
        // A window that ends a move is marked standing but may still hold the move.
        {"the window ending a move stays out",
         {{true, bias}, {true, bias}, {false, turning}, {true, turning}, {true, bias}},
         bias},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LT((biasAfter(c.windows) - c.expected).norm(), 1e-12);
    }
}

// The body tilted by roll r and pitch p, accelerating along world x at a (x = a t^2 / 2, as
// the 2D poses say): the specific force R^T (a x + g z) seen through the gyro, against the
// velocity change of the 2D poses, gives a direction that R itself satisfies.
TEST(LocalSlam3D, TheObservedUpDirectionHoldsTiltUnderAcceleration) {
    struct Case {
        double roll, pitch, acceleration;
    };
    for (const Case c : {Case{0.0, 0.0, 0.0}, Case{0.02, -0.01, 0.0}, Case{0.0, 0.0, 0.5}, Case{0.01, 0.015, -0.4}}) {
        SCOPED_TRACE(testing::Message() << c.roll << " " << c.pitch << " " << c.acceleration);
        const Eigen::Quaterniond r = mapping::engine::slam3d::fromYawPitchRoll(0.0, c.pitch, c.roll);
        LocalSlam3D slam{Options3D{}};
        const double stamp = 4.0;
        for (double t = 0.0; t <= stamp + 1e-9; t += 1.0 / kRate) {
            const Eigen::Vector3d force = r.conjugate() * Eigen::Vector3d(c.acceleration, 0.0, kGravity);
            slam.addImu(mapping::ImuData(mapping::Time(t), v3(force), v3(Eigen::Vector3d::Zero())));
            addPose(slam, t, 0.5 * c.acceleration * t * t, 0.0);
        }
        const DirectionPrior up = slam.observedUp(stamp);
        ASSERT_GT(up.weight, 0.0);
        EXPECT_LT((r * up.body - up.world).norm(), 1e-4);
        // Without the 2D poses' velocity change the tilt would be off by atan(a / g).
        EXPECT_NEAR(up.world.x(), c.acceleration / std::hypot(c.acceleration, kGravity), 1e-4);
    }
}

TEST(LocalSlam3D, NoUpDirectionBeforeTheImuCoversItsSpan) {
    LocalSlam3D slam{Options3D{}};
    for (double t = 0.0; t < 1.0; t += 1.0 / kRate)
        slam.addImu(
            mapping::ImuData(mapping::Time(t), v3(Eigen::Vector3d(0, 0, kGravity)), v3(Eigen::Vector3d::Zero())));
    EXPECT_EQ(slam.observedUp(1.0).weight, 0.0);
    EXPECT_EQ(LocalSlam3D{Options3D{}}.observedUp(5.0).weight, 0.0);
}

}  // namespace

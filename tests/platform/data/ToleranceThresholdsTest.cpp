#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Geometry>

#include "data/ToleranceThresholds.h"

namespace {

using V3 = Eigen::Vector3d;

// A level line LIDAR 0.45 m below the scanner: at distance r its plane lies at the polar angle
// acos(-0.45 / r) in every direction.
TEST(ToleranceThresholds, LevelPlaneBelowTheScanner) {
    const TrafoT<double> below(V3(0.0, 0.0, 0.45), Eigen::Quaterniond::Identity(), true);
    const ToleranceThresholds t({below}, {V3(0, 0, 0), V3(1, 0, 0), V3(0, 5, 0), V3(0, 0, 20)});
    EXPECT_EQ(t.distances(), (std::vector<double>{0.0, 1.0, 5.0, 20.0}));
    for (const double r : {1.0, 5.0, 20.0}) {
        EXPECT_NEAR(t.getThreshold(ToleranceThresholds::MinPolarAngle, r), std::acos(-0.45 / r), 1e-12) << r;
        EXPECT_NEAR(t.getThreshold(ToleranceThresholds::MaxPolarAngle, r), std::acos(-0.45 / r), 1e-12) << r;
    }
    // At the scanner the plane is out of reach: straight down.
    EXPECT_NEAR(t.getThreshold(ToleranceThresholds::MaxPolarAngle, 0.0), M_PI, 1e-12);
    // Between probes the wider band of the two; beyond the last the last one's band.
    EXPECT_NEAR(t.getThreshold(ToleranceThresholds::MaxPolarAngle, 3.0), std::acos(-0.45), 1e-12);
    EXPECT_NEAR(t.getThreshold(ToleranceThresholds::MinPolarAngle, 3.0), std::acos(-0.09), 1e-12);
    EXPECT_NEAR(t.getThreshold(ToleranceThresholds::MinPolarAngle, 100.0), std::acos(-0.45 / 20.0), 1e-12);
    // The plane's true angle at 3 m lies inside.
    EXPECT_LE(t.getThreshold(ToleranceThresholds::MinPolarAngle, 3.0), std::acos(-0.15));
    EXPECT_GE(t.getThreshold(ToleranceThresholds::MaxPolarAngle, 3.0), std::acos(-0.15));
    EXPECT_TRUE(std::isnan(t.getThreshold(4, 1.0)));
    EXPECT_TRUE(std::isnan(t.getThreshold(ToleranceThresholds::MinPolarAngle, std::nan(""))));
}

// A tilted plane: the band spans the tilt on both sides.
TEST(ToleranceThresholds, TiltWidensTheBand) {
    const double tilt = 0.02;
    const TrafoT<double> tilted(V3(0.0, 0.0, 0.45), Eigen::Quaterniond(Eigen::AngleAxisd(tilt, V3::UnitX())), true);
    const ToleranceThresholds t({tilted}, {V3(10, 0, 0)});
    const double level = std::acos(-0.045);
    EXPECT_NEAR(t.getThreshold(ToleranceThresholds::MaxPolarAngle, 10.0) - level, tilt, 2e-3);
    EXPECT_NEAR(level - t.getThreshold(ToleranceThresholds::MinPolarAngle, 10.0), tilt, 2e-3);
}

TEST(ToleranceThresholds, RefusesEmptyOrNonFiniteInput) {
    const TrafoT<double> id;
    EXPECT_THROW(ToleranceThresholds({}, {V3::Zero()}), std::invalid_argument);
    EXPECT_THROW(ToleranceThresholds({id}, {}), std::invalid_argument);
    EXPECT_THROW(ToleranceThresholds({id}, {V3(std::numeric_limits<double>::infinity(), 0, 0)}), std::invalid_argument);
}

}  // namespace

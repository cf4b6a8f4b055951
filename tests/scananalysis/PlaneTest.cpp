/*
 * Checks that a default-built Plane holds exact zeros; tolerance 0.0 admits no rounding.
 */
#include <gtest/gtest.h>

#include "ambula/scananalysis/Plane.h"

TEST(Plane, DefaultIsTheNoPlaneValue) {
    const Ux::Ambula::Plane p;
    EXPECT_TRUE(p.position.isZero(0.0));
    EXPECT_TRUE(p.normal.isZero(0.0));
}

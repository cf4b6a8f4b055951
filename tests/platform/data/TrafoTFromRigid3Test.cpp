/*
 * Checks that building a TrafoT from a mapping::Rigid3 carries translation and rotation over
 * unchanged and takes the valid flag from the caller.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "ambula/foundation/TrafoT.h"
#include "mapping/Rigid3.h"

TEST(TrafoTFromRigid3, CopiesTranslationAndQuaternionInStorageOrder) {
    const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 3).normalized()));
    // Rigid3 gets x, y, z, w here, while Eigen's four-number constructor takes w first; a mixed-up
    // order would still have length 1 but be another rotation.
    const mapping::Rigid3<double> rigid({1.5, -2.5, 3.5}, {q.x(), q.y(), q.z(), q.w()});

    for (const bool valid : {true, false}) {
        const TrafoT<double> trafo(rigid, valid);
        EXPECT_EQ(trafo.translation, Eigen::Vector3d(1.5, -2.5, 3.5));
        EXPECT_EQ(trafo.rotation.x(), q.x());
        EXPECT_EQ(trafo.rotation.y(), q.y());
        EXPECT_EQ(trafo.rotation.z(), q.z());
        EXPECT_EQ(trafo.rotation.w(), q.w());
        EXPECT_EQ(trafo.valid, valid);
    }
    // It maps points as the rotation and translation it came from.
    const Eigen::Vector3d p(0.3, 0.2, -0.1);
    const Eigen::Vector3d expected = q * p + Eigen::Vector3d(1.5, -2.5, 3.5);
    EXPECT_TRUE((TrafoT<double>(rigid, true) * p).isApprox(expected, 1e-15));
}

TEST(TrafoTFromRigid3, TheWrapperIdentityIsTheIdentity) {
    const TrafoT<double> trafo(mapping::Rigid3<double>{}, true);
    EXPECT_EQ(trafo.translation, Eigen::Vector3d::Zero());
    // coeffs() lists x, y, z, w, so the identity has its 1 last.
    EXPECT_EQ(trafo.rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
}

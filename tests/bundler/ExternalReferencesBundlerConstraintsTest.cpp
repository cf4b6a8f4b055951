/*
 * The tests place slightly displaced spheres at five control points and check that the constraints
 * recover the pose of the reference frame and tie each reference to its sphere. The search runs in
 * the constructor, from the references and the spheres it is given; addToBundler then puts the
 * pose and the terms into a problem, or adds nothing after a failed search. Since a problem only
 * shows its whole list of terms, the tests note its length before the call and look at what
 * follows. One further test covers the conversion of a 4x4 matrix to a rigid pose on its own.
 */
#include <gtest/gtest.h>

#include <random>

#include "BundlerTestSupport.h"
#include "FrameworkSupport.h"
#include "TestSupport.h"
#include "ambula/bundler/ExternalReferencesBundlerConstraints.h"
#include "bundler/RigidTrafoFromMatrix.h"
#include "ux/Models.h"

using namespace Ux::Ambula;

namespace {

Kv_1_1::Mat4d<double> toMat4d(const Eigen::Matrix4d& m) {
    Kv_1_1::Mat4d<double> result;
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) result(r, c) = m(Eigen::Index(r), Eigen::Index(c));
    return result;
}

// Control points in the reference frame, and the reference frame's pose in the bundle frame.
const std::vector<Eigen::Vector3d> kSite = {{0, 0, 0}, {25, 3, 1.5}, {31, 27, 0.4}, {-4, 22, 2.2}, {12, 40, 1}};
const TrafoT<double> kReferenceToBundle(Eigen::Vector3d(-120.0, 48.5, -3.0),
                                        Eigen::Quaterniond(Eigen::AngleAxisd(-0.7, Eigen::Vector3d::UnitZ())), true);

// The order of the members matters: problem is initialised from data, and members are initialised
// in the order of their declaration.
struct Scene {
    TrajectoryData data = [] {
        TrajectoryData d = ambula_test::makeTrajectoryData(0.0, 5.0, 1.0);
        // If the entry stayed, addToBundler would fail, because it refuses a device pose that the
        // problem already has.
        d.deviceTrafos.erase(Device::ExternalReference);  // found by the search
        return d;
    }();
    BundlingProblem problem{data, AnchorSections(), 1.0, 1.0};
    std::vector<Kv_1_1::Vec3d<double>> references;

    // A sphere at each control point, in another order than the points, 1 cm off.
    Scene() {
        std::mt19937 random(5);
        std::normal_distribution<double> noise(0.0, 0.01);
        // The first sphere thus belongs to control point 3 and the second to point 0, so matching
        // references and spheres by position in the list would give wrong pairs.
        for (int i : {3, 0, 4, 1, 2}) {
            const Eigen::Vector3d centre = kReferenceToBundle * kSite[std::size_t(i)] +
                                           Eigen::Vector3d(noise(random), noise(random), noise(random));
            problem.addNewSphere(centre, 0.1, true);
        }
        for (const Eigen::Vector3d& p : kSite) references.emplace_back(p.x(), p.y(), p.z());
    }

    std::unordered_map<int, SphereParameters<double>> spheres() const { return problem.getVariables().spheres; }
};

std::vector<const BundlerCostFunction*> termsAfter(const BundlingProblem& problem, std::size_t before) {
    // Relies on the problem appending new terms at the end of its list. The list is held in a
    // local copy, so that both iterators come from the same vector.
    const auto all = problem.getCostFunctions();
    return std::vector<const BundlerCostFunction*>(all.begin() + long(before), all.end());
}

double lossAt(const ceres::LossFunction& loss, double s) {
    // Ceres writes the value and the first two derivatives, so three places are needed although
    // only the value is returned. The argument s is a squared norm, not the norm itself.
    double rho[3];
    loss.Evaluate(s, rho);
    return rho[0];
}

}  // namespace

TEST(RigidTrafoFromMatrix, GivesTheNearestProperRotationOfNoisyScaledMatrices) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI);
    std::normal_distribution<double> noise(0.0, 1e-3);
    for (int i = 0; i < 50; ++i) {
        const Eigen::Matrix3d truth =
            Eigen::AngleAxisd(angle(random), Eigen::Vector3d(angle(random), angle(random), angle(random)).normalized())
                .toRotationMatrix();
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = 2.5 * truth + Eigen::Matrix3d::NullaryExpr([&] { return noise(random); });
        // Left unscaled, unlike the rotation block, and expected back exactly as it is.
        m.topRightCorner<3, 1>() = Eigen::Vector3d(i, -2.0 * i, 0.5);
        const TrafoT<double> trafo = rigidTrafoFromMatrix(toMat4d(m));
        EXPECT_TRUE(trafo.valid);
        EXPECT_NEAR(trafo.rotation.norm(), 1.0, 1e-12);
        const Eigen::Matrix3d rotation = trafo.rotation.toRotationMatrix();
        EXPECT_NEAR(rotation.determinant(), 1.0, 1e-12);
        // The scale of 2.5 reduces the noise to about 4e-4 per entry, which over nine entries is
        // about 1.2e-3 in this norm, well below the bound.
        EXPECT_LT((rotation - truth).norm(), 3e-3);
        EXPECT_EQ(trafo.translation, Eigen::Vector3d(i, -2.0 * i, 0.5));
    }
    // A reflection becomes the rotation nearest to it, never a mirror.
    const Eigen::Matrix4d mirror = Eigen::Vector4d(1, 1, -1, 1).asDiagonal();
    // The determinant of the input is -1, and the mirror is already orthogonal, so merely removing
    // the scale would return the mirror itself.
    EXPECT_NEAR(rigidTrafoFromMatrix(toMat4d(mirror)).rotation.toRotationMatrix().determinant(), 1.0, 1e-12);
}

TEST(ExternalReferencesBundlerConstraints, MatchesReferencesToSpheresAndAddsOneTermEach) {
    ambula_test::ScopedAmbulaOptions options;
    Scene scene;
    const ExternalReferencesBundlerConstraints constraints(scene.references, scene.spheres());
    const std::size_t before = scene.problem.getCostFunctions().size();
    constraints.addToBundler(scene.problem);

    const TrafoT<double>& found = scene.problem.getDeviceTrafos().at(Device::ExternalReference);
    EXPECT_TRUE(found.valid);
    EXPECT_LT(ambula_test::poseDistance(found, kReferenceToBundle), 0.03);

    const std::vector<const BundlerCostFunction*> terms = termsAfter(scene.problem, before);
    ASSERT_EQ(terms.size(), kSite.size());
    BundlerVariables variables = scene.problem.getVariables();
    for (const BundlerCostFunction* term : terms) {
        ASSERT_NE(term->getLossFunction(), nullptr);
        // Huber with scale 20 * 0.01: 2 a sqrt(s) - a^2 beyond the corner.
        EXPECT_NEAR(lossAt(*term->getLossFunction(), 1.0), 2 * 0.2 - 0.04, 1e-12);
        // Below the corner at s = 0.2 * 0.2 = 0.04 the loss leaves s unchanged.
        EXPECT_DOUBLE_EQ(lossAt(*term->getLossFunction(), 0.01), 0.01);
        // Each reference lies on its own sphere's centre, up to the centres' noise.
        const std::vector<double> residuals = term->getResiduals(variables, nullptr, nullptr);
        ASSERT_EQ(residuals.size(), 3u);
        // The control points lie more than 20 m apart, so a residual under 4 cm is possible only
        // for the right pairing.
        EXPECT_LT(Eigen::Vector3d(residuals[0], residuals[1], residuals[2]).norm(), 0.04);
    }
    // The 0.0 passed here does not come back, which shows that the constraints stored their
    // defaults of 20 and 0.01 when they read the options.
    EXPECT_EQ(AmbulaOptions::getOption<double>(L"ExtRefConstraintsWeight", 0.0), 20.0);
    EXPECT_EQ(AmbulaOptions::getOption<double>(L"ExtRefConstraintsLossThresh", 0.0), 0.01);

    // A copy adds the same; a second call on one problem fails before any term.
    const ExternalReferencesBundlerConstraints copy(constraints);
    BundlingProblem other(scene.data, AnchorSections(), 1.0, 1.0);
    // Adds the spheres by ascending id, so that the second problem has the same centre under the
    // same id as the scene.
    for (int i = 0; i < 5; ++i) other.addNewSphere(scene.spheres().at(i).center, 0.1, true);
    const std::size_t otherBefore = other.getCostFunctions().size();
    copy.addToBundler(other);
    EXPECT_TRUE(ambula_test::samePose(other.getDeviceTrafos().at(Device::ExternalReference), found));
    EXPECT_EQ(termsAfter(other, otherBefore).size(), kSite.size());
    EXPECT_INTERNAL_ERROR(copy.addToBundler(other), "Trafo already added. Device: 2");
    // The count is unchanged because the pose is added ahead of the terms, and that step throws.
    EXPECT_EQ(termsAfter(other, otherBefore).size(), kSite.size());
}

TEST(ExternalReferencesBundlerConstraints, TheWeightAndTheThresholdComeFromTheOptions) {
    ambula_test::ScopedAmbulaOptions options;
    // These reads come first and therefore store 5 and 0.1 in place of the defaults.
    AmbulaOptions::getOption<double>(L"ExtRefConstraintsWeight", 5.0);
    AmbulaOptions::getOption<double>(L"ExtRefConstraintsLossThresh", 0.1);
    Scene scene;
    const std::size_t before = scene.problem.getCostFunctions().size();
    ExternalReferencesBundlerConstraints(scene.references, scene.spheres()).addToBundler(scene.problem);
    const auto terms = termsAfter(scene.problem, before);
    ASSERT_FALSE(terms.empty());
    // The squared norm 1 lies beyond the corner at 0.25, so the linear branch applies and gives
    // 0.75.
    EXPECT_NEAR(lossAt(*terms[0]->getLossFunction(), 1.0), 2 * 0.5 - 0.25, 1e-12);  // scale 5 * 0.1
}

TEST(ExternalReferencesBundlerConstraints, ASphereNamedTwiceKeepsTheLaterReference) {
    ambula_test::ScopedAmbulaOptions options;
    Scene scene;
    // The point at (25, 3, 1.5) surveyed twice; the later survey is 10 cm further along x.
    const Eigen::Vector3d shift(0.1, 0.0, 0.0);
    // Appended at the end, so this is the later of the two references that match the same sphere;
    // six references now face five spheres.
    scene.references.emplace_back(25.1, 3.0, 1.5);
    const std::size_t before = scene.problem.getCostFunctions().size();
    ExternalReferencesBundlerConstraints(scene.references, scene.spheres()).addToBundler(scene.problem);
    const auto terms = termsAfter(scene.problem, before);
    ASSERT_EQ(terms.size(), kSite.size());  // one term per sphere

    // The residual of that sphere's term, reference minus centre, points along the shift:
    // the fit spreads the 10 cm over all pairs, and the term holds the later survey.
    BundlerVariables variables = scene.problem.getVariables();
    const Eigen::Vector3d direction = kReferenceToBundle.rotation * shift.normalized();
    double largestAlong = -1.0;
    for (const BundlerCostFunction* term : terms) {
        const std::vector<double> r = term->getResiduals(variables, nullptr, nullptr);
        largestAlong = std::max(largestAlong, Eigen::Vector3d(r[0], r[1], r[2]).dot(direction));
    }
    // A term with the later survey keeps most of the 10 cm, whereas with the earlier one only the
    // fit's share and the centre noise would remain. The bound of 5 cm tells the two apart.
    EXPECT_GT(largestAlong, 0.05);
}

TEST(ExternalReferencesBundlerConstraints, AFailedSearchIsLoggedAndAddsNothing) {
    Scene scene;
    Ux::Models::instance()->clearLog();
    struct Case {
        const char* what;
        std::vector<Kv_1_1::Vec3d<double>> references;
        std::unordered_map<int, SphereParameters<double>> spheres;
    };
    // Two pairs of points leave the turn about their connecting line open. In the last row the
    // references lie less than 8 m apart, while the spheres are more than 20 m from each other, so
    // no pairing fits.
    const std::vector<Case> cases = {
        {"no references", {}, scene.spheres()},
        {"no spheres", scene.references, {}},
        {"two references", {scene.references[0], scene.references[1]}, scene.spheres()},
        {"shapes that do not agree", {{0, 0, 0}, {1, 0, 0}, {0, 3, 0}, {0, 0, 7}}, scene.spheres()},
    };
    for (const Case& c : cases) {
        Ux::Models::instance()->clearLog();
        // The search fails and logs here, before any problem is involved, so the log is read ahead
        // of addToBundler.
        const ExternalReferencesBundlerConstraints constraints(c.references, c.spheres);
        const std::vector<Ux::LogEntry> log = Ux::Models::instance()->logEntries();
        ASSERT_EQ(log.size(), 1u) << c.what;
        EXPECT_EQ(ambula_test::utf8(log[0].message),
                  "Correspondence search between external references and spheres failed.");
        EXPECT_EQ(log[0].level, 3);
        EXPECT_EQ(ambula_test::utf8(log[0].file), "ExternalReferencesBundlerConstraints");
        EXPECT_EQ(ambula_test::utf8(log[0].function),
                  "Ux::Ambula::ExternalReferencesBundlerConstraints::ExternalReferencesBundlerConstraints");

        const std::size_t before = scene.problem.getCostFunctions().size();
        // After a failed search this call neither throws nor changes the problem, which is why one
        // scene can serve all the cases.
        constraints.addToBundler(scene.problem);
        EXPECT_EQ(scene.problem.getCostFunctions().size(), before) << c.what;
        EXPECT_EQ(scene.problem.getDeviceTrafos().count(Device::ExternalReference), 0u) << c.what;
    }
    // The log belongs to a shared instance, so entries left behind would be visible to later
    // tests.
    Ux::Models::instance()->clearLog();
}

/*
 * Tests the search that pairs reference points with targets given in another frame and finds the
 * rigid transform between the two, with neither the order nor the transform known beforehand. The
 * helpers turn plain coordinates into points and then into registration targets, and turn the
 * resulting matrix back into an Eigen transform. Most searches use the same site and the same true
 * transform, so that the result can be compared with known values. The search runs on construction
 * and is then queried through getResult(), whose details are present only on success. The final
 * test covers the factory on which the helpers rely.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Geometry>

#include "ux/CorrespondenceSearch.h"
#include "ux/Point3d.h"
#include "ux/RegSettings.h"
#include "ux/RegistrationTarget.h"

namespace {

using Targets = Ux::CorrespondenceSearch::Targets;

// The init() call is required: the factory makes no target from a point that was not initialised.
Kv_1_1::SmartPtr<Ux::Point3d> pointAt(const Eigen::Vector3d& p) {
    auto point = Kv_1_1::makeSmart<Ux::Point3d>();
    point->init();
    point->position().setValue({p.x(), p.y(), p.z()});
    return point;
}

// Yields null for a position that is not finite, which one of the failure cases uses.
Kv_1_1::SmartPtr<Ux::RegistrationTarget> targetAt(const Eigen::Vector3d& p) {
    return Ux::RegistrationTargetFactory(nullptr).createTargetFromObject(pointAt(p));
}

// Keeps the order of the points, so the tests can tell by index which target belongs to which
// point.
Targets targetsAt(const std::vector<Eigen::Vector3d>& points) {
    Targets targets;
    for (const Eigen::Vector3d& p : points) targets.push_back(targetAt(p));
    return targets;
}

Eigen::Vector3d position(const Kv_1_1::SmartPtr<const Ux::RegistrationTarget>& target) {
    const Kv_1_1::Vec3d<double>& p = target->getPosition();
    return Eigen::Vector3d(p.x, p.y, p.z);
}

// The transform starts uninitialised, so all 16 entries are copied. That includes the last row,
// which a test checks.
Eigen::Isometry3d isometry(const Kv_1_1::Mat4d<double>& m) {
    Eigen::Isometry3d t;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) t.matrix()(r, c) = m(std::size_t(r), std::size_t(c));
    return t;
}

// Control points spread over a site, tens of metres apart, not all in one plane.
const std::vector<Eigen::Vector3d> kSite = {{0, 0, 0},   {25, 3, 1.5},  {31, 27, 0.4}, {-4, 22, 2.2},
                                            {12, 40, 1}, {45, 12, 3.1}, {18, 15, 6}};

// The right-hand rotation acts first: a slight tilt of 0.04 rad (about 2.3 degrees) about x, then
// a turn of 2.1 rad (about 120 degrees) about z. Together with a shift of hundreds of metres this
// leaves the two frames far from aligned.
const Eigen::Isometry3d kTruth = [] {
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.linear() = (Eigen::AngleAxisd(2.1, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(0.04, Eigen::Vector3d::UnitX()))
                     .toRotationMatrix();
    t.translation() = Eigen::Vector3d(512.0, -230.5, 14.25);
    return t;
}();

}  // namespace

TEST(CorrespondenceSearch, FindsTheTransformAndThePairsAmongNoiseAndOutliers) {
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 0.01);
    // Targets: the site moved into the bundle frame with 1 cm noise, in another order,
    // plus one target that has no reference; references: one point that has no target.
    const std::vector<int> order = {4, 0, 6, 2, 5, 1, 3};
    std::vector<Eigen::Vector3d> moved;
    for (int i : order)
        moved.push_back(kTruth * kSite[std::size_t(i)] + Eigen::Vector3d(noise(random), noise(random), noise(random)));
    // Inserting at index 2 also shifts the targets behind it, so matching by position in the list
    // cannot succeed.
    moved.insert(moved.begin() + 2, Eigen::Vector3d(530.0, -200.0, 14.0));
    std::vector<Eigen::Vector3d> references = kSite;
    // The extra reference goes last, which keeps the indices 0 to 6 equal to those of kSite.
    references.push_back(Eigen::Vector3d(60, 60, 0));

    const Targets referenceTargets = targetsAt(references);
    const Targets targets = targetsAt(moved);
    const Ux::CorrespondenceSearch search(referenceTargets, targets, Kv_1_1::makeSmart<Ux::RegSettings>());
    const Ux::CorrespondenceSearch::Result& result = search.getResult();
    ASSERT_TRUE(result.isSuccessful());

    const auto& pairs = result.getCorrespondences();
    // Seven pairs remain from eight references and eight targets, as the odd point on either side
    // finds no partner. The loop indexes kSite with the same i and relies on this count.
    ASSERT_EQ(pairs.size(), kSite.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(pairs[i].first.get(), referenceTargets[i].get()) << i;  // in reference order
        // The bound of 5 cm leaves room for the 1 cm noise, while any other site point is metres
        // away.
        EXPECT_LT((position(pairs[i].second) - kTruth * kSite[i]).norm(), 0.05) << i;
    }
    const Eigen::Isometry3d found = isometry(result.getTestRegistrationResult()->getTrafo());
    EXPECT_LT((found.linear() - kTruth.linear()).norm(), 2e-3);
    EXPECT_LT((found.translation() - kTruth.translation()).norm(), 0.05);
    // The last row is compared without tolerance: it has to be exactly that of a rigid transform.
    EXPECT_EQ(found.matrix().row(3), Eigen::RowVector4d(0, 0, 0, 1));
    EXPECT_LT(result.getTestRegistrationResult()->getRmsDeviation(), 0.03);
}

TEST(CorrespondenceSearch, ExactDataGivesTheExactTransform) {
    std::vector<Eigen::Vector3d> moved;
    for (const auto& p : kSite) moved.push_back(kTruth * p);
    // Both lists are temporaries that are gone after this statement, so the search must not depend
    // on them when getResult() is called. Settings may be null.
    const Ux::CorrespondenceSearch search(targetsAt(kSite), targetsAt(moved), nullptr);
    ASSERT_TRUE(search.getResult().isSuccessful());
    const Eigen::Isometry3d found = isometry(search.getResult().getTestRegistrationResult()->getTrafo());
    EXPECT_LT((found.matrix() - kTruth.matrix()).norm(), 1e-9);
}

TEST(CorrespondenceSearch, TwoReferencesAtOneTargetBothNameIt) {
    // A control point surveyed twice, 2 cm apart.
    std::vector<Eigen::Vector3d> references(kSite.begin(), kSite.begin() + 4);
    references.push_back(kSite[1] + Eigen::Vector3d(0.02, 0, 0));
    std::vector<Eigen::Vector3d> moved;
    for (std::size_t i = 0; i < 4; ++i) moved.push_back(kTruth * kSite[i]);
    const Targets targets = targetsAt(moved);
    const Ux::CorrespondenceSearch search(targetsAt(references), targets, nullptr);
    ASSERT_TRUE(search.getResult().isSuccessful());
    const auto& pairs = search.getResult().getCorrespondences();
    // There are five pairs for four targets: each reference appears once, but a target may serve
    // several.
    ASSERT_EQ(pairs.size(), 5u);
    // References 1 and 4 are the two surveys of the same point, so both lead to target 1.
    EXPECT_EQ(pairs[1].second.get(), targets[1].get());
    EXPECT_EQ(pairs[4].second.get(), targets[1].get());
}

TEST(CorrespondenceSearch, FailsWithoutEnoughUsablePointsOrAConsistentMatch) {
    std::vector<Eigen::Vector3d> moved;
    for (const auto& p : kSite) moved.push_back(kTruth * p);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Targets references;
        Targets targets;
    };
    // At least three usable points are needed on each side. Null and non-finite entries are
    // skipped, which leaves two of the four references in that case. The collinear points match in
    // all distances, but a rotation about their line would remain undetermined.
    const std::vector<Case> cases = {
        {"no references", {}, targetsAt(moved)},
        {"two references", targetsAt({kSite[0], kSite[1]}), targetsAt(moved)},
        {"two targets", targetsAt(kSite), targetsAt({moved[0], moved[1]})},
        {"a non-finite and an empty target leave two",
         {targetAt(kSite[0]), targetAt(kSite[1]), nullptr, targetAt(Eigen::Vector3d(nan, 0, 0))},
         targetsAt(moved)},
        {"collinear references", targetsAt({{0, 0, 0}, {10, 0, 0}, {25, 0, 0}, {40, 0, 0}}),
         targetsAt({kTruth * Eigen::Vector3d(0, 0, 0), kTruth * Eigen::Vector3d(10, 0, 0),
                    kTruth * Eigen::Vector3d(25, 0, 0), kTruth * Eigen::Vector3d(40, 0, 0)})},
        {"shapes that do not agree", targetsAt(kSite),
         targetsAt({{0, 0, 0}, {3, 0, 0}, {0, 7, 0}, {1, 1, 9}, {-5, 2, 2}})},
    };
    for (const Case& c : cases) {
        // Failure is reported through the result, not by an exception, and leaves neither a
        // transform nor any pairs behind.
        const Ux::CorrespondenceSearch search(c.references, c.targets, nullptr);
        EXPECT_FALSE(search.getResult().isSuccessful()) << c.what;
        EXPECT_FALSE(search.getResult().getTestRegistrationResult()) << c.what;
        EXPECT_TRUE(search.getResult().getCorrespondences().empty()) << c.what;
    }
}

TEST(CorrespondenceSearch, TheDeviationOfTheSettingsDecides) {
    // Targets 0.3 m off the transformed references: beyond the default deviation, within 0.5.
    std::vector<Eigen::Vector3d> moved;
    for (std::size_t i = 0; i < 4; ++i)
        moved.push_back(kTruth * kSite[i] + (i == 2 ? Eigen::Vector3d(0.3, 0, 0) : Eigen::Vector3d::Zero()));
    const std::vector<Eigen::Vector3d> references(kSite.begin(), kSite.begin() + 4);

    // Null settings mean the default deviation. The three undisturbed points still suffice to fix
    // the transform.
    const Ux::CorrespondenceSearch strict(targetsAt(references), targetsAt(moved), nullptr);
    ASSERT_TRUE(strict.getResult().isSuccessful());
    EXPECT_EQ(strict.getResult().getCorrespondences().size(), 3u);  // the displaced one is left out

    auto loose = Kv_1_1::makeSmart<Ux::RegSettings>();
    loose->init();
    // With 0.5 m allowed, the offset of 0.3 m no longer excludes the fourth pair.
    loose->setMaxDeviation(0.5);
    const Ux::CorrespondenceSearch tolerant(targetsAt(references), targetsAt(moved), loose);
    ASSERT_TRUE(tolerant.getResult().isSuccessful());
    EXPECT_EQ(tolerant.getResult().getCorrespondences().size(), 4u);
}

TEST(RegistrationTargetFactory, MakesTargetsOnlyFromInitialisedFinitePoints) {
    const Ux::RegistrationTargetFactory factory(nullptr);
    const auto made = factory.createTargetFromObject(pointAt({1, 2, 3}));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getPosition(), Kv_1_1::Vec3d<double>(1, 2, 3));

    EXPECT_FALSE(factory.createTargetFromObject(Kv_1_1::makeSmart<Ux::Point3d>()));      // not initialised
    EXPECT_FALSE(factory.createTargetFromObject(Kv_1_1::makeSmart<Ux::RegSettings>()));  // no point
    EXPECT_FALSE(factory.createTargetFromObject(nullptr));
    // One infinite coordinate is enough for the point to be refused.
    EXPECT_FALSE(factory.createTargetFromObject(pointAt({0, std::numeric_limits<double>::infinity(), 0})));

    // A given point instead of the object's, moved by a given transform.
    Kv_1_1::Mat4d<double> shift = Kv_1_1::Mat4d<double>::identity();
    shift(0, 3) = 10.0;
    shift(0, 0) = shift(1, 1) = 0.0;
    shift(0, 1) = -1.0;
    shift(1, 0) = 1.0;  // 90 degrees about z, then +10 along x
    const Kv_1_1::Vec3d<double> other(1, 0, 5);
    const auto moved = factory.createTargetFromObject(pointAt({1, 2, 3}), &shift, &other);
    ASSERT_TRUE(moved);
    // The rotation maps (x, y) to (-y, x), so (1, 0, 5) becomes (0, 1, 5), and adding 10 along x
    // gives (10, 1, 5). The object's own position (1, 2, 3) plays no part.
    EXPECT_EQ(moved->getPosition(), Kv_1_1::Vec3d<double>(10, 1, 5));
}

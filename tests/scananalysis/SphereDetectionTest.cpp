// Sphere detection among circles, the sphere fit from circles and the sphere correspondences,
// on the sphere-target preset and on hand-made circle sets.
#include "ambula/scananalysis/DetectSpheresInCircles.h"
#include "ambula/scananalysis/SpatialSphereCorrespondenceCreation.h"

#include <gtest/gtest.h>

#include <map>

#include "FrameworkSupport.h"
#include "SphereRecording.h"
#include "ambula/bundler/AnchorSectionGravityAlignment.h"
#include "ambula/bundler/Bundler.h"
#include "ambula/bundler/BundlerVariables.h"
#include "ambula/bundler/ImuConstraints.h"
#include "ambula/scananalysis/Circle3Detection.h"
#include "sim/Perturbation.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "ux/Exceptions.h"
#include "ux/Models.h"
#include "ux/SphereFit.h"

namespace {

using namespace Ux::Ambula;
using CircleMap = DetectSpheresInCircles::CircleMap;

// The static circle map below keeps the addresses of this recording's scans as keys, so each call
// has to return the same object, alive for the whole run.
const sim::Recording& recording() { return ambula_test::sphereRecording(); }

// The circles are extracted once, on the first call, and shared by the tests as const. A test that
// needs other circles builds its own map, as Handmade does.
const CircleMap& circlesOfTheRun() {
    static const CircleMap circles = [] {
        CircleMap map;
        const sim::Recording& rec = recording();
        for (std::size_t i = 0; i < rec.scanCount(); ++i) {
            const auto interf = rec.scan(i).getScanDataInterf();
            const auto all =
                Kv_1_1::makeSmart<Ux::RectSelection>(interf, 0, 0, interf->getColumnCount(), interf->getRowCount());
            map[&rec.scan(i)] = extractCircles3(all, 0.1, true, nullptr, nullptr);
        }
        return map;
    }();
    return circles;
}

// The true targets with the number of detected arcs near them (world frame, true poses).
std::map<int, int> arcsPerTarget() {
    const sim::Recording& rec = recording();
    std::map<int, int> arcs;
    for (const auto& [scan, list] : circlesOfTheRun())
        for (const auto& c : list) {
            // A circle's centre is stored in the scanner frame. The scanner moves during a scan,
            // so the pose is taken at the circle's own time and not at one time per scan.
            const Eigen::Vector3d world = rec.truth().devicePose(Device::Quibo, c.info.time) * c.center.cast<double>();
            // A circle cut from a ball is centred up to one radius away from the ball's centre: a
            // slice 0.06 m off the centre of a 0.1 m ball has radius 0.08 m. Hence the limit of
            // 0.1 m.
            for (int id : rec.scene().surfacesOfKind(sim::SurfaceKind::Sphere))
                if ((rec.scene().surface(id).centre - world).norm() < 0.1) ++arcs[id];
        }
    return arcs;
}

// Matches found spheres to targets; fails on a sphere far from every target.
std::map<int, int> matchSpheres(const std::vector<std::shared_ptr<MobileSphereFitData>>& spheres, double tolerance) {
    const sim::Recording& rec = recording();
    std::map<int, int> found;
    for (const auto& s : spheres) {
        // Stays -1 when no target lies within the tolerance. Such spheres are then counted under
        // the key -1, so they do not add to a target's count.
        int match = -1;
        for (int id : rec.scene().surfacesOfKind(sim::SurfaceKind::Sphere))
            if ((rec.scene().surface(id).centre - s->center).norm() < tolerance) match = id;
        // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
        // that returns a map cannot do.
        EXPECT_GE(match, 0) << "false sphere at " << s->center.transpose();
        ++found[match];
    }
    return found;
}

TEST(SphereDetection, EveryWellSeenTargetOnceWithTheTrueTrajectory) {
    ambula_test::ScopedAmbulaOptions options;
    DetectSpheresInCircles detector(circlesOfTheRun(), recording().truth().trajectoryData(), false);
    detector.detectSpheres(0.1, true);
    // The tolerance is 3 mm. The helper also fails the test for a sphere that lies near no target.
    const auto found = matchSpheres(detector.getSpheresData(), 0.003);
    int wellSeen = 0;
    for (const auto& [id, count] : arcsPerTarget()) {
        // Targets with fewer than five arcs may be found or missed. Nothing is asked of them here.
        if (count < 5) continue;
        ++wellSeen;
        // A missing target counts as 0 and fails the comparison with 1, and so does a target found
        // twice. Calling at() alone would throw for a missing one.
        EXPECT_EQ(found.count(id) ? found.at(id) : 0, 1) << "target " << id << " seen by " << count << " arcs";
    }
    // Without this the loop above would also pass if no target had five arcs.
    EXPECT_GE(wellSeen, 3);
    for (const auto& s : detector.getSpheresData()) {
        // The exact comparison holds because the sphere carries the radius that was searched for.
        // An estimated radius would differ in the last digits.
        EXPECT_EQ(s->radius, 0.1);
        EXPECT_GE(s->numPoints, 30u);
        ASSERT_TRUE(s->region);
        EXPECT_FALSE(s->region->getBoundingRect().isEmpty());
    }
}

// Detection runs twice on the same circles, once with the true and once with a drifted trajectory.
// The true run supplies the expected number, so the test holds no fixed count.
TEST(SphereDetection, DriftedRunStillYieldsItsSpheres) {
    ambula_test::ScopedAmbulaOptions options;
    sim::TrajectoryPerturbation drift;
    // One centimetre of drift along x per metre travelled, combined with a yaw error of one degree
    // in the next line.
    drift.driftPerMetre = Eigen::Vector3d(0.01, 0.0, 0.0);
    drift.yawError = M_PI / 180.0;
    const TrajectoryData drifted = sim::perturbTrajectory(recording().truth().trajectoryData(), drift, 3);
    DetectSpheresInCircles truth(circlesOfTheRun(), recording().truth().trajectoryData(), false);
    truth.detectSpheres(0.1, true);
    DetectSpheresInCircles detector(circlesOfTheRun(), drifted, false);
    detector.detectSpheres(0.1, true);
    EXPECT_EQ(detector.getSpheresData().size(), truth.getSpheresData().size());
    // The returned map is not needed; the check inside the helper does the work. The tolerance is
    // 0.15 m here, against 0.003 m for the true trajectory.
    matchSpheres(detector.getSpheresData(), 0.15);  // the drift moves them, not far
}

TEST(SphereDetection, TargetsSmallerThanTheSearchRadiusGiveNone) {
    // 0.1 m targets searched as 0.1 / 0.7 m: the ratio of 0.07 m targets searched as 0.1 m.
    ambula_test::ScopedAmbulaOptions options;
    DetectSpheresInCircles detector(circlesOfTheRun(), recording().truth().trajectoryData(), false);
    // No plane cuts a circle larger than 0.1 m out of a 0.1 m ball. That is 0.7 of the radius of
    // about 0.143 m searched here, so the arcs are all too small.
    detector.detectSpheres(0.1 / 0.7, true);
    EXPECT_TRUE(detector.getSpheresData().empty());
}

TEST(SphereDetection, BadInput) {
    ambula_test::ScopedAmbulaOptions options;
    TrajectoryData noScanner = recording().truth().trajectoryData();
    // The erase works on a copy, so the trajectory data of the shared recording stays complete for
    // the other tests.
    noScanner.deviceTrafos.erase(Device::Quibo);
    // Written as try and catch because the message is compared as well as the type. FAIL() leaves
    // the test if the constructor accepts the data.
    try {
        DetectSpheresInCircles detector(circlesOfTheRun(), noScanner, false);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
    DetectSpheresInCircles empty(CircleMap{}, recording().truth().trajectoryData(), false);
    empty.detectSpheres(0.1, true);
    EXPECT_TRUE(empty.getSpheresData().empty());
    // A NaN radius is rejected even though there is no circle to work on, while the valid radius
    // two lines above simply gives an empty result.
    EXPECT_THROW(empty.detectSpheres(NAN, true), Ux::InternalErrorException);
    DetectSpheresInCircles zero(circlesOfTheRun(), recording().truth().trajectoryData(), false);
    // With a linking distance of zero there are no clusters at all, not one cluster per circle.
    // With a positive distance, unlinked circles do form clusters of their own, as the first case
    // of the table below shows.
    EXPECT_TRUE(zero.clusterCircles(0.0).empty());
}

// Hand-made circles on an identity trajectory over [0, 100] s.
struct Handmade {
    // With identity poses and an identity mounting, the centres passed to add() are also world
    // positions, so distances can be read straight from the test's numbers.
    TrajectoryData data;
    CircleMap map;
    std::vector<Circle3<float, Info>> list;
    Handmade() {
        for (int k = 0; k <= 100; ++k) {
            TrajectoryNode n;
            n.time = k;
            data.nodes.push_back(n);
        }
        data.deviceTrafos[Device::Quibo] = TrafoT<double>::identity();
    }
    // The position in the list is the index by which clusters refer to the circle: the first one
    // added is 0. The column is independent of it.
    void add(const Eigen::Vector3f& centre, float radius, double seconds, int column) {
        Circle3<float, Info> c(centre, Eigen::Vector3f::UnitY(), radius);
        c.info.time = TimeConversion::convertToIntegerTime(seconds);
        c.info.column = column;
        list.push_back(c);
    }
    // The default address is made up and serves as a map key only. Code that reads the scan behind
    // it must not be run on these circles.
    DetectSpheresInCircles detector(const IMobileScanData* scan = reinterpret_cast<const IMobileScanData*>(0x10)) {
        // The current list replaces the entry of this key. Changes to the list therefore take
        // effect with the next call of detector(), not in a detector already built.
        map[scan] = list;
        return DetectSpheresInCircles(map, data, false);
    }
};

TEST(SphereDetection, ClusteringAndSplittingTable) {
    ambula_test::ScopedAmbulaOptions options;
    {  // exactly 2 r apart: not linked
        Handmade h;
        h.add({0, 0, 0}, 0.1f, 1.0, 1);
        h.add({0.2f, 0, 0}, 0.1f, 1.0, 2);
        // The argument is the linking distance, two radii of 0.1 m. Two circles that do not link
        // give two clusters of one circle each.
        EXPECT_EQ(h.detector().clusterCircles(0.2).size(), 2u);
        // One millimetre closer, and the next detector joins both circles into one cluster.
        h.list[1].center.x() = 0.199f;
        EXPECT_EQ(h.detector().clusterCircles(0.2).size(), 1u);
    }
    {  // equal times: the later index stays; a time gap above 0.1 s splits
        Handmade h;
        h.add({0, 0, 0}, 0.1f, 1.0, 1);
        h.add({0.01f, 0, 0}, 0.1f, 1.0, 2);
        h.add({0.02f, 0, 0}, 0.1f, 1.05, 3);
        h.add({0.03f, 0, 0}, 0.1f, 1.3, 4);
        auto d = h.detector();
        auto clusters = d.clusterCircles(0.2);
        ASSERT_EQ(clusters.size(), 1u);
        // Circles 0 and 1 share the time 1.0 s, so 0 drops out. The step from 1.0 to 1.05 s is
        // within 0.1 s and keeps 1 and 2 together; the step of 0.25 s to circle 3 starts a new
        // run.
        d.splitClustersByTime(clusters, 0.1, true);
        ASSERT_EQ(clusters[0].size(), 2u);
        EXPECT_EQ(clusters[0][0], (std::set<int>{1, 2}));
        EXPECT_EQ(clusters[0][1], (std::set<int>{3}));
    }
    {  // columns 10, 11, 13, 16: cut into {10, 11, 13} and {16}; equal columns keep the later
        Handmade h;
        for (int column : {10, 11, 13, 16, 16}) h.add({0.001f * column, 0, 0}, 0.1f, 0.001 * column, column);
        auto d = h.detector();
        // A cluster is a list of runs, each a set of circle indices. This one has a single run;
        // the call splits it in place, so clusters[0] holds two runs afterwards.
        std::vector<DetectSpheresInCircles::Cluster> clusters = {{{0, 1, 2, 3, 4}}};
        // The step from column 11 to 13 equals the limit of 2 and does not cut; the step of 3 from
        // 13 to 16 does. Indices 3 and 4 share column 16, so 3 is dropped.
        d.splitClustersByIndexGap(clusters, 2);
        ASSERT_EQ(clusters[0].size(), 2u);
        EXPECT_EQ(clusters[0][0], (std::set<int>{0, 1, 2}));
        EXPECT_EQ(clusters[0][1], (std::set<int>{4}));
    }
    {  // extents: exactly 2.5 r stays at step 4; exactly 0.5 r does not keep at step 6
        Handmade h;
        h.add({0, 0, 0}, 0.1f, 1.0, 1);
        h.add({0.25f, 0, 0}, 0.1f, 1.0, 2);
        h.add({0.05f, 0, 0}, 0.1f, 1.0, 3);
        auto d = h.detector();
        std::vector<DetectSpheresInCircles::Cluster> a = {{{0, 1}}};
        // With true, a cluster whose extent equals the limit survives. The value 0.25 is exact in
        // float and double, so no conversion is needed to hit the equality.
        d.removeClustersByExtent(a, 0.25, true);
        EXPECT_EQ(a.size(), 1u);
        std::vector<DetectSpheresInCircles::Cluster> b = {{{0, 2}}};
        // With false, an extent equal to the limit is removed. A plain 0.05 would miss that case:
        // 0.05f is slightly larger than the double 0.05, so the extent would lie above the limit.
        d.removeClustersByExtent(b, double(0.05f), false);  // the extent is computed in float
        EXPECT_TRUE(b.empty());
    }
    {  // radii: all between the bounds, or equal to a bound, is removed; strict both sides kept
        Handmade h;
        for (float r : {0.075f, 0.08f, 0.095f}) h.add({0, 0, 0}, r, 1.0, 1);
        for (float r : {0.07f, 0.08f, 0.096f}) h.add({0, 0, 0}, r, 1.0, 1);
        auto d = h.detector();
        std::vector<DetectSpheresInCircles::Cluster> clusters = {{{0, 1, 2}}, {{3, 4, 5}}};
        // The first cluster runs from 0.075 to 0.095, touching both bounds, and goes. The second
        // has 0.07 below and 0.096 above them, and stays. The bounds come from the same float
        // literals as the radii, so the equality is exact.
        d.keepClustersSpanningRadii(clusters, double(0.075f), double(0.095f));
        ASSERT_EQ(clusters.size(), 1u);
        EXPECT_EQ(clusters[0][0], (std::set<int>{3, 4, 5}));
    }
    {  // a run of circles of two scans cannot be fitted
        Handmade h;
        h.add({0, 0, 0}, 0.1f, 1.0, 1);
        h.add({0, 0, 0}, 0.1f, 1.0, 2);
        // The same two circles are filed under a second key, and detector() adds them under the
        // first. With two circles per scan, three of the four indices always cover both scans.
        h.map[reinterpret_cast<const IMobileScanData*>(0x20)] = h.list;
        auto d = h.detector();
        try {
            d.fitSpheresToTargets({{{0, 1, 2}}}, 0.1, true);
            FAIL();
        } catch (const Ux::InternalErrorException& e) {
            EXPECT_EQ(e.getDesc().toUtf8(), "Cannot fit circles of more than one scan.");
            // The reported line is compared as a literal number, so moving or editing the throwing
            // code can change this expectation too.
            EXPECT_EQ(e.getLine(), 374u);
        }
    }
}

TEST(SphereDetection, SingleRadiusTable) {
    // The entries are counted and read by position below, so what earlier tests logged has to go
    // first.
    Ux::Models::instance()->clearLog();
    Ux::SphereFit::setDefaultRadius({0.1, 0.0995});
    EXPECT_DOUBLE_EQ(CreateSphereFitFromCircles::getSingleRadius(), 0.0995);
    Ux::SphereFit::setDefaultRadius({0.0005});
    // A radius of 0.5 mm is treated like a missing one: both give -1, which callers must not take
    // for a length.
    EXPECT_DOUBLE_EQ(CreateSphereFitFromCircles::getSingleRadius(), -1.0);
    Ux::SphereFit::setDefaultRadius({});
    EXPECT_DOUBLE_EQ(CreateSphereFitFromCircles::getSingleRadius(), -1.0);
    Ux::SphereFit::setDefaultRadius({0.12});
    EXPECT_DOUBLE_EQ(CreateSphereFitFromCircles::getSingleRadius(), 0.12);
    const auto log = Ux::Models::instance()->logEntries();
    // Four calls give three entries, so the log does not simply hold one line per call.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].line, 289u);
    EXPECT_EQ(log[1].message.toUtf8(), "No sphere radius given. Return -1.");
    EXPECT_EQ(log[1].line, 278u);
    EXPECT_EQ(log[2].level, 5);
    // The default radius is shared state. Resetting it keeps the 0.12 from reaching tests that run
    // later.
    Ux::SphereFit::setDefaultRadius({});
}

TEST(SphereDetection, NegativeMinPointsCountsAsZero) {
    ambula_test::ScopedAmbulaOptions options;
    // The option has to be set before fromOptions() reads it. The parameter is unsigned: a plain
    // conversion of -5 would give a huge minimum, which no sphere could reach.
    AmbulaOptions::getOption<int>(L"SphereDetection_MinPoints", -5);
    EXPECT_EQ(SphereDetectionParams::fromOptions().minPoints, 0u);
}

TEST(SphereCorrespondences, TermsPerCircleOnTheTrueSpheres) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording& rec = recording();
    const SpatialSphereCorrespondenceCreation spheres(circlesOfTheRun(), rec.truth().trajectoryData(), 0.1, L"Spheres");
    BundlingProblem problem(rec.truth().trajectoryData(), rec.truth().stops(), 0.05, 1.0);
    // The problem may already hold terms. This count marks where the sphere terms begin, both for
    // the difference and for the loops below.
    const std::size_t before = problem.getCostFunctions().size();
    spheres.addToBundler(problem);
    std::size_t circles = 0;
    for (const auto& [sphere, ids] : spheres.getGroups().sphereCircles) circles += ids.size();
    EXPECT_EQ(problem.getVariables().spheres.size(), spheres.getGroups().sphereCircles.size());
    EXPECT_GT(circles, 0u);
    EXPECT_EQ(problem.getCostFunctions().size() - before, circles);
    // At the true trajectory every term's residuals stay below 1 mm.
    BundlerVariables variables = problem.getVariables();
    // Terms and variables are fetched after addToBundler(), since that call adds the sphere
    // variables and the terms that refer to them.
    const auto terms = problem.getCostFunctions();
    for (std::size_t i = before; i < terms.size(); ++i) {
        EXPECT_EQ(terms[i]->getTargetType(), TargetType::Sphere);
        EXPECT_EQ(terms[i]->getDevice(), Device::Quibo);
        const std::vector<double> residuals = terms[i]->getResiduals(variables, nullptr, nullptr);
        ASSERT_EQ(residuals.size(), 3u);
        for (double r : residuals) EXPECT_LT(std::abs(r), 0.001);
    }
    // The weight: 5 for a sphere of more than 10 circles, else 1 (weighted over unweighted residual).
    // A larger radius makes the residuals non-zero.
    std::size_t k = before;
    // The index k runs alongside the groups. This relies on the terms being added sphere by sphere
    // in the order of this map, one per circle.
    for (const auto& [sphere, ids] : spheres.getGroups().sphereCircles) {
        // The limit is exclusive: ten circles still weigh 1, eleven weigh 5.
        const double expected = ids.size() > 10 ? 5.0 : 1.0;
        for (std::size_t n = 0; n < ids.size(); ++n, ++k) {
            const BundlerCostFunction* term = terms[k];
            // A fresh copy for each term, so that the enlarged radii do not add up from one term
            // to the next.
            BundlerVariables moved = problem.getVariables();
            // At the true radius the residuals are close to zero, and the quotient below would be
            // mostly rounding noise. One centimetre makes it meaningful.
            moved.spheres.at(term->getTargetId()).radius += 0.01;
            const std::vector<double> unweighted = term->getResiduals(moved, nullptr, nullptr);
            ceres::Problem ceresProblem;
            // Ceres keeps pointers to the parameter values and does not copy them, so the
            // variables have to outlive the evaluation.
            ceres::ResidualBlockId block = term->addToProblem(ceresProblem, moved, nullptr);
            ASSERT_NE(block, nullptr);
            double cost = 0.0;
            std::vector<double> weighted(3);
            // The false leaves the loss function out, so the ratio shows the weight alone.
            ceresProblem.EvaluateResidualBlock(block, false, &cost, weighted.data(), nullptr);
            EXPECT_NEAR(weighted[0] / unweighted[0], expected, 1e-9) << ids.size() << " circles";
        }
    }
    // The points of the terms lie on the true sphere through the true poses.
    for (const auto& [sphere, ids] : spheres.getGroups().sphereCircles) {
        int target = -1;
        for (int id : rec.scene().surfacesOfKind(sim::SurfaceKind::Sphere))
            if ((rec.scene().surface(id).centre - sphere->center).norm() < 0.01) target = id;
        // Stops here if no target matches, as -1 is no valid surface id for the look-up below.
        ASSERT_GE(target, 0);
        for (int index : ids) {
            const auto& circle = spheres.getGroups().circles[static_cast<std::size_t>(index)];
            const TrafoT<double> T =
                rec.truth().trajectoryData().buildTrajectoryFromTrajectoryNodes(Device::Quibo).sample(circle.info.time);
            for (int row :
                 {circle.info.firstRow, (circle.info.firstRow + circle.info.endRow - 1) / 2, circle.info.endRow - 1}) {
                // The point comes back in the scanner frame at the circle's time and is carried
                // into the world by the simulator's own pose. Its distance from the true centre
                // must be 0.1 m within 1 mm.
                const Eigen::Vector3d p = spheres.circlePointInDeviceFrame(circle, index, row, T, T.inverse());
                const Eigen::Vector3d world = rec.truth().devicePose(Device::Quibo, circle.info.time) * p;
                EXPECT_LT(std::abs((world - rec.scene().surface(target).centre).norm() - 0.1), 0.001);
            }
        }
    }
}

TEST(SphereCorrespondences, NearestUncertaintyEntry) {
    using U = SpatialSphereCorrespondenceCreation::Uncertainties;
    U map;
    // An empty map yields end(), so a caller has to check before reading the entry.
    EXPECT_EQ(SpatialSphereCorrespondenceCreation::nearestEntry(map, 5), map.end());
    map[10] = {};
    map[20] = {};
    map[30] = {};
    struct Case {
        long long t;
        long long key;
    };
    // On a tie the later entry wins: 15 is 5 away from both 10 and 20 and gives 20. Times outside
    // the range take the nearest end, so 5 gives 10 and 99 gives 30.
    for (const Case& c : {Case{15, 20}, Case{14, 10}, Case{16, 20}, Case{5, 10}, Case{10, 10}, Case{30, 30},
                          Case{99, 30}, Case{29, 30}, Case{21, 20}}) {
        EXPECT_EQ(SpatialSphereCorrespondenceCreation::nearestEntry(map, c.t)->first, c.key) << c.t;
    }
}

TEST(SphereCorrespondences, UncertaintiesAndTheDebugTree) {
    ambula_test::ScopedAmbulaOptions options;
    // Set before the object is built, because the constructor itself exports the debug tree.
    AmbulaOptions::getOption<bool>(L"Debugging_AddLocalSpheresOfBundler", true);
    const sim::Recording& rec = recording();
    const SpatialSphereCorrespondenceCreation spheres(circlesOfTheRun(), rec.truth().trajectoryData(), 0.1, L"Spheres");
    // An empty map stays empty; entries all after every circle: only the first changes.
    SpatialSphereCorrespondenceCreation::Uncertainties none;
    spheres.modifyDirectionUncertainties(none);
    EXPECT_TRUE(none.empty());
    using D = UndefinedDirectionsConstraints::DirectionUncertainty;
    const long long after = TimeConversion::convertToIntegerTime(1e6);
    SpatialSphereCorrespondenceCreation::Uncertainties later{{after, {D{Eigen::Vector3d::UnitX(), 1.0, L"a"}}},
                                                             {after + 10, {D{Eigen::Vector3d::UnitY(), 1.0, L"b"}}}};
    // The entry nearest in time to a circle is set to zero, in place. All circles lie before both
    // entries, so they all pick the first.
    spheres.modifyDirectionUncertainties(later);
    EXPECT_EQ(later.begin()->second[0].uncertainty, 0.0);
    EXPECT_EQ(std::next(later.begin())->second[0].uncertainty, 1.0);
    SpatialSphereCorrespondenceCreation::Uncertainties earlier{{-20, {D{Eigen::Vector3d::UnitX(), 1.0, L"a"}}},
                                                               {-10, {D{Eigen::Vector3d::UnitY(), 1.0, L"b"}}}};
    // The mirrored case: both times lie before the circles, so the last entry is the nearest and
    // the first keeps its 1.0.
    spheres.modifyDirectionUncertainties(earlier);
    EXPECT_EQ(earlier.begin()->second[0].uncertainty, 1.0);
    EXPECT_EQ(std::next(earlier.begin())->second[0].uncertainty, 0.0);

    // The debug tree under the first scan's point-set object.
    const auto* first = dynamic_cast<const Ux::Scan2DataBase*>(spheres.getGroups().scans.front());
    // The cast gives null for a scan of another type, and the tree can be reached only through
    // this one.
    ASSERT_NE(first, nullptr);
    const auto object = first->getScanDataInterf()->getPtSetObject();
    const auto tops = object->children();
    ASSERT_FALSE(tops.empty());
    // The new tree is expected at the end of the list, so children attached earlier do not disturb
    // the check.
    const auto& top = tops.back().object;
    EXPECT_EQ(top->getName().toUtf8(), "Spheres");
    EXPECT_EQ(tops.back().flags, 48);
    const auto targets = top->children();
    ASSERT_FALSE(targets.empty());
    // A search backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(targets.front().object->getName().toUtf8().rfind("Target_", 0), 0u);
    for (const auto& t : targets) {
        const auto parts = t.object->children();
        // The first part is the fit container; the spheres follow from index 1. At least one must
        // exist, or the loop below would check nothing.
        ASSERT_GE(parts.size(), 2u);
        EXPECT_TRUE(parts.front().object->isKindOf(Ux::ContainerFit::Class()));
        EXPECT_EQ(parts.front().object->getName(), Ux::ObjNames::key(10));
        for (std::size_t k = 1; k < parts.size(); ++k) {
            ASSERT_TRUE(parts[k].object->isKindOf(Ux::Sphere::Class()));
            EXPECT_DOUBLE_EQ(Ux::AttrPtr<double>(parts[k].object.get(), Ux::Sphere::RADIUS_TOKEN).value(), 0.1);
            // The centre: the world centre through the inverse of the scanner's device transform.
            const auto c = Ux::AttrPtr<Kv_1_1::Vec3d<double>>(parts[k].object.get(), Ux::Sphere::CENTER_TOKEN).value();
            const TrafoT<double> device = rec.truth().trajectoryData().deviceTrafos.at(Device::Quibo);
            double nearest = 1e9;
            for (int id : rec.scene().surfacesOfKind(sim::SurfaceKind::Sphere))
                nearest = std::min(
                    nearest,
                    (device.inverse() * rec.scene().surface(id).centre - Eigen::Vector3d(c.x, c.y, c.z)).norm());
            EXPECT_LT(nearest, 0.01);
        }
    }
    // Without a scan the export is skipped with a log line.
    Ux::Models::instance()->clearLog();
    const SpatialSphereCorrespondenceCreation plain(CircleMap{}, rec.truth().trajectoryData(), 0.1, L"x");
    const auto log = Ux::Models::instance()->logEntries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 3);
}

TEST(SphereCorrespondences, BundlerWithSphereAndImuTermsFromAPerturbedTrajectory) {
    ambula_test::ScopedAmbulaOptions options;
    const sim::Recording& rec = recording();
    sim::TrajectoryPerturbation drift;
    drift.driftPerMetre = Eigen::Vector3d(0.004, -0.003, 0.0);
    drift.yawErrorPerMetre = 0.002;
    const TrajectoryData start = sim::perturbTrajectory(rec.truth().trajectoryData(), drift, 5);
    BundlingProblem problem(start, rec.truth().stops(), 0.05, 1.0);
    const ImuConstraints imu(rec.scanPointers(), {10.0, 100.0, rec.config().imu.gravity});
    imu.addToBundler(problem);
    const AnchorSectionGravityAlignment gravity(10.0, rec.scanPointers(), {});
    gravity.addToBundler(problem);
    // The spheres are detected with the drifted trajectory, as the true one would not be known in
    // practice. Their start centres therefore carry the drift.
    const SpatialSphereCorrespondenceCreation spheres(circlesOfTheRun(), start, 0.1, L"Spheres");
    spheres.addToBundler(problem);
    ASSERT_FALSE(spheres.getGroups().sphereCircles.empty());
    // The bundler receives the terms and variables as they stand now, so all constraints have to
    // be added to the problem before this line.
    Bundler bundler(problem.getCostFunctions(), problem.getVariables(), "{}");
    ASSERT_TRUE(bundler.bundle(nullptr, nullptr));
    const Trajectory adjusted =
        bundler.getVariables().getAppliedTrajectoryData().buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    const Trajectory before = start.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    // RMS position error at the circle times, with the gauge (a translation and a turn about z) removed.
    std::vector<Eigen::Vector3d> estimated, initial, truth;
    for (const auto& [sphere, ids] : spheres.getGroups().sphereCircles)
        for (int id : ids) {
            // Each circle adds one position to all three lists, so equal indices mean equal times.
            // A sphere seen by many circles counts more often in the error.
            const long long t = spheres.getGroups().circles[static_cast<std::size_t>(id)].info.time;
            estimated.push_back(adjusted.sample(t).translation);
            initial.push_back(before.sample(t).translation);
            truth.push_back(rec.truth().pose(t).translation);
        }
    // Removes the difference of the centroids, then the best turn about z, and returns the RMS
    // distance that remains. Roll and pitch errors are not removed and still count.
    const auto aligned = [&](const std::vector<Eigen::Vector3d>& p) {
        Eigen::Vector3d mp = Eigen::Vector3d::Zero(), mt = Eigen::Vector3d::Zero();
        for (std::size_t i = 0; i < p.size(); ++i) mp += p[i], mt += truth[i];
        mp /= double(p.size());
        mt /= double(p.size());
        // The sums collect dot and cross products of the centred xy positions, and atan2 gives the
        // least-squares angle. For a = (1, 0) and b = (0, 1) they are 0 and 1, a turn of 90
        // degrees that carries a onto b.
        double sxx = 0, sxy = 0;
        for (std::size_t i = 0; i < p.size(); ++i) {
            const Eigen::Vector3d a = p[i] - mp, b = truth[i] - mt;
            sxx += a.x() * b.x() + a.y() * b.y();
            sxy += a.x() * b.y() - a.y() * b.x();
        }
        const Eigen::Matrix3d R = Eigen::AngleAxisd(std::atan2(sxy, sxx), Eigen::Vector3d::UnitZ()).toRotationMatrix();
        double sum = 0;
        for (std::size_t i = 0; i < p.size(); ++i) sum += (R * (p[i] - mp) + mt - truth[i]).squaredNorm();
        return std::sqrt(sum / double(p.size()));
    };
    const double errorBefore = aligned(initial), errorAfter = aligned(estimated);
    // Shows that the start is off by more than 1 cm even after alignment; otherwise the 5 mm limit
    // below could be met without any adjustment.
    EXPECT_GT(errorBefore, 0.01);
    EXPECT_LT(errorAfter, 0.005) << "before " << errorBefore;
}

}  // namespace

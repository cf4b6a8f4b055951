// The host's sphere fit and plane finder on simulated scans, scored against the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <tbb/global_control.h>

#include "data/PlaneExFit.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "ux/Exceptions.h"
#include "ux/SphereFit.h"

namespace {

using Kv_1_1::makeSmart;

// The recording is made on the first call and then shared by the tests in this file, which is why
// it is handed out as const. It holds a single scan, so only scan(0) may be asked for.
const sim::Recording& sphereRecording() {
    static const sim::Recording recording([] {
        sim::SimulationConfig config = sim::sphereTargetSimulation();
        config.scanner.maxScans = 1;
        return config;
    }());
    return recording;
}

// Brings a world point into the scanner's frame with the pose at the middle of the scan. One pose
// stands for the whole scan, which holds only while the platform is at rest.
Eigen::Vector3d inScannerFrame(const sim::Recording& rec, const sim::SimulatedScan& scan,
                               const Eigen::Vector3d& world) {
    const long long middle = (scan.startTime() + scan.endTime()) / 2;
    return rec.truth().devicePose(Device::Quibo, middle).inverse() * world;
}

// Fits spheres of one given radius, in metres, to a selection. The null parent leaves the
// resulting container unattached, so the caller's pointer keeps it.
Kv_1_1::SmartPtr<Ux::Container> fitSpheres(const Kv_1_1::SmartPtr<Ux::SelectionEntry>& selection, double radius) {
    Ux::FitSettings settings;
    settings.setSetting(L"SphereRadii", std::vector<double>{radius});
    settings.setSelection(selection);
    return Ux::ContainerFit::createFitTo(Ux::ContainerFit::SPHERE_FIT, settings, nullptr);
}

TEST(HostSphereFit, FindsEveryVisibleTargetAndNothingElse) {
    const sim::Recording& rec = sphereRecording();
    const sim::SimulatedScan& scan = rec.scan(0);
    // The truth below is transformed with a single pose, so a scan taken on the move would make
    // correct spheres look wrong.
    ASSERT_TRUE(scan.isStationary());
    const auto interf = scan.getScanDataInterf();
    // Left, top, right and bottom, with the last two exclusive: this selects the full grid.
    const auto all = makeSmart<Ux::RectSelection>(interf, 0, 0, interf->getColumnCount(), interf->getRowCount());
    const auto result = fitSpheres(all, 0.1);

    // Counts how many pixels each target fills, by surface id. A pixel is (column, row) but
    // surfaceAt takes the row first, hence y before x.
    std::map<int, int> pixelsOfSphere;
    for (const Eigen::Vector2i& p : scan.pixelsOfKind(sim::SurfaceKind::Sphere))
        ++pixelsOfSphere[scan.surfaceAt(p.y(), p.x())];
    const auto found = Ux::FindObject(Ux::Sphere::Class()).find(*result);
    std::map<int, int> matches;
    for (const auto& object : found) {
        const auto c = Ux::AttrPtr<Kv_1_1::Vec3d<double>>(object.get(), Ux::Sphere::CENTER_TOKEN).value();
        const double r = Ux::AttrPtr<double>(object.get(), Ux::Sphere::RADIUS_TOKEN).value();
        const Eigen::Vector3d centre(c.x, c.y, c.z);
        // Stays at -1 when no seen target fits, which the check after the loop reports as a false
        // sphere.
        int match = -1;
        for (const auto& [id, count] : pixelsOfSphere) {
            // Centre and radius must both be within 1.5 mm of the same target.
            const sim::Surface& truth = rec.scene().surface(id);
            if ((inScannerFrame(rec, scan, truth.centre) - centre).norm() < 0.0015 &&
                std::abs(r - truth.radius) < 0.0015)
                match = id;
        }
        EXPECT_GE(match, 0) << "false sphere at " << centre.transpose() << " r " << r;
        // Several spheres may belong to one target, so they are counted here and the count is
        // judged at the end.
        ++matches[match];
        // One sphere-fit child whose region holds pixels of that target.
        const auto fits = Ux::FindObject(Ux::SphereFit::Class()).find(*object);
        // Asserted because the next line takes the first element.
        ASSERT_EQ(fits.size(), 1u);
        const auto region = static_cast<Ux::SphereFit*>(fits[0].get())->getSelection();
        ASSERT_TRUE(region);
        EXPECT_GE(region->getPointCount(), 25u);
    }
    // Targets with fewer than 50 pixels may be found or missed without failing the test. At least
    // three must be larger than that, or the final loop would prove little.
    int visible = 0;
    for (const auto& [id, count] : pixelsOfSphere) visible += count >= 50;
    EXPECT_GE(visible, 3);
    for (const auto& [id, count] : pixelsOfSphere) {
        if (count >= 50) {
            // Found once per view: a full turn sees a target from two places, and a view cut by
            // the grid's edge shows as two.
            EXPECT_GE(matches[id], 1) << "target " << id << " with " << count << " pixels";
            // Two views, each cut in two at worst, make four.
            EXPECT_LE(matches[id], 4) << "target " << id;
        }
    }
}

TEST(HostSphereFit, OneThreadAndAllGiveTheSameSpheres) {
    const sim::SimulatedScan& scan = sphereRecording().scan(0);
    const auto interf = scan.getScanDataInterf();
    // Only the left half of the columns, over the full height.
    const auto part = makeSmart<Ux::RectSelection>(interf, 0, 0, interf->getColumnCount() / 2, interf->getRowCount());
    // Each call runs a new fit and lists the centres in the order they are found, so the
    // comparison below covers the order as well as the values.
    const auto centres = [&] {
        std::vector<Kv_1_1::Vec3d<double>> out;
        for (const auto& o : Ux::FindObject(Ux::Sphere::Class()).find(*fitSpheres(part, 0.1)))
            out.push_back(Ux::AttrPtr<Kv_1_1::Vec3d<double>>(o.get(), Ux::Sphere::CENTER_TOKEN).value());
        return out;
    };
    const auto parallel = centres();
    std::vector<Kv_1_1::Vec3d<double>> serial;
    {
        // Limits TBB to one thread for as long as this object lives. The inner block ends that
        // limit right after the serial run.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        serial = centres();
    }
    // Two empty lists would be equal too, so there has to be something to compare.
    EXPECT_FALSE(parallel.empty());
    // Exact equality: a sum whose order depended on the threads would already differ in its last
    // bits.
    EXPECT_EQ(serial, parallel);
}

TEST(HostSphereFit, EverySelectionKind) {
    const sim::Recording& rec = sphereRecording();
    const sim::SimulatedScan& scan = rec.scan(0);
    const auto interf = scan.getScanDataInterf();
    // The pixels of the best-seen target, and their bounding box.
    std::map<int, std::vector<Ux::Point2d>> pixels;
    // Only columns below profiles() are taken, so pixels of the same target farther right cannot
    // stretch its bounding box.
    for (const Eigen::Vector2i& p : scan.pixelsOfKind(sim::SurfaceKind::Sphere))
        if (p.x() < scan.geometry().profiles()) pixels[scan.surfaceAt(p.y(), p.x())].push_back({p.x(), p.y()});
    const auto best = std::max_element(pixels.begin(), pixels.end(),
                                       [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    ASSERT_GT(best->second.size(), 100u);
    // Starts inside out, with left and top huge and right and bottom at -1, so that the first
    // pixel sets all four sides.
    Ux::Rect box{1 << 30, 1 << 30, -1, -1};
    for (const Ux::Point2d& p : best->second) {
        box.left = std::min(box.left, p.x);
        box.top = std::min(box.top, p.y);
        // The right and bottom sides are exclusive: columns 10 to 19 give left 10 and right 20, a
        // width of 10.
        box.right = std::max(box.right, p.x + 1);
        box.bottom = std::max(box.bottom, p.y + 1);
    }
    const Eigen::Vector3d truth = inScannerFrame(rec, scan, rec.scene().surface(best->first).centre);
    // The region holds exactly the target's pixels. The ellipse and the rectangle after it also
    // take in background around the target.
    const auto region = makeSmart<Ux::RegionSelection>(interf, box.left, box.top, box.right, box.bottom, best->second);
    region->validate();
    // Centred on the box and given twice its width and height, so that the box's corners lie
    // inside the ellipse as well.
    const auto ellipse =
        makeSmart<Ux::EllipseSelection>(interf, (box.left + box.right) / 2.0, (box.top + box.bottom) / 2.0,
                                        2.0 * (box.right - box.left), 2.0 * (box.bottom - box.top), 0.0);
    ellipse->update();
    // Five pixels of margin on each side.
    const auto rect = makeSmart<Ux::RectSelection>(interf, box.left - 5, box.top - 5, box.right + 5, box.bottom + 5);
    // The pointers are converted to the common base type so that the three kinds fit in one list.
    for (const Kv_1_1::SmartPtr<Ux::SelectionEntry>& selection :
         {Kv_1_1::SmartPtr<Ux::SelectionEntry>(region), Kv_1_1::SmartPtr<Ux::SelectionEntry>(ellipse),
          Kv_1_1::SmartPtr<Ux::SelectionEntry>(rect)}) {
        const auto found = Ux::FindObject(Ux::Sphere::Class()).find(*fitSpheres(selection, 0.1));
        // Exactly one sphere is expected from each kind: background pixels must neither add a
        // second one nor pull the centre away by 1.5 mm or more.
        ASSERT_EQ(found.size(), 1u) << selection->getClassType()->getName().toUtf8();
        const auto c = Ux::AttrPtr<Kv_1_1::Vec3d<double>>(found[0].get(), Ux::Sphere::CENTER_TOKEN).value();
        EXPECT_LT((Eigen::Vector3d(c.x, c.y, c.z) - truth).norm(), 0.0015)
            << selection->getClassType()->getName().toUtf8();
    }
}

TEST(HostSphereFit, BadSettingsAndEmptySelections) {
    const sim::SimulatedScan& scan = sphereRecording().scan(0);
    const auto interf = scan.getScanDataInterf();
    // The right side (5) lies left of the left side (10), so the selection holds no pixel.
    const auto empty = makeSmart<Ux::RectSelection>(interf, 10, 10, 5, 20);
    // Nothing selected is not an error: the result is a container without children.
    EXPECT_EQ(fitSpheres(empty, 0.1)->childCount(), 0u);
    // An empty list and radii that are zero, negative, NaN or infinite are refused. The selection
    // is empty here, so the radii must be checked even when there is nothing to fit.
    for (const std::vector<double>& bad : {std::vector<double>{}, std::vector<double>{0.0}, std::vector<double>{-0.1},
                                           std::vector<double>{NAN}, std::vector<double>{INFINITY}}) {
        Ux::FitSettings settings;
        settings.setSetting(L"SphereRadii", bad);
        settings.setSelection(empty);
        EXPECT_THROW(Ux::ContainerFit::createFitTo(3, settings, nullptr), Ux::InternalErrorException);
    }
    // Leaving the radii out altogether is refused as well, with no default taking their place.
    Ux::FitSettings noRadii;
    noRadii.setSelection(empty);
    EXPECT_THROW(Ux::ContainerFit::createFitTo(3, noRadii, nullptr), Ux::InternalErrorException);
    Ux::FitSettings notAList;
    // A single number is not accepted in place of a list with one element.
    notAList.setSetting(L"SphereRadii", 0.1);
    notAList.setSelection(empty);
    EXPECT_THROW(Ux::ContainerFit::createFitTo(3, notAList, nullptr), Ux::InternalErrorException);
    EXPECT_THROW(Ux::ContainerFit::createFitTo(4, notAList, nullptr), Ux::InternalErrorException);
    // A result added to a parent.
    const auto parent = makeSmart<Ux::Container>();
    Ux::FitSettings settings;
    settings.setSetting(L"SphereRadii", std::vector<double>{0.1});
    settings.setSelection(empty);
    const auto result = Ux::ContainerFit::createFitTo(3, settings, parent.get());
    // With a parent given, the result must be linked to it, unlike in the calls above that pass
    // null.
    EXPECT_EQ(result->parent(), parent.get());
}

// Records the last progress value and whether the values ever went down. Starting at -1 lets a
// first report of 0 pass, and repeated values are allowed.
struct CountingProgress : IProgress {
    double last = -1.0;
    bool monotone = true;
    void setProgress(double p) override {
        monotone = monotone && p >= last;
        last = p;
    }
    // Turns the step into an absolute value and sends it through the same check, so a negative
    // step clears the flag too.
    void addProgress(double p) override { setProgress(last + p); }
};

// The ranking is the inlier count; among the planes below the scanner the floor ranks first.
TEST(HostPlaneFinder, FindsTheRoomsPlanesFacingTheScannerWithTheFloorFirst) {
    const sim::Recording& rec = sphereRecording();
    const sim::SimulatedScan& scan = rec.scan(0);
    const auto interf = scan.getScanDataInterf();
    const auto all = makeSmart<Ux::RectSelection>(interf, 0, 0, interf->getColumnCount(), interf->getRowCount());
    const auto container = makeSmart<Ux::Container>();
    const auto progress = std::make_shared<CountingProgress>();
    // The planes go into the container and their number is returned. The two are compared below.
    const int n = Ux::PlaneExFit::findPlanes(container, all, progress, nullptr);
    // Seven is the number of named surfaces looked for further down. More planes than that are
    // allowed.
    EXPECT_GE(n, 7);
    EXPECT_DOUBLE_EQ(progress->last, 100.0);
    EXPECT_TRUE(progress->monotone);

    const long long middle = (scan.startTime() + scan.endTime()) / 2;
    const TrafoT<double> scanner = rec.truth().devicePose(Device::Quibo, middle);
    const auto planes = Ux::FindObject(Ux::PlaneExFit::Class()).find(*container);
    ASSERT_EQ(static_cast<int>(planes.size()), n);
    int bestRank = -1;
    std::string bestName;
    for (const std::string name : {"floor", "ceiling", "west wall", "east wall", "south wall", "north wall", "ramp"}) {
        int id = -1;
        for (const sim::Surface& s : rec.scene().surfaces())
            if (s.name == name) id = s.id;
        // Stops if the scene has no surface of that name, before the id is used for a lookup.
        ASSERT_GE(id, 0) << name;
        const Eigen::Vector4d world = rec.scene().surface(id).plane;
        // Moves the true plane n.p = w into the scanner's frame: the normal is turned back, and
        // the distance becomes w - n.t for a scanner at t. For a floor at height 0 and a scanner
        // 1.5 m above it, d is -1.5.
        const Eigen::Vector3d n = scanner.rotation.conjugate() * Eigen::Vector3d(world.head<3>());  // scanner frame
        const double d = world.w() - world.head<3>().dot(scanner.translation);
        bool matched = false;
        for (const auto& plane : planes) {
            const auto p = Ux::AttrPtr<Kv_1_1::Vec3d<double>>(plane.get(), Ux::PlaneExFit::POINT_TOKEN).value();
            const auto q = Ux::AttrPtr<Kv_1_1::Vec3d<double>>(plane.get(), Ux::PlaneExFit::NORMAL_TOKEN).value();
            const Eigen::Vector3d point(p.x, p.y, p.z), normal(q.x, q.y, q.z);
            // The absolute value lets the normal point either way, as the direction is checked
            // separately. Rounding can push the product slightly above 1, where acos would give
            // NaN, hence the min.
            const double angle = std::acos(std::min(1.0, std::abs(normal.dot(n)))) * 180.0 / M_PI;
            // A match has to agree to 0.1 degrees in direction and 3 mm in distance.
            if (angle > 0.1 || std::abs(n.dot(point) - d) > 0.003) continue;
            matched = true;
            EXPECT_NEAR(normal.norm(), 1.0, 1e-12);
            // The scanner is the origin, so a normal facing it points against the vector to the
            // plane's point. For the floor, (0, 0, 1) and (0, 0, -1.5) give -1.5.
            EXPECT_LT(normal.dot(point), 0.0) << name << " does not face the scanner";
            const int rank = Ux::AttrPtr<int>(plane.get(), Ux::PlaneExFit::RANKING_TOKEN).value();
            // Only matched planes whose point lies below the scanner take part. On equal rank the
            // earlier one stays.
            if (point.z() < 0.0 && rank > bestRank) bestRank = rank, bestName = name;
        }
        EXPECT_TRUE(matched) << name;
    }
    EXPECT_EQ(bestName, "floor");
}

TEST(HostPlaneFinder, CancelStopsEarlyAndBadArgumentsThrow) {
    const sim::SimulatedScan& scan = sphereRecording().scan(0);
    const auto interf = scan.getScanDataInterf();
    const auto all = makeSmart<Ux::RectSelection>(interf, 0, 0, interf->getColumnCount(), interf->getRowCount());
    const auto cancel = std::make_shared<Ux::CancelFlag>();
    // Cancelled before the search begins, so the outcome does not depend on timing.
    cancel->cancel();
    const auto container = makeSmart<Ux::Container>();
    EXPECT_EQ(Ux::PlaneExFit::findPlanes(container, all, nullptr, cancel), 0);
    // Nothing half done may be left behind in the container either.
    EXPECT_EQ(container->childCount(), 0u);
    // Container and selection are required. Progress and cancel flag may be null, as the last call
    // in this test shows.
    EXPECT_THROW(Ux::PlaneExFit::findPlanes(nullptr, all, nullptr, nullptr), Ux::InternalErrorException);
    EXPECT_THROW(Ux::PlaneExFit::findPlanes(container, nullptr, nullptr, nullptr), Ux::InternalErrorException);
    // A rectangle of zero width and height gives no planes and does not throw.
    const auto empty = makeSmart<Ux::RectSelection>(interf, 5, 5, 5, 5);
    EXPECT_EQ(Ux::PlaneExFit::findPlanes(container, empty, nullptr, nullptr), 0);
}

}  // namespace

/*
 * Finds spheres of given radii among selected scan points and returns them in a container.
 * createFitTo checks the settings and collects the points together with their grid pixels. For
 * each radius a Finder picks seed points, tries random four-point spheres around them, drops
 * weaker duplicates and refines the rest by robust least squares. The supporting points of a
 * result are then split at column gaps, and each large enough group becomes a Sphere with its own
 * region selection. The list of default radii is shared between threads under a mutex and is
 * separate from the radii setting that createFitTo reads.
 */
#include "ux/SphereFit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <unordered_map>

#include <ceres/ceres.h>
#include <tbb/blocked_range.h>
#include <Eigen/Dense>
#include <nanoflann.hpp>

#include "kv/ParallelFor.h"
#include "ux/Exceptions.h"

namespace Ux {

namespace {

std::mutex& radiusMutex() {
    static std::mutex m;
    return m;
}
// Use the returned reference only while holding radiusMutex(), since it refers to the shared list
// itself.
std::vector<double>& defaultRadii() {
    static std::vector<double> radii;
    return radii;
}

[[noreturn]] void fitError(const wchar_t* message, unsigned line) {
    throw InternalErrorException(message, L"Ux::ContainerFit::createFitTo", L"SphereFit", line);
}

// Gives nanoflann read access to the points without copying them.
struct Cloud {
    std::vector<Eigen::Vector3f> points;
    inline std::size_t kdtree_get_point_count() const { return points.size(); }
    inline float kdtree_get_pt(std::size_t i, std::size_t d) const { return points[i][static_cast<int>(d)]; }
    template <class B>
    bool kdtree_get_bbox(B&) const {
        // Returning false makes nanoflann compute the bounding box itself.
        return false;
    }
};
using KdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3, std::uint32_t>;

// Appends to both lists in step, so index i names the same scan point in each; createFitTo relies
// on this to turn inlier indices into pixels. Column and row are requested before the visit, as
// they would not be set otherwise.
struct Collect : BaseScanPtVisitor {
    Cloud* cloud;
    std::vector<Point2d>* pixels;
    int visit(const ScanPt& p) override {
        cloud->points.emplace_back(p.position.x, p.position.y, p.position.z);
        pixels->push_back(Point2d{getColumn(), getRow()});
        return 0;
    }
};

// A default candidate has score 0, which marks a failed search or refinement. seed is the position
// in the seed list, not a point index, and breaks ties between equal scores.
struct Candidate {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    double radius = 0.0;
    int score = 0;
    std::size_t seed = 0;
};

// The sphere through four points, from |p|^2 = 2 c.p + k differenced against the first point.
bool sphereThrough(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
                   const Eigen::Vector3d& d, Eigen::Vector3d& centre, double& radius) {
    // Differencing removes k and leaves three linear equations for the centre. For (1,0,0),
    // (0,1,0), (0,0,1) and (-1,0,0) the squared norms are all 1, so the right side is zero, the
    // centre is the origin and the radius is 1.
    Eigen::Matrix3d m;
    m.row(0) = 2.0 * (b - a);
    m.row(1) = 2.0 * (c - a);
    m.row(2) = 2.0 * (d - a);
    const Eigen::Vector3d rhs(b.squaredNorm() - a.squaredNorm(), c.squaredNorm() - a.squaredNorm(),
                              d.squaredNorm() - a.squaredNorm());
    const double det = m.determinant();
    // The product of the row lengths is the largest value the determinant can reach, and the
    // factor 8 comes from the three doubled rows. Comparing against it makes the test for nearly
    // coplanar points independent of the size of the figure.
    const double scale = (b - a).norm() * (c - a).norm() * (d - a).norm() * 8.0;
    // The negated comparison also rejects a NaN determinant.
    if (!(std::abs(det) > 1e-9 * scale) || scale == 0.0) return false;
    centre = m.partialPivLu().solve(rhs);
    radius = (a - centre).norm();
    return std::isfinite(radius);
}

// A point supports a sphere when it lies within the tolerance of the surface, on the side
// that faces the scanner origin.
bool supports(const Eigen::Vector3d& p, const Eigen::Vector3d& centre, double radius, double tol) {
    const Eigen::Vector3d out = p - centre;
    // The outward direction must oppose the ray from the origin, so the coordinates have to be
    // relative to the scanner. For centre (10,0,0) and radius 1, point (9,0,0) gives -9 and
    // counts, while (11,0,0) on the far side gives 11 and does not.
    return std::abs(out.norm() - radius) <= tol && out.dot(p) < 0.0;
}

// The residual is the signed distance from the surface, positive outside. The operator is a
// template because Ceres also calls it with its derivative-carrying number type.
struct SphereResidual {
    explicit SphereResidual(const Eigen::Vector3d& p) : p_(p) {}
    template <class T>
    bool operator()(const T* c, const T* r, T* residual) const {
        const T dx = T(p_.x()) - c[0], dy = T(p_.y()) - c[1], dz = T(p_.z()) - c[2];
        residual[0] = ceres::sqrt(dx * dx + dy * dy + dz * dz) - r[0];
        return true;
    }
    Eigen::Vector3d p_;
};

// Searches one cloud for spheres of one nominal radius. It keeps a reference to the cloud, which
// must outlive it and stay unchanged once the tree is indexed. The search methods are const, which
// lets the parallel loops share one Finder.
class Finder {
public:
    // The tolerance is 3 percent of the radius but at least 0.003: radius 0.05 gives 0.003 and
    // radius 0.2 gives 0.006.
    Finder(const Cloud& cloud, double r) : cloud_(cloud), r_(r), tol_(std::max(0.003, 0.03 * r)), tree_(3, cloud_, 10) {
        tree_.buildIndex();
    }

    std::vector<Candidate> run() const {
        const std::vector<std::size_t> seeds = seedPoints();
        // Sized in advance so that each task writes its own slot: no lock is needed, and the order
        // of results does not depend on scheduling.
        std::vector<Candidate> perSeed(seeds.size());
        Ux::Ambula::parallelFor(tbb::blocked_range<std::size_t>(0, seeds.size()),
                                [&](const tbb::blocked_range<std::size_t>& range) {
                                    for (std::size_t i = range.begin(); i != range.end(); ++i)
                                        perSeed[i] = ransacAt(seeds[i], i);
                                });
        // Neighbouring seeds often find the same sphere, so duplicates go before the costly
        // refinement.
        std::vector<Candidate> kept = suppress(perSeed);
        std::vector<Candidate> refined(kept.size());
        Ux::Ambula::parallelFor(std::size_t(0), kept.size(), [&](std::size_t i) { refined[i] = refine(kept[i]); });
        refined.erase(std::remove_if(refined.begin(), refined.end(), [](const Candidate& c) { return c.score == 0; }),
                      refined.end());
        // Refinement moves centres and changes scores, so two candidates may now coincide and are
        // compared again.
        return suppress(refined);
    }

    std::vector<std::size_t> inliersOf(const Candidate& c) const {
        std::vector<std::size_t> out;
        // The search reaches one tolerance beyond what supports() accepts, so rounding to float in
        // the tree does not lose points at the edge.
        for (const auto& n : neighbours(c.centre, c.radius + 2.0 * tol_))
            if (supports(point(n.first), c.centre, c.radius, tol_)) out.push_back(n.first);
        // The tree returns points in no useful order; sorting by index makes the result
        // reproducible.
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    Eigen::Vector3d point(std::size_t i) const { return cloud_.points[i].cast<double>(); }

    std::vector<std::pair<std::uint32_t, float>> neighbours(const Eigen::Vector3d& at, double radius) const {
        std::vector<std::pair<std::uint32_t, float>> found;
        const float q[3] = {float(at.x()), float(at.y()), float(at.z())};
        // With this metric nanoflann expects the squared radius. The last argument leaves the
        // matches unsorted, so callers that need an order sort them.
        tree_.radiusSearch(q, float(radius * radius), found, nanoflann::SearchParams(32, 0.0f, false));
        return found;
    }

    std::vector<std::size_t> seedPoints() const {
        struct Hash {
            std::size_t operator()(const Eigen::Vector3i& k) const {
                return std::size_t(k.x()) * 73856093u ^ std::size_t(k.y()) * 19349663u ^ std::size_t(k.z()) * 83492791u;
            }
        };
        std::unordered_map<Eigen::Vector3i, std::size_t, Hash> cells;
        std::vector<std::size_t> seeds;
        for (std::size_t i = 0; i < cloud_.points.size(); ++i) {
            // Cells are cubes with edge r_. floor keeps those on both sides of zero apart: -0.5
            // goes to cell -1, where truncation would merge it with cell 0.
            const Eigen::Vector3i key = (cloud_.points[i].cast<double>() / r_).array().floor().cast<int>();
            // emplace succeeds just for the first point of a cell, so an occupied cell yields one
            // seed.
            if (cells.emplace(key, i).second) seeds.push_back(i);
        }
        return seeds;
    }

    Candidate ransacAt(std::size_t seed, std::size_t seedIndex) const {
        Candidate best;
        best.seed = seedIndex;
        // Two points on a sphere are at most a diameter apart, so from a seed on the surface this
        // radius reaches the whole sphere.
        auto near = neighbours(point(seed), 2.0 * r_);
        if (near.size() < static_cast<std::size_t>(SphereFit::MIN_INLIERS)) return best;
        // The random picks below are positions in this list, so its order must be fixed for the
        // same picks to mean the same points.
        std::sort(near.begin(), near.end());
        if (isPlanar(near)) return best;
        // Hypotheses are scored on an even subsample of the neighbours; the best one on all.
        std::vector<std::uint32_t> sample;
        // Up to 511 neighbours the stride is 1 and all are scored. For 1000 it is 3, which leaves
        // 334 samples.
        const std::size_t stride = std::max<std::size_t>(1, near.size() / 256);
        for (std::size_t i = 0; i < near.size(); i += stride) sample.push_back(near[i].first);
        // The generator depends on the seed's position alone, so a result does not vary with the
        // thread that computes it.
        std::mt19937 random(static_cast<std::uint32_t>(0x5eed + 2654435761u * seedIndex));
        std::uniform_int_distribution<std::size_t> pick(0, near.size() - 1);
        for (int iteration = 0; iteration < 64; ++iteration) {
            const std::size_t a = pick(random), b = pick(random), c = pick(random), d = pick(random);
            // Four distinct points are needed. A repeated pick still uses up an iteration, so
            // fewer than 64 spheres may be tried.
            if (a == b || a == c || a == d || b == c || b == d || c == d) continue;
            Eigen::Vector3d centre;
            double radius;
            if (!sphereThrough(point(near[a].first), point(near[b].first), point(near[c].first), point(near[d].first),
                               centre, radius))
                continue;
            // Four noisy points give a rough radius, so 15 percent is allowed here and 5 percent
            // after refinement. For r_ = 0.1 that is 0.085 to 0.115 now and 0.095 to 0.105 later.
            if (std::abs(radius - r_) > 0.15 * r_) continue;
            int score = 0;
            for (std::uint32_t i : sample)
                if (supports(point(i), centre, radius, tol_)) ++score;
            if (score > best.score) {
                best.score = score;
                best.centre = centre;
                best.radius = radius;
            }
        }
        if (best.score == 0) return best;
        // The subsample score served to choose among spheres of this seed. It is replaced by a
        // full count because suppress() compares it with MIN_INLIERS and with seeds that used
        // another stride.
        best.score = 0;
        for (const auto& n : near)
            if (supports(point(n.first), best.centre, best.radius, tol_)) ++best.score;
        return best;
    }

    // A neighbourhood whose points lie within half the tolerance of one plane holds no sphere.
    bool isPlanar(const std::vector<std::pair<std::uint32_t, float>>& near) const {
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (const auto& n : near) mean += point(n.first);
        mean /= double(near.size());
        Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
        for (const auto& n : near) {
            const Eigen::Vector3d d = point(n.first) - mean;
            cov += d * d.transpose();
        }
        cov /= double(near.size());
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(cov);
        // Eigen returns the eigenvalues in ascending order, and the smallest is the variance
        // across the best plane. Its root is a root mean square distance, so single points may lie
        // farther out. max() absorbs a slightly negative value caused by rounding.
        return std::sqrt(std::max(0.0, solver.eigenvalues()(0))) < 0.5 * tol_;
    }

    // Keeps the strongest candidates greedily: one is dropped if its centre is within r_ of a
    // better one already kept.
    std::vector<Candidate> suppress(std::vector<Candidate> candidates) const {
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [](const Candidate& c) { return c.score < SphereFit::MIN_INLIERS; }),
                         candidates.end());
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            // The seed decides equal scores, because std::sort may otherwise leave ties in any
            // order.
            return a.score != b.score ? a.score > b.score : a.seed < b.seed;
        });
        std::vector<Candidate> kept;
        for (const Candidate& c : candidates) {
            bool far = true;
            // Separate solid spheres of this radius have centres about two radii apart, so a
            // distance of at most one radius means the same sphere.
            for (const Candidate& k : kept) far = far && (c.centre - k.centre).norm() > r_;
            if (far) kept.push_back(c);
        }
        return kept;
    }

    Candidate refine(Candidate c) const {
        // The second round selects inliers again around the improved sphere, gaining points that
        // the rough one missed and losing those that no longer fit.
        for (int round = 0; round < 2; ++round) {
            const std::vector<std::size_t> inliers = inliersOf(c);
            if (inliers.size() < static_cast<std::size_t>(SphereFit::MIN_INLIERS)) return Candidate{};
            // The solver changes these locals in place through the pointers given to the residual
            // blocks, so they must outlive the problem.
            double centre[3] = {c.centre.x(), c.centre.y(), c.centre.z()};
            double radius = c.radius;
            ceres::Problem problem;
            for (std::size_t i : inliers) {
                // The problem takes ownership of the cost and loss objects. The Cauchy loss
                // weakens the pull of points farther than about tol_ from the surface.
                problem.AddResidualBlock(
                    new ceres::AutoDiffCostFunction<SphereResidual, 1, 3, 1>(new SphereResidual(point(i))),
                    new ceres::CauchyLoss(tol_), centre, &radius);
            }
            ceres::Solver::Options options;
            options.linear_solver_type = ceres::DENSE_QR;
            options.max_num_iterations = 50;
            // refine() already runs inside a parallel loop, so the solver itself stays on one
            // thread.
            options.num_threads = 1;
            ceres::Solver::Summary summary;
            ceres::Solve(options, &problem, &summary);
            if (!summary.IsSolutionUsable()) return Candidate{};
            c.centre = Eigen::Vector3d(centre[0], centre[1], centre[2]);
            c.radius = radius;
        }
        // Written as a negation so that a NaN radius is rejected too.
        if (!(std::abs(c.radius - r_) <= 0.05 * r_)) return Candidate{};
        const std::vector<std::size_t> inliers = inliersOf(c);
        int inside = 0;
        // Counts points clearly inside the surface. A scanner sees the outside of a solid sphere,
        // so many such points mean that the fit runs through something else.
        for (const auto& n : neighbours(c.centre, c.radius - 3.0 * tol_)) {
            (void)n;
            ++inside;
        }
        // Interior points may reach a tenth of the inliers: with 100 inliers, 10 pass and 11
        // reject the candidate.
        if (inliers.size() < static_cast<std::size_t>(SphereFit::MIN_INLIERS) || inside * 10 > int(inliers.size()))
            return Candidate{};
        c.score = static_cast<int>(inliers.size());
        return c;
    }

    const Cloud& cloud_;
    double r_;
    double tol_;
    KdTree tree_;
};

// Inlier columns farther apart than this belong to different views of a sphere.
constexpr int VIEW_GAP = 8;

// Builds one Sphere from a candidate and the pixel range of one view, with a SphereFit child that
// holds the pixels as a region selection on the same scan data.
Kv_1_1::SmartPtr<Sphere> sphereObject(const Candidate& c, const Kv_1_1::SmartPtr<SelectionEntry>& selection,
                                      std::vector<Point2d>::const_iterator first,
                                      std::vector<Point2d>::const_iterator last) {
    const Kv_1_1::SmartPtr<Sphere> sphere = Kv_1_1::makeSmart<Sphere>();
    sphere->setCenter(c.centre);
    sphere->setRadius(c.radius);
    const Kv_1_1::SmartPtr<SphereFit> fit = Kv_1_1::makeSmart<SphereFit>();
    const auto region = Kv_1_1::makeSmart<RegionSelection>(selection->getScanDataInterf(), 0, 0, 0, 0);
    // Starts inverted so that the first pixel sets all four sides. Right and bottom are exclusive:
    // a single pixel (5, 7) gives 5, 7, 6, 8.
    Rect box{1 << 30, 1 << 30, -1, -1};
    for (auto it = first; it != last; ++it) {
        region->getPoint2dSet().push_back(*it);
        box.left = std::min(box.left, it->x);
        box.top = std::min(box.top, it->y);
        box.right = std::max(box.right, it->x + 1);
        box.bottom = std::max(box.bottom, it->y + 1);
    }
    // Puts the appended pixels in order, so that later lookups can use binary search.
    region->validate();
    region->setRect(box.left, box.top, box.right, box.bottom);
    fit->setSelection(region);
    sphere->addChild(fit, ModelObject::CHILD_FLAGS);
    return sphere;
}

}  // namespace

void FitSettings::setSetting(const Kv_1_1::String& key, const AttrValue& value) { settings_[key] = value; }

bool FitSettings::getSetting(const Kv_1_1::String& key, AttrValue& value) const {
    const auto it = settings_.find(key);
    if (it == settings_.end()) return false;
    // On a missing key the method returns before this line, so the caller's value stays untouched.
    value = it->second;
    return true;
}

const Kv_1_1::UxClass* SphereFit::Class() {
    static const Kv_1_1::UxClass record(L"Ux::SphereFit", ModelObject::Class());
    return &record;
}

std::vector<double> SphereFit::getDefaultRadius() {
    std::lock_guard<std::mutex> lock(radiusMutex());
    // The copy is made while the lock is still held, so the caller can use it freely afterwards.
    return defaultRadii();
}

void SphereFit::setDefaultRadius(const std::vector<double>& radii) {
    std::lock_guard<std::mutex> lock(radiusMutex());
    defaultRadii() = radii;
}

const Kv_1_1::UxClass* ContainerFit::Class() {
    static const Kv_1_1::UxClass record(L"Ux::ContainerFit", Container::Class());
    return &record;
}

// Throws on unusable input before anything is added to parent, so a refused call leaves the tree
// as it was. Finding no sphere is not an error and gives an empty container.
Kv_1_1::SmartPtr<Container> ContainerFit::createFitTo(int type, const FitSettings& settings, ModelObject* parent) {
    if (type != SPHERE_FIT) fitError(L"Only the sphere fit (type 3) is available.", __LINE__);
    const Kv_1_1::SmartPtr<SelectionEntry> selection = settings.getSelection();
    if (!selection || selection->getPointSet() == nullptr)
        fitError(L"The fit has no selection of scan points.", __LINE__);
    AttrValue value;
    if (!settings.getSetting(L"SphereRadii", value))
        fitError(L"The sphere fit needs the setting \"SphereRadii\".", __LINE__);
    // Gives null when the setting holds another type. The pointer refers into value, which
    // therefore has to live as long as radii is used.
    const std::vector<double>* radii = std::get_if<std::vector<double>>(&value);
    if (radii == nullptr || radii->empty()) fitError(L"\"SphereRadii\" must be a non-empty list of radii.", __LINE__);
    // The radius later divides coordinates and scales tolerances, so zero, negative, infinite and
    // NaN values are refused.
    for (double r : *radii)
        if (!std::isfinite(r) || !(r > 0.0))
            fitError(L"Every radius of \"SphereRadii\" must be finite and positive.", __LINE__);

    Cloud cloud;
    std::vector<Point2d> pixels;
    Collect collect;
    collect.cloud = &cloud;
    collect.pixels = &pixels;
    collect.setColRowInfoRequested(true);
    selection->visit(collect);

    const Kv_1_1::SmartPtr<Container> result = Kv_1_1::makeSmart<Container>();
    result->setType(SPHERE_FIT);
    if (cloud.points.size() >= static_cast<std::size_t>(SphereFit::MIN_INLIERS)) {
        // Radii are searched independently and may share points: with 0.100 and 0.102 listed, a
        // fitted radius of 0.101 lies within 5 percent of both and can be reported twice.
        for (double r : *radii) {
            const Finder finder(cloud, r);
            for (const Candidate& c : finder.run()) {
                // One sphere object per view of the sphere in the grid: a full turn sees a
                // sphere from two places (columns half a turn apart), split at column gaps.
                std::vector<Point2d> inlierPixels;
                for (std::size_t i : finder.inliersOf(c)) inlierPixels.push_back(pixels[i]);
                // The gap test compares neighbours, so the pixels must be in column order first.
                std::sort(inlierPixels.begin(), inlierPixels.end());
                std::size_t begin = 0;
                for (std::size_t k = 1; k <= inlierPixels.size(); ++k) {
                    // Columns 10, 12 and 30 split before 30, since 30 - 12 = 18 exceeds the gap.
                    // The extra pass with k equal to the size closes the last group.
                    if (k < inlierPixels.size() && inlierPixels[k].x - inlierPixels[k - 1].x <= VIEW_GAP) continue;
                    // A view with too few pixels is dropped, even if the sphere as a whole had
                    // enough.
                    if (k - begin >= static_cast<std::size_t>(SphereFit::MIN_INLIERS))
                        result->addChild(
                            sphereObject(c, selection, inlierPixels.begin() + begin, inlierPixels.begin() + k),
                            CHILD_FLAGS);
                    begin = k;
                }
            }
        }
    }
    // Added once complete, so the parent does not receive a half-filled container.
    if (parent != nullptr) parent->addChild(result, CHILD_FLAGS);
    return result;
}

}  // namespace Ux

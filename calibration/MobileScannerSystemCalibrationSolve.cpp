// The fine calibration's correspondence search and its solves. Errors name the class's
// source file, "MobileScannerSystemCalibration", like the rest of the class.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include <ceres/autodiff_cost_function.h>
#include <ceres/autodiff_manifold.h>
#include <ceres/covariance.h>
#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/solver.h>
#include <tbb/blocked_range.h>
#include <Eigen/Geometry>

#include "ambula/calibration/CalibrationOptionKeys.h"
#include "ambula/calibration/MobileScannerSystemCalibration.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/foundation/StatisticVal.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

constexpr const char* kSourceFile = "MobileScannerSystemCalibration.cpp";
constexpr const char* kOptimize = "Ux::Ambula::MobileScannerSystemCalibration::optimizeCorrespondences";
// The residual below which a pair counts as an inlier, both in the RANSAC and in the settling
// rounds; it is in the unit of the coordinates.
constexpr double kInlierDistance = 0.01;
// A budget and not a plain number of trials: a trial whose solve failed uses up two.
constexpr int kMaxAttempts = 10;

using Calibration = MobileScannerSystemCalibration;
using Line = Calibration::Line;
using Correspondence = Calibration::Correspondence;
using CostFunction = ceres::AutoDiffCostFunction<Calibration::SkewDistanceCostFunctor, 1, 3, 4, 1, 1>;

// Both ends count as inside. A NaN parameter, as exactly parallel lines produce, fails both
// comparisons, so such lines are never inside.
const std::function<bool(const double&, const Line&)> kInSegment = [](const double& t, const Line& line) {
    return line.tStart <= t && t <= line.tEnd;
};

// Central projection onto the plane x = 1 of a frame turned by R; empty for a point at or
// behind the line LIDAR's origin, which would project mirrored.
std::optional<Eigen::Vector2d> project(const Eigen::Quaterniond& R, const Eigen::Vector3d& p) {
    const Eigen::Vector3d q = R * p;
    // The negated form also turns away NaN. Example: q = (2, 1, -1) projects to (0.5, -0.5), while
    // q = (-2, -1, 1) would land on the same spot and is therefore refused.
    if (!(q.x() > 0.0)) return std::nullopt;
    return Eigen::Vector2d(q.y() / q.x(), q.z() / q.x());
}

// Zero for parallel vectors, which is how the crossing test below comes to divide by zero.
double cross(const Eigen::Vector2d& a, const Eigen::Vector2d& b) { return a.x() * b.y() - a.y() * b.x(); }

// The blocks of one estimate.
struct Blocks {
    // Plain arrays that the solver can change in place. They are copies, so a solve that yields
    // nothing usable leaves the OptimResult as it was. The quaternion is stored with w first,
    // unlike Eigen's own coefficient order, so it is filled and read back component by component.
    double translation[3];
    double rotation[4];  // w, x, y, z
    double offset;
    double scale;

    explicit Blocks(const Calibration::OptimResult& r)
        : translation{r.trafo.translation.x(), r.trafo.translation.y(), r.trafo.translation.z()},
          rotation{r.trafo.rotation.w(), r.trafo.rotation.x(), r.trafo.rotation.y(), r.trafo.rotation.z()},
          offset(r.rangeOffset), scale(r.rangeScale) {}

    double residual(const Correspondence& c) const {
        // Evaluates the same functor the solver minimises, so inlier tests and solves measure the
        // same distance.
        const Calibration::SkewDistanceCostFunctor functor(c.horizontalLine, c.verticalLine);
        double r = 0.0;
        functor(translation, rotation, &offset, &scale, &r);
        return r;
    }
};

}  // namespace

// --- functor ---

Calibration::SkewDistanceCostFunctor::SkewDistanceCostFunctor(const Line& horizontal, const Line& vertical)
    : horizontalLine(horizontal), verticalLine(vertical) {
    startPoint = horizontal.origin + horizontal.tStart * horizontal.direction;
    endPoint = horizontal.origin + horizontal.tEnd * horizontal.direction;
    // The unit beam towards each end point is computed once here. An end point at the origin has
    // no direction and keeps its zero vector, which avoids a division by zero.
    startBeam = startPoint.squaredNorm() > 0.0 ? Eigen::Vector3d(startPoint / startPoint.norm()) : startPoint;
    endBeam = endPoint.squaredNorm() > 0.0 ? Eigen::Vector3d(endPoint / endPoint.norm()) : endPoint;
}

// --- correspondence search ---

std::size_t Calibration::countCorrespondences(const CorrespondenceMap& map) {
    // Counts pairs over all horizontal lines; the size of the map alone is the number of
    // horizontal lines that have pairs.
    std::size_t n = 0;
    for (const auto& entry : map) n += entry.second.size();
    return n;
}

std::vector<const Correspondence*> Calibration::flattenCorrespondences(const CorrespondenceMap& map) {
    // The pointers lead into the map and stay valid only as long as it lives and its entries are
    // not removed. They come in order of horizontal key, then vertical key, so equal maps give
    // equal lists.
    std::vector<const Correspondence*> items;
    for (const auto& outer : map)
        for (const auto& inner : outer.second) items.push_back(&inner.second);
    return items;
}

Calibration::CorrespondenceMap Calibration::determineCorrespondences(
    const CorrespondenceMap& previous, const LineMap& horizontal, const LineMap& vertical, double maxDistance,
    const std::vector<TrafoT<double>>* corners, double timeTolerance, std::shared_ptr<IProgress> /*progress*/) {
    // Pairs each horizontal line with the vertical lines scanned at about the same time that cross
    // it closely enough. Without corners only the lines as given are tested; with corners, the
    // crossing must also hold for the horizontal line under every corner transform.
    std::vector<const std::pair<const long long, Line>*> lines;
    for (const auto& entry : horizontal) lines.push_back(&entry);
    // One slot per horizontal line, filled by its own task and merged in key order.
    std::vector<std::optional<std::map<long long, Correspondence>>> slots(lines.size());
    const double res = static_cast<double>(TimeConversion::timeResolution);
    // The tolerance in ticks, the unit of the line times.
    const double widen = timeTolerance * res;

    Ux::Ambula::parallelFor(
        tbb::blocked_range<std::size_t>(0, lines.size()), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i < r.end(); ++i) {
                const long long key = lines[i]->first;
                const Line& H = lines[i]->second;
                std::map<long long, Correspondence> inner;
                // Pairs from the previous search are taken over without being tested again; the
                // loop below adds to them.
                if (const auto p = previous.find(key); p != previous.end()) inner = p->second;

                const long long lo = static_cast<long long>(static_cast<double>(H.info.startTime) - widen);
                const long long hi = static_cast<long long>(static_cast<double>(H.info.endTime) + widen);
                auto first = vertical.lower_bound(lo);
                // Vertical lines are keyed by their middle time, so one whose middle lies before
                // lo may still reach into the window. The exact overlap is tested per line further
                // down.
                if (first != vertical.begin()) --first;  // the line just before; none before the first
                const auto last = vertical.upper_bound(hi);
                if (first == vertical.end() || first == last || first->first > hi) continue;

                // The horizontal line under every corner, projected once.
                struct Projected {
                    Line line;
                    std::optional<Eigen::Vector2d> start, span;
                };
                std::vector<Projected> projected;
                Eigen::Quaterniond R = Eigen::Quaterniond::Identity();
                if (corners != nullptr) {
                    // Turns the view so that the middle of the horizontal line, seen from the
                    // origin, lies on the x axis. A middle at (0, 3, 0) is turned onto (1, 0, 0)
                    // and projects to (0, 0), so the line sits around the centre of the projection
                    // plane and away from its edge.
                    Eigen::Vector3d m = H.pointAt((H.tStart + H.tEnd) / 2.0);
                    if (m.norm() > 0.0) m.normalize();
                    R = Eigen::Quaterniond::FromTwoVectors(m, Eigen::Vector3d::UnitX());
                    for (const TrafoT<double>& T : *corners) {
                        Projected p;
                        p.line = T * H;
                        p.start = project(R, p.line.start());
                        const std::optional<Eigen::Vector2d> end = project(R, p.line.end());
                        // The span stays empty if either end cannot be projected. Such a corner
                        // later rejects the candidate instead of being skipped.
                        if (p.start && end) p.span = *end - *p.start;
                        projected.push_back(std::move(p));
                    }
                }

                for (auto it = first; it != last; ++it) {
                    const Line& V = it->second;
                    if (inner.count(it->first) != 0) continue;
                    // The keys gave only a rough choice, so the two intervals are compared here.
                    // In ticks, with H from 100 to 200 and a tolerance of 10, a V from 205 to 260
                    // overlaps, since 195 <= 200; one starting at 215 does not, since 205 > 200.
                    if (!(static_cast<long long>(static_cast<double>(V.info.startTime) - widen) <= H.info.endTime &&
                          static_cast<long long>(static_cast<double>(V.info.endTime) + widen) >= H.info.startTime))
                        continue;
                    bool inside = false;
                    const double d0 = skewDistance(H, V, &kInSegment, &inside, nullptr);
                    // The inside test has to stand beside the distance test: for parallel lines d0
                    // is NaN, which no comparison with maxDistance would reject, but inside is
                    // then false.
                    if (!inside || d0 > maxDistance) continue;
                    double best = d0;
                    if (corners != nullptr) {
                        const std::optional<Eigen::Vector2d> v1 = project(R, V.start());
                        const std::optional<Eigen::Vector2d> v2 = project(R, V.end());
                        bool crossing = v1.has_value() && v2.has_value();
                        // A single corner without a crossing is enough to reject the pair, so the
                        // loop ends at the first one.
                        for (std::size_t k = 0; k < projected.size() && crossing; ++k) {
                            const Projected& p = projected[k];
                            if (!p.span) {
                                crossing = false;
                                break;
                            }
                            const Eigen::Vector2d W = *v2 - *v1;
                            // Solves v1 + u * W = start + s * span for the crossing of the two
                            // projected segments. Example: start (-1, 0), span (2, 0), v1 (0, -1)
                            // and v2 (0, 1) give W = (0, 2) and c = 4, and both u and s become 2 /
                            // 4 = 0.5.
                            const double c = cross(*p.span, W);
                            const double u = cross(*v1 - *p.start, *p.span) / c;
                            const double s = cross(*v1 - *p.start, W) / c;
                            // Both parameters must lie in [0, 1]. Parallel projections give c = 0
                            // and with it NaN or infinite values, and the negated condition
                            // rejects those too.
                            if (!(u >= 0.0 && u <= 1.0 && s >= 0.0 && s <= 1.0)) {
                                crossing = false;
                                break;
                            }
                            bool in = false;
                            const double dk = skewDistance(p.line, V, &kInSegment, &in, nullptr);
                            // A corner may lower the best distance only if the closest points lie
                            // within both segments. The crossing in projection does not guarantee
                            // that.
                            if (in) best = std::min(best, dk);
                        }
                        if (!crossing) continue;
                    }
                    // best starts at d0, which has passed maxDistance, and can only fall, so this
                    // limit takes effect just when maxDistance is above 1.
                    if (best > 1.0) continue;
                    // The lines are copied as they were passed in, so a pair holds the vertical
                    // line as the caller moved it.
                    inner[it->first] = Correspondence{H, V};
                }
                // A line without pairs leaves its slot empty and gets no entry in the result, so
                // the size of the map counts only lines that have pairs.
                if (!inner.empty()) slots[i] = std::move(inner);
            }
        });

    CorrespondenceMap result;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (slots[i]) result.emplace(lines[i]->first, std::move(*slots[i]));
    return result;
}

// --- single solve ---

double Calibration::optimizeCorrespondences(const std::set<const Correspondence*>& S, bool fixScale, bool fixOffset,
                                            const double* tukeyScale, OptimResult& result) const {
    // Returns the final cost, or -1 if there is nothing to solve, the solution is unusable or the
    // covariance cannot be computed. A cost is never negative, so callers test the sign.
    if (S.empty()) return -1.0;
    Blocks b(result);
    // The presence of a loss scale also picks the starting point: with one, the solve continues
    // from the given result; without one, it starts from the identity. Offset and scale are taken
    // from the result in both cases.
    if (tukeyScale == nullptr) {
        b.rotation[0] = 1.0;
        b.rotation[1] = b.rotation[2] = b.rotation[3] = 0.0;
        b.translation[0] = b.translation[1] = b.translation[2] = 0.0;
    }
    // The cost functions are owned here and declared ahead of the problem, so they outlive it. The
    // drop loop below still uses them through its own map, and removing a block must not delete
    // them.
    std::vector<std::shared_ptr<CostFunction>> costs;
    costs.reserve(S.size());
    for (const Correspondence* c : S)
        costs.push_back(
            std::make_shared<CostFunction>(new SkewDistanceCostFunctor(c->horizontalLine, c->verticalLine)));
    std::unique_ptr<ceres::LossFunction> loss;
    // Without a loss each residual counts by its square. With the Tukey loss, a residual beyond
    // the scale adds a constant and no longer pulls on the solution.
    if (tukeyScale != nullptr) loss = std::make_unique<ceres::TukeyLoss>(*tukeyScale);

    {
        ceres::Problem::Options options;
        options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        options.manifold_ownership = ceres::TAKE_OWNERSHIP;
        ceres::Problem problem(options);
        // Links each block to its cost function, so that a single pair can be evaluated and
        // removed after a failed solve.
        std::map<ceres::ResidualBlockId, CostFunction*> blocks;
        for (const auto& cost : costs)
            blocks[problem.AddResidualBlock(cost.get(), loss.get(), b.translation, b.rotation, &b.offset, &b.scale)] =
                cost.get();
        // z never changes; the rotation turns about z only.
        problem.SetManifold(b.translation, new ceres::SubsetManifold(3, {2}));
        problem.SetManifold(b.rotation, new ceres::AutoDiffManifold<ZRot, 4, 1>());
        // A constant block keeps its value and still enters the residuals; the solver just does
        // not change it.
        if (fixScale) problem.SetParameterBlockConstant(&b.scale);
        if (fixOffset) problem.SetParameterBlockConstant(&b.offset);

        ceres::Solver::Options solverOptions;
        solverOptions.linear_solver_type = ceres::DENSE_QR;
        solverOptions.num_threads = 8;
        solverOptions.logging_type = ceres::SILENT;
        solverOptions.minimizer_progress_to_stdout = false;
        ceres::Solver::Summary summary;
        ceres::Solve(solverOptions, &problem, &summary);

        // After a failed solve, drop the blocks that cannot be evaluated (or whose residual is
        // exactly 0, where the derivative of the distance is undefined) and solve again.
        const std::size_t added = blocks.size();
        std::size_t dropped = 0;
        while (summary.termination_type == ceres::FAILURE) {
            std::size_t droppedNow = 0;
            for (auto it = blocks.begin(); it != blocks.end();) {
                const double* parameters[4] = {b.translation, b.rotation, &b.offset, &b.scale};
                double residual = -1.0;
                // Evaluates the pair alone, at the values now in the blocks and without the loss.
                const bool ok = it->second->Evaluate(parameters, &residual, nullptr);
                // The rounding drops residuals below 5e-9: 4e-9 gives 0.4 and rounds to 0, 1e-8
                // gives 1 and stays. A NaN is caught by the comparison before llround is reached.
                if (!ok || !(residual >= 0.0) || std::llround(residual * 1e8) == 0) {
                    problem.RemoveResidualBlock(it->first);
                    it = blocks.erase(it);
                    ++dropped;
                    ++droppedNow;
                } else {
                    ++it;
                }
            }
            // Gives up when more than half of the pairs are gone, fewer than 8 remain, or nothing
            // was dropped, since the same problem would then just be solved again. Of 40 pairs, 20
            // dropped still allows another solve; 21 does not.
            if (static_cast<double>(dropped) / static_cast<double>(added) > 0.5 || added - dropped < 8 ||
                droppedNow == 0)
                break;
            ceres::Solve(solverOptions, &problem, &summary);
        }
        // Up to here result is unchanged, so the caller keeps its earlier estimate.
        if (!summary.IsSolutionUsable()) return -1.0;

        result.trafo.translation = Eigen::Vector3d(b.translation[0], b.translation[1], b.translation[2]);
        result.rangeOffset = b.offset;
        result.rangeScale = b.scale;
        result.residuals.clear();
        // Computed for every pair of S, including those dropped above, so a residual may be NaN;
        // quantile90 skips such values.
        for (const Correspondence* c : S) result.residuals[c] = b.residual(*c);

        ceres::Covariance::Options covarianceOptions;
        covarianceOptions.algorithm_type = ceres::SPARSE_QR;
        covarianceOptions.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
        covarianceOptions.min_reciprocal_condition_number = 1e-14;
        // A null space rank of 0 demands a Jacobian of full rank. Pairs that do not determine all
        // free parameters make the computation fail.
        covarianceOptions.null_space_rank = 0;
        covarianceOptions.num_threads = 1;
        covarianceOptions.apply_loss_function = true;
        ceres::Covariance covariance(covarianceOptions);
        const std::vector<std::pair<const double*, const double*>> pairs = {
            {b.translation, b.translation}, {b.rotation, b.rotation}, {b.translation, b.rotation}};
        const bool computed = covariance.Compute(pairs, &problem);

        result.trafo.rotation = Eigen::Quaterniond(b.rotation[0], b.rotation[1], b.rotation[2], b.rotation[3]);
        // By now the transform, range values and residuals in result are already those of this
        // solve; on this path only the deviations are left out.
        if (!computed) return -1.0;

        // Deviations: the covariance scaled by the residual variance 2 * final cost / k.
        double ctt[9], cqq[16];
        covariance.GetCovarianceBlock(b.translation, b.translation, ctt);
        covariance.GetCovarianceBlock(b.rotation, b.rotation, cqq);
        const int k = summary.num_residuals_reduced - summary.num_effective_parameters;
        // The solver's cost is half the sum of the squared residuals (after the loss), hence the
        // factor 2.
        const double f = 2.0 * summary.final_cost / static_cast<double>(k);
        // The blocks are row-major over the full parameter size, so the diagonal of the 3 x 3
        // block sits at 0, 4 and 8. The entry for z is zero because z is held fixed.
        for (int i = 0; i < 3; ++i) result.translationStdDev[i] = std::sqrt(ctt[4 * i] * f);
        // The vector part of the quaternion's deviations (x, y, z: block entries 1 to 3).
        const double s[3] = {std::sqrt(cqq[5] * f), std::sqrt(cqq[10] * f), std::sqrt(cqq[15] * f)};
        for (int i = 0; i < 3; ++i) {
            const double sj = s[(i + 1) % 3], sk = s[(i + 2) % 3];
            // For a unit quaternion 1 - 2 * (y² + z²) is the cosine of the angle by which the x
            // axis tilts, and likewise for the other axes, so entry i is the tilt of axis i.
            // Example: deviations of 0, 0 and 0.01 give acos(0.9998), about 0.02 rad, for x and y
            // and 0 for z.
            result.rotationStdDev[i] = std::acos(1.0 - 2.0 * (sj * sj + sk * sk));
        }
        return summary.final_cost;
    }
}

// --- RANSAC ---

Calibration::OptimResult Calibration::optimizeCorrespondences(const CorrespondenceMap& map, bool fixScale,
                                                              bool fixOffset, std::shared_ptr<IProgress> progress,
                                                              std::shared_ptr<Ux::ICancelInfo> cancel) const {
    // Ten pairs per unit of the count: 40 with scale and offset fixed, 50 with one of them free,
    // 60 with both.
    const std::size_t m = 10 * (4 + (fixScale ? 0 : 1) + (fixOffset ? 0 : 1));
    if (countCorrespondences(map) < m)
        throwInternalError("Not enough correspondences provided.", kOptimize, kSourceFile, __LINE__);
    const std::vector<const Correspondence*> items = flattenCorrespondences(map);
    // Seeded from the number of pairs, so equal input draws the same samples on every run.
    std::mt19937 generator(static_cast<std::uint32_t>(items.size()));
    int attempts = 0;
    std::vector<OptimResult> trials;
    for (;;) {
        // The set swallows repeated draws. The check above guarantees at least m different pairs,
        // without which this loop would not end.
        std::set<const Correspondence*> sample;
        while (sample.size() < m) sample.insert(items[generator() % items.size()]);
        OptimResult r;
        checkCancel(cancel, __PRETTY_FUNCTION__, kSourceFile, __LINE__);
        r.cost = optimizeCorrespondences(sample, fixScale, fixOffset, nullptr, r);
        std::size_t accepted = 0;
        // Takes all pairs near the estimate as inliers, solves over them and repeats as long as
        // their number grows. The number is bounded by the pairs, so the loop ends; a failed solve
        // ends it as well, through its negative cost.
        while (r.cost >= 0.0) {
            checkCancel(cancel, __PRETTY_FUNCTION__, kSourceFile, __LINE__);
            r.inliers.clear();
            const Blocks b(r);
            for (const Correspondence* c : items)
                if (b.residual(*c) < kInlierDistance) r.inliers.insert(c);  // NaN is no inlier
            if (r.inliers.size() <= accepted) break;
            accepted = r.inliers.size();
            // The solve writes into r, so it is given a copy of the set that is independent of r.
            const std::set<const Correspondence*> inliers = r.inliers;
            r.cost = optimizeCorrespondences(inliers, fixScale, fixOffset, nullptr, r);
        }
        const bool failed = r.cost < 0.0;
        trials.push_back(r);
        // The share is taken of the horizontal lines in the map, not of the pairs: with 100 lines
        // and 150 pairs, 51 inliers are enough.
        if (static_cast<double>(accepted) / static_cast<double>(map.size()) > 0.5) {
            if (attempts + (failed ? 1 : 0) >= kMaxAttempts)
                throwInternalError("Did not find a solution.", kOptimize, kSourceFile, __LINE__);
            const OptimResult* best = &trials.front();
            // Chooses among all trials so far, not just the one that met the limit. With equal
            // numbers of inliers the later trial wins.
            for (const OptimResult& t : trials)
                if (t.inliers.size() >= best->inliers.size()) best = &t;
            return *best;
        }
        // Ten trials that work but stay below the share use up the budget, and so do five that
        // fail.
        attempts += 1 + (failed ? 1 : 0);
        if (progress) progress->addProgress(0.1);
        if (attempts >= kMaxAttempts) throwInternalError("Did not find a solution.", kOptimize, kSourceFile, __LINE__);
    }
}

}  // namespace Ux::Ambula

// --- run ---

namespace Ux::Ambula {

// The value below which 90 % of the residuals lie, read from a histogram with bins of 1e-4.
// calibrate uses it as the distance limit of its next search.
double MobileScannerSystemCalibration::quantile90(const std::map<const Correspondence*, double>& residuals) {
    StatisticValLimitsSetRounded<double> statistic(0.0, 0.0, 0.0, 0.0, 1e-4);
    for (const auto& entry : residuals)
        if (std::isfinite(entry.second)) statistic.add(entry.second);  // a NaN has no bin
    // Without any finite residual the result is 0, not a division by zero.
    if (statistic.count == 0) return 0.0;
    const double n = static_cast<double>(statistic.count);
    std::int64_t cumulative = 0;
    for (const auto& [bin, count] : statistic.histogram) {
        cumulative += count;
        const double share = static_cast<double>(cumulative) / n;
        if (share >= 0.9)
            return (static_cast<double>(bin) + 1.0 - (share - 0.9) * n / static_cast<double>(count)) * 1e-4;
    }
    return static_cast<double>(statistic.histogram.rbegin()->first + 1) * 1e-4;
}

MobileScannerSystemCalibration::RunOutcome MobileScannerSystemCalibration::calibrate(
    const Settings& settings, std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel) const {
    // Halving and adding non-finite settings would carry them into every corner transform, so they
    // are refused before the first search.
    for (const TrafoEulerAndTrans* p : {&settings.start, &settings.range})
        if (!p->translation.allFinite() || !p->eulerAngles.allFinite())
            throwInternalError("The calibration settings must be finite.",
                               "Ux::Ambula::MobileScannerSystemCalibration::run", kSourceFile, __LINE__);
    const TrafoT<double> t0 = getTrafo(settings.start.translation, settings.start.eulerAngles);
    LineMap moved;
    // The lines are moved into the start pose once and keep their time keys, so the searches below
    // estimate only the correction on top of the start.
    for (const auto& [key, line] : verticalLines) moved.emplace(key, t0 * line);
    const double maxFinal = readOption(Options::SystemCalibration_MaximumFinalDistance);

    // The whole run's progress: 3 % per iteration of search and RANSAC (an iteration's share is
    // completed when it ends; beyond 33 iterations the sink stays at 100), the rest shared by
    // the final pass and the settling rounds, and 100 when the run ends.
    const auto whole = std::make_shared<PartialProgress>(std::move(progress), 1.0);
    RunOutcome outcome;
    // An empty map stands in for the search before the first, so back() is valid and the first
    // previous count is 0.
    outcome.maps.push_back(std::make_unique<CorrespondenceMap>());
    OptimResult& estimate = outcome.estimate;
    TrafoEulerAndTrans centre, range = settings.range;
    bool last = false;
    for (int iteration = 0;; ++iteration) {
        const auto pIteration = std::make_shared<PartialProgress>(whole, 0.03);
        const auto pSearch = std::make_shared<PartialProgress>(pIteration, 0.7);
        const auto pOptimize = std::make_shared<PartialProgress>(pIteration, 0.3);
        // The reference survives the push_back below because the vector holds pointers and the
        // maps themselves do not move. The estimate's inliers and residuals also point into these
        // maps, which is why all of them are kept in the outcome.
        const CorrespondenceMap& current = *outcome.maps.back();
        const std::size_t previousCount = countCorrespondences(current);
        CorrespondenceMap next;
        if (iteration == 0) {
            const std::vector<TrafoT<double>> corners = getMinMaxTrafos(TrafoEulerAndTrans{}, range);
            const double d0 = readOption(Options::SystemCalibrationMaximmumInitialCorrrespondenceDistance);
            next = determineCorrespondences({}, horizontalLines, moved, d0, &corners, timeTolerance, pSearch);
        } else {
            // The box around the estimate halves with each further iteration: 0.4 becomes 0.2,
            // then 0.1. A smaller box means less movement between corners, so more pairs cross
            // under all of them.
            range.translation /= 2.0;
            range.eulerAngles /= 2.0;
            const double q90 = quantile90(estimate.residuals);
            centre.translation = estimate.trafo.translation;
            // Normalised first, so that the matrix is a pure rotation. The axis order must be the
            // one getTrafo multiplies in, or the corners would lie around another pose.
            centre.eulerAngles = estimate.trafo.rotation.normalized().toRotationMatrix().eulerAngles(0, 1, 2);
            if (last) {
                // The last search drops the corner test and widens the distance instead. With a
                // final distance of 0.01 and a quantile of 0.015 the limit is 0.03.
                next = determineCorrespondences(current, horizontalLines, moved, 2.0 * std::max(maxFinal, q90), nullptr,
                                                timeTolerance, pSearch);
            } else {
                const std::vector<TrafoT<double>> corners = getMinMaxTrafos(centre, range);
                next = determineCorrespondences(current, horizontalLines, moved, q90, &corners, timeTolerance, pSearch);
            }
        }
        outcome.maps.push_back(std::make_unique<CorrespondenceMap>(std::move(next)));
        const CorrespondenceMap& map = *outcome.maps.back();
        outcome.iterations = iteration + 1;
        if (last) {
            // The final pass: a robust solve from the estimate over every pair.
            const std::vector<const Correspondence*> items = flattenCorrespondences(map);
            const std::set<const Correspondence*> all(items.begin(), items.end());
            OptimResult refined = estimate;
            // Scale and offset stay fixed. The final distance serves as the loss scale, and
            // passing one makes the solve start from the estimate copied above.
            refined.cost = optimizeCorrespondences(all, true, true, &maxFinal, refined);
            refined.inliers.clear();
            for (const auto& [c, residual] : refined.residuals)
                if (estimate.cost > residual) refined.inliers.insert(c);
            // The refined solve replaces the RANSAC's estimate only if it gains inliers; with an
            // equal number the earlier one stays.
            if (refined.inliers.size() > estimate.inliers.size()) estimate = refined;
            const double remaining = 100.0 - whole->progress();
            whole->addProgress(0.2 * remaining);
            // The factor turns the settling rounds' 0 to 100 into the remaining 80 %: with 40
            // left, 8 were added above and a share of 0.32 covers the other 32.
            settle(t0, maxFinal, outcome, std::make_shared<PartialProgress>(whole, 0.008 * remaining), cancel);
            whole->setProgress(100.0);
            return outcome;
        }
        // With both range values fixed this needs at least 40 pairs and throws otherwise, which
        // ends the whole calibration.
        estimate = optimizeCorrespondences(map, true, true, pOptimize, cancel);
        ++outcome.ransacRuns;
        pIteration->setProgress(100.0);
        // Each search starts from the pairs before it, so an equal count means it found nothing
        // new. One more pass then follows, with the wider search and the robust solve.
        if (countCorrespondences(map) == previousCount) last = true;
    }
}

// The searches above measure pair distances under the start and keep every pair once found,
// so the pairs the final pass solves over, and with them the result, depend on where the run
// started. Settling removes that: each round pairs the lines afresh under the current
// estimate (lines moved by estimate x start, pairs within twice the final distance, no
// corner box) and solves them with a robust loss, from the estimate. It ends
// when a round keeps the same inlier pairs (residual below the RANSAC's inlier distance) as
// the one before, so the estimate is a fixed point of search and solve that any start near
// enough to it reaches.
void MobileScannerSystemCalibration::settle(const TrafoT<double>& start, double maxFinal, RunOutcome& outcome,
                                            std::shared_ptr<IProgress> progress,
                                            std::shared_ptr<Ux::ICancelInfo> cancel) const {
    constexpr int kMaxRounds = 10;
    const std::size_t minPairs = 40;  // the RANSAC's sample size: fewer pairs leave it unsettled
    // Settled pairs agree to about a millimetre (the line fits' noise); a Tukey loss of 0.2 x
    // the final distance (2 mm by default) keeps pairs that are off by millimetres (lines
    // across an edge, a panel in front of its wall) out of the estimate, where the final
    // pass's loss of the whole distance still gave them weight.
    const double loss = 0.2 * maxFinal;
    // Written so that a NaN cost is turned away along with a negative one; the estimate then stays
    // as it is.
    if (!(outcome.estimate.cost >= 0.0)) return;
    std::set<std::pair<long long, long long>> previousInliers;
    for (int round = 0; round < kMaxRounds; ++round) {
        checkCancel(cancel, __PRETTY_FUNCTION__, kSourceFile, __LINE__);
        if (round > 0 && progress) progress->addProgress(100.0 / kMaxRounds);
        // The correction found so far is applied on top of the start, so the lines are measured
        // where the current estimate puts them.
        const TrafoT<double> current = outcome.estimate.trafo * start;
        LineMap moved;
        for (const auto& [key, line] : verticalLines) moved.emplace(key, current * line);
        auto map = std::make_unique<CorrespondenceMap>(
            determineCorrespondences({}, horizontalLines, moved, 2.0 * maxFinal, nullptr, timeTolerance, nullptr));
        // Too few pairs end the settling without an error, and the estimate of the round before
        // remains. A failed solve below ends it in the same way.
        if (countCorrespondences(*map) < minPairs) return;
        const std::vector<const Correspondence*> items = flattenCorrespondences(*map);
        const std::set<const Correspondence*> all(items.begin(), items.end());
        OptimResult step;  // identity: the pairs are already moved by the estimate
        step.cost = optimizeCorrespondences(all, true, true, &loss, step);
        if (step.cost < 0.0) return;
        // Rounds are compared by keys because each one builds a new map, so the addresses of the
        // pairs differ even when the pairs are the same.
        std::set<std::pair<long long, long long>> inliers;  // (horizontal, vertical) keys
        for (const auto& [h, pairs] : *map)
            for (const auto& [v, c] : pairs)
                if (const auto r = step.residuals.find(&c); r != step.residuals.end() && r->second < kInlierDistance) {
                    step.inliers.insert(&c);
                    inliers.emplace(h, v);
                }
        // The step was solved on lines already moved by the estimate, so it acts after it and
        // stands on the left. Swapping the factors would apply the step in the wrong frame.
        step.trafo = step.trafo * outcome.estimate.trafo;
        outcome.estimate = std::move(step);
        // The estimate now points at pairs of this map, so the outcome has to take ownership of
        // it.
        outcome.maps.push_back(std::move(map));
        outcome.settlingRounds = round + 1;
        // In the first round the previous set is empty, so at least two rounds are needed before a
        // set with inliers can repeat.
        if (inliers == previousInliers) return;
        previousInliers = std::move(inliers);
    }
}

void MobileScannerSystemCalibration::run(const Settings& settings, TrafoT<double>& result,
                                         std::size_t& numCorrespondences, double& cost,
                                         std::shared_ptr<IProgress> progress,
                                         std::shared_ptr<Ux::ICancelInfo> cancel) const {
    const RunOutcome outcome = calibrate(settings, std::move(progress), std::move(cancel));
    const TrafoT<double> t0 = getTrafo(settings.start.translation, settings.start.eulerAngles);
    // The calibration yields a correction relative to the start; the start is applied first and
    // the correction second to give the full transform.
    result = outcome.estimate.trafo * t0;
    // Only the number leaves this method: the inlier pointers lead into maps owned by outcome,
    // which are destroyed on return.
    numCorrespondences = outcome.estimate.inliers.size();
    cost = outcome.estimate.cost;
}

}  // namespace Ux::Ambula

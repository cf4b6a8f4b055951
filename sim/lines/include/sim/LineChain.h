#pragma once
// The line-correspondence chain on a synthetic recording, driven as a host drives it: the
// lines of every scan are detected (the scanner's columns, and the line-LIDAR profiles the
// scan's own point accessor reads), the correspondences are built from the scenario's start
// trajectory, written to a byte stream and rebuilt from it over the scans put into the
// workspace, and the rebuilt object's terms and undefined-direction terms are added to the
// scenario's problem. Tests, benchmarks and the example share it.
//
// The truth only scores here: the share of scanner lines that lie on one surface.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ambula/bundler/BundlerVariables.h"
#include "ambula/bundler/BundlingProblem.h"
#include "ambula/lines/LineCorrespondences.h"
#include "core/CancelInfo.h"
#include "core/Progress.h"
#include "sim/BundleScenario.h"
#include "sim/Recording.h"

namespace sim {

// A progress display with a label; may return null.
using LineChainProgress = std::function<std::shared_ptr<IProgress>(const char* label)>;

struct LineChainConfig {
    BundlingMode mode = BundlingMode::Standard;
    double scannerWeight = 300.0;  // QuiboWeight: about 1 / (3 mm)
    // HokuyoWeight: about 1 / (14 mm), a little lighter than the sensor's 1 cm range noise. The
    // line-LIDAR terms carry no robust loss; at 100, on the corridor loop at 0.1 s nodes, the
    // solve's first full steps threw the stretch before the last stop (where the lines leave the
    // corridor's axis undefined) 0.15 m along the axis, and the solve did not come back.
    double lineLidarWeight = 70.0;
    // The line-LIDAR line-to-target test (DistEndPtsPlane, DistAcc): each base line within
    // 0.2 m of the target's plane, and their mean distance under DistAcc / 2 = 1.5 cm (under
    // 5 DistAcc = 15 cm for a line overlapping the target widely). The start trajectory drifts by up
    // to 0.3 m over a corridor lap, and a target's plane is fitted to lines of many other
    // times: with the parameter object's 0.1 m and 1 cm, five in six line-LIDAR lines of the
    // lap met no target, among them every line on the walls across the corridors, which alone
    // tie the stops at the lap's ends along the corridors' axes.
    double lineLidarPlaneDistance = 0.2;
    double lineLidarDistanceAccuracy = 0.03;
    // Write the correspondences and carry on with the object rebuilt from the bytes
    // (standard mode only: the Z-translation variant has no stream constructor).
    bool streamRoundTrip = true;
    // minUncertainty, windowThreshold, filterTimeConstant (s), weightFactor. Every node time of
    // a stretch whose direction stays undefined adds its own plane and three terms of five
    // points over the same window, so with k such times (20 to 60 at 0.1 s nodes) the window's
    // displacement is held by 15 k residuals at once. The terms hold the start trajectory's own
    // displacement, which is off by about 1 % of the distance travelled, so heavier terms keep
    // the start's drift along a corridor's axis: weight 1 (1 m per residual).
    Ux::Ambula::UndefinedDirectionsConstraints::Param undefinedDirections{0.5, 0.5, 1.0, 1.0};
};

struct LineChainFigures {
    std::size_t scans = 0;
    std::size_t scannerLines = 0;
    std::size_t scannerLinesOnOneSurface = 0;  // at least 90 % of the pixels on one surface
    std::size_t lineLidarLines = 0;
    std::size_t lines = 0;  // lines of the correspondence object
    std::size_t targets = 0;
    std::size_t subTargets = 0;
    std::size_t subTargetsWithTerms = 0;
    std::size_t linesInTerms = 0;
    std::size_t lineTerms = 0;
    std::size_t undefinedDirectionTerms = 0;
    std::size_t streamBytes = 0;
    double detectionSeconds = 0.0;
    double correspondenceSeconds = 0.0;
    double streamSeconds = 0.0;  // write and rebuild
    double termSeconds = 0.0;    // line terms and undefined-direction terms
    double linePartSeconds() const { return detectionSeconds + correspondenceSeconds + streamSeconds + termSeconds; }
    double scannerPurity() const {
        return scannerLines ? static_cast<double>(scannerLinesOnOneSurface) / static_cast<double>(scannerLines) : 0.0;
    }
};

// One sub-target for drawing: the corners of its cell (world), in order around it, and its
// target's normal.
struct SubTargetOutline {
    int subTargetId = 0;
    int targetId = 0;
    Eigen::Vector3d targetNormal = Eigen::Vector3d::UnitZ();
    std::vector<Eigen::Vector3d> points;
};

// The bundle scenario of a line run: the adjustment with its motion terms
// (BundleScenarioConfig::withMotionTerms) at the given node spacing, and without the
// scenario's own plane, sphere and line-LIDAR terms, for which the line correspondences stand.
BundleScenarioConfig lineTermsOnly(double nodeInterval = 0.1);

// The detections of every scan of a recording, both devices, with their counts and purity.
Ux::Ambula::LineCorrespondencesBase::Detections detectRecordingLines(const Recording& recording,
                                                                     LineChainFigures* figures = nullptr);

// The standard parameter object of a mode with the two weights and the two line-LIDAR limits set.
Kv_1_1::SmartPtr<const Ux::Ambula::LineCorrespondences_SpatialLinesCorrespCreationBaseParameters>
lineCorrespondenceParams(const LineChainConfig& config);

// The bytes writeTo stores; throws std::runtime_error when writing fails.
std::string writeLineCorrespondences(const Ux::Ambula::LineCorrespondencesBase& object);
// A standard object rebuilt from those bytes over the recording's scans, which are put into
// the workspace for the read. The recording must outlive the object.
std::unique_ptr<Ux::Ambula::LineCorrespondencesBase> readLineCorrespondences(const std::string& bytes,
                                                                             Recording& recording,
                                                                             const LineChainConfig& config);

class LineChain {
public:
    // Runs the chain up to the terms, which it adds to scenario.problem(). A cancel that
    // fires during the correspondences throws Ux::CancelException before the problem is
    // touched. `recording` must be the scenario's and outlive the chain.
    LineChain(Recording& recording, BundleScenario& scenario, const LineChainConfig& config,
              const LineChainProgress& progress = {}, std::shared_ptr<Ux::ICancelInfo> cancel = nullptr);

    // The object the terms were made from (the rebuilt one after a stream round trip).
    const Ux::Ambula::LineCorrespondencesBase& correspondences() const { return *used_; }
    // The object computed from the detections.
    const Ux::Ambula::LineCorrespondencesBase& computed() const { return *computed_; }
    const std::string& stream() const { return stream_; }
    const LineChainFigures& figures() const { return figures_; }
    const std::map<int, std::map<int, Ux::Ambula::LineCorrespondencesBase::CostTerm>>& terms() const { return terms_; }
    std::vector<SubTargetOutline> subTargetOutlines() const;

private:
    Ux::Ambula::LineCorrespondencesBase::Detections detections_;
    std::unique_ptr<Ux::Ambula::LineCorrespondencesBase> computed_;
    std::unique_ptr<Ux::Ambula::LineCorrespondencesBase> rebuilt_;
    const Ux::Ambula::LineCorrespondencesBase* used_ = nullptr;
    std::string stream_;
    std::map<int, std::map<int, Ux::Ambula::LineCorrespondencesBase::CostTerm>> terms_;
    LineChainFigures figures_;
};

// The adjusted variables of a line problem: the whole-problem bundler, the chunk-based one
// over `chunkSeconds` windows overlapping by `overlapSeconds` (chunkSeconds > 0), or the
// Z-translation bundler (mode 1). Throws std::runtime_error when the solve fails.
//
// The chunked solve runs without the pre-bundle unless `preBundle` asks for it: the line
// targets of the first metres are small planes, each free and seen only briefly, which
// cannot settle the scanner's mounting (on the corridor lap the pre-bundle moved it by 7 cm
// and 0.4 degrees), and every later step holds the mounting where the pre-bundle left it.
Ux::Ambula::BundlerVariables solveLineProblem(const Ux::Ambula::BundlingProblem& problem, BundlingMode mode,
                                              double chunkSeconds = 0.0, double overlapSeconds = 2.0,
                                              const std::shared_ptr<IProgress>& progress = nullptr,
                                              bool preBundle = false);

}  // namespace sim

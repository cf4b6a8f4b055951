// The line-correspondence chain on a synthetic recording (see LineChain.h).

#include "sim/LineChain.h"

#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "ambula/bundler/Bundler.h"
#include "ambula/bundler/BundlerZTranslation.h"
#include "ambula/bundler/ChunkBasedBundler.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/lines/LinesDetection.h"
#include "data/PlaneTarget.h"
#include "data/SensorData.h"
#include "sim/SimulatedScan.h"
#include "sim/WorkspaceScans.h"

namespace sim {

namespace LD = Ux::Ambula::LinesDetection;
using Ux::Ambula::LineCorrespondencesBase;

namespace {

// The steady clock is not moved by adjustments of the system time, so the differences stay valid
// as durations, in fractional seconds.
double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads the object's records for counting and drawing. The pointers to the protected
// accessors are taken through a class derived from the base, which may name them.
struct Records : LineCorrespondencesBase {
    // A pointer to an inherited member keeps the base as its class type, so it can be applied to
    // an object that is not a Records. The object itself is never cast.
    static const std::vector<Line>& lines(const LineCorrespondencesBase& o) { return (o.*(&Records::getLines))(); }
    static const std::map<int, Target>& targets(const LineCorrespondencesBase& o) {
        return (o.*(&Records::getTargets))();
    }
    static const std::map<int, SubTarget>& subTargets(const LineCorrespondencesBase& o) {
        return (o.*(&Records::getSubTargets))();
    }
    static Ux::LSFitPlane::PlaneParam plane(const LineCorrespondencesBase& o, const Target& target) {
        using Fit =
            Ux::LSFitPlane::PlaneParam (LineCorrespondencesBase::*)(const Target&, const std::vector<Line>*) const;
        // The cast spells out the exact signature, which selects this member even among overloads.
        // The null line list restricts the fit to no particular subset of the target's lines.
        return (o.*static_cast<Fit>(&Records::getPlaneParam))(target, nullptr);
    }
};

// Whether a scanner line lies on one surface: at least 90 % of its pixels on the same one.
bool onOneSurface(const SimulatedScan& scan, const LD::Result::Line& line) {
    // Pixels without a return count under the key -1: they enter the total but can never be the
    // best surface. With 100 pixels, 92 on surface 7 and 8 empty, the line passes; with 85 on
    // surface 7 and 15 empty it fails. The area is the full rectangle between the first and last
    // pixel, both included; an empty rectangle gives false.
    std::map<int, int> counts;
    int total = 0;
    for (int column = line.firstPixel.x; column <= line.lastPixel.x; ++column)
        for (int row = line.firstPixel.y; row <= line.lastPixel.y; ++row, ++total)
            ++counts[scan.surfaceAt(row, column)];
    int best = 0;
    for (const auto& [id, count] : counts)
        if (id >= 0 && count > best) best = count;
    return total > 0 && best >= 0.9 * total;
}

std::size_t lineCount(const LD::Result& result) {
    std::size_t n = 0;
    for (const auto& [column, lines] : result.lines) n += lines.size();
    return n;
}

// The profiles the scan's line-LIDAR accessor reads: those of the first line-LIDAR sensor.
const std::map<long long, std::shared_ptr<const mapping::RangefinderData>>& lineLidarProfiles(
    const SimulatedScan& scan) {
    // The result is a reference into the sensor data, while this shared pointer ends with the
    // function. The reference therefore holds only as long as another owner, such as the scan's
    // setup, keeps the data.
    const auto data = scan.getSensorData();
    // Missing sensor data and data without a range-finder sensor both end as a null pointer here
    // and raise the same error, which detectRecordingLines stores as the scan's line-LIDAR
    // failure.
    const auto* first = data ? SensorData::firstSensor(data->rangefinderSensors) : nullptr;
    if (first == nullptr) throw std::runtime_error("The scan holds no line-LIDAR profiles: " + scan.name());
    return first->second;
}

// The standard parameter object of a variant with the chain's two weights and the two limits
// of the line-LIDAR line-to-target test; everything else at its default.
template <class Params>
Kv_1_1::SmartPtr<Params> makeParams(const LineChainConfig& config) {
    Kv_1_1::SmartPtr<Params> params(new Params);
    params->init(Kv_1_1::BaseNode::CREATE_NEW, nullptr);
    params->QuiboWeight(config.scannerWeight);
    params->HokuyoWeight(config.lineLidarWeight);
    // The two limits live in a nested parameter object. Writing through this pointer changes the
    // object that is returned with params.
    auto* lineLidarToTarget = params->lineCorrespondences_HokLinesToTargetCorrespParams();
    lineLidarToTarget->DistEndPtsPlane(config.lineLidarPlaneDistance);
    lineLidarToTarget->DistAcc(config.lineLidarDistanceAccuracy);
    return params;
}

}  // namespace

// The figures are added to, not reset, so the caller passes a fresh object for the numbers of one
// recording. A null pointer skips all counting, including the per-pixel surface check.
LineCorrespondencesBase::Detections detectRecordingLines(const Recording& recording, LineChainFigures* figures) {
    // The scans' two detections (scanner, line LIDAR) run in parallel with each other, each
    // detection's own loops on its thread; detections, figures and the first failure are taken
    // in scan order, the scanner's before the line LIDAR's.
    struct ScanLines {
        std::shared_ptr<const LD::Result> scanner, lidar;
        std::size_t onOneSurface = 0;
        std::exception_ptr scannerError, lidarError;
    };
    // Sized before the loop starts, so that the tasks write into existing elements and the vector
    // never reallocates under them.
    std::vector<ScanLines> found(recording.scanCount());
    // Every scan gives two tasks: k / 2 is the scan, an even k its scanner, an odd k its line
    // LIDAR. So k = 5 is the line LIDAR of scan 2. The two tasks of a scan share one ScanLines but
    // write different members of it, which is why no lock is needed.
    Ux::Ambula::parallelFor(std::size_t(0), 2 * found.size(), [&](std::size_t k) {
        const Ux::Ambula::SerialLoops serial;
        const SimulatedScan& scan = recording.scan(k / 2);
        ScanLines& f = found[k / 2];
        if (k % 2 == 0) {
            // Failures are kept in the scan's own slot instead of leaving the loop body. Which
            // error the caller sees then depends on scan order, not on thread timing.
            try {
                f.scanner = std::make_shared<const LD::Result>(LD::detectLines(&scan));
                if (figures)
                    for (const auto& [column, lines] : f.scanner->lines)
                        for (const LD::Result::Line& line : lines) f.onOneSurface += onOneSurface(scan, line);
            } catch (...) {
                f.scannerError = std::current_exception();
            }
        } else {
            try {
                f.lidar = std::make_shared<const LD::Result>(LD::detectLines(lineLidarProfiles(scan)));
            } catch (...) {
                f.lidarError = std::current_exception();
            }
        }
    });
    LineCorrespondencesBase::Detections detections;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // By now all tasks have ended. When scan i fails, the figures already contain the scans
        // before it.
        if (found[i].scannerError) std::rethrow_exception(found[i].scannerError);
        if (found[i].lidarError) std::rethrow_exception(found[i].lidarError);
        if (figures) {
            ++figures->scans;
            figures->scannerLines += lineCount(*found[i].scanner);
            figures->lineLidarLines += lineCount(*found[i].lidar);
            figures->scannerLinesOnOneSurface += found[i].onOneSurface;
        }
        // The entry stores the scan's address, so the recording must outlive the detections. The
        // line results are shared, not copied.
        detections.push_back(
            {&recording.scan(i), {{Device::Quibo, found[i].scanner}, {Device::Hokuyo, found[i].lidar}}});
    }
    return detections;
}

BundleScenarioConfig lineTermsOnly(double nodeInterval) {
    BundleScenarioConfig config = BundleScenarioConfig::withMotionTerms();
    config.planes = false;
    config.spheres = false;
    config.lineLidar = false;
    config.nodeInterval = nodeInterval;
    return config;
}

Kv_1_1::SmartPtr<const Ux::Ambula::LineCorrespondences_SpatialLinesCorrespCreationBaseParameters>
lineCorrespondenceParams(const LineChainConfig& config) {
    using Base = Ux::Ambula::LineCorrespondences_SpatialLinesCorrespCreationBaseParameters;
    // The two modes use different parameter classes behind one base. The mode given to
    // createLineCorrespondences has to be the one used here; LineChain takes both from the same
    // configuration.
    if (config.mode == BundlingMode::ZTranslation)
        return Kv_1_1::SmartPtr<const Base>(makeParams<Ux::Ambula::LineCorrespondencesZTranslation::Params>(config));
    return Kv_1_1::SmartPtr<const Base>(makeParams<Ux::Ambula::LineCorrespondences::Params>(config));
}

std::string writeLineCorrespondences(const LineCorrespondencesBase& object) {
    std::ostringstream out;
    // A failed write becomes an exception, so a caller never receives a partly written stream as
    // if it were complete.
    if (!object.writeTo(out)) throw std::runtime_error("Writing the line correspondences failed.");
    return out.str();
}

std::unique_ptr<LineCorrespondencesBase> readLineCorrespondences(const std::string& bytes, Recording& recording,
                                                                 const LineChainConfig& config) {
    // The stream keeps the sub-targets' cells but not the resolution they were cut with, nor
    // the weights and limits: the reader gets the parameter object the computed one had.
    const auto params = makeParams<Ux::Ambula::LineCorrespondences::Params>(config);
    // Must exist before the constructor below reads the stream and stay until it is done. The
    // scans leave the workspace again when this function returns.
    const ScopedWorkspaceScans workspace(recording);
    std::istringstream in(bytes);
    return std::make_unique<Ux::Ambula::LineCorrespondences>(
        in, Kv_1_1::SmartPtr<const Ux::Ambula::LineCorrespondences::Params>(params));
}

LineChain::LineChain(Recording& recording, BundleScenario& scenario, const LineChainConfig& config,
                     const LineChainProgress& progress, std::shared_ptr<Ux::ICancelInfo> cancel) {
    auto t0 = std::chrono::steady_clock::now();
    detections_ = detectRecordingLines(recording, &figures_);
    figures_.detectionSeconds = secondsSince(t0);

    t0 = std::chrono::steady_clock::now();
    {
        // The progress object lives only in this block and is released before the time is taken.
        // Without a progress callback it is null.
        const auto bar = progress ? progress("line correspondences") : nullptr;
        computed_ = Ux::Ambula::createLineCorrespondences(config.mode, detections_, scenario.startTrajectory(),
                                                          lineCorrespondenceParams(config), bar, cancel);
    }
    figures_.correspondenceSeconds = secondsSince(t0);
    // A non-owning pointer to the object that all later steps read. It moves to the rebuilt object
    // after a round trip, so terms, counts and outlines then come from what was read back.
    used_ = computed_.get();

    // Only the standard mode makes the round trip, because readLineCorrespondences always builds
    // the standard class.
    if (config.streamRoundTrip && config.mode == BundlingMode::Standard) {
        t0 = std::chrono::steady_clock::now();
        stream_ = writeLineCorrespondences(*computed_);
        rebuilt_ = readLineCorrespondences(stream_, recording, config);
        used_ = rebuilt_.get();
        figures_.streamBytes = stream_.size();
        figures_.streamSeconds = secondsSince(t0);
    }

    t0 = std::chrono::steady_clock::now();
    Ux::Ambula::BundlingProblem& problem = scenario.problem();
    // This changes the scenario's own problem: the line terms join those it already holds, so a
    // second chain on the same scenario would add to them.
    terms_ = used_->addToBundler(problem, {}, {}, {});
    // The set merges nodes with equal times and hands the times on in ascending order.
    std::set<long long> nodeTimes;
    for (const auto& entry : problem.getVariables().nodes) nodeTimes.insert(entry.first);
    if (config.mode == BundlingMode::Standard) {
        const Ux::Ambula::UndefinedDirectionsConstraints undefined(
            config.mode, used_->getUndefinedDirectionsByTime(nodeTimes), config.undefinedDirections);
        figures_.undefinedDirectionTerms = undefined.addToBundler(problem, scenario.startTrajectory()).size();
    }
    figures_.termSeconds = secondsSince(t0);

    figures_.lines = Records::lines(*used_).size();
    figures_.targets = Records::targets(*used_).size();
    figures_.subTargets = Records::subTargets(*used_).size();
    figures_.subTargetsWithTerms = terms_.size();
    std::set<int> linesInTerms;
    for (const auto& [subTarget, byLine] : terms_)
        for (const auto& [lineId, term] : byLine) {
            linesInTerms.insert(lineId);
            // Null entries are not counted: the functions {f, null, f} add 2. A line used in two
            // sub-targets adds its terms twice here but appears once in linesInTerms.
            for (const auto* f : term.costFunctions) figures_.lineTerms += f != nullptr;
        }
    figures_.linesInTerms = linesInTerms.size();
}

std::vector<SubTargetOutline> LineChain::subTargetOutlines() const {
    // A sub-target is one cell of a square grid of the sub-target resolution in its target's
    // plane frame (the plane fitted to all the target's lines).
    const double r = used_->getParams()->SubTargetSpatialResolution();
    std::map<int, PlaneTarget> planes;
    for (const auto& [id, target] : Records::targets(*used_)) {
        // The values are placeholders, replaced by the fit on the next line.
        PlaneTarget plane(Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero());
        plane.setFromPlaneFit(Records::plane(*used_, target));
        planes.emplace(id, plane);
    }
    std::vector<SubTargetOutline> outlines;
    for (const auto& [id, subTarget] : Records::subTargets(*used_)) {
        const auto plane = planes.find(subTarget.targetId);
        // A sub-target whose target is not in the map is left out, so there can be fewer outlines
        // than sub-targets.
        if (plane == planes.end()) continue;
        SubTargetOutline outline;
        outline.subTargetId = id;
        outline.targetId = subTarget.targetId;
        outline.targetNormal = plane->second.normal();
        const Eigen::Matrix3d axes = plane->second.orientation();
        // The cell indices count whole cells from the plane's origin and may be negative. Cell (3,
        // -2) at r = 0.5 starts at u = 1.5, v = -1 and reaches to u = 2, v = -0.5.
        const double u = subTarget.cell[0] * r, v = subTarget.cell[1] * r;
        // The corners go round the square, so neighbouring points form its edges. The first point
        // is not repeated at the end.
        for (const auto& [a, b] : {std::pair(u, v), std::pair(u + r, v), std::pair(u + r, v + r), std::pair(u, v + r)})
            outline.points.push_back(plane->second.position() + axes * Eigen::Vector3d(a, b, 0.0));
        outlines.push_back(std::move(outline));
    }
    return outlines;
}

Ux::Ambula::BundlerVariables solveLineProblem(const Ux::Ambula::BundlingProblem& problem, BundlingMode mode,
                                              double chunkSeconds, double overlapSeconds,
                                              const std::shared_ptr<IProgress>& progress, bool preBundle) {
    // Tested first, so the chunk lengths and preBundle have no effect in this mode.
    if (mode == BundlingMode::ZTranslation) {
        Ux::Ambula::BundlerZTranslation bundler(problem.getCostFunctions(), problem.getVariables(), "{}");
        if (!bundler.bundle(progress, nullptr)) throw std::runtime_error("The Z-translation solve failed.");
        return bundler.getVariables();
    }
    // A chunk length of zero or less selects the whole solve below, which ignores the overlap and
    // preBundle. In each branch a failed solve throws, so returned variables come from a solve
    // that reported success.
    if (chunkSeconds > 0.0) {
        Ux::Ambula::ChunkBasedBundler<Ux::Ambula::Bundler> bundler(
            problem.getCostFunctions(), problem.getVariables(), "{\"Identifier\":\"lines\"}",
            chunkWindows(problem.getVariables(), chunkSeconds, overlapSeconds), preBundle);
        if (!bundler.bundle(progress, nullptr)) throw std::runtime_error("The chunked solve failed.");
        return bundler.getVariables();
    }
    Ux::Ambula::Bundler bundler(problem.getCostFunctions(), problem.getVariables(), "{}");
    if (!bundler.bundle(progress, nullptr)) throw std::runtime_error("The whole solve failed.");
    return bundler.getVariables();
}

}  // namespace sim

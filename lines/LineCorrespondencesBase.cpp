/*
 * Stores line detections of mobile scans under 8-bit indices and answers questions about lines,
 * features and their targets, with two variants that choose devices and thin out column lines. The
 * base constructor checks all detections first and numbers them afterwards; lookups then lead from
 * an index to its detection, and from a line to its feature and on to the target. Searches for
 * lines and features run linearly and report a miss as the largest size_t or -1 instead of
 * throwing. Each variant adds its own parameter object, which must not be null.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/graph/connected_components.hpp>

#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/lines/LineCorrespondences.h"

namespace Ux::Ambula {

// Each vertex lands in exactly one set, and the set at position c holds the vertices labelled c.
// With vertices 0 to 3 and one edge between 0 and 2, the labels are 0, 1, 0, 2 and the sets {0,
// 2}, {1}, {3}. An empty graph gives no sets, and labels may be null.
std::vector<std::set<int>> connectedComponentSets(const LineGraph& graph, std::vector<int>* labels) {
    const std::size_t n = boost::num_vertices(graph);
    std::vector<int> component(n, 0);
    // Depth-first labelling over the vertices in ascending order: components are numbered in
    // ascending order of their smallest vertex.
    const int count = n == 0 ? 0 : boost::connected_components(graph, component.data());
    std::vector<std::set<int>> sets(static_cast<std::size_t>(count));
    for (std::size_t v = 0; v < n; ++v) sets[static_cast<std::size_t>(component[v])].insert(static_cast<int>(v));
    // Moved out last, since the loop above still reads the labels.
    if (labels) *labels = std::move(component);
    return sets;
}

std::unordered_map<Device, TrafoT<double>> LineCorrespondencesBase::extractDeviceTrafos(
    const TrajectoryData& trajectoryData) {
    return trajectoryData.deviceTrafos;
}

LineCorrespondencesBase::LineCorrespondencesBase() = default;

LineCorrespondencesBase::LineCorrespondencesBase(const Detections& detections, const TrajectoryData& trajectoryData_)
    : deviceTrafos(extractDeviceTrafos(trajectoryData_)), trajectoryData(trajectoryData_),
      lineGraph(std::make_unique<LineGraph>()) {
    // Detection indices are 8 bits: a 257th detection would replace detection 0.
    std::size_t count = 0;
    // A null scan passes here if it has no results, as it then adds no detection.
    for (const auto& [scan, results] : detections) {
        if (!results.empty() && scan == nullptr) AMBULA_THROW("Line detection without scan.");
        for (const auto& [device, result] : results) {
            if (!result) AMBULA_THROW("Line detection without result.");
            if (!result->accessor) AMBULA_THROW("Line detection without point accessor.");
            ++count;
        }
    }
    if (count > 256) AMBULA_THROW("More than 256 line detections.");
    // The second pass walks the unchanged container in the same order, so indices run from 0 to
    // count - 1 and the cast to 8 bits loses nothing.
    unsigned index = 0;
    for (const auto& [scan, results] : detections) {
        for (const auto& [device, result] : results) {
            auto detection = std::make_unique<LineDetection>();
            detection->result = result;
            detection->scan = scan;
            detection->device = device;
            lineDetections[static_cast<std::uint8_t>(index++)] = std::move(detection);
        }
    }
}

LineCorrespondencesBase::~LineCorrespondencesBase() = default;

const LineCorrespondencesBase::LineDetection& LineCorrespondencesBase::getLineDetection(std::uint8_t index) const {
    return *checkedAt(lineDetections, index);
}

const IMobileScanData* LineCorrespondencesBase::getLineDetectionScan(std::uint8_t index) const {
    return getLineDetection(index).scan;
}

Kv_1_1::Vec3d<float> LineCorrespondencesBase::getLineDetectionLocalPoint(std::uint8_t index, int a, int b) const {
    const Eigen::Vector3f p = getLineDetection(index).result->accessor->getPoint(a, b);
    return {p.x(), p.y(), p.z()};
}

std::vector<const IMobileScanData*> LineCorrespondencesBase::getRelatedScans() const {
    // The set drops duplicates, so a scan with several detections appears once; the order is that
    // of the pointers, not of the detections.
    std::set<const IMobileScanData*, std::less<>> scans;
    for (const auto& entry : lineDetections) scans.insert(entry.second->scan);
    return {scans.begin(), scans.end()};
}

// Only Quibo lines of the given detection are candidates. The pixel must lie in the rectangle from
// firstPixel to lastPixel, borders included; if rectangles overlap, the lowest id wins.
std::size_t LineCorrespondencesBase::findLine(std::uint8_t index, const Kv_1_1::SVec2d<int>& pixel) const {
    for (std::size_t id = 0; id < lines.size(); ++id) {
        const Line& line = lines[id];
        if (line.device != Device::Quibo || line.detectionIndex != index) continue;
        const auto& d = line.detectedLine;
        if (pixel.x >= d.firstPixel.x && pixel.x <= d.lastPixel.x && pixel.y >= d.firstPixel.y &&
            pixel.y <= d.lastPixel.y)
            return id;
    }
    return std::numeric_limits<std::size_t>::max();
}

// Turns scan and device into the first matching detection index and hands over to the search
// above; no match gives the same miss value.
std::size_t LineCorrespondencesBase::findLine(const IMobileScanData* scan, Device device,
                                              const Kv_1_1::SVec2d<int>& pixel) const {
    for (const auto& [index, detection] : lineDetections) {
        if (detection->scan == scan && detection->device == device) return findLine(index, pixel);
    }
    return std::numeric_limits<std::size_t>::max();
}

int LineCorrespondencesBase::getFeatureOfLine(int lineId) const {
    for (std::size_t f = 0; f < features.size(); ++f) {
        const auto& ids = features[f].lineIds;
        if (std::find(ids.begin(), ids.end(), lineId) != ids.end()) return static_cast<int>(f);
    }
    return -1;
}

int LineCorrespondencesBase::getTargetOfLine(int lineId) const {
    const int feature = getFeatureOfLine(lineId);
    return feature < 0 ? -1 : features.at(static_cast<std::size_t>(feature)).targetId;
}

// --- variants ---

namespace {
// Called in the initialiser lists, so a missing parameter object ends construction with an
// exception.
template <class P>
Kv_1_1::SmartPtr<const P> requireParams(Kv_1_1::SmartPtr<const P> params) {
    if (!params) AMBULA_THROW_AS("LineCorrespondencesBase::LineCorrespondencesBase", "No parameters provided.");
    return params;
}
}  // namespace

LineCorrespondences::LineCorrespondences(const Detections& detections, const TrajectoryData& trajectoryData_,
                                         Kv_1_1::SmartPtr<const Params> params_)
    : LineCorrespondencesBase(detections, trajectoryData_), params(requireParams(std::move(params_))) {}

LineCorrespondences::~LineCorrespondences() = default;

const LineCorrespondences_SpatialLinesCorrespCreationBaseParameters* LineCorrespondences::getParams() const {
    return params.get();
}

bool LineCorrespondences::useDevice(const Device&) const { return true; }

// The device of the first line stands for the whole column. For unit normals, lines within 20
// degrees of straight down are dropped unless they are at level 0: z = -0.97 at level 1 goes, z =
// 0.97 stays.
void LineCorrespondences::filterColLines(std::vector<Line>& columnLines) const {
    if (columnLines.empty() || columnLines.front().device == Device::Hokuyo) return;
    const double steep = 0.9396926207859084;  // cos 20 degrees
    columnLines.erase(std::remove_if(columnLines.begin(), columnLines.end(),
                                     [steep](const Line& l) {
                                         return static_cast<double>(std::abs(l.normal.z())) >= steep &&
                                                l.detectedLine.level != 0 && l.normal.z() <= 0.0f;
                                     }),
                      columnLines.end());
}

LineCorrespondencesZTranslation::LineCorrespondencesZTranslation(const Detections& detections,
                                                                 const TrajectoryData& trajectoryData_,
                                                                 Kv_1_1::SmartPtr<const Params> params_)
    : LineCorrespondencesBase(detections, trajectoryData_), params(requireParams(std::move(params_))) {}

LineCorrespondencesZTranslation::~LineCorrespondencesZTranslation() = default;

const LineCorrespondences_SpatialLinesCorrespCreationBaseParameters* LineCorrespondencesZTranslation::getParams()
    const {
    return params.get();
}

bool LineCorrespondencesZTranslation::useDevice(const Device& device) const { return device == Device::Quibo; }

// Keeps only level 0 lines whose unit normal is within GlobalNormalDeg of the z axis, up or down.
// At 45 degrees the limit is about 0.707, so z = -0.8 stays and z = 0.6 goes.
void LineCorrespondencesZTranslation::filterColLines(std::vector<Line>& columnLines) const {
    const double limit = std::cos(params->GlobalNormalDeg() * M_PI / 180.0);
    columnLines.erase(
        std::remove_if(columnLines.begin(), columnLines.end(),
                       [limit](const Line& l) {
                           return !(l.detectedLine.level == 0 && static_cast<double>(std::abs(l.normal.z())) >= limit);
                       }),
        columnLines.end());
}

}  // namespace Ux::Ambula

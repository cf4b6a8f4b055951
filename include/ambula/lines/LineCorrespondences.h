#pragma once
// The line correspondences of one set of scans: the detected lines as 3D lines in the world
// (through the trajectory and the device transforms), the graph that joins lines lying on
// one surface, and the planar features found in it.
//
// LineCorrespondencesBase holds the records every stage reads and writes; the two variants
// differ only in five virtual operations and their parameter class:
//   - LineCorrespondences (standard bundle adjustment): line LIDAR and scanner,
//     plane-to-plane terms;
//   - LineCorrespondencesZTranslation: the scanner alone, near-horizontal planes only.
//
// Ids: a line id is the index in `lines`, a feature id the index in `features`, target and
// sub-target ids the keys of `targets` and `subTargets`. Detections are numbered by an 8-bit
// index: in the order of the scans, and within a scan in ascending device order; an object
// holds at most 256 detections.
//
// Line graph edges carry a kind: 0 consecutive lines of a scanner-only feature, 1 lines that
// cross in space, 2 lines of one column on one plane. Connected component sets of a graph
// over int vertices are numbered in ascending order of their smallest vertex.
//
// The scans of the detections must outlive the object.

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <boost/graph/adjacency_list.hpp>
#include <opencv2/core.hpp>

#include "ambula/bundler/UndefinedDirectionsConstraints.h"
#include "ambula/foundation/Line3.h"
#include "ambula/foundation/TrafoT.h"
#include "ambula/foundation/VoxelGrid.h"
#include "ambula/lines/LineCorrespondencesParams.h"
#include "ambula/lines/LinesDetection.h"
#include "core/CancelInfo.h"
#include "core/Progress.h"
#include "data/Device.h"
#include "data/IMobileScanData.h"
#include "data/PlaneTarget.h"
#include "data/Trajectory.h"
#include "data/TrajectoryData.h"
#include "ux/LSFitPlane.h"

namespace Ux::Ambula {

// A raster on a plane showing where lines were seen: 255 a line of the plane, 100 another line
// of the same image area, 0 nothing. Cell (column, row) covers the plane-grid cell
// (originX + column, originY + row), plane-grid coordinates being plane coordinates divided by
// the resolution.
class BundlingProblem;
class BundlerCostFunction;

struct PlanePopulation {
    PlaneTarget plane;
    float resolution = 0.0f;
    cv::Mat raster;  // CV_8U
    int originX = 0;
    int originY = 0;
};

// An undirected graph over int vertices whose edges carry a kind; vertices grow on demand to
// the largest id an edge names, plus one; edges stay in insertion order.
struct LineGraphEdge {
    int edgeKind = 0;
};
using LineGraph =
    boost::adjacency_list<boost::listS, boost::vecS, boost::undirectedS, boost::no_property, LineGraphEdge>;

// The connected component sets of a graph: every vertex in exactly one set, the sets in
// ascending order of their smallest vertex. `labels` receives every vertex's set number.
std::vector<std::set<int>> connectedComponentSets(const LineGraph& graph, std::vector<int>* labels = nullptr);

class LineCorrespondencesBase {
public:
    using Detections =
        std::vector<std::pair<const IMobileScanData*, std::map<Device, std::shared_ptr<const LinesDetection::Result>>>>;

    struct Line {
        struct Info {
            long long time = 0;                            // mean time of the column's first-row and last-row pixels
            TrafoT<double> worldToPlatform;                // inverse of the trajectory pose at `time`
            std::function<double(double)> rowOfParameter;  // line parameter -> fractional pixel row
            int column = 0;                                // pixel column the base line was made from
            float rmsDistance = 0.0f;                      // RMS distance of the column's points from the line
            Eigen::Vector3f devicePosition = Eigen::Vector3f::Zero();  // device origin, world, at `time`
        };
        using BaseLine = Line3<float, Info>;

        std::array<BaseLine, 2> baseLines;
        Eigen::Vector3f normal = Eigen::Vector3f::UnitZ();  // unit, world, facing the device
        Eigen::Quaternionf normalToZ = Eigen::Quaternionf::Identity();
        float normalUncertainty = 0.0f;
        std::uint8_t detectionIndex = 0;
        Device device = Device::None;
        bool inFeature = false;
        LinesDetection::Result::Line detectedLine;
        std::set<int> antiCorrespondences;  // lines of the same column parallel, close, off the plane
    };

    struct LineDetection {
        std::shared_ptr<const LinesDetection::Result> result;
        const IMobileScanData* scan = nullptr;
        Device device = Device::None;
        cv::Mat lineIndexImage;  // scanner: CV_32S grid rows x grid columns, line id or -1
    };

    struct Feature {
        std::vector<int> lineIds;
        int type = 0;  // 0 planar; 1, 2 assigned to a target; 3, 4 graph-stage chunks
        int targetId = 0;
        std::shared_ptr<PlanePopulation> population;
    };

    struct Target {
        std::set<int> featureIds;
        std::set<int> subTargetIds;
        std::shared_ptr<PlanePopulation> population;
    };

    struct SubTarget {
        int targetId = 0;
        std::set<int> lineIds;
        std::array<int, 2> cell{};
    };

    using LineVoxelGrid =
        VoxelGrid<std::set<int>, Eigen::Vector3f, std::unordered_map<Kv_1_1::Vec3d<int>, std::set<int>>>;

    struct SpatialFeature {
        Feature feature;
        LineVoxelGrid voxels;  // cells: ids of the lines whose base-line segments cross them
        std::uint8_t detectionIndex = 0;
    };

    struct FeatureWithContour {
        cv::Rect rect;
        cv::Mat contourMask;
        PlaneTarget plane{Eigen::Vector3d::UnitZ(), Eigen::Vector3d::Zero()};
        Feature feature;
    };

    // The plane's lines of one detection and that detection's line image.
    struct LinesWithPixelAssignments {
        std::set<int> lineIds;
        const cv::Mat* lineIndexImage = nullptr;
    };

    struct MergeFeaturesParam {
        double inPlaneDistMaybeLimit = 0.0;
        double inPlaneDistFailLimit = 0.0;
        double ptToPlaneDistMaybeLimit = 0.0;
        double ptToPlaneDistFailLimit = 0.0;
        double overlapMaybeLimit = 0.0;
        double overlapFailLimit = 0.0;
        double normalMaybeLimit = 0.0;  // radians
        double normalFailLimit = 0.0;   // radians
        double rayOverlap = 0.0;
    };

    enum class LineToTargetCorrespondenceType : int { NoCorrespondence = 0, Correspondence = 1 };

    // The two point-on-plane terms of one line in one sub-target cell and the pixel rows
    // {smaller, larger} their clipped base lines cover.
    struct CostTerm {
        std::array<const BundlerCostFunction*, 2> costFunctions{nullptr, nullptr};
        std::array<std::pair<int, int>, 2> rowRanges{{{-1, -1}, {-1, -1}}};
        bool valid = true;
    };

    virtual ~LineCorrespondencesBase();
    LineCorrespondencesBase(const LineCorrespondencesBase&) = delete;
    LineCorrespondencesBase& operator=(const LineCorrespondencesBase&) = delete;

    const TrajectoryData& getTrajectoryData() const { return trajectoryData; }

    virtual const LineCorrespondences_SpatialLinesCorrespCreationBaseParameters* getParams() const = 0;
    virtual void filterColLines(std::vector<Line>& columnLines) const = 0;
    virtual bool useDevice(const Device& device) const = 0;
    virtual bool intersect(const Line& a, const Line& b, const LineCorrespondences_IntersectParams* p,
                           const long long& timeDistance) const = 0;
    virtual bool createPlaneToPlaneCostTerms() const = 0;

    // Adds one plane variable per sub-target of the used targets (plane id = sub-target id), two
    // point-on-plane terms per line observation kept per device and node interval (the first
    // and, with more than two, the last), and a levelling plane: the largest target facing up
    // becomes a shared plane (plane id = target id) that its sub-target planes are tied to
    // (when the variant asks for plane-to-plane terms) and they become the levelling planes.
    // Refuses, before adding anything, ids the problem already holds ("Plane is added twice.").
    // UndefinedDirectionsConstraints::addToBundler gives its planes fresh ids: call it after
    // this operation. Result: sub-target id -> line id -> the line's terms.
    std::map<int, std::map<int, CostTerm>> addToBundler(BundlingProblem& problem, std::set<int> selectedTargets,
                                                        std::set<int> excludedTargets,
                                                        std::set<int> boostedTargets) const;

    // Per requested node time, the directions the observed target planes define (0), define
    // partly (the sine of the smallest angle to a normal) or leave undefined (1).
    std::map<long long, std::vector<UndefinedDirectionsConstraints::DirectionUncertainty>> getUndefinedDirectionsByTime(
        const std::set<long long>& times) const;

    // Stores the object: the trajectory data block, the payload's byte count (8 bytes,
    // little-endian) and the payload (lines in grid coordinates with their world normals,
    // features, targets, sub-targets and detections by id; no base lines). Every scan name is
    // checked before anything is written: an empty one ("Empty scan id found.") and one the
    // ANSI code page cannot hold throw Ux::InternalErrorException. False when the trajectory
    // data could not be written or the stream is not good afterwards.
    bool writeTo(std::ostream& out) const;

    // A moved copy of `lines` under other device transforms and another trajectory.
    std::vector<Line> getNewLines(const std::unordered_map<Device, TrafoT<double>>& newDeviceTrafos,
                                  const TrajectoryData& newTrajectoryData) const;

protected:
    // Refuses more than 256 detections, and detections without scan, result or accessor,
    // before anything is built.
    LineCorrespondencesBase(const Detections& detections, const TrajectoryData& trajectoryData);
    LineCorrespondencesBase();

    // Fills an empty object from a stream written by writeTo, binding the detections to the
    // workspace's scans by name and recomputing the base lines. Throws on any failure; the
    // object is then half-built and must be discarded.
    void buildFromStream(std::istream& in);

    const std::vector<Line>& getLines() const { return lines; }
    const std::vector<Feature>& getFeatures() const { return features; }
    const std::map<int, Target>& getTargets() const { return targets; }
    const std::map<int, SubTarget>& getSubTargets() const { return subTargets; }
    const std::unordered_map<Device, TrafoT<double>>& getDeviceTrafos() const { return deviceTrafos; }
    const LineDetection& getLineDetection(std::uint8_t index) const;
    const IMobileScanData* getLineDetectionScan(std::uint8_t index) const;
    Kv_1_1::Vec3d<float> getLineDetectionLocalPoint(std::uint8_t index, int a, int b) const;
    std::vector<const IMobileScanData*> getRelatedScans() const;
    std::size_t findLine(std::uint8_t index, const Kv_1_1::SVec2d<int>& pixel) const;
    std::size_t findLine(const IMobileScanData* scan, Device device, const Kv_1_1::SVec2d<int>& pixel) const;
    int getFeatureOfLine(int lineId) const;
    int getTargetOfLine(int lineId) const;

    // --- stages ---
    // Base lines of one detected line, one per pixel column; empty when it cannot be converted.
    std::vector<Line::BaseLine> convertToBaseLine(const Trajectory& trajectory, const TrafoT<double>& deviceTrafo,
                                                  const LinesDetection::Result& result,
                                                  const LinesDetection::Result::Line& line,
                                                  std::vector<Kv_1_1::Vec3d<double>>& points, bool checkPoints) const;
    // The Line of a detected line; false when it gives none.
    bool makeLine(const Trajectory& trajectory, const TrafoT<double>& deviceTrafo, const LinesDetection::Result& result,
                  const LinesDetection::Result::Line& detected, std::uint8_t detectionIndex, Device device,
                  Line& out) const;

    void setupLineIntersectionGraph(std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel);
    void determineColCorrespondences(const std::pair<int, int>& range);
    void setupSpatialCorrespondences(const std::vector<SpatialFeature>& spatialFeatures,
                                     const std::map<int, std::set<int>>& antiCorrespondences);

    Ux::LSFitPlane::PlaneParam getPlaneParam(const Feature& feature, const std::vector<Line>* lines) const;
    Ux::LSFitPlane::PlaneParam getPlaneParam(const SubTarget& subTarget, const std::vector<Line>* lines) const;
    Ux::LSFitPlane::PlaneParam getPlaneParam(const Target& target, const std::vector<Line>* lines) const;
    template <class Indices>
    std::vector<int> ransacPlaneFit(const Indices& lineIndices, double distanceThreshold, double normalCosThreshold,
                                    int numIterations, Ux::LSFitPlane::PlaneParam& bestPlane) const;

    // Planar features from the graph's components of scanner lines, cut at time gaps and into
    // planes; `features` and `targets` are rebuilt.
    void detectFeatures(std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel);
    // One vector of features per time group of the candidate that yields a plane, in group order.
    std::vector<std::vector<Feature>> splitFeature(const Feature& candidate) const;
    // Throws Ux::InternalErrorException for a resolution that is not a positive number.
    std::shared_ptr<PlanePopulation> getPlanePopulation(const PlaneTarget& plane,
                                                        const std::vector<LinesWithPixelAssignments>& groups,
                                                        float resolution) const;
    void fillFeaturePopulations(std::vector<Feature>& featureList) const;

    // Targets: features on one plane merged; target 0 holds the most lines.
    void detectTargets(std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel);
    std::vector<std::set<int>> mergeFeatures(const std::vector<Feature>& featureList, const MergeFeaturesParam& param,
                                             std::shared_ptr<IProgress> progress,
                                             std::shared_ptr<Ux::ICancelInfo> cancel) const;
    void fillTargetPopulations(const std::vector<Feature>& featureList, std::map<int, Target>& targetMap) const;
    // The lines no feature took, by the voxels their base-line diagonals cross.
    LineVoxelGrid setupUnassignedSpatialLines() const;
    void determineLineToTargetCorrespondences(const LineVoxelGrid& grid);
    std::unordered_map<int, LineToTargetCorrespondenceType> determineQuiboLinesToTargetCorrespondenceType(
        const std::set<int>& lineIds, const int& targetId) const;
    std::unordered_map<int, LineToTargetCorrespondenceType> determineHokuyoLinesToTargetCorrespondenceType(
        const std::set<int>& lineIds, const int& targetId) const;
    void deleteSingleFeatureTargets();
    void setupSubTargets();
    // Per requested time, the normals of the targets whose sub-target lines were recorded since
    // the previous requested time (lines after the last requested time are skipped).
    std::map<long long, std::vector<Eigen::Vector3d>> getNormalsByTime(const std::set<long long>& times) const;
    // The whole computation, stage after stage (called by the variants' public constructors).
    void runAlgorithm(std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel);

    std::vector<Feature> findQuiboOnlyFeatures(const LineDetection& detection) const;
    std::vector<FeatureWithContour> findFeaturesBasedOnLineImage(const cv::Mat& lineImage) const;
    cv::Mat createFeatureIdxImage(const std::vector<Feature>& features) const;
    std::set<std::pair<int, int>> getFeatureAntiCorrespondences(const std::vector<Feature>& features) const;

    std::unordered_map<Device, TrafoT<double>> deviceTrafos;
    TrajectoryData trajectoryData;
    std::map<std::uint8_t, std::unique_ptr<LineDetection>> lineDetections;
    std::vector<Line> lines;
    std::map<int, Target> targets;
    std::map<int, SubTarget> subTargets;
    std::vector<Feature> features;
    std::mutex graphMutex;
    std::unique_ptr<LineGraph> lineGraph;

private:
    friend struct LineCorrespondencesTestAccess;
    // The column correspondences of one column range (anti-correspondences are noted on the
    // lines); determineColCorrespondences adds them to the graph.
    std::vector<std::pair<int, int>> columnCorrespondencePairs(const std::pair<int, int>& range);

    // findFeaturesBasedOnLineImage and findQuiboOnlyFeatures in steps, so that the graph stage
    // runs each step for many detections in one loop: the contours of the line image's tiles,
    // the line patches of one contour, the features with contour of an image's patches, and
    // the scanner-only features made from those.
    struct LineImageContours {
        std::vector<cv::Rect> tiles;
        std::vector<std::vector<std::vector<cv::Point>>> contours;  // per tile, in tile coordinates
    };
    LineImageContours lineImageContours(const cv::Mat& lineImage) const;
    std::vector<std::vector<int>> contourPatches(const cv::Mat& lineImage, const LineImageContours& found,
                                                 std::size_t tile, std::size_t contour) const;
    std::vector<FeatureWithContour> featuresOfPatches(const cv::Mat& lineImage,
                                                      const std::vector<std::vector<int>>& patches) const;
    std::vector<Feature> quiboOnlyFeatures(const std::vector<FeatureWithContour>& patches) const;

    // splitFeature in steps, so that feature detection fits the groups of all candidates in
    // one loop: a candidate's lines split at time gaps, the planes RANSAC takes from one group
    // in turn, and the features of a candidate's groups' planes (groups without any left out).
    std::vector<std::vector<int>> timeGroups(const Feature& candidate) const;
    std::vector<std::vector<int>> planesOfTimeGroup(const std::vector<int>& group) const;
    static std::vector<std::vector<Feature>> featuresOfPlanes(
        const std::vector<std::vector<std::vector<int>>>& planesOfGroup);

    static std::unordered_map<Device, TrafoT<double>> extractDeviceTrafos(const TrajectoryData& trajectoryData);
};

extern template std::vector<int> LineCorrespondencesBase::ransacPlaneFit<std::set<int>>(
    const std::set<int>&, double, double, int, Ux::LSFitPlane::PlaneParam&) const;
extern template std::vector<int> LineCorrespondencesBase::ransacPlaneFit<std::vector<int>>(
    const std::vector<int>&, double, double, int, Ux::LSFitPlane::PlaneParam&) const;

class LineCorrespondences : public LineCorrespondencesBase {
public:
    using Params = LineCorrespondences_SpatialLinesCorrespCreationParameters;

    // Builds the object and runs the whole computation. Progress and cancel may be empty.
    LineCorrespondences(const Detections& detections, const TrajectoryData& trajectoryData,
                        Kv_1_1::SmartPtr<const Params> params, std::shared_ptr<IProgress> progress,
                        std::shared_ptr<Ux::ICancelInfo> cancel);
    // An object read back from a stream written by writeTo, over the workspace's scans. The
    // parameters should be those of the writing object; empty parameters are refused before
    // anything is read. The scans must outlive the object.
    LineCorrespondences(std::istream& in, Kv_1_1::SmartPtr<const Params> params);
    ~LineCorrespondences() override;

    const LineCorrespondences_SpatialLinesCorrespCreationBaseParameters* getParams() const override;
    // Drops steep downward-facing scanner lines found at a finer level.
    void filterColLines(std::vector<Line>& columnLines) const override;
    bool useDevice(const Device& device) const override;
    bool intersect(const Line& a, const Line& b, const LineCorrespondences_IntersectParams* p,
                   const long long& timeDistance) const override;
    bool createPlaneToPlaneCostTerms() const override { return true; }

protected:
    // The base over the detections with these parameters; no stage has run. Throws for
    // empty parameters.
    LineCorrespondences(const Detections& detections, const TrajectoryData& trajectoryData,
                        Kv_1_1::SmartPtr<const Params> params);

    Kv_1_1::SmartPtr<const Params> params;
};

class LineCorrespondencesZTranslation : public LineCorrespondencesBase {
public:
    using Params = LineCorrespondences_SpatialLinesCorrespZTranslationCreationParameters;

    LineCorrespondencesZTranslation(const Detections& detections, const TrajectoryData& trajectoryData,
                                    Kv_1_1::SmartPtr<const Params> params, std::shared_ptr<IProgress> progress,
                                    std::shared_ptr<Ux::ICancelInfo> cancel);
    ~LineCorrespondencesZTranslation() override;

    const LineCorrespondences_SpatialLinesCorrespCreationBaseParameters* getParams() const override;
    // Keeps only near-horizontal lines found at the coarsest level.
    void filterColLines(std::vector<Line>& columnLines) const override;
    bool useDevice(const Device& device) const override;
    bool intersect(const Line& a, const Line& b, const LineCorrespondences_IntersectParams* p,
                   const long long& timeDistance) const override;
    bool createPlaneToPlaneCostTerms() const override { return false; }

protected:
    LineCorrespondencesZTranslation(const Detections& detections, const TrajectoryData& trajectoryData,
                                    Kv_1_1::SmartPtr<const Params> params);

    Kv_1_1::SmartPtr<const Params> params;
};

// The line correspondences of the detections for a bundling mode: LineCorrespondences for
// mode 0 with its parameters, LineCorrespondencesZTranslation for mode 1 with its own; any other
// combination throws "Unknown bundler mode, or wronge type of of param_in. ". Parameters whose
// resolutions, voxel size or rounding step are not positive numbers, or whose
// MinNumLinesInPlane is below 1, are refused before any stage runs. The parameter object must
// not be changed while the computation runs.
std::unique_ptr<LineCorrespondencesBase> createLineCorrespondences(
    BundlingMode mode, const LineCorrespondencesBase::Detections& detections, const TrajectoryData& trajectoryData,
    Kv_1_1::SmartPtr<const LineCorrespondences_SpatialLinesCorrespCreationBaseParameters> params,
    std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel);

}  // namespace Ux::Ambula

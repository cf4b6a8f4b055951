#pragma once
// BundleScenario: a bundle adjustment built from a synthetic recording, as a host would
// build it from a real one, and scored against the recording's truth.
//
// The trajectory the adjustment starts from is the truth perturbed as a drifting SLAM
// result would be, or a trajectory computed from the recording; the targets start from fits
// to the points that first observed them, a little off. The terms are the
// scanner's observations of the scene's planes and sphere targets (points on planes and
// spheres), optionally the IMU's velocity and rotation changes between nodes and the
// gravity measured at the stops.

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "ambula/bundler/BundlerVariables.h"
#include "ambula/bundler/BundlingProblem.h"
#include "sim/Perturbation.h"
#include "sim/Recording.h"

namespace sim {

struct BundleScenarioConfig {
    // The start trajectory: 1 % drift of the distance travelled and 1 degree of heading
    // error by the end of a 60 m run, no noise; the first node stays exact.
    TrajectoryPerturbation perturbation = defaultPerturbation();
    std::uint64_t perturbationSeed = 7;
    // When set, the adjustment starts from this trajectory (a SLAM result computed from the
    // recording) instead of the perturbed truth.
    const TrajectoryData* startTrajectory = nullptr;

    double nodeInterval = 0.5;  // seconds between the nodes of the adjustment
    double pinInterval = 1e9;   // seconds; the default adds no 2D pin terms

    // Initial error of every target: it starts from a fit to the points of the first scan that
    // sees it, carried into the world by the start trajectory (a plane: the least-squares
    // plane; a sphere: its known radius); a plane is then tilted and shifted, a sphere
    // shifted a little more. A plane starts from the first scan whose points spread across
    // it (not a single strip); a plane no scan sees so gets no variable and no terms.
    double planeTilt = 0.01;    // radians
    double planeShift = 0.03;   // metres
    double sphereShift = 0.01;  // metres
    bool sphereRadiusConstant = true;

    // Terms and their weights (residuals are multiplied by the weight).
    std::size_t minPointsPerObservation = 4;
    std::size_t minPointsPerSphereObservation = 5;  // scanner observations of a sphere
    std::size_t minObservationsPerSphere = 3;       // fewer: the sphere gets no terms
    std::size_t maxPointsPerObservation = 40;       // points of a plane observation; evenly thinned beyond
    std::size_t observationStride = 1;              // every n-th observation of a target in a scan
    double pointWeight = 300.0;                     // about 1 / (3 mm)
    // The line LIDAR's sweeps as point terms too (Device::Hokuyo): they tie the nodes to the
    // scene directly, which makes the scanner's mounting observable.
    bool lineLidar = true;
    std::size_t lineLidarStride = 1;  // every n-th sweep
    double lineLidarWeight = 100.0;   // about 1 / (10 mm)
    bool planes = true;
    bool spheres = true;
    double velocityChangeWeight = 0.0;  // 0 adds no IMU velocity terms
    double rotationChangeWeight = 0.0;  // 0 adds no IMU rotation terms
    double gravityWeight = 0.0;         // 0 adds no gravity terms

    static TrajectoryPerturbation defaultPerturbation();

    // The adjustment as the example runs it: nodes 0.1 s apart, which keeps the linear
    // interpolation within about a millimetre of the motion; gravity at the stops weighted
    // 1e4 (about 0.1 mrad); the IMU's velocity and rotation changes weighted 60 and 600.
    static BundleScenarioConfig withMotionTerms();
};

struct TrajectoryErrors {
    double translationRms = 0.0;  // metres
    double translationMax = 0.0;  // metres
    double rotationRms = 0.0;     // degrees
    double rotationMax = 0.0;     // degrees
    double tiltMax = 0.0;         // degrees between the adjusted and the true vertical axes of a node
    std::size_t nodes = 0;
};

// The error of one node, measured as for TrajectoryErrors.
struct NodeError {
    double seconds = 0.0;      // since the recording's start
    double translation = 0.0;  // metres
    double rotation = 0.0;     // degrees
};

struct TargetErrors {
    double planeAngleMax = 0.0;     // degrees between adjusted and true normals, up to the sign
    double planeDistanceMax = 0.0;  // metres: the adjusted plane's distance from the true plane's observed points
    double sphereCentreMax = 0.0;   // metres
    std::size_t planes = 0;
    std::size_t spheres = 0;
};

// Chunks for the chunk-based bundler: windows of `length` seconds from the start of the
// problem's span (its first node or the first stop section a node stands for), each keyed by
// its start and reaching `overlap` seconds into the chunks around it, the last up to the
// span's end. The span comes from the problem's own variables, as a host would take it.
std::map<long long, TimeWindow> chunkWindows(const Ux::Ambula::BundlerVariables& variables, double length,
                                             double overlap);

class BundleScenario {
public:
    BundleScenario(const Recording& recording, const BundleScenarioConfig& config);

    Ux::Ambula::BundlingProblem& problem() { return *problem_; }
    const Ux::Ambula::BundlingProblem& problem() const { return *problem_; }
    const TrajectoryData& startTrajectory() const { return start_; }
    const Recording& recording() const { return recording_; }
    // Scene surface id of each sphere of the problem (the observed spheres).
    const std::map<int, int>& sphereSurfaces() const { return sphereSurfaces_; }
    std::size_t observationTerms() const { return observationTerms_; }

    // Errors are measured after the move that the adjustment leaves free: a translation and a
    // turn about the vertical, fitted to the node positions (least squares). A common tilt
    // counts as error.
    // The node poses of the variables against the true platform poses at their times.
    TrajectoryErrors trajectoryErrors(const Ux::Ambula::BundlerVariables& variables) const;
    // The same, node by node in time order.
    std::vector<NodeError> nodeErrors(const Ux::Ambula::BundlerVariables& variables) const;
    // The observed free planes and spheres of the variables against the scene's.
    TargetErrors targetErrors(const Ux::Ambula::BundlerVariables& variables) const;

private:
    // A plane as a host would detect it in one scan: a point on it and its unit normal.
    struct PlaneSighting {
        Eigen::Vector3d centre;
        Eigen::Vector3d normal;
    };
    std::optional<PlaneSighting> seenPlane(const std::vector<TargetObservation>& observations) const;
    void addPlane(int surface, const PlaneSighting& seen, const BundleScenarioConfig& config, std::mt19937_64& rng);
    void addObservations(const BundleScenarioConfig& config);
    void addSphere(int surface, const std::vector<TargetObservation>& firstSighting,
                   const BundleScenarioConfig& config);

    const Recording& recording_;
    TrajectoryData start_;
    std::unique_ptr<Ux::Ambula::BundlingProblem> problem_;
    std::map<int, int> sphereSurfaces_;  // problem sphere id -> surface id
    std::map<int, int> sphereIds_;       // surface id -> problem sphere id
    std::map<int, std::vector<Eigen::Vector3d>>
        observedPlanePoints_;  // measured points carried into the world by the true poses, thinned
    std::set<int> observedSpheres_;
    std::size_t observationTerms_ = 0;
};

}  // namespace sim

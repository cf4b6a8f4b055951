#pragma once
// The option document of the 3D engine: every member it reads. S stands for
// "TrajectoryBuilder/slowRotationTrajectoryBuilder3dOptions", P for
// "Mapping/poseGraphOptions", C for P/constraintBuilderOptions, O for
// P/optimizationProblemOptions. Lengths in metres, angles in radians, times in seconds.
//
// Local SLAM (S):
//   minRange, maxRange                 scanner points nearer / farther than this from the scanner are dropped
//   voxelFilterResolution              one scanner point per voxel of this edge
//   imuGravityTimeConstant             time constant of the gravity estimate (roll and pitch of the prediction)
//   trackingLossDeltaZ                 a match that moves z farther than this from the prediction is a loss
//   rangeDataMatchingIterations        association rounds of the point-to-plane matching
//   submapsOptions/highResolution      voxel edge of the local map; matches within it are inliers
//   submapsOptions/numRangeData        scanner messages that make the local map
//   planeTsdf3dMatchingOptions/pointsToPlaneWeight        weight of all point-to-plane residuals together
//   absolutePose2dMatchingOptions/translation2dWeight, rotation2dWeight   prior towards the 2D pose
//   pose3dMatchingOptions/translationWeight, rotationWeight                prior towards the prediction
//   ceresScanMatcherOptions/terminationTranslationChange, terminationRotationalChange
//                                      the rounds end when a round moves the pose less than both
//   ceresScanMatcherOptions/ceresSolverOptions/maxNumIterations, numThreads
//   debugOutputPath                    optional text; when not empty, tracking losses and loop edges are
//                                      written below it ("trackingLoss", "constraint")
// Pose graph:
//   Mapping/numBackgroundThreads       checked (>= 1); the pose-graph solve runs on one thread
//   P/optimizeEveryNNodes              nodes between optimisations (0: only the final one)
//   P/matcherTranslationWeight, matcherRotationWeight    weights of the edges between consecutive nodes
//   C/loopClosureTranslationWeight, loopClosureRotationWeight   weights of loop edges
//   C/minScore                         share of a node's points that must match an earlier map for a loop edge
//   C/maxOptimizedConstraintTranslationHorizontalDistance, ...VerticalDistance, ...RotationalDistance
//                                      a loop edge may move a node at most this far from its pose
//   O/noMovementTranslationWeight, noMovementRotationWeight   edges tying nodes while standing
//   O/huberScale                       scale of the Huber loss on loop edges
// The scan matcher of the wrapper, ScanMatcher/fastCorrelativeScanMatcherOptions/:
//   linearXySearchWindow, linearZSearchWindow   translations searched in [-window, window]
//   angularSearchWindow                yaws searched in [-window, window] (pi or more: a full turn)
//   resolution                         voxel edge of the finest search level and of the overlap
//   branchAndBoundDepth                coarser levels, each doubling the voxel edge
//   debugOutputFolder                  optional text; when not empty, each match is written below it
//                                      ("fastMatcher")

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OptionTable.h"

namespace mapping::engine::slam3d {

struct ScanMatcherOptions {
    double linearXyWindow = 2.0;
    double linearZWindow = 1.0;
    double angularWindow = 3.141592653589793;
    double resolution = 0.05;
    int depth = 4;
    std::string debugOutputFolder;
};

struct Options3D {
    double minRange = 0.7;
    double maxRange = 50.0;
    double voxelFilterResolution = 0.05;
    double imuGravityTimeConstant = 1.0;
    double trackingLossDeltaZ = 0.4;
    int matchingRounds = 2;
    double highResolution = 0.1;
    int numRangeData = 27;
    double pointsToPlaneWeight = 100.0;
    double translation2dWeight = 10.0;
    double rotation2dWeight = 10.0;
    double translation3dWeight = 0.005;
    double rotation3dWeight = 10.0;
    double terminationTranslationChange = 0.0005;
    double terminationRotationalChange = 8.726646259971648e-05;
    int maxNumIterations = 100;
    int numThreads = 2;
    std::string debugOutputPath;

    unsigned numBackgroundThreads = 2;
    int optimizeEveryNNodes = 36;
    double matcherTranslationWeight = 1000.0;
    double matcherRotationWeight = 1000.0;
    double loopClosureTranslationWeight = 1000.0;
    double loopClosureRotationWeight = 1000.0;
    double minScore = 0.5;
    double maxHorizontalDistance = 3.0;
    double maxVerticalDistance = 10.0;
    double maxRotationalDistance = 0.17453292519943295;
    double noMovementTranslationWeight = 1.0e9;
    double noMovementRotationWeight = 1.0e9;
    double huberScale = 200.0;
    ScanMatcherOptions scanMatcher;
};

const std::vector<OptionMember>& options3DMembers();
// True when the document has a 3D trajectory builder section.
bool isOptions3D(const nlohmann::json& document);
std::string defaultOptions3DText();
// Reads a document that passed checkDocument.
Options3D readOptions3D(const nlohmann::json& document);

}  // namespace mapping::engine::slam3d

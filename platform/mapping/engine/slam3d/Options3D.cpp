/*
 * Holds the table of options the 3D engine reads and turns a checked JSON document into an
 * Options3D. The same table serves the check of a document, the default document and, through
 * matching paths, the reading, so a path must be spelled alike in table and reader. Documents are
 * meant to be checked against the table first, since readOptions3D does no range checks of its
 * own. The two debug output paths are outside the table and handled separately.
 */
#include "slam3d/Options3D.h"

namespace mapping::engine::slam3d {

namespace {

using P = std::vector<std::string>;
const std::string kTB = "TrajectoryBuilder";
const std::string kS = "slowRotationTrajectoryBuilder3dOptions";

// Puts the two section names in front: submapsOptions and highResolution become TrajectoryBuilder,
// slowRotationTrajectoryBuilder3dOptions, submapsOptions, highResolution. The table and the reader
// both use it, so the prefix is spelled in one place.
P s(std::initializer_list<std::string> rest) {
    P path = {kTB, kS};
    path.insert(path.end(), rest);
    return path;
}
// The same for the pose graph section: optimizeEveryNNodes becomes Mapping, poseGraphOptions,
// optimizeEveryNNodes.
P pg(std::initializer_list<std::string> rest) {
    P path = {"Mapping", "poseGraphOptions"};
    path.insert(path.end(), rest);
    return path;
}

// Stands as the upper bound of angularSearchWindow, whose default is pi: larger values are allowed
// and mean a full turn as well.
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Each row gives path, type, default and lower bound, and some rows add a flag and an upper bound,
// such as 1.0 for minScore, which is a share. The defaults repeat those of the structs in the
// header, so both must be changed together. Angles are in radians: 0.17453292519943295 is 10
// degrees and 8.726646259971648e-05 is 0.005 degrees. A new option needs a row here, a field in
// the struct and a line in readOptions3D.
const std::vector<OptionMember>& options3DMembers() {
    // Built on the first call and then shared, so the returned reference stays valid until the
    // program ends. The rows use kTB and kS, which are set up during static initialisation; a call
    // from another file's static initialiser could come before that.
    static const std::vector<OptionMember> members = {
        {s({"minRange"}), OptionType::Real, 0.7, 0.0},
        {s({"maxRange"}), OptionType::Real, 50.0, 0.0, true},
        {s({"voxelFilterResolution"}), OptionType::Real, 0.05, 0.0, true},
        {s({"imuGravityTimeConstant"}), OptionType::Real, 1.0, 0.0, true},
        {s({"trackingLossDeltaZ"}), OptionType::Real, 0.4, 0.0, true},
        {s({"rangeDataMatchingIterations"}), OptionType::Unsigned, 2, 1.0},
        {s({"submapsOptions", "highResolution"}), OptionType::Real, 0.1, 0.0, true},
        {s({"submapsOptions", "numRangeData"}), OptionType::Integer, 27, 1.0},
        {s({"planeTsdf3dMatchingOptions", "pointsToPlaneWeight"}), OptionType::Real, 100.0, 0.0, true},
        {s({"absolutePose2dMatchingOptions", "translation2dWeight"}), OptionType::Real, 10.0, 0.0},
        {s({"absolutePose2dMatchingOptions", "rotation2dWeight"}), OptionType::Real, 10.0, 0.0},
        {s({"pose3dMatchingOptions", "translationWeight"}), OptionType::Real, 0.005, 0.0},
        {s({"pose3dMatchingOptions", "rotationWeight"}), OptionType::Real, 10.0, 0.0},
        {s({"ceresScanMatcherOptions", "terminationTranslationChange"}), OptionType::Real, 0.0005, 0.0},
        {s({"ceresScanMatcherOptions", "terminationRotationalChange"}), OptionType::Real, 8.726646259971648e-05, 0.0},
        {s({"ceresScanMatcherOptions", "ceresSolverOptions", "maxNumIterations"}), OptionType::Integer, 100, 1.0},
        {s({"ceresScanMatcherOptions", "ceresSolverOptions", "numThreads"}), OptionType::Integer, 2, 1.0},
        {{"Mapping", "numBackgroundThreads"}, OptionType::Unsigned, 2, 1.0},
        {pg({"optimizeEveryNNodes"}), OptionType::Integer, 36, 0.0},
        {pg({"matcherTranslationWeight"}), OptionType::Real, 1000.0, 0.0},
        {pg({"matcherRotationWeight"}), OptionType::Real, 1000.0, 0.0},
        {pg({"constraintBuilderOptions", "loopClosureTranslationWeight"}), OptionType::Real, 1000.0, 0.0},
        {pg({"constraintBuilderOptions", "loopClosureRotationWeight"}), OptionType::Real, 1000.0, 0.0},
        {pg({"constraintBuilderOptions", "minScore"}), OptionType::Real, 0.5, 0.0, false, 1.0},
        {pg({"constraintBuilderOptions", "maxOptimizedConstraintTranslationHorizontalDistance"}), OptionType::Real, 3.0,
         0.0},
        {pg({"constraintBuilderOptions", "maxOptimizedConstraintTranslationVerticalDistance"}), OptionType::Real, 10.0,
         0.0},
        {pg({"constraintBuilderOptions", "maxOptimizedConstraintRotationalDistance"}), OptionType::Real,
         0.17453292519943295, 0.0},
        {pg({"optimizationProblemOptions", "noMovementTranslationWeight"}), OptionType::Real, 1.0e9, 0.0},
        {pg({"optimizationProblemOptions", "noMovementRotationWeight"}), OptionType::Real, 1.0e9, 0.0},
        {pg({"optimizationProblemOptions", "huberScale"}), OptionType::Real, 200.0, 0.0, true},
        {{"ScanMatcher", "fastCorrelativeScanMatcherOptions", "linearXySearchWindow"}, OptionType::Real, 2.0, 0.0},
        {{"ScanMatcher", "fastCorrelativeScanMatcherOptions", "linearZSearchWindow"}, OptionType::Real, 1.0, 0.0},
        {{"ScanMatcher", "fastCorrelativeScanMatcherOptions", "angularSearchWindow"},
         OptionType::Real,
         3.141592653589793,
         0.0,
         false,
         kInf},
        {{"ScanMatcher", "fastCorrelativeScanMatcherOptions", "resolution"}, OptionType::Real, 0.05, 0.001},
        {{"ScanMatcher", "fastCorrelativeScanMatcherOptions", "branchAndBoundDepth"},
         OptionType::Integer,
         4,
         1.0,
         false,
         8.0},
    };
    return members;
}

bool isOptions3D(const nlohmann::json& document) {
    // The order of the tests matters: the const operator[] of the JSON library must not be used
    // with a missing key, so each contains comes before the access. Only the presence of the 3D
    // section is tested, not its members.
    return document.is_object() && document.contains(kTB) && document[kTB].is_object() && document[kTB].contains(kS);
}

// The output paths are optional and have no row in the table, so they are added by hand to make
// them appear in the default document. The sections they go into already exist, because the table
// has members there.
std::string defaultOptions3DText() {
    nlohmann::json document = defaultDocument(options3DMembers());
    document[kTB][kS]["debugOutputPath"] = "";
    document["ScanMatcher"]["fastCorrelativeScanMatcherOptions"]["debugOutputFolder"] = "";
    return document.dump();
}

// Copies each member into its field, under names that partly differ, such as
// rangeDataMatchingIterations into matchingRounds. A restart calls it again on a document with a
// replaced builder section, after checkDocument has passed it.
Options3D readOptions3D(const nlohmann::json& d) {
    // The conversion accepts any JSON number, so a weight written as 10 reads as 10.0; a text or
    // another non-number throws.
    const auto real = [&](const P& path) { return member(d, path).get<double>(); };
    const auto integer = [&](const P& path) { return member(d, path).get<int>(); };
    Options3D o;
    o.minRange = real(s({"minRange"}));
    o.maxRange = real(s({"maxRange"}));
    o.voxelFilterResolution = real(s({"voxelFilterResolution"}));
    o.imuGravityTimeConstant = real(s({"imuGravityTimeConstant"}));
    o.trackingLossDeltaZ = real(s({"trackingLossDeltaZ"}));
    o.matchingRounds = integer(s({"rangeDataMatchingIterations"}));
    o.highResolution = real(s({"submapsOptions", "highResolution"}));
    o.numRangeData = integer(s({"submapsOptions", "numRangeData"}));
    o.pointsToPlaneWeight = real(s({"planeTsdf3dMatchingOptions", "pointsToPlaneWeight"}));
    o.translation2dWeight = real(s({"absolutePose2dMatchingOptions", "translation2dWeight"}));
    o.rotation2dWeight = real(s({"absolutePose2dMatchingOptions", "rotation2dWeight"}));
    o.translation3dWeight = real(s({"pose3dMatchingOptions", "translationWeight"}));
    o.rotation3dWeight = real(s({"pose3dMatchingOptions", "rotationWeight"}));
    o.terminationTranslationChange = real(s({"ceresScanMatcherOptions", "terminationTranslationChange"}));
    o.terminationRotationalChange = real(s({"ceresScanMatcherOptions", "terminationRotationalChange"}));
    o.maxNumIterations = integer(s({"ceresScanMatcherOptions", "ceresSolverOptions", "maxNumIterations"}));
    o.numThreads = integer(s({"ceresScanMatcherOptions", "ceresSolverOptions", "numThreads"}));
    // The const access does not create missing sections, so both must exist. The table's required
    // members below them ensure this once the document has been checked.
    const nlohmann::json& builder = d[kTB][kS];
    // The table does not cover this member, so presence and type are tested here. If it is missing
    // or not a text, the field keeps its default and no error is raised.
    if (builder.contains("debugOutputPath") && builder["debugOutputPath"].is_string())
        o.debugOutputPath = builder["debugOutputPath"].get<std::string>();
    // Builds paths in the scan matcher section, which lies outside both prefixes above. These
    // values go into the nested scanMatcher struct, which createScanMatcher passes on alone.
    const auto fast = [](const char* name) { return P{"ScanMatcher", "fastCorrelativeScanMatcherOptions", name}; };
    o.scanMatcher.linearXyWindow = real(fast("linearXySearchWindow"));
    o.scanMatcher.linearZWindow = real(fast("linearZSearchWindow"));
    o.scanMatcher.angularWindow = real(fast("angularSearchWindow"));
    o.scanMatcher.resolution = real(fast("resolution"));
    o.scanMatcher.depth = integer(fast("branchAndBoundDepth"));
    // Optional like debugOutputPath above, and treated the same way.
    const nlohmann::json& fastSection = d["ScanMatcher"]["fastCorrelativeScanMatcherOptions"];
    if (fastSection.contains("debugOutputFolder") && fastSection["debugOutputFolder"].is_string())
        o.scanMatcher.debugOutputFolder = fastSection["debugOutputFolder"].get<std::string>();
    // Read directly because the field is unsigned, while the integer helper gives an int.
    o.numBackgroundThreads = member(d, {"Mapping", "numBackgroundThreads"}).get<unsigned>();
    o.optimizeEveryNNodes = integer(pg({"optimizeEveryNNodes"}));
    o.matcherTranslationWeight = real(pg({"matcherTranslationWeight"}));
    o.matcherRotationWeight = real(pg({"matcherRotationWeight"}));
    o.loopClosureTranslationWeight = real(pg({"constraintBuilderOptions", "loopClosureTranslationWeight"}));
    o.loopClosureRotationWeight = real(pg({"constraintBuilderOptions", "loopClosureRotationWeight"}));
    o.minScore = real(pg({"constraintBuilderOptions", "minScore"}));
    o.maxHorizontalDistance =
        real(pg({"constraintBuilderOptions", "maxOptimizedConstraintTranslationHorizontalDistance"}));
    o.maxVerticalDistance = real(pg({"constraintBuilderOptions", "maxOptimizedConstraintTranslationVerticalDistance"}));
    o.maxRotationalDistance = real(pg({"constraintBuilderOptions", "maxOptimizedConstraintRotationalDistance"}));
    o.noMovementTranslationWeight = real(pg({"optimizationProblemOptions", "noMovementTranslationWeight"}));
    o.noMovementRotationWeight = real(pg({"optimizationProblemOptions", "noMovementRotationWeight"}));
    o.huberScale = real(pg({"optimizationProblemOptions", "huberScale"}));
    return o;
}

}  // namespace mapping::engine::slam3d

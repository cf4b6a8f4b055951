/*
 * Estimates the yaw and height offset between a 3D scanner and a line LIDAR from the times a
 * mobile system stood still. Each scan is cut into packages by head turn, and neighbouring
 * stationary packages are joined into runs. For a long enough run, the scanner's points are
 * matched against the LIDAR's averaged profile, which gives candidate poses with an overlap. The
 * candidates of all scans are pooled, and the better half votes in separate yaw and height
 * histograms, whose fullest buckets are combined into the returned peaks.
 */
#include "ambula/calibration/MobileScannerSystemRoughCalibration.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ambula/calibration/CalibrationOptionKeys.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/Exceptions.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/TrafoT.h"
#include "ambula/trajectory/ROSDataConverter.h"
#include "data/AmbulaOptions.h"
#include "kv/Directory.h"
#include "mapping/Mapper.h"
#include "ux/Models.h"

namespace Ux::Ambula {

namespace {

// The names every error of this calculation carries, and the source lines of its errors.
const char* const kFunction = "Ux::Ambula::calculateRoughSystemCalibration";
const char* const kFile = "MobileScannerSystemRoughCalibration";
constexpr unsigned kLineNoService = 55;
constexpr unsigned kLineOptions = 82;
constexpr unsigned kLineCancelRun = 232;
constexpr unsigned kLineCancelEnd = 246;
constexpr unsigned kLineCancelScan = 264;
const char* const kMapperName = "Cartographer-Master";
const char* const kMatcherFolder = "fastMatcher";

constexpr double kPackageAngle = 0.17453292519943295;  // 10 degrees of head turn
// At 10 degrees per package, 18 packages are about 180 degrees of head turn; a shorter standstill
// is not matched.
constexpr std::size_t kMinRunPackages = 18;

[[noreturn]] void fail(const Kv_1_1::String& message, unsigned line) {
    throwInternalError(message, Kv_1_1::String(kFunction), kFile, line);
}

// A null cancel object means the calculation cannot be cancelled. Cancelling leaves by exception,
// so the poses gathered so far are discarded.
void pollCancel(const std::shared_ptr<Ux::ICancelInfo>& cancel, unsigned line) {
    if (cancel && cancel->isCancelled()) throw CancelException(Kv_1_1::String(kFunction), Kv_1_1::String(kFile), line);
}

// The function name in the log entry is fixed, so only prepareRoughCalibrationDebugFolder should
// log through this helper.
void logLevel3(const std::string& text, unsigned line) {
    Ux::Models::instance()->appendLogMsgExt(Kv_1_1::String(text.c_str()), 3, Kv_1_1::String(kFile), line,
                                            Kv_1_1::String("Ux::Ambula::prepareRoughCalibrationDebugFolder"));
}

// One record that reports motion is enough to reject the package. Null records are passed over,
// and a package without any status records counts as stationary.
bool allStationary(const SensorData& data) {
    for (const auto& [name, records] : data.scanningStatusSensors)
        for (const auto& [time, status] : records)
            if (status && !status->getStationary()) return false;
    return true;
}

// The bucket of a value: value x (1 / size), truncated toward zero.
int bucketOf(double value, double size, const char* key) {
    // Truncation makes bucket 0 twice as wide as the others: with size 0.1, the value 0.25 gives
    // bucket 2, while 0.05 and -0.05 both give bucket 0.
    const double scaled = value * (1.0 / size);
    // Converting a double outside the int range is undefined behaviour, so NaN, infinity and too
    // large values must be stopped before the cast.
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 2147483647.0)
        fail(Kv_1_1::String(
                 (std::string("The bucket size \"") + key + "\" gives no bucket for " + std::to_string(value) + ".")
                     .c_str()),
             __LINE__);
    return static_cast<int>(scaled);
}

double bucketSize(const OptionKey<double>& option) {
    const double size = readOption(option);
    // The negated comparison also catches NaN, for which size > 0.0 is false.
    if (!(size > 0.0) || !std::isfinite(size))
        fail(Kv_1_1::String((std::string("The option \"") + option.key + "\" must be positive and finite.").c_str()),
             __LINE__);
    return size;
}

// The `count` buckets of the highest counts; of buckets with equal counts the highest.
std::vector<int> chosenBuckets(const std::map<int, int>& counts, int count) {
    std::map<int, int> byCount;  // count -> bucket
    // Buckets arrive in ascending order, so a later one overwrites an earlier one with the same
    // count. The counts {-1: 4, 0: 4, 2: 1} become {4: 0, 1: 2}, and asking for two buckets gives
    // 0 and then 2. Fewer than count buckets come back when there are too few distinct counts.
    for (const auto& [bucket, n] : counts) byCount[n] = bucket;
    std::vector<int> chosen;
    for (auto it = byCount.rbegin(); it != byCount.rend() && static_cast<int>(chosen.size()) < count; ++it)
        chosen.push_back(it->second);
    return chosen;
}

// Builds the mapper from the service's own 3D options with a few values replaced. The order
// matters: availability is tested before the service is asked for anything, and the edited options
// are checked before a mapper is constructed from them.
mapping::Mapper makeMapper() {
    if (!mapping::isServiceAvailable()) fail(Kv_1_1::String("No mapping service available."), kLineNoService);
    const std::string name = mapping::Mapper::getMapperName().get();
    if (name != kMapperName)
        fail(Kv_1_1::String(
                 ("The mapping service's mapper \"" + name + "\" offers no scan matcher for the rough calibration.")
                     .c_str()),
             __LINE__);
    nlohmann::json document = nlohmann::json::parse(mapping::Mapper::getOptions("3D"));
    const Kv_1_1::String folder = AmbulaOptions::getOption<Kv_1_1::String>(
        Kv_1_1::String("RoughSystemCalibrationOutputFolder"), Kv_1_1::String(""));
    // Indexing a non-const JSON object creates missing keys, so absent sections are added here
    // instead of raising an error.
    nlohmann::json& fast = document["ScanMatcher"]["fastCorrelativeScanMatcherOptions"];
    fast["debugOutputFolder"] = prepareRoughCalibrationDebugFolder(folder);
    fast["linearZSearchWindow"] = 0.5;
    const std::string text = document.dump();
    if (!mapping::Mapper::checkOptions(text)) fail(Kv_1_1::String("Invalid options provided."), kLineOptions);
    return mapping::Mapper(text, nullptr);
}

}  // namespace

// Returns the folder to use, or an empty string if it is too short or unusable. Problems are
// logged rather than thrown, so a bad debug folder does not stop the calibration.
std::string prepareRoughCalibrationDebugFolder(const Kv_1_1::String& folder) {
    if (folder.length() < 2) return {};
    namespace fs = std::filesystem;
    const std::string text = folder.stringAnsi();
    const fs::path path(text);
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link still counts as existing. The
    // following status call resolves the link, finds no directory and has the path refused, while
    // a link to a real directory is accepted.
    const fs::file_status status = fs::symlink_status(path, error);
    // The path is normalised first so that a detour such as "/tmp/.." is also recognised as the
    // root.
    const bool isRoot = path.has_root_path() && path.lexically_normal() == path.root_path();
    if (isRoot || (fs::exists(status) && !fs::is_directory(fs::status(path, error)))) {
        logLevel3("The rough calibration's output folder \"" + text + "\" is not usable; no debug output.", __LINE__);
        return {};
    }
    const Kv_1_1::SmartPtr<Kv_1_1::Directory> directory = Kv_1_1::Directory::fromString(folder);
    if (!directory->create()) {
        logLevel3("The rough calibration's output folder \"" + text + "\" cannot be created; no debug output.",
                  __LINE__);
        return {};
    }
    const Kv_1_1::SmartPtr<Kv_1_1::Directory> matcher = directory->appendLevel(Kv_1_1::String(kMatcherFolder));
    if (matcher->exists()) {
        // Only the library's own subfolder is emptied; a user's folder of that name stays.
        const bool link = fs::is_symlink(fs::symlink_status(path / kMatcherFolder, error));
        // A link is refused whatever the ownership check would say, because its contents belong to
        // a folder somewhere else.
        if (link || !matcher->isOwned()) {
            logLevel3("The folder \"" + (path / kMatcherFolder).string() +
                          "\" was not made by the rough calibration; no debug output.",
                      __LINE__);
            return {};
        }
        // This runs each time a mapper is made, which is once per scan, so results an earlier scan
        // left here are removed.
        matcher->removeContents(true);
    } else if (!matcher->create() || !matcher->markOwned()) {
        logLevel3("The folder \"" + (path / kMatcherFolder).string() + "\" cannot be created; no debug output.",
                  __LINE__);
        return {};
    }
    // The result is the folder as given, not the matcher subfolder prepared inside it.
    return text;
}

// Handles one scan and returns the candidate poses of all its runs, run after run and not sorted
// by overlap. A scan without a long enough standstill gives an empty result, not an error.
std::vector<mapping::Pose3DWithOverlap> calculateRoughSystemCalibration(const IMobileScanData* scan,
                                                                        std::shared_ptr<const SensorData> sensorData,
                                                                        std::shared_ptr<IProgress> progress,
                                                                        std::shared_ptr<Ux::ICancelInfo> cancel) {
    if (scan == nullptr) fail(Kv_1_1::String("No scan provided."), __LINE__);
    if (!sensorData) fail(Kv_1_1::String("No sensor data provided."), __LINE__);
    mapping::Mapper mapper = makeMapper();
    const mapping::ScanMatcher matcher = mapper.createScanMatcher();

    const int perScanline = readOption(Options::Trajectory3D_NumVerticalPointsPerScanline);
    if (perScanline <= 0)
        fail(Kv_1_1::String("The option \"Trajectory3D_NumVerticalPointsPerScanline\" must be positive."), __LINE__);
    const Kv_1_1::SmartPtr<Ux::PtDataScan> pointData = scan->getPointData();
    if (!pointData) fail(Kv_1_1::String("The scan has no point data."), __LINE__);
    // A scan with fewer rows than the option asks for is sampled at every row.
    const int step = std::max(1, pointData->getRowCount() / perScanline);
    const ROSDataConverter converter(scan, *sensorData, step);
    const std::vector<TimeWindow> packages = converter.createMappingPackages(kPackageAngle);

    // This first pass reads only the status records of each package. The points are fetched later
    // with the last argument set to true, and only for runs that are long enough.
    std::vector<bool> stationary(packages.size(), false);
    for (std::size_t i = 0; i < packages.size(); ++i)
        stationary[i] = allStationary(
            converter.createROSDataForMappingPackage(packages[i], TrafoT<double>(), nullptr, false, false));
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, last)
    // Joins neighbouring stationary packages: the flags 0, 1, 1, 0, 1 give the runs [1, 3) and [4,
    // 5).
    for (std::size_t i = 0; i < packages.size();) {
        if (!stationary[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < packages.size() && stationary[j]) ++j;
        runs.emplace_back(i, j);
        i = j;
    }

    const auto& sweeps = checkedAt(sensorData->rangefinderSensors, std::string("scan"));
    std::vector<mapping::Pose3DWithOverlap> result;
    for (const auto& [first, last] : runs) {
        if (last - first < kMinRunPackages) continue;
        // The scanner's points of the standstill.
        std::vector<mapping::RangefinderPoint> cloud3D;
        // The limits start crossed, so a run without any scanner records leaves an empty time
        // window and no LIDAR sweep is averaged.
        long long lower = std::numeric_limits<long long>::max();
        long long upper = std::numeric_limits<long long>::min() + 1;
        for (std::size_t k = first; k < last; ++k) {
            const SensorData data =
                converter.createROSDataForMappingPackage(packages[k], TrafoT<double>(), nullptr, false, true);
            for (const auto& [time, record] : checkedAt(data.rangefinderSensors, ROSDataConverter::quiboName)) {
                // The window grows before the null check, so a null record's time still counts.
                // These times are used below to search the LIDAR sweeps, so both sensors must
                // share one time base.
                lower = std::min(lower, time);
                upper = std::max(upper, time);
                if (!record) continue;
                for (const mapping::TimedRangefinderPoint& point : record->getRanges()) {
                    if (point.vectors.size() < 2) continue;
                    const auto& p = point.vectors[0];
                    const auto& q = point.vectors[1];
                    const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
                    const float pp = p.x * p.x + p.y * p.y + p.z * p.z;
                    const float qq = q.x * q.x + q.y * q.y + q.z * q.z;
                    // Keeps a point only if its two vectors differ by more than a millionth of the
                    // shorter one's length; both sides are squared. For vectors of length 10 that
                    // is 0.00001. Two zero vectors fail too, as 0 > 0 is false.
                    if (dx * dx + dy * dy + dz * dz > 1e-12f * std::min(pp, qq))
                        cloud3D.push_back({point.position, point.vectors});
                }
            }
        }
        // The line LIDAR's profile averaged over the standstill: each entry by the records
        // that added to it (a shorter or empty record does not pull entries to the sensor).
        std::vector<double> sx, sy, sz;
        std::vector<int> added;
        for (auto it = sweeps.lower_bound(lower); it != sweeps.end() && it->first <= upper; ++it) {
            if (!it->second) continue;
            const auto& points = it->second->getRanges();
            // The first record that has points fixes the profile's length. Empty records before it
            // leave sx empty, so the next one tries again.
            if (sx.empty()) {
                sx.assign(points.size(), 0.0);
                sy.assign(points.size(), 0.0);
                sz.assign(points.size(), 0.0);
                added.assign(points.size(), 0);
            }
            // Entries beyond the profile's length are ignored, and a shorter record adds only to
            // the entries it has.
            const std::size_t n = std::min(points.size(), sx.size());
            for (std::size_t i = 0; i < n; ++i) {
                sx[i] += points[i].position.x;
                sy[i] += points[i].position.y;
                sz[i] += points[i].position.z;
                ++added[i];
            }
        }
        const float stretch = static_cast<float>(readOption(Options::RoughSystemCalibration_Z_Stretch));
        std::vector<mapping::RangefinderPoint> cloud2D;
        // The profile is laid down three times to give it extent in height. With a stretch of 0.5,
        // an entry averaging z = 0.1 appears at 0.1, 0.6 and -0.4.
        for (const float dz : {0.0f, stretch, -stretch})
            for (std::size_t i = 0; i < sx.size(); ++i) {
                // This is at least 1, because the record that set the profile's length also added
                // to every entry.
                const float c = static_cast<float>(added[i]);
                const mapping::Vector3<float> a(static_cast<float>(sx[i]) / c, static_cast<float>(sy[i]) / c,
                                                dz + static_cast<float>(sz[i]) / c);
                // One NaN or infinite reading spoils the sum of its entry for the whole run, so
                // that entry is left out while the others stay.
                if (std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z)) cloud2D.push_back({a, {}});
            }
        // Runs share 80 percent equally. Those skipped as too short add nothing, and the closing
        // setProgress makes up the difference. The cancel check here is reached only when a
        // progress object was passed.
        if (progress) {
            pollCancel(cancel, kLineCancelRun);
            progress->addProgress(80.0 / static_cast<double>(runs.size()));
        }
        if (!cloud3D.empty() && !cloud2D.empty()) {
            const std::vector<mapping::Pose3DWithOverlap> poses = matcher.match(cloud3D, cloud2D);
            result.insert(result.end(), poses.begin(), poses.end());
        }
    }
    if (progress) {
        pollCancel(cancel, kLineCancelEnd);
        progress->addProgress(20.0);
        progress->setProgress(100.0);
    }
    return result;
}

// Pools the candidates of all scans before looking for peaks, so a scan with many poses has more
// votes than one with few.
std::vector<RoughSystemCalibrationPeak> calculateRoughSystemCalibration(
    const std::vector<const IMobileScanData*>& scans, std::shared_ptr<const SensorData> sensorData,
    std::shared_ptr<IProgress> progress, std::shared_ptr<Ux::ICancelInfo> cancel) {
    std::vector<mapping::Pose3DWithOverlap> poses;
    for (const IMobileScanData* scan : scans) {
        pollCancel(cancel, kLineCancelScan);
        if (scan == nullptr) fail(Kv_1_1::String("No scan provided."), __LINE__);
        const auto partial = std::make_shared<PartialProgress>(progress, 1.0 / static_cast<double>(scans.size()));
        // Access is held for this iteration only and must be acquired before the calculation reads
        // the scan's points.
        const ScanAccessHandle access = scan->acquireAccess();
        const std::vector<mapping::Pose3DWithOverlap> found =
            calculateRoughSystemCalibration(scan, sensorData, progress ? partial : nullptr, cancel);
        poses.insert(poses.end(), found.begin(), found.end());
    }
    // The scans' shares add up to 100 only up to rounding (and not at all for no scans).
    if (progress) progress->setProgress(100.0);
    return getBestRoughSystemCalibrationPeaks(std::move(poses), 2);
}

// Returns up to count * count peaks, ordered by yaw votes and then by height votes. No poses, or
// only a single one, give no peaks.
std::vector<RoughSystemCalibrationPeak> getBestRoughSystemCalibrationPeaks(
    std::vector<mapping::Pose3DWithOverlap> poses, int count) {
    // The stable sort keeps poses of equal overlap in scan order, so which of them fall into the
    // voting half is reproducible.
    std::stable_sort(
        poses.begin(), poses.end(),
        [](const mapping::Pose3DWithOverlap& a, const mapping::Pose3DWithOverlap& b) { return a.overlap > b.overlap; });
    const double rotationBucket = bucketSize(Options::SystemCalibration_ScanMatcherRotBucketSize);
    const double translationBucket = bucketSize(Options::SystemCalibration_ScanMatcherTransBucketSize);
    std::map<int, int> yawCounts, zCounts;
    // Only the better half votes, rounded down: of 5 poses the best 2 count.
    for (std::size_t i = 0; i < poses.size() / 2; ++i) {
        const mapping::Rigid3<double>& p = poses[i].pose;
        // Both values are read from the inverted pose, so height is the inverse's translation, not
        // simply the negated z of the match. Yaw is the heading of the rotated x axis in the xy
        // plane: an axis turned onto y gives pi / 2.
        const TrafoT<double> inverse = TrafoT<double>(p, true).inverse();
        const Eigen::Vector3d x = TrafoT<double>::rotate(inverse.rotation, Eigen::Vector3d::UnitX());
        const double yaw = std::atan2(x.y(), x.x());
        const double z = inverse.translation.z();
        ++yawCounts[bucketOf(yaw, rotationBucket, Options::SystemCalibration_ScanMatcherRotBucketSize.key)];
        ++zCounts[bucketOf(z, translationBucket, Options::SystemCalibration_ScanMatcherTransBucketSize.key)];
    }
    std::vector<RoughSystemCalibrationPeak> peaks;
    // Yaw and height were counted separately, so every chosen yaw is paired with every chosen
    // height, including pairs that no single pose had.
    for (const int yawBucket : chosenBuckets(yawCounts, count))
        for (const int zBucket : chosenBuckets(zCounts, count)) {
            RoughSystemCalibrationPeak peak;
            // A bucket is turned back into its edge nearer zero, not its middle: with size 0.1, a
            // height of 0.25 falls in bucket 2 and is reported as 0.2.
            peak.zOffset = zBucket * translationBucket;
            peak.yaw = yawBucket * rotationBucket;
            peaks.push_back(peak);
        }
    return peaks;
}

}  // namespace Ux::Ambula

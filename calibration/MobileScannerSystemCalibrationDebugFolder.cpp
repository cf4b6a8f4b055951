// The fine calibration's pairs as workspace objects. Errors name the class's source file,
// "MobileScannerSystemCalibration".

#include <cstdio>
#include <map>

#include "ambula/calibration/MobileScannerSystemCalibration.h"
#include "ambula/foundation/InternalError.h"
#include "ux/Models.h"
#include "ux/PointSet.h"
#include "ux/Workspace.h"

namespace Ux::Ambula {

namespace {

constexpr const char* kSourceFile = "MobileScannerSystemCalibration.cpp";
constexpr const char* kFunction = "Ux::Ambula::MobileScannerSystemCalibration::createDebugFolder";
constexpr unsigned kShownToken = 21;

// The name is the prefix followed by half the duration in integer time: times 1000 and 2001 give
// 500 and the name Hok_500. It turns negative if the line was scanned against time.
Kv_1_1::SmartPtr<Ux::Line> lineObject(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const char* prefix,
                                      long long halfDuration) {
    auto line = Kv_1_1::makeSmart<Ux::Line>();
    line->setPoints(a, b);
    Kv_1_1::String name(prefix);
    name << halfDuration;
    line->setName(name, 0);
    return line;
}

// The range-corrected point: scale * p + offset * p / |p| (a zero vector stays unnormalised).
Eigen::Vector3d corrected(const Eigen::Vector3d& p, double scale, double offset) {
    // Moves the point along its own beam. Example: (3, 0, 4) has length 5; scale 1 and offset 0.1
    // give (3.06, 0, 4.08). Testing n first avoids a division by zero.
    const double n = p.norm();
    return scale * p + offset * (n > 0.0 ? Eigen::Vector3d(p / n) : p);
}

}  // namespace

void MobileScannerSystemCalibration::createDebugFolder(const Kv_1_1::String& name, const TrafoT<double>& estimate,
                                                       double rangeOffset, double rangeScale,
                                                       const CorrespondenceMap& correspondences,
                                                       const Settings& settings) const {
    // The scan member is null unless exactly one scan was given to the constructor, so this output
    // is not available for a calibration over several scans. A scan of another type fails the cast
    // and ends in the same error.
    const Ux::Scan2DataBase* hostScan = dynamic_cast<const Ux::Scan2DataBase*>(scan);
    if (scan == nullptr || hostScan == nullptr)
        throwInternalError("No scan available for the debug folder.", kFunction, kSourceFile, __LINE__);
    const int rows = hostScan->getScanDataInterf()->getRowCount();
    const SensorData::TimeMap<mapping::RangefinderData>* records = nullptr;
    if (sensorData) {
        // Without a rangefinder sensor records stays null, each pair is skipped below, and an
        // empty folder is still attached.
        const auto* first = SensorData::firstSensor(sensorData->rangefinderSensors);
        if (first != nullptr) records = &first->second;
    }

    auto folder = Kv_1_1::makeSmart<Ux::PtSetFolder>();
    folder->setName(name, 0);
    const TrafoT<double> t0 = getTrafo(settings.start.translation, settings.start.eulerAngles);
    // The start transform acts first and the estimate second, the same order in which run builds
    // its result. The raw scanner points need both.
    const TrafoT<double> f = estimate * t0;
    std::map<long long, int> counters;
    {
        // The access handle lives for this block alone, which covers each getLocalPoint call and
        // ends before the workspace is touched.
        const ScanAccessHandle access = scan->acquireAccess();
        for (const auto& [hKey, inner] : correspondences) {
            for (const auto& [vKey, pair] : inner) {
                const Line& h = pair.horizontalLine;
                const Line& v = pair.verticalLine;
                const long long column = v.info.scanLine;
                // Counts the pairs within a column from 0, so that names stay distinct. It
                // advances before the record is looked up, so a pair skipped for want of a record
                // leaves a gap in the numbers.
                const int k = counters[column]++;
                char number[32];
                // Column 12 with its second pair gives 000012_01, and the object is named
                // Col_000012_01_ followed by the folder name. Two ints with sign and the
                // underscore need at most 23 characters, so the buffer is large enough.
                std::snprintf(number, sizeof number, "%06d_%02d", static_cast<int>(column), k);
                Kv_1_1::String objectName("Col_");
                objectName << number << "_" << name;

                // The record H was fitted in: its key is its time stamp, which scanLine holds
                // truncated to integer time (one tick below it at most).
                std::shared_ptr<const mapping::RangefinderData> record;
                if (records != nullptr) {
                    // Example: for the key 1000 the product of time and resolution may come out
                    // just below 1000 and be stored as 999, so 999 is tried first and 1000 next.
                    for (const long long key : {h.info.scanLine, h.info.scanLine + 1}) {
                        const auto it = records->find(key);
                        if (it != records->end()) {
                            record = it->second;
                            break;
                        }
                    }
                }
                if (!record) continue;

                const auto& points = record->getRanges();
                const int n = static_cast<int>(points.size());
                auto pointSet =
                    Kv_1_1::makeSmart<Ux::ScanDataXYZ>(objectName, Ux::ScanData::HIGH_PRECISION_STORAGE_DIST_FACT);
                pointSet->validate();
                pointSet->setModified();
                // One column holds both sources: rows 0 to rows - 1 take the scan column, the
                // following n the rangefinder record. The size must be set before the points are
                // written.
                pointSet->resize(rows + n, 1);
                pointSet->setScanDataInterf(Kv_1_1::makeSmart<Ux::ScanDataBlockInterf>(pointSet.get()));
                for (int r = 0; r < rows; ++r) {
                    const ScanPointRecord record3D = scan->getLocalPoint(r, static_cast<int>(column));
                    Ux::ScanPt p;
                    // A row without a return, or an invalid transform, keeps the default position
                    // but is still written, so that row r of the set stays row r of the scan. The
                    // whole column is shown, not just the points the line was fitted to.
                    if (record3D.hasPoint() && f.valid) {
                        const Eigen::Vector3d moved =
                            f * Eigen::Vector3d(record3D.position.x, record3D.position.y, record3D.position.z);
                        p.position = {static_cast<float>(moved.x()), static_cast<float>(moved.y()),
                                      static_cast<float>(moved.z())};
                    }
                    p.reflectance = record3D.intensity();
                    pointSet->setPoint(r, 0, p);
                }
                for (int i = 0; i < n; ++i) {
                    Ux::ScanPt p;
                    // The record's points go in as measured, without range correction, while the
                    // Hok_ line below is corrected. The two therefore coincide only for a scale of
                    // 1 and an offset of 0.
                    p.position = {points[static_cast<std::size_t>(i)].position.x,
                                  points[static_cast<std::size_t>(i)].position.y,
                                  points[static_cast<std::size_t>(i)].position.z};
                    p.reflectance = 1000;
                    pointSet->setPoint(rows + i, 0, p);
                }

                auto object = Kv_1_1::makeSmart<Ux::PtSetObject>();
                object->setValue(kShownToken, 1);
                object->setName(objectName, 1);
                object->setPointSet(pointSet);
                // The object takes over the identifier of its point set, so both carry the same
                // one.
                object->setUuid(pointSet->getUuid());

                const Eigen::Vector3d a = corrected(h.start(), rangeScale, rangeOffset);
                const Eigen::Vector3d b = corrected(h.end(), rangeScale, rangeOffset);
                object->addChild(lineObject(a, b, "Hok_", (h.info.endTime - h.info.startTime) / 2),
                                 Ux::ModelObject::CHILD_FLAGS);
                // Only the estimate is applied here, while the raw points got f. This expects
                // pairs whose vertical line was already moved by the start transform, as the
                // searches in calibrate store them; applying f would move the line by the start
                // twice.
                const Line moved = estimate * v;
                object->addChild(
                    lineObject(moved.start(), moved.end(), "Vert_", (v.info.endTime - v.info.startTime) / 2),
                    Ux::ModelObject::CHILD_FLAGS);
                folder->addChild(object, Ux::ModelObject::CHILD_FLAGS);
            }
        }
    }
    const Kv_1_1::SmartPtr<Ux::Container> root = Ux::Models::theRoot();
    Ux::AllocMain workspace(Ux::Models::instance()->context(-1));
    Ux::AllocMain rootContext(root->getModelContext());
    // The folder is attached last, when it is complete. An error thrown while a pair is being
    // built therefore leaves the workspace tree unchanged.
    root->addChild(folder, Ux::ModelObject::CHILD_FLAGS);
}

}  // namespace Ux::Ambula

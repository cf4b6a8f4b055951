// Writing line correspondences to a byte stream and rebuilding them from it and the scans of
// the workspace. The payload is a FlatBuffers buffer of the schema in schema/; the reader
// verifies it, copies it into plain records and checks every stored id and grid cell before
// any of them is used.
#include <algorithm>
#include <cstring>
#include <exception>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LineCorrespondencesStream_generated.h"
#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/IOCodeException.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/lines/LineCorrespondences.h"
#include "ambula/lines/Normal16.h"
#include "data/TimeConversion.h"
#include "ux/Models.h"
#include "ux/Workspace.h"

namespace Ux::Ambula {

namespace {

namespace fbs = Ux::Ambula::Stream;

// Both failure helpers below raise their exception with this one code, so the message text tells a
// trajectory failure from a payload failure.
constexpr int kStreamIoCode = 18;
// The verifier's bounds: nesting of the schema is shallow; at most this many tables.
constexpr flatbuffers::uoffset_t kMaxDepth = 64;
constexpr flatbuffers::uoffset_t kMaxTables = 1000000;
// A payload whose size the stream cannot tell in advance is read in pieces of this size, so
// that a false length never allocates more than the bytes that really arrive.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

const char* const kReaderName = "Ux::Ambula::LineCorrespondencesBase::buildFromStream";
const char* const kWriterName = "Ux::Ambula::LineCorrespondencesBase::writeTo";

// The caller passes its own __LINE__, so the exception points at the check that failed and not at
// this helper. The attribute tells the compiler that code after a call is not reached.
[[noreturn]] void failTrajectory(unsigned int line) {
    throw IOCodeException(kReaderName, sourceFileName(__FILE__), line, kStreamIoCode,
                          L"Error reading trajectory data from stream.");
}

[[noreturn]] void failStream(unsigned int line) {
    throw IOCodeException(kReaderName, sourceFileName(__FILE__), line, kStreamIoCode,
                          L"Error reading line correspondences stream.");
}

// The plain records the payload is copied into before anything is rebuilt.
struct StoredLine {
    // Both cells are signed grid positions and are not checked on copying. They are compared with
    // the grid only once the detection's point accessor exists.
    LinesDetection::Cell from, to;
    std::uint16_t normal = 0;
    float normalUncertainty = 0.0f;
    std::uint8_t detectionIndex = 0;
    int level = 0;
};
// The target id stands before the type here, while Feature is built with the type first. Aggregate
// initialisation goes by position, so keep the two orders apart when adding a field.
struct StoredFeature {
    std::vector<int> lineIds;
    int targetId = 0;
    int type = 0;
};
struct StoredTarget {
    int id = 0;
    std::vector<int> featureIds;
};
struct StoredSubTarget {
    int id = 0;
    int targetId = 0;
    std::vector<int> lineIds;
    std::array<int, 2> cell{};
};
struct StoredDetection {
    std::string scanId;
    int device = 0;
    std::uint8_t index = 0;
};
// Lines and features have no id of their own: their position in the vector is the id the other
// records use, so their order must be kept. Targets and sub-targets carry explicit ids, and
// detections carry the index their lines refer to.
struct StoredPayload {
    std::vector<StoredLine> lines;
    std::vector<StoredFeature> features;
    std::vector<StoredTarget> targets;
    std::vector<StoredSubTarget> subTargets;
    std::vector<StoredDetection> detections;
};

// The writer leaves an empty id list out of the buffer, which reads back as a null vector. Turning
// null into an empty list makes both forms equal for the callers.
std::vector<int> toInts(const flatbuffers::Vector<std::int32_t>* v) {
    return v == nullptr ? std::vector<int>() : std::vector<int>(v->begin(), v->end());
}

// The payload bytes: the 8-byte little-endian length, then that many bytes. A length beyond
// what the stream still holds is refused before anything is allocated.
std::vector<std::uint8_t> readPayload(std::istream& in) {
    // The trajectory has been read from the same stream just before, so a stream that ended or
    // failed there is refused here before the length is read.
    if (!in.good()) failStream(__LINE__);
    unsigned char size[8];
    if (!in.read(reinterpret_cast<char*>(size), 8)) failStream(__LINE__);
    std::uint64_t n = 0;
    // The highest byte is taken first and shifted up by each later one. The bytes 10 01 00 00 00
    // 00 00 00 (hex) give 0x0110, which is 272, whatever the byte order of the machine.
    for (int i = 7; i >= 0; --i) n = (n << 8) | size[i];
    // FlatBuffers buffers are below 2 GiB.
    if (n > FLATBUFFERS_MAX_BUFFER_SIZE) failStream(__LINE__);

    const std::istream::pos_type here = in.tellg();
    // The remaining size is measured by jumping to the end and back. A stream that cannot tell its
    // position, or cannot seek, falls through to the piecewise read below.
    if (here != std::istream::pos_type(-1) && in.seekg(0, std::ios::end)) {
        const std::istream::pos_type end = in.tellg();
        in.seekg(here);
        if (end == std::istream::pos_type(-1) || !in.good()) failStream(__LINE__);
        // Both positions count from the same stream, so their difference is what is left after the
        // length field. With 100 bytes left, a length of 100 is accepted and 101 is refused. Extra
        // bytes after the payload are allowed and stay unread.
        if (n > static_cast<std::uint64_t>(end - here)) failStream(__LINE__);
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(n));
        if (n > 0 && !in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(n)))
            failStream(__LINE__);
        return buffer;
    }
    // A failed seek leaves the fail bit set, and every later read would then be refused. Only that
    // bit is cleared, so a broken stream still fails in the loop.
    in.clear(in.rdstate() & ~std::ios::failbit);
    std::vector<std::uint8_t> buffer;
    while (buffer.size() < n) {
        // The last piece is cut to what is missing: a payload of 2.5 MiB is read as 1 MiB, 1 MiB
        // and 0.5 MiB. If the stream ends early, at most one piece too much has been allocated.
        const std::size_t piece = std::min<std::size_t>(kReadChunk, static_cast<std::size_t>(n) - buffer.size());
        const std::size_t old = buffer.size();
        buffer.resize(old + piece);
        if (!in.read(reinterpret_cast<char*>(buffer.data() + old), static_cast<std::streamsize>(piece)))
            failStream(__LINE__);
    }
    return buffer;
}

// Everything is copied out, strings and id lists included, because the buffer is a temporary of
// the caller and is gone once this function's result has been stored.
StoredPayload decodePayload(const std::vector<std::uint8_t>& buffer) {
    // An empty buffer is no FlatBuffer at all.
    if (buffer.size() < sizeof(flatbuffers::uoffset_t)) failStream(__LINE__);
    flatbuffers::Verifier verifier(buffer.data(), buffer.size(), kMaxDepth, kMaxTables);
    // Verification must come before the root is touched: the generated accessors follow offsets in
    // the buffer without checking them against its size.
    if (!fbs::VerifyLineCorrespondencesStreamBuffer(verifier)) failStream(__LINE__);
    const fbs::LineCorrespondencesStream* root = fbs::GetLineCorrespondencesStream(buffer.data());

    StoredPayload p;
    // A vector the writer left out comes back as null, so each of the five is tested and simply
    // stays empty in the result.
    if (const auto* lines = root->lines()) {
        p.lines.reserve(lines->size());
        for (const fbs::StreamLine* l : *lines) {
            StoredLine s;
            s.from = {l->fromX(), l->fromY()};
            s.to = {l->toX(), l->toY()};
            s.normal = l->normal();
            s.normalUncertainty = l->normalUncertainty();
            s.detectionIndex = l->detectionIndex();
            s.level = l->level();
            p.lines.push_back(s);
        }
    }
    if (const auto* features = root->features()) {
        for (const fbs::StreamFeature* f : *features)
            p.features.push_back({toInts(f->lineIds()), f->targetId(), f->type()});
    }
    if (const auto* targets = root->targets()) {
        for (const fbs::StreamTarget* t : *targets) p.targets.push_back({t->id(), toInts(t->featureIds())});
    }
    if (const auto* subTargets = root->subTargets()) {
        for (const fbs::StreamSubTarget* s : *subTargets) {
            // The writer always stores the cell; a sub-target without one cannot be rebuilt.
            if (s->cell() == nullptr) failStream(__LINE__);
            p.subTargets.push_back({s->id(), s->targetId(), toInts(s->lineIds()), {s->cell()->x(), s->cell()->y()}});
        }
    }
    if (const auto* detections = root->detections()) {
        for (const fbs::StreamLineDetection* d : *detections)
            p.detections.push_back({d->scanId() ? d->scanId()->str() : std::string(), d->device(), d->index()});
    }
    return p;
}

// Every id the records name must index its vector: line ids of features and sub-targets,
// feature ids of targets.
void checkIds(const StoredPayload& p) {
    // Valid ids run from 0 to size - 1: with 3 lines, 2 passes and 3 or -1 is refused. The sign is
    // tested first, since the cast would turn a negative id into a huge unsigned one.
    const auto inRange = [](int id, std::size_t size) { return id >= 0 && static_cast<std::size_t>(id) < size; };
    for (const StoredFeature& f : p.features)
        for (const int id : f.lineIds)
            if (!inRange(id, p.lines.size())) failStream(__LINE__);
    for (const StoredTarget& t : p.targets)
        for (const int id : t.featureIds)
            if (!inRange(id, p.features.size())) failStream(__LINE__);
    for (const StoredSubTarget& s : p.subTargets)
        for (const int id : s.lineIds)
            if (!inRange(id, p.lines.size())) failStream(__LINE__);
}

// The recorded scans among the workspace's point-set objects, by name; of two scans with one
// name the one visited last is kept.
std::map<Kv_1_1::String, const IMobileScanData*> workspaceScans() {
    Ux::Models* models = Ux::Models::instance();
    Ux::AllocMain scope(models->context(-1));
    const Kv_1_1::SmartPtr<Ux::Container> root = Ux::Models::theRoot();
    std::map<Kv_1_1::String, const IMobileScanData*> scans;
    // Without a root the map is empty, and the caller then reports the first stored detection as a
    // scan that cannot be found.
    if (!root) return scans;
    const Ux::ConstFindObject found(*root, Ux::PtSetObject::Class());
    for (const Ux::ModelObject* object : found.objects()) {
        const auto* shown = dynamic_cast<const Ux::PtSetObject*>(object);
        if (shown == nullptr) continue;
        // Point sets that are not recorded scans give null in this cast and are skipped.
        const auto* scan = dynamic_cast<const IMobileScanData*>(shown->getPointSet());
        if (scan != nullptr) scans[scan->getScanName()] = scan;
    }
    return scans;
}

}  // namespace

bool LineCorrespondencesBase::writeTo(std::ostream& out) const {
    // Every name is checked first: a refused one leaves the stream untouched.
    std::vector<std::string> names;
    names.reserve(lineDetections.size());
    for (const auto& [index, detection] : lineDetections) {
        // A missing detection or scan is treated as an empty name and refused below. The later
        // loops can therefore dereference each detection without testing it again.
        const Kv_1_1::String name = detection && detection->scan ? detection->scan->getScanName() : Kv_1_1::String();
        if (name.isEmpty()) AMBULA_THROW_AS(kWriterName, "Empty scan id found.");
        if (!name.isAnsiRepresentable())
            AMBULA_THROW_AS(kWriterName, Kv_1_1::String(L"Scan name cannot be stored in the ANSI code page: ") << name);
        // Names are kept in the iteration order of lineDetections, and the detection loop further
        // down picks them up by position. The map must not change in between.
        names.push_back(name.stringAnsi());
    }

    // The order on the stream is trajectory, length, payload, and buildFromStream reads in the
    // same order. If the trajectory fails to write, nothing is added after it.
    if (!trajectoryData.write(out)) return false;

    flatbuffers::FlatBufferBuilder builder(1024);
    flatbuffers::Offset<flatbuffers::Vector<const fbs::StreamLine*>> linesOffset;
    if (!lines.empty()) {
        std::vector<fbs::StreamLine> stored;
        stored.reserve(lines.size());
        for (const Line& l : lines) {
            // The normal is stored in its packed 16-bit form, which the reader unpacks again. Only
            // the low eight bits of the level are kept, so values from 0 to 255 survive: 300 would
            // come back as 44.
            stored.emplace_back(l.detectedLine.from.x, l.detectedLine.from.y, l.detectedLine.to.x, l.detectedLine.to.y,
                                packNormal16(l.normal), l.normalUncertainty, l.detectionIndex,
                                static_cast<std::uint8_t>(l.detectedLine.level & 0xFF));
        }
        linesOffset = builder.CreateVectorOfStructs(stored);
    }
    // Accepts any container of ids, vector or set, and returns a null offset for an empty one,
    // which leaves the field out of the table.
    const auto ints = [&builder](const auto& ids) {
        const std::vector<std::int32_t> v(ids.begin(), ids.end());
        return v.empty() ? flatbuffers::Offset<flatbuffers::Vector<std::int32_t>>() : builder.CreateVector(v);
    };
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fbs::StreamFeature>>> featuresOffset;
    if (!features.empty()) {
        std::vector<flatbuffers::Offset<fbs::StreamFeature>> v;
        for (const Feature& f : features) {
            // FlatBuffers does not allow a vector or string to be created while a table is being
            // built. Id lists and names are therefore finished first and only their offsets are
            // handed to the table.
            const auto ids = ints(f.lineIds);
            v.push_back(fbs::CreateStreamFeature(builder, ids, f.targetId, static_cast<std::uint8_t>(f.type & 0xFF)));
        }
        featuresOffset = builder.CreateVector(v);
    }
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fbs::StreamTarget>>> targetsOffset;
    if (!targets.empty()) {
        std::vector<flatbuffers::Offset<fbs::StreamTarget>> v;
        // The map key is written as the id, and the sub-target ids of a target are not stored: the
        // reader collects them again from the target id in each sub-target.
        for (const auto& [id, t] : targets) {
            const auto ids = ints(t.featureIds);
            v.push_back(fbs::CreateStreamTarget(builder, id, ids));
        }
        targetsOffset = builder.CreateVector(v);
    }
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fbs::StreamSubTarget>>> subTargetsOffset;
    if (!subTargets.empty()) {
        std::vector<flatbuffers::Offset<fbs::StreamSubTarget>> v;
        for (const auto& [id, s] : subTargets) {
            const auto ids = ints(s.lineIds);
            // The cell is a struct stored inside the table, so a pointer to this local is enough;
            // it is copied during the call.
            const fbs::StreamCell cell(s.cell[0], s.cell[1]);
            v.push_back(fbs::CreateStreamSubTarget(builder, id, s.targetId, ids, &cell));
        }
        subTargetsOffset = builder.CreateVector(v);
    }
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fbs::StreamLineDetection>>> detectionsOffset;
    if (!lineDetections.empty()) {
        std::vector<flatbuffers::Offset<fbs::StreamLineDetection>> v;
        std::size_t i = 0;
        for (const auto& [index, detection] : lineDetections) {
            // The counter moves in step with the map, so each detection gets the name that was
            // checked for it above.
            const auto name = builder.CreateString(names[i++]);
            v.push_back(fbs::CreateStreamLineDetection(
                builder, name, static_cast<std::uint8_t>(static_cast<int>(detection->device) & 0xFF), index));
        }
        detectionsOffset = builder.CreateVector(v);
    }
    // Offsets that were never assigned are null and their fields are left out. The size and the
    // buffer pointer may only be asked for after Finish.
    builder.Finish(fbs::CreateLineCorrespondencesStream(builder, linesOffset, featuresOffset, targetsOffset,
                                                        subTargetsOffset, detectionsOffset));

    const std::uint64_t n = builder.GetSize();
    char size[8];
    // The lowest byte goes first, matching readPayload: 272 is written as 10 01 followed by six
    // zero bytes (hex).
    for (int i = 0; i < 8; ++i) size[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    out.write(size, 8);
    out.write(reinterpret_cast<const char*>(builder.GetBufferPointer()), static_cast<std::streamsize>(n));
    // Stream errors stick, so this one test also covers the write of the length. On false, part of
    // the data may already be in the stream.
    return out.good();
}

// Expects an object without lines, features or detections: lines and features are appended, and
// stored ids are positions counted from zero. On an exception the members filled so far stay
// filled, so the object should be dropped, as happens when the constructor throws.
void LineCorrespondencesBase::buildFromStream(std::istream& in) {
    if (!trajectoryData.readFromStream(in)) failTrajectory(__LINE__);
    deviceTrafos = trajectoryData.deviceTrafos;
    const Trajectory trajectory = trajectoryData.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);

    // The payload is fully decoded and its line and feature ids are checked before detections,
    // lines, features or targets are changed. Only the trajectory and the device transforms have
    // been replaced by then.
    const StoredPayload p = decodePayload(readPayload(in));
    checkIds(p);

    const std::map<Kv_1_1::String, const IMobileScanData*> scans = workspaceScans();
    std::map<std::uint8_t, std::shared_ptr<LinesDetection::Result>> results;
    for (const StoredDetection& d : p.detections) {
        const Kv_1_1::String name = Kv_1_1::String::fromAnsi(d.scanId);
        const auto found = scans.find(name);
        if (found == scans.end()) AMBULA_THROW_AS(kReaderName, Kv_1_1::String(L"Cannot find scan with id ") << name);
        auto detection = std::make_unique<LineDetection>();
        detection->scan = found->second;
        detection->device = static_cast<Device>(d.device);
        // The accessor depends on both scan and device, so these are set first. It also supplies
        // the grid size against which the stored cells are checked.
        results[d.index] = std::make_shared<LinesDetection::Result>(
            LinesDetection::createPointAccessor(detection->scan, detection->device));
        // Both maps are filled under the same index. If an index occurs twice, the later record
        // replaces the earlier one in both, so they stay in step.
        lineDetections[d.index] = std::move(detection);
    }

    for (const StoredLine& l : p.lines) {
        // The lookup uses the local map because the detections receive their result only after
        // this loop.
        LinesDetection::Result& result = *checkedAt(results, l.detectionIndex);
        // Cells beyond the detection's grid would make the base-line conversion walk rows and
        // columns the scan does not have.
        const LinesDetection::PointAccessorI& a = *result.accessor;
        // The upper bounds are exclusive: with 100 columns, x = 99 is inside and x = 100 is not.
        const auto inGrid = [&a](const LinesDetection::Cell& c) {
            return c.x >= 0 && c.x < a.gridColumns && c.y >= 0 && c.y < a.gridRows;
        };
        if (!inGrid(l.from) || !inGrid(l.to)) failStream(__LINE__);
        result.addLine(l.from, l.to, l.normal, l.normalUncertainty, l.level);
    }
    // Every index in results was also entered in lineDetections, so this lookup finds its entry.
    // It has to run before the jobs are set up, since they walk detection->result.
    for (auto& [index, result] : results) lineDetections.at(index)->result = result;

    for (const StoredFeature& f : p.features) features.push_back({f.lineIds, f.type, f.targetId, nullptr});
    // Targets must be rebuilt before the sub-targets. Each assignment starts with an empty set of
    // sub-target ids, and running it later would wipe what the next loop inserts. Of two records
    // with one id the later one stays.
    for (const StoredTarget& t : p.targets)
        targets[t.id] = {std::set<int>(t.featureIds.begin(), t.featureIds.end()), {}, nullptr};
    for (const StoredSubTarget& s : p.subTargets) {
        subTargets[s.id] = {s.targetId, std::set<int>(s.lineIds.begin(), s.lineIds.end()), s.cell};
        targets[s.targetId].subTargetIds.insert(s.id);
    }

    // The lines are rebuilt per detection and grid column in parallel, each column into its own
    // list, and appended in stream order; the first failure in that order is the one reported.
    const float shift = static_cast<float>(getParams()->ShiftLineForDuplication_zDir());
    // One unit of parallel work. The pointers are borrowed from lineDetections and deviceTrafos,
    // which stay unchanged while the jobs run. A job with no detected list carries only an error.
    struct ColumnJob {
        std::uint8_t index = 0;
        const LineDetection* detection = nullptr;
        const TrafoT<double>* deviceTrafo = nullptr;
        const std::vector<LinesDetection::Result::Line>* detected = nullptr;
        std::vector<Line> lines;
        std::exception_ptr error;
    };
    std::vector<ColumnJob> jobs;
    for (const auto& [index, detection] : lineDetections) {
        ColumnJob head;
        head.index = index;
        try {
            head.deviceTrafo = &checkedAt(deviceTrafos, detection->device);
        } catch (...) {
            // The error is queued and not thrown at once, so that a failure in a column of an
            // earlier detection is still reported first. With detections 0, 1 and 2 and no
            // transform for 1, the list holds the columns of 0, then this error, and nothing of 2.
            head.error = std::current_exception();
            jobs.push_back(std::move(head));
            break;  // nothing after a missing transform is reached
        }
        for (const auto& [column, columnLines] : detection->result->lines) {
            ColumnJob job;
            job.index = index;
            job.detection = detection.get();
            job.deviceTrafo = head.deviceTrafo;
            job.detected = &columnLines;
            jobs.push_back(std::move(job));
        }
    }
    // Each call touches only jobs[k], and the vector is not resized while they run, so no lock is
    // needed. Exceptions are caught inside the body and kept in the job for the serial loop below.
    Ux::Ambula::parallelFor(std::size_t(0), jobs.size(), [&](std::size_t k) {
        ColumnJob& job = jobs[k];
        if (!job.detected) return;
        try {
            for (const LinesDetection::Result::Line& detected : *job.detected) {
                std::vector<Kv_1_1::Vec3d<double>> points;
                std::vector<Line::BaseLine> baseLines =
                    convertToBaseLine(trajectory, *job.deviceTrafo, *job.detection->result, detected, points, false);
                const Eigen::Vector3f n = unpackNormal16(detected.packedNormal).cast<float>();
                if (job.detection->device == Device::Quibo) {
                    // The counts are checked before front() and back() are taken below: Quibo
                    // delivers its two base lines itself, while for other devices the second is
                    // made from the first.
                    if (baseLines.size() != 2)
                        AMBULA_THROW_AS(kReaderName, "Quibo lines must always consist of two base lines.");
                } else {
                    if (baseLines.size() != 1)
                        AMBULA_THROW_AS(kReaderName, "Hokuyo lines must always consist of one base line.");
                    // A copy is needed, because the first element is overwritten next and
                    // push_back may move the vector's storage.
                    const Line::BaseLine b = baseLines[0];
                    // The offset is at right angles to both normal and direction. With n =
                    // (0,1,0), direction = (1,0,0) and shift 0.5 it is (0,0,-0.5): the first
                    // origin moves down by 0.5, the second up by 0.5, and they end up 1 apart.
                    const Eigen::Vector3f o = shift * n.cross(b.direction);
                    baseLines[0].origin = b.origin + o;
                    baseLines.push_back(b);
                    baseLines[1].origin = b.origin - o;
                }
                Line line;
                line.baseLines = {baseLines.front(), baseLines.back()};
                line.normal = n;
                // This rotation turns the line's normal onto the z axis. It is derived from the
                // unpacked normal, so it need not be stored.
                line.normalToZ = Eigen::Quaternionf::FromTwoVectors(n, Eigen::Vector3f::UnitZ());
                line.normalUncertainty = detected.normalUncertainty;
                line.detectionIndex = job.index;
                line.device = job.detection->device;
                // The flag is set only at the very end, because features name lines by their
                // position in the merged list, which does not exist yet.
                line.inFeature = false;
                line.detectedLine = detected;
                job.lines.push_back(std::move(line));
            }
        } catch (...) {
            // Lines finished before the failure stay in the job but are never appended, since the
            // loop below tests the error first.
            job.error = std::current_exception();
        }
    });
    // Merging serially in job order gives the same line order on each run, however the threads
    // were scheduled. The line ids depend on that order.
    for (ColumnJob& job : jobs) {
        if (job.error) std::rethrow_exception(job.error);
        for (Line& line : job.lines) lines.push_back(std::move(line));
    }

    for (const Feature& f : features) {
        // Features of type 3 and 4 do not mark their lines. A line named only by such features
        // keeps false, while one that another feature also names is still marked.
        if (f.type == 3 || f.type == 4) continue;
        // checkIds has bounded the ids by the number of stored lines; at() tests them once more
        // against the list that was really rebuilt.
        for (const int id : f.lineIds) lines.at(static_cast<std::size_t>(id)).inFeature = true;
    }
}

// The parameters are stored and tested before anything is read, because buildFromStream takes the
// shift for duplicated lines from getParams().
LineCorrespondences::LineCorrespondences(std::istream& in, Kv_1_1::SmartPtr<const Params> params_)
    : LineCorrespondencesBase(), params(std::move(params_)) {
    if (!params) AMBULA_THROW_AS("Ux::Ambula::LineCorrespondences::LineCorrespondences", "No parameters provided.");
    buildFromStream(in);
}

}  // namespace Ux::Ambula

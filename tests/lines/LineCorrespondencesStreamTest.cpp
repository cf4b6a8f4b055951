// The line-correspondence stream: a round trip over the rig's room through the workspace, the
// empty object, scan names, the stored record layout, and damaged streams of every kind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "FrameworkSupport.h"
#include "LineCorrespondencesStream_generated.h"
#include "LineCorrespondencesTestAccess.h"
#include "TestScan.h"
#include "ambula/foundation/IOCodeException.h"
#include "ambula/lines/LineCorrespondences.h"
#include "ambula/lines/Normal16.h"
#include "sim/BundleScenario.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "sim/SensorSimulation.h"
#include "sim/WorkspaceScans.h"
#include "ux/Exceptions.h"

namespace LD = Ux::Ambula::LinesDetection;
namespace fbs = Ux::Ambula::Stream;
using Ux::Ambula::LineCorrespondences;
using Ux::Ambula::LineCorrespondencesBase;
using Ux::Ambula::LineCorrespondencesTestAccess;
using Access = LineCorrespondencesTestAccess;

namespace {

Kv_1_1::SmartPtr<const LineCorrespondences::Params> standardParams() {
    return Ux::Ambula::defaultParams<LineCorrespondences::Params>();
}

// Each scan gives two detections, so their indices run from 0 to 2 * scanCount() - 1, which the
// round-trip test uses. The entries point to the recording's scans, so the recording has to
// outlive them.
LineCorrespondencesBase::Detections detectionsOf(sim::Recording& recording) {
    LineCorrespondencesBase::Detections detections;
    for (std::size_t i = 0; i < recording.scanCount(); ++i) {
        const sim::SimulatedScan& scan = recording.scan(i);
        detections.push_back(
            {&scan,
             {{Device::Quibo, std::make_shared<const LD::Result>(LD::detectLines(&scan))},
              {Device::Hokuyo, std::make_shared<const LD::Result>(LD::detectLines(
                                   scan.getSensorData()->rangefinderSensors.at(sim::kLineLidarSensorName)))}}});
    }
    return detections;
}

// The rig's room with the line preset, computed once for all tests.
sim::SimulationConfig roomConfig() {
    sim::SimulationConfig config = sim::smallRoomLineSimulation();
    config.scanner.maxScans = 2;
    config.motion.duration = 10.0;
    config.motion.pathEnd = 3.0;
    config.motion.stops = {{0.0, 4.0}, {8.0, 2.0}};
    return config;
}

// Shared by the room and by the scenarios of the bundler test. Their residuals are comparable only
// because all of them start from the same configuration.
sim::BundleScenarioConfig scenarioConfig() {
    sim::BundleScenarioConfig config;
    config.planes = false;
    config.spheres = false;
    config.lineLidar = false;
    return config;
}

// The object is computed from the scenario's perturbed start trajectory.
struct Room {
    Room() : recording(roomConfig()), scenario(recording, scenarioConfig()) {
        object = std::make_unique<LineCorrespondences>(detectionsOf(recording), scenario.startTrajectory(),
                                                       standardParams(), nullptr, nullptr);
        std::ostringstream out;
        // The bytes are written once and kept, so the tests read the same stream without repeating
        // the computation.
        EXPECT_TRUE(object->writeTo(out));
        stream = out.str();
    }
    // Members are initialised in this order, and the scenario is built from the recording, so the
    // recording has to come first. Destruction runs the other way: the object goes before the
    // scans it refers to.
    sim::Recording recording;
    sim::BundleScenario scenario;
    std::unique_ptr<LineCorrespondences> object;
    std::string stream;
};

Room& room() {
    // Returned without const because the workspace helper and the scenarios are given the
    // recording itself.
    static Room r;
    return r;
}

// The stream stores scans by name only, so a caller that expects success must have registered them
// in the workspace first. Read errors leave the constructor as exceptions.
std::unique_ptr<LineCorrespondences> readBack(const std::string& bytes) {
    std::istringstream in(bytes);
    return std::make_unique<LineCorrespondences>(in, standardParams());
}

// A stream is this block, then an 8-byte length, then the FlatBuffer payload. The tests use the
// block's size to find where the length begins.
std::string trajectoryBlock(const LineCorrespondencesBase& object) {
    std::ostringstream out;
    EXPECT_TRUE(object.getTrajectoryData().write(out));
    return out.str();
}

std::string withLength(const std::string& payload) {
    std::string s(8, '\0');
    const std::uint64_t n = payload.size();
    // Writes the length with its lowest byte first: 300 is 0x12C and gives the bytes 2C 01
    // followed by six zeros.
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return s + payload;
}

// A small payload, described as plain values and built with the generated builder.
struct Payload {
    std::vector<fbs::StreamLine> lines;
    std::vector<std::pair<std::vector<int>, int>> features;  // line ids, type
    std::vector<std::pair<int, std::vector<int>>> targets;   // id, feature ids
    struct Sub {
        int id, targetId;
        std::vector<int> lineIds;
        // False leaves the cell out of the record altogether, which is different from storing the
        // cell (0, 0).
        bool cell = true;
        int cellX = 0, cellY = 0;
    };
    std::vector<Sub> subTargets;
    struct Det {
        std::string name;
        int device;
        int index;
    };
    std::vector<Det> detections;

    std::string build() const {
        // FlatBuffers does not allow a vector or string to be started while a table is open.
        // Everything is therefore built from the inside out: id vectors and names first, then the
        // tables that refer to them, then the vectors of tables, and the root last.
        flatbuffers::FlatBufferBuilder b(1024);
        const auto l = b.CreateVectorOfStructs(lines);
        std::vector<flatbuffers::Offset<fbs::StreamFeature>> f;
        for (const auto& [ids, type] : features)
            f.push_back(fbs::CreateStreamFeature(b, b.CreateVector(ids), 0, static_cast<std::uint8_t>(type)));
        const auto fv = b.CreateVector(f);
        std::vector<flatbuffers::Offset<fbs::StreamTarget>> t;
        for (const auto& [id, ids] : targets) t.push_back(fbs::CreateStreamTarget(b, id, b.CreateVector(ids)));
        const auto tv = b.CreateVector(t);
        std::vector<flatbuffers::Offset<fbs::StreamSubTarget>> s;
        for (const Sub& sub : subTargets) {
            // The local cell only has to live through the create call, which copies it into the
            // buffer. A null pointer there omits the field.
            const fbs::StreamCell cell(sub.cellX, sub.cellY);
            s.push_back(fbs::CreateStreamSubTarget(b, sub.id, sub.targetId, b.CreateVector(sub.lineIds),
                                                   sub.cell ? &cell : nullptr));
        }
        const auto sv = b.CreateVector(s);
        std::vector<flatbuffers::Offset<fbs::StreamLineDetection>> d;
        for (const Det& det : detections)
            d.push_back(fbs::CreateStreamLineDetection(b, b.CreateString(det.name),
                                                       static_cast<std::uint8_t>(det.device),
                                                       static_cast<std::uint8_t>(det.index)));
        const auto dv = b.CreateVector(d);
        b.Finish(fbs::CreateLineCorrespondencesStream(b, l, fv, tv, sv, dv));
        // Copies the finished bytes, because the builder frees its buffer when the function
        // returns.
        return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
    }
};

// A few scanner lines of the room's first detection, one feature, target and sub-target.
Payload smallPayload() {
    const Room& r = room();
    const auto& lines = Access::lines(*r.object);
    Payload p;
    std::vector<int> ids;
    // Takes the detection of the first scanner line found, so the payload does not rely on which
    // index the scanner happens to have.
    std::uint8_t source = 0;
    for (const auto& line : lines) {
        if (line.device == Device::Quibo) {
            source = line.detectionIndex;
            break;
        }
    }
    // The source detection's first scanner lines, stored under detection index 0.
    for (const auto& line : lines) {
        if (line.detectionIndex != source) continue;
        const auto& d = line.detectedLine;
        // The normal goes in as its 16-bit packed form. The 0 after the uncertainty is the
        // detection index and has to match the index of the single detection entered below.
        p.lines.emplace_back(d.from.x, d.from.y, d.to.x, d.to.y, Ux::Ambula::packNormal16(line.normal),
                             line.normalUncertainty, 0, static_cast<std::uint8_t>(d.level));
        ids.push_back(static_cast<int>(ids.size()));
        // Exactly three lines, with ids 0, 1 and 2. The tests on bad values count on 3 being the
        // first id that is out of range.
        if (ids.size() == 3) break;
    }
    // The records refer to each other: feature 0 lists the three lines, target 0 lists feature 0,
    // and sub-target 5 belongs to target 0 and lies in cell (1, 2).
    p.features = {{ids, 1}};
    p.targets = {{0, {0}}};
    p.subTargets = {{5, 0, ids, true, 1, 2}};
    const auto& detection = Access::detection(*r.object, source);
    // The real name of the source scan is stored, because the reader looks the scan up by it. The
    // index changes from source to 0 to agree with the lines above.
    p.detections = {{detection.scan->getScanName().toUtf8(), static_cast<int>(detection.device), 0}};
    return p;
}

// Reads a damaged stream: it fails with one of the documented errors, or gives an object
// whose ids are all valid.
void expectRefusedOrValid(const std::string& bytes) {
    std::unique_ptr<LineCorrespondences> object;
    // ThrowableException covers stream errors and internal errors, and out_of_range comes from a
    // line whose detection index is unknown. Anything else, such as a failed huge allocation,
    // leaves this function and fails the test.
    try {
        object = readBack(bytes);
    } catch (const Ux::ThrowableException&) {
        return;
    } catch (const std::out_of_range&) {
        return;
    }
    // Reached only if the read succeeded. A failed ASSERT ends this helper but not its caller,
    // which goes on with the next damaged stream.
    const auto& lines = Access::lines(*object);
    for (const auto& f : Access::features(*object))
        for (int id : f.lineIds) ASSERT_TRUE(id >= 0 && static_cast<std::size_t>(id) < lines.size());
    for (const auto& [id, t] : Access::targets(*object))
        for (int f : t.featureIds)
            ASSERT_TRUE(f >= 0 && static_cast<std::size_t>(f) < Access::features(*object).size());
    for (const auto& [id, s] : Access::subTargets(*object))
        for (int l : s.lineIds) ASSERT_TRUE(l >= 0 && static_cast<std::size_t>(l) < lines.size());
}

void expectStreamError(const std::string& bytes) {
    try {
        readBack(bytes);
        // FAIL returns from the function and does not throw, so the handler below cannot swallow
        // it.
        FAIL() << "read succeeded";
    } catch (const Ux::Ambula::IOCodeException& e) {
        EXPECT_EQ(e.ioCode, 18);
        EXPECT_EQ(e.getDesc().toUtf8(), "Error reading line correspondences stream.");
    }
}

TEST(LineCorrespondencesStream, RoundTripThroughTheWorkspaceKeepsEveryRecord) {
    Room& r = room();
    // Must exist before the reads, which resolve the stored scan names through the workspace.
    const sim::ScopedWorkspaceScans workspace(r.recording);
    const auto read = readBack(r.stream);
    // A second read of the same bytes. The first is compared with the written object, partly
    // within tolerances, and the two reads with each other exactly.
    const auto again = readBack(r.stream);
    const auto& a = Access::lines(*r.object);
    const auto& b = Access::lines(*read);
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    // Kept apart by device because the limits differ widely: 0.01 mm for scanner lines and 2 mm
    // for line LIDAR lines.
    double scannerMax = 0.0, lidarMax = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].detectedLine.from, b[i].detectedLine.from);
        EXPECT_EQ(a[i].detectedLine.to, b[i].detectedLine.to);
        EXPECT_EQ(a[i].detectionIndex, b[i].detectionIndex);
        EXPECT_EQ(a[i].device, b[i].device);
        EXPECT_EQ(a[i].normalUncertainty, b[i].normalUncertainty);
        // Packing to 16 bits loses precision, so the read normal is compared with the original
        // after the same packing and unpacking, and then exactly.
        const Eigen::Vector3f n = Ux::Ambula::unpackNormal16(Ux::Ambula::packNormal16(a[i].normal)).cast<float>();
        EXPECT_EQ(n, b[i].normal);
        for (int k = 0; k < 2; ++k) {
            const auto& p = a[i].baseLines[static_cast<std::size_t>(k)];
            const auto& q = b[i].baseLines[static_cast<std::size_t>(k)];
            // The stored record has no base lines, so the reader computes them again and small
            // differences are expected. The value is the larger distance between matching ends,
            // the second end being origin plus direction.
            const double d =
                std::max((p.origin - q.origin).norm(), (p.origin + p.direction - q.origin - q.direction).norm());
            (a[i].device == Device::Quibo ? scannerMax : lidarMax) =
                std::max(a[i].device == Device::Quibo ? scannerMax : lidarMax, d);
            const auto& q2 = Access::lines(*again)[i].baseLines[static_cast<std::size_t>(k)];
            // Computing the base lines again from the same bytes must give identical values.
            EXPECT_EQ(q.origin, q2.origin);
            EXPECT_EQ(q.direction, q2.direction);
        }
    }
    std::printf("[ figures  ] %zu lines; base-line difference: scanner %.3g m, line LIDAR %.3g m\n", a.size(),
                scannerMax, lidarMax);
    EXPECT_LE(scannerMax, 1e-5);
    EXPECT_LE(lidarMax, 0.002);

    const auto& fa = Access::features(*r.object);
    const auto& fb = Access::features(*read);
    ASSERT_EQ(fa.size(), fb.size());
    for (std::size_t i = 0; i < fa.size(); ++i) {
        EXPECT_EQ(fa[i].lineIds, fb[i].lineIds);
        EXPECT_EQ(fa[i].type, fb[i].type);
        EXPECT_EQ(fa[i].targetId, fb[i].targetId);
    }
    // The reader marks every line of a feature that is no graph-stage chunk.
    std::vector<bool> listed(b.size(), false);
    for (const auto& f : fb)
        if (f.type != 3 && f.type != 4)
            for (int id : f.lineIds) listed[static_cast<std::size_t>(id)] = true;
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i].inFeature, listed[i]) << i;
    const auto& ta = Access::targets(*r.object);
    const auto& tb = Access::targets(*read);
    ASSERT_EQ(ta.size(), tb.size());
    // Equal sizes, together with every written id being found, mean that both maps hold the same
    // ids.
    for (const auto& [id, t] : ta) {
        ASSERT_TRUE(tb.count(id));
        EXPECT_EQ(t.featureIds, tb.at(id).featureIds);
        EXPECT_EQ(t.subTargetIds, tb.at(id).subTargetIds);
    }
    const auto& sa = Access::subTargets(*r.object);
    const auto& sb = Access::subTargets(*read);
    ASSERT_EQ(sa.size(), sb.size());
    for (const auto& [id, s] : sa) {
        ASSERT_TRUE(sb.count(id));
        EXPECT_EQ(s.targetId, sb.at(id).targetId);
        EXPECT_EQ(s.lineIds, sb.at(id).lineIds);
        EXPECT_EQ(s.cell, sb.at(id).cell);
    }
    // Two detections per scan. The counter has 8 bits, so the loop ends only while twice the scan
    // count is at most 255; with at most two scans it stops at 4 or earlier.
    for (std::uint8_t i = 0; i < 2 * r.recording.scanCount(); ++i) {
        // The pointers can be equal because the workspace offers the very scans from which the
        // object was computed.
        EXPECT_EQ(Access::detection(*r.object, i).scan, Access::detection(*read, i).scan);
        EXPECT_EQ(Access::detection(*r.object, i).device, Access::detection(*read, i).device);
    }
}

// Sub-target -> line -> the unweighted residuals of the line's terms at the start values.
using TermResiduals = std::map<int, std::map<int, std::vector<double>>>;

TermResiduals termResiduals(const LineCorrespondencesBase& object, sim::BundleScenario& scenario) {
    const auto terms = object.addToBundler(scenario.problem(), {}, {}, {});
    // Fetched after addToBundler, so that the variables belong to the problem with the new terms
    // already in it.
    Ux::Ambula::BundlerVariables variables = scenario.problem().getVariables();
    TermResiduals out;
    for (const auto& [sub, lines] : terms) {
        for (const auto& [line, term] : lines) {
            // Residuals are appended in the order of the cost functions, with null entries
            // skipped. Two objects can be compared element by element only if their terms have the
            // same structure.
            std::vector<double>& r = out[sub][line];
            for (const auto* cost : term.costFunctions) {
                if (cost == nullptr) continue;
                const std::vector<double> v = cost->getResiduals(variables, nullptr, nullptr);
                r.insert(r.end(), v.begin(), v.end());
            }
        }
    }
    return out;
}

TEST(LineCorrespondencesStream, ReadObjectAddsTheSameTermsToTheBundler) {
    Room& r = room();
    const sim::ScopedWorkspaceScans workspace(r.recording);
    const auto read = readBack(r.stream);
    const auto again = readBack(r.stream);
    // Adding terms changes the scenario's problem, so each object gets a fresh one. In a shared
    // problem the terms of the objects would pile up.
    sim::BundleScenario writtenScenario(r.recording, scenarioConfig());
    sim::BundleScenario readScenario(r.recording, scenarioConfig());
    sim::BundleScenario againScenario(r.recording, scenarioConfig());
    const TermResiduals written = termResiduals(*r.object, writtenScenario);
    const TermResiduals fromStream = termResiduals(*read, readScenario);
    const TermResiduals second = termResiduals(*again, againScenario);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(writtenScenario.problem().getVariables().planes.size(),
              readScenario.problem().getVariables().planes.size());
    ASSERT_EQ(written.size(), fromStream.size());
    double largest = 0.0;
    for (const auto& [sub, lines] : written) {
        ASSERT_TRUE(fromStream.count(sub));
        ASSERT_EQ(lines.size(), fromStream.at(sub).size()) << sub;
        for (const auto& [line, residuals] : lines) {
            // A line missing from the read object makes at() throw, which fails the test.
            const std::vector<double>& other = fromStream.at(sub).at(line);
            ASSERT_EQ(residuals.size(), other.size());
            for (std::size_t i = 0; i < residuals.size(); ++i)
                largest = std::max(largest, std::abs(residuals[i] - other[i]));
        }
    }
    std::printf("[ figures  ] largest residual difference, written vs read object: %.3g\n", largest);
    // The written object keeps its full normals and original base lines, so it may differ slightly
    // from the read one. The two read objects below have to agree exactly.
    EXPECT_LT(largest, 0.01);
    EXPECT_EQ(fromStream, second);
}

TEST(LineCorrespondencesStream, MissingScanAndEmptyWorkspaceAreRefusedByName) {
    try {
        // No scans are registered in this test, so the first name looked up is already unknown.
        readBack(room().stream);
        FAIL() << "read without scans succeeded";
    } catch (const Ux::InternalErrorException& e) {
        // A result of 0 from rfind with start position 0 means that the text begins with this
        // prefix. The scan name follows it and is left open.
        EXPECT_EQ(e.getDesc().toUtf8().rfind("Cannot find scan with id ", 0), 0u) << e.getDesc().toUtf8();
    }
}

TEST(LineCorrespondencesStream, EmptyObjectWritesARootTableWithoutFields) {
    const TrajectoryData data = Ux::Ambula::identityTrajectory(0.0, 2.0);
    Ux::Ambula::ExposedStandard empty({}, data, standardParams());
    std::ostringstream out;
    ASSERT_TRUE(empty.writeTo(out));
    const std::string bytes = out.str();
    const std::string block = trajectoryBlock(empty);
    // The 8 bytes are the length field, so anything beyond them is payload. Even an object without
    // lines writes a root table.
    ASSERT_GT(bytes.size(), block.size() + 8);
    const std::string payload = bytes.substr(block.size() + 8);
    const auto* root = fbs::GetLineCorrespondencesStream(payload.data());
    // A null pointer means that the field is absent. An empty vector that had been stored would
    // give a valid pointer to a vector of size 0.
    EXPECT_EQ(root->lines(), nullptr);
    EXPECT_EQ(root->features(), nullptr);
    EXPECT_EQ(root->targets(), nullptr);
    EXPECT_EQ(root->subTargets(), nullptr);
    EXPECT_EQ(root->detections(), nullptr);
    // Works without a workspace because the stream names no scan.
    const auto read = readBack(bytes);
    EXPECT_TRUE(Access::lines(*read).empty());
    EXPECT_TRUE(Access::targets(*read).empty());
    EXPECT_EQ(read->getTrajectoryData().deviceTrafos.size(), data.deviceTrafos.size());
}

TEST(LineCorrespondencesStream, StoredLineHasTheFixedLayout) {
    // FlatBuffers stores structs in place with fixed offsets, so a change of size or order would
    // make existing streams unreadable.
    static_assert(sizeof(fbs::StreamLine) == 28 && alignof(fbs::StreamLine) == 4);
    static_assert(sizeof(fbs::StreamCell) == 8);
    // Each field gets a value of its own, so two exchanged fields would show up in the byte
    // checks.
    const fbs::StreamLine line(0x01020304, -2, 3, 4, 0xBEEF, 1.5f, 7, 9);
    unsigned char bytes[28];
    std::memcpy(bytes, &line, 28);
    std::int32_t i;
    std::memcpy(&i, bytes + 0, 4);
    EXPECT_EQ(i, 0x01020304);
    std::memcpy(&i, bytes + 4, 4);
    EXPECT_EQ(i, -2);
    std::memcpy(&i, bytes + 12, 4);
    EXPECT_EQ(i, 4);
    std::uint16_t n;
    // Four 4-byte integers fill bytes 0 to 15, and the packed normal takes 16 and 17. The float
    // needs an offset divisible by 4 and so starts at 20, which leaves 18 and 19 as padding.
    std::memcpy(&n, bytes + 16, 2);
    EXPECT_EQ(n, 0xBEEF);
    float f;
    std::memcpy(&f, bytes + 20, 4);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(bytes[24], 7);
    EXPECT_EQ(bytes[25], 9);
    // The padding has to be zero, so that equal lines always give equal bytes.
    EXPECT_EQ(bytes[18] | bytes[19] | bytes[26] | bytes[27], 0);
}

TEST(LineCorrespondencesStream, AnsiNamesRoundTripAndOthersAreRefusedBeforeWriting) {
    // The euro sign lies outside Latin-1 but still has to count as representable.
    const Kv_1_1::String latin(L"R\u00e4um \u00e9t\u00e9 \u20ac");
    EXPECT_TRUE(latin.isAnsiRepresentable());
    EXPECT_EQ(Kv_1_1::String::fromAnsi(latin.stringAnsi()), latin);
    const Kv_1_1::String cyrillic(L"\u0421\u043a\u0430\u043d");
    EXPECT_FALSE(cyrillic.isAnsiRepresentable());
    // Each of the four letters turns into one question mark. A name written like this could not be
    // matched to its scan again, hence the refusal to write it.
    EXPECT_EQ(cyrillic.stringAnsi(), "????");

    // The first prefix contains an a-umlaut and the second Cyrillic letters, both as UTF-8 bytes.
    for (const std::string& prefix : {std::string("R\xc3\xa4um "), std::string("\xd0\xa1\xd0\xba ")}) {
        sim::SimulationConfig config = sim::smallRoomSimulation();
        config.scanner.namePrefix = prefix;
        // A small grid is enough, since only the scan's name matters here.
        config.scanner.profilesPerScan = 40;
        config.scanner.rows = 40;
        sim::Recording recording(config);
        const sim::SimulatedScan& scan = recording.scan(0);
        LineCorrespondencesBase::Detections detections{
            {&scan,
             {{Device::Quibo, std::make_shared<const LD::Result>(LD::createPointAccessor(&scan, Device::Quibo))}}}};
        Ux::Ambula::ExposedStandard object(detections, Ux::Ambula::identityTrajectory(0.0, 1.0), standardParams());
        std::ostringstream out;
        if (scan.getScanName().isAnsiRepresentable()) {
            ASSERT_TRUE(object.writeTo(out));
            const sim::ScopedWorkspaceScans workspace(recording);
            const auto read = readBack(out.str());
            EXPECT_EQ(Access::detection(*read, 0).scan, &scan);
        } else {
            EXPECT_THROW(object.writeTo(out), Ux::InternalErrorException);
            // Nothing may reach the stream, not even the trajectory block, so a refused write
            // leaves no partial object behind.
            EXPECT_TRUE(out.str().empty());
        }
    }
}

TEST(LineCorrespondencesStream, DamagedStreamsAreRefusedOrGiveValidIds) {
    Room& r = room();
    const sim::ScopedWorkspaceScans workspace(r.recording);
    const std::string block = trajectoryBlock(*r.object);
    const std::string payload = smallPayload().build();
    const std::string stream = block + withLength(payload);
    // The undamaged stream has to be readable first. Otherwise the refusals below could come from
    // the payload and not from the damage.
    ASSERT_EQ(Access::lines(*readBack(stream)).size(), 3u);

    // Cut anywhere after the trajectory block: the stream error.
    for (std::size_t n = block.size(); n < stream.size(); ++n) expectStreamError(stream.substr(0, n));
    // Cut inside the trajectory block.
    for (std::size_t n = 0; n < block.size(); n += 1 + block.size() / 200) {
        // The step limits the loop to at most 200 cuts: a block of 1000 bytes gives a step of 6
        // and 167 reads.
        try {
            readBack(stream.substr(0, n));
            ADD_FAILURE() << "read of a stream cut at " << n << " succeeded";
        } catch (const Ux::Ambula::IOCodeException& e) {
            // The trajectory part has a message of its own but shares the code 18 with the line
            // part.
            EXPECT_EQ(e.ioCode, 18);
            EXPECT_EQ(e.getDesc().toUtf8(), "Error reading trajectory data from stream.");
        }
    }
    // Every bit of the length and the payload flipped.
    for (std::size_t i = block.size(); i < stream.size(); ++i) {
        // A flipped bit may hit a harmless value such as a coordinate, so a successful read is
        // allowed as long as its ids are valid.
        for (int bit = 0; bit < 8; ++bit) {
            std::string s = stream;
            s[i] = static_cast<char>(s[i] ^ (1 << bit));
            expectRefusedOrValid(s);
        }
    }
    // Seeded random mutations of the length and payload.
    std::mt19937 random(30);
    for (int k = 0; k < 5000; ++k) {
        // Every round starts from an intact copy. Inserting and erasing do not correct the length,
        // so it usually disagrees with the bytes that follow.
        std::string p = withLength(payload);
        const int kind = static_cast<int>(random() % 4);
        const std::size_t at = random() % p.size();
        if (kind == 0) {
            p[at] = static_cast<char>(random());
        } else if (kind == 1) {
            p.insert(at, 1 + random() % 8, static_cast<char>(random()));
        } else if (kind == 2) {
            p.erase(at, 1 + random() % 8);
        } else {
            // The shift runs from 20 to 63, so the announced length is at least 1 MiB. The largest
            // sum, 2^63 plus a 32-bit number, still fits into 64 bits.
            const std::uint64_t huge = (std::uint64_t{1} << (20 + random() % 44)) + random();
            for (int i = 0; i < 8; ++i) p[static_cast<std::size_t>(i)] = static_cast<char>((huge >> (8 * i)) & 0xFF);
        }
        expectRefusedOrValid(block + p);
    }
    // Not a FlatBuffer at all, and a root offset outside the buffer.
    expectStreamError(block + withLength("not a flatbuffer"));
    std::string outside = payload;
    // The buffer begins with the root offset, lowest byte first. These two bytes make it at least
    // 0xFFF0 = 65520, far behind the end of a payload of a few hundred bytes.
    outside[0] = static_cast<char>(0xF0);
    outside[1] = static_cast<char>(0xFF);
    expectStreamError(block + withLength(outside));
    // A length of 0 is consistent with the stream but leaves no room for a root table.
    expectStreamError(block + withLength(""));
    // The scan name without its terminating zero.
    const std::string name = smallPayload().detections[0].name;
    // FlatBuffers stores a string's characters followed by a zero byte, so the byte right after
    // the name is the terminator overwritten below.
    const std::size_t at = payload.find(name);
    ASSERT_NE(at, std::string::npos);
    std::string unterminated = payload;
    unterminated[at + name.size()] = 'x';
    expectStreamError(block + withLength(unterminated));
}

TEST(LineCorrespondencesStream, ValidBuffersWithBadValuesAreRefused) {
    Room& r = room();
    const sim::ScopedWorkspaceScans workspace(r.recording);
    const std::string block = trajectoryBlock(*r.object);
    struct Case {
        const char* what;
        std::function<void(Payload&)> damage;
        const char* message;
    };
    const Case cases[] = {
        {"feature line id past the lines", [](Payload& p) { p.features[0].first.push_back(3); },
         "Error reading line correspondences stream."},
        {"negative feature line id", [](Payload& p) { p.features[0].first.push_back(-1); },
         "Error reading line correspondences stream."},
        {"target feature id past the features", [](Payload& p) { p.targets[0].second = {1}; },
         "Error reading line correspondences stream."},
        {"sub-target line id past the lines", [](Payload& p) { p.subTargets[0].lineIds.push_back(99); },
         "Error reading line correspondences stream."},
        {"sub-target without cell", [](Payload& p) { p.subTargets[0].cell = false; },
         "Error reading line correspondences stream."},
        {"cell beyond the grid", [](Payload& p) { p.lines[0] = fbs::StreamLine(0, 2000000000, 0, 1, 0, 0, 0, 0); },
         "Error reading line correspondences stream."},
        {"negative cell", [](Payload& p) { p.lines[1] = fbs::StreamLine(-5, 0, 0, 1, 0, 0, 0, 0); },
         "Error reading line correspondences stream."},
        {"device 7", [](Payload& p) { p.detections[0].device = 7; }, "Unknown device: 7"},
        {"unknown scan", [](Payload& p) { p.detections[0].name = "nowhere"; }, "Cannot find scan with id nowhere"},
    };
    for (const Case& c : cases) {
        // A new payload for every case keeps the damages from adding up.
        Payload p = smallPayload();
        ASSERT_EQ(p.lines.size(), 3u);
        c.damage(p);
        try {
            // The builder produces a well-formed buffer, so the refusal has to come from checking
            // the values and not the structure.
            readBack(block + withLength(p.build()));
            ADD_FAILURE() << c.what << ": read succeeded";
        } catch (const Ux::ThrowableException& e) {
            EXPECT_EQ(e.getDesc().toUtf8(), c.message) << c.what;
            // Only the stream error carries a code, so the other exceptions are judged by their
            // message alone.
            if (const auto* io = dynamic_cast<const Ux::Ambula::IOCodeException*>(&e)) {
                EXPECT_EQ(io->ioCode, 18);
            }
        }
    }
    // A line of a detection index that no detection has: the map look-up error.
    Payload p = smallPayload();
    ASSERT_EQ(p.lines.size(), 3u);
    // The payload has only detection 0, so index 9 cannot be found. This error is a standard
    // exception without the description the table compares, which is why it stands apart.
    p.lines[2] = fbs::StreamLine(0, 0, 0, 1, 0, 0, 9, 0);
    EXPECT_THROW(readBack(block + withLength(p.build())), std::out_of_range);
}

// A scan whose name is empty.
struct UnnamedScan : ambula_test::TestScan {
    Kv_1_1::String getName() const override { return {}; }
};

TEST(LineCorrespondencesStream, EmptyScanNameIsRefusedBeforeAnythingIsWritten) {
    Room& r = room();
    const UnnamedScan unnamed;
    // The result only has to exist: the writer refuses the name before it looks at lines.
    const auto result =
        std::make_shared<const LD::Result>(LD::createPointAccessor(&r.recording.scan(0), Device::Quibo));
    Ux::Ambula::ExposedStandard object({{&unnamed, {{Device::Quibo, result}}}},
                                       Ux::Ambula::identityTrajectory(0.0, 1.0), standardParams());
    std::ostringstream out;
    try {
        object.writeTo(out);
        FAIL() << "writing succeeded";
    } catch (const Ux::InternalErrorException& e) {
        EXPECT_EQ(e.getDesc().toUtf8(), "Empty scan id found.");
    }
    // The trajectory block comes first in a stream, so empty output shows that the name is checked
    // before that block is written.
    EXPECT_TRUE(out.str().empty());
}

// A stream that cannot tell its size: no seeking, bytes handed out as they come.
class UnseekableBuffer : public std::streambuf {
public:
    explicit UnseekableBuffer(std::string bytes) : bytes_(std::move(bytes)) {
        // The whole string is the read area, so the stream ends when it is used up. The pointers
        // lead into bytes_, which must not change afterwards.
        setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
    }

protected:
    // The value -1 reports a failed seek, so the reader cannot work out how many bytes are left.
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return pos_type(-1); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(-1); }

private:
    std::string bytes_;
};

TEST(LineCorrespondencesStream, StreamsThatCannotTellTheirSizeAreReadInBoundedPieces) {
    Room& r = room();
    const sim::ScopedWorkspaceScans workspace(r.recording);
    const std::string block = trajectoryBlock(*r.object);
    const std::string payload = smallPayload().build();
    {
        // The istream keeps only a pointer to the buffer, so the buffer is declared first and
        // destroyed last.
        UnseekableBuffer buffer(block + withLength(payload));
        std::istream in(&buffer);
        EXPECT_EQ(Access::lines(LineCorrespondences(in, standardParams())).size(), 3u);
    }
    // A length of 1 GiB over a few hundred bytes: refused after the bytes run out, with no
    // allocation of the announced size (the sanitizer build would report one).
    std::string huge = withLength(payload);
    // Byte 3 of the length counts in units of 2^24, so 0x40 adds 2^30, which is 1 GiB.
    huge[3] = 0x40;
    UnseekableBuffer buffer(block + huge);
    std::istream in(&buffer);
    try {
        LineCorrespondences(in, standardParams());
        FAIL() << "read succeeded";
    } catch (const Ux::Ambula::IOCodeException& e) {
        // The same error as for a cut stream whose size can be found out.
        EXPECT_EQ(e.ioCode, 18);
        EXPECT_EQ(e.getDesc().toUtf8(), "Error reading line correspondences stream.");
    }
}

TEST(LineCorrespondencesStream, EmptyParametersAreRefusedBeforeReading) {
    std::istringstream in(room().stream);
    EXPECT_THROW(LineCorrespondences(in, Kv_1_1::SmartPtr<const LineCorrespondences::Params>()),
                 Ux::InternalErrorException);
    // The position is still at the start, so the parameters are checked before any byte is
    // consumed.
    EXPECT_EQ(in.tellg(), 0);
}

TEST(LineCorrespondencesStream, LastVisitedOfTwoScansWithOneNameWins) {
    Room& r = room();
    const sim::ScopedWorkspaceScans first(r.recording);
    // The same configuration gives scans with the same names but at other addresses. It is
    // registered after the first recording, and that order decides the result.
    sim::Recording copy(roomConfig());
    const sim::ScopedWorkspaceScans second(copy);
    const auto read = readBack(trajectoryBlock(*r.object) + withLength(smallPayload().build()));
    // Compares addresses, because the names cannot tell the two scans apart.
    EXPECT_EQ(Access::detection(*read, 0).scan, &copy.scan(0));
}

}  // namespace

// libFuzzer entry point for the line-correspondence reader: every input is a payload (its
// length is prefixed here) after a fixed trajectory block, read against a small simulated
// room placed into the workspace. Any outcome but a documented exception or a consistent
// object is a finding. Built only with clang (AMBULA_BUILD_FUZZERS); not part of CI.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../lines/LineCorrespondencesTestAccess.h"
#include "sim/Presets.h"
#include "sim/Recording.h"
#include "sim/WorkspaceScans.h"
#include "ux/Exceptions.h"

namespace {

using Ux::Ambula::LineCorrespondences;
using Access = Ux::Ambula::LineCorrespondencesTestAccess;

struct Setup {
    Setup()
        : recording([] {
              sim::SimulationConfig config = sim::smallRoomSimulation();
              config.scanner.profilesPerScan = 40;
              config.scanner.rows = 40;
              return config;
          }()),
          workspace(recording), params(Ux::Ambula::defaultParams<LineCorrespondences::Params>()) {
        std::ostringstream out;
        Ux::Ambula::identityTrajectory(0.0, 1000.0).write(out);
        block = out.str();
    }
    sim::Recording recording;
    sim::ScopedWorkspaceScans workspace;
    Kv_1_1::SmartPtr<const LineCorrespondences::Params> params;
    std::string block;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    std::string bytes = setup.block;
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xFF));
    bytes.append(reinterpret_cast<const char*>(data), size);
    std::istringstream in(bytes);
    try {
        const LineCorrespondences object(in, setup.params);
        const auto& lines = Access::lines(object);
        for (const auto& f : Access::features(object))
            for (const int id : f.lineIds)
                if (id < 0 || static_cast<std::size_t>(id) >= lines.size()) __builtin_trap();
        for (const auto& [id, s] : Access::subTargets(object))
            for (const int l : s.lineIds)
                if (l < 0 || static_cast<std::size_t>(l) >= lines.size()) __builtin_trap();
    } catch (const Ux::ThrowableException&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}

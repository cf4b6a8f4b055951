#pragma once
// The sphere-target preset's first four scans (one stationary, three moving), simulated once
// per test program and shared by the tests that score against it.

#include "sim/Presets.h"
#include "sim/Recording.h"

namespace ambula_test {

inline const sim::Recording& sphereRecording() {
    static const sim::Recording rec([] {
        sim::SimulationConfig config = sim::sphereTargetSimulation();
        config.scanner.maxScans = 4;
        return config;
    }());
    return rec;
}

}  // namespace ambula_test

#pragma once
// Built-in scenes and runs. Both scenes are laid out in a frame of their own and placed in
// the world turned a few degrees about z and shifted, so that no wall is aligned with the
// world axes; floors stay at z = 0.
//
// Small room (7 m x 5 m x 2.8 m): floor, ceiling, four walls (one coloured), a 4 degree
// ramp, a dark panel, a dark cabinet (a box), a pillar and four sphere targets (radius
// 0.1 m). Its run: one loop around the room's middle in 24 s with stops at the start, the
// middle and the end.
//
// Corridor loop (a 20 m x 12 m ring of 2.4 m wide, 2.6 m high corridors around a block):
// floor, ceiling, outer walls (one coloured), the block's walls, a 3.5 degree ramp along a
// wall, a dark panel, three pillars, two crates (one dark), nine sphere targets and two
// people (moving boxes) walking during the first and the middle stop. Its run: once around
// the loop, back to the start, with 6 s stops at the start, the middle and the end; this is
// the default run of the end-to-end example.

#include "sim/PlatformMotion.h"
#include "sim/Scene.h"
#include "sim/SimulationConfig.h"

namespace sim {

struct ScenePreset {
    Scene scene;
    MotionConfig motion;  // a path through the scene, with its stops
};

// Variants of the corridor loop for the moving-objects tests: without its two people, or
// with a third person walking close in front of the dark panel (reflectance below 1000)
// during the first stop. The loop may be driven several times around (laps >= 1): the run
// then stops for 6 s after every half lap, as a single lap does at its middle, and lasts
// 6 s plus 57 s per lap.
struct CorridorVariant {
    bool walkers = true;
    bool walkerAtDarkPanel = false;
    int laps = 1;
};

ScenePreset smallRoom();
ScenePreset corridorLoop(const CorridorVariant& variant = {});

// Complete runs with the default rig and sensors (small grids for the room).
SimulationConfig smallRoomSimulation();
SimulationConfig corridorLoopSimulation(const CorridorVariant& variant = {});
// The room and the corridor with a scanner that samples densely enough for the line
// detection: 400 rows per half profile and 50 profiles per second, so that neighbouring
// columns lie 20 ms apart and a floor or wall gives enough samples at the coarsest row step.
SimulationConfig smallRoomLineSimulation();
SimulationConfig corridorLoopLineSimulation();
// The small room scanned finely enough to fit sphere targets: 1000 rows, a 0.5 degree head
// step, 0.3 mm range noise, 6 s per scan; the first stop lasts 7.5 s, so the first scan is
// stationary.
SimulationConfig sphereTargetSimulation();
// The small room with parts of the platform in the scanner's view: a mast beside the head
// (x -0.30, y 0.25, z -0.75 .. 0.25 in the scanner frame) and a box below and behind it
// (centre (-0.45, -0.05, -0.50), half extents 0.15, 0.20, 0.12); 200 rows, 3 s per scan.
SimulationConfig platformPartsSimulation();
// Adds those two platform parts to a scene.
void addPlatformParts(Scene& scene);

}  // namespace sim

#pragma once
// The line stage of the example: line detection and line correspondences on a line-preset run
// of the rig, their terms as the only observation terms of a bundle adjustment, and a table of
// the figures (see LinesStage.cpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Progress.h"

// A progress display with a label (the example's bar); may return null.
using ProgressFactory = std::function<std::shared_ptr<IProgress>(const char* label)>;

// Simulates the line preset of `scenario` ("corridor" or "room") with `seed`, detects the lines
// of every scan, builds the line correspondences from the perturbed start, adds their terms
// with the IMU and gravity terms to a problem, solves it and prints the figures.
void runLinesStage(const std::string& scenario, std::uint64_t seed, const ProgressFactory& progress);

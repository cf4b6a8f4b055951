#pragma once
// The line stage of the example: line detection and line correspondences on a line-preset run
// of the rig, written to a stream and rebuilt from it, their terms as the only observation
// terms of a bundle adjustment, and the figures (see LinesStage.cpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "core/Progress.h"
#include "data/AmbulaOptions.h"
#include "sim/BundleScenario.h"
#include "sim/LineChain.h"

// A progress display with a label (the example's bar); may return null.
using ProgressFactory = std::function<std::shared_ptr<IProgress>(const char* label)>;

struct LinesStageResult {
    sim::TrajectoryErrors start;
    sim::TrajectoryErrors adjusted;
    sim::LineChainFigures figures;
    double seconds = 0.0;  // the whole stage, simulation excluded
    std::vector<sim::SubTargetOutline> subTargets;
};

// Simulates the line preset of `scenario` ("corridor" or "room") with `seed`, runs the line
// chain from the perturbed start, solves the problem and prints the details.
// `options` are the installed options: the solve's stop rule is set in them while it runs.
LinesStageResult runLinesStage(const std::string& scenario, std::uint64_t seed, AmbulaOptions& options,
                               const ProgressFactory& progress);

// The row text of the main table: lines, targets, sub-targets, terms and the wall time.
std::string linesStageText(const LinesStageResult& result);

// Draws every sub-target on a top view in its target's colour, as the hull of its lines' end
// points; floor and ceiling sub-targets hatched. `pixel` maps a world point to the image.
void drawSubTargets(cv::Mat& image, const std::vector<sim::SubTargetOutline>& subTargets,
                    const std::function<cv::Point(const Eigen::Vector3d&)>& pixel);

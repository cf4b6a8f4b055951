/*
 * Accumulates range measurements into a grid of log-odds and keeps a matching array of
 * probabilities ready for the matchers. insert first grows the grid around the sensor and all
 * points, then applies hits, then walks the rays for misses. That order matters, because update
 * accepts only the first change to a cell per insertion, so hits win over misses. The four cell
 * arrays share one row-by-row index and are resized together.
 */
#include "slam2d/ProbabilityGrid.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace mapping::engine::slam2d {

namespace {

// p must lie strictly between 0 and 1. At 0.5 the result is 0, no evidence either way; 0.9 gives
// about 2.197 and 0.1 the negative of that.
float logit(double p) { return static_cast<float>(std::log(p / (1.0 - p))); }
const float kMinLogOdds = logit(kMinProbability);
const float kMaxLogOdds = logit(kMaxProbability);
constexpr double kGrowthMargin = 4.0;  // metres added around a box that does not fit
constexpr int kFreeSpaceMargin = 2;    // cells before a hit that a ray does not mark free

}  // namespace

ProbabilityGrid::ProbabilityGrid(double resolution) : resolution_(resolution) {}

Eigen::Vector2i ProbabilityGrid::cellOf(const Eigen::Vector2d& p) const {
    return {static_cast<int>(std::floor((p.x() - origin_.x()) / resolution_)),
            static_cast<int>(std::floor((p.y() - origin_.y()) / resolution_))};
}

void ProbabilityGrid::growToInclude(const Eigen::Vector2d& low, const Eigen::Vector2d& high) {
    const Eigen::Vector2d end = origin_ + resolution_ * Eigen::Vector2d(width_, height_);
    const double border = 2.0 * resolution_;  // border cells stay unknown for the interpolation
    if (!empty() && (low.array() - border >= origin_.array()).all() && (high.array() + border < end.array()).all())
        return;
    Eigen::Vector2d newLow = low.array() - kGrowthMargin;
    Eigen::Vector2d newHigh = high.array() + kGrowthMargin;
    if (!empty()) {
        newLow = newLow.cwiseMin(origin_);
        newHigh = newHigh.cwiseMax(end);
    }
    // Whole cells, aligned with the current ones.
    const Eigen::Vector2d base = empty() ? Eigen::Vector2d(std::floor(newLow.x() / resolution_) * resolution_,
                                                           std::floor(newLow.y() / resolution_) * resolution_)
                                         : origin_;
    // The origin moves by whole cells, so old cells keep their exact bounds and can be copied. The
    // 1e-9 stops rounding noise from adding a cell when the quotient is a whole number. On an
    // empty grid base is already at or below newLow, so the shift is 0.
    const int shiftX = static_cast<int>(std::ceil((base.x() - newLow.x()) / resolution_ - 1e-9));
    const int shiftY = static_cast<int>(std::ceil((base.y() - newLow.y()) / resolution_ - 1e-9));
    const Eigen::Vector2d newOrigin = base - resolution_ * Eigen::Vector2d(shiftX, shiftY);
    const int newWidth = static_cast<int>(std::ceil((newHigh.x() - newOrigin.x()) / resolution_)) + 1;
    const int newHeight = static_cast<int>(std::ceil((newHigh.y() - newOrigin.y()) / resolution_)) + 1;

    const std::size_t cells = static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight);
    std::vector<float> logOdds(cells, 0.0f), values(cells, kMinProbability);
    std::vector<unsigned char> known(cells, 0);
    // Stamp 0 marks a cell as never updated, since insertions count from 1.
    std::vector<unsigned> stamps(cells, 0);
    for (int row = 0; row < height_; ++row) {
        for (int col = 0; col < width_; ++col) {
            const std::size_t from = static_cast<std::size_t>(row) * width_ + col;
            const std::size_t to = static_cast<std::size_t>(row + shiftY) * newWidth + col + shiftX;
            logOdds[to] = logOdds_[from];
            values[to] = values_[from];
            known[to] = known_[from];
            stamps[to] = stamps_[from];
        }
    }
    origin_ = newOrigin;
    width_ = newWidth;
    height_ = newHeight;
    logOdds_.swap(logOdds);
    values_.swap(values);
    known_.swap(known);
    stamps_.swap(stamps);
}

void ProbabilityGrid::update(std::size_t index, float delta, unsigned stamp) {
    if (stamps_[index] == stamp) return;
    stamps_[index] = stamp;
    // Clamping bounds the evidence a cell can gather, so later contrary observations can still
    // turn it. An unknown cell starts from 0: one hit at 0.55 gives 0.55, a second about 0.60.
    const float l = std::clamp((known_[index] ? logOdds_[index] : 0.0f) + delta, kMinLogOdds, kMaxLogOdds);
    logOdds_[index] = l;
    known_[index] = 1;
    values_[index] = 1.0f / (1.0f + std::exp(-l));
}

void ProbabilityGrid::insert(const Points2& hits, const Eigen::Vector2d& sensor, double hitProbability,
                             double missProbability, bool insertFreeSpace, const Points2& surfaceHits) {
    if (hits.empty()) return;
    // Starting the box at the sensor keeps each ray inside the grid, as both of its ends are. The
    // cell indices below are therefore used without a bounds check.
    Eigen::Vector2d low = sensor, high = sensor;
    for (const Points2* set : {&hits, &surfaceHits}) {
        for (const Eigen::Vector2d& p : *set) {
            low = low.cwiseMin(p);
            high = high.cwiseMax(p);
        }
    }
    growToInclude(low, high);
    const unsigned stamp = ++insertions_;
    const float hit = logit(hitProbability), miss = logit(missProbability);
    for (const Points2* set : {&hits, &surfaceHits}) {
        for (const Eigen::Vector2d& p : *set) {
            const Eigen::Vector2i c = cellOf(p);
            update(static_cast<std::size_t>(c.y()) * width_ + c.x(), hit, stamp);
        }
    }
    if (!insertFreeSpace) return;
    // The rays run over an image header of the grid: x is the column, y the row.
    cv::Mat image(height_, width_, CV_32F, values_.data());
    const Eigen::Vector2i s = cellOf(sensor);
    for (const Eigen::Vector2d& p : hits) {
        const Eigen::Vector2i c = cellOf(p);
        // The count includes both end cells: on a ray of 10 cells the first 7, sensor cell
        // included, get the miss update, while a ray of 3 or fewer changes nothing.
        cv::LineIterator ray(image, cv::Point(s.x(), s.y()), cv::Point(c.x(), c.y()), 8);
        // Cells next to the hit stay untouched: a ray grazing a surface would otherwise clear
        // the cells that other rays hit.
        for (int k = 0; k + 1 + kFreeSpaceMargin < ray.count; ++k, ++ray) {
            const cv::Point at = ray.pos();
            update(static_cast<std::size_t>(at.y) * width_ + at.x, miss, stamp);
        }
    }
}

}  // namespace mapping::engine::slam2d

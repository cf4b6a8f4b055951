#pragma once
// ProbabilityGrid: an occupancy grid in log-odds that grows to hold what is inserted.
//
// Cell (col, row) covers [origin + col * r, origin + (col + 1) * r) along x and the same
// along y (r the resolution). Each insertion updates every cell at most once: cells with a
// hit get the hit update, cells crossed by a ray on the way to a hit (with free-space
// insertion on), up to two cells before it, the miss update. Probabilities are clamped to [kMinProbability,
// kMaxProbability]. values() holds, row by row, the probability of each cell and
// kMinProbability for a cell never updated: what the scan matchers score and interpolate.

#include <vector>

#include <Eigen/Core>

#include "slam2d/Pose2.h"

namespace mapping::engine::slam2d {

inline constexpr float kMinProbability = 0.1f;
inline constexpr float kMaxProbability = 0.9f;

class ProbabilityGrid {
public:
    explicit ProbabilityGrid(double resolution);

    double resolution() const noexcept { return resolution_; }
    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    const Eigen::Vector2d& origin() const noexcept { return origin_; }
    const std::vector<float>& values() const noexcept { return values_; }
    bool empty() const noexcept { return width_ == 0; }

    Eigen::Vector2i cellOf(const Eigen::Vector2d& p) const;
    bool contains(const Eigen::Vector2i& cell) const {
        return cell.x() >= 0 && cell.y() >= 0 && cell.x() < width_ && cell.y() < height_;
    }
    float value(const Eigen::Vector2i& cell) const {
        return contains(cell) ? values_[static_cast<std::size_t>(cell.y()) * width_ + cell.x()] : kMinProbability;
    }
    bool known(const Eigen::Vector2i& cell) const {
        return contains(cell) && known_[static_cast<std::size_t>(cell.y()) * width_ + cell.x()] != 0;
    }

    // Inserts the hits (grid frame) seen from `sensor` (grid frame); surfaceHits are further
    // points on the surfaces seen, which get the hit update but cast no ray.
    void insert(const Points2& hits, const Eigen::Vector2d& sensor, double hitProbability, double missProbability,
                bool insertFreeSpace, const Points2& surfaceHits = {});

    // Makes the grid cover the box, with room to spare.
    void growToInclude(const Eigen::Vector2d& low, const Eigen::Vector2d& high);

private:
    void update(std::size_t index, float delta, unsigned stamp);

    double resolution_;
    Eigen::Vector2d origin_ = Eigen::Vector2d::Zero();
    int width_ = 0;
    int height_ = 0;
    std::vector<float> logOdds_;
    std::vector<float> values_;
    std::vector<unsigned char> known_;
    std::vector<unsigned> stamps_;  // the insertion that last updated a cell
    unsigned insertions_ = 0;
};

}  // namespace mapping::engine::slam2d

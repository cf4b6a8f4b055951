#include "ambula/lines/LineExtraction.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "kv/Vec.h"

namespace Ux::Ambula {

namespace {

using Points = std::vector<Eigen::Vector3f>;

// A fitted line: point P and unit direction v, single precision.
struct LineFit {
    Eigen::Vector3f point = Eigen::Vector3f::Zero();
    Eigen::Vector3f direction = Eigen::Vector3f::UnitX();
};

// Least-squares line through p[begin] ... p[end - 1] (at least one point).
LineFit fitLine(const Points& p, int begin, int end) {
    // Eigen::Vector3f is three packed floats, so the points are a 3-channel float column.
    const cv::Mat column(end - begin, 1, CV_32FC3, const_cast<float*>(p[static_cast<std::size_t>(begin)].data()));
    cv::Vec6f line;
    cv::fitLine(column, line, cv::DIST_L2, 0, 1e-7, 1e-5);
    LineFit fit;
    fit.direction = Eigen::Vector3f(line[0], line[1], line[2]);
    fit.point = Eigen::Vector3f(line[3], line[4], line[5]);
    return fit;
}

// Squared distance of a point from a line, single precision; NaN when not finite.
float squaredDistance(const LineFit& line, const Eigen::Vector3f& p) {
    const Eigen::Vector3f d = p - line.point;
    if (!d.allFinite()) return std::numeric_limits<float>::quiet_NaN();
    const float along = d.dot(line.direction);
    return d.squaredNorm() - along * along;
}

class Extractor {
public:
    Extractor(const Points& points, const LineExtractionParams& params)
        : p_(points), n_(static_cast<int>(points.size())), params_(params),
          maxDistance2_(params.maxPointDistance * params.maxPointDistance),
          maxGap2_(params.maxPointGap * params.maxPointGap) {}

    std::vector<ExtractedLine> run() {
        std::vector<ExtractedLine> lines;
        if (n_ <= 5) return lines;
        int s = 0;
        while (s + 5 < n_) {
            if (isMissing(p_[idx(s)])) {
                s += 1;
                continue;
            }
            LineFit line = fitLine(p_, s, s + 5);
            if (!seedHolds(line, s)) {
                s += 2;
                continue;
            }
            const int e = grow(line, s);
            s = emitRun(s, e, lines);
        }
        return lines;
    }

private:
    static std::size_t idx(int i) { return static_cast<std::size_t>(i); }
    const Eigen::Vector3f& at(int i) const { return p_[idx(i)]; }

    static bool isMissing(const Eigen::Vector3f& p) {
        return !(std::abs(p.x()) > 1e-5f) && !(std::abs(p.y()) > 1e-5f) && !(std::abs(p.z()) > 1e-5f);
    }
    bool passes(const LineFit& line, int i) const {
        return static_cast<double>(squaredDistance(line, at(i))) <= maxDistance2_;
    }
    bool isGap(int i) const { return !(static_cast<double>((at(i) - at(i - 1)).squaredNorm()) <= maxGap2_); }

    bool seedHolds(const LineFit& line, int s) const {
        for (int k = s; k < s + 5; ++k) {
            if (!passes(line, k)) return false;
            if (k > s && isGap(k)) return false;
        }
        return true;
    }

    // Grows the run p(s) ... from its seed; returns its end e (the index where the last scan
    // stopped). The last point of the sequence is never taken.
    int grow(LineFit& line, int s) const {
        int k = s + 5;
        for (;;) {
            int i = k;
            bool gap = false;
            for (;; ++i) {
                if (i == n_ - 1) break;
                if (isGap(i)) {
                    gap = true;
                    break;
                }
                if (!passes(line, i)) break;
            }
            if (i <= k) return i;
            line = fitLine(p_, s, i);
            k = i;
            if (gap) return i;
        }
    }

    // Emits the lines of the run [s, e) and returns where the next seed search starts.
    int emitRun(int s, int e, std::vector<ExtractedLine>& lines) const {
        const float runLength = (at(s) - at(e)).norm();
        const int start = params_.shortLineLength > static_cast<double>(runLength) ? s + 2 : s;
        const LineFit overall = fitLine(p_, start, e);
        const int h = (e - start) / 2;
        const LineFit firstHalf = fitLine(p_, start, start + h);
        const LineFit secondHalf = fitLine(p_, start + h, start + 2 * h);
        const int end = e - 2;
        if (halvesAgree(firstHalf, secondHalf)) {
            lines.push_back(segment(overall, start, end));
        } else {
            cutAtBadWindows(start, end, lines);
        }
        return end;
    }

    bool halvesAgree(const LineFit& a, const LineFit& b) const {
        const float cosAngle = std::abs(a.direction.dot(b.direction));
        if (!(static_cast<double>(cosAngle) >= std::cos(params_.maxHalfLineAngle))) return false;
        const double d2 = static_cast<double>(squaredDistance(a, b.point));
        return d2 <= params_.maxHalfLineDistance * params_.maxHalfLineDistance;
    }

    // The line [first, last) on `line`, its ends the projections of p(first) and p(last - 1).
    ExtractedLine segment(const LineFit& line, int first, int last) const {
        const float t0 = (at(first) - line.point).dot(line.direction);
        const float t1 = (at(last - 1) - line.point).dot(line.direction);
        ExtractedLine out;
        out.origin = line.point.cast<double>();
        out.direction = line.direction.cast<double>();
        out.tMin = static_cast<double>(std::min(t0, t1));
        out.tMax = static_cast<double>(std::max(t0, t1));
        out.first = first;
        out.last = last;
        return out;
    }

    struct Window {
        int first, end;
        float rms;
    };

    // Cuts the run [start, end) at five-point windows that fit badly. Each piece is fitted
    // on its own points, so that its origin, direction and ends describe that piece.
    void cutAtBadWindows(int start, int end, std::vector<ExtractedLine>& lines) const {
        std::vector<Window> windows;
        for (int w = start; w + 5 < end; w += 5) {
            const LineFit fit = fitLine(p_, w, w + 5);
            float sum = 0.0f;
            for (int k = w; k < w + 5; ++k) sum += squaredDistance(fit, at(k));
            windows.push_back({w, w + 5, std::sqrt(0.2f * sum)});
        }
        if (windows.empty()) return;
        std::vector<float> rms;
        for (const Window& w : windows) rms.push_back(w.rms);
        std::sort(rms.begin(), rms.end());
        const float threshold = std::max(1.5f * rms[rms.size() / 2], static_cast<float>(params_.minWindowRms));

        int r = start;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const Window& w = windows[i];
            const bool bad = w.rms > threshold;
            const bool last = i + 1 == windows.size();
            if (!bad && !last) continue;
            if (r < w.first || last) {
                const int segmentEnd = bad ? w.first : w.end;
                if (segmentEnd > r) lines.push_back(segment(fitLine(p_, r, segmentEnd), r, segmentEnd));
            }
            r = w.end;
        }
    }

    const Points& p_;
    const int n_;
    const LineExtractionParams& params_;
    const double maxDistance2_;
    const double maxGap2_;
};

}  // namespace

std::vector<ExtractedLine> extractLines(std::vector<Eigen::Vector3f> points, const LineExtractionParams& params) {
    return Extractor(points, params).run();
}

Ux::LSFitPlane::PlaneParam fitLinePlane(const std::vector<std::vector<Eigen::Vector3d>>& lists, int k,
                                        double& deviation) {
    std::vector<Kv_1_1::Vec3d<double>> all;
    for (const auto& list : lists)
        for (const Eigen::Vector3d& p : list) all.emplace_back(p.x(), p.y(), p.z());
    const Ux::LSFitPlane fitter;
    Ux::LSFitPlane::PlaneParam plane = fitter.fit(all, false);
    if (!all.empty() && plane.normal.dot(Eigen::Vector3d(all[0].x, all[0].y, all[0].z)) > 0.0)
        plane.normal = -plane.normal;

    deviation = 0.0;
    if (k < 1) return plane;
    std::vector<std::vector<Kv_1_1::Vec3d<double>>> groups(static_cast<std::size_t>(k));
    for (const auto& list : lists)
        for (std::size_t j = 0; j < list.size(); ++j)
            groups[j % static_cast<std::size_t>(k)].emplace_back(list[j].x(), list[j].y(), list[j].z());
    for (const auto& group : groups) {
        const Eigen::Vector3d normal = fitter.fit(group, false).normal;
        // Rounding can take the dot product of two unit vectors above 1, where acos is NaN;
        // a group without a plane (NaN) counts as undetermined, pi / 2.
        const double c = std::abs(normal.dot(plane.normal));
        deviation += std::acos(c >= 1.0 ? 1.0 : (c > 0.0 ? c : 0.0));
    }
    deviation /= k;
    return plane;
}

}  // namespace Ux::Ambula

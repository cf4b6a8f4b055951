#include <algorithm>
#include <cmath>
#include <exception>

#include <tbb/blocked_range.h>

#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/ParallelFor.h"
#include "ambula/lines/LineCorrespondences.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

using Line = LineCorrespondencesBase::Line;
using BaseLine = Line::BaseLine;
using Feature = LineCorrespondencesBase::Feature;
using SpatialFeature = LineCorrespondencesBase::SpatialFeature;
using VoxelKey = Kv_1_1::Vec3d<int>;

constexpr float kPi = 3.14159265358979323846f;

// The distance of two base lines that cross in the plane seen through q (their 3D
// distance), or -1 when they do not cross there at an angle above alpha degrees and away
// from their ends by more than the fraction tau.
float baseLineDistance(const BaseLine& a, const BaseLine& b, const Eigen::Quaternionf& q, double alpha, double tau) {
    const Eigen::Vector3f a0 = q * a.start(), a1 = q * a.end();
    const Eigen::Vector3f b0 = q * b.start(), b1 = q * b.end();
    const Eigen::Vector2f pA = a0.head<2>(), vA = (a1 - a0).head<2>();
    const Eigen::Vector2f pB = b0.head<2>(), vB = (b1 - b0).head<2>();
    const float den = vB.x() * vA.y() - vA.x() * vB.y();
    const float dx = pA.x() - pB.x(), dy = pA.y() - pB.y();
    const float u = (vB.y() * dx - vB.x() * dy) / den;
    const float w = (vA.y() * dx - vA.x() * dy) / den;
    if (!std::isfinite(u) || !std::isfinite(w)) return -1.0f;
    const float theta = std::acos(vA.dot(vB) / (vA.norm() * vB.norm()));
    if (u < 0.0f || u > 1.0f || w < 0.0f || w > 1.0f) return -1.0f;
    const float lo = static_cast<float>(alpha) * kPi / 180.0f, hi = (180.0f - static_cast<float>(alpha)) * kPi / 180.0f;
    const float t = static_cast<float>(tau);
    if (!(lo < theta && theta < hi && t < u && u < 1.0f - t && t < w && w < 1.0f - t)) return -1.0f;
    const Eigen::Vector3f cross = a.direction.cross(b.direction);
    return std::abs((b.origin - a.origin).dot(cross)) / cross.norm();
}

// The four base-line distances d00, d01, d10, d11; false as soon as one is negative or above
// maxDistance.
bool fourDistances(const Line& a, const Line& b, const Eigen::Quaternionf& q,
                   const LineCorrespondences_IntersectParams* p, double maxDistance, std::array<float, 4>& d) {
    int n = 0;
    for (int k = 0; k < 2; ++k) {
        for (int l = 0; l < 2; ++l) {
            const float v = baseLineDistance(a.baseLines[static_cast<std::size_t>(k)],
                                             b.baseLines[static_cast<std::size_t>(l)], q, p->TolAngle(), p->TolDist());
            if (v < 0.0f || static_cast<double>(v) > maxDistance) return false;
            d[static_cast<std::size_t>(n++)] = v;
        }
    }
    return true;
}

bool timesTooClose(const Line& a, const Line& b, long long timeDistance) {
    return timeDistance != 0 && std::llabs(a.baseLines[0].info.time - b.baseLines[0].info.time) < timeDistance;
}

// Connected component sets of a graph over n vertices.
std::vector<std::set<int>> componentsOver(int n, const std::vector<std::pair<int, int>>& edges) {
    LineGraph graph(static_cast<std::size_t>(n));
    for (const auto& [u, v] : edges) boost::add_edge(static_cast<std::size_t>(u), static_cast<std::size_t>(v), graph);
    return connectedComponentSets(graph);
}

}  // namespace

bool LineCorrespondences::intersect(const Line& a, const Line& b, const LineCorrespondences_IntersectParams* p,
                                    const long long& timeDistance) const {
    if (a.device == b.device) {
        if (a.device == Device::Hokuyo) return false;
        if (timesTooClose(a, b, timeDistance)) return false;
    }
    if (static_cast<double>(a.normal.dot(b.normal)) < params->NormalTolerance()) return false;
    std::array<float, 4> d{};
    if (!fourDistances(a, b, a.normalToZ, p, params->MaxDistance(), d)) return false;
    if (a.device != b.device) {
        const float delta = a.device == Device::Hokuyo ? ((d[0] - d[2]) + (d[1] - d[3])) / 2.0f
                                                       : ((d[0] - d[1]) + (d[2] - d[3])) / 2.0f;
        if (static_cast<double>(delta) > params->MinDeltaDist()) return false;
    }
    return *std::max_element(d.begin(), d.end()) > 0.0f;
}

bool LineCorrespondencesZTranslation::intersect(const Line& a, const Line& b,
                                                const LineCorrespondences_IntersectParams* p,
                                                const long long& timeDistance) const {
    if (a.device == b.device) {
        if (a.device == Device::Hokuyo) return false;
        if (timesTooClose(a, b, timeDistance)) return false;
    }
    if (static_cast<double>(a.normal.dot(b.normal)) < std::cos(params->StrictNormalDeg() * M_PI / 180.0)) return false;
    std::array<float, 4> d{};
    if (!fourDistances(a, b, Eigen::Quaternionf::Identity(), p, params->MaxDistance(), d)) return false;
    return *std::max_element(d.begin(), d.end()) > 0.0f;
}

void LineCorrespondencesBase::determineColCorrespondences(const std::pair<int, int>& range) {
    const std::vector<std::pair<int, int>> pairs = columnCorrespondencePairs(range);
    const std::lock_guard<std::mutex> lock(graphMutex);
    for (const auto& [i, j] : pairs)
        boost::add_edge(static_cast<std::size_t>(i), static_cast<std::size_t>(j), LineGraphEdge{2}, *lineGraph);
}

std::vector<std::pair<int, int>> LineCorrespondencesBase::columnCorrespondencePairs(const std::pair<int, int>& range) {
    const auto* p = getParams()->lineCorrespondences_ColCorrespondParams();
    const double cosAngle = std::cos(p->AcceptAngle());
    const double accept = p->AcceptDistCorresp(), anti = p->AcceptDistAntiCorresp();
    std::vector<std::pair<int, int>> pairs;
    for (int i = range.first; i < range.second; ++i) {
        Line& lineI = lines[static_cast<std::size_t>(i)];
        const Eigen::Vector3f m = 0.5f * (lineI.baseLines[0].origin + lineI.baseLines[1].origin);
        for (int j = i + 1; j < range.second; ++j) {
            Line& lineK = lines[static_cast<std::size_t>(j)];
            const auto planeDistance = [&](const BaseLine& bk) {
                const Eigen::Vector3f f = bk.origin + bk.direction * bk.direction.dot(m - bk.origin);
                return std::abs(static_cast<double>((m - f).dot(lineK.normal)));
            };
            bool passed = true, offPlane = false;
            for (const BaseLine& bk : lineK.baseLines) {
                if (!(std::abs(static_cast<double>(bk.direction.dot(lineI.baseLines[0].direction))) >= cosAngle)) {
                    passed = false;
                    break;
                }
                if (!(planeDistance(bk) <= accept)) {
                    passed = false;
                    offPlane = true;
                    break;
                }
            }
            if (passed) {
                pairs.emplace_back(i, j);
            } else if (offPlane && lineI.device == Device::Quibo && planeDistance(lineK.baseLines[0]) <= anti &&
                       planeDistance(lineK.baseLines[1]) <= anti) {
                lineI.antiCorrespondences.insert(j);
                lineK.antiCorrespondences.insert(i);
            }
        }
    }
    return pairs;
}

void LineCorrespondencesBase::setupLineIntersectionGraph(std::shared_ptr<IProgress> progress,
                                                         std::shared_ptr<Ux::ICancelInfo> cancel) {
    const Trajectory trajectory = trajectoryData.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    const double share = lineDetections.empty() ? 0.0 : 100.0 / static_cast<double>(lineDetections.size());
    const double voxelSize = getParams()->VoxelSize();
    std::vector<SpatialFeature> spatialFeatures;
    std::map<int, std::set<int>> antiCorrespondences;

    // A scanner detection's lines must lie inside its grid, for the line image.
    const auto insideGrid = [](const LineDetection& detection) {
        if (detection.device != Device::Quibo) return true;
        const LinesDetection::PointAccessorI& accessor = *detection.result->accessor;
        for (const auto& entry : detection.result->lines)
            for (const auto& l : entry.second)
                for (const LinesDetection::Cell& cell : {l.from, l.to})
                    if (cell.x < 0 || cell.x >= accessor.gridColumns || cell.y < 0 || cell.y >= accessor.gridRows)
                        return false;
        return true;
    };

    // The lines per grid column of every used detection are made in one loop over all their
    // columns, before the detections are worked through in order below; a detection takes its
    // columns, and rethrows the first failure among them, when its turn comes. The gathering
    // stops at the first detection that the walk below refuses before making its lines.
    struct ColumnLines {
        std::vector<Line> lines;
        std::exception_ptr error;
    };
    struct ColumnJob {
        std::uint8_t index;
        const LineDetection* detection;
        TrafoT<double> deviceTrafo;
        int column;
        ColumnLines* out;
    };
    std::map<std::uint8_t, std::vector<ColumnLines>> madeColumns;
    for (const auto& [index, detectionPtr] : lineDetections) {
        const LineDetection& detection = *detectionPtr;
        if (!useDevice(detection.device)) continue;
        const auto trafo = deviceTrafos.find(detection.device);
        if (trafo == deviceTrafos.end() || !insideGrid(detection)) break;
        madeColumns[index].resize(static_cast<std::size_t>(std::max(detection.result->accessor->gridColumns, 0)));
    }
    std::vector<ColumnJob> jobs;
    for (auto& [index, made] : madeColumns) {
        const LineDetection& detection = *checkedAt(lineDetections, index);
        const TrafoT<double> deviceTrafo = checkedAt(deviceTrafos, detection.device);
        for (std::size_t c = 0; c < made.size(); ++c)
            jobs.push_back({index, &detection, deviceTrafo, static_cast<int>(c), &made[c]});
    }
    Ux::Ambula::parallelFor(std::size_t(0), jobs.size(), [&](std::size_t k) {
        const ColumnJob& job = jobs[k];
        try {
            const LinesDetection::Result& result = *job.detection->result;
            for (const LinesDetection::Result::Line& detected : result.getLines(job.column)) {
                Line line;
                if (makeLine(trajectory, job.deviceTrafo, result, detected, job.index, job.detection->device, line))
                    job.out->lines.push_back(std::move(line));
            }
            filterColLines(job.out->lines);
        } catch (...) {
            job.out->error = std::current_exception();
        }
    });

    for (auto& [index, detectionPtr] : lineDetections) {
        AMBULA_CHECK_CANCEL(cancel);
        LineDetection& detection = *detectionPtr;
        const std::uint8_t detectionIndex = index;
        if (useDevice(detection.device)) {
            const auto trafo = deviceTrafos.find(detection.device);
            if (trafo == deviceTrafos.end()) AMBULA_THROW("No trafo for device provided.");
            const LinesDetection::Result& result = *detection.result;
            const LinesDetection::PointAccessorI& accessor = *result.accessor;

            if (detection.device == Device::Quibo) {
                // The line image is painted over every line's cells: a line given from outside
                // with cells beyond the grid is refused before anything is painted.
                for (const auto& entry : result.lines) {
                    for (const auto& l : entry.second) {
                        for (const LinesDetection::Cell& cell : {l.from, l.to}) {
                            if (cell.x < 0 || cell.x >= accessor.gridColumns || cell.y < 0 ||
                                cell.y >= accessor.gridRows)
                                AMBULA_THROW("Line lies outside the detection grid.");
                        }
                    }
                }
                detection.lineIndexImage = cv::Mat(accessor.gridRows, accessor.gridColumns, CV_32S, cv::Scalar(-1));
            }

            // Lines per grid column, made above.
            std::vector<std::vector<Line>> columns;
            for (ColumnLines& column : checkedAt(madeColumns, detectionIndex)) {
                if (column.error) std::rethrow_exception(column.error);
                columns.push_back(std::move(column.lines));
            }
            const int first = static_cast<int>(lines.size());
            std::vector<std::pair<int, int>> ranges;
            for (std::vector<Line>& column : columns) {
                const int start = static_cast<int>(lines.size());
                for (Line& line : column) lines.push_back(std::move(line));
                ranges.emplace_back(start, static_cast<int>(lines.size()));
            }
            const int last = static_cast<int>(lines.size());

            // Column correspondences in parallel; their edges go in in column order, so the edge
            // list does not depend on the number of threads.
            std::vector<std::vector<std::pair<int, int>>> columnPairs(ranges.size());
            Ux::Ambula::parallelFor(std::size_t(0), ranges.size(), [&](std::size_t k) {
                if (ranges[k].first < ranges[k].second) columnPairs[k] = columnCorrespondencePairs(ranges[k]);
            });
            for (const auto& pairs : columnPairs)
                for (const auto& [i, j] : pairs)
                    boost::add_edge(static_cast<std::size_t>(i), static_cast<std::size_t>(j), LineGraphEdge{2},
                                    *lineGraph);

            // Painted in ascending id order, so where two lines' cells overlap the larger id wins.
            if (!detection.lineIndexImage.empty()) {
                for (int b = first; b < last; ++b) {
                    const auto& d = lines[static_cast<std::size_t>(b)].detectedLine;
                    const int x0 = d.to.x >= d.from.x ? d.from.x : d.to.x + 1,
                              x1 = d.to.x >= d.from.x ? d.to.x : d.from.x;
                    const int y0 = d.to.y >= d.from.y ? d.from.y : d.to.y + 1,
                              y1 = d.to.y >= d.from.y ? d.to.y : d.from.y;
                    for (int y = y0; y <= y1; ++y)
                        for (int x = x0; x <= x1; ++x) detection.lineIndexImage.at<int>(y, x) = b;
                }
            }

            std::vector<Feature> working;
            std::set<std::pair<int, int>> anti;
            if (detection.device == Device::Quibo) {
                working = findQuiboOnlyFeatures(detection);
                anti = getFeatureAntiCorrespondences(working);
                for (const Feature& f : working) {
                    for (std::size_t k = 1; k < f.lineIds.size(); ++k) {
                        const int u = f.lineIds[k - 1], v = f.lineIds[k];
                        boost::add_edge(static_cast<std::size_t>(u), static_cast<std::size_t>(v), LineGraphEdge{0},
                                        *lineGraph);
                        lines[static_cast<std::size_t>(u)].inFeature = true;
                        lines[static_cast<std::size_t>(v)].inFeature = true;
                    }
                }
                Feature rest;
                rest.type = 3;
                for (int id = first; id < last; ++id)
                    if (!lines[static_cast<std::size_t>(id)].inFeature) rest.lineIds.push_back(id);
                working.push_back(std::move(rest));
            } else if (detection.device == Device::Hokuyo) {
                for (int start = first; start < last; start += 1000) {
                    Feature chunk;
                    chunk.type = 4;
                    for (int id = start; id < std::min(last, start + 1000); ++id) chunk.lineIds.push_back(id);
                    working.push_back(std::move(chunk));
                }
            } else {
                AMBULA_THROW("Unknown device encountered.");
            }

            const int s0 = static_cast<int>(spatialFeatures.size());
            for (const Feature& f : working) {
                SpatialFeature sf;
                sf.feature = f;
                sf.voxels = LineVoxelGrid(Eigen::Vector3f::Zero(), voxelSize);
                sf.detectionIndex = detectionIndex;
                spatialFeatures.push_back(std::move(sf));
            }
            Ux::Ambula::parallelFor(static_cast<std::size_t>(s0), spatialFeatures.size(), [&](std::size_t k) {
                SpatialFeature& sf = spatialFeatures[k];
                for (const int id : sf.feature.lineIds) {
                    for (const BaseLine& b : lines[static_cast<std::size_t>(id)].baseLines) {
                        traverseVoxels(b.start(), b.end(), sf.voxels.origin, sf.voxels.voxelSize,
                                       [&](const VoxelKey& key) {
                                           sf.voxels.voxels[key].insert(id);
                                           return true;
                                       });
                    }
                }
            });
            for (const auto& [p, q] : anti) {
                antiCorrespondences[p + s0].insert(q + s0);
                antiCorrespondences[q + s0].insert(p + s0);
            }
        }
        if (progress) progress->addProgress(share);
    }
    if (progress) progress->setProgress(100.0);
    setupSpatialCorrespondences(spatialFeatures, antiCorrespondences);
}

void LineCorrespondencesBase::setupSpatialCorrespondences(const std::vector<SpatialFeature>& spatialFeatures,
                                                          const std::map<int, std::set<int>>& antiCorrespondences) {
    const int n = static_cast<int>(spatialFeatures.size());
    const auto* intersectParams = getParams()->lineCorrespondences_IntersectParams();
    const long long timeDistance = TimeConversion::convertToIntegerTime(intersectParams->MinTemporalDistance());
    const auto isChunk = [&](int f) { return spatialFeatures[static_cast<std::size_t>(f)].feature.type == 4; };

    // Which features hold each voxel: only features sharing a voxel can cross.
    std::unordered_map<VoxelKey, std::vector<int>> featuresOfVoxel;
    for (int f = 0; f < n; ++f)
        for (const auto& cell : spatialFeatures[static_cast<std::size_t>(f)].voxels.voxels)
            featuresOfVoxel[cell.first].push_back(f);

    using Pairs = std::set<std::pair<int, int>>;
    std::vector<std::map<int, Pairs>> correspondences(static_cast<std::size_t>(n));
    Ux::Ambula::parallelFor(tbb::blocked_range<int>(0, n), [&](const tbb::blocked_range<int>& range) {
        for (int i = range.begin(); i != range.end(); ++i) {
            const SpatialFeature& fi = spatialFeatures[static_cast<std::size_t>(i)];
            // The voxels i shares with each later feature, in i's grid order.
            std::map<int, std::vector<const std::pair<const VoxelKey, std::set<int>>*>> shared;
            for (const auto& cell : fi.voxels.voxels)
                for (const int j : featuresOfVoxel.at(cell.first))
                    if (j > i) shared[j].push_back(&cell);
            const auto anti = antiCorrespondences.find(i);
            for (const auto& [j, cells] : shared) {
                if (anti != antiCorrespondences.end() && anti->second.count(j)) continue;
                if (isChunk(i) && isChunk(j)) continue;
                const SpatialFeature& fj = spatialFeatures[static_cast<std::size_t>(j)];
                const bool bothPlanar = fi.feature.type == 0 && fj.feature.type == 0;
                Pairs pairs;
                for (const auto* cell : cells) {
                    const std::set<int>& lineSetJ = fj.voxels.voxels.at(cell->first);
                    bool found = false;
                    for (const int a : cell->second) {
                        for (const int c : lineSetJ) {
                            if (intersect(lines[static_cast<std::size_t>(a)], lines[static_cast<std::size_t>(c)],
                                          intersectParams, timeDistance)) {
                                pairs.emplace(std::min(a, c), std::max(a, c));
                                found = true;
                            }
                        }
                    }
                    if (bothPlanar && found) break;
                }
                if (!pairs.empty()) correspondences[static_cast<std::size_t>(i)][j] = std::move(pairs);
            }
        }
    });

    // Feature graph over the edges that involve a line-LIDAR chunk, each with the line ids of
    // its crossings.
    std::map<std::pair<int, int>, std::set<int>> edgeLines;
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i < n; ++i) {
        for (const auto& [j, pairs] : correspondences[static_cast<std::size_t>(i)]) {
            if (!isChunk(i) && !isChunk(j)) continue;
            const auto key = std::make_pair(i, j);
            auto it = edgeLines.find(key);
            if (it == edgeLines.end()) {
                it = edgeLines.emplace(key, std::set<int>()).first;
                edges.push_back(key);
            }
            for (const auto& [a, c] : pairs) {
                it->second.insert(a);
                it->second.insert(c);
            }
        }
    }
    const auto edgeSet = [&](int u, int v) -> const std::set<int>* {
        auto it = edgeLines.find({std::min(u, v), std::max(u, v)});
        return it == edgeLines.end() ? nullptr : &it->second;
    };

    // A chunk joined to two anti-corresponding features would bridge them: the lines it
    // shares with both are blocked.
    std::vector<std::pair<int, int>> bridged;
    for (const std::set<int>& component : componentsOver(n, edges)) {
        for (const int m : component) {
            const auto anti = antiCorrespondences.find(m);
            if (anti == antiCorrespondences.end()) continue;
            for (const int m2 : anti->second)
                if (m2 > m && component.count(m2)) bridged.emplace_back(m, m2);
        }
    }
    std::map<int, std::set<int>> blocked;
    for (const auto& [m, m2] : bridged) {
        for (int h = 0; h < n; ++h) {
            if (!isChunk(h)) continue;
            const std::set<int>* first = edgeSet(m, h);
            const std::set<int>* second = edgeSet(h, m2);
            if (!first || !second) continue;
            std::vector<int> common;
            std::set_intersection(first->begin(), first->end(), second->begin(), second->end(),
                                  std::back_inserter(common));
            blocked[m].insert(common.begin(), common.end());
            blocked[m2].insert(common.begin(), common.end());
        }
    }

    for (int i = 0; i < n; ++i) {
        for (const auto& [j, pairs] : correspondences[static_cast<std::size_t>(i)]) {
            const auto blockedOf = [&blocked](int f) -> const std::set<int>* {
                const auto it = blocked.find(f);
                return it == blocked.end() || it->second.empty() ? nullptr : &it->second;
            };
            const std::set<int>* block = nullptr;
            if (isChunk(i) || isChunk(j)) block = blockedOf(i) ? blockedOf(i) : blockedOf(j);
            for (const auto& [a, c] : pairs) {
                if (block && (block->count(a) || block->count(c))) continue;
                boost::add_edge(static_cast<std::size_t>(a), static_cast<std::size_t>(c), LineGraphEdge{1}, *lineGraph);
            }
        }
    }
}

}  // namespace Ux::Ambula

#pragma once
// mapping::TrajectoryNode: one node of a trajectory the wrapper computed: its time, the
// platform pose, the wrapper's node type and two vector triples the wrapper reports with
// the node. NodeCallback is how the wrapper reports nodes while it builds a trajectory:
// (trajectory id, time in seconds, pose, first triple, second triple).

#include <array>
#include <functional>

#include "mapping/Rigid3.h"
#include "mapping/Time.h"
#include "mapping/Vector3.h"

namespace mapping {

struct TrajectoryNode {
    using Vectors = std::array<Vector3<double>, 3>;

    Time time;
    Rigid3<double> pose;
    int type = 0;
    Vectors firstVectors{};
    Vectors secondVectors{};
};

using NodeCallback =
    std::function<void(int, double, Rigid3<double>, std::array<Vector3<double>, 3>, std::array<Vector3<double>, 3>)>;

}  // namespace mapping

/*
 * Checks which node times are picked from a straight run when points should lie at least a given
 * distance apart, with mandatory times added and reset times restarting the distance count. Every
 * row uses a spacing of 1.0 and compares integer times exactly.
 */
#include <gtest/gtest.h>

#include "ambula/foundation/EqualDistancePoints.h"
#include "data/TimeConversion.h"

using Ux::Ambula::generateEqualDistancePoints;

namespace {

// Integer times avoid rounding trouble when fractional seconds are compared.
long long ticks(double s) { return TimeConversion::convertToIntegerTime(s); }

// Nodes at 0, 1, 2, ... seconds, 0.6 m apart along x.
TrajectoryData straightRun(int nodes) {
    TrajectoryData data;
    for (int i = 0; i < nodes; ++i)
        data.nodes.emplace_back(i, TrafoT<double>(Eigen::Vector3d(0.6 * i, 0, 0), Eigen::Quaterniond::Identity(), true),
                                TrajectoryNode::Type::Regular, Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true);
    return data;
}

}  // namespace

TEST(GenerateEqualDistancePoints, Table) {
    struct Case {
        const char* name;
        int nodes;
        std::vector<long long> mandatory, resets;
        std::vector<long long> expected;
    };
    const Case cases[] = {
        {"distance only", 5, {}, {}, {ticks(2), ticks(4)}},
        {"no nodes", 0, {ticks(1)}, {}, {}},
        {"one node", 1, {}, {}, {}},
        // The distance rule fires at 2 s, past the mandatory 1.5 s: both are kept.
        {"mandatory before a distance choice", 5, {ticks(1.5)}, {}, {ticks(1.5), ticks(4)}},
        // Unsorted, and two in one node interval.
        {"unsorted mandatory times", 5, {ticks(1.7), ticks(1.2)}, {}, {ticks(1.2), ticks(1.7), ticks(4)}},
        {"mandatory on a chosen node", 5, {ticks(2)}, {}, {ticks(2), ticks(4)}},
        {"mandatory on the last node", 3, {ticks(2)}, {}, {ticks(2)}},
        {"mandatory outside", 3, {ticks(-1), ticks(9)}, {}, {ticks(2)}},
        {"duplicates", 5, {ticks(1.5), ticks(1.5)}, {}, {ticks(1.5), ticks(4)}},
        // A reset restarts the count without choosing anything.
        {"reset", 6, {}, {ticks(0.5)}, {ticks(3), ticks(5)}},
        {"reset after the distance rule fired", 5, {}, {ticks(1.5)}, {ticks(2), ticks(4)}},
    };
    // With nodes 0.6 apart, 1 s gives 0.6, too little; 2 s gives 1.2 and is chosen. The count
    // restarts there, so 4 s follows. A reset at 0.5 s delays the first choice to 3 s.
    for (const auto& c : cases)
        EXPECT_EQ(generateEqualDistancePoints(1.0, straightRun(c.nodes), c.mandatory, c.resets), c.expected) << c.name;
}

// IMU constraints: the merged sample stream, its integration between node times and the
// velocity-change and rotation-change terms over node triples.

#include "ambula/bundler/ImuConstraints.h"

#include <limits>

#include "ImuIntegration.h"
#include "ambula/bundler/CostFunctionCreation.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/Time.h"
#include "ambula/foundation/TrafoT.h"

namespace Ux::Ambula {

namespace {

// Conjugate over squared norm; the zero quaternion when the norm is not positive.
Eigen::Quaterniond inverseOf(const Eigen::Quaterniond& q) {
    const double squaredNorm = q.squaredNorm();
    if (!(squaredNorm > 0.0)) return Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
    return Eigen::Quaterniond(q.w() / squaredNorm, -q.x() / squaredNorm, -q.y() / squaredNorm, -q.z() / squaredNorm);
}

// a + (b - a) / 2 with the half rounded toward zero, without overflow.
long long midpoint(long long a, long long b) { return a + (b - a) / 2; }

struct NodeTriple {
    long long t1, t2, t3;
    bool anchor;  // the triple spans the anchor section of its first node
};

// The node triples that get terms: every three consecutive node times without anchor
// node, and for an anchor node that starts a triple its section (start, node, end).
std::vector<NodeTriple> termTriples(const BundlingProblem& problem) {
    static const char* const FUNCTION = "Ux::Ambula::ImuConstraints::addToBundler";
    const std::map<long long, bool> nodeTimes = problem.getNodeTimes();
    std::vector<NodeTriple> triples;
    for (auto a = nodeTimes.begin(); a != nodeTimes.end(); ++a) {
        const auto b = std::next(a);
        if (b == nodeTimes.end()) break;
        const auto c = std::next(b);
        if (c == nodeTimes.end()) break;
        const int anchorNodes = int(a->second) + int(b->second) + int(c->second);
        if (anchorNodes == 0) {
            triples.push_back({a->first, b->first, c->first, false});
            continue;
        }
        if (anchorNodes != 1)
            AMBULA_THROW_AS(FUNCTION, Kv_1_1::String(L"Only one representing anchor node should be present"));
        if (!a->second) continue;  // the anchor node is the second or third time
        const TimeWindow section = problem.getAnchorSection(a->first);
        if (section.start == kNoTime || section.end == kNoTime || section.start >= section.end)
            AMBULA_THROW_AS(FUNCTION, Kv_1_1::String(L"Expecting anchor section to be valid."));
        triples.push_back({section.start, a->first, section.end, true});
    }
    return triples;
}

}  // namespace

ImuConstraints::ImuConstraints(const std::vector<const IMobileScanData*>& scans, const Param& param_) : param(param_) {
    for (const IMobileScanData* scan : scans) {
        const std::shared_ptr<const SensorData> sensorData = scan ? scan->getSensorData() : nullptr;
        const std::size_t streams = sensorData ? sensorData->imuSensors.size() : 0;
        if (streams != 1)
            AMBULA_THROW(Kv_1_1::String(L"Expecting one imu sensor, got: ")
                         << static_cast<unsigned long long>(streams));
        for (const auto& [time, sample] : sensorData->imuSensors.begin()->second)
            if (sample) imuData.emplace(time, sample);  // an earlier scan's sample at this time stays
    }
}

std::vector<const BundlerCostFunction*> ImuConstraints::addToBundler(BundlingProblem& problem) const {
    // The triples are checked before anything is added, so a failure leaves the problem as it was.
    const std::vector<NodeTriple> triples = termTriples(problem);
    problem.addDeviceParameters(Device::Hokuyo, {param.gravity});
    std::vector<const BundlerCostFunction*> added;
    for (const NodeTriple& triple : triples) {
        const auto first = imuData.lower_bound(triple.t1);
        if (first == imuData.end() || imuData.lower_bound(triple.t3) == imuData.end()) continue;

        auto s1 = first;
        auto s2 = first;
        const ImuIntegral firstInterval = integrateImu(imuData, triple.t1, triple.t2, s1);
        const long long m1 = midpoint(triple.t1, triple.t2);
        const long long m2 = midpoint(triple.t2, triple.t3);
        const ImuIntegral toFirstMidpoint = integrateImu(imuData, triple.t1, m1, s2);
        const ImuIntegral betweenMidpoints = integrateImu(imuData, m1, m2, s2);

        // The velocity change from m1 to m2, turned from the IMU frame at m1 into the one at t2.
        const Eigen::Quaterniond midpointInT2 =
            TrafoT<double>::multiply(inverseOf(firstInterval.rotation), toFirstMidpoint.rotation);
        const Eigen::Vector3d velocityChange = TrafoT<double>::rotate(midpointInT2, betweenMidpoints.velocityChange);

        if (param.velocityChangeWeight != 0.0)
            added.push_back(problem.addCostFunction(CostFunctionCreation::velocityChange(
                Device::Hokuyo, velocityChange, triple.t1, triple.t2, triple.t3, param.velocityChangeWeight, nullptr)));
        if (!triple.anchor && param.rotationChangeWeight != 0.0)
            added.push_back(problem.addCostFunction(CostFunctionCreation::rotationChange(
                Device::Hokuyo, firstInterval.rotation, triple.t1, triple.t2, param.rotationChangeWeight, nullptr)));
    }
    return added;
}

}  // namespace Ux::Ambula

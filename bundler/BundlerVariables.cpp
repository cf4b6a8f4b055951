/*
 * Holds the poses, targets and stop sections that a solver adjusts, and finds the pose variables
 * that surround a given time. The constructor resamples the trajectory and collapses each accepted
 * stop into one representing node. Nodes live either in the plain map or packed into loop-closing
 * nodes, and lookups use the plain map whenever it is not empty; packLoopClosingNodes and
 * unpackLoopClosingNodes switch between the two. Targets likewise move between free maps and sets
 * that share one pose. Export unpacks a copy if needed and gives both ends of a stop the pose of
 * its representing node.
 */
#include "ambula/bundler/BundlerVariables.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "ambula/foundation/CheckedLookup.h"
#include "ambula/foundation/InternalError.h"
#include "ambula/foundation/Time.h"
#include "data/TimeConversion.h"

namespace Ux::Ambula {

namespace {

TrafoT<double> nanPose() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TrafoT<double> pose;
    pose.translation.setConstant(nan);
    pose.rotation.coeffs().setConstant(nan);
    pose.valid = false;
    return pose;
}

// The time in [lo, hi] that lies as far between lo and hi as t lies between from and to
// (from <= t <= to, from < to), rounded to the nearest integer time.
int64 rescaleTime(int64 t, int64 from, int64 to, int64 lo, int64 hi) {
    // Multiplying before dividing keeps the remainder, and adding span before dividing by 2 * span
    // rounds to the nearest time, halves upwards. For t = 250 between 200 and 300, mapped to 150
    // to 300, scaled is 50 * 150 = 7500 and the offset is 15100 / 200 = 75, giving 225.
    const WideTime span = timeDifference(to, from);
    const WideTime scaled = timeDifference(t, from) * timeDifference(hi, lo);
    return static_cast<int64>(lo + (2 * scaled + span) / (2 * span));
}

// |a - b|^2 <= precision^2 * min(|a|^2, |b|^2), the relative test of Eigen's isApprox.
template <class A, class B>
bool relativelyEqual(const A& a, const B& b, double precisionSquared) {
    // Comparing squares spares the square roots. Two zero values are equal, but zero against a
    // non-zero value is not, since the smaller norm makes the bound 0.
    return (a - b).squaredNorm() <= precisionSquared * std::min(a.squaredNorm(), b.squaredNorm());
}

// The plane (n, d) with n.x = d moved by the pose: n' = R n, d' = n' . T(d n).
Eigen::Vector4d movePlane(const Eigen::Vector4d& plane, const TrafoT<double>& pose) {
    const Eigen::Vector3d n = plane.head<3>();
    const Eigen::Vector3d rotated = TrafoT<double>::rotate(pose.rotation, n);
    // For a unit normal, d n is the point of the plane nearest the origin, so moving it gives a
    // point of the moved plane. The plane z = 2 shifted by 3 along z gets the foot (0, 0, 5) and
    // so d' = 5.
    const Eigen::Vector3d foot = pose * Eigen::Vector3d(plane[3] * n);
    return hessianPlane(rotated, foot);
}

}  // namespace

// The fixed address marks a failed lookup, and the NaN values spread through a computation that
// uses the pose by mistake.
TrafoT<double>* BundlerVariables::placeholderPose() {
    // Handed out by invalid lookups and never written.
    static TrafoT<double> placeholder = nanPose();
    return &placeholder;
}

// Recognises the placeholder by address, since NaN values do not compare equal even to themselves.
// A pose is handed to the solver as two blocks, so both are tested.
bool BundlerVariables::isPlaceholderBlock(const double* block) {
    const TrafoT<double>* p = placeholderPose();
    return block == p->translation.data() || block == p->rotation.coeffs().data();
}

BundlerVariables::BundlerVariables(const TrajectoryData& data, const AnchorSections& sections, double sampleInterval)
    : deviceTrafos(data.deviceTrafos) {
    // Without input nodes there is nothing to sample: the device poses are kept, and nodes and
    // anchors stay empty.
    if (data.nodes.empty()) return;
    const Trajectory trajectory = data.buildTrajectoryFromTrajectoryNodes(Device::Hokuyo);
    const double startSeconds = trajectory.getStartTime();
    const double stopSeconds = trajectory.getStopTime();
    for (const TrajectoryNode& node : trajectory.sampled_over(startSeconds, stopSeconds, sampleInterval))
        nodes[TimeConversion::convertToIntegerTime(node.time)] = node.pose;

    // Each section collapses into one representing node. A section that begins within the
    // first sample interval swallows the first node, but only an original sample: the
    // representing node of an earlier section always stays.
    std::set<int64> representingTimes;
    // Keys are assigned in a second pass, because later sections still add and remove nodes.
    std::vector<AnchorInfo> collapsed;
    int64 previousEnd = kMinTime;
    for (const TimeWindow& window : sections) {
        if (window.end < window.start || window.start < previousEnd) continue;  // not an ordered, disjoint window
        previousEnd = window.end;

        // A border without a sample gets its own node so that the erase below has an exact range.
        // Its pose is sampled no earlier than the trajectory's start.
        auto startNode = nodes.find(window.start);
        if (startNode == nodes.end())
            startNode =
                nodes
                    .emplace(window.start,
                             trajectory.sample(std::max(startSeconds, TimeConversion::convertToSeconds(window.start))))
                    .first;
        // With nodes at 0, 100 and 200, the window 40 to 160 adds a node at 40 right after the
        // first, so u becomes 0. The nodes from 0 to 160 are then replaced by one at 80, and the
        // stored window is 0 to 160.
        if (startNode != nodes.begin() && std::prev(startNode) == nodes.begin() &&
            representingTimes.count(nodes.begin()->first) == 0)
            startNode = nodes.begin();
        const int64 u = startNode->first;

        auto endNode = nodes.find(window.end);
        if (endNode == nodes.end())
            endNode =
                nodes
                    .emplace(window.end,
                             trajectory.sample(std::min(stopSeconds, TimeConversion::convertToSeconds(window.end))))
                    .first;
        nodes.erase(nodes.find(u), std::next(endNode));

        // Sampled inside the trajectory's span, like the section's start and end nodes.
        const int64 representing = midpointTime(u, window.end);
        // The node keeps the midpoint as its key even when its pose has to be taken from the
        // nearest end of the trajectory.
        const int64 sampleTime = std::clamp(representing, TimeConversion::convertToIntegerTime(startSeconds),
                                            TimeConversion::convertToIntegerTime(stopSeconds));
        nodes.emplace(representing, trajectory.sample(sampleTime));
        representingTimes.insert(representing);
        collapsed.push_back(AnchorInfo{TimeWindow(u, window.end), representing});
    }

    // Each section is keyed by the first node after it in the final node list, so that
    // sections closer together than one sample interval keep distinct keys.
    for (const AnchorInfo& info : collapsed) {
        // A section with no node after it is keyed by kNoTime, which has to sort after real times
        // for lower_bound to reach it.
        const auto next = nodes.upper_bound(info.window.end);
        anchors[next == nodes.end() ? kNoTime : next->first] = info;
    }
}

// Take the windows 0 to 160 and 170 to 190, keyed 180 and 200, the first by the second's
// representing node. For t = 175 the search starts at key 180, whose window ends at 160, and the
// second step finds the right section.
const BundlerVariables::AnchorInfo* BundlerVariables::findAnchorSection(int64 t) const {
    // The section that contains t is the first one keyed at or after t or, when the next
    // section begins before that key, the one after it.
    auto it = anchors.lower_bound(t);
    for (int k = 0; k < 2 && it != anchors.end(); ++k, ++it)
        if (it->second.window.contains(t)) return &it->second;
    return nullptr;
}

// Answers for the representing time alone; another time inside the stop yields the kNoTime window.
TimeWindow BundlerVariables::getAnchorSection(int64 t) const {
    const AnchorInfo* info = findAnchorSection(t);
    if (info && info->representingTime == t) return info->window;
    return TimeWindow(kNoTime, kNoTime);
}

// Compares addresses, not values: inside a stop both borders resolve to the same node. Two invalid
// lookups also share one address, so validity has to be checked separately.
bool BundlerVariables::isAnchor(const InterpolationVariable& lower, const InterpolationVariable& upper) {
    return lower.pose == upper.pose;
}

// Finds one border of the interval around t among the plain nodes, which must not be empty. It
// leaves the interpolation point untouched, which later tells getInterpolationVariables that there
// are no packed poses. It can set anchor to true but does not reset it, so the caller must start
// it at false.
BundlerVariables::InterpolationVariable BundlerVariables::getNodeInterpolationVariable(int64 t, bool lower,
                                                                                       InterpolationPoint&, int64& time,
                                                                                       bool& anchor) {
    const InterpolationVariable invalid{kNoTime, placeholderPose()};
    // Both borders of a stop share one pose and differ in the window end they report; the time is
    // replaced by the representing time.
    if (const AnchorInfo* section = findAnchorSection(t)) {
        anchor = true;
        time = section->representingTime;
        return {lower ? section->window.start : section->window.end, &checkedAt(nodes, section->representingTime)};
    }
    // At the last node upper_bound finds nothing, so both borders fall back to that node. With
    // nodes at 0, 100 and 200 and no stops, t = 100 gives 100 and 200, t = 200 gives 200 twice,
    // and t = 201 is invalid.
    const bool isLast = t == nodes.rbegin()->first;
    const auto upperNode = nodes.upper_bound(t);
    if (upperNode == nodes.begin() || (upperNode == nodes.end() && !isLast)) return invalid;
    time = t;
    if (lower || isLast) {
        const auto before = std::prev(upperNode);
        return {before->first, &before->second};
    }
    return {upperNode->first, &upperNode->second};
}

// Works on two levels: the return value is a loop-closing pose, while point receives a copy of the
// packed node next to t on the same side. The loop-closing map must not be empty, and anchor must
// come in as false.
BundlerVariables::InterpolationVariable BundlerVariables::getLoopClosingInterpolationVariable(int64 t, bool lower,
                                                                                              InterpolationPoint& point,
                                                                                              int64& time,
                                                                                              bool& anchor) {
    const InterpolationVariable invalid{kNoTime, placeholderPose()};
    int64 q = t;
    int64 search = t;
    // The window border selects the loop-closing interval, but the packed node is looked up under
    // the representing time, since that is the key it was stored with.
    if (const AnchorInfo* section = findAnchorSection(t)) {
        anchor = true;
        q = section->representingTime;
        search = lower ? section->window.start : section->window.end;
    }
    const bool isLast = t == loopClosingNodes.rbegin()->first;
    auto U = loopClosingNodes.upper_bound(search);
    if (U == loopClosingNodes.begin() || (U == loopClosingNodes.end() && !isLast)) return invalid;
    auto L = std::prev(U);

    const auto setPoint = [&point](const std::pair<const int64, TrafoT<double>>& packed) {
        point.time = packed.first;
        point.pose = packed.second;
    };

    if (anchor || isLast) {
        // Both sides carry the packed node at q; it lies in L or in the one before it.
        auto found = L->second.nodes.find(q);
        if (found == L->second.nodes.end()) {
            if (L == loopClosingNodes.begin()) return invalid;
            // A loop-closing node placed exactly at a stop's end makes the upper search land on
            // it, although the stop was packed into the one before. Stepping both iterators back
            // gives the same pair that the lower search finds.
            const auto before = std::prev(L);
            found = before->second.nodes.find(q);
            if (found == before->second.nodes.end()) return invalid;
            U = L;
            L = before;
        }
        setPoint(*found);
        time = q;
    } else {
        time = t;
        const auto& packed = L->second.nodes;
        const auto V = packed.upper_bound(t);
        // Here t lies after the last packed node, so its upper neighbour is the first one of the
        // next loop-closing node: with 90 packed last and 110 first in the next, t = 95 lies
        // between 90 and 110.
        if (V == packed.end()) {
            if (U == loopClosingNodes.end() || U->second.nodes.empty() || U->second.nodes.begin()->first <= t)
                return invalid;
            setPoint(lower ? *packed.rbegin() : *U->second.nodes.begin());
        } else if (V == packed.begin()) {
            // Here t lies before the first packed node, so its lower neighbour is the last one of
            // the previous loop-closing node.
            if (L == loopClosingNodes.begin()) return invalid;
            const auto& previous = std::prev(L)->second.nodes;
            if (previous.empty()) return invalid;
            setPoint(lower ? *previous.rbegin() : *V);
        } else {
            setPoint(lower ? *std::prev(V) : *V);
        }
    }
    if (lower || isLast) return {L->first, &L->second.pose};
    return {U->first, &U->second.pose};
}

// Resolves t once per border, checks that both results agree, and merges them. For a time that
// cannot be resolved, the result keeps valid = false and the placeholder poses.
BundlerVariables::InterpolationVariables BundlerVariables::getInterpolationVariables(const int64& t) {
    const InterpolationVariable invalidVariable{kNoTime, placeholderPose()};
    const InterpolationPoint none{kNoTime, *placeholderPose()};

    InterpolationVariables result{
        invalidVariable, invalidVariable, kNoTime, false, InterpolatedPoseT<double>(), false, false};
    if (nodes.empty() && loopClosingNodes.empty()) return result;

    InterpolationPoint lowerPoint = none, upperPoint = none;
    int64 lowerTime = kNoTime, upperTime = kNoTime;
    bool lowerAnchor = false, upperAnchor = false;
    const bool unpacked = !nodes.empty();
    const InterpolationVariable lower =
        unpacked ? getNodeInterpolationVariable(t, true, lowerPoint, lowerTime, lowerAnchor)
                 : getLoopClosingInterpolationVariable(t, true, lowerPoint, lowerTime, lowerAnchor);
    const InterpolationVariable upper =
        unpacked ? getNodeInterpolationVariable(t, false, upperPoint, upperTime, upperAnchor)
                 : getLoopClosingInterpolationVariable(t, false, upperPoint, upperTime, upperAnchor);

    if (lower.time == kNoTime || upper.time == kNoTime) {
        result.time = lower.time;
        return result;
    }
    // Both lookups resolve the same section, so a difference points to inconsistent node or anchor
    // tables.
    if (lowerTime != upperTime)
        AMBULA_THROW_AS("Ux::Ambula::BundlerVariables::getInterpolationVariables",
                        Kv_1_1::String(L"Interpolation time should be invariant to lower or upper window border."));
    if (lowerAnchor != upperAnchor)
        AMBULA_THROW_AS("Ux::Ambula::BundlerVariables::getInterpolationVariables",
                        Kv_1_1::String(L"Anchor information should not depend on lower or upper border."));

    result.lower = lower;
    result.upper = upper;
    result.time = lowerTime;
    // A stop already carries its representing time, so rescaling is left to times between nodes.
    if (!lowerAnchor) {
        // The interpolation runs between the node times; in packed mode between the packed nodes'.
        const bool packedPoints = lowerPoint.time != kNoTime && upperPoint.time != kNoTime;
        result.time = stopAwareTime(lowerTime, packedPoints ? lowerPoint.time : lower.time,
                                    packedPoints ? upperPoint.time : upper.time);
    }
    result.valid = true;
    result.anchor = lowerAnchor;
    // Plain nodes leave the points at kNoTime, and the result is then complete without node poses.
    if (lowerPoint.time == kNoTime || upperPoint.time == kNoTime) return result;

    if (lowerAnchor) {
        const TrafoT<double>& a = lowerPoint.pose;
        const TrafoT<double>& b = upperPoint.pose;
        const Eigen::Matrix3d ra = a.rotation.toRotationMatrix();
        const Eigen::Matrix3d rb = b.rotation.toRotationMatrix();
        // Squared because the norms are, so the relative tolerance is 1e-12. Rotations are
        // compared as matrices, since q and -q describe the same one.
        constexpr double kPrecisionSquared = 1e-24;
        if (!relativelyEqual(a.translation, b.translation, kPrecisionSquared) ||
            !relativelyEqual(ra, rb, kPrecisionSquared))
            AMBULA_THROW_AS("Ux::Ambula::BundlerVariables::getInterpolationVariables",
                            Kv_1_1::String(L"In case of anchor section, interpolated pose must be independent on "
                                           L"lower or upper border."));
    }
    result.hasNodePoses = true;
    result.nodePoses.startTime = lowerPoint.time;
    result.nodePoses.startPose = lowerPoint.pose;
    result.nodePoses.endTime = upperPoint.time;
    result.nodePoses.endPose = upperPoint.pose;
    result.nodePoses.mode = 0;
    return result;
}

// Maps t so that the motion is spread over the time outside the stops. With a stop from 100 to 200
// represented by 150 and the next node at 300, t = 250 is halfway from 200 to 300 and becomes 225,
// halfway from 150 to 300; t = 200 becomes 150.
int64 BundlerVariables::stopAwareTime(int64 t, int64 lowerNode, int64 upperNode) const {
    if (!(lowerNode < upperNode) || t < lowerNode || t > upperNode) return t;
    // A representing node stands for its whole stop: the motion towards the next node starts
    // at the stop's end, and the motion from the previous node ends at the stop's start.
    int64 from = lowerNode, to = upperNode;
    const TimeWindow after = getAnchorSection(lowerNode);
    // The stop has to end at or before t, so a time still inside it does not move the start of the
    // interval.
    if (after.start != kNoTime && after.end > lowerNode && after.end <= t) from = after.end;
    const TimeWindow before = getAnchorSection(upperNode);
    if (before.start != kNoTime && before.start < upperNode && before.start > t) to = before.start;
    if (from == lowerNode && to == upperNode) return t;
    // Keeps a zero or negative span away from rescaleTime, which divides by it.
    if (!(from < to)) return t;
    return rescaleTime(t, from, to, lowerNode, upperNode);
}

// Returns a pointer to the stored pose itself, so writes through it change the variables. An
// unknown device gives null, where operator[] would have added an entry.
TrafoT<double>* BundlerVariables::getDeviceTrafoVariables(Device device) {
    const auto it = deviceTrafos.find(device);
    return it == deviceTrafos.end() ? nullptr : &it->second;
}

// An empty vector also gives null, so a non-null pointer has at least one parameter behind it.
double* BundlerVariables::getDeviceParametersVariables(Device device) {
    const auto it = deviceParameters.find(device);
    return it == deviceParameters.end() || it->second.empty() ? nullptr : it->second.data();
}

// A free plane takes precedence over one in a set, whose stored form still needs the set's pose
// applied. The zero vector signals a missing id, as no real plane has a zero normal.
Eigen::Vector4d BundlerVariables::getPlane(const int& id) const {
    if (const auto it = planes.find(id); it != planes.end()) return it->second;
    if (const SetOfTargetsWithPose* set = findSetOfTargets(TargetType::Plane, id))
        return set->targets.getTransformedPlane<double>(id, set->pose);
    return Eigen::Vector4d::Zero();
}

const BundlerVariables::SetOfTargetsWithPose* BundlerVariables::findSetOfTargets(TargetType type, int id) const {
    for (const auto& entry : setsOfTargets)
        if (entry.second.targets.contains(type, id)) return &entry.second;
    return nullptr;
}

// Casting const away is allowed because the object is not const in this overload, and it keeps the
// search in one place.
BundlerVariables::SetOfTargetsWithPose* BundlerVariables::findSetOfTargets(TargetType type, int id) {
    return const_cast<SetOfTargetsWithPose*>(static_cast<const BundlerVariables&>(*this).findSetOfTargets(type, id));
}

// emplace keeps the first entry, so for a duplicate id the sphere from a set wins over the free
// one.
std::unordered_map<int, SphereParameters<double>> BundlerVariables::getSphereTargets() const {
    std::unordered_map<int, SphereParameters<double>> result;
    for (const auto& entry : setsOfTargets)
        for (const auto& [id, sphere] : entry.second.targets.spheres.getSpheres()) result.emplace(id, sphere);
    for (const auto& [id, sphere] : spheres) result.emplace(id, sphere);
    return result;
}

// ---- moving, levelling, packing and export ----

void BundlerVariables::transform(const TrafoT<double>& T) {
    for (auto& entry : planes) entry.second = movePlane(entry.second, T);
    for (auto& entry : spheres) entry.second.center = T * entry.second.center;
    // Device poses take T on the left alone, so nodes need the inverse on the right: (T N T^-1)(T
    // D) = T (N D), which moves a device's place in the world by T, just like the targets.
    const TrafoT<double> inverse = T.inverse();
    for (auto& entry : nodes) entry.second = T * entry.second * inverse;
    for (auto& entry : deviceTrafos) entry.second = T * entry.second;
}

// Applying the inverse of the device's own pose turns that pose into the identity, so its frame
// becomes the reference.
BundlerVariables BundlerVariables::getTransformedToDevice(Device device) const {
    const auto it = deviceTrafos.find(device);
    if (it == deviceTrafos.end()) AMBULA_THROW(Kv_1_1::String(L"Unknown device."));
    BundlerVariables copy(*this);
    copy.transform(it->second.inverse());
    return copy;
}

BundlerVariables& BundlerVariables::applyLevelling(const std::set<int>& planeIds) {
    // transform() moves free targets but not sets, which would stay behind if they were still
    // packed. The unpacking remains in effect even when no levelling follows.
    unpackSetsOfTargets();
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (int id : planeIds)
        if (const auto it = planes.find(id); it != planes.end()) sum += it->second.head<3>();
    // Opposite normals can cancel to a zero mean; no plane then passes the angle test, and the
    // method returns without turning anything.
    const Eigen::Vector3d mean = sum.squaredNorm() > 0.0 ? Eigen::Vector3d(sum / sum.norm()) : sum;

    // Only the planes within 2 degrees of the mean direction level the variables.
    constexpr double kCosTwoDegrees = 0.9993908270190958;
    Eigen::Vector3d aligned = Eigen::Vector3d::Zero();
    for (int id : planeIds) {
        const auto it = planes.find(id);
        if (it == planes.end()) continue;
        const Eigen::Vector3d n = it->second.head<3>();
        if (n.dot(mean) > kCosTwoDegrees) aligned += n;
    }
    if ((aligned.array().abs() <= 1e-12).all()) return *this;
    if (aligned.squaredNorm() > 0.0) aligned.normalize();

    const Eigen::Quaterniond up = Eigen::Quaterniond::FromTwoVectors(aligned, Eigen::Vector3d::UnitZ());
    transform(TrafoT<double>(Eigen::Vector3d::Zero(), up, true));
    // Z is now the up direction, so the turn that transform() has just applied to this device is
    // discarded. The reset must therefore come after transform(), and the device has to be
    // present.
    checkedAt(deviceTrafos, Device::Gravity) = TrafoT<double>();
    return *this;
}

// The copy is not const, so the call picks the modifying overload and does not recurse.
BundlerVariables BundlerVariables::applyLevelling(const std::set<int>& planeIds) const {
    BundlerVariables copy(*this);
    copy.applyLevelling(planeIds);
    return copy;
}

// Moves targets out of the free maps into new sets and returns one id per group in the same order,
// even for a group without targets.
std::vector<int> BundlerVariables::packSetsOfTargets(const std::vector<std::map<TargetType, std::set<int>>>& groups) {
    std::vector<int> ids;
    for (const auto& group : groups) {
        // The size is an unused id as long as the sets are numbered from 0 without gaps;
        // unpackSetsOfTargets preserves that by removing them all at once.
        const int setId = static_cast<int>(setsOfTargets.size());
        SetOfTargetsWithPose& set = setsOfTargets.try_emplace(setId).first->second;
        ids.push_back(setId);

        // The ids are checked before the first one is moved, so a missing id leaves this target
        // type unsplit; groups handled earlier stay packed.
        const auto moveInto = [&set](auto& freeTargets, const std::set<int>& targetIds) {
            for (int id : targetIds)
                if (freeTargets.count(id) == 0)
                    AMBULA_THROW(Kv_1_1::String(L"All referenced target ids must exist. Missing: ") << id);
            for (int id : targetIds) {
                const auto it = freeTargets.find(id);
                set.targets.addTarget(id, it->second);
                freeTargets.erase(it);
            }
        };
        for (const auto& [type, targetIds] : group) {
            if (targetIds.empty()) continue;
            if (type == TargetType::Plane) moveInto(planes, targetIds);
            else if (type == TargetType::Sphere) moveInto(spheres, targetIds);
        }
    }
    return ids;
}

// Brings the targets back into the common frame by applying each set's pose. A free target with
// the same id is kept, and the set's version is dropped.
void BundlerVariables::unpackSetsOfTargets() {
    for (const auto& entry : setsOfTargets) {
        const SetOfTargetsWithPose& set = entry.second;
        for (int id : set.targets.planes.getPlaneIds())
            if (planes.count(id) == 0) planes.emplace(id, set.targets.getTransformedPlane<double>(id, set.pose));
        for (int id : set.targets.spheres.getSphereIds()) {
            if (spheres.count(id)) continue;
            SphereParameters<double> sphere = set.targets.spheres.getSphere(id);
            sphere.center = set.pose * sphere.center;
            spheres.emplace(id, sphere);
        }
    }
    setsOfTargets.clear();
}

// Distributes the nodes over loop-closing nodes, where a time takes the nodes from itself up to
// the next time. With nodes at 0, 100, 200, 300, 400 and 500, no stops, and times 0 and 250, the
// time 500 is added; 0 to 200 go to 0, 300 and 400 go to 250, and 500 goes to the last.
void BundlerVariables::packLoopClosingNodes(std::set<int64> times) {
    if (nodes.empty()) return;
    const int64 lastTime = nodes.rbegin()->first;
    const int64 firstTime = nodes.begin()->first;
    // Stops can reach beyond the outermost nodes, so their windows count towards the range that
    // the times must cover.
    const int64 last = anchors.empty() ? lastTime : std::max(lastTime, anchors.rbegin()->second.window.end);
    const int64 first = anchors.empty() ? firstTime : std::min(firstTime, anchors.begin()->second.window.start);
    if (times.empty() || *times.rbegin() < last) times.insert(last);
    if (*times.begin() > first) times.insert(first);

    // The last node always gets the last loop-closing node to itself, so the interval
    // before it stays interpolable also when the run ends in a stop (where the last time
    // lies after the last node).
    const std::pair<int64, TrafoT<double>> lastNode = *nodes.rbegin();
    nodes.erase(std::prev(nodes.end()));
    for (auto d = times.begin(), e = std::next(d); e != times.end(); ++d, ++e) {
        // Earlier runs are already erased, so nodes.begin() is the start of the current one. A
        // time with no nodes in its run gets no loop-closing node.
        const auto runEnd = nodes.lower_bound(*e);
        if (runEnd == nodes.begin()) continue;
        LoopClosingNode& lc = loopClosingNodes[*d];
        lc.nodes = std::map<int64, TrafoT<double>>(nodes.begin(), runEnd);
        // Starting from the identity leaves the packed poses as they were, so unpacking straight
        // away gives back the same nodes.
        lc.pose = TrafoT<double>();
        nodes.erase(nodes.begin(), runEnd);
    }
    LoopClosingNode& lc = loopClosingNodes[*times.rbegin()];
    lc.nodes = std::map<int64, TrafoT<double>>(nodes.begin(), nodes.end());
    lc.nodes.insert(lastNode);
    lc.pose = TrafoT<double>();
    nodes.clear();
}

void BundlerVariables::unpackLoopClosingNodes() {
    if (loopClosingNodes.empty()) return;
    for (auto j = loopClosingNodes.begin(), next = std::next(j); next != loopClosingNodes.end(); ++j, ++next) {
        for (const auto& [tau, packed] : j->second.nodes) {
            // Blending the two neighbouring poses by the node's position in time spreads a
            // correction over the interval instead of letting it jump at a loop-closing node.
            const double f = TimeConversion::getInterpolationFraction(j->first, next->first, tau);
            nodes[tau] = j->second.pose.interpolate(next->second.pose, f) * packed;
        }
    }
    // Every packed node of the last loop-closing node is restored.
    const LoopClosingNode& lastLc = loopClosingNodes.rbegin()->second;
    // No later loop-closing node exists to blend with, so this pose applies in full.
    for (const auto& [tau, packed] : lastLc.nodes) nodes.emplace(tau, lastLc.pose * packed);
    loopClosingNodes.clear();
}

// Builds the exported trajectory without changing this object: packed nodes are unpacked in a
// copy.
TrajectoryData BundlerVariables::getAppliedTrajectoryData() const {
    std::map<int64, TrafoT<double>> poses;
    if (!nodes.empty()) {
        poses = nodes;
    } else {
        BundlerVariables unpacked(*this);
        unpacked.unpackLoopClosingNodes();
        poses = std::move(unpacked.nodes);
    }
    for (const auto& entry : anchors) {
        const AnchorInfo& section = entry.second;
        // Repeating the pose at both ends makes the trajectory stand still during the stop. A stop
        // from 0 to 160 represented by 80 is exported as nodes at 0, 80 and 160 with equal poses.
        const TrafoT<double> pose = checkedAt(poses, section.representingTime);
        poses[section.window.start] = pose;
        poses[section.window.end] = pose;
    }
    TrajectoryData data;
    data.deviceTrafos = deviceTrafos;
    data.nodes.reserve(poses.size());
    for (const auto& [time, pose] : poses)
        data.nodes.emplace_back(TimeConversion::convertToSeconds(time), pose, static_cast<TrajectoryNode::Type>(0),
                                Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), true);
    return data;
}

// A stop contributes its two borders instead of its representing time: nodes at 80, 200 and 300
// with a stop from 0 to 160 give 0, 160, 200 and 300. Packed nodes do not appear, since the plain
// map is the one read.
std::set<BundlerVariables::int64> BundlerVariables::getTrajectoryWindowsEndTimes() const {
    std::set<int64> times;
    for (const auto& entry : nodes) times.insert(entry.first);
    for (const auto& entry : anchors) {
        times.insert(entry.second.window.start);
        times.insert(entry.second.window.end);
        times.erase(entry.second.representingTime);
    }
    return times;
}

}  // namespace Ux::Ambula

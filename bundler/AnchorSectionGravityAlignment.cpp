// Anchor-section gravity alignment: gravity measurements into gravity-alignment terms.

#include "ambula/bundler/AnchorSectionGravityAlignment.h"

#include "ambula/bundler/CostFunctionCreation.h"

namespace Ux::Ambula {

namespace {

// Adds one term per device and time and appends to `added`, so repeated calls accumulate. A device
// and time present in two sources yields two terms, as nothing is merged here.
void addMeasurements(BundlingProblem& problem, const AnchorSectionGravityAlignment::GravityMeasurements& measurements,
                     double weight, std::vector<const BundlerCostFunction*>& added) {
    for (const auto& [device, byTime] : measurements)
        for (const auto& [time, gravity] : byTime)
            added.push_back(problem.addCostFunction(
                CostFunctionCreation::gravityAlignmentOfAnchorSection(device, gravity, time, weight, nullptr)));
}

}  // namespace

AnchorSectionGravityAlignment::AnchorSectionGravityAlignment(double weight_,
                                                             const std::vector<const IMobileScanData*>& scans_,
                                                             const GravityMeasurements& gravityMeasurements_)
    : scans(scans_), gravityMeasurements(gravityMeasurements_), weight(weight_) {}

// Terms follow the order of the scans, then the object's own measurements: scans with 3 and 2
// measurements plus 4 own ones return 9 pointers.
std::vector<const BundlerCostFunction*> AnchorSectionGravityAlignment::addToBundler(BundlingProblem& problem) const {
    std::vector<const BundlerCostFunction*> added;
    // A null scan is skipped and contributes no terms.
    for (const IMobileScanData* scan : scans)
        if (scan) addMeasurements(problem, scan->getGravityMeasurements(), weight, added);
    addMeasurements(problem, gravityMeasurements, weight, added);
    // Without a single measurement the problem's levelling state stays untouched and the returned
    // list is empty.
    if (!added.empty()) problem.setLevellingInfoAvailable();
    return added;
}

}  // namespace Ux::Ambula

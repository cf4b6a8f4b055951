#pragma once
// Ux::CorrespondenceSearch: finds which reference target corresponds to which target of a
// second set, together with the rigid transform that carries the references onto them, when
// the correspondences are not known.
//
// Every triangle of references whose sides are longer than twice the settings' deviation
// and whose height exceeds it is matched against every triangle of targets whose sides agree
// within the deviation; each match proposes the least-squares rigid transform of its three
// pairs. A proposal is scored by the references that land within the deviation of a target
// (each with its nearest target; two references may name one target): most references
// first, then the smallest sum of squared distances. The best proposal is refined by
// least-squares fits over all its pairs until the pairs no longer change. The search is
// exhaustive and so deterministic; it stops early once a proposal pairs every reference.
//
// It fails with fewer than three usable targets on either side (empty handles and
// non-finite positions are not used) and when no triangle matches.

#include <utility>
#include <vector>

#include "kv/SmartPtr.h"
#include "ux/RegQuality.h"
#include "ux/RegSettings.h"
#include "ux/RegistrationTarget.h"

namespace Ux {

class CorrespondenceSearch {
public:
    using Targets = std::vector<Kv_1_1::SmartPtr<RegistrationTarget>>;
    // A reference target and the target it corresponds to.
    using Correspondence =
        std::pair<Kv_1_1::SmartPtr<const RegistrationTarget>, Kv_1_1::SmartPtr<const RegistrationTarget>>;

    class Result {
    public:
        bool isSuccessful() const noexcept { return successful_; }
        // Empty unless successful.
        const Kv_1_1::SmartPtr<RegQuality>& getTestRegistrationResult() const noexcept { return registration_; }
        // In the order of the references.
        const std::vector<Correspondence>& getCorrespondences() const noexcept { return correspondences_; }

    private:
        friend class CorrespondenceSearch;
        bool successful_ = false;
        Kv_1_1::SmartPtr<RegQuality> registration_;
        std::vector<Correspondence> correspondences_;
    };

    // Empty settings mean the defaults of RegSettings::init.
    CorrespondenceSearch(const Targets& references, const Targets& targets,
                         const Kv_1_1::SmartPtr<const RegSettings>& settings);

    const Result& getResult() const noexcept { return result_; }

private:
    Result result_;
};

}  // namespace Ux

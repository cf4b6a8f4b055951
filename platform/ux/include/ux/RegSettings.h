#pragma once
// Ux::RegSettings: the settings of a target registration: the kind of motion between the
// two target sets and the largest deviation at which two targets still correspond.

#include "kv/SmartPtr.h"

namespace Ux {

class RegSettings : public Kv_1_1::BaseNode {
public:
    enum REGISTRATION_TYPE : int {
        REGISTRATION_TYPE_RIGID = 0,  // rotation and translation
    };

    // The deviation init() sets, in metres.
    static constexpr double DEFAULT_MAX_DEVIATION = 0.2;

    RegSettings() = default;

    // The defaults: rigid registration, DEFAULT_MAX_DEVIATION.
    void init() noexcept {
        type_ = REGISTRATION_TYPE_RIGID;
        maxDeviation_ = DEFAULT_MAX_DEVIATION;
    }

    REGISTRATION_TYPE getRegistrationType() const noexcept { return type_; }
    void setRegistrationType(REGISTRATION_TYPE type) noexcept { type_ = type; }

    // Targets correspond when the registered distance between them is at most this (metres);
    // distances between targets of one set must agree within it as well.
    double getMaxDeviation() const noexcept { return maxDeviation_; }
    void setMaxDeviation(double deviation) noexcept { maxDeviation_ = deviation; }

private:
    REGISTRATION_TYPE type_ = REGISTRATION_TYPE_RIGID;
    double maxDeviation_ = DEFAULT_MAX_DEVIATION;
};

}  // namespace Ux

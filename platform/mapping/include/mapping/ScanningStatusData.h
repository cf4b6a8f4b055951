#pragma once
// mapping::ScanningStatusData: whether the platform stood still at a time, and whether
// that time borders a stop (a stop begins or ends there).

#include "mapping/Time.h"

namespace mapping {

class ScanningStatusData {
public:
    ScanningStatusData(const Time& time, bool stationary, bool sequenceBorder)
        : time_(time), stationary_(stationary), sequenceBorder_(sequenceBorder) {}

    const Time& getTimeStamp() const noexcept { return time_; }
    bool getStationary() const noexcept { return stationary_; }
    bool getSequenceBorder() const noexcept { return sequenceBorder_; }

private:
    Time time_;
    bool stationary_;
    bool sequenceBorder_;
};

}  // namespace mapping

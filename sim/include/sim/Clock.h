#pragma once
// Clock: the time base of a recording. Configuration and motion use seconds since the
// recording start; recorded data uses integer times (TimeConversion ticks). Every recorded
// time is made here, and the simulation evaluates the motion at exactly the relative time
// that a recorded tick stands for, so data and ground truth agree to the tick.

#include "data/TimeConversion.h"

namespace sim {

class Clock {
public:
    explicit Clock(double startSeconds = 0.0) : startTicks_(TimeConversion::convertToIntegerTime(startSeconds)) {}

    long long startTicks() const { return startTicks_; }
    // The integer time of a moment given in seconds since the start.
    long long ticks(double relativeSeconds) const {
        return startTicks_ + TimeConversion::convertToIntegerTime(relativeSeconds);
    }
    // Seconds since the start of an integer time.
    double relative(long long ticks) const { return TimeConversion::convertToSeconds(ticks - startTicks_); }

private:
    long long startTicks_;
};

}  // namespace sim

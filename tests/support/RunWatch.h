#pragma once
// Watching a long run from a test: a cancel request raised once the run's progress passes a
// mark, and the process's thread count.

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "core/CancelInfo.h"
#include "core/Progress.h"

namespace ambula_test {

// The process's thread count, as the kernel reports it (-1 when it cannot be read).
inline int runningThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Progress sink and cancel source in one: asks to cancel once the progress reaches the mark,
// and remembers when. Progress may come from several threads.
class CancelAtProgress : public IProgress, public Ux::ICancelInfo {
public:
    explicit CancelAtProgress(double mark) : mark_(mark) {}
    void setProgress(double percent) override { check(percent); }
    void addProgress(double points) override { check(current_.load() + points); }
    bool isCancelled() const override { return raised_.load(); }
    // Valid once isCancelled() is true.
    std::chrono::steady_clock::time_point raisedAt() const { return raisedAt_; }
    double secondsSinceRaised() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - raisedAt_).count();
    }

private:
    void check(double percent) {
        current_.store(percent);
        if (percent >= mark_ && !claimed_.exchange(true)) {
            raisedAt_ = std::chrono::steady_clock::now();
            raised_.store(true);
        }
    }
    const double mark_;
    std::atomic<double> current_{0.0};
    std::atomic<bool> claimed_{false};
    std::chrono::steady_clock::time_point raisedAt_;
    std::atomic<bool> raised_{false};
};

}  // namespace ambula_test

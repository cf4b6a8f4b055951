#pragma once
// Ux::ICancelInfo: the host's cancel query, polled between the steps of long computations.

#include <atomic>

namespace Ux {

class ICancelInfo {
public:
    virtual ~ICancelInfo() = default;
    // True once the user asked to cancel. May be called from several threads at once.
    virtual bool isCancelled() const = 0;
};

// A cancel object that answers what it was last told; for hosts, tools and tests.
class CancelFlag : public ICancelInfo {
public:
    bool isCancelled() const override { return cancelled_.load(std::memory_order_acquire); }
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    void reset() { cancelled_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> cancelled_{false};
};

}  // namespace Ux

#pragma once
// Kv_1_1::Module: a loaded module (shared library) of the process, registered with the base
// library for the time it is attached. A library keeps one Module object and registers it
// from its entry routine with the handle the loader gave it.

#include <vector>

namespace Kv_1_1 {

class Module {
public:
    Module() noexcept = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() = default;

    // Registers this module under the loader's handle of the module. False when the handle
    // is null, another module is registered under it, or registration is refused.
    bool internalInit(void* instance);
    // Ends the registration; does nothing when none is held.
    void internalTerm();

    // The handle this module is registered under, or null.
    void* instance() const noexcept { return instance_; }

    // The handles registered now, in registration order.
    static std::vector<void*> registeredInstances();
    // While set, internalInit refuses every registration (for tests of the callers).
    static void setRefuseRegistration(bool refuse);

private:
    void* instance_ = nullptr;
};

}  // namespace Kv_1_1

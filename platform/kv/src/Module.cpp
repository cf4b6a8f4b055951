/*
 * Tracks which instance handles are attached, so that one handle belongs to at most one Module at
 * a time. internalInit() claims a handle and internalTerm() releases it, both under the registry's
 * single mutex, which also guards the refusal switch.
 */
#include "kv/Module.h"

#include <algorithm>
#include <mutex>

namespace Kv_1_1 {

namespace {

// The process-wide registry of attached modules.
struct Registry {
    std::mutex mutex;
    std::vector<void*> instances;
    bool refuse = false;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

bool Module::internalInit(void* instance) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A module holds one handle at a time and must be terminated before it can attach again.
    if (r.refuse || instance == nullptr || instance_ != nullptr) return false;
    if (std::find(r.instances.begin(), r.instances.end(), instance) != r.instances.end()) return false;
    r.instances.push_back(instance);
    instance_ = instance;
    return true;
}

void Module::internalTerm() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Terminating an unattached module does nothing, so repeated calls are harmless.
    if (instance_ == nullptr) return;
    r.instances.erase(std::remove(r.instances.begin(), r.instances.end(), instance_), r.instances.end());
    instance_ = nullptr;
}

std::vector<void*> Module::registeredInstances() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The copy is made under the lock; later changes do not reach it.
    return r.instances;
}

void Module::setRefuseRegistration(bool refuse) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.refuse = refuse;
}

}  // namespace Kv_1_1

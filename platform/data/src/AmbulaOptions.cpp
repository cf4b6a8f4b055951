/*
 * Holds one process-wide options object that install exchanges and the() hands out; the holder is
 * a function-local static, created on first use.
 */
#include "data/AmbulaOptions.h"

namespace {

Kv_1_1::SmartPtr<AmbulaOptions>& installedOptions() {
    static Kv_1_1::SmartPtr<AmbulaOptions> options;
    return options;
}

}  // namespace

Kv_1_1::CriticalSection AmbulaOptions::lock;

AmbulaOptions::AmbulaOptions() : attributes_(Kv_1_1::makeSmart<Ux::AttrContainer>()) {}

Kv_1_1::SmartPtr<AmbulaOptions> AmbulaOptions::install(Kv_1_1::SmartPtr<AmbulaOptions> options) {
    Kv_1_1::CriticalSectionLock guard(lock, 1);
    // After the swap the parameter holds the former options, so the caller gets them back.
    installedOptions().swap(options);
    return options;
}

bool AmbulaOptions::available() noexcept { return static_cast<bool>(installedOptions()); }

Kv_1_1::SmartPtr<AmbulaOptions> AmbulaOptions::the() { return installedOptions(); }

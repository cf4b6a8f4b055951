#pragma once
// Test helpers for the framework's attributes and the options.

#include <vector>

#include "data/AmbulaOptions.h"
#include "kv/SmartPtr.h"
#include "ux/AttrContainer.h"
#include "ux/Attribute.h"
#include "ux/NotifyInfos.h"
#include "ux/Observer.h"
#include "ux/ThreadData.h"

namespace ambula_test {

// Installs a fresh, empty options object for its lifetime and then restores the previous one.
class ScopedAmbulaOptions {
public:
    ScopedAmbulaOptions() : options_(Kv_1_1::makeSmart<AmbulaOptions>()), previous_(AmbulaOptions::install(options_)) {}
    ScopedAmbulaOptions(const ScopedAmbulaOptions&) = delete;
    ScopedAmbulaOptions& operator=(const ScopedAmbulaOptions&) = delete;
    ~ScopedAmbulaOptions() { AmbulaOptions::install(previous_); }

    Ux::AttrContainer& attributes() const { return *options_->attributes(); }

private:
    Kv_1_1::SmartPtr<AmbulaOptions> options_;
    Kv_1_1::SmartPtr<AmbulaOptions> previous_;
};

// Puts the process-wide framework states (cached update pending, observing blocked) and the
// calling thread's framework data back to "none" when it ends.
class FrameworkStateGuard {
public:
    FrameworkStateGuard() = default;
    FrameworkStateGuard(const FrameworkStateGuard&) = delete;
    FrameworkStateGuard& operator=(const FrameworkStateGuard&) = delete;
    ~FrameworkStateGuard() {
        Ux::Attribute::setIsCachedAttributePending(false);
        Ux::Attribute::setObservingBlocked(false);
        Ux::ThreadLocalStorage::the()->detachThread();
    }
};

// A modified listener that counts what it hears, registered for its lifetime.
class CountingModifiedListener : public Ux::ModifiedListener {
public:
    CountingModifiedListener() { Ux::Attribute::addModifiedListener(this); }
    CountingModifiedListener(const CountingModifiedListener&) = delete;
    CountingModifiedListener& operator=(const CountingModifiedListener&) = delete;
    ~CountingModifiedListener() override { Ux::Attribute::removeModifiedListener(this); }

    void attributeModified(Ux::Attribute& attribute, Ux::Observer*, void*) override { heard.push_back(&attribute); }

    std::vector<const Ux::Attribute*> heard;
};

// An observer that records how often it is asked and told, and refuses changes on request.
class RecordingObserver : public Ux::Observer {
public:
    void toChangeNotify(Ux::Observer& subject, Ux::Observer*) override {
        ++asked;
        if (refuse) subject.addNotifyInfo(Kv_1_1::makeSmart<Ux::InfoFailed>());
    }
    void changedNotify(Ux::Observer&, Ux::Observer*) override { ++told; }

    bool refuse = false;
    int asked = 0;
    int told = 0;
};

}  // namespace ambula_test

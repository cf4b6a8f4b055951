#pragma once
// AmbulaOptions: the plug-in's options, one attribute per key in an attribute container.
//
// The library reads every tuning value through getOption<T>(key, default): a key that is not
// yet an option is added with the reader's default, so the options come to list every key
// that was read, with the value that was used, and later readers see the first reader's
// value. All reads and creations, from any thread, are serialised by AmbulaOptions::lock.
// Without an options object every read returns its default and nothing is stored.
//
// The host (and a test) installs the process's options object with install() and removes it
// with install(nullptr).

#include "kv/CriticalSection.h"
#include "kv/SmartPtr.h"
#include "kv/String.h"
#include "ux/AttrContainer.h"

class AmbulaOptions : public Kv_1_1::BaseNode {
public:
    // Serialises every option read and creation of the process; re-entrant for its holder.
    static Kv_1_1::CriticalSection lock;

    AmbulaOptions();

    // The value of the option key, or defaultValue when there is none (see above). flag sets
    // the FLAGGED bit of an option the call creates; isFlagged (may be null) receives that bit
    // of an option found, true for an option the call creates. Instances for double, int,
    // bool and Kv_1_1::String, compiled in the library's foundation.
    template <class T>
    static T getOption(const Kv_1_1::String& key, const T& defaultValue, bool flag = false, bool* isFlagged = nullptr);

    // Makes options the process's options object (null removes it); returns the previous one.
    static Kv_1_1::SmartPtr<AmbulaOptions> install(Kv_1_1::SmartPtr<AmbulaOptions> options);

    // The attributes, one per option key. Change them only under lock.
    const Kv_1_1::SmartPtr<Ux::AttrContainer>& attributes() const noexcept { return attributes_; }

private:
    // Both are called with lock held.
    static bool available() noexcept;
    static Kv_1_1::SmartPtr<AmbulaOptions> the();

    Kv_1_1::SmartPtr<Ux::AttrContainer> attributes_;
};

extern template double AmbulaOptions::getOption<double>(const Kv_1_1::String&, const double&, bool, bool*);
extern template int AmbulaOptions::getOption<int>(const Kv_1_1::String&, const int&, bool, bool*);
extern template bool AmbulaOptions::getOption<bool>(const Kv_1_1::String&, const bool&, bool, bool*);
extern template Kv_1_1::String AmbulaOptions::getOption<Kv_1_1::String>(const Kv_1_1::String&, const Kv_1_1::String&,
                                                                        bool, bool*);

/*
 * Provides what attributes have in common: their flags, the notices around a change and a
 * process-wide list of listeners for modifications. A change is framed by preTouch() before it and
 * touch() after it, which tell the observers; the listeners are served separately by
 * informModifiedListeners(). Flags are stored as one keyword item by writeTo() and read back by
 * readFrom().
 */
#include "ux/Attribute.h"

#include <algorithm>
#include <atomic>
#include <istream>
#include <limits>
#include <mutex>
#include <ostream>
#include <vector>

#include "ux/ModelFormat.h"
#include "ux/ThreadData.h"

namespace Ux {

namespace {

// One switch for the whole process, not one per attribute.
std::atomic<bool> observingBlocked{false};

struct ModifiedListeners {
    std::mutex mutex;
    std::vector<ModifiedListener*> listeners;
    // Mirrors the size of the list, so that isAnyModifiedListenerExisting() can answer without
    // taking the mutex. It must be updated with each change to the list.
    std::atomic<int> count{0};
};

ModifiedListeners& modifiedListeners() {
    static ModifiedListeners registry;
    return registry;
}

}  // namespace

Attribute::Attribute(CreateType createType, const Attribute* model) {
    // With CREATE_EMPTY the model's flags are not taken over, even when a model is given.
    if (model != nullptr && createType != CREATE_EMPTY) flags_ = model->flags_;
}

Attribute::~Attribute() = default;

const Kv_1_1::UxClass* Attribute::Class() {
    static const Kv_1_1::UxClass record(L"Ux::Attribute", Observer::Class());
    return &record;
}

const KeyTable& Attribute::keyTable() {
    static const KeyTable table = [] {
        KeyTable t;
        t.addEntry(FLAGS_TOKEN, L"flags");
        t.addEntry(VALUE_TOKEN, L"value");
        return t;
    }();
    return table;
}

void Attribute::setIsCachedAttributePending(bool pending) noexcept { cachedAttributePending_.store(pending); }
bool Attribute::isObservingBlocked() noexcept { return observingBlocked.load(); }
void Attribute::setObservingBlocked(bool blocked) noexcept { observingBlocked.store(blocked); }

void Attribute::addModifiedListener(ModifiedListener* listener) {
    if (listener == nullptr) return;
    ModifiedListeners& registry = modifiedListeners();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // A listener added twice is called twice, and a single removeModifiedListener() takes out both
    // entries.
    registry.listeners.push_back(listener);
    registry.count.store(static_cast<int>(registry.listeners.size()));
}

void Attribute::removeModifiedListener(ModifiedListener* listener) {
    ModifiedListeners& registry = modifiedListeners();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& l = registry.listeners;
    l.erase(std::remove(l.begin(), l.end(), listener), l.end());
    registry.count.store(static_cast<int>(l.size()));
}

bool Attribute::isAnyModifiedListenerExisting() noexcept { return modifiedListeners().count.load() > 0; }

void Attribute::informModifiedListeners(Observer* source, void* context) {
    // The listeners are called from a copy after the mutex is released, so a callback may add or
    // remove listeners without deadlock. Such changes take effect from the next call on.
    std::vector<ModifiedListener*> listeners;
    {
        ModifiedListeners& registry = modifiedListeners();
        std::lock_guard<std::mutex> lock(registry.mutex);
        listeners = registry.listeners;
    }
    for (ModifiedListener* listener : listeners) listener->attributeModified(*this, source, context);
}

void Attribute::preTouch(Observer* source, void* /*context*/) { notifyToChange(source); }

void Attribute::touch(Observer* source, void* /*context*/) {
    notifyChanged(source);
    removeNotifyInfos(true);
}

AttrContainer* Attribute::getLocation(unsigned /*index*/) const { return nullptr; }

bool Attribute::setLocation(AttrContainer* /*container*/) { return false; }

int Attribute::readFrom(std::istream& stream, ReadContext* context) {
    if (context == nullptr) return IoStatus::NO_CONTEXT;
    ModelInFormat& in = context->format(stream);
    if (keyTable().keyToToken(in.keyword()) == FLAGS_TOKEN) {
        int flags = 0;
        // flags_ has 16 bits, so the range is checked before the cast: 65536 would otherwise turn
        // into 0. On failure the old flags stay.
        if (!DataInFormat<int>::read(stream, flags) || flags < 0 || flags > 0xffff) return IoStatus::BAD_VALUE;
        flags_ = static_cast<std::uint16_t>(flags);
        return IoStatus::OK;
    }
    // Skips the rest of the unknown item's line so that the next keyword starts on a fresh one.
    stream.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    if (stream.eof() && !stream.bad()) stream.clear(std::ios::eofbit);
    return IoStatus::UNKNOWN_ITEM;
}

int Attribute::writeTo(std::ostream& stream, WriteContext* context) {
    if (context == nullptr) return IoStatus::NO_CONTEXT;
    // Flags of zero are not written, and a reader that meets no flags item leaves its flags
    // untouched.
    if (context->formatNumber() != ModelFormat::BARE_VALUE && flags_ != 0) {
        WriteScope scope(stream, *context);
        scope.format().beginItem(keyTable().tokenToKey(FLAGS_TOKEN));
        DataOutFormat<int>::write(stream, flags_);
        scope.format().endItem();
    }
    return stream.rdstate() == std::ios::goodbit ? IoStatus::OK : IoStatus::STREAM_FAILED;
}

void* Attribute::operator new(std::size_t size) { return ::operator new(size); }

void Attribute::operator delete(void* memory) noexcept {
    const ThreadDataType* data = currentThreadData();
    // While this thread's suppressFree is set, the destructor has run but the memory stays
    // allocated. A thread without data counts as not suppressed.
    if (data != nullptr && data->suppressFree != 0) return;
    ::operator delete(memory);
}

}  // namespace Ux

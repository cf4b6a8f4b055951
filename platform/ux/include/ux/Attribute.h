#pragma once
// Ux::Attribute: the untyped side of a named, typed value of a framework object.
//
// The typed side is the class template Ux::Attr<T> of the library. Here live what every
// attribute shares:
//   - the 16-bit flags word (NO_MODIFIED_LISTENERS 0x4 keeps modified listeners from being
//     told of changes; FLAGGED 0x8 is the mark the option getters write and read);
//   - the change protocol of the framework: preTouch() asks the to-change observers, touch()
//     tells the changed observers and ends the change (its transient notify infos are
//     dropped);
//   - the process-wide modified listeners, told before an attribute takes a different value;
//   - the process-wide states "observing blocked" and "cached-attribute update pending";
//   - the framework's own stream items (readFrom/writeTo, see ux/ModelFormat.h);
//   - the delete operator, which leaves the memory alone while the calling thread's
//     suppress-free flag is set.
// Attributes are not locked; their owners serialise access.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "kv/SmartPtr.h"
#include "kv/String.h"
#include "ux/KeyTable.h"
#include "ux/Observer.h"

namespace Ux {

class AttrContainer;
class Attribute;
class ReadContext;
class WriteContext;

// Told before an attribute takes a different value (e.g. to record the old one).
class ModifiedListener {
public:
    virtual ~ModifiedListener() = default;
    virtual void attributeModified(Attribute& attribute, Observer* source, void* context) = 0;
};

class Attribute : public Observer {
public:
    static constexpr std::uint16_t NO_MODIFIED_LISTENERS = 0x4;
    static constexpr std::uint16_t FLAGGED = 0x8;

    // Tokens of keyTable().
    static constexpr unsigned FLAGS_TOKEN = 1;
    static constexpr unsigned VALUE_TOKEN = 3;
    // getLocation's index for "wherever the attribute is" (-1 as an unsigned value).
    static constexpr unsigned NO_INDEX = 0xffffffffu;

    // With a model (unless createType is CREATE_EMPTY) the flags word is copied from it.
    explicit Attribute(CreateType createType = CREATE_NEW, const Attribute* model = nullptr);
    ~Attribute() override;

    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }

    // The keywords of the attribute stream items: 1 "flags", 3 "value".
    static const KeyTable& keyTable();

    std::uint16_t flags() const noexcept { return flags_; }
    void setFlags(std::uint16_t flags) noexcept { flags_ = flags; }
    bool testFlag(std::uint16_t mask) const noexcept { return (flags_ & mask) != 0; }
    void setFlag(std::uint16_t mask, bool on) noexcept {
        flags_ = static_cast<std::uint16_t>(on ? (flags_ | mask) : (flags_ & ~mask));
    }

    // Process-wide framework states.
    // Inline: value readers test it on every read.
    static bool isCachedAttributePending() noexcept { return cachedAttributePending_.load(); }
    static void setIsCachedAttributePending(bool pending) noexcept;
    static bool isObservingBlocked() noexcept;
    static void setObservingBlocked(bool blocked) noexcept;

    // Process-wide modified listeners (not owned). Remove a listener only while no
    // attribute changes.
    static void addModifiedListener(ModifiedListener* listener);
    static void removeModifiedListener(ModifiedListener* listener);
    static bool isAnyModifiedListenerExisting() noexcept;
    void informModifiedListeners(Observer* source, void* context);

    // The framework's change protocol.
    void preTouch(Observer* source, void* context);
    virtual void touch(Observer* source, void* context);

    // The container the attribute belongs to, when it knows it (not owned).
    virtual AttrContainer* getLocation(unsigned index) const;
    // Tells the attribute its container; false when the attribute keeps no location.
    virtual bool setLocation(AttrContainer* container);

    // The framework's own items: readFrom reads the item of the current keyword of the
    // context's reader (0, 23 for a skipped unknown item, 19 for a malformed flags value);
    // writeTo writes the flags item in keyword text when the flags are not zero.
    virtual int readFrom(std::istream& stream, ReadContext* context);
    virtual int writeTo(std::ostream& stream, WriteContext* context);

    // The value side, given by the typed attributes.
    virtual Kv_1_1::String toString() const = 0;
    virtual void assignFrom(const Kv_1_1::String& text, Observer* source, void* context) = 0;
    virtual int readValueFrom(std::istream& stream, ReadContext* context) = 0;
    virtual Attribute* duplicate(CreateType createType, bool plain) const = 0;
    virtual Attribute& copyValueFrom(const Attribute& other) = 0;
    virtual bool isEqual(const Attribute& other) const = 0;
    virtual bool isNotEqual(const Attribute& other) const { return !isEqual(other); }

    // Attribute memory: allocated from the global heap; freed unless the calling thread's
    // suppress-free flag is set (also when an attribute's constructor throws).
    static void* operator new(std::size_t size);
    static void operator delete(void* memory) noexcept;

private:
    static inline std::atomic<bool> cachedAttributePending_{false};
    std::uint16_t flags_ = 0;
};

}  // namespace Ux

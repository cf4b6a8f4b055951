#pragma once
// The typed attributes: Ux::Attr<T>, Ux::CustAttr<T>, Ux::AttrVal<T>, Ux::NewValueInfo<T>.
//
// Value types: double, int, bool, Kv_1_1::String, std::vector<double> and Kv_1_1::Vec3d<double>
// (three doubles). The instances are compiled in the foundation; other types do not link.
//
//   type                   zero value   text form (toString)             left out of writeTo
//   double                 0.0          shortest exact form: 0.25        when 0.0
//   int                    0            decimal: -3                      when 0
//   bool                   false        true | false                     when false
//   Kv_1_1::String         null string  the text itself                  when empty
//   std::vector<double>    empty        "{ 1.5 2 } "                     when empty
//   Kv_1_1::Vec3d<double>  (0, 0, 0)    "1 2 3"                          when (0, 0, 0)
//
// The text parse (assignFrom, copyValueFrom from another value type) reads the text form:
// a number or bool as the string's >> reads it (a text that does not parse leaves the value
// unchanged); a string takes the whole text; a vector takes "{", then numbers up to "}" or the
// end of the text, and stops at the first text that is not a number, keeping the elements
// read before it; a Vec3d takes three numbers or stays unchanged.
//
// Values are read through valueHolder(): while the framework's cached-attribute update is
// pending and the attribute carries a Ux::CachedAttributeInfo, that is the holder of the
// cached attribute, which holds the value waiting to be applied.
//
// Changes (setValue): a to-change observer may refuse the proposed value (it sees it as the
// attribute's Ux::NewValueInfo<T>); modified listeners hear of a value that differs, unless
// the attribute's NO_MODIFIED_LISTENERS bit is set; changed observers are told afterwards.
// On a thread under observing control (Ux::ThreadDataType::observingControlCount non-zero)
// a pending cached update of the attribute is dropped, and while observing is blocked the
// value is only stored.
//
// Streams (writeTo, readFrom, readValueFrom) use the keyword text format of ux/ModelFormat.h;
// numbers are written with 8 significant digits. readFrom reads the items of one record up
// to "}" or the end: a record without a value item gives the zero value, unknown items are
// skipped (status 23, reading goes on), a malformed value or flags item ends the read with
// status 19 and leaves the value as it was.

#include <iosfwd>
#include <memory>
#include <vector>

#include "kv/ObserverInfo.h"
#include "kv/SmartPtr.h"
#include "kv/String.h"
#include "kv/Vec.h"
#include "ux/AttrContainer.h"
#include "ux/Attribute.h"
#include "ux/NotifyInfos.h"

namespace Ux {

// Holds the value of one attribute.
template <class T>
class AttrVal {
public:
    AttrVal();
    explicit AttrVal(const T& value);
    AttrVal(const AttrVal&) = default;
    AttrVal& operator=(const AttrVal&) = default;
    virtual ~AttrVal();

    virtual AttrVal* clone() const;
    // A holder knows no container: always null and false.
    virtual AttrContainer* location() const;
    virtual bool setLocation(AttrContainer* container);

    T value;
};

// The value a change proposes, attached to the attribute while its to-change observers are asked.
template <class T>
class NewValueInfo : public Kv_1_1::ObserverInfo {
public:
    explicit NewValueInfo(const T& value);
    ~NewValueInfo() override;

    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override;

    T newValue;
};

template <class T>
class Attr : public Attribute {
public:
    using ValueType = T;

    // A new attribute with the zero value, or, given a model, a copy of the model's value.
    explicit Attr(CreateType createType = CREATE_NEW, const Attribute* model = nullptr);
    ~Attr() override;

    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override;

    const AttrVal<T>& valueHolder() const;
    AttrVal<T>& valueHolder();
    // Inline fast path for readers in parallel loops: the own holder unless a cached update
    // is pending.
    const T& value() const { return isCachedAttributePending() ? valueHolder().value : holder_->value; }

    int readFrom(std::istream& stream, ReadContext* context) override;
    int writeTo(std::ostream& stream, WriteContext* context) override;
    // A new attribute (reference count 0): a Ux::Attr<T> when plain, else a Ux::CustAttr<T>;
    // a copy of this one, or with CREATE_EMPTY one with the zero value.
    Attr* duplicate(CreateType createType, bool plain) const override;
    Attribute& copyValueFrom(const Attribute& other) override;
    bool isEqual(const Attribute& other) const override;
    void touch(Observer* source, void* context) override;
    void assignFrom(const Kv_1_1::String& text, Observer* source, void* context) override;
    Kv_1_1::String toString() const override;
    int readValueFrom(std::istream& stream, ReadContext* context) override;
    AttrContainer* getLocation(unsigned index) const override;
    bool setLocation(AttrContainer* container) override;

    // Changes the value, with vetoes, listeners and notification (see above).
    virtual void setValue(const T& value, Observer* source, void* context);
    // Stores the value without veto or listeners and notifies.
    virtual void assignValue(const T& value, Observer* source, void* context);

private:
    bool checkNewValue(const T& value, Observer* source, void* context);
    // The pending cached update of this attribute, or null.
    const CachedAttributeInfo* pendingCachedInfo() const;
    void dropPendingCachedUpdate(const CachedAttributeInfo* info);

    std::unique_ptr<AttrVal<T>> holder_;
};

// An attribute added at run time: it knows the container it belongs to.
template <class T>
class CustAttr : public Attr<T> {
public:
    // Takes the model's container as its own.
    explicit CustAttr(Kv_1_1::BaseNode::CreateType createType = Kv_1_1::BaseNode::CREATE_NEW,
                      const Attribute* model = nullptr);

    AttrContainer* getLocation(unsigned index) const override;
    bool setLocation(AttrContainer* container) override;

private:
    AttrContainer* location_ = nullptr;
};

// The value behind a handle (read through valueHolder); for a null handle the type's zero
// value, shared and read-only.
template <class T>
const T& attrValue(const Kv_1_1::SmartPtr<Attr<T>>& handle);

// Registers the value-type codes of the declared attributes with Ux::AttrTypes: 0 int,
// 9 double. Idempotent and safe from any thread; classes with declared attributes call it
// before they create them.
void registerAttributeTypes();

#define AMBULA_ATTR_EXTERN(T)              \
    extern template class AttrVal<T>;      \
    extern template class NewValueInfo<T>; \
    extern template class Attr<T>;         \
    extern template class CustAttr<T>;     \
    extern template const T& attrValue<T>(const Kv_1_1::SmartPtr<Attr<T>>&);

AMBULA_ATTR_EXTERN(double)
AMBULA_ATTR_EXTERN(int)
AMBULA_ATTR_EXTERN(bool)
AMBULA_ATTR_EXTERN(Kv_1_1::String)
AMBULA_ATTR_EXTERN(std::vector<double>)
AMBULA_ATTR_EXTERN(Kv_1_1::Vec3d<double>)
#undef AMBULA_ATTR_EXTERN

}  // namespace Ux

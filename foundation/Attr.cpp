// The typed attribute instances: value rules per type, the change protocol, text and
// stream forms.

#include "ambula/foundation/Attr.h"

#include <algorithm>
#include <array>
#include <istream>
#include <mutex>
#include <ostream>

#include "ux/ModelFormat.h"
#include "ux/ThreadData.h"

namespace Ux {

namespace {

// The value rules of one type: zero value, equality, text form and text parse.
template <class T>
struct ValueTraits;

// Equality is exact, without a tolerance: a change in the last bit counts as a new value. A NaN
// differs even from itself, so it is not taken for zero, while -0.0 is.
template <>
struct ValueTraits<double> {
    // Becomes part of the run-time class name that className builds.
    static constexpr const wchar_t* name = L"double";
    static double zero() { return 0.0; }
    static bool equal(double a, double b) { return a == b; }
    static void appendText(Kv_1_1::String& text, double v) { text += v; }
    static void parse(const Kv_1_1::String& text, double& v) { text >> v; }
};

template <>
struct ValueTraits<int> {
    static constexpr const wchar_t* name = L"int";
    static int zero() { return 0; }
    static bool equal(int a, int b) { return a == b; }
    static void appendText(Kv_1_1::String& text, int v) { text << v; }
    static void parse(const Kv_1_1::String& text, int& v) { text >> v; }
};

template <>
struct ValueTraits<bool> {
    static constexpr const wchar_t* name = L"bool";
    static bool zero() { return false; }
    static bool equal(bool a, bool b) { return a == b; }
    static void appendText(Kv_1_1::String& text, bool v) { text << v; }
    static void parse(const Kv_1_1::String& text, bool& v) { text >> v; }
};

template <>
struct ValueTraits<Kv_1_1::String> {
    static constexpr const wchar_t* name = L"String";
    static Kv_1_1::String zero() { return Kv_1_1::String::EMPTY; }
    static bool equal(const Kv_1_1::String& a, const Kv_1_1::String& b) { return a == b; }
    static void appendText(Kv_1_1::String& text, const Kv_1_1::String& v) { text << v; }
    // The text form of a string is the string itself, so the parse takes the whole text
    // (a word-wise >> would cut "a b" to "a").
    static void parse(const Kv_1_1::String& text, Kv_1_1::String& v) { v = text; }
};

template <>
struct ValueTraits<std::vector<double>> {
    static constexpr const wchar_t* name = L"std::vector<double>";
    static std::vector<double> zero() { return {}; }
    static bool equal(const std::vector<double>& a, const std::vector<double>& b) { return a == b; }
    // Each element is preceded by a blank and the closing brace is followed by one; parse skips
    // this white space.
    static void appendText(Kv_1_1::String& text, const std::vector<double>& v) {
        text << L"{";
        for (const double element : v) {
            text << L" ";
            text += element;
        }
        text << L" } ";
    }
    // "{", then numbers up to "}" or the end of the text. The first text that is not a
    // number ends the parse and the elements read so far are kept: an extraction that fails
    // consumes nothing, so going on would never end.
    static void parse(const Kv_1_1::String& text, std::vector<double>& v) {
        Kv_1_1::StringInStream in(text);
        in.skipWhite();
        // The opening brace is optional, so "1 2 3" reads the same as "{ 1 2 3 }".
        if (in.peek() == L'{') in.get();
        v.clear();
        for (;;) {
            in.skipWhite();
            if (in.eof()) return;
            if (in.peek() == L'}') {
                in.get();
                return;
            }
            double element = 0.0;
            in >> element;
            if (in.fail()) return;
            v.push_back(element);
        }
    }
};

template <>
struct ValueTraits<Kv_1_1::Vec3d<double>> {
    using Vec3d = Kv_1_1::Vec3d<double>;
    static constexpr const wchar_t* name = L"Vec3d";
    static Vec3d zero() { return {}; }
    static bool equal(const Vec3d& a, const Vec3d& b) { return a == b; }
    // Writes the three numbers with blanks between and no braces, which is the form that parse
    // reads back.
    static void appendText(Kv_1_1::String& text, const Vec3d& v) {
        text += v.x;
        text << L" ";
        text += v.y;
        text << L" ";
        text += v.z;
    }
    // Three numbers, or the value stays as it is.
    static void parse(const Kv_1_1::String& text, Vec3d& v) {
        Kv_1_1::StringInStream in(text);
        // Read into a local first, so that a text that breaks off after two numbers does not leave
        // a half-changed vector.
        Vec3d parsed;
        for (std::size_t i = 0; i < 3; ++i) {
            in >> parsed[i];
            if (in.fail()) return;
        }
        v = parsed;
    }
};

// Decides in writeTo whether a value may be left out; readFrom puts the same zero back when it
// finds no value item.
template <class T>
bool isZero(const T& value) {
    return ValueTraits<T>::equal(value, ValueTraits<T>::zero());
}

// The prefix brings the opening bracket: L"Ux::Attr<" with int gives "Ux::Attr<int>".
template <class T>
Kv_1_1::String className(const wchar_t* prefix) {
    Kv_1_1::String name(prefix);
    name << ValueTraits<T>::name << L">";
    return name;
}

// A downcast checked through the run-time class; a null pointer or an attribute of another value
// type gives null, which callers use as their type test.
template <class T>
const Attr<T>* asAttr(const Observer* observer) {
    return observer != nullptr && observer->isKindOf(Attr<T>::Class()) ? static_cast<const Attr<T>*>(observer)
                                                                       : nullptr;
}

template <class T>
Attr<T>* asAttr(Observer* observer) {
    // Casting const away is allowed here because the observer came in as non-const.
    return const_cast<Attr<T>*>(asAttr<T>(static_cast<const Observer*>(observer)));
}

// A thread without thread data counts as not under control, and then setValue and touch skip the
// handling of cached updates and blocking.
bool underObservingControl() {
    const ThreadDataType* data = currentThreadData();
    return data != nullptr && data->observingControlCount != 0;
}

// Statuses of the framework's item reader after which reading goes on.
bool isToleratedReadStatus(int status) {
    // The list must stay in ascending order, since the binary search below depends on it.
    static constexpr std::array<int, 26> tolerated = {5,  12, 23,  24,  30,  31,  34,  42,  43,  50,  51,  52,  54,
                                                      57, 87, 122, 124, 162, 209, 216, 268, 269, 274, 277, 279, 280};
    return std::binary_search(tolerated.begin(), tolerated.end(), status);
}

// Set on the stream just before each value is written.
constexpr std::streamsize kValuePrecision = 8;

}  // namespace

// --- AttrVal ---------------------------------------------------------------------------

template <class T>
AttrVal<T>::AttrVal() : value(ValueTraits<T>::zero()) {}

template <class T>
AttrVal<T>::AttrVal(const T& v) : value(v) {}

template <class T>
AttrVal<T>::~AttrVal() = default;

// Copies the value alone; the caller owns the new object.
template <class T>
AttrVal<T>* AttrVal<T>::clone() const {
    return new AttrVal(value);
}

// The plain holder keeps no container: it reports none here and refuses one in setLocation. Attr
// then falls back to the base class, while CustAttr stores the container itself.
template <class T>
AttrContainer* AttrVal<T>::location() const {
    return nullptr;
}

template <class T>
bool AttrVal<T>::setLocation(AttrContainer* /*container*/) {
    return false;
}

// --- NewValueInfo ----------------------------------------------------------------------

template <class T>
NewValueInfo<T>::NewValueInfo(const T& value) : newValue(value) {}

template <class T>
NewValueInfo<T>::~NewValueInfo() = default;

// One record exists for each T, built on the first call; building it fetches the base class record
// first. Later calls return the same address.
template <class T>
const Kv_1_1::UxClass* NewValueInfo<T>::Class() {
    static const Kv_1_1::UxClass record(className<T>(L"Ux::NewValueInfo<"), Kv_1_1::ObserverInfo::Class());
    return &record;
}

template <class T>
const Kv_1_1::UxClass* NewValueInfo<T>::getClassType() const {
    return Class();
}

// --- Attr ------------------------------------------------------------------------------

template <class T>
Attr<T>::Attr(CreateType createType, const Attribute* model)
    : Attribute(createType, model), holder_(std::make_unique<AttrVal<T>>()) {
    // The holder already exists at this point, which the copy needs because it writes into it. A
    // model with another value type is taken over through its text form.
    if (model != nullptr) Attr::copyValueFrom(*model);
}

template <class T>
Attr<T>::~Attr() = default;

template <class T>
const Kv_1_1::UxClass* Attr<T>::Class() {
    static const Kv_1_1::UxClass record(className<T>(L"Ux::Attr<"), Attribute::Class());
    return &record;
}

template <class T>
const Kv_1_1::UxClass* Attr<T>::getClassType() const {
    return Class();
}

// Finds the update that is waiting to be applied, or null. The flag is tested first, so the search
// through the notify infos is made only when an update is pending.
template <class T>
const CachedAttributeInfo* Attr<T>::pendingCachedInfo() const {
    if (!isCachedAttributePending()) return nullptr;
    return static_cast<const CachedAttributeInfo*>(lookupNotifyInfo(CachedAttributeInfo::Class()));
}

// Clears the flag and removes the info together, so that the two agree. Whatever is needed from
// the info has to be read before this call, as touch does.
template <class T>
void Attr<T>::dropPendingCachedUpdate(const CachedAttributeInfo* info) {
    setIsCachedAttributePending(false);
    removeNotifyInfo(info);
}

// While a cached update is pending, the holder of the cached attribute stands in for the own one,
// so readers already see the coming value. If the cached attribute has another value type, the own
// holder is used.
template <class T>
const AttrVal<T>& Attr<T>::valueHolder() const {
    if (const CachedAttributeInfo* info = pendingCachedInfo())
        if (const Attr* cached = asAttr<T>(info->getCachedAttribute())) return *cached->holder_;
    return *holder_;
}

// Shares the choice made by the const version, so writes also go to the pending value while there
// is one.
template <class T>
AttrVal<T>& Attr<T>::valueHolder() {
    return const_cast<AttrVal<T>&>(static_cast<const Attr&>(*this).valueHolder());
}

// Asks the observers before a change. The proposed value is attached as an info and preTouch tells
// the observers; an InfoFailed found afterwards is a refusal, and false tells setValue to leave
// the value alone. If no observer asked to be consulted, the answer is true at once.
template <class T>
bool Attr<T>::checkNewValue(const T& value, Observer* source, void* context) {
    const ObserverParEx* ex = parEx();
    if (ex == nullptr || (ex->flags & ObserverParEx::ASK_TO_CHANGE) == 0 || ex->toChange.empty()) return true;
    addNotifyInfo(Kv_1_1::SmartPtr<Kv_1_1::ObserverInfo>(new NewValueInfo<T>(value)));
    preTouch(source, context);
    if (lookupNotifyInfo(InfoFailed::Class()) == nullptr) return true;
    // Clears the infos of the refused change, so that the refusal does not also stop the next one.
    removeNotifyInfos(false);
    return false;
}

// Stores a value after asking the observers, then notifies them. Under observing control a pending
// cached update is dropped, since the new value replaces it, and when observing is blocked the
// value is stored with no question asked and no notice given. A refusal leaves both the value and
// a pending update as they were.
template <class T>
void Attr<T>::setValue(const T& value, Observer* source, void* context) {
    if (underObservingControl()) {
        if (!isObservingBlocked() && !checkNewValue(value, source, context)) return;
        // Must go before the value is stored: as long as the update is pending, valueHolder would
        // return the cached value and hide the new one.
        if (const CachedAttributeInfo* info = pendingCachedInfo()) dropPendingCachedUpdate(info);
        if (isObservingBlocked()) {
            holder_->value = value;
            return;
        }
    } else if (!checkNewValue(value, source, context)) {
        return;
    }
    // These listeners are told while the holder still has the old value, and only if the new one
    // differs. The touch below happens for an equal value as well.
    if (!testFlag(NO_MODIFIED_LISTENERS) && isAnyModifiedListenerExisting() &&
        !ValueTraits<T>::equal(holder_->value, value))
        informModifiedListeners(source, context);
    holder_->value = value;
    // The base version is called directly, since a pending update has already been dealt with
    // above.
    Attribute::touch(source, context);
}

// Settles a pending cached update by moving its value into the own holder, then notifies. When
// observing is blocked the value is still moved, but the notice is left out.
template <class T>
void Attr<T>::touch(Observer* source, void* context) {
    if (underObservingControl()) {
        if (const CachedAttributeInfo* info = pendingCachedInfo()) {
            // The copy has to come before the drop, because the cached attribute is reached
            // through the info.
            if (const Attr* cached = asAttr<T>(info->getCachedAttribute())) holder_->value = cached->holder_->value;
            dropPendingCachedUpdate(info);
        }
        if (isObservingBlocked()) return;
    }
    Attribute::touch(source, context);
}

// Sets the value without the question that setValue asks, so an observer cannot refuse it here.
// With an update pending, the value is written to the cached attribute, from where touch moves it
// to the own holder under observing control.
template <class T>
void Attr<T>::assignValue(const T& value, Observer* source, void* context) {
    preTouch(source, context);
    valueHolder().value = value;
    touch(source, context);
}

template <class T>
void Attr<T>::assignFrom(const Kv_1_1::String& text, Observer* source, void* context) {
    const Kv_1_1::String kept(text);  // the caller's text may change while observers are told
    preTouch(source, context);
    // The text is parsed into the own holder, so a pending update must not cover it or be copied
    // over it by touch.
    if (const CachedAttributeInfo* info = pendingCachedInfo()) dropPendingCachedUpdate(info);
    // Text that cannot be parsed may leave the old value, as two numbers do for a Vec3d; the touch
    // follows all the same.
    ValueTraits<T>::parse(kept, holder_->value);
    touch(source, context);
}

// Copies directly between equal value types and goes through the text form otherwise. Observers
// are not told; that is left to the caller.
template <class T>
Attribute& Attr<T>::copyValueFrom(const Attribute& other) {
    if (const Attr* typed = asAttr<T>(&other)) {
        valueHolder().value = typed->valueHolder().value;
    } else {
        ValueTraits<T>::parse(other.toString(), valueHolder().value);
    }
    return *this;
}

// Attributes of different value types are unequal even if their values match, such as an int 1 and
// a double 1.0.
template <class T>
bool Attr<T>::isEqual(const Attribute& other) const {
    const Attr* typed = asAttr<T>(&other);
    return typed != nullptr && ValueTraits<T>::equal(value(), typed->value());
}

template <class T>
Kv_1_1::String Attr<T>::toString() const {
    Kv_1_1::String text;
    ValueTraits<T>::appendText(text, value());
    return text;
}

// With CREATE_EMPTY no model is passed, so the duplicate starts at the zero value. A plain
// duplicate is an Attr; otherwise a CustAttr is made, which also takes over the model's location.
template <class T>
Attr<T>* Attr<T>::duplicate(CreateType createType, bool plain) const {
    const Attribute* model = createType == CREATE_EMPTY ? nullptr : this;
    clearSuppressFree();
    if (plain) return new Attr(createType, model);
    return new CustAttr<T>(createType, model);
}

template <class T>
AttrContainer* Attr<T>::getLocation(unsigned index) const {
    // The holder is asked first; if it knows no container, the base class answers.
    if (AttrContainer* container = holder_->location()) return container;
    return Attribute::getLocation(index);
}

template <class T>
bool Attr<T>::setLocation(AttrContainer* container) {
    return holder_->setLocation(container);
}

template <class T>
int Attr<T>::readValueFrom(std::istream& stream, ReadContext* /*context*/) {
    // Read into a local, so that a failed read leaves the attribute's value alone. A broken stream
    // and text that is no value are told apart by the status.
    T parsed = ValueTraits<T>::zero();
    if (!DataInFormat<T>::read(stream, parsed)) return stream.bad() ? IoStatus::STREAM_FAILED : IoStatus::BAD_VALUE;
    valueHolder().value = std::move(parsed);
    return IoStatus::OK;
}

// Reads items until the keyword is empty or ends the block. The value item is read here and every
// other item is passed to the base class. An error in the value, or a base class status that is
// not tolerated, ends the reading at once; tolerated statuses are remembered and returned at the
// end.
template <class T>
int Attr<T>::readFrom(std::istream& stream, ReadContext* context) {
    if (context == nullptr) return IoStatus::NO_CONTEXT;
    ModelInFormat& in = context->format(stream);
    int result = IoStatus::OK;
    bool valueRead = false;
    for (;;) {
        const Kv_1_1::String keyword = in.keyword();
        if (keyword.isEmpty() || ModelFormat::isEndOfBlock(keyword)) break;
        if (keyTable().keyToToken(keyword) == VALUE_TOKEN) {
            // A malformed value is an error of the stream, not a value to skip.
            const int status = readValueFrom(stream, context);
            if (status != IoStatus::OK) return status;
            valueRead = true;
        } else {
            const int status = Attribute::readFrom(stream, context);
            if (status != IoStatus::OK && !isToleratedReadStatus(status)) return status;
            // The first status that is not OK is kept, except that 23 and 24 give way to a later
            // one. So 23, 30, 31 returns 30, and 30 followed by 23 stays 30.
            if (result == IoStatus::OK) result = status;
            else if ((result == 23 || result == 24) && status != IoStatus::OK) result = status;
        }
        in.advance();
    }
    // The counterpart of writeTo, which may leave out a zero value: a missing value item means
    // zero, not the value held before.
    if (!valueRead) valueHolder().value = ValueTraits<T>::zero();
    if (ModelFormat::isEndOfBlock(in.keyword())) in.setPropagateKeyword();
    return result;
}

template <class T>
int Attr<T>::writeTo(std::ostream& stream, WriteContext* context) {
    if (context == nullptr) return IoStatus::NO_CONTEXT;
    {
        // The extra block ends this scope before the base class writes its own part below.
        WriteScope scope(stream, *context);
        const T& v = value();
        // A bare value has no key, so it is written even when it is zero.
        if (context->formatNumber() == ModelFormat::BARE_VALUE) {
            stream.precision(kValuePrecision);
            DataOutFormat<T>::write(stream, v);
        } else if (context->writeDefaultValues() || !isZero(v)) {
            scope.format().beginItem(keyTable().tokenToKey(VALUE_TOKEN));
            stream.precision(kValuePrecision);
            DataOutFormat<T>::write(stream, v);
            scope.format().endItem();
        }
    }
    // Any error flag stops here, before the base class adds more to the stream.
    if (stream.rdstate() != std::ios::goodbit) return IoStatus::STREAM_FAILED;
    return Attribute::writeTo(stream, context);
}

// --- CustAttr --------------------------------------------------------------------------

template <class T>
CustAttr<T>::CustAttr(Kv_1_1::BaseNode::CreateType createType, const Attribute* model)
    : Attr<T>(createType, model), location_(model != nullptr ? model->getLocation(Attribute::NO_INDEX) : nullptr) {}

// The index plays no part, since the attribute holds a single location of its own.
template <class T>
AttrContainer* CustAttr<T>::getLocation(unsigned /*index*/) const {
    return location_;
}

template <class T>
bool CustAttr<T>::setLocation(AttrContainer* container) {
    location_ = container;
    return true;
}

// --- Container access and handles --------------------------------------------------------

template <class T>
Attr<T>* AttrContainer::findAttr(const Kv_1_1::String& key) const {
    // A key that belongs to an attribute of another value type gives null, the same as an unknown
    // key.
    return asAttr<T>(findAnyAttr(key));
}

template <class T>
bool AttrContainer::setAttrValue(const Kv_1_1::String& name, const T& value) {
    Attribute* existing = getAttribute(getAttrToken(name));
    Kv_1_1::SmartPtr<Attr<T>> attribute(asAttr<T>(existing));
    if (!attribute) {
        // A name that holds a value of another type is left alone: adding a second
        // attribute of that name could only fail.
        if (existing != nullptr) return false;
        clearSuppressFree();
        attribute.reset(new CustAttr<T>(Kv_1_1::BaseNode::CREATE_NEW, nullptr));
        if (!addAttribute(attribute.get(), name)) return false;
    }
    attribute->setValue(value, nullptr, nullptr);
    return true;
}

// An empty handle gives a reference to one static zero for each T, so the result can be used
// without a test. Otherwise the reference points into the attribute's holder, or into the cached
// one while an update is pending, and must not be kept beyond it.
template <class T>
const T& attrValue(const Kv_1_1::SmartPtr<Attr<T>>& handle) {
    static const T zero = ValueTraits<T>::zero();
    if (!handle) return zero;
    return static_cast<const Attr<T>&>(*handle).valueHolder().value;
}

// The member templates are defined in this source file, so each value type has to be instantiated
// here for other sources to link. A new type needs a ValueTraits specialisation as well as a line
// below.
#define AMBULA_ATTR_INSTANCE(T)                                                \
    template class AttrVal<T>;                                                 \
    template class NewValueInfo<T>;                                            \
    template class Attr<T>;                                                    \
    template class CustAttr<T>;                                                \
    template Attr<T>* AttrContainer::findAttr<T>(const Kv_1_1::String&) const; \
    template const T& attrValue<T>(const Kv_1_1::SmartPtr<Attr<T>>&);

AMBULA_ATTR_INSTANCE(double)
AMBULA_ATTR_INSTANCE(int)
AMBULA_ATTR_INSTANCE(bool)
AMBULA_ATTR_INSTANCE(Kv_1_1::String)
AMBULA_ATTR_INSTANCE(std::vector<double>)
AMBULA_ATTR_INSTANCE(Kv_1_1::Vec3d<double>)
#undef AMBULA_ATTR_INSTANCE

template bool AttrContainer::setAttrValue<std::vector<double>>(const Kv_1_1::String&, const std::vector<double>&);

namespace {

// Has the plain function form that AttrTypes::add takes, and starts the new attribute without a
// model.
template <class T>
Attribute* makeTypedAttribute(Kv_1_1::BaseNode::CreateType createType) {
    clearSuppressFree();
    return new Attr<T>(createType, nullptr);
}

}  // namespace

// May be called repeatedly and from several threads: the registration runs once, and callers that
// arrive meanwhile wait until it is done.
void registerAttributeTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        AttrTypes::add(AttrTypes::INT, Attr<int>::Class(), &makeTypedAttribute<int>);
        AttrTypes::add(AttrTypes::DOUBLE, Attr<double>::Class(), &makeTypedAttribute<double>);
    });
}

}  // namespace Ux

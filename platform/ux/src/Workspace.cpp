/*
 * Implements the tree of model objects with their identifiers, class records, searches and shared
 * root. Parents hold their children by smart pointer, while a child points back with a plain
 * pointer that removal or the parent's destructor clears. ModelObject's accessors lock the
 * object's own mutex and hand out copies, and the tree operations hold one object's lock at a
 * time. Searches walk copies of the child lists, so their callbacks can read the objects freely.
 */
#include "ux/Workspace.h"

#include <cstdio>
#include <random>

#include "ux/Exceptions.h"

namespace Ux {

namespace {

std::mutex& uuidMutex() {
    static std::mutex m;
    return m;
}

Kv_1_1::SmartPtr<ModelContext> workspaceContext() {
    // Created on first use and then shared; ModelObject::getModelContext() returns this one for
    // any object.
    static const Kv_1_1::SmartPtr<ModelContext> context = Kv_1_1::makeSmart<ModelContext>();
    return context;
}

}  // namespace

// ---------------------------------------------------------------- Uuid

Uuid Uuid::generate() {
    std::array<std::uint8_t, 16> bytes{};
    {
        // Drawing a number changes the shared engine, so threads must take turns.
        std::lock_guard<std::mutex> lock(uuidMutex());
        static std::mt19937_64 engine{std::random_device{}()};
        for (std::size_t i = 0; i < 16; i += 8) {
            const std::uint64_t v = engine();
            for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
    // Fixed bits replace random ones: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 1
    return Uuid(bytes);
}

bool Uuid::isNull() const noexcept {
    for (std::uint8_t b : bytes_)
        if (b != 0) return false;
    return true;
}

Kv_1_1::String Uuid::toString() const {
    std::string text;
    // Two digits and the terminating zero.
    char hex[3];
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(bytes_[i]));
        text += hex;
    }
    return Kv_1_1::String(text.c_str());
}

// ---------------------------------------------------------------- ObjNames

Kv_1_1::String ObjNames::key(int k) {
    switch (k) {
        case 1:
            return L"Container";
        case 2:
            return L"Folder";
        case 3:
            return L"Sphere";
        case 4:
            return L"Plane";
        case 5:
            return L"Line";
        case 10:
            return L"Fit";
        // An unlisted number is not an error: it gets the text "Object" with k appended.
        default: {
            Kv_1_1::String s(L"Object");
            s << k;
            return s;
        }
    }
}

// ---------------------------------------------------------------- ModelObject

ModelObject::ModelObject(CreateType createType, const ModelObject* source) {
    // A copy takes name, type and values. The identifier, cached values, children and parent are
    // not taken over, so it starts outside the tree. Just the source is locked, as no other thread
    // can know the new object yet.
    if (source != nullptr && (createType == CREATE_COPY || createType == CREATE_CLONE)) {
        std::lock_guard<std::mutex> lock(source->mutex_);
        name_ = source->name_;
        type_ = source->type_;
        values_ = source->values_;
    }
}

ModelObject::~ModelObject() {
    for (Child& c : children_)
        if (c.object && c.object->parent_ == this) c.object->parent_ = nullptr;
}

const Kv_1_1::UxClass* ModelObject::Class() {
    static const Kv_1_1::UxClass record(L"Ux::ModelObject", AttrContainer::Class());
    return &record;
}

void ModelObject::setName(const Kv_1_1::String& name, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
}

Kv_1_1::String ModelObject::getName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

void ModelObject::resetName() {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = Kv_1_1::String();
}

void ModelObject::setUuid(const Uuid& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    uuid_ = uuid;
}

Uuid ModelObject::getUuid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uuid_;
}

void ModelObject::setValue(unsigned token, const AttrValue& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[token] = value;
}

bool ModelObject::hasValue(unsigned token) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.count(token) != 0;
}

bool ModelObject::getValue(unsigned token, AttrValue& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = values_.find(token);
    if (it == values_.end()) return false;
    // Reached only when the token exists; otherwise the caller's value stays unchanged.
    value = it->second;
    return true;
}

void ModelObject::setCachedValue(unsigned token, const AttrValue& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cached values live in their own map, so clearing them leaves the ordinary values in place.
    cachedValues_[token] = value;
}

bool ModelObject::getCachedValue(unsigned token, AttrValue& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = cachedValues_.find(token);
    if (it == cachedValues_.end()) return false;
    value = it->second;
    return true;
}

void ModelObject::clearCachedValues() {
    std::lock_guard<std::mutex> lock(mutex_);
    cachedValues_.clear();
}

bool ModelObject::isAncestorOrSelf(const ModelObject* other) const {
    // Walks up from this object; the parent links are only changed by addChild and removeChild.
    for (const ModelObject* o = this; o != nullptr; o = o->parent())
        if (o == other) return true;
    return false;
}

void ModelObject::addChild(Kv_1_1::SmartPtr<ModelObject> child, int flags) {
    if (!child) {
        throw InternalErrorException(L"Cannot add a null child.", L"Ux::ModelObject::addChild", L"Workspace", __LINE__);
    }
    // A cycle would make the recursive walks endless. With root above A above B, adding root to B
    // walks B, A, root and throws.
    if (isAncestorOrSelf(child.get())) {
        throw InternalErrorException(L"An object cannot become a child of itself or of its descendants.",
                                     L"Ux::ModelObject::addChild", L"Workspace", __LINE__);
    }
    // Taken before child is moved into the list, which leaves the smart pointer unusable here.
    ModelObject* raw = child.get();
    {
        // This lock ends before the child's is taken. Holding both could deadlock with a thread
        // that locks them in the other order.
        std::lock_guard<std::mutex> lock(mutex_);
        children_.push_back(Child{std::move(child), flags});
    }
    std::lock_guard<std::mutex> lock(raw->mutex_);
    // The back pointer names the parent it was added to last; an earlier parent's list is not
    // changed.
    raw->parent_ = this;
}

bool ModelObject::removeChild(const ModelObject* child) {
    // Keeps the child alive after its list entry is gone. It is declared before the child's lock,
    // so that lock is released before the last reference can destroy the mutex.
    Kv_1_1::SmartPtr<ModelObject> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = children_.begin(); it != children_.end(); ++it) {
            if (it->object.get() == child) {
                removed = it->object;
                children_.erase(it);
                // Ends after the first match, because erase has invalidated the iterator.
                break;
            }
        }
    }
    if (!removed) return false;
    std::lock_guard<std::mutex> lock(removed->mutex_);
    if (removed->parent_ == this) removed->parent_ = nullptr;
    return true;
}

std::vector<ModelObject::Child> ModelObject::children() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return children_;
}

void ModelObject::structureVisitor(const std::function<void(const ModelObject&)>& visit) const {
    // A parent is visited before its children, depth first.
    visit(*this);
    // A copy of the children: each stays held while its subtree is visited, and the visit may
    // read this object without its lock being taken.
    for (const Child& child : children())
        if (child.object) child.object->structureVisitor(visit);
}

ConstFindObject::ConstFindObject(const ModelObject& root, const Kv_1_1::UxClass* objectClass) {
    root.structureVisitor([&](const ModelObject& object) {
        const Kv_1_1::UxClass* type = object.getClassType();
        if (type == nullptr || !type->isDerivedFrom(objectClass)) return;
        // The reference count is intrusive: holding a found object does not change it otherwise.
        if (&object != &root) held_.emplace_back(const_cast<ModelObject*>(&object));
        objects_.push_back(&object);
    });
}

std::size_t ModelObject::childCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return children_.size();
}

ModelObject* ModelObject::parent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parent_;
}

Kv_1_1::SmartPtr<ModelContext> ModelObject::getModelContext() const { return workspaceContext(); }

// ---------------------------------------------------------------- the classes

const Kv_1_1::UxClass* Container::Class() {
    // Calling the base's Class() here builds its record first, so the chain that isDerivedFrom()
    // follows is complete. The other class records work alike.
    static const Kv_1_1::UxClass record(L"Ux::Container", ModelObject::Class());
    return &record;
}

const Kv_1_1::UxClass* PtSetFolder::Class() {
    static const Kv_1_1::UxClass record(L"Ux::PtSetFolder", Container::Class());
    return &record;
}

const Kv_1_1::UxClass* Sphere::Class() {
    static const Kv_1_1::UxClass record(L"Ux::Sphere", ModelObject::Class());
    return &record;
}

const Kv_1_1::UxClass* PtSetObject::Class() {
    static const Kv_1_1::UxClass record(L"Ux::PtSetObject", ModelObject::Class());
    return &record;
}

const Kv_1_1::UxClass* Line::Class() {
    static const Kv_1_1::UxClass record(L"Ux::Line", ModelObject::Class());
    return &record;
}

PtSetObject::~PtSetObject() {
    // Undoes the attach made by setPointSet(), so the scan data interface is not left with this
    // object registered.
    if (shown_ != nullptr) {
        if (const Kv_1_1::SmartPtr<ScanDataInterf> interf = shown_->getScanDataInterf()) interf->detach(this);
    }
}

void PtSetObject::setPointSet(Kv_1_1::SmartPtr<PointSet> pointSet) {
    if (shown_ != nullptr) {
        // Detaching comes before the assignment to owned_, which may destroy the old point set
        // that shown_ still refers to.
        if (const Kv_1_1::SmartPtr<ScanDataInterf> interf = shown_->getScanDataInterf()) interf->detach(this);
    }
    owned_ = std::move(pointSet);
    shown_ = owned_.get();
    if (shown_ != nullptr) shown_->getScanDataInterf()->attach(this);
}

PointSet* PtSetObject::getPointSet() const { return shown_; }

void Line::setPoints(const Eigen::Vector3d& start, const Eigen::Vector3d& end) {
    start_ = start;
    end_ = end;
}

// ---------------------------------------------------------------- FindObject

std::vector<Kv_1_1::SmartPtr<ModelObject>> FindObject::find(const ModelObject& start) const {
    std::vector<Kv_1_1::SmartPtr<ModelObject>> found;
    // The search starts at the children, so start itself is not in the result, unlike in
    // ConstFindObject, which tests its root too.
    collect(start, found);
    return found;
}

void FindObject::collect(const ModelObject& object, std::vector<Kv_1_1::SmartPtr<ModelObject>>& found) const {
    for (const ModelObject::Child& c : object.children()) {
        // A match is listed before the matches below it. The object is not tested for null because
        // addChild() refuses null children.
        if (c.object->isKindOf(cls_)) found.push_back(c.object);
        if (recursive_) collect(*c.object, found);
    }
}

// ---------------------------------------------------------------- Models

Kv_1_1::SmartPtr<Container> Models::theRoot() {
    // The lambda names the root before the static is complete, so no thread can see it unnamed.
    static const Kv_1_1::SmartPtr<Container> root = [] {
        Kv_1_1::SmartPtr<Container> r = Kv_1_1::makeSmart<Container>();
        r->setName(L"Workspace");
        return r;
    }();
    return root;
}

Kv_1_1::SmartPtr<ModelContext> Models::context(int) const {
    // A current context takes precedence; without one the shared workspace context is returned.
    // The argument has no influence.
    if (ModelContext* current = ModelContext::current()) return Kv_1_1::SmartPtr<ModelContext>(current);
    return workspaceContext();
}

}  // namespace Ux

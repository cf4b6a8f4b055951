#pragma once
// The host workspace tree: named objects with values by token and child objects.
//
//   Ux::ModelObject          a named workspace object (an AttrContainer): a type, a uuid,
//                            values by integer token, a pending "cached" value per token,
//                            children added with flags
//     Ux::Container          a plain grouping object (the workspace root is one)
//       Ux::PtSetFolder      a folder of point-set objects
//     Ux::Sphere             a sphere: token 7 the centre (three doubles), 9 the radius
//     Ux::PtSetObject        the workspace object that shows a point set
//     Ux::Line               a line segment through two points
//
// Values by token are kept apart from the AttrContainer's named attributes: a token names
// one value of one of the types of AttrValue. Ux::AttrPtr<T> reads them the way the
// library's attribute access does: while the framework's cached-attribute update is
// pending (Ux::Attribute::isCachedAttributePending) a cached value of the token is taken
// first; a missing value, or one of another type, reads as the zero value.
//
// Children are held by reference; a child knows the last parent it was added to. Adding
// an object to itself or to one of its descendants is refused (it would make a cycle that
// is never freed). The tree is locked per object, so threads may add children to different
// objects; workspace objects are normally created on the calling thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "kv/SmartPtr.h"
#include "kv/String.h"
#include "kv/UxClass.h"
#include "kv/Vec.h"
#include "ux/AttrContainer.h"
#include "ux/Attribute.h"
#include "ux/Models.h"
#include "ux/PointSet.h"
#include "ux/Uuid.h"

namespace Ux {

using AttrValue = std::variant<int, double, Kv_1_1::Vec3d<double>, std::vector<double>, Kv_1_1::String>;

// The framework's standard object names by number.
class ObjNames {
public:
    // The name of key k; "Object" followed by k for a number without a name of its own.
    static Kv_1_1::String key(int k);
};

class ModelObject : public AttrContainer {
public:
    // The flag value with which the library adds children.
    static constexpr int CHILD_FLAGS = 48;

    struct Child {
        Kv_1_1::SmartPtr<ModelObject> object;
        int flags = 0;
    };

    // createType and source follow the framework's constructors; a source's name, type and
    // values are copied for CREATE_COPY and CREATE_CLONE.
    explicit ModelObject(CreateType createType = CREATE_NEW, const ModelObject* source = nullptr);
    ~ModelObject() override;

    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }

    // The framework's post-construction call; nothing further to set up here.
    void postConstruct(int, int) {}

    void setType(int type) noexcept { type_ = type; }
    int getType() const noexcept { return type_; }

    // flag 0: the name as given; flag 1: the same (the framework's "name from the data").
    void setName(const Kv_1_1::String& name, int flag = 0);
    Kv_1_1::String getName() const;
    // Back to the class's default name (empty).
    void resetName();

    void setUuid(const Uuid& uuid);
    Uuid getUuid() const;

    // Values by token.
    void setValue(unsigned token, const AttrValue& value);
    bool hasValue(unsigned token) const;
    // A copy of the value, or std::monostate-like absence reported through the bool.
    bool getValue(unsigned token, AttrValue& value) const;
    void setCachedValue(unsigned token, const AttrValue& value);
    bool getCachedValue(unsigned token, AttrValue& value) const;
    void clearCachedValues();

    // Children. Throws Ux::InternalErrorException for a null child and for a child that
    // would make a cycle.
    void addChild(Kv_1_1::SmartPtr<ModelObject> child, int flags);
    void addChild(ModelObject* child, int flags) { addChild(Kv_1_1::SmartPtr<ModelObject>(child), flags); }
    bool removeChild(const ModelObject* child);
    std::vector<Child> children() const;
    std::size_t childCount() const;
    // Visits this object and then every descendant, depth first, children in the order they
    // were added. Each object is held while it is visited.
    void structureVisitor(const std::function<void(const ModelObject&)>& visit) const;
    ModelObject* parent() const;

    // The model context objects of the workspace are allocated in.
    Kv_1_1::SmartPtr<ModelContext> getModelContext() const;

private:
    bool isAncestorOrSelf(const ModelObject* other) const;

    mutable std::mutex mutex_;
    Kv_1_1::String name_;
    int type_ = 0;
    Uuid uuid_;
    std::map<unsigned, AttrValue> values_;
    std::map<unsigned, AttrValue> cachedValues_;
    std::vector<Child> children_;
    ModelObject* parent_ = nullptr;
};

class Container : public ModelObject {
public:
    using ModelObject::ModelObject;
    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }
};

class PtSetFolder : public Container {
public:
    using Container::Container;
    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }
};

class Sphere : public ModelObject {
public:
    static constexpr unsigned CENTER_TOKEN = 7;
    static constexpr unsigned RADIUS_TOKEN = 9;

    using ModelObject::ModelObject;
    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }

    void setCenter(const Eigen::Vector3d& c) { setValue(CENTER_TOKEN, Kv_1_1::Vec3d<double>(c.x(), c.y(), c.z())); }
    void setRadius(double r) { setValue(RADIUS_TOKEN, r); }
};

class PtSetObject : public ModelObject {
public:
    using ModelObject::ModelObject;
    ~PtSetObject() override;
    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }

    // Shows this point set; the object keeps a reference on it. A point set that is part
    // of a scan owned elsewhere is shown through ScanDataInterf::getPtSetObject instead.
    void setPointSet(Kv_1_1::SmartPtr<PointSet> pointSet);
    // The point set shown, or null.
    PointSet* getPointSet() const;

private:
    friend class ScanDataInterf;
    Kv_1_1::SmartPtr<PointSet> owned_;
    PointSet* shown_ = nullptr;
};

class Line : public ModelObject {
public:
    using ModelObject::ModelObject;
    static const Kv_1_1::UxClass* Class();
    const Kv_1_1::UxClass* getClassType() const override { return Class(); }

    void setPoints(const Eigen::Vector3d& start, const Eigen::Vector3d& end);
    Eigen::Vector3d getStart() const { return start_; }
    Eigen::Vector3d getEnd() const { return end_; }

private:
    Eigen::Vector3d start_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d end_ = Eigen::Vector3d::Zero();
};

// Collects the objects of a class (or derived from it) below a start object, depth first,
// children in the order they were added; the start object itself is not collected.
class FindObject {
public:
    explicit FindObject(const Kv_1_1::UxClass* cls, bool recursive = true) : cls_(cls), recursive_(recursive) {}
    std::vector<Kv_1_1::SmartPtr<ModelObject>> find(const ModelObject& start) const;

private:
    void collect(const ModelObject& object, std::vector<Kv_1_1::SmartPtr<ModelObject>>& found) const;
    const Kv_1_1::UxClass* cls_;
    bool recursive_;
};

// The value of one token of a workspace object, as the library's attribute access reads it.
template <class T>
class AttrPtr {
public:
    AttrPtr(const ModelObject* object, unsigned token) : object_(object), token_(token) {}

    T value() const {
        if (object_ == nullptr) return T{};
        AttrValue v;
        if (Attribute::isCachedAttributePending() && object_->getCachedValue(token_, v)) {
            if (const T* t = std::get_if<T>(&v)) return *t;
        }
        if (object_->getValue(token_, v)) {
            if (const T* t = std::get_if<T>(&v)) return *t;
        }
        return T{};
    }

private:
    const ModelObject* object_;
    unsigned token_;
};

// The framework's name for a workspace object.
using Object = ModelObject;

// The objects of one class (or a class derived from it) below and including a root, at any
// depth, in visiting order. The found objects are held for the finder's lifetime.
class ConstFindObject {
public:
    ConstFindObject(const ModelObject& root, const Kv_1_1::UxClass* objectClass);
    const std::vector<const ModelObject*>& objects() const noexcept { return objects_; }

private:
    std::vector<const ModelObject*> objects_;
    std::vector<Kv_1_1::SmartPtr<ModelObject>> held_;
};

}  // namespace Ux

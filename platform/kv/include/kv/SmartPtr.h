#pragma once
// Kv_1_1::BaseNode and Kv_1_1::SmartPtr<T>: framework objects with an intrusive,
// atomic reference count, and the handle that holds one reference.

#include <atomic>
#include <cstdint>
#include <utility>

namespace Kv_1_1 {

class BaseNode {
public:
    // How a framework object comes into being; 0 is a plain new object, 3 a fresh object
    // that must not copy a model.
    enum CreateType : int { CREATE_NEW = 0, CREATE_COPY = 1, CREATE_CLONE = 2, CREATE_EMPTY = 3 };

    // The count of a destroyed object.
    static constexpr std::uint32_t DEAD_STAMP = 0xf000deadu;

    BaseNode() noexcept = default;
    // A copy is a new object: it starts without references.
    BaseNode(const BaseNode&) noexcept {}
    BaseNode& operator=(const BaseNode&) noexcept { return *this; }
    virtual ~BaseNode() = default;

    void addRef() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }

    // Drops one reference; the last one stamps the count dead and deletes the object.
    void release() const noexcept {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            count_.store(static_cast<std::int32_t>(DEAD_STAMP), std::memory_order_relaxed);
            delete this;
        }
    }

    std::int32_t refCount() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<std::int32_t> count_{0};
};

template <class T>
class SmartPtr {
public:
    SmartPtr() noexcept = default;
    SmartPtr(std::nullptr_t) noexcept {}  // NOLINT
    // Takes a new reference on p (which may be null).
    explicit SmartPtr(T* p) noexcept : p_(p) { acquire(); }
    SmartPtr(const SmartPtr& o) noexcept : p_(o.p_) { acquire(); }
    SmartPtr(SmartPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    template <class U>
    SmartPtr(const SmartPtr<U>& o) noexcept : p_(o.get()) {
        acquire();
    }  // NOLINT
    ~SmartPtr() { release(); }

    SmartPtr& operator=(const SmartPtr& o) noexcept {
        SmartPtr(o).swap(*this);
        return *this;
    }
    SmartPtr& operator=(SmartPtr&& o) noexcept {
        SmartPtr(std::move(o)).swap(*this);
        return *this;
    }

    // Drops the held reference, if any, and becomes null.
    void release() noexcept {
        if (p_) {
            const T* p = p_;
            p_ = nullptr;
            static_cast<const BaseNode*>(p)->release();
        }
    }
    void reset(T* p = nullptr) noexcept { SmartPtr(p).swap(*this); }
    void swap(SmartPtr& o) noexcept { std::swap(p_, o.p_); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    friend bool operator==(const SmartPtr& a, const SmartPtr& b) noexcept { return a.p_ == b.p_; }
    friend bool operator!=(const SmartPtr& a, const SmartPtr& b) noexcept { return a.p_ != b.p_; }

private:
    void acquire() noexcept {
        if (p_) static_cast<const BaseNode*>(p_)->addRef();
    }
    T* p_ = nullptr;
};

template <class T, class... Args>
SmartPtr<T> makeSmart(Args&&... args) {
    return SmartPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace Kv_1_1

#pragma once
// parallelFor(range, body[, context]): tbb::parallel_for over a range (blocked_range and the
// like) with a body that ThreadSanitizer can follow.
//
// TBB hands the work of a loop from thread to thread inside libtbb: a thread that splits the
// range copies the body into a new task and spawns it, another thread steals and runs it, and
// the caller returns once all tasks have finished. Debian's libtbb is not built with the
// sanitizer, so none of these hand-offs is visible to it, and every read of data prepared
// before a loop, or of results after it, would look like a race. In a ThreadSanitizer build
// the body is wrapped so that each hand-off is announced where it happens in the project's
// own code:
//   - the caller releases the loop's start before the loop and acquires its end after it;
//   - every copy of the body acquires its source (and its own address, which may be reused
//     memory) before copying and releases its own address after; a destroyed copy releases
//     its address;
//   - every call acquires its body copy and the loop's start before running, and releases the
//     loop's end after, also when it throws.
// Calls of one loop are not ordered among themselves, so races between them are still seen.
// In other builds parallelFor is tbb::parallel_for with the plain body.

#include <utility>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#if defined(__SANITIZE_THREAD__)
#define AMBULA_TSAN_ORDERING 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AMBULA_TSAN_ORDERING 1
#endif
#endif

#ifdef AMBULA_TSAN_ORDERING
#include <sanitizer/tsan_interface.h>
#endif

namespace Ux::Ambula {

namespace parallel_detail {

#ifdef AMBULA_TSAN_ORDERING
inline void acquire(const void* address) { __tsan_acquire(const_cast<void*>(address)); }
inline void release(const void* address) { __tsan_release(const_cast<void*>(address)); }

// The loop's own synchronisation points, on the caller's stack for the loop's duration.
struct LoopPoints {
    char start = 0;
    char end = 0;
};

// Acquires before any member of the body copy is written.
struct AcquireFirst {
    AcquireFirst(const void* self, const void* source) {
        acquire(self);
        if (source) acquire(source);
    }
};

template <class Body>
class OrderedBody : private AcquireFirst {
public:
    OrderedBody(const Body& body, const LoopPoints& points)
        : AcquireFirst(this, nullptr), body_(body), points_(&points) {
        release(this);
    }
    OrderedBody(const OrderedBody& other) : AcquireFirst(this, &other), body_(other.body_), points_(other.points_) {
        release(this);
    }
    OrderedBody& operator=(const OrderedBody&) = delete;
    ~OrderedBody() { release(this); }

    template <class Range>
    void operator()(Range& range) const {
        acquire(this);
        acquire(&points_->start);
        const struct ReleaseEnd {
            const void* end;
            ~ReleaseEnd() { release(end); }
        } done{&points_->end};
        body_(range);
    }

private:
    Body body_;
    const LoopPoints* points_;
};

template <class Range, class Body, class... Context>
void run(const Range& range, const Body& body, Context&... context) {
    LoopPoints points;
    release(&points.start);
    const struct AcquireEnd {
        const LoopPoints& points;
        ~AcquireEnd() { acquire(&points.end); }
    } joined{points};
    tbb::parallel_for(range, OrderedBody<Body>(body, points), context...);
}
#else
template <class Range, class Body, class... Context>
void run(const Range& range, const Body& body, Context&... context) {
    tbb::parallel_for(range, body, context...);
}
#endif

}  // namespace parallel_detail

template <class Range, class Body>
void parallelFor(const Range& range, const Body& body) {
    parallel_detail::run(range, body);
}

// The loop runs in `context`: cancelling it stops the tasks not yet started.
template <class Range, class Body>
void parallelFor(const Range& range, const Body& body, tbb::task_group_context& context) {
    parallel_detail::run(range, body, context);
}

}  // namespace Ux::Ambula

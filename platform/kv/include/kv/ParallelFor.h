#pragma once
// oneTBB loops with bodies that ThreadSanitizer can follow:
//   parallelFor(range, body[, partitioner][, context])   tbb::parallel_for over a range
//                                                         (blocked_range and the like);
//   parallelFor(first, last, body)                       the same over the indices
//                                                         first..last-1, body(index);
//   parallelForEach(begin, end, body)                     body(item) for every item of
//                                                         [begin, end), as parallelFor over
//                                                         their positions;
//   parallelReduce(range, identity, body, join)           a reduction over a blocked_range, as
//                                                         tbb::parallel_reduce's functional form
//                                                         takes it: body(part, identity) per part,
//                                                         the parts joined in range order.
//   SerialLoops                                           while one lives on a thread, the loops
//                                                         above that the thread starts run
//                                                         inline on it instead.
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
//
// parallelForEach does not use tbb::parallel_for_each: for iterators that are not random
// access, that walks the sequence in TBB's own tasks, passing iterators between threads that
// no body copy announces. The positions are collected first instead (one serial walk), and the
// items are then visited by parallelFor, in every build alike. parallelReduce, likewise, is
// parallelFor over the parts rather than tbb::parallel_reduce, whose tasks keep the parts'
// values in TBB's own tree of nodes.
//
// SerialLoops is for work that already runs as one item of a parallel loop over independent
// items (one scan, one detection, one contour): the loops that work calls then run on the
// item's thread, one call of the body over the whole range, rather than as loops nested inside
// the outer loop. A nested loop keeps TBB's record of its wait on the stack of the outer
// loop's worker, which other workers then touch inside libtbb; in a ThreadSanitizer build
// those accesses cannot always be matched to a suppression. A body given the whole range must
// give what it gives on the range's parts, as every body here already must for results that do
// not depend on the number of threads.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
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

inline bool& serialOnThisThread() {
    thread_local bool serial = false;
    return serial;
}

// Runs body(i) for every index of a range of indices.
template <class Index, class Body>
struct EachIndex {
    const Body* body;
    void operator()(const tbb::blocked_range<Index>& range) const {
        for (Index i = range.begin(); i != range.end(); ++i) (*body)(i);
    }
};

#ifdef AMBULA_TSAN_ORDERING
inline void acquire(const void* address) { __tsan_acquire(const_cast<void*>(address)); }
inline void release(const void* address) { __tsan_release(const_cast<void*>(address)); }

// The loop's own synchronisation points, on the caller's stack for the loop's duration.
struct LoopPoints {
    char start = 0;
    char end = 0;
};

// Releases an address when it leaves scope, also by an exception.
struct ReleaseOnExit {
    const void* address;
    ~ReleaseOnExit() { release(address); }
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
        const ReleaseOnExit done{&points_->end};
        body_(range);
    }

private:
    Body body_;
    const LoopPoints* points_;
};

// The loop's start released on entry and its end acquired on exit, also by an exception.
class Loop {
public:
    Loop() { release(&points_.start); }
    ~Loop() { acquire(&points_.end); }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    const LoopPoints& points() const { return points_; }

private:
    LoopPoints points_;
};

template <class Range, class Body, class... Args>
void run(const Range& range, const Body& body, Args&&... args) {
    if (serialOnThisThread()) {
        Range whole(range);
        body(whole);
        return;
    }
    const Loop loop;
    tbb::parallel_for(range, OrderedBody<Body>(body, loop.points()), std::forward<Args>(args)...);
}

#else
template <class Range, class Body, class... Args>
void run(const Range& range, const Body& body, Args&&... args) {
    if (serialOnThisThread()) {
        Range whole(range);
        body(whole);
        return;
    }
    tbb::parallel_for(range, body, std::forward<Args>(args)...);
}

#endif

}  // namespace parallel_detail

// While it lives, the loops of this header that the constructing thread starts run inline on
// that thread (see above). Scopes nest; each restores what it found.
class SerialLoops {
public:
    SerialLoops() : previous_(parallel_detail::serialOnThisThread()) { parallel_detail::serialOnThisThread() = true; }
    ~SerialLoops() { parallel_detail::serialOnThisThread() = previous_; }
    SerialLoops(const SerialLoops&) = delete;
    SerialLoops& operator=(const SerialLoops&) = delete;

private:
    bool previous_;
};

// `more` are what tbb::parallel_for takes after the body: a partitioner, a task_group_context
// (cancelling it stops the tasks not yet started), or both.
template <class Range, class Body, class... More, class = std::enable_if_t<!std::is_integral_v<Range>>>
void parallelFor(const Range& range, const Body& body, More&&... more) {
    parallel_detail::run(range, body, std::forward<More>(more)...);
}

// body(i) for i in [first, last), in chunks as tbb::parallel_for(first, last, body) forms them.
template <class Index, class Body, class = std::enable_if_t<std::is_integral_v<Index>>>
void parallelFor(Index first, Index last, const Body& body) {
    if (!(first < last)) return;
    parallel_detail::run(tbb::blocked_range<Index>(first, last, 1), parallel_detail::EachIndex<Index, Body>{&body});
}

template <class Iterator, class Body>
void parallelForEach(Iterator begin, Iterator end, const Body& body) {
    using Category = typename std::iterator_traits<Iterator>::iterator_category;
    if constexpr (std::is_base_of_v<std::random_access_iterator_tag, Category>) {
        parallelFor(tbb::blocked_range<std::ptrdiff_t>(0, end - begin, 1),
                    [&](const tbb::blocked_range<std::ptrdiff_t>& range) {
                        for (std::ptrdiff_t i = range.begin(); i != range.end(); ++i) body(begin[i]);
                    });
    } else {
        std::vector<Iterator> items;
        for (Iterator item = begin; item != end; ++item) items.push_back(item);
        parallelFor(tbb::blocked_range<std::size_t>(0, items.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) body(*items[i]);
                    });
    }
}

// The parts are reduced in the order of their ranges once the loop has finished; join must
// be associative, and for results that do not depend on the number of threads, the parts'
// values must not depend on where the range was split (as for sums of integers or a best
// element chosen with a tie-break).
template <class Index, class Value, class Body, class Join>
Value parallelReduce(const tbb::blocked_range<Index>& range, const Value& identity, const Body& body,
                     const Join& join) {
    std::mutex mutex;
    std::vector<std::pair<Index, Value>> parts;
    parallelFor(range, [&](const tbb::blocked_range<Index>& part) {
        Value value = body(part, identity);
        const std::lock_guard<std::mutex> lock(mutex);
        parts.emplace_back(part.begin(), std::move(value));
    });
    std::sort(parts.begin(), parts.end(),
              [](const std::pair<Index, Value>& a, const std::pair<Index, Value>& b) { return a.first < b.first; });
    Value result = identity;
    for (const auto& part : parts)
        result = join(static_cast<const Value&>(result), static_cast<const Value&>(part.second));
    return result;
}

}  // namespace Ux::Ambula

/*
 * Holds the process-wide log and the model contexts, and tracks which context is current on each
 * thread. One mutex guards the log, the sink and the context list, whereas the current context is
 * a thread-local raw pointer that needs no lock. AllocMain switches that pointer for a scope and
 * puts the earlier value back.
 */
#include "ux/Models.h"

namespace Ux {

namespace {
thread_local ModelContext* currentContext = nullptr;
}

Models* Models::instance() {
    // A function-local static is initialised exactly once, also when the first call comes
    // from a worker thread. The list keeps one reference for the life of the process.
    static Models* const list = [] {
        auto* models = new Models();
        models->addRef();
        models->init(0, 0);
        return models;
    }();
    return list;
}

void Models::appendLogMsgExt(const Kv_1_1::String& message, int level, const Kv_1_1::String& file, unsigned int line,
                             const Kv_1_1::String& function) {
    LogEntry entry{message, level, file, line, function};
    LogSink sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(entry);
        sink = sink_;
    }
    // Called on a copy after the lock is gone, so a sink may itself log or replace the sink
    // without deadlocking on mutex_. A sink just replaced can therefore still receive an entry.
    if (sink) sink(entry);
}

std::vector<LogEntry> Models::logEntries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void Models::clearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

Models::LogSink Models::setLogSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(sink, sink_);
    return sink;
}

ModelContext* ModelContext::current() noexcept { return currentContext; }

// Affects only the calling thread, so a request naming another thread is ignored. Clearing has an
// effect only if this context is the current one.
void ModelContext::makeCurrent(bool current, std::thread::id thread) {
    if (thread != std::this_thread::get_id()) return;
    if (current) {
        currentContext = this;
    } else if (currentContext == this) {
        currentContext = nullptr;
    }
}

// Creates the context on the first request for an id; search and insertion share one lock, so two
// threads cannot both add the same id.
Kv_1_1::SmartPtr<ModelContext> Models::context(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : contexts_)
        if (entry.first == id) return entry.second;
    contexts_.emplace_back(id, Kv_1_1::makeSmart<ModelContext>());
    return contexts_.back().second;
}

AllocMain::AllocMain(bool main, const Kv_1_1::SmartPtr<ModelContext>& context)
    : context_(context), previous_(currentContext), active_(true) {
    if (main) currentContext = context_.get();
}

AllocMain::AllocMain(Kv_1_1::SmartPtr<ModelContext> context)
    : context_(std::move(context)), previous_(currentContext), active_(true) {
    currentContext = context_.get();
}

AllocMain::~AllocMain() {
    release();
    context_.release();
}

// Restores the pointer once, however often it is called. Nested scopes must end in reverse order,
// or an outer context would be overwritten by an inner scope's saved value.
void AllocMain::release() noexcept {
    if (!active_) return;
    currentContext = previous_;
    active_ = false;
}

}  // namespace Ux

#pragma once
// Ux::Models: the host's workspace and log, reached through the process-wide instance().
// Ux::ModelContext and Ux::AllocMain: the model context that a thread works in, and the
// scope guard that makes one current.

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kv/SmartPtr.h"
#include "kv/String.h"

namespace Ux {

class Container;
class ModelContext;

struct LogEntry {
    Kv_1_1::String message;
    int level = 0;  // 1 the text of a caught exception, 3 a skipped step, 5 information
    Kv_1_1::String file;
    unsigned int line = 0;
    Kv_1_1::String function;
};

class Models : public Kv_1_1::BaseNode {
public:
    using LogSink = std::function<void(const LogEntry&)>;

    // The process-wide model list, created on first use. Safe to call from any thread.
    static Models* instance();
    // The model context of an id (one per id, made on first use). Thread-safe.
    Kv_1_1::SmartPtr<ModelContext> context(int id);

    // Records one log message; the sink, when set, sees it too. Thread-safe.
    void appendLogMsgExt(const Kv_1_1::String& message, int level, const Kv_1_1::String& file, unsigned int line,
                         const Kv_1_1::String& function);

    std::vector<LogEntry> logEntries() const;
    void clearLog();
    // Replaces the sink (an empty function removes it); returns the previous one.
    LogSink setLogSink(LogSink sink);

    // The workspace root, created on first use (ux/Workspace.h). Thread-safe.
    static Kv_1_1::SmartPtr<Container> theRoot();
    // The model context current on the calling thread; for -1 (and when none is current)
    // the workspace's own context.
    Kv_1_1::SmartPtr<ModelContext> context(int index) const;

protected:
    Models() = default;
    // The framework's initialisation hook, called once by instance().
    virtual void init(int, int) {}

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, Kv_1_1::SmartPtr<ModelContext>>> contexts_;
    std::vector<LogEntry> log_;
    LogSink sink_;
};

class ModelContext : public Kv_1_1::BaseNode {
public:
    // The context current on the calling thread, or null.
    static ModelContext* current() noexcept;
    // Makes this context current on the calling thread (which must be `thread`), or, with
    // current false, clears it there when it is this one.
    void makeCurrent(bool current, std::thread::id thread);
};

// Makes a model context current on this thread for the guard's lifetime.
class AllocMain {
public:
    explicit AllocMain(Kv_1_1::SmartPtr<ModelContext> context);
    // The framework's form: with `main` true the context is made current as above.
    AllocMain(bool main, const Kv_1_1::SmartPtr<ModelContext>& context);
    AllocMain(const AllocMain&) = delete;
    AllocMain& operator=(const AllocMain&) = delete;
    ~AllocMain();

    // Restores the context that was current before; later calls do nothing.
    void release() noexcept;

private:
    Kv_1_1::SmartPtr<ModelContext> context_;
    ModelContext* previous_;
    bool active_;
};

}  // namespace Ux

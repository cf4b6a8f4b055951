#pragma once
// Keeping observer relations while objects are copied.
//
// While a tree of objects is copied, every copy records which source it copies in the
// thread's current Ux::ObserverRelationTable (Ux::Observer::srcToCopyTable()). When the
// outermost copy is complete, each copy redirects the watchers it took over from its source:
// a watcher that is itself a source of this copy run is replaced by its copy, so that the
// copied tree watches itself rather than the original.
//
//   - Ux::PreserveObserverRelation makes a fresh table current on the calling thread for its
//     lifetime (unless one is current already) and removes it afterwards.
//   - Ux::BlockUpdateObservers is what an object's init holds while it copies: it keeps the
//     table alive, raises its nesting count and records (source -> copy); close() lowers the
//     count and, when it reaches 0 with a source given, lets the copy update its watchers.
// A table clears itself (clearTable) when its last reference goes.

#include <map>

#include "kv/SmartPtr.h"

namespace Ux {

class Observer;

class ObserverRelationTable : public Kv_1_1::BaseNode {
public:
    ObserverRelationTable() = default;
    ~ObserverRelationTable() override;

    void add(const Observer* source, Observer* copy);
    // The copy of a source, or null.
    Observer* copyOf(const Observer* source) const;
    std::size_t size() const noexcept { return copies_.size(); }
    void clearTable() noexcept { copies_.clear(); }

    int nesting() const noexcept { return nesting_; }
    void raiseNesting() noexcept { ++nesting_; }
    // Lowers the nesting count and returns the new count.
    int lowerNesting() noexcept { return --nesting_; }

private:
    std::map<const Observer*, Observer*> copies_;
    int nesting_ = 0;
};

class PreserveObserverRelation {
public:
    PreserveObserverRelation();
    PreserveObserverRelation(const PreserveObserverRelation&) = delete;
    PreserveObserverRelation& operator=(const PreserveObserverRelation&) = delete;
    ~PreserveObserverRelation();

    ObserverRelationTable* table() const noexcept { return table_.get(); }

private:
    Kv_1_1::SmartPtr<ObserverRelationTable> table_;
    bool installed_ = false;
};

class BlockUpdateObservers {
public:
    // table may be null (nothing is recorded then); source null for an object made afresh.
    BlockUpdateObservers(ObserverRelationTable* table, Observer* copy, const Observer* source);
    BlockUpdateObservers(const BlockUpdateObservers&) = delete;
    BlockUpdateObservers& operator=(const BlockUpdateObservers&) = delete;
    ~BlockUpdateObservers();

    void close();

private:
    Kv_1_1::SmartPtr<ObserverRelationTable> table_;
    Observer* copy_;
    bool withSource_;
    bool open_;
};

}  // namespace Ux

/*
 * Redirects watcher links to the copies when observers that watch each other are copied together.
 * PreserveObserverRelation provides a per-thread table, BlockUpdateObservers records source and
 * copy in it, and updateObservers() swaps watchers once the outermost block closes.
 */
#include "ux/ObserverRelationTable.h"

#include "ux/Observer.h"

namespace Ux {

namespace {

thread_local ObserverRelationTable* currentTable = nullptr;

void redirect(ObserverSequence& sequence, const ObserverRelationTable& table) {
    // A watcher with no entry in the table was not copied, so the link to the original stays.
    for (auto& watcher : sequence)
        if (Observer* copy = table.copyOf(watcher.get())) watcher = Kv_1_1::SmartPtr<Observer>(copy);
}

}  // namespace

ObserverRelationTable::~ObserverRelationTable() { clearTable(); }

void ObserverRelationTable::add(const Observer* source, Observer* copy) {
    if (source != nullptr && copy != nullptr) copies_.emplace(source, copy);
}

Observer* ObserverRelationTable::copyOf(const Observer* source) const {
    const auto it = copies_.find(source);
    return it != copies_.end() ? it->second : nullptr;
}

ObserverRelationTable* Observer::srcToCopyTable() noexcept { return currentTable; }

void Observer::updateObservers(ObserverRelationTable* table) {
    if (table == nullptr || !parEx_) return;
    redirect(parEx_->toChange, *table);
    redirect(parEx_->changed, *table);
}

// Only the outermost scope on a thread installs a table; inner ones share it, and installed_ keeps
// their destructors from removing it early.
PreserveObserverRelation::PreserveObserverRelation() {
    if (currentTable != nullptr) {
        table_.reset(currentTable);
        return;
    }
    table_ = Kv_1_1::makeSmart<ObserverRelationTable>();
    currentTable = table_.get();
    installed_ = true;
}

PreserveObserverRelation::~PreserveObserverRelation() {
    if (installed_) currentTable = nullptr;
}

BlockUpdateObservers::BlockUpdateObservers(ObserverRelationTable* table, Observer* copy, const Observer* source)
    : table_(table), copy_(copy), withSource_(source != nullptr), open_(true) {
    if (!table_) return;
    table_->raiseNesting();
    if (source != nullptr) table_->add(source, copy);
}

BlockUpdateObservers::~BlockUpdateObservers() { close(); }

void BlockUpdateObservers::close() {
    if (!open_) return;
    open_ = false;
    // Waits for the nesting to reach zero, since earlier the table may lack copies still being
    // made. With two nested blocks, the inner close lowers 2 to 1 and redirects nothing; the outer
    // one reaches 0 and updates its own copy.
    if (table_ && table_->lowerNesting() == 0 && withSource_) copy_->updateObservers(table_.get());
    table_.release();
}

}  // namespace Ux

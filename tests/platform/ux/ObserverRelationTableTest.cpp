/*
 * Checks how observer relations are carried over when a group of linked objects is copied. Guards
 * record source and copy pairs in a shared table and count their nesting; once copying is over, a
 * copy that still points at a source's watcher points at that watcher's copy instead.
 */
#include <gtest/gtest.h>

#include "kv/SmartPtr.h"
#include "ux/Observer.h"
#include "ux/ObserverRelationTable.h"

namespace {

using Kv_1_1::SmartPtr;
using Ux::Observer;

TEST(ObserverRelationTable, CopiesWatchTheirCopiedWatchersAfterTheOutermostCopy) {
    EXPECT_EQ(Observer::srcToCopyTable(), nullptr);
    SmartPtr<Observer> source(new Observer), sourceWatcher(new Observer), outsider(new Observer);
    SmartPtr<Observer> copy(new Observer), watcherCopy(new Observer);
    copy->addChangedObserver(sourceWatcher.get());  // as taken over from the source
    copy->addToChangeObserver(outsider.get());
    {
        Ux::PreserveObserverRelation preserve;
        ASSERT_EQ(Observer::srcToCopyTable(), preserve.table());
        {
            Ux::PreserveObserverRelation nested;  // shares the current table
            EXPECT_EQ(nested.table(), preserve.table());
        }
        Ux::BlockUpdateObservers outer(Observer::srcToCopyTable(), copy.get(), source.get());
        {
            // Records that sourceWatcher was copied to watcherCopy, the pair needed to redirect
            // the entry in copy. With outer still open the nesting is 2.
            Ux::BlockUpdateObservers inner(Observer::srcToCopyTable(), watcherCopy.get(), sourceWatcher.get());
            EXPECT_EQ(preserve.table()->nesting(), 2);
        }
        EXPECT_EQ(copy->parEx()->changed.front().get(), sourceWatcher.get());  // not yet: nesting 1
        outer.close();
        EXPECT_EQ(preserve.table()->nesting(), 0);
        EXPECT_EQ(preserve.table()->copyOf(source.get()), copy.get());
    }
    EXPECT_EQ(Observer::srcToCopyTable(), nullptr);
    EXPECT_EQ(copy->parEx()->changed.front().get(), watcherCopy.get());
    // The outsider was not copied, so the table has no pair for it and the relation stays as it
    // was.
    EXPECT_EQ(copy->parEx()->toChange.front().get(), outsider.get());
}

TEST(ObserverRelationTable, GuardWithoutTableOrSourceDoesNothing) {
    SmartPtr<Observer> copy(new Observer);
    Ux::BlockUpdateObservers guard(nullptr, copy.get(), nullptr);
    guard.close();
    // Closing again must be harmless, since a guard may be closed by hand before its destructor
    // runs.
    guard.close();
    SmartPtr<Ux::ObserverRelationTable> table(new Ux::ObserverRelationTable);
    // A null source can't serve as a key, so no pair is stored.
    table->add(nullptr, copy.get());
    EXPECT_EQ(table->size(), 0u);
    table->add(copy.get(), copy.get());
    table->clearTable();
    EXPECT_EQ(table->copyOf(copy.get()), nullptr);
}

}  // namespace

/*
 * Checks how a subject notifies its watchers and how it keeps the infos attached to it. Watchers
 * append to a log owned by the test, so one comparison covers who was called, how often and in
 * which order. The reference counts at the end of two tests show that the subject has given up
 * what it held.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/SmartPtr.h"
#include "ux/NotifyInfos.h"
#include "ux/Observer.h"

namespace {

using Kv_1_1::SmartPtr;
using Ux::Observer;

// Records every call, in order, into a shared log.
class LoggingObserver : public Observer {
public:
    LoggingObserver(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    void toChangeNotify(Observer&, Observer*) override { log_.push_back(name_ + ":asked"); }
    void changedNotify(Observer& subject, Observer*) override {
        log_.push_back(name_ + ":told");
        // Changes the subject's watcher list while the subject is still going through it, which
        // must not make the next watcher miss its call.
        if (leaveWhenTold) subject.removeObserver(this);
    }
    bool leaveWhenTold = false;

private:
    std::string name_;
    // Only a reference, so the tests declare the log before the observers that write to it.
    std::vector<std::string>& log_;
};

class Subject : public Observer {};

}  // namespace

TEST(Observer, WatchersAreToldInOrderExceptTheSourceOfTheChange) {
    std::vector<std::string> log;
    SmartPtr<Subject> subject(new Subject);
    SmartPtr<LoggingObserver> a(new LoggingObserver("a", log));
    SmartPtr<LoggingObserver> b(new LoggingObserver("b", log));
    // The extra data doesn't exist until the first watcher is added.
    EXPECT_EQ(subject->parEx(), nullptr);

    subject->addToChangeObserver(a.get());
    subject->addChangedObserver(a.get());
    subject->addChangedObserver(b.get());
    ASSERT_NE(subject->parEx(), nullptr);
    EXPECT_NE(subject->parEx()->flags & Ux::ObserverParEx::ASK_TO_CHANGE, 0u);

    subject->notifyToChange(nullptr);
    subject->notifyChanged(nullptr);
    // b is named as the source of this change and is skipped, which leaves the final "a:told" in
    // the log.
    subject->notifyChanged(b.get());
    EXPECT_EQ(log, (std::vector<std::string>{"a:asked", "a:told", "b:told", "a:told"}));
}

TEST(Observer, AWatcherMayLeaveWhileItIsTold) {
    std::vector<std::string> log;
    SmartPtr<Subject> subject(new Subject);
    SmartPtr<LoggingObserver> a(new LoggingObserver("a", log));
    SmartPtr<LoggingObserver> b(new LoggingObserver("b", log));
    a->leaveWhenTold = true;
    subject->addChangedObserver(a.get());
    subject->addChangedObserver(b.get());

    subject->notifyChanged(nullptr);
    subject->notifyChanged(nullptr);
    // In the first round a leaves but b is still told; in the second only b is left.
    EXPECT_EQ(log, (std::vector<std::string>{"a:told", "b:told", "b:told"}));
    EXPECT_EQ(a->refCount(), 1);  // the subject let go of it
}

TEST(Observer, NotifyInfosAreFoundByClassAndOnlyTransientOnesAreDroppedAfterAChange) {
    SmartPtr<Subject> subject(new Subject);
    SmartPtr<Kv_1_1::ObserverInfo> failed(new Ux::InfoFailed);
    SmartPtr<Kv_1_1::ObserverInfo> cached(new Ux::CachedAttributeInfo(nullptr));
    subject->addNotifyInfo(failed);
    subject->addNotifyInfo(cached);
    subject->addNotifyInfo(nullptr);  // ignored
    EXPECT_EQ(subject->notifyInfoCount(), 2u);

    EXPECT_EQ(subject->lookupNotifyInfo(Ux::InfoFailed::Class()), failed.get());
    EXPECT_EQ(subject->lookupNotifyInfo(Ux::CachedAttributeInfo::Class()), cached.get());
    // Every info derives from the base class; the first one answers.
    EXPECT_EQ(subject->lookupNotifyInfo(Kv_1_1::ObserverInfo::Class()), failed.get());

    // With true only the transient InfoFailed goes and the cached attribute info stays; the call
    // with false further down removes the rest.
    subject->removeNotifyInfos(true);
    EXPECT_EQ(subject->lookupNotifyInfo(Ux::InfoFailed::Class()), nullptr);
    EXPECT_EQ(subject->lookupNotifyInfo(Ux::CachedAttributeInfo::Class()), cached.get());

    subject->removeNotifyInfos(false);
    EXPECT_EQ(subject->notifyInfoCount(), 0u);
    // Only the local pointer is left, so the subject has released its reference.
    EXPECT_EQ(cached->refCount(), 1);
}

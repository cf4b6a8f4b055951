/*
 * Lets an observer keep lists of watchers and tell them before and after it changes.
 * notifyToChange() and notifyChanged() both go through notifySequence(), which calls the matching
 * hook on the watchers. Separately, an observer stores notification infos that are looked up by
 * class record.
 */
#include "ux/Observer.h"

#include <algorithm>

namespace Ux {

namespace {

// Removes every match, so one removal undoes repeated additions of the same watcher.
void eraseObserver(ObserverSequence& sequence, const Observer* observer) {
    sequence.erase(std::remove_if(sequence.begin(), sequence.end(),
                                  [observer](const Kv_1_1::SmartPtr<Observer>& o) { return o.get() == observer; }),
                   sequence.end());
}

}  // namespace

Observer::~Observer() = default;

const Kv_1_1::UxClass* Observer::Class() {
    static const Kv_1_1::UxClass record(L"Ux::Observer", nullptr);
    return &record;
}

// The watcher lists are allocated with the first watcher; until then parEx_ is null, which the
// notify and remove methods treat as having nobody to tell.
ObserverParEx& Observer::ensureParEx() {
    if (!parEx_) parEx_ = std::make_unique<ObserverParEx>();
    return *parEx_;
}

void Observer::addToChangeObserver(Observer* observer) {
    if (observer == nullptr) return;
    ObserverParEx& ex = ensureParEx();
    ex.toChange.emplace_back(observer);
    ex.flags |= ObserverParEx::ASK_TO_CHANGE;
}

void Observer::addChangedObserver(Observer* observer) {
    if (observer == nullptr) return;
    ensureParEx().changed.emplace_back(observer);
}

void Observer::removeObserver(const Observer* observer) {
    if (!parEx_) return;
    eraseObserver(parEx_->toChange, observer);
    eraseObserver(parEx_->changed, observer);
}

void Observer::addNotifyInfo(Kv_1_1::SmartPtr<Kv_1_1::ObserverInfo> info) {
    if (info) notifyInfos_.push_back(std::move(info));
}

// Matches derived classes too and returns the first hit in insertion order. The pointer is
// borrowed from notifyInfos_, so it must not be used after that info has been removed.
Kv_1_1::ObserverInfo* Observer::lookupNotifyInfo(const Kv_1_1::UxClass* cls) const {
    for (const auto& info : notifyInfos_)
        if (info->getClassType()->isDerivedFrom(cls)) return info.get();
    return nullptr;
}

void Observer::removeNotifyInfo(const Kv_1_1::ObserverInfo* info) {
    notifyInfos_.erase(
        std::remove_if(notifyInfos_.begin(), notifyInfos_.end(), [info](const auto& i) { return i.get() == info; }),
        notifyInfos_.end());
}

void Observer::removeNotifyInfos(bool transientOnly) {
    if (!transientOnly) {
        notifyInfos_.clear();
        return;
    }
    notifyInfos_.erase(
        std::remove_if(notifyInfos_.begin(), notifyInfos_.end(), [](const auto& i) { return i->isTransient(); }),
        notifyInfos_.end());
}

void Observer::notifyToChange(Observer* source) {
    if (parEx_) notifySequence(source, parEx_->toChange, Phase::ToChange);
}

void Observer::notifyChanged(Observer* source) {
    if (parEx_) notifySequence(source, parEx_->changed, Phase::Changed);
}

void Observer::toChangeNotify(Observer& /*subject*/, Observer* /*source*/) {}
void Observer::changedNotify(Observer& /*subject*/, Observer* /*source*/) {}

Observer* Observer::inqObserver(const Kv_1_1::String& /*key*/) const { return nullptr; }

void Observer::notifySequence(Observer* source, const ObserverSequence& sequence, Phase phase) {
    // Iterates over a copy because a hook may add or remove watchers, which would invalidate
    // iterators into the live list. A watcher removed during the round is still called, and one
    // added waits for the next round.
    const ObserverSequence watchers = sequence;
    for (const auto& watcher : watchers) {
        // The originator of a change is not told about it; with a null source nobody is skipped,
        // as null watchers are refused when added.
        if (watcher.get() == source) continue;
        if (phase == Phase::ToChange) watcher->toChangeNotify(*this, source);
        else watcher->changedNotify(*this, source);
    }
}

}  // namespace Ux

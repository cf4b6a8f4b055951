#pragma once
// Ux::Observer: the framework's observable object.
//
// An observer can be watched by other observers in two sequences, kept in its extended
// parameters (created with the first watcher):
//   - to-change observers are asked before a change (toChangeNotify); one refuses the change
//     by attaching a Ux::InfoFailed to the changing observer;
//   - changed observers are told after a change (changedNotify).
// While it changes, an observer carries notify infos (Kv_1_1::ObserverInfo) that tell the
// watchers what the change is about; they look them up by class.
//
// Observers hold their watchers by reference, so a watcher lives at least as long as it
// watches. Nothing here is locked: callers serialise changes of one observer.

#include <cstdint>
#include <memory>
#include <vector>

#include "kv/ObserverInfo.h"
#include "kv/SmartPtr.h"
#include "kv/String.h"
#include "kv/UxClass.h"

namespace Ux {

class Observer;
class ObserverRelationTable;
using ObserverSequence = std::vector<Kv_1_1::SmartPtr<Observer>>;

// The watchers of an observer.
struct ObserverParEx {
    // Set while the to-change observers are to be asked before a change.
    static constexpr std::uint32_t ASK_TO_CHANGE = 0x4;

    std::uint32_t flags = 0;
    ObserverSequence toChange;
    ObserverSequence changed;
};

class Observer : public Kv_1_1::BaseNode {
public:
    Observer() = default;
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;
    ~Observer() override;

    static const Kv_1_1::UxClass* Class();
    virtual const Kv_1_1::UxClass* getClassType() const { return Class(); }
    bool isKindOf(const Kv_1_1::UxClass* cls) const { return getClassType()->isDerivedFrom(cls); }

    // Watchers. Adding a to-change observer also sets ASK_TO_CHANGE.
    ObserverParEx* parEx() const noexcept { return parEx_.get(); }
    void addToChangeObserver(Observer* observer);
    void addChangedObserver(Observer* observer);
    void removeObserver(const Observer* observer);

    // Notify infos.
    void addNotifyInfo(Kv_1_1::SmartPtr<Kv_1_1::ObserverInfo> info);
    // The first info whose class derives from cls, or null.
    Kv_1_1::ObserverInfo* lookupNotifyInfo(const Kv_1_1::UxClass* cls) const;
    void removeNotifyInfo(const Kv_1_1::ObserverInfo* info);
    // Removes every info, or with transientOnly only the transient ones.
    void removeNotifyInfos(bool transientOnly);
    std::size_t notifyInfoCount() const noexcept { return notifyInfos_.size(); }

    // Tell the watchers of this observer, before and after a change that source caused.
    virtual void notifyToChange(Observer* source);
    virtual void notifyChanged(Observer* source);

    // Called on a watcher: subject is about to change / has changed.
    virtual void toChangeNotify(Observer& subject, Observer* source);
    virtual void changedNotify(Observer& subject, Observer* source);

    // A further observer of this one found by name (child objects); none by default.
    virtual Observer* inqObserver(const Kv_1_1::String& key) const;

    // The calling thread's table of (source -> copy) while objects are copied, or null
    // (ux/ObserverRelationTable.h).
    static ObserverRelationTable* srcToCopyTable() noexcept;
    // After a copy: replaces every watcher that the table knows as a source by its copy.
    virtual void updateObservers(ObserverRelationTable* table);

protected:
    enum class Phase { ToChange, Changed };
    // Calls every observer of the sequence except source, in order, for the phase. The
    // sequence is copied first, so watchers may add or remove watchers while being told.
    void notifySequence(Observer* source, const ObserverSequence& sequence, Phase phase);

private:
    ObserverParEx& ensureParEx();

    std::unique_ptr<ObserverParEx> parEx_;
    std::vector<Kv_1_1::SmartPtr<Kv_1_1::ObserverInfo>> notifyInfos_;
};

}  // namespace Ux

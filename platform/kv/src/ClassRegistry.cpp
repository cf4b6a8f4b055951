#include "kv/ClassRegistry.h"

#include <algorithm>
#include <mutex>

#include "kv/UxClass.h"

namespace Kv_1_1 {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<const UxClass*> records;
};

// Never destroyed: class records of other libraries may leave it during the process's exit,
// after the static objects of this one are gone.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The records now registered, taken under the lock, so that their operations run unlocked
// (a record's operations may register further classes).
std::vector<const UxClass*> snapshot() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.records;
}

}  // namespace

UxClass::~UxClass() {
    if (module_ != nullptr) ClassRegistry::remove(this);
}

bool ClassRegistry::add(const UxClass* record) {
    if (record == nullptr || record->getName().isEmpty()) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const UxClass* known : r.records)
        if (known == record || known->getName() == record->getName()) return false;
    r.records.push_back(record);
    return true;
}

void ClassRegistry::remove(const UxClass* record) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.records.erase(std::remove(r.records.begin(), r.records.end(), record), r.records.end());
}

const UxClass* ClassRegistry::find(const String& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const UxClass* record : r.records)
        if (record->getName() == name) return record;
    return nullptr;
}

BaseNode* ClassRegistry::create(const String& name) {
    const UxClass* record = find(name);
    return record != nullptr ? record->create() : nullptr;
}

void ClassRegistry::initClassStatics() {
    for (const UxClass* record : snapshot()) record->initClassStatics();
}

void ClassRegistry::clearClassStatics() {
    for (const UxClass* record : snapshot()) record->clearClassStatics();
}

std::vector<String> ClassRegistry::names() {
    std::vector<String> result;
    for (const UxClass* record : snapshot()) result.push_back(record->getName());
    return result;
}

}  // namespace Kv_1_1

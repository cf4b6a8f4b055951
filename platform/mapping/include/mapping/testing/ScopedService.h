#pragma once
// mapping::testing::ScopedService: installs an engine service for the lifetime of the
// object, in place of whatever is bound; the previous one comes back on destruction.
// Scopes nest; they are meant for tests and must be ended in reverse order.

#include <memory>

#include "mapping/MapperService.h"

namespace mapping::testing {

class ScopedService {
public:
    explicit ScopedService(std::shared_ptr<const engine::Service> service);
    ~ScopedService();
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;

private:
    std::shared_ptr<const engine::Service> previous_;
};

}  // namespace mapping::testing

#pragma once
// The number of hardware threads this process may run on: the processors of its CPU
// affinity mask (as `taskset` or a container's cpuset restrict it), at least 1.
// std::thread::hardware_concurrency() counts every processor of the machine instead.

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace Ux::Ambula {

inline int availableThreads() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

}  // namespace Ux::Ambula

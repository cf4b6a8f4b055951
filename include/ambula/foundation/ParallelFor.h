#pragma once
// Ux::Ambula::parallelFor and its companions (parallelForEach, parallelReduce): oneTBB loops
// whose hand-offs between threads ThreadSanitizer can follow. They live in the lowest platform
// layer so that the platform stand-ins use the same loops as the library.
#include "kv/ParallelFor.h"

// Compiled with the include path of the platform data layer, which lies below the library's
// areas: its own headers are found, the bundler's must not be. The test that builds this file
// expects exactly that compile error.
#include "data/TrajectoryData.h"

#include "ambula/bundler/ChunkBasedBundler.h"

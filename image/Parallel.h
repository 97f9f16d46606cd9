#pragma once

#include <cstdint>
#include <functional>

// Heavy image work (decoding, statistics, display conversion, stacking) runs here: the range
// [0, count) is cut into a few chunks per core (about 4), which the image pool's threads and the
// calling thread take one by one. The caller takes part in the work, so a caller that is itself
// a pool thread never waits for a pool that is busy; the call returns when every chunk is done.
// Chunks smaller than `minChunk` items are not made: small jobs run on the caller alone.
void parallelFor(int64_t count, int64_t minChunk, const std::function<void(int64_t begin, int64_t end)> &work);

// Returns once no helper of the image pool runs or holds anything of a parallelFor call: every
// task handed to the pool has finished and been destroyed, the pool's threads have ended, and
// the pool itself is freed (a later parallelFor makes a new one). A module that does image work
// calls it when it shuts down, after its own threads have stopped and before the bus unloads
// its code: a helper may still be leaving a finished job's code after parallelFor returned, and
// a pool left behind by unloaded code could never be freed. A job still running on another
// thread keeps the pool until it ends. Never call it from inside parallelFor's work.
void waitForImageThreadsIdle();

// Threads that parallelFor uses (the caller included); benchmarks set 1 to measure the
// speed-up. 0 restores the default, the number of cores.
void setImageThreadCount(int threads);
int imageThreadCount();

#pragma once

#include <cstdint>
#include <functional>

// Heavy image work (decoding, statistics, display conversion, stacking) runs here: the range
// [0, count) is cut into a few chunks per core (about 4), which the image pool's threads and the
// calling thread take one by one. The caller takes part in the work, so a caller that is itself
// a pool thread never waits for a pool that is busy; the call returns when every chunk is done.
// Chunks smaller than `minChunk` items are not made: small jobs run on the caller alone.
void parallelFor(int64_t count, int64_t minChunk, const std::function<void(int64_t begin, int64_t end)> &work);

// Threads that parallelFor uses (the caller included); benchmarks set 1 to measure the
// speed-up. 0 restores the default, the number of cores.
void setImageThreadCount(int threads);
int imageThreadCount();

/*
 * Allocates byte buffers and recycles the big ones. The deleter of a Bytes offers a buffer of 1
 * MiB or more to one mutex-guarded pool, allocateBytes looks there before it calls new, and
 * returnFreeMemory empties the pool. The capacity held by the deleter travels with the buffer, so
 * the pool's byte total stays right.
 */
#include "protocol/Bytes.h"

#include <malloc.h>
#include <mutex>
#include <vector>

namespace velnor {

namespace {

constexpr size_t kPooledMinBytes = size_t(1) << 20;
constexpr size_t kPoolMaxBuffers = 4;
constexpr size_t kPoolMaxBytes = size_t(384) << 20;

struct Pool
{
    std::mutex mutex;
    std::vector<std::pair<uint8_t *, size_t>> buffers;
    size_t bytes = 0;
};

Pool &pool()
{
    static auto *instance = new Pool; // never destroyed: buffers may be freed at exit
    return *instance;
}

} // namespace

void BytesDeleter::operator()(uint8_t *bytes) const
{
    if (!bytes)
        return;
    if (capacity >= kPooledMinBytes) {
        Pool &p = pool();
        std::lock_guard lock(p.mutex);
        if (p.buffers.size() < kPoolMaxBuffers && p.bytes + capacity <= kPoolMaxBytes) {
            p.buffers.emplace_back(bytes, capacity);
            p.bytes += capacity;
            return;
        }
    }
    delete[] bytes;
}

Bytes allocateBytes(size_t size)
{
    if (size >= kPooledMinBytes) {
        Pool &p = pool();
        std::lock_guard lock(p.mutex);
        // The smallest kept buffer that fits without wasting more than half.
        size_t best = p.buffers.size();
        for (size_t i = 0; i < p.buffers.size(); ++i) {
            size_t capacity = p.buffers[i].second;
            // A request for 20 MiB takes a kept buffer of 20 to 30 MiB, the smallest if several
            // fit.
            if (capacity >= size && capacity <= size + size / 2 &&
                (best == p.buffers.size() || capacity < p.buffers[best].second))
                best = i;
        }
        if (best < p.buffers.size()) {
            auto [bytes, capacity] = p.buffers[best];
            p.buffers.erase(p.buffers.begin() + long(best));
            p.bytes -= capacity;
            return Bytes(bytes, BytesDeleter{capacity});
        }
    }
    // A size of zero still gets one byte, so the result is not null.
    size_t capacity = size ? size : 1;
    return Bytes(new uint8_t[capacity], BytesDeleter{capacity});
}

void returnFreeMemory()
{
    std::vector<std::pair<uint8_t *, size_t>> buffers;
    {
        Pool &p = pool();
        std::lock_guard lock(p.mutex);
        buffers.swap(p.buffers);
        p.bytes = 0;
    }
    // Freed after the lock is released, so other threads need not wait for it.
    for (auto &[bytes, capacity] : buffers)
        delete[] bytes;
    malloc_trim(0);
}

} // namespace velnor

// Buffers for frames. A frame is tens of megabytes: taking fresh memory for each one costs a
// page fault per page (and the kernel zeroing it), more than decoding or sending it. Recently
// freed big buffers are therefore kept in a small pool and handed out again for frames of a
// similar size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velnor {

struct BytesDeleter
{
    size_t capacity = 0;
    void operator()(uint8_t *bytes) const;
};
using Bytes = std::unique_ptr<uint8_t[], BytesDeleter>;

// At least `size` bytes, uninitialised.
Bytes allocateBytes(size_t size);

// Gives the pooled buffers and the allocator's free memory back to the system: for when a large
// queue has drained and no frames are expected soon.
void returnFreeMemory();

} // namespace velnor

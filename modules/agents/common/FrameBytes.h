#pragma once

// A frame's bytes as the agents pass them around: shared, never changed, never copied again. A
// frame of the bus stays in the bus's own buffer (the BusView holds it with velnor_blob_retain);
// a frame made here (a translated or inflated frame) owns a vector.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace velnor::agents {

class FrameBytes
{
public:
    // Takes the vector's bytes.
    explicit FrameBytes(std::vector<uint8_t> bytes)
        : own_(std::move(bytes))
        , data_(own_.data())
        , size_(own_.size())
    {}
    // `size` bytes at `data` that stay alive and unchanged as long as `owner` is held.
    FrameBytes(std::shared_ptr<const void> owner, const uint8_t *data, size_t size)
        : owner_(std::move(owner))
        , data_(data)
        , size_(size)
    {}
    // The view points into the object itself.
    FrameBytes(const FrameBytes &) = delete;
    FrameBytes &operator=(const FrameBytes &) = delete;

    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t *begin() const { return data_; }
    const uint8_t *end() const { return data_ + size_; }

private:
    std::vector<uint8_t> own_;
    std::shared_ptr<const void> owner_;
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

using FrameBytesPtr = std::shared_ptr<const FrameBytes>;

// A copy of `size` bytes at `data`.
inline FrameBytesPtr copyFrameBytes(const void *data, size_t size)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    return std::make_shared<const FrameBytes>(std::vector<uint8_t>(bytes, bytes + size));
}

} // namespace velnor::agents

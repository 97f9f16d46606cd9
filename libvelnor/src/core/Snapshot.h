// Immutable pictures of a property, as they travel from a device to the clients.
//
// A device's define or update call copies its record into a PropSnap once; every client and
// every connection gets the same shared snapshot. BLOB bytes sit in a Blob, which is never
// changed after it is made, so one frame is stored once however many clients receive it.
#pragma once

#include "protocol/Bytes.h"
#include "velnor.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

struct Blob
{
    Blob() = default;
    Blob(Bytes bytes, size_t size)
        : data(std::move(bytes))
        , size(size)
    {}
    ~Blob();
    static std::shared_ptr<const Blob> copyOf(const void *bytes, size_t size);
    // The first `size` bytes of the file open as `fd`, which the Blob then owns and closes. They
    // stay in the file: peers get them read in pieces as they go out (isFile, read), and only a
    // client of this process, which wants them in memory, has them read whole (bytes).
    static std::shared_ptr<const Blob> ofFile(int fd, size_t size);

    Bytes data; // empty for a file
    size_t size = 0;

    bool isFile() const { return file_ >= 0; }
    // The bytes in memory: `data`, or the file's, read on first use (null when it cannot be read
    // whole).
    const uint8_t *bytes() const;
    // Copies `length` bytes from `offset` to `to`; false when the file gives fewer.
    bool read(size_t offset, void *to, size_t length) const;

    // The bytes in base64, made on first use and then shared by every legacy peer. They live in a
    // frame buffer (pooled, never zeroed first), valid as long as the Blob.
    std::string_view base64() const;
    // The base64 of `length` bytes from `offset` (a multiple of 3), for a BLOB kept in a file that
    // goes out a piece at a time: made by the first peer that needs the piece and shared with the
    // peers that need it while any of them still holds it, so that peers that take the same file
    // at the same pace encode it once between them. Null when the file gives fewer bytes.
    std::shared_ptr<const std::string> base64Piece(size_t offset, size_t length) const;

private:
    int file_ = -1;
    mutable std::mutex piecesMutex_;
    mutable std::vector<std::pair<size_t, std::weak_ptr<const std::string>>> pieces_; // by offset
    mutable std::once_flag loadOnce_;
    mutable Bytes loaded_;
    mutable std::once_flag encodeOnce_;
    mutable Bytes base64_;
    mutable size_t base64Size_ = 0;
};
using BlobPtr = std::shared_ptr<const Blob>;

struct ItemSnap
{
    std::string name;
    std::string label;
    std::string text;   // text value
    std::string format; // number format, or BLOB format
    double min = 0, max = 0, step = 0, value = 0, target = 0;
    bool sw = false;
    velnor_property_state light = VELNOR_STATE_IDLE;
    std::string url;
    long blobSize = 0; // BLOB: bytes at `blob`, or at `url`
    BlobPtr blob;
    // Updates from the wire carry only what the peer sent.
    bool hasLimits = true; // number format, min, max, step
    bool hasLabel = true;
};

struct PropSnap
{
    std::string device; // as clients see it ("X @ suffix" for remote devices)
    std::string name;
    std::string group;
    std::string label;
    velnor_property_state state = VELNOR_STATE_IDLE;
    velnor_property_type type = VELNOR_TYPE_TEXT;
    velnor_property_perm perm = VELNOR_PERM_RO;
    velnor_switch_rule rule = VELNOR_RULE_ONE_OF_MANY;
    double timeout = 0;
    int version = VELNOR_VERSION_2_0;
    std::vector<ItemSnap> items;
    // A frame of a stream (VELNOR_PROPERTY_STREAM): remote clients that fall behind may skip it.
    bool stream = false;
    bool hasState = true;
    bool hasTimeout = true;

    size_t blobBytes() const;
    const ItemSnap *find(std::string_view item) const;
};
using PropPtr = std::shared_ptr<const PropSnap>;

// A change request, copied from the caller.
struct Change
{
    std::string device; // as the client named it
    std::string name;
    velnor_property_type type = VELNOR_TYPE_TEXT;
    std::vector<ItemSnap> items; // name and value (number: target too; BLOB: format, url, bytes)
    uint64_t token = 0;          // the access token a remote client presented
};

} // namespace velnor

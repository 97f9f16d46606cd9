/*
 * Holds BLOB bytes for sharing between readers, either in memory or in an open file, and answers
 * small queries on property snapshots. read and bytes pick the source by whether file_ is
 * negative. What is derived from the bytes (the file loaded whole, the base64 text, the encoded
 * pieces) is built on demand inside const methods, so once-flags and a mutex guard it. base64
 * loads a file whole through bytes, whereas base64Piece reads just its range.
 */
#include "core/Snapshot.h"

#include "protocol/Base64.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace velnor {

Blob::~Blob()
{
    if (file_ >= 0)
        ::close(file_);
}

std::shared_ptr<const Blob> Blob::ofFile(int fd, size_t size)
{
    auto blob = std::make_shared<Blob>();
    blob->file_ = fd;
    blob->size = size;
    return blob;
}

bool Blob::read(size_t offset, void *to, size_t length) const
{
    // Compared by subtraction because offset + length could wrap round. With size 10 and offset 8,
    // a length of 2 passes and 3 is refused.
    if (offset > size || length > size - offset)
        return false;
    if (file_ < 0) {
        if (length)
            std::memcpy(to, data.get() + offset, length);
        return true;
    }
    auto *out = static_cast<char *>(to);
    while (length > 0) {
        // pread leaves the descriptor's own position alone, so peers can read different pieces at
        // once. It may return fewer bytes than asked, hence the loop.
        ssize_t n = ::pread(file_, out, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // an error, or the file is shorter now
        out += n;
        offset += size_t(n);
        length -= size_t(n);
    }
    return true;
}

const uint8_t *Blob::bytes() const
{
    if (file_ < 0)
        return data.get();
    std::call_once(loadOnce_, [this] {
        // At least one byte is requested, even for an empty file. After a failed read loaded_
        // stays null, and the spent flag means there is no second attempt.
        Bytes whole = allocateBytes(std::max<size_t>(size, 1));
        if (read(0, whole.get(), size))
            loaded_ = std::move(whole);
    });
    return loaded_.get();
}

std::shared_ptr<const Blob> Blob::copyOf(const void *bytes, size_t size)
{
    auto blob = std::make_shared<Blob>();
    blob->data = allocateBytes(size);
    if (size)
        std::memcpy(blob->data.get(), bytes, size);
    blob->size = size;
    return blob;
}

std::string_view Blob::base64() const
{
    std::call_once(encodeOnce_, [this] {
        base64Size_ = base64EncodedSize(size);
        base64_ = allocateBytes(base64Size_);
        const uint8_t *whole = bytes();
        if (whole)
            base64Encode(whole, size, reinterpret_cast<char *>(base64_.get()));
        else
            std::memset(base64_.get(), 'A', base64Size_); // a file that shrank: zeros, its length kept
    });
    return {reinterpret_cast<const char *>(base64_.get()), base64Size_};
}

std::shared_ptr<const std::string> Blob::base64Piece(size_t offset, size_t length) const
{
    // Under the lock while it is made: a second peer at the same piece waits for it instead of
    // encoding it again (a piece is a few megabytes: well under a millisecond).
    std::lock_guard lock(piecesMutex_);
    // Pieces that no peer holds any more are dropped here, or their dead entries would pile up as
    // a file is sent.
    std::erase_if(pieces_, [](const auto &piece) { return piece.second.expired(); });
    for (const auto &[at, piece] : pieces_)
        if (at == offset)
            if (auto text = piece.lock(); text && text->size() == base64EncodedSize(length))
                return text;
    Bytes raw = allocateBytes(std::max<size_t>(length, 1));
    if (!read(offset, raw.get(), length))
        return nullptr;
    auto text = std::make_shared<std::string>(base64EncodedSize(length), '\0');
    base64Encode(raw.get(), length, text->data());
    pieces_.emplace_back(offset, text);
    return text;
}

size_t PropSnap::blobBytes() const
{
    size_t bytes = 0;
    if (type == VELNOR_TYPE_BLOB)
        for (const auto &item : items)
            if (item.blob)
                bytes += item.blob->size;
    return bytes;
}

const ItemSnap *PropSnap::find(std::string_view item) const
{
    for (const auto &i : items)
        if (i.name == item)
            return &i;
    return nullptr;
}

} // namespace velnor

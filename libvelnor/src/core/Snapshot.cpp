#include "core/Snapshot.h"

#include "protocol/Base64.h"

#include <cstring>

namespace velnor {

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
        base64Encode(data.get(), size, reinterpret_cast<char *>(base64_.get()));
    });
    return {reinterpret_cast<const char *>(base64_.get()), base64Size_};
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

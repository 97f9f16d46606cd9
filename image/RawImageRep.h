#pragma once

#include "image/BitmapImageRep.h"

// The bus's own uncompressed frame format:
//   bytes 0-3   "RAW1" (8-bit grey), "RAW2" (16-bit grey, little-endian) or "RAW3" (8-bit RGB)
//   bytes 4-7   width, unsigned 32-bit little-endian
//   bytes 8-11  height, unsigned 32-bit little-endian
//   then        width x height pixels, rows from the top, no padding
//   then        optional UTF-8 text "key=value;key=value;..."
// The bitmap shows the buffer's own pixels; the buffer is kept (QByteArray shares it).
class RawImageRep final : public BitmapImageRep
{
public:
    static bool canInitWithData(const QByteArray &data);
    // Refuses unknown signatures ("RAW4"), sizes that overflow and buffers shorter than the
    // pixels the header announces.
    static Decoded<RawImageRep> initWithData(const QByteArray &data);

    // [key, value] per well-formed pair of the trailing text, in text order.
    const MetadataRows &metadata() const { return m_metadata; }

    // The trailing metadata text parsed into rows (empty pieces dropped, a piece kept only when
    // it splits into exactly two non-empty parts at "="; no trimming).
    static MetadataRows parseMetadata(const QByteArray &text);

private:
    RawImageRep() = default;
    MetadataRows m_metadata;
};

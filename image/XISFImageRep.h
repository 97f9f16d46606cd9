#pragma once

#include "image/BitmapImageRep.h"

// An XISF 1.0 file: "XISF0100", the XML header length (unsigned 32-bit little-endian) at byte
// 8, the header from byte 16, and the pixels of the Image element's "attachment:position:size"
// block. Uncompressed attachments only; UInt8/UInt16 grey and interleaved RGB are shown from the
// file's own bytes, planar RGB, UInt32 (scaled to 16 bits) and Float32/Float64 (0..1 to 16 bits)
// are converted.
class XISFImageRep final : public BitmapImageRep
{
public:
    static bool canInitWithData(const QByteArray &data);
    static Decoded<XISFImageRep> initWithData(const QByteArray &data);

    // ["key", "value", "comment"], then rows for the Image attributes ("Image:geometry", ...),
    // FITS keywords ("FITS:NAME", value, comment), properties (id, value, type) and the colour
    // filter array ("ColorFilterArray", pattern, ""), in document order.
    const MetadataRows &metadata() const { return m_metadata; }

    // What the header says about the image (public for tests).
    struct Header
    {
        qint64 width = 0, height = 0, depth = 0;
        int sampleCode = 0; // 1 UInt8, 2 UInt16, 4 UInt32, -4 Float32, -8 Float64
        qint64 offset = 0;
        bool planar = true;
        MetadataRows metadata;
    };
    static Header parseHeader(const QByteArray &xml);

private:
    XISFImageRep() = default;
    MetadataRows m_metadata;
};

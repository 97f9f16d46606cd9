#pragma once

// The size of the frame an uploaded file holds, read from its header alone, so that a frame too
// large to decode is refused before anything is decoded or inflated whole. Known by their
// content (never by their name): FITS, plain or gzip-compressed (only the first few megabytes are
// inflated, enough for the headers), the first HDU holding an image, tile-compressed ones by
// their ZNAXISn; XISF by its first Image's geometry; the bus's RAW frames; what Qt's image readers
// take (JPEG, PNG, TIFF ...); camera raws by LibRaw's reading of their metadata.
//
// The count is of samples: width x height times the planes or colours a frame has where the
// header says (FITS NAXIS3, XISF channels, RAW3).

#include <QString>

namespace velnor::solver::local {

struct FrameSize
{
    qint64 pixels = 0; // saturates at the largest qint64
    QString error;     // why the size cannot be read; empty when pixels holds it
    explicit operator bool() const { return error.isEmpty(); }
};

FrameSize probeFrameSize(const QString &path);

} // namespace velnor::solver::local

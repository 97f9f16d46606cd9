/*
 * Turns the bytes of a RAW, FITS or XISF file into a QImage. The signature picks the decoder, the
 * decoder yields a bitmap and an error text, and the bitmap's rows are then copied into an image
 * of the matching Qt format. Failures of any of these steps return a null image and, if the caller
 * passed error, a reason.
 */
#include "image/OwnFormats.h"

#include "image/FITSImageRep.h"
#include "image/RawImageRep.h"
#include "image/Samples.h"
#include "image/XISFImageRep.h"

#include <cstring>
#include <limits>

namespace OwnFormats {

QByteArray formatOf(const QByteArray &head)
{
    // Stricter than RawImageRep::canInitWithData, which accepts anything that begins with "RAW";
    // "RAW4" falls through to the checks below.
    if (head.startsWith("RAW1") || head.startsWith("RAW2") || head.startsWith("RAW3"))
        return "velnorraw";
    if (FITSImageRep::canInitWithData(head))
        return "fits";
    if (XISFImageRep::canInitWithData(head))
        return "xisf";
    return {};
}

QImage toQImage(const QByteArray &bytes, QString *error)
{
    std::shared_ptr<const BitmapImageRep> rep;
    QString reason;
    const QByteArray format = formatOf(bytes.left(8));
    if (format == "velnorraw") {
        auto d = RawImageRep::initWithData(bytes);
        rep = d.rep, reason = d.error;
    } else if (format == "fits") {
        auto d = FITSImageRep::initWithData(bytes);
        rep = d.rep, reason = d.error;
    } else if (format == "xisf") {
        auto d = XISFImageRep::initWithData(bytes);
        rep = d.rep, reason = d.error;
    } else {
        reason = QStringLiteral("not a RAW, FITS or XISF file");
    }
    if (rep && !rep->bitmapData())
        rep.reset(), reason = QStringLiteral("the file has no pixels");
    // A decoder that succeeded leaves reason empty, so an empty reason here means that a side
    // exceeds what QImage's int sizes can hold.
    if (!rep || rep->pixelsWide() > std::numeric_limits<int>::max() ||
        rep->pixelsHigh() > std::numeric_limits<int>::max()) {
        if (error)
            *error = reason.isEmpty() ? QStringLiteral("picture too large") : reason;
        return {};
    }
    const int w = int(rep->pixelsWide()), h = int(rep->pixelsHigh());
    QImage::Format qtFormat;
    switch (rep->bitsPerPixel()) {
    case 8: qtFormat = QImage::Format_Grayscale8; break;
    case 16: qtFormat = QImage::Format_Grayscale16; break;
    case 24: qtFormat = QImage::Format_RGB888; break;
    default: qtFormat = QImage::Format_RGBX64; break;
    }
    QImage image(w, h, qtFormat);
    if (image.isNull()) {
        if (error)
            *error = QStringLiteral("no memory for the picture");
        return {};
    }
    const qint64 rowBytes = rep->bytesPerRow();
    for (int y = 0; y < h; ++y) {
        const uint8_t *row = rep->bitmapData() + y * rowBytes;
        uchar *line = image.scanLine(y);
        // Copied row by row because QImage pads its lines to a multiple of 4 bytes: 5 pixels of
        // RGB888 are 15 bytes of samples in a 16-byte line.
        if (qtFormat != QImage::Format_RGBX64) {
            std::memcpy(line, row, size_t(rowBytes));
            continue;
        }
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c)
                storeSample16(line + 8 * x + 2 * c, loadSample16(row + 6 * qint64(x) + 2 * c));
            // RGBX64 requires the unused fourth sample to be 65535. Pixels grow from 6 to 8 bytes,
            // so pixel 2 is read at byte 12 and written at byte 16.
            storeSample16(line + 8 * x + 6, 65535);
        }
    }
    return image;
}

} // namespace OwnFormats

#pragma once

// An INDI camera's BLOB turned into a frame the agents take: the bytes and our format (with its
// dot, as our cameras send it), or the reason it cannot be used. Plain functions of their
// arguments, callable from any thread; nothing is decoded beyond what the wrapping needs.
//
//   ".fits", ".xisf"          as is
//   ".fits.fz"                as is: tile-compressed FITS, whose first image unit the image core
//                             decodes through CFITSIO
//   "<inner>.z"               zlib (not gzip) inflated within the image core's cap, then the inner
//                             format as below (".fits.z" is handed on as ".fits", ".bin.z" is
//                             wrapped as ".bin"); a bare ".z" is taken for FITS
//   ".bin"                    headerless pixels ("FORMAT_NATIVE"): wrapped into the bus RAW
//                             format, CCD_FRAME / CCD_BINNING pixels of CCD_BITSPERPIXEL
//   ".stream"                 a raw stream frame: wrapped into bus RAW, CCD_STREAM_FRAME pixels
//                             (already binned) of length / (w x h) bytes: 1 RAW1, 2 RAW2, 3 RAW3
//   ".stream_jpg"             an MJPEG stream frame: as ".jpeg"
//   camera raw (".cr2" ...)   as is, for the image core's camera-raw decoding
//   anything else             refused: "unsupported frame format <format> from <device>"
//
// INDI's base camera (1.9.9) sends a native frame as its whole frame buffer, which is sized for
// the full sensor at the chip's depth: a binned or cut frame's pixels come first and zeros
// follow. Such a longer ".bin" is wrapped from its leading bytes; a shorter one fails with the
// numbers. Its compressed BLOBs (".z", ".fits.fz") likewise carry the allocation's length, the
// compressed data first and zeros after it; inflation stops at the end of the zlib stream.

#include "image/Gzip.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

namespace velnor::agents {

// What the translation needs of the device that sent the frame, as its properties last said.
struct IndiFrameSource
{
    QString device; // the device's bus name, for messages
    // "CCD_FRAME" "WIDTH", "HEIGHT" (unbinned sensor pixels) and "CCD_BINNING": for ".bin".
    int frameWidth = 0, frameHeight = 0;
    int binX = 1, binY = 1;
    int bitsPerPixel = 0; // "CCD_INFO" "CCD_BITSPERPIXEL": for ".bin"
    // "CCD_STREAM_FRAME" "WIDTH", "HEIGHT" (binned pixels): for ".stream".
    int streamWidth = 0, streamHeight = 0;
    qint64 maxInflatedBytes = defaultMaxInflatedBytes;
};

struct IndiFrame
{
    QByteArray bytes;
    QString format; // ours: ".fits", ".fits.fz", ".xisf", ".raw", ".jpeg", ".cr2" ...
    QString error;  // empty when the frame can be used
    explicit operator bool() const { return error.isEmpty(); }
};

namespace IndiFrames {

// The frame of an INDI BLOB ("CCD1", "CCD2") with the format it was sent with.
IndiFrame fromIndi(const QByteArray &bytes, const QString &indiFormat, const IndiFrameSource &source);

// The bus RAW frame our cameras send: "RAW1", "RAW2" or "RAW3", width and height as 32-bit
// little-endian numbers, the first width x height x bytesPerPixel bytes of `pixels` (rows from
// the top, 16-bit samples little-endian, RGB interleaved), then the "key=value;" text of
// `metadata` (';' and '=' inside a value become blanks). bytesPerPixel: 1, 2 or 3; `pixels`
// must hold at least the pixels.
QByteArray wrapRaw(int width, int height, int bytesPerPixel, const QByteArray &pixels,
                   const QList<std::pair<QString, QString>> &metadata = {});

} // namespace IndiFrames

} // namespace velnor::agents

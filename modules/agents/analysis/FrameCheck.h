#pragma once

// Structural checks of a frame's bytes before they are stored or published: is the whole frame
// there? Nothing is decoded; each check reads the format's own headers and compares the sizes
// they announce with the bytes received, so it costs little next to the disk write.
//
//   FITS  every header unit (2880-byte blocks) has its END card, and the data that BITPIX,
//         NAXISn, PCOUNT and GCOUNT announce is present, unit after unit ("fits", "fit",
//         "fts", "fz"); missing padding after the last unit's data is tolerated
//   XISF  the "XISF0100" signature, the header length inside the bytes, and every attachment
//         the header names (location="attachment:position:size") inside the bytes
//   RAW   the bus's own frame ("RAW1", "RAW2", "RAW3"): the 12-byte header and
//         width x height x bytes per pixel after it (metadata text may follow)
//   JPEG  start of image, the marker segments, and an end-of-image marker after the last scan
//         (bytes after it are allowed)
//   TIFF  the byte-order mark, and every image file directory and every strip or tile it names
//         inside the bytes (classic and BigTIFF)
//   gzip  the magic, the member header, and the 8-byte trailer whose ISIZE must be one that the
//         compressed bytes can hold. A stream cut inside usually ends in bytes that give an
//         impossible ISIZE; proving it whole would need inflating it, which this check does not
//         do, so a cut stream longer than about 4 MiB can pass.
//   zlib  (".z", the compressed BLOBs of INDI drivers) the 2-byte header and room for a stream
//         and its checksum; zlib keeps no length, so a cut stream passes
//   other at least one byte
//
// The kind comes from the format's last extension (as a BLOB carries it: ".fits", ".fits.gz"):
// a format that names one of the kinds above requires that kind's signature ("not a FITS
// file"). ".raw" is also the extension of some cameras' own raw files, so it is checked as the
// bus RAW only when the bytes begin with "RAW". Without a known format the bytes' signature
// decides.

#include <QByteArray>
#include <QString>

namespace velnor::agents {

struct FrameCheckResult
{
    QString kind;   // "FITS", "XISF", "RAW", "JPEG", "TIFF", "gzip", "zlib", or "" for other bytes
    QString reason; // empty when the frame is whole: "truncated FITS (expected 8,640,000 bytes, got 4,320,000)"
    explicit operator bool() const { return reason.isEmpty(); }
};

FrameCheckResult checkFrame(const char *bytes, qint64 size, const QString &format);
inline FrameCheckResult checkFrame(const QByteArray &bytes, const QString &format)
{
    return checkFrame(bytes.constData(), bytes.size(), format);
}

// 8640000 → "8,640,000", for the reasons above.
QString groupedNumber(qint64 value);

} // namespace velnor::agents

/*
 * Turns the bytes of an INDI BLOB into a frame the agents can use, or into a reason why not. The
 * sent format is first normalised, then a chain of tests picks the path: handed on unchanged,
 * wrapped with a RAW header, or inflated and sent through the same chain once more. Headerless
 * pixels carry no size of their own, so theirs comes from what the device last reported and is
 * checked against the byte count before wrapping. No state is kept between calls, and failures
 * travel as error text in the result.
 */
#include "modules/agents/roles/indi/IndiFrames.h"

#include "image/CameraRaw.h"
#include "modules/agents/analysis/FrameCheck.h"

#include <cstring>

namespace velnor::agents::IndiFrames {

namespace {

// Larger sides than this are not a camera's: products stay far from overflowing.
constexpr qint64 maxSidePixels = qint64(1) << 20;

// Four bytes of signature, then width and height at four bytes each.
constexpr int rawHeaderBytes = 12;

// The reason must not be empty, since an empty error is what marks a frame as usable.
IndiFrame failed(QString reason)
{
    IndiFrame frame;
    frame.error = std::move(reason);
    return frame;
}

IndiFrame passed(const QByteArray &bytes, QString format)
{
    return {bytes, std::move(format), {}};
}

// Shifting byte by byte gives the same order on any host: 640 is 0x280 and goes out as 80 02 00
// 00.
void appendLe32(QByteArray &out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
}

// "80 x 60"
QString sizeText(qint64 width, qint64 height)
{
    return QStringLiteral("%1 x %2").arg(width).arg(height);
}

IndiFrame fromNative(const QByteArray &bytes, const IndiFrameSource &source)
{
    const QString from = QStringLiteral("native frame from %1").arg(source.device);
    // Zero binning must be caught here, before the divisions below. Both sides are limited too, so
    // the largest product, 2^20 x 2^20 x 2 = 2^41 bytes, fits qint64.
    if (source.frameWidth <= 0 || source.frameHeight <= 0 || source.binX <= 0 || source.binY <= 0 ||
        source.frameWidth > maxSidePixels || source.frameHeight > maxSidePixels)
        return failed(QStringLiteral("%1 without a usable frame size (CCD_FRAME %2, binning %3)")
                              .arg(from, sizeText(source.frameWidth, source.frameHeight),
                                   sizeText(source.binX, source.binY)));
    int bytesPerPixel = 0;
    // Depths between the two sizes take whole bytes: a 12-bit camera needs 2 bytes per pixel, an
    // 8-bit one needs 1.
    if (source.bitsPerPixel >= 1 && source.bitsPerPixel <= 8)
        bytesPerPixel = 1;
    else if (source.bitsPerPixel > 8 && source.bitsPerPixel <= 16)
        bytesPerPixel = 2;
    else
        return failed(
                QStringLiteral("%1 with %2 bits per pixel (8 or 16 are taken)").arg(from).arg(source.bitsPerPixel));
    // INDI's binned size is the frame's integer division by the binning.
    const int width = source.frameWidth / source.binX;
    // The division can reach 0 although both inputs are positive, as with a height of 3 and a
    // binning of 4, hence the second size check.
    const int height = source.frameHeight / source.binY;
    if (width <= 0 || height <= 0)
        return failed(QStringLiteral("%1 without a usable frame size (CCD_FRAME %2, binning %3)")
                              .arg(from, sizeText(source.frameWidth, source.frameHeight),
                                   sizeText(source.binX, source.binY)));
    // For example 1280 x 960 binned 2 x 2 at 16 bits is 640 x 480 pixels and needs 614400 bytes.
    // The cast comes first so that the multiplication runs in 64 bits.
    const qint64 needed = qint64(width) * height * bytesPerPixel;
    // Longer is the driver's whole frame buffer, the pixels first (see the header).
    if (bytes.size() < needed)
        return failed(QStringLiteral("%1 holds %2 bytes; its %3 pixels (CCD_FRAME %4, binning %5) of %6 bits need %7")
                              .arg(from, groupedNumber(bytes.size()), sizeText(width, height),
                                   sizeText(source.frameWidth, source.frameHeight), sizeText(source.binX, source.binY))
                              .arg(source.bitsPerPixel)
                              .arg(groupedNumber(needed)));
    return passed(wrapRaw(width, height, bytesPerPixel, bytes,
                          {{QStringLiteral("INSTRUME"), source.device},
                           {QStringLiteral("XBINNING"), QString::number(source.binX)},
                           {QStringLiteral("YBINNING"), QString::number(source.binY)}}),
                  QStringLiteral(".raw"));
}

IndiFrame fromStream(const QByteArray &bytes, const IndiFrameSource &source)
{
    const QString from = QStringLiteral("stream frame from %1").arg(source.device);
    const qint64 width = source.streamWidth, height = source.streamHeight;
    // Rejecting zero sides here also keeps the division by the pixel count below from dividing by
    // zero.
    if (width <= 0 || height <= 0 || width > maxSidePixels || height > maxSidePixels)
        return failed(
                QStringLiteral("%1 without a usable size (CCD_STREAM_FRAME %2)").arg(from, sizeText(width, height)));
    const qint64 pixels = width * height;
    // The depth is derived from the length: 921600 bytes for 640 x 480 = 307200 pixels give 3, an
    // RGB frame. Unlike a native frame, a longer buffer is refused, because the length is the only
    // clue to the depth. An empty frame divides evenly but gives 0 and is refused as well.
    const qint64 bytesPerPixel = bytes.size() / pixels;
    if (bytes.size() % pixels != 0 || bytesPerPixel < 1 || bytesPerPixel > 3)
        return failed(QStringLiteral("%1 holds %2 bytes, not 1, 2 or 3 bytes for each of its %3 pixels (%4, %5 or %6)")
                              .arg(from, groupedNumber(bytes.size()), sizeText(width, height), groupedNumber(pixels),
                                   groupedNumber(2 * pixels), groupedNumber(3 * pixels)));
    return passed(
            wrapRaw(int(width), int(height), int(bytesPerPixel), bytes, {{QStringLiteral("INSTRUME"), source.device}}),
            QStringLiteral(".raw"));
}

// `format` is the normalised name the tests compare, while `sentFormat` keeps the driver's
// spelling for the message. `inflated` is true only on the call made after inflation.
IndiFrame translate(const QByteArray &bytes, const QString &format, const QString &sentFormat,
                    const IndiFrameSource &source, bool inflated)
{
    if (format == QLatin1String(".fits") || format == QLatin1String(".xisf") || format == QLatin1String(".fits.fz"))
        return passed(bytes, format);
    if (format == QLatin1String(".bin"))
        return fromNative(bytes, source);
    if (format == QLatin1String(".stream"))
        return fromStream(bytes, source);
    if (format == QLatin1String(".stream_jpg"))
        return passed(bytes, QStringLiteral(".jpeg"));
    if (isCameraRawFormat(format))
        return passed(bytes, format);
    // Just one layer of compression is taken: a name such as ".fits.z.z" fails this test and ends
    // as unsupported. ".fits.fz" does not end in ".z" and was handed on above.
    if (!inflated && format.endsWith(QLatin1String(".z")) && !format.chopped(2).endsWith(QLatin1String(".z"))) {
        QString inner = format.chopped(2);
        if (inner.isEmpty())
            inner = QStringLiteral(".fits");
        // An empty BLOB inflates to nothing without complaint; it is no frame either.
        if (bytes.isEmpty())
            return failed(QStringLiteral("corrupt compressed frame"));
        // The image core's inflation (gzip or zlib by the header) with its cap; bytes after the
        // end of the stream, the zeros INDI sends there, are left.
        Inflated out = inflateGzip(bytes, source.maxInflatedBytes);
        if (!out) {
            // The cap is told from damaged data only by how the error text begins, so this prefix
            // must stay in step with the wording inflateGzip() uses.
            if (out.error.startsWith(QLatin1String("inflated data exceeds")))
                return failed(QStringLiteral("compressed frame from %1 too large (%2)").arg(source.device, out.error));
            return failed(QStringLiteral("corrupt compressed frame"));
        }
        // The inflated bytes go through the same tests under the inner name, so ".bin.z" gets the
        // same size checks as ".bin".
        return translate(out.bytes, inner, sentFormat, source, true);
    }
    // A format that was empty when sent also ends here.
    return failed(QStringLiteral("unsupported frame format %1 from %2").arg(sentFormat, source.device));
}

} // namespace

QByteArray wrapRaw(int width, int height, int bytesPerPixel, const QByteArray &pixels,
                   const QList<std::pair<QString, QString>> &metadata)
{
    static const char *const signatures[] = {"RAW1", "RAW2", "RAW3"};
    Q_ASSERT(bytesPerPixel >= 1 && bytesPerPixel <= 3);
    // Counted in 64 bits, as the product of the sides can exceed an int.
    const qint64 pixelBytes = qint64(width) * height * bytesPerPixel;
    // The caller must have checked the length: where asserts are compiled out, nothing here stops
    // the copy below from reading past the end.
    Q_ASSERT(pixels.size() >= pixelBytes);
    QByteArray text;
    for (const auto &[key, value] : metadata) {
        QByteArray v = value.toUtf8();
        v.replace(';', ' ').replace('=', ' ');
        // Only values have their separators replaced. Keys go in unchanged, so they must hold
        // neither ';' nor '='.
        text += key.toUtf8() + '=' + v + ';';
    }
    QByteArray out;
    out.reserve(rawHeaderBytes + pixelBytes + text.size());
    // The length of 4 leaves out the string's closing zero, which would shift all that follows.
    out.append(signatures[bytesPerPixel - 1], 4);
    appendLe32(out, uint32_t(width));
    appendLe32(out, uint32_t(height));
    // Copies exactly the pixels and drops the rest of a longer buffer, so the text starts right
    // behind them: at byte 614412 for 640 x 480 at 2 bytes.
    out.append(pixels.constData(), pixelBytes);
    out.append(text);
    return out;
}

IndiFrame fromIndi(const QByteArray &bytes, const QString &indiFormat, const IndiFrameSource &source)
{
    // Case, surrounding blanks and a missing dot make no difference: "FITS" becomes ".fits". An
    // empty format gets no dot.
    QString format = indiFormat.trimmed().toLower();
    if (!format.isEmpty() && !format.startsWith(u'.'))
        format.prepend(u'.');
    return translate(bytes, format, indiFormat, source, false);
}

} // namespace velnor::agents::IndiFrames

/*
 * Decodes a picture with Qt's readers and repacks it as a bitmap without row padding. The decoded
 * image is first converted to one of four layouts (grey 8 or 16 bits, RGB888, RGBX64), so that the
 * copy loop has just two cases to handle.
 */
#include "image/QtImageDecoder.h"

#include "image/Samples.h"

#include <QBuffer>
#include <QImageReader>

#include <cstring>

QtDecoded decodeWithQt(const QByteArray &bytes, const QString &format)
{
    QtDecoded result;
    if (bytes.isEmpty()) {
        result.error = QStringLiteral("no bytes");
        return result;
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // Accepts a file suffix with or without its dot: ".png" and "png" give the same hint.
    QImageReader reader(&buffer, format.startsWith(u'.') ? format.mid(1).toLatin1() : format.toLatin1());
    reader.setDecideFormatFromContent(true);
    QImage image = reader.read();
    if (image.isNull()) {
        result.error = reader.errorString();
        return result;
    }
    const qint64 w = image.width(), h = image.height();
    int channels = 3;
    int bytesPerSample = 1;
    // Depth alone does not find these: Grayscale16 has depth 16 and the 30-bit formats, with 10
    // bits per colour, have depth 32.
    const bool deep = image.depth() > 32 || image.format() == QImage::Format_Grayscale16 ||
                      image.format() == QImage::Format_A2BGR30_Premultiplied ||
                      image.format() == QImage::Format_BGR30 || image.format() == QImage::Format_RGB30 ||
                      image.format() == QImage::Format_A2RGB30_Premultiplied;
    // For 32-bit formats isGrayscale() looks at the pixels, so an RGB picture that is grey
    // throughout becomes a one-channel bitmap.
    if (image.isGrayscale()) {
        channels = 1;
        bytesPerSample = image.format() == QImage::Format_Grayscale16 ? 2 : 1;
        image = image.convertToFormat(bytesPerSample == 2 ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8);
    } else if (deep) {
        bytesPerSample = 2;
        image = image.convertToFormat(QImage::Format_RGBX64);
    } else {
        image = image.convertToFormat(QImage::Format_RGB888);
    }
    const qint64 rowBytes = w * channels * bytesPerSample;
    auto pixels = allocatePixels(checkedPixelBytes(w, h, qint64(channels) * bytesPerSample));
    // A failed conversion leaves a null image, while w and h still hold the decoded size; the loop
    // below must not run on it.
    if (image.isNull() || !pixels) {
        result.error = QStringLiteral("no memory for the picture");
        return result;
    }
    uint8_t *out = pixels.get();
    for (qint64 y = 0; y < h; ++y) {
        const uchar *line = image.constScanLine(int(y));
        uint8_t *row = out + y * rowBytes;
        if (channels == 3 && bytesPerSample == 2) {
            // RGBX64 keeps four 16-bit samples per pixel: drop the fourth.
            for (qint64 x = 0; x < w; ++x)
                std::memcpy(row + 6 * x, line + 8 * x, 6);
        } else {
            std::memcpy(row, line, size_t(rowBytes));
        }
    }
    result.rep = BitmapImageRep::make(w, h, channels * bytesPerSample * 8, channels, false, pixels, out);
    return result;
}

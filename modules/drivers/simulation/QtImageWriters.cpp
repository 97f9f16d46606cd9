// JPEG and TIFF through QtGui's image writers. QImage and QImageWriter need no QGuiApplication:
// the format plugins are found through the Qt installation's plugin folder, so these encoders
// work in any process that loads a driver module, on any thread.

#include "modules/drivers/simulation/FrameWriters.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <cstring>

namespace velnor::sim {

namespace {

Encoded write(const QImage &image, const char *format, const char *extension, int quality)
{
    Encoded result;
    result.format = extension;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image)) {
        result.error = writer.errorString().toStdString();
        return result;
    }
    result.bytes.assign(bytes.constBegin(), bytes.constEnd());
    return result;
}

} // namespace

Encoded encodeJpeg(const Frame &frame, const FrameHeader &header, const Stretch &stretch, int quality)
{
    if (header.bayerPattern == "RGGB") {
        const std::vector<uint8_t> rgb = toRgb8(frame, stretch);
        const QImage image(rgb.data(), frame.width, frame.height, frame.width * 3, QImage::Format_RGB888);
        return write(image, "jpeg", ".jpeg", quality);
    }
    const ToneMap map(stretch);
    QImage image(frame.width, frame.height, QImage::Format_Grayscale8);
    for (int y = 0; y < frame.height; ++y) {
        uchar *line = image.scanLine(y);
        const uint16_t *row = frame.pixels.data() + static_cast<size_t>(y) * frame.width;
        for (int x = 0; x < frame.width; ++x)
            line[x] = map(row[x]);
    }
    return write(image, "jpeg", ".jpeg", quality);
}

Encoded encodeTiff(const Frame &frame, const FrameHeader &)
{
    QImage image(frame.width, frame.height, QImage::Format_Grayscale16);
    for (int y = 0; y < frame.height; ++y)
        std::memcpy(image.scanLine(y), frame.pixels.data() + static_cast<size_t>(y) * frame.width,
                    static_cast<size_t>(frame.width) * 2);
    return write(image, "tiff", ".tiff", -1);
}

} // namespace velnor::sim

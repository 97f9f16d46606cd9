// JPEG and TIFF through QtGui's image writers. QImage and QImageWriter need no QGuiApplication:
// the format plugins are found through the Qt installation's plugin folder, so these encoders
// work in any process that loads a driver module, on any thread.

#include "FrameWriters.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velnor::sim {

namespace {

// A 256-entry-per-step table would not cover 16-bit input; the map is cheap enough per sample.
class ToneMap {
public:
    explicit ToneMap(const Stretch &stretch)
    {
        const double black = std::clamp(stretch.black, 0.0, 255.0) * 257.0;
        const double white = std::max(black + 1.0, std::clamp(stretch.white, 0.0, 255.0) * 257.0);
        const double inverseGamma = stretch.gamma > 0 ? 1.0 / stretch.gamma : 1.0;
        table_.resize(65536);
        for (int sample = 0; sample < 65536; ++sample) {
            const double level = std::clamp((sample - black) / (white - black), 0.0, 1.0);
            table_[sample] = static_cast<uint8_t>(std::lround(255.0 * std::pow(level, inverseGamma)));
        }
    }
    uint8_t operator()(double sample) const
    {
        return table_[static_cast<size_t>(std::clamp(sample, 0.0, 65535.0))];
    }

private:
    std::vector<uint8_t> table_;
};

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
    const ToneMap map(stretch);
    const int width = frame.width, height = frame.height;
    auto sample = [&](int x, int y) -> double {
        return frame.pixels[static_cast<size_t>(std::clamp(y, 0, height - 1)) * width + std::clamp(x, 0, width - 1)];
    };
    if (header.bayerPattern == "RGGB") {
        QImage image(width, height, QImage::Format_RGB888);
        for (int y = 0; y < height; ++y) {
            uchar *line = image.scanLine(y);
            const int cellY = y & ~1;
            for (int x = 0; x < width; ++x) {
                const int cellX = x & ~1;
                const double red = sample(cellX, cellY) * stretch.redBalance;
                const double green = 0.5 * (sample(cellX + 1, cellY) + sample(cellX, cellY + 1));
                const double blue = sample(cellX + 1, cellY + 1) * stretch.blueBalance;
                line[3 * x] = map(red);
                line[3 * x + 1] = map(green);
                line[3 * x + 2] = map(blue);
            }
        }
        return write(image, "jpeg", ".jpeg", quality);
    }
    QImage image(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y) {
        uchar *line = image.scanLine(y);
        const uint16_t *row = frame.pixels.data() + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x)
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

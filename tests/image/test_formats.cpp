// Qt's readers with EXIF and maker notes, camera raw through LibRaw, and the Qt image-format
// plugin for the own formats.
#include "tests/image/Fixtures.h"

#include "image/Image.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>

using namespace fixtures;

namespace {

std::optional<double> canonTemperature(const Image &image)
{
    const QVariant group = image.properties().value(QStringLiteral("{MakerCanon}"));
    if (!group.canConvert<QVariantMap>())
        return std::nullopt;
    const QVariant t = group.toMap().value(QStringLiteral("CameraTemperatur"));
    return t.isValid() ? std::optional<double>(t.toDouble()) : std::nullopt;
}

TEST(Formats, JpegKeepsExifAndCanonTemperature)
{
    ExifSpec spec;
    spec.canonTemperature = 23;
    Image jpeg(jpegWithExif(tiffExif(spec)), ".jpg", ImageOptions{});
    ASSERT_EQ(jpeg.width(), 16) << jpeg.decodeError().toStdString();
    EXPECT_EQ(jpeg.bitsPerPixel(), 24);
    // The comparison is between an optional and a number, so a missing temperature fails here just
    // as a wrong one does.
    EXPECT_EQ(canonTemperature(jpeg), 23.0);
    const QVariantMap exif = jpeg.properties().value(QStringLiteral("{Exif}")).toMap();
    EXPECT_NEAR(exif.value(QStringLiteral("ExposureTime")).toDouble(), 1.0 / 30, 1e-9);
    EXPECT_EQ(jpeg.properties().value(QStringLiteral("{TIFF}")).toMap().value("Make").toString(), "Canon");

    // Other makers, and models whose shot information has no temperature, give none.
    spec.make = "NIKON CORPORATION";
    // The spec still carries canonTemperature 23 here and in the model check below. Only the make
    // or the model differs from the passing case, so that alone must suppress the value.
    EXPECT_FALSE(canonTemperature(Image(jpegWithExif(tiffExif(spec)), ".jpg", ImageOptions{})));
    spec.make = "Canon";
    spec.model = "Canon EOS-1D";
    EXPECT_FALSE(canonTemperature(Image(jpegWithExif(tiffExif(spec)), ".jpg", ImageOptions{})));
    // A maker note pointing outside the file is ignored, the picture kept.
    spec.model = "Canon EOS 600D";
    QByteArray broken = jpegWithExif(tiffExif(spec));
    // The four bytes are the little-endian tag 0x927C (MakerNote) and type 7. Replacing four bytes
    // with six puts FF FF into the low half of the entry's count and moves everything behind it on
    // by two bytes.
    broken.replace(QByteArray("\x7c\x92\x07\x00", 4), QByteArray("\x7c\x92\x07\x00\xff\xff", 4));
    EXPECT_EQ(Image(broken, ".jpg", ImageOptions{}).width(), 16);
    // Own formats have no properties.
    EXPECT_TRUE(Image(raw("RAW1", 1, 1, "x"), ".raw", ImageOptions{}).properties().isEmpty());
}

TEST(Formats, CameraRawFromMemoryWithTemperature)
{
    ExifSpec spec;
    spec.dng = true;
    spec.canonTemperature = 31;
    // Fills the sensor mosaic row by row with a repeating 2 x 2 block: 4000 and 5000 on even rows,
    // 5000 and 6000 on odd ones.
    for (int y = 0; y < spec.height; ++y)
        for (int x = 0; x < spec.width; ++x)
            spec.cfa.push_back(uint16_t(4000 + 1000 * ((x % 2) + (y % 2))));
    // The upper-case extension must be accepted too, and format() reports ".dng" for both
    // spellings.
    for (const char *format : {".dng", ".DNG"}) {
        Image image(tiffExif(spec), QString::fromLatin1(format), ImageOptions{});
        ASSERT_GT(image.width(), 0) << format << " " << image.decodeError().toStdString();
        EXPECT_EQ(image.format(), ".dng");
        // 48 bits are three 16-bit channels: the one-value-per-site mosaic has become a colour
        // picture.
        EXPECT_EQ(image.bitsPerPixel(), 48);
        EXPECT_EQ(canonTemperature(image), 31.0);
    }
}

TEST(Formats, QtPluginReadsOwnFormats)
{
    // Qt looks for image plugins in the imageformats folder below each library path, so the path
    // has to be added before the first reader is used.
    QCoreApplication::addLibraryPath(QStringLiteral(VELNOR_BUILD_DIR "/lib/velnor-y2"));
    FitsImage fitsSpec;
    fitsSpec.bitpix = 8;
    struct Case
    {
        const char *name;
        QByteArray bytes;
        QImage::Format format;
        QRgb firstPixel;
    } cases[] = {
            {"fits", fits(fitsSpec), QImage::Format_Grayscale8, qRgb(0, 0, 0)},
            {"raw", raw("RAW3", 2, 1, QByteArray("\x0a\x14\x1e\x00\x00\x00", 6)), QImage::Format_RGB888,
             qRgb(10, 20, 30)},
            {"xisf", xisf("geometry=\"2:1:1\" sampleFormat=\"UInt16\"", u16le({65535, 0})), QImage::Format_Grayscale16,
             qRgb(255, 255, 255)},
    };
    for (const Case &c : cases) {
        QBuffer buffer;
        buffer.setData(c.bytes);
        buffer.open(QIODevice::ReadOnly);
        // No format name is passed, so the reader must recognise each file from its content. The
        // buffer has to be open for reading by then and must outlive the reader.
        QImageReader reader(&buffer);
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << c.name << ": " << reader.errorString().toStdString();
        EXPECT_EQ(image.format(), c.format) << c.name;
        // pixel() answers in 8 bits per channel whatever the image's depth, so the 16-bit sample
        // 65535 is expected as 255.
        EXPECT_EQ(image.pixel(0, 0), c.firstPixel) << c.name;
    }
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("fits"));
}

} // namespace

// INDI cameras' BLOBs turned into our frames: raw stream and native pixels wrapped into the bus
// RAW format (right and wrong lengths), decoded by the image core to the same pixels; zlib
// frames inflated or refused; formats passed on, renamed or refused; FrameCheck on a real
// tile-compressed frame.
//
// The files in indi-frames/ are real frames of Debian 12's indi_simulator_ccd (INDI 1.9.9),
// taken once by indi-frames/capture.py: indiserver on a loopback port inside a private network
// namespace, "SIM_XRES" x "SIM_YRES" and "CCD_FRAME" 160 x 120, 0.1 s exposures.
//   simulator.stream          one raw stream frame, 8-bit, "CCD_STREAM_FRAME" 160 x 120 (taken
//                             before the sensor was made smaller: the simulator ends when it
//                             streams below its settings' minimum of 512)
//   simulator.fits            an exposure as FITS, 160 x 120, 16-bit
//   simulator.fits.fz         the same with "CCD_COMPRESSION" on: an empty primary unit, the image
//                             Rice-compressed in a binary table; zeros after the last unit (the
//                             driver sends its buffer's length)
//   simulator-binned.bin.z    "FORMAT_NATIVE", binned 2 x 2, "CCD_COMPRESSION" on: a zlib stream
//                             of the driver's whole 1280 x 1024 16-bit frame buffer (the 80 x 60
//                             binned pixels first, zeros after them), then zeros to 1 MiB
#include "image/Image.h"
#include "modules/agents/analysis/FrameCheck.h"
#include "modules/agents/roles/indi/IndiFrames.h"

#include <gtest/gtest.h>

#include <QFile>

#include <random>
#include <zlib.h>

using velnor::agents::checkFrame;
using velnor::agents::IndiFrame;
using velnor::agents::IndiFrameSource;
namespace IndiFrames = velnor::agents::IndiFrames;

namespace {

const QString dataFolder = QStringLiteral(VELNOR_SOURCE_DIR "/tests/modules/agents/roles/indi-frames/");

QByteArray readData(const QString &name)
{
    QFile file(dataFolder + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QByteArray seededBytes(qint64 size, unsigned seed)
{
    std::mt19937 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(random() & 0xFF);
    return bytes;
}

QByteArray zlibCompress(const QByteArray &bytes)
{
    uLongf size = compressBound(uLong(bytes.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    const int status = compress2(reinterpret_cast<Bytef *>(out.data()), &size,
                                 reinterpret_cast<const Bytef *>(bytes.constData()), uLong(bytes.size()), 9);
    EXPECT_EQ(status, Z_OK);
    out.truncate(qsizetype(size));
    return out;
}

// zlib's one-call inflation into a buffer of the known size: the test's own, not the code's.
QByteArray zlibUncompress(const QByteArray &bytes, qint64 size)
{
    QByteArray out(size, Qt::Uninitialized);
    uLongf outSize = uLongf(size);
    uLong inSize = uLong(bytes.size());
    const int status = uncompress2(reinterpret_cast<Bytef *>(out.data()), &outSize,
                                   reinterpret_cast<const Bytef *>(bytes.constData()), &inSize);
    EXPECT_EQ(status, Z_OK);
    out.truncate(qsizetype(outSize));
    return out;
}

QByteArray pixelsOf(const Image &image)
{
    const auto rep = image.originalImageRep();
    if (!rep)
        return {};
    return QByteArray(reinterpret_cast<const char *>(rep->bitmapData()), qsizetype(rep->byteCount()));
}

IndiFrameSource camera()
{
    IndiFrameSource source;
    source.device = QStringLiteral("CCD Simulator");
    source.frameWidth = 160;
    source.frameHeight = 120;
    source.bitsPerPixel = 16;
    source.streamWidth = 160;
    source.streamHeight = 120;
    return source;
}

// --- raw stream and native pixels: the length against the geometry ---

struct LengthCase
{
    const char *name;
    const char *format;
    std::function<void(IndiFrameSource &)> geometry;
    qint64 bytes;
    // Success: the RAW signature and size; failure: texts the reason names.
    const char *signature;
    int width, height;
    std::vector<const char *> reasonHas;
};

class IndiFrameLength : public ::testing::TestWithParam<LengthCase>
{
};

TEST_P(IndiFrameLength, WrapsRightLengthsAndNamesTheNumbersOfWrongOnes)
{
    const LengthCase &c = GetParam();
    IndiFrameSource source = camera();
    if (c.geometry)
        c.geometry(source);
    const QByteArray input = seededBytes(c.bytes, 7);
    const IndiFrame frame = IndiFrames::fromIndi(input, QString::fromLatin1(c.format), source);
    if (!c.signature) {
        EXPECT_FALSE(frame);
        EXPECT_TRUE(frame.bytes.isEmpty());
        for (const char *text : c.reasonHas)
            EXPECT_TRUE(frame.error.contains(QString::fromLatin1(text))) << frame.error.toStdString() << " / " << text;
        EXPECT_TRUE(frame.error.contains(QStringLiteral("CCD Simulator"))) << frame.error.toStdString();
        return;
    }
    ASSERT_TRUE(frame) << frame.error.toStdString();
    EXPECT_EQ(frame.format, ".raw");
    EXPECT_EQ(frame.bytes.left(4), QByteArray(c.signature));
    EXPECT_TRUE(checkFrame(frame.bytes, frame.format)) << checkFrame(frame.bytes, frame.format).reason.toStdString();

    // The image core reads it as it reads our cameras' frames: the same pixels, in order.
    Image image(frame.bytes, frame.format);
    ASSERT_EQ(image.width(), c.width) << image.decodeError().toStdString();
    ASSERT_EQ(image.height(), c.height);
    const int bytesPerPixel = c.signature[3] - '0';
    EXPECT_EQ(image.bitsPerPixel(), 8 * bytesPerPixel);
    EXPECT_EQ(pixelsOf(image), input.left(qint64(c.width) * c.height * bytesPerPixel));
    const auto rows = *image.metadata();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const QStringList &row) {
        return row == QStringList{QStringLiteral("INSTRUME"), QStringLiteral("CCD Simulator")};
    }));
}

const auto binned2 = [](IndiFrameSource &s) {
    s.binX = s.binY = 2;
};

INSTANTIATE_TEST_SUITE_P(
        IndiFrames, IndiFrameLength,
        ::testing::Values(
                // ".stream": bytes per pixel from the length.
                LengthCase{"stream_8bit", ".stream", {}, 160 * 120, "RAW1", 160, 120, {}},
                LengthCase{"stream_16bit", ".stream", {}, 160 * 120 * 2, "RAW2", 160, 120, {}},
                LengthCase{"stream_rgb", ".stream", {}, 160 * 120 * 3, "RAW3", 160, 120, {}},
                LengthCase{"stream_already_binned",
                           ".stream",
                           [](IndiFrameSource &s) {
                               s.binX = s.binY = 2; // CCD_STREAM_FRAME is binned already
                               s.streamWidth = 80;
                               s.streamHeight = 60;
                           },
                           80 * 60 * 2,
                           "RAW2",
                           80,
                           60,
                           {}},
                LengthCase{
                        "stream_one_byte_over", ".stream", {}, 160 * 120 + 1, nullptr, 0, 0, {"19,201", "160 x 120"}},
                LengthCase{"stream_one_byte_short", ".stream", {}, 160 * 120 - 1, nullptr, 0, 0, {"19,199", "19,200"}},
                LengthCase{"stream_four_bytes", ".stream", {}, 160 * 120 * 4, nullptr, 0, 0, {"76,800", "57,600"}},
                LengthCase{"stream_empty", ".stream", {}, 0, nullptr, 0, 0, {"holds 0 bytes"}},
                LengthCase{"stream_without_size",
                           ".stream",
                           [](IndiFrameSource &s) { s.streamWidth = 0; },
                           19200,
                           nullptr,
                           0,
                           0,
                           {"CCD_STREAM_FRAME 0 x 120"}},
                // ".bin": size from the frame and binning, depth from the bits per pixel.
                LengthCase{"bin_16bit", ".bin", {}, 160 * 120 * 2, "RAW2", 160, 120, {}},
                LengthCase{"bin_16bit_binned", ".bin", binned2, 80 * 60 * 2, "RAW2", 80, 60, {}},
                LengthCase{"bin_8bit",
                           ".bin",
                           [](IndiFrameSource &s) { s.bitsPerPixel = 8; },
                           160 * 120,
                           "RAW1",
                           160,
                           120,
                           {}},
                LengthCase{"bin_12bit_in_16",
                           ".bin",
                           [](IndiFrameSource &s) { s.bitsPerPixel = 12; },
                           160 * 120 * 2,
                           "RAW2",
                           160,
                           120,
                           {}},
                LengthCase{"bin_odd_frame_binned",
                           ".bin",
                           [](IndiFrameSource &s) {
                               s.frameWidth = 161; // INDI divides: 80 columns
                               s.binX = s.binY = 2;
                           },
                           80 * 60 * 2,
                           "RAW2",
                           80,
                           60,
                           {}},
                // INDI's base camera sends its whole sensor-sized buffer, the pixels first.
                LengthCase{"bin_whole_driver_buffer", ".bin", binned2, 1280 * 1024 * 2, "RAW2", 80, 60, {}},
                LengthCase{"bin_short",
                           ".bin",
                           binned2,
                           80 * 60 * 2 - 1,
                           nullptr,
                           0,
                           0,
                           {"9,599", "9,600", "80 x 60", "binning 2 x 2", "16 bits"}},
                LengthCase{
                        "bin_8bit_of_16bit_length_short", ".bin", {}, 160 * 120, nullptr, 0, 0, {"19,200", "38,400"}},
                LengthCase{"bin_32bit",
                           ".bin",
                           [](IndiFrameSource &s) { s.bitsPerPixel = 32; },
                           160 * 120 * 4,
                           nullptr,
                           0,
                           0,
                           {"32 bits"}},
                LengthCase{"bin_without_frame",
                           ".bin",
                           [](IndiFrameSource &s) { s.frameWidth = s.frameHeight = 0; },
                           100,
                           nullptr,
                           0,
                           0,
                           {"CCD_FRAME 0 x 0"}},
                LengthCase{"bin_binning_beyond_frame",
                           ".bin",
                           [](IndiFrameSource &s) {
                               s.frameWidth = 1;
                               s.binX = 2;
                           },
                           100,
                           nullptr,
                           0,
                           0,
                           {"binning 2 x 1"}}),
        [](const auto &info) { return std::string(info.param.name); });

// --- real simulator frames ---

TEST(IndiFrames, SimulatorStreamFrameWrapsToItsPixels)
{
    const QByteArray stream = readData(QStringLiteral("simulator.stream"));
    ASSERT_EQ(stream.size(), 160 * 120);
    const IndiFrame frame = IndiFrames::fromIndi(stream, QStringLiteral(".stream"), camera());
    ASSERT_TRUE(frame) << frame.error.toStdString();
    Image image(frame.bytes, frame.format);
    ASSERT_EQ(image.width(), 160) << image.decodeError().toStdString();
    EXPECT_EQ(image.height(), 120);
    EXPECT_EQ(image.bitsPerPixel(), 8);
    EXPECT_EQ(pixelsOf(image), stream);
}

// The native frame arrives compressed (".bin.z"): inflated, then wrapped from the leading bytes
// of the driver's buffer.
TEST(IndiFrames, SimulatorCompressedNativeFrameInflatesAndWraps)
{
    const QByteArray sent = readData(QStringLiteral("simulator-binned.bin.z"));
    ASSERT_FALSE(sent.isEmpty());
    IndiFrameSource source = camera();
    source.binX = source.binY = 2;
    const IndiFrame frame = IndiFrames::fromIndi(sent, QStringLiteral(".bin.z"), source);
    ASSERT_TRUE(frame) << frame.error.toStdString();
    EXPECT_EQ(frame.format, ".raw");
    const QByteArray buffer = zlibUncompress(sent, 1280 * 1024 * 2);
    ASSERT_EQ(buffer.size(), 1280 * 1024 * 2);
    Image image(frame.bytes, frame.format);
    ASSERT_EQ(image.width(), 80) << image.decodeError().toStdString();
    ASSERT_EQ(image.height(), 60);
    EXPECT_EQ(pixelsOf(image), buffer.left(80 * 60 * 2));
    EXPECT_GT(image.max(), 0); // noise, not the zeros after the pixels
}

// A ".fits.z" as older drivers send it: zlib's compress2 of a real frame, once as it is and once
// followed by zeros to the driver's buffer length.
TEST(IndiFrames, ZlibFitsInflatesToTheSamePixels)
{
    const QByteArray fits = readData(QStringLiteral("simulator.fits"));
    ASSERT_FALSE(fits.isEmpty());
    const Image original(fits, QStringLiteral(".fits"));
    ASSERT_EQ(original.width(), 160) << original.decodeError().toStdString();
    const QByteArray compressed = zlibCompress(fits);
    ASSERT_LT(compressed.size(), fits.size());
    for (const QByteArray &sent : {compressed, compressed + QByteArray(fits.size(), '\0')}) {
        for (const QString &format : {QStringLiteral(".fits.z"), QStringLiteral(".z")}) {
            const IndiFrame frame = IndiFrames::fromIndi(sent, format, camera());
            ASSERT_TRUE(frame) << frame.error.toStdString();
            EXPECT_EQ(frame.format, ".fits");
            EXPECT_EQ(frame.bytes, fits);
            const Image image(frame.bytes, frame.format);
            EXPECT_EQ(image.width(), 160);
            EXPECT_EQ(image.height(), 120);
            EXPECT_EQ(pixelsOf(image), pixelsOf(original));
        }
    }
}

TEST(IndiFrames, DamagedCompressedFramesFail)
{
    const QByteArray fits = readData(QStringLiteral("simulator.fits"));
    const QByteArray compressed = zlibCompress(fits);
    QByteArray flipped = compressed;
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x55);
    QByteArray badChecksum = compressed;
    badChecksum[badChecksum.size() - 1] = char(badChecksum[badChecksum.size() - 1] ^ 0x01);
    const std::pair<const char *, QByteArray> cases[] = {
            {"cut in half", compressed.left(compressed.size() / 2)},
            {"header only", compressed.left(2)},
            {"a byte changed", flipped},
            {"checksum changed", badChecksum},
            {"plain FITS called compressed", fits},
            {"empty", QByteArray()},
    };
    for (const auto &[name, bytes] : cases) {
        const IndiFrame frame = IndiFrames::fromIndi(bytes, QStringLiteral(".fits.z"), camera());
        EXPECT_FALSE(frame) << name;
        EXPECT_EQ(frame.error, "corrupt compressed frame") << name;
    }
    // Beyond the inflation cap: refused as too large, never inflated into all of memory.
    IndiFrameSource small = camera();
    small.maxInflatedBytes = 10000;
    const IndiFrame big = IndiFrames::fromIndi(compressed, QStringLiteral(".fits.z"), small);
    EXPECT_FALSE(big);
    EXPECT_TRUE(big.error.contains(QStringLiteral("too large"))) << big.error.toStdString();
}

// --- formats passed on, renamed or refused ---

TEST(IndiFrames, FormatsPassOnOrAreRefusedWithTheirText)
{
    const QByteArray bytes = seededBytes(64, 3);
    const std::pair<const char *, const char *> passed[] = {
            {".fits", ".fits"}, {".xisf", ".xisf"},       {".fits.fz", ".fits.fz"},
            {".FITS", ".fits"}, {".stream_jpg", ".jpeg"}, {".cr2", ".cr2"},
            {".NEF", ".nef"},   {".arw", ".arw"},         {"fits", ".fits"}, // without the dot some drivers leave off
    };
    for (const auto &[indi, ours] : passed) {
        const IndiFrame frame = IndiFrames::fromIndi(bytes, QString::fromLatin1(indi), camera());
        ASSERT_TRUE(frame) << indi << ": " << frame.error.toStdString();
        EXPECT_EQ(frame.format, ours) << indi;
        EXPECT_EQ(frame.bytes, bytes) << indi;
    }
    for (const char *indi : {".png", ".jpg", ".tiff", ".raw", ".ser", ".fits.gz", ".z.z", ".fz", ""}) {
        const IndiFrame frame = IndiFrames::fromIndi(bytes, QString::fromLatin1(indi), camera());
        EXPECT_FALSE(frame) << indi;
        EXPECT_EQ(frame.error,
                  QStringLiteral("unsupported frame format %1 from CCD Simulator").arg(QLatin1String(indi)))
                << indi;
        EXPECT_TRUE(frame.bytes.isEmpty()) << indi;
    }
}

// --- FrameCheck on the simulator's tile-compressed frame ---

TEST(IndiFrames, FrameCheckWalksTheSimulatorsCompressedFrame)
{
    const QByteArray fz = readData(QStringLiteral("simulator.fits.fz"));
    ASSERT_FALSE(fz.isEmpty());
    const IndiFrame frame = IndiFrames::fromIndi(fz, QStringLiteral(".fits.fz"), camera());
    ASSERT_TRUE(frame);
    const auto whole = checkFrame(frame.bytes, frame.format);
    EXPECT_TRUE(whole) << whole.reason.toStdString();
    EXPECT_EQ(whole.kind, "FITS");

    // The binary table's data: NAXIS1 x NAXIS2 + PCOUNT bytes after two header units (the empty
    // primary one and the table's), as the file's own cards say.
    const auto card = [&](qsizetype from, const char *key) {
        const qsizetype at = fz.indexOf(QByteArray(key).leftJustified(8, ' ') + "=", from);
        return at < 0 ? -1 : fz.mid(at + 10, 20).trimmed().toLongLong();
    };
    const qsizetype table = fz.indexOf("XTENSION= 'BINTABLE'");
    ASSERT_EQ(table % 2880, 0);
    const qint64 dataBytes = card(table, "NAXIS1") * card(table, "NAXIS2") + card(table, "PCOUNT");
    ASSERT_GT(dataBytes, 0);
    qsizetype end = fz.indexOf(QByteArray("END").leftJustified(80, ' '), table);
    ASSERT_GT(end, 0);
    const qint64 dataStart = (end / 2880 + 1) * 2880;
    // Cut one byte into the data's end: truncated, with the unit's size rounded to its blocks.
    const QByteArray cut = fz.left(dataStart + dataBytes - 1);
    const auto truncated = checkFrame(cut, QStringLiteral(".fits.fz"));
    EXPECT_FALSE(truncated);
    EXPECT_TRUE(truncated.reason.startsWith(QStringLiteral("truncated FITS"))) << truncated.reason.toStdString();
    EXPECT_TRUE(truncated.reason.contains(velnor::agents::groupedNumber((dataStart + dataBytes + 2879) / 2880 * 2880)))
            << truncated.reason.toStdString();
    // Whole data, padding cut: the last unit may end without it.
    EXPECT_TRUE(checkFrame(fz.left(dataStart + dataBytes), QStringLiteral(".fits.fz")));

    // The image core finds the image in the table: the simulator's 160 x 120, 16-bit.
    const Image image(frame.bytes, frame.format);
    ASSERT_EQ(image.width(), 160) << image.decodeError().toStdString();
    EXPECT_EQ(image.height(), 120);
    EXPECT_EQ(image.bitsPerPixel(), 16);
    EXPECT_EQ(image.index(), 2);
}

} // namespace

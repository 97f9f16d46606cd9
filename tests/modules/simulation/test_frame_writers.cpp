// Every frame format decodes to the pixels that were rendered: FITS through CFITSIO, TIFF and
// JPEG through Qt's readers, XISF, RAW and SER by their published layouts, and FITS, XISF, RAW
// and TIFF through the application's own image model too. This executable creates no
// QGuiApplication, as a driver module's host process may not have one.

#include "modules/drivers/simulation/FrameRenderer.h"
#include "modules/drivers/simulation/FrameWriters.h"
#include "modules/drivers/simulation/WorkerPool.h"
#include "tests/modules/simulation/MemoryFits.h"

#include "image/BitmapImageRep.h"
#include "image/Image.h"

#include <QImage>
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

using namespace velnor::sim;

namespace {

// Renders one 160 × 120 frame of the synthetic sky, 19200 pixels, for the tests to encode. Frame
// and sensor have the same size, so this is the whole sensor, not a subframe. The tests compare an
// encoded file with the very frame it was made from, so no expected pixel values are stored
// anywhere.
Frame renderedFrame(Cfa cfa = Cfa::None)
{
    // Static, so the threads and the star field are set up on the first call and shared by every
    // later one.
    static WorkerPool pool(2);
    static const SyntheticStarField field(3);
    RenderRequest r;
    r.sensor.width = r.width = 160;
    r.sensor.height = r.height = 120;
    r.sensor.cfa = cfa;
    r.stars = &field;
    r.raDeg = 210;
    r.decDeg = 54;
    r.focalLengthCm = 20;
    r.exposureSeconds = 5;
    r.gain = 100;
    r.offset = 30;
    return render(r, pool);
}

// One set of metadata for every format. The text expected in the tests is derived from these
// numbers, so a change here has to be followed there. 2.5 s, for example, is looked for as
// "2.500000" in the XISF and RAW tests.
FrameHeader header()
{
    FrameHeader h;
    h.instrument = "Camera Simulator";
    h.start =
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1709672829123)); // 2024-03-05T21:07:09.123
    h.exposureSeconds = 2.5;
    h.sensorTemperatureC = -9.75;
    h.binX = h.binY = 2;
    h.pixelWidthUm = h.pixelHeightUm = 7.52;
    h.frameType = "Light Frame";
    h.filter = "Ha";
    h.focalLengthMm = 500;
    h.apertureMm = 80;
    h.gain = 120;
    h.offset = 30;
    // The pattern is set even where the frame was rendered without a colour filter. It is then
    // only a label to be written and read back, but a reader that acts on it would debayer the
    // samples.
    h.bayerPattern = "RGGB";
    h.hasPointing = true;
    h.raDeg = 210.25;
    h.decDeg = -54.5;
    return h;
}

// The caller makes sure that four bytes exist from `at` on. The top byte is widened to unsigned
// before the shift, because a value of 128 or more shifted by 24 doesn't fit a signed int.
uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Puts each sample together from its two bytes, low byte first, so the result depends neither on
// the host's byte order nor on the alignment of `at`. The caller checks that 2 × count bytes are
// there.
std::vector<uint16_t> samplesLe(const std::vector<uint8_t> &b, size_t at, size_t count)
{
    std::vector<uint16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = uint16_t(b[at + 2 * i] | b[at + 2 * i + 1] << 8);
    return out;
}

// The samples as the application's image model decodes them.
std::vector<uint16_t> decodedByImageModel(const Encoded &encoded)
{
    ImageOptions options;
    // The header names a Bayer pattern, and debayering would replace the single 16-bit channel
    // that the tests compare.
    options.autoDebayer = false;
    const Image image(QByteArray(reinterpret_cast<const char *>(encoded.bytes.data()), int(encoded.bytes.size())),
                      QString::fromStdString(encoded.format), options);
    EXPECT_TRUE(image.decodeError().isEmpty()) << image.decodeError().toStdString();
    const auto rep = image.originalImageRep();
    // An empty result differs from any rendered frame, so the caller's comparison fails instead of
    // the copy below reading pixels of another depth.
    if (!rep || rep->bitsPerPixel() != 16)
        return {};
    std::vector<uint16_t> samples(size_t(rep->pixelsWide() * rep->pixelsHigh()));
    // Copies the bitmap as one block, which relies on rows that follow each other without padding
    // and on samples in the host's byte order.
    std::memcpy(samples.data(), rep->bitmapData(), samples.size() * 2);
    return samples;
}

} // namespace

TEST(FrameWriters, FitsDecodesThroughCfitsioWithItsHeaderSet)
{
    const Frame frame = renderedFrame();
    const Encoded fits = encodeFits(frame, header());
    ASSERT_TRUE(fits.ok()) << fits.error;
    // FITS files are made of 2880-byte blocks, so header and data must both be padded to a full
    // one.
    ASSERT_EQ(fits.bytes.size() % 2880, 0u);
    EXPECT_EQ(std::string(fits.bytes.begin(), fits.bytes.begin() + 6), "SIMPLE");

    simtest::MemoryFits read(fits.bytes);
    ASSERT_EQ(read.status, 0);
    // FITS has no unsigned 16-bit type: the samples are stored signed with BZERO 32768. CFITSIO
    // therefore reports 16 as the stored type and USHORT_IMG as the type after scaling.
    EXPECT_EQ(read.bitpix, 16);
    EXPECT_EQ(read.equivalent, USHORT_IMG);
    EXPECT_EQ(read.width, frame.width);
    EXPECT_EQ(read.height, frame.height);
    EXPECT_EQ(read.pixels, frame.pixels);
    EXPECT_EQ(decodedByImageModel(fits), frame.pixels);

    // Values in single quotes are string keywords, the others are numbers. The pointing appears in
    // sexagesimal form: 210.25° / 15 = 14.01667 h, which is 14 01 00.00, and -54.5° is -54 30
    // 00.00.
    const std::map<std::string, std::string> expected = {{"BZERO", "32768"},
                                                         {"DATE-OBS", "'2024-03-05T21:07:09.123'"},
                                                         {"EXPTIME", "2.5"},
                                                         {"CCD-TEMP", "-9.75"},
                                                         {"XBINNING", "2"},
                                                         {"YBINNING", "2"},
                                                         {"XPIXSZ", "7.52"},
                                                         {"YPIXSZ", "7.52"},
                                                         {"IMAGETYP", "'Light Frame'"},
                                                         {"FILTER", "'Ha'"},
                                                         {"FOCALLEN", "500."},
                                                         {"APTDIA", "80."},
                                                         {"GAIN", "120"},
                                                         {"OFFSET", "30"},
                                                         {"BAYERPAT", "'RGGB'"},
                                                         {"INSTRUME", "'Camera Simulator'"},
                                                         {"OBJCTRA", "'14 01 00.00'"},
                                                         {"OBJCTDEC", "'-54 30 00.00'"},
                                                         {"ROWORDER", "'TOP-DOWN'"}};
    for (const auto &[key, value] : expected) {
        char text[FLEN_VALUE] = {};
        // A fresh status for each key, as CFITSIO calls do nothing once the status they are given
        // is non-zero.
        int keyStatus = 0;
        if (value.front() == '\'') {
            // CFITSIO returns a string value without its quotes, so they are put back for the
            // comparison.
            fits_read_key(read.file, TSTRING, key.c_str(), text, nullptr, &keyStatus);
            EXPECT_EQ("'" + std::string(text) + "'", value) << key;
        } else {
            // Here the value comes as the raw header text. Both sides are parsed, so "500." and
            // "500" count as equal.
            fits_read_keyword(read.file, key.c_str(), text, nullptr, &keyStatus);
            EXPECT_DOUBLE_EQ(std::stod(text), std::stod(value)) << key;
        }
        EXPECT_EQ(keyStatus, 0) << key;
    }
    EXPECT_EQ(read.close(), 0);
}

TEST(FrameWriters, XisfHoldsTheSamplesInAnAttachment)
{
    const Frame frame = renderedFrame();
    const Encoded xisf = encodeXisf(frame, header());
    ASSERT_TRUE(xisf.ok());
    ASSERT_EQ(std::string(xisf.bytes.begin(), xisf.bytes.begin() + 8), "XISF0100");
    // The signature takes 8 bytes, the header length 4 and a reserved field 4, so the XML starts
    // at byte 16.
    const uint32_t headerLength = le32(xisf.bytes, 8);
    const std::string xml(xisf.bytes.begin() + 16, xisf.bytes.begin() + 16 + headerLength);
    EXPECT_NE(xml.find("sampleFormat=\"UInt16\""), std::string::npos);
    EXPECT_NE(xml.find("geometry=\"160:120:1\""), std::string::npos);
    EXPECT_NE(xml.find("<FITSKeyword name=\"EXPTIME\" value=\"2.500000\""), std::string::npos);
    EXPECT_NE(xml.find("<ColorFilterArray pattern=\"RGGB\""), std::string::npos);
    const size_t at = xml.find("location=\"attachment:");
    ASSERT_NE(at, std::string::npos);
    size_t position = 0, size = 0;
    ASSERT_EQ(std::sscanf(xml.c_str() + at, "location=\"attachment:%zu:%zu\"", &position, &size), 2);
    ASSERT_EQ(size, frame.pixels.size() * 2);
    // The attachment ends the file: nothing may follow the 38400 bytes of samples.
    ASSERT_EQ(position + size, xisf.bytes.size());
    EXPECT_EQ(samplesLe(xisf.bytes, position, frame.pixels.size()), frame.pixels);
    EXPECT_EQ(decodedByImageModel(xisf), frame.pixels);
}

TEST(FrameWriters, RawCarriesTagSizeSamplesAndKeyValueTail)
{
    const Frame frame = renderedFrame();
    const Encoded raw = encodeRaw(frame, header());
    ASSERT_EQ(std::string(raw.bytes.begin(), raw.bytes.begin() + 4), "RAW2");
    EXPECT_EQ(le32(raw.bytes, 4), 160u);
    EXPECT_EQ(le32(raw.bytes, 8), 120u);
    EXPECT_EQ(samplesLe(raw.bytes, 12, frame.pixels.size()), frame.pixels);
    EXPECT_EQ(decodedByImageModel(raw), frame.pixels);
    // The tail starts behind the 12-byte head and the samples, at 12 + 38400 = 38412.
    const std::string tail(raw.bytes.begin() + 12 + frame.pixels.size() * 2, raw.bytes.end());
    std::map<std::string, std::string> pairs;
    size_t start = 0;
    for (size_t end; (end = tail.find(';', start)) != std::string::npos; start = end + 1) {
        const std::string entry = tail.substr(start, end - start);
        pairs[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    }
    // Holds only if the last entry is closed by a semicolon too; an unfinished one would leave
    // `start` short of the end.
    EXPECT_EQ(start, tail.size());
    EXPECT_EQ(pairs["EXPTIME"], "2.500000");
    EXPECT_EQ(pairs["BAYERPAT"], "RGGB");
    EXPECT_EQ(pairs["DATE-OBS"], "2024-03-05T21:07:09.123");

    // 4 × 2 pixels of three bytes make 24, which lie at bytes 12 to 35 of the file.
    const std::vector<uint8_t> rgb(4 * 2 * 3, 7);
    const Encoded raw3 = encodeRawRgb(4, 2, rgb, header());
    ASSERT_TRUE(raw3.ok());
    EXPECT_EQ(std::string(raw3.bytes.begin(), raw3.bytes.begin() + 4), "RAW3");
    EXPECT_EQ(std::vector<uint8_t>(raw3.bytes.begin() + 12, raw3.bytes.begin() + 36), rgb);
    const Image colour(QByteArray(reinterpret_cast<const char *>(raw3.bytes.data()), int(raw3.bytes.size())), ".raw");
    ASSERT_TRUE(colour.originalImageRep());
    EXPECT_EQ(colour.originalImageRep()->bitsPerPixel(), 24);
    EXPECT_EQ(std::memcmp(colour.originalImageRep()->bitmapData(), rgb.data(), rgb.size()), 0);
    // 5 × 2 pixels would need 30 bytes and only 24 are given, so the encoder must refuse.
    EXPECT_FALSE(encodeRawRgb(5, 2, rgb, header()).ok());
}

TEST(FrameWriters, TiffKeepsTheSixteenBitSamples)
{
    const Frame frame = renderedFrame();
    const Encoded tiff = encodeTiff(frame, header());
    ASSERT_TRUE(tiff.ok()) << tiff.error;
    const QImage image = QImage::fromData(tiff.bytes.data(), int(tiff.bytes.size()), "TIFF");
    // This format shows that Qt kept 16 bits; a reduction to 8 would already fail here, before the
    // rows are compared.
    ASSERT_EQ(image.format(), QImage::Format_Grayscale16);
    ASSERT_EQ(image.width(), frame.width);
    // Compared row by row, since QImage may pad its scan lines while the frame's rows are
    // contiguous.
    for (int y = 0; y < frame.height; ++y)
        ASSERT_EQ(std::memcmp(image.constScanLine(y), frame.pixels.data() + size_t(y) * frame.width, frame.width * 2),
                  0);
    EXPECT_EQ(decodedByImageModel(tiff), frame.pixels);
}

TEST(FrameWriters, JpegFollowsBlackWhiteGammaAndTheMosaic)
{
    Frame flat;
    flat.width = 64;
    flat.height = 32;
    // 65535 is 257 × 255, so 257 × 100 is exactly level 100 on the 8-bit scale of the stretch.
    flat.pixels.assign(64 * 32, 257 * 100);
    FrameHeader mono = header();
    // Without a pattern the frame is encoded as grey; the red mosaic below uses the full header.
    mono.bayerPattern.clear();
    struct Case
    {
        Stretch stretch;
        int expected;
    };
    // Black, white, gamma, then the grey expected from level 100. (100 - 50) / 100 of 255 gives
    // 128; 100 / 200 with gamma 2 is the square root of 0.5, times 255 gives 180; level 100 with
    // black at 100 gives 0. The tolerance of 2 allows for JPEG's losses.
    const Case cases[] = {{{0, 255, 1.0}, 100}, {{50, 150, 1.0}, 128}, {{0, 200, 2.0}, 180}, {{100, 255, 1.0}, 0}};
    for (const Case &c : cases) {
        const Encoded jpeg = encodeJpeg(flat, mono, c.stretch, 95);
        ASSERT_TRUE(jpeg.ok()) << jpeg.error;
        const QImage image = QImage::fromData(jpeg.bytes.data(), int(jpeg.bytes.size()), "JPEG");
        ASSERT_EQ(image.size(), QSize(64, 32));
        EXPECT_NEAR(qGray(image.pixel(10, 10)), c.expected, 2);
    }
    // A mosaic whose red cells are bright becomes a red picture.
    Frame mosaic = flat;
    // In RGGB the red cells are those with even row and even column. They rise to 60000 / 257,
    // about 233, while green and blue stay at 100, hence the bounds of 200 and 130.
    for (int y = 0; y < 32; y += 2)
        for (int x = 0; x < 64; x += 2)
            mosaic.pixels[size_t(y) * 64 + x] = 60000;
    const Encoded colour = encodeJpeg(mosaic, header(), {0, 255, 1.0}, 95);
    const QImage image = QImage::fromData(colour.bytes.data(), int(colour.bytes.size()), "JPEG");
    EXPECT_GT(qRed(image.pixel(9, 9)), 200);
    EXPECT_LT(qBlue(image.pixel(9, 9)), 130);
}

TEST(FrameWriters, SerRecordsEqualFramesWithTimes)
{
    const Frame frame = renderedFrame(Cfa::RGGB);
    Frame later = frame; // each frame is kept in its place
    // Inverted, so that a swapped or repeated frame can't pass for the right one.
    for (uint16_t &pixel : later.pixels)
        pixel = uint16_t(65535 - pixel);
    SerRecorder recorder("Camera Simulator", "RGGB", 1 << 20);
    const auto t0 = header().start;
    EXPECT_TRUE(recorder.add(frame, t0));
    EXPECT_TRUE(recorder.add(later, t0 + std::chrono::milliseconds(250)));
    // Only the width changes. The frame count of 2 and the file size checked below show that the
    // refused frame left nothing behind.
    Frame other = frame;
    other.width = 80;
    EXPECT_FALSE(recorder.add(other, t0)); // another size
    SerRecorder small("x", "", 100);
    EXPECT_FALSE(small.add(frame, t0)); // past the limit
    // Its only frame was refused, and a recording without frames is an error, not an empty file.
    EXPECT_FALSE(small.finish().ok());

    const Encoded ser = recorder.finish();
    ASSERT_TRUE(ser.ok());
    const auto &b = ser.bytes;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 14), "LUCAM-RECORDER");
    EXPECT_EQ(le32(b, 18), 8u);   // RGGB
    EXPECT_EQ(le32(b, 26), 160u); // width
    EXPECT_EQ(le32(b, 30), 120u);
    EXPECT_EQ(le32(b, 34), 16u);
    EXPECT_EQ(le32(b, 38), 2u); // frames
    const size_t frameBytes = frame.pixels.size() * 2;
    // A 178-byte header, the frames, then one 8-byte time per frame: 178 + 76800 + 16 = 76994
    // bytes.
    ASSERT_EQ(b.size(), 178 + 2 * frameBytes + 2 * 8);
    EXPECT_EQ(samplesLe(b, 178, frame.pixels.size()), frame.pixels);
    EXPECT_EQ(samplesLe(b, 178 + frameBytes, later.pixels.size()), later.pixels);
    int64_t second = 0;
    // Copied out with memcpy because the times start at byte 76978, which is not a multiple of 8.
    // Only their difference is checked, so the test doesn't depend on the epoch.
    std::memcpy(&second, b.data() + 178 + 2 * frameBytes + 8, 8);
    int64_t first = 0;
    std::memcpy(&first, b.data() + 178 + 2 * frameBytes, 8);
    EXPECT_EQ(second - first, 2500000); // 250 ms in 100 ns ticks
}

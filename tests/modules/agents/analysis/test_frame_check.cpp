// Structural frame checks: whole frames of every format pass; frames cut short or damaged fail
// with a reason. The frames are those the simulated cameras send (their encoders), and the image
// tests' fixtures for the variants the cameras do not make.
#include "modules/agents/analysis/FrameCheck.h"

#include "modules/drivers/simulation/FrameWriters.h"
#include "tests/image/Fixtures.h"
#include "tests/support/QStringPrinter.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <fitsio.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

using velnor::agents::checkFrame;
using velnor::agents::groupedNumber;

namespace frame_check_test {

// Builds the gradient frame that all sim* encoders share. Other numbers below rest on its size: 64
// x 48 samples of 2 bytes are 6,144 bytes, 6,156 with the 12 bytes before them in the RAW form,
// and raw_zero_size looks for the width 64 as the bytes 40 00 00 00. Change the size and those
// cases must change too.
velnor::sim::Frame simulatedFrame()
{
    velnor::sim::Frame frame;
    frame.width = 64;
    frame.height = 48;
    // Pixels are pushed row by row, x fastest. The largest value, at (63, 47), is 1000 + 2331 +
    // 4747 = 8078, so the cast to 16 bits does not wrap.
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            frame.pixels.push_back(uint16_t(1000 + 37 * x + 101 * y));
    return frame;
}

velnor::sim::FrameHeader simulatedHeader()
{
    velnor::sim::FrameHeader header;
    header.instrument = "Camera Simulator";
    header.exposureSeconds = 1;
    return header;
}

// Turns an encoder's result into the byte array the check takes. A failed encoding is recorded
// with EXPECT, as the ASSERT macros cannot be used in a function that returns a value. The bytes
// are copied, so the result outlives the temporary passed in.
QByteArray bytesOf(const velnor::sim::Encoded &encoded)
{
    EXPECT_TRUE(encoded.ok()) << encoded.error;
    return QByteArray(reinterpret_cast<const char *>(encoded.bytes.data()), qsizetype(encoded.bytes.size()));
}

QByteArray simFits()
{
    return bytesOf(velnor::sim::encodeFits(simulatedFrame(), simulatedHeader()));
}
QByteArray simXisf()
{
    return bytesOf(velnor::sim::encodeXisf(simulatedFrame(), simulatedHeader()));
}
QByteArray simRaw()
{
    return bytesOf(velnor::sim::encodeRaw(simulatedFrame(), simulatedHeader()));
}
QByteArray simTiff()
{
    return bytesOf(velnor::sim::encodeTiff(simulatedFrame(), simulatedHeader()));
}
QByteArray simJpeg()
{
    return bytesOf(velnor::sim::encodeJpeg(simulatedFrame(), simulatedHeader(), velnor::sim::Stretch{}, 90));
}

// 60 x 50 16-bit samples: one header block and 6,000 data bytes in three blocks, 11,520 bytes.
QByteArray plainFits()
{
    fixtures::FitsImage image;
    image.width = 60;
    image.height = 50;
    return fixtures::fits(image);
}

// A FITS file whose last unit is a binary table. A row is 16 characters and a 4-byte float, so 200
// rows are 4,000 bytes, padded to two blocks of 2,880. Cutting 2,000 bytes off the end therefore
// takes the 1,760 bytes of padding and 240 bytes of the rows, which is what fits_cut_in_extension
// needs.
QByteArray fitsWithTable()
{
    fixtures::FitsTable table;
    table.extname = QStringLiteral("STARS");
    table.columns = {QStringLiteral("NAME"), QStringLiteral("FLUX")};
    table.forms = {QStringLiteral("16A"), QStringLiteral("1E")};
    for (int i = 0; i < 200; ++i)
        table.rows.push_back({QStringLiteral("star %1").arg(i), QString::number(i * 1.5)});
    return fixtures::fits(fixtures::FitsImage{}, {table});
}

// A tile-compressed image, whose pixels FITS keeps in a binary table's variable-length data
// instead of a plain image array.
QByteArray riceFits()
{
    fixtures::FitsImage image;
    image.width = 64;
    image.height = 64;
    image.compression = RICE_1;
    // The values jump over 0 to 4095 from pixel to pixel, 3823 at (1, 0) and 2329 at (0, 1), so
    // Rice coding cannot shrink the data to next to nothing. The cut case takes 2,890 bytes off
    // the end: padding is at most 2,879 bytes, so compressed data is lost too.
    image.value = [](long x, long y, long) {
        return double((x * 7919 + y * 104729) % 4096);
    };
    return fixtures::fits(image);
}

// Wraps the bytes as a bare zlib stream, without the gzip header that fixtures::gzip gives.
QByteArray zlibOf(const QByteArray &bytes)
{
    // Goes in as the room available, the worst case for this input, and comes back from compress()
    // as the length written. The array is then cut to that length; otherwise zero bytes would
    // trail the stream.
    uLongf size = compressBound(uLong(bytes.size()));
    QByteArray out(qsizetype(size), '\0');
    compress(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(bytes.constData()),
             uLong(bytes.size()));
    out.truncate(qsizetype(size));
    return out;
}

// Qt writes this JPEG in several scans, each refining the whole picture, so half of the file can
// hold complete early scans and still be cut short.
QByteArray progressiveJpeg()
{
    QImage picture(96, 64, QImage::Format_RGB888);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixelColor(x, y, QColor((x * 5) % 256, (y * 9) % 256, (x * y) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    EXPECT_TRUE(writer.write(picture)) << writer.errorString().toStdString();
    return bytes;
}

// A small TIFF written by hand in either byte order, classic or BigTIFF: one directory with
// StripOffsets and StripByteCounts naming one strip of `stripBytes` bytes after it.
QByteArray handTiff(bool bigEndian, bool bigTiff, int stripBytes)
{
    QByteArray out;
    // Appends the low `width` bytes of v in the file's byte order: 42 in 2 bytes is 00 2A
    // big-endian and 2A 00 little-endian.
    auto put = [&](uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
            out.append(char((v >> shift) & 0xFF));
        }
    };
    const int offsetBytes = bigTiff ? 8 : 4;
    out.append(bigEndian ? "MM" : "II");
    put(bigTiff ? 43 : 42, 2);
    if (bigTiff) {
        // Only BigTIFF has these two fields: the size of its offsets, 8 bytes, and a constant 0.
        put(8, 2);
        put(0, 2);
    }
    const int headerBytes = bigTiff ? 16 : 8;
    put(uint64_t(headerBytes), offsetBytes); // the directory follows the header
    const int entries = 2;
    // Entry count, entries and next-directory offset. Classic: 2 + 2 x 12 + 4 = 30, so the strip
    // starts at 8 + 30 = 38 and 300 strip bytes end at 338. BigTIFF: 8 + 2 x 20 + 8 = 56, the
    // strip starts at 72 and ends at 372. The cut cases expect these two totals in their reasons.
    const int directoryBytes = (bigTiff ? 8 : 2) + entries * (bigTiff ? 20 : 12) + offsetBytes;
    const int stripAt = headerBytes + directoryBytes;
    put(entries, bigTiff ? 8 : 2);
    // TIFF wants a directory's entries in ascending tag order: StripOffsets (273) before
    // StripByteCounts (279).
    for (const auto &[tag, value] : {std::pair{273, stripAt}, std::pair{279, stripBytes}}) {
        put(uint64_t(tag), 2);
        put(4, 2); // LONG
        // One value. The count field is as wide as an offset in both forms, and so is the value
        // field after it, which holds the number itself as a single LONG fits there.
        put(1, offsetBytes);
        put(uint64_t(value), offsetBytes);
    }
    put(0, offsetBytes); // no next directory
    for (int i = 0; i < stripBytes; ++i)
        out.append(char(i));
    return out;
}

// Where the header of the first unit ends: the END card's block boundary.
qsizetype fitsHeaderBytes(const QByteArray &fits)
{
    // Cards are 80 bytes, and the first END found closes the primary header. The end of that card
    // is rounded up to a multiple of 2,880: an END card at 560 ends at 640 and gives 2,880, while
    // one ending exactly at 2,880 stays there.
    for (qsizetype card = 0; card + 80 <= fits.size(); card += 80)
        if (fits.mid(card, 8) == "END     ")
            return (card + 80 + 2879) / 2880 * 2880;
    ADD_FAILURE() << "no END card";
    return 0;
}

// The card `keyword` with its value field (columns 11-30) set to `value`, right-justified.
QByteArray withCard(QByteArray fits, const char *keyword, const char *value)
{
    // Padded to the full 8 characters, so that NAXIS does not match the NAXIS1 card.
    const QByteArray name = QByteArray(keyword).leftJustified(8, ' ');
    for (qsizetype card = 0; card + 80 <= fits.size(); card += 80)
        if (fits.mid(card, 8) == name) {
            // Offset 10 is column 11. Twenty characters replace twenty, so no later card or data
            // byte moves; a value longer than 20 characters would break that. Only the first
            // matching card changes, and the caller's array is untouched because `fits` is a copy.
            fits.replace(card + 10, 20, QByteArray(value).rightJustified(20, ' '));
            return fits;
        }
    ADD_FAILURE() << "no card " << keyword;
    return fits;
}

// A `keep` at or beyond the end returns the whole frame, so a cut case must ask for less than the
// frame's size.
QByteArray cut(const QByteArray &bytes, qsizetype keep)
{
    return bytes.left(keep);
}
QByteArray half(const QByteArray &bytes)
{
    return bytes.left(bytes.size() / 2);
}

// Overwrites in place from the first match. As many bytes are replaced as `to` has, not `from`, so
// the length stays the same: "attachment:x" over "attachment:" also takes the character after the
// colon, which damages the position given there.
QByteArray replaced(QByteArray bytes, const QByteArray &from, const QByteArray &to)
{
    const qsizetype at = bytes.indexOf(from);
    EXPECT_GE(at, 0) << from.toStdString();
    bytes.replace(at, to.size(), to);
    return bytes;
}

// One frame and the verdict expected of it. The bytes come from a function, so a frame is built
// inside its own test and a failure in building it is reported there.
struct Case
{
    std::string name;
    std::function<QByteArray()> bytes;
    // The extension given to checkFrame. It need not fit the bytes, and when empty the kind has to
    // come from the signature.
    QString format;
    // Compared in failing cases too. It is empty where the check names no format, as for an
    // extension it does not check or an empty frame.
    QString kind;
    const char *reason; // nullptr: whole; else what the reason must contain
};

std::vector<Case> cases()
{
    // Some cuts must still pass: plainFits kept to 2880 + 6000 = 8,880 bytes has all its data and
    // lacks only padding, and the RAW frame kept to 6,159 has all its pixels and 3 bytes of what
    // follows them. Reasons holding a size that depends on an encoder stop before that number.
    return {
            // Whole frames, as the cameras send them and in the variants other drivers send.
            {"fits", simFits, ".fits", "FITS", nullptr},
            {"xisf", simXisf, ".xisf", "XISF", nullptr},
            {"raw", simRaw, ".raw", "RAW", nullptr},
            {"jpeg", simJpeg, ".jpeg", "JPEG", nullptr},
            {"tiff", simTiff, ".tiff", "TIFF", nullptr},
            {"fits_with_table", fitsWithTable, ".fits", "FITS", nullptr},
            {"fits_tile_compressed", riceFits, ".fits.fz", "FITS", nullptr},
            {"fits_gzip", [] { return fixtures::gzip(simFits()); }, ".fits.gz", "gzip", nullptr},
            {"fits_zlib", [] { return zlibOf(simFits()); }, ".fits.z", "zlib", nullptr},
            {"jpeg_progressive", progressiveJpeg, ".jpg", "JPEG", nullptr},
            {"jpeg_exif", [] { return fixtures::jpegWithExif(fixtures::tiffExif({})); }, ".jpg", "JPEG", nullptr},
            {"jpeg_bytes_after_end", [] { return simJpeg() + QByteArray(100, '\0'); }, ".jpg", "JPEG", nullptr},
            {"dng_by_signature",
             [] {
                 // A DNG is built as a TIFF, so the kind expected is TIFF. The sensor samples must
                 // fill width x height, hence the assign from the fixture's own size.
                 fixtures::ExifSpec spec;
                 spec.dng = true;
                 spec.cfa.assign(size_t(spec.width * spec.height), 512);
                 return fixtures::tiffExif(spec);
             },
             ".dng", "TIFF", nullptr},
            {"tiff_big_endian", [] { return handTiff(true, false, 300); }, ".tif", "TIFF", nullptr},
            {"bigtiff", [] { return handTiff(false, true, 300); }, ".tif", "TIFF", nullptr},
            {"fits_without_last_padding", [] { return cut(plainFits(), 2880 + 6000); }, ".fits", "FITS", nullptr},
            {"raw_metadata_cut", [] { return cut(simRaw(), 12 + 64 * 48 * 2 + 3); }, ".raw", "RAW", nullptr},
            {"camera_raw_named_raw", [] { return QByteArray("\x49\x49\x55\x00 a camera's own raw", 21); }, ".raw", "",
             nullptr},
            {"other_format", [] { return QByteArray("anything"); }, ".cr3", "", nullptr},
            {"fits_found_by_signature", simFits, "", "FITS", nullptr},

            // Cut short.
            {"fits_cut_in_data", [] { return cut(plainFits(), 8000); }, ".fits", "FITS",
             "truncated FITS (expected 11,520 bytes, got 8,000)"},
            {"fits_cut_in_header", [] { return cut(simFits(), 1000); }, ".fits", "FITS",
             "truncated FITS (no END card in the 1,000 bytes of header received)"},
            {"fits_cut_in_extension", [] { return cut(fitsWithTable(), fitsWithTable().size() - 2000); }, ".fits",
             "FITS", "truncated FITS (expected at least 14,400 bytes, got 12,400)"},
            {"fits_tile_compressed_cut", [] { return cut(riceFits(), riceFits().size() - 2880 - 10); }, ".fits.fz",
             "FITS", "truncated FITS"},
            {"xisf_cut", [] { return half(simXisf()); }, ".xisf", "XISF", "truncated XISF (expected at least "},
            {"xisf_header_cut", [] { return cut(simXisf(), 100); }, ".xisf", "XISF", "truncated XISF"},
            {"raw_cut", [] { return half(simRaw()); }, ".raw", "RAW", "truncated RAW (expected 6,156 bytes, got "},
            {"jpeg_cut", [] { return half(simJpeg()); }, ".jpeg", "JPEG", "truncated JPEG"},
            {"jpeg_progressive_cut", [] { return half(progressiveJpeg()); }, ".jpg", "JPEG", "truncated JPEG"},
            {"jpeg_without_end", [] { return cut(simJpeg(), simJpeg().size() - 2); }, ".jpg", "JPEG", "truncated JPEG"},
            {"tiff_cut", [] { return half(simTiff()); }, ".tiff", "TIFF", "truncated TIFF"},
            {"tiff_big_endian_cut", [] { return cut(handTiff(true, false, 300), 200); }, ".tif", "TIFF",
             "truncated TIFF (expected at least 338 bytes, got 200)"},
            {"bigtiff_cut", [] { return cut(handTiff(false, true, 300), 200); }, ".tif", "TIFF",
             "truncated TIFF (expected at least 372 bytes, got 200)"},
            {"gzip_cut", [] { return half(fixtures::gzip(simFits())); }, ".fits.gz", "gzip", "truncated gzip"},
            {"gzip_header_only", [] { return cut(fixtures::gzip(simFits()), 12); }, ".fits.gz", "gzip",
             "truncated gzip"},
            {"fits_cut_found_by_signature", [] { return half(simFits()); }, "", "FITS", "truncated FITS"},

            // Damaged, or not what the format says.
            {"fits_damaged_bitpix", [] { return withCard(plainFits(), "BITPIX", "17"); }, ".fits", "FITS",
             "damaged FITS header (BITPIX 17)"},
            {"fits_damaged_size", [] { return withCard(plainFits(), "NAXIS1", "-60"); }, ".fits", "FITS",
             "damaged FITS header (NAXIS1 is not a size)"},
            {"fits_missing_axis", [] { return replaced(plainFits(), "NAXIS2  =", "NAXIS7  ="); }, ".fits", "FITS",
             "damaged FITS header (NAXIS2 missing)"},
            {"raw_zero_size", [] { return replaced(simRaw(), QByteArray("\x40\x00\x00\x00", 4), QByteArray(4, '\0')); },
             ".raw", "RAW", "damaged RAW header (size 0 x 48)"},
            {"xisf_damaged_attachment", [] { return replaced(simXisf(), "attachment:", "attachment:x"); }, ".xisf",
             "XISF", "damaged XISF header"},
            {"jpeg_named_fits", simJpeg, ".fits", "FITS", "not a FITS file"},
            {"fits_named_jpeg", simFits, ".jpg", "JPEG", "not a JPEG file"},
            {"fits_named_zlib", simFits, ".fits.z", "zlib", "not a zlib stream"},
            {"empty", [] { return QByteArray(); }, ".fits", "", "empty frame"},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace frame_check_test
using namespace frame_check_test;

class FrameCheck : public ::testing::TestWithParam<Case>
{
};

TEST_P(FrameCheck, WholeFramesPassAndCutOrDamagedOnesFailWithAReason)
{
    const Case &c = GetParam();
    const QByteArray bytes = c.bytes();
    const velnor::agents::FrameCheckResult result = checkFrame(bytes, c.format);
    EXPECT_EQ(result.kind, c.kind);
    if (!c.reason) {
        EXPECT_TRUE(result) << result.reason.toStdString();
    } else {
        EXPECT_FALSE(result);
        // Only a part of the reason has to match, so a case may give just its beginning.
        EXPECT_TRUE(result.reason.contains(QLatin1String(c.reason))) << result.reason.toStdString();
    }
}

// The case names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Agents, FrameCheck, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

// Whatever a frame was cut to, the check says so: every cut of every camera format fails.
TEST(FrameCheckCuts, EveryCutOfACameraFrameFails)
{
    struct Format
    {
        const char *format;
        QByteArray bytes;
        qsizetype whole; // bytes that must be there (a FITS file's padding may be missing)
    };
    const QByteArray fits = simFits(), raw = simRaw();
    // For FITS and RAW the part that must be there ends with the last pixel, before padding or
    // metadata; for the other three it is the whole file, down to the last byte.
    const std::vector<Format> formats = {
            {".fits", fits, fitsHeaderBytes(fits) + 64 * 48 * 2},
            {".xisf", simXisf(), simXisf().size()},
            {".raw", raw, 12 + 64 * 48 * 2},
            {".jpeg", simJpeg(), simJpeg().size()},
            {".tiff", simTiff(), simTiff().size()},
    };
    for (const Format &f : formats) {
        // The uncut frame has to pass first; otherwise a check that refuses everything would
        // satisfy the loop below.
        ASSERT_TRUE(checkFrame(f.bytes, QString::fromLatin1(f.format))) << f.format;
        int passed = 0;
        // Tries each length from an empty frame to one byte short of `whole`. The passes are
        // counted, so that a broken check gives one failure per format and not thousands.
        for (qsizetype keep = 0; keep < f.whole; ++keep)
            passed += checkFrame(f.bytes.left(keep), QString::fromLatin1(f.format)) ? 1 : 0;
        EXPECT_EQ(passed, 0) << f.format << ": cuts that passed";
    }
}

TEST(FrameCheckNumbers, GroupsThousands)
{
    // 999 and 1000 lie on either side of the first separator, and the minus sign stays in front of
    // the first group.
    EXPECT_EQ(groupedNumber(0), QStringLiteral("0"));
    EXPECT_EQ(groupedNumber(999), QStringLiteral("999"));
    EXPECT_EQ(groupedNumber(1000), QStringLiteral("1,000"));
    EXPECT_EQ(groupedNumber(8640000), QStringLiteral("8,640,000"));
    EXPECT_EQ(groupedNumber(-4320000), QStringLiteral("-4,320,000"));
}

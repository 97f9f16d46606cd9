// The decoding route: FITS, the bus RAW format, XISF, gzip, Qt's readers, and hostile input.
#include "tests/image/Fixtures.h"

#include "image/FITSImageRep.h"
#include "image/Gzip.h"
#include "image/Image.h"
#include "image/RawImageRep.h"
#include "image/Samples.h"
#include "image/XISFImageRep.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageWriter>
#include <QtEndian>

#include <cmath>

using namespace fixtures;

namespace {

// Reads one channel of one pixel straight from the decoded bitmap, as the tests' common probe.
// Samples are counted, not bytes: in an 8-wide RGB image, channel 2 of pixel (2, 1) is sample (1 *
// 8 + 2) * 3 + 2 = 32, and loadSample is given the sample's width in bytes beside that index. The
// representation is used without a check, so a test first has to assert that the image decoded, as
// by its width.
unsigned sampleAt(const Image &image, qint64 x, qint64 y, int channel = 0)
{
    const auto rep = image.originalImageRep();
    const int samples = rep->samplesPerPixel();
    const int bytes = rep->bitsPerSample() / 8;
    return loadSample(rep->bitmapData(), (y * image.width() + x) * samples + channel, bytes);
}

// --- FITS ---------------------------------------------------------------------------------

struct FitsCase
{
    // Free text for messages. It also becomes the test's name once the generator at the end of the
    // suite has replaced what GoogleTest does not accept, so two names must still differ after
    // that.
    const char *name;
    int bitpix;
    double bzero, bscale;
    // Whether the scaling cards are written at all. With false the file carries no scaling and the
    // decoder has to fall back on offset 0 and factor 1, so bzero and bscale keep those values in
    // such rows.
    bool scaling;
    // The sample as it lies in the file, before scaling. The third argument is the plane, which
    // stays 0 in this suite.
    std::function<double(long, long, long)> stored;
    int bitsPerPixel;
    // The same position after scaling, clipping or stretching to the bitmap's depth. It is worked
    // out here on its own and not by the decoder's code, so that both have to agree.
    std::function<unsigned(long, long)> expected; // sample of the bitmap
};

// Carries nothing but the parameter: each FitsCase becomes a test of its own, so a failing depth
// doesn't hide the others.
class FitsDepths : public ::testing::TestWithParam<FitsCase>
{
};

// Decodes one depth twice, as a plain file and wrapped in gzip, and expects the same image from
// both. The gzip round shows that the content is unpacked before its kind is settled, since the
// format passed in is the same for both.
TEST_P(FitsDepths, DecodesWithScaling)
{
    const FitsCase &c = GetParam();
    FitsImage spec;
    spec.bitpix = c.bitpix;
    spec.bzero = c.bzero;
    spec.bscale = c.bscale;
    spec.writeScaling = c.scaling;
    spec.value = c.stored;
    for (bool gz : {false, true}) {
        QByteArray bytes = fits(spec);
        if (gz)
            bytes = gzip(bytes);
        // The upper-case suffix is deliberate input: the format is expected back in lower case
        // below.
        Image image(bytes, QStringLiteral(".FITS"), ImageOptions{});
        // Fatal, unlike most checks here, because the sample loop further down would otherwise
        // read from a bitmap that isn't there. The decoder's own error is printed with it.
        ASSERT_EQ(image.width(), 8) << c.name << image.decodeError().toStdString();
        ASSERT_EQ(image.height(), 6);
        EXPECT_EQ(image.format(), ".fits");
        EXPECT_EQ(image.bitsPerPixel(), c.bitsPerPixel) << c.name;
        // Units are counted from 1, as CFITSIO does, so the primary unit is 1 and not 0.
        EXPECT_EQ(image.index(), 1);
        EXPECT_TRUE(image.properties().isEmpty());
        for (long y = 0; y < 6; ++y)
            for (long x = 0; x < 8; ++x)
                ASSERT_EQ(sampleAt(image, x, y), c.expected(x, y)) << c.name << " at " << x << "," << y;
        // FITS metadata opens with a row of column titles; code that walks the cards has to skip
        // row 0.
        EXPECT_EQ(image.metadata()->at(0), (QStringList{"key", "value", "comment"}));
    }
}

// Stored values x + 10 y (0..57) unless said otherwise.
INSTANTIATE_TEST_SUITE_P(
        Image, FitsDepths,
        ::testing::Values(FitsCase{"8", 8, 0, 1, false, [](long x, long y, long) { return x + 10 * y; }, 8,
                                   [](long x, long y) {
                                       // 8-bit samples without scaling pass through unchanged: the
                                       // last pixel (7, 5) holds 7 + 50 = 57 in the file and in
                                       // the bitmap. No stretch to the range of the data takes
                                       // place at this depth.
                                       return unsigned(x + 10 * y);
                                   }},
                          FitsCase{"8 scaled", 8, 100, 2, true, [](long x, long y, long) { return x + 10 * y; }, 8,
                                   [](long x, long y) {
                                       // Scaling is applied, but the bitmap stays 8 bits deep.
                                       // Pixel (7, 5) gives 100 + 2 * 57 = 214, the largest value
                                       // of this case, so the cap at 255 is not reached by these
                                       // samples.
                                       return std::min(255u, unsigned(100 + 2 * (x + 10 * y)));
                                   }},
                          FitsCase{"16 unsigned", 16, 32768, 1, true,
                                   [](long x, long y, long) { return 1000 * x - 20000 + y; }, 16,
                                   [](long x, long y) {
                                       // The usual FITS way to hold unsigned 16-bit data: signed
                                       // samples with an offset of 32768. Pixel (0, 0) is stored
                                       // as -20000 and shown as 12768, and (7, 5) as -12995 and
                                       // 19773.
                                       return unsigned(1000 * x - 20000 + y + 32768);
                                   }},
                          FitsCase{"16 signed clipped", 16, 0, 1, false,
                                   [](long x, long y, long) { return 100 * x - 300 + y; }, 16,
                                   [](long x, long y) {
                                       // Without the offset the samples are truly signed, and what
                                       // lies below 0 is clipped, not shifted or wrapped. At x = 2
                                       // the values run from -100 to -95 and all become 0; at x =
                                       // 3 they run from 0 to 5 and are kept.
                                       return unsigned(std::max<long>(0, 100 * x - 300 + y));
                                   }},
                          FitsCase{"16 scaled", 16, 10, 0.5, true, [](long x, long y, long) { return x + 10 * y; }, 16,
                                   [](long x, long y) {
                                       // Fractions are cut off, not rounded: pixel (1, 0) is 10 +
                                       // 0.5 * 1 = 10.5 and must come out as 10.
                                       return unsigned(10 + 0.5 * (x + 10 * y));
                                   }},
                          // Other depths: [min(v), max(0, v)] to 0..65535. Values -500..-100: range -500..0.
                          FitsCase{"32", 32, 0, 1, false, [](long x, long y, long) { return -500 + 8 * (x + 8 * y); },
                                   16,
                                   [](long x, long y) {
                                       // The upper end of the range is 0 although the largest
                                       // sample is -500 + 8 * 47 = -124, so the frame doesn't
                                       // reach white. One step is 500 / 65535, and pixel (7, 5)
                                       // lies 376 above the minimum: 376 / 500 * 65535 = 49282.3,
                                       // cut to 49282.
                                       return unsigned((8 * (x + 8 * y)) / (500.0 / 65535));
                                   }},
                          FitsCase{"-32", -32, 0, 1, false, [](long x, long y, long) { return x + 8 * y; }, 16,
                                   [](long x, long y) {
                                       // The samples run from 0 to 47, so one step is 47 / 65535
                                       // and the value 1 at pixel (1, 0) becomes 1394 (1394.4 cut
                                       // off).
                                       return unsigned((x + 8 * y) / (47.0 / 65535));
                                   }},
                          FitsCase{"-64 scaled", -64, 5, 2, true, [](long x, long y, long) { return x + 8 * y; }, 16,
                                   [](long x, long y) {
                                       // After scaling the samples run from 5 to 99. The minimum
                                       // is subtracted first, so the offset of 5 drops out and
                                       // only 2 * (x + 8 * y) over a range of 94 is left.
                                       return unsigned((2.0 * (x + 8 * y)) / (94.0 / 65535));
                                   }}),
        [](const auto &info) {
            // GoogleTest takes only letters, digits and underscores in a parameter's name, so "-64
            // scaled" becomes "_64_scaled".
            std::string n = info.param.name;
            for (char &ch : n)
                if (!isalnum(uchar(ch)))
                    ch = '_';
            return n;
        });

// Samples that are not finite must neither widen the range used for the stretch nor spoil the
// samples around them. A single infinity let into the range would make the step infinite and turn
// the frame black.
TEST(FitsImage, EqualFloatSamplesGiveZeroAndNaNIsHarmless)
{
    FitsImage spec;
    spec.bitpix = -32;
    spec.value = [](long x, long, long) {
        return x == 3 ? std::nan("") : (x == 4 ? -INFINITY : x == 5 ? INFINITY : double(x));
    };
    Image image(fits(spec), ".fits", ImageOptions{});
    ASSERT_EQ(image.width(), 8);
    // Range 0..7 (NaN and infinities left out): 7 -> 65535, NaN -> 0, infinities clipped.
    EXPECT_EQ(sampleAt(image, 7, 0), 65535u);
    // The step is 7 / 65535, so the value 1 gives 9362.1, cut to 9362. This pins the range to
    // 0..7; any other range would give another number here.
    EXPECT_EQ(sampleAt(image, 1, 0), 9362u);
    EXPECT_EQ(sampleAt(image, 3, 0), 0u);
    EXPECT_EQ(sampleAt(image, 4, 0), 0u);
    EXPECT_EQ(sampleAt(image, 5, 0), 65535u);

    // A flat frame has minimum and maximum alike, so a range of 0 that would otherwise be divided
    // by. The samples are 64-bit this time, which covers the other float depth.
    spec.value = [](long, long, long) {
        return 3.0;
    };
    spec.bitpix = -64;
    Image flat(fits(spec), ".fits", ImageOptions{});
    ASSERT_EQ(flat.width(), 8);
    EXPECT_EQ(sampleAt(flat, 5, 5), 0u); // all samples equal: step 0
}

// The third axis means colour only when it has three planes; a deeper cube is taken as a stack of
// frames and gives just its first one.
TEST(FitsImage, RgbCubeAndFirstPlaneOfOtherCubes)
{
    FitsImage spec;
    spec.bitpix = 8;
    spec.planes = 3;
    // The planes lie 50 apart, so a sample tells which plane it came from. The largest is 2 * 50 +
    // 7 + 5 = 112 and fits 8 bits.
    spec.value = [](long x, long y, long p) {
        return double(p * 50 + x + y);
    };
    Image rgb(fits(spec), ".fits", ImageOptions{});
    ASSERT_EQ(rgb.bitsPerPixel(), 24);
    // The file holds plane after plane, the bitmap holds the channels of a pixel side by side:
    // pixel (2, 1) collects 3, 53 and 103 from three places in the file.
    EXPECT_EQ(sampleAt(rgb, 2, 1, 0), 3u);
    EXPECT_EQ(sampleAt(rgb, 2, 1, 1), 53u);
    EXPECT_EQ(sampleAt(rgb, 2, 1, 2), 103u);
    EXPECT_TRUE(rgb.isColour());

    spec.planes = 10;
    spec.bitpix = 16;
    Image cube(fits(spec), ".fits", ImageOptions{});
    // One channel of 16 bits, not ten: the other nine planes are left out.
    EXPECT_EQ(cube.bitsPerPixel(), 16);
    EXPECT_EQ(sampleAt(cube, 2, 1), 3u);
}

// One file gives a tree of images: the unit with pixels is the image itself, and the other units
// hang from it as extensions in file order, each with its own metadata and, for tables, its cells.
TEST(FitsImage, ExtensionsTablesNamesAndBayer)
{
    FitsImage spec;
    // The name is padded with blanks to eight characters, as FITS strings often are; the padding
    // is expected to be gone from name().
    spec.stringCards = {{"BAYERPAT", "RGGB"}, {"EXTNAME", "SCI     "}};
    std::vector<FitsTable> tables = {
            {"STARS", {"NAME", "MAG"}, {{"Vega", "0.03"}, {"Deneb", "1.25"}}},
            {"EMPTY", {"A"}, {}},
    };
    Image image(fits(spec, tables), ".fits", ImageOptions{});
    ASSERT_EQ(image.width(), 8);
    EXPECT_EQ(image.name(), QStringLiteral("SCI"));
    EXPECT_TRUE(image.hasBayerpat());
    EXPECT_EQ(image.debayer(), BayerRGGB);
    ASSERT_EQ(image.extensions().size(), 2u);
    Image &stars = *image.extensions()[0];
    EXPECT_EQ(stars.name(), QStringLiteral("STARS"));
    EXPECT_EQ(stars.index(), 2);
    // A table has no pixels, so the calls that work on pixels have to answer with 0 or a null
    // image instead of reading a bitmap.
    EXPECT_EQ(stars.size(), 0);
    EXPECT_EQ(stars.autoWhitePoint(), 0);
    EXPECT_TRUE(stars.displayImage().isNull());
    ASSERT_TRUE(stars.tabledata());
    // Row 0 holds the column names and the cells follow as text. The table without rows, checked
    // below, still has that first row, so the list is not empty even then.
    EXPECT_EQ(*stars.tabledata(), (MetadataRows{{"NAME", "MAG"}, {"Vega", "0.03"}, {"Deneb", "1.25"}}));
    EXPECT_EQ(stars.metadata()->at(0), (QStringList{"key", "value", "comment"}));
    EXPECT_EQ(*image.extensions()[1]->tabledata(), (MetadataRows{{"A"}}));

    // With automatic debayering off, the pattern in the header isn't taken up at all:
    // hasBayerpat() is false too, though the card is still in the file.
    ImageOptions noAuto;
    noAuto.autoDebayer = false;
    Image plain(fits(spec), ".fits", noAuto);
    EXPECT_FALSE(plain.hasBayerpat());
    EXPECT_EQ(plain.debayer(), BayerNone);
}

// When the primary unit is empty the image is taken from the next unit. It keeps its place in the
// file as index 2, and the empty unit moves into the extensions as index 1 with no table data.
TEST(FitsImage, ImageInSecondUnitAndFilesWithoutImage)
{
    FitsImage spec;
    Image image(fits(spec, {}, true), ".fits", ImageOptions{});
    ASSERT_EQ(image.width(), 8);
    EXPECT_EQ(image.index(), 2);
    ASSERT_EQ(image.extensions().size(), 1u);
    EXPECT_EQ(image.extensions()[0]->index(), 1);
    EXPECT_FALSE(image.extensions()[0]->tabledata());

    // A primary unit of NAXIS 0 alone: nothing to show.
    FitsImage none;
    none.width = 0;
    // The first block is the whole primary header, which has no data behind it; cutting there
    // removes the unit with the image and leaves a well-formed file.
    QByteArray empty = fits(spec, {}, true).left(2880);
    Image nothing(empty, ".fits", ImageOptions{});
    EXPECT_EQ(nothing.size(), 0);
    EXPECT_FALSE(nothing.decodeError().isEmpty());
}

// --- FITS tables --------------------------------------------------------------------------

// The data of the first table unit: after the header block that holds XTENSION= 'BINTABLE'.
qsizetype tableDataStart(const QByteArray &file)
{
    // The search for the END card starts at this header, or it would find the primary unit's END.
    // The caller has to pass a file that holds such a unit. Compressed images are stored as binary
    // tables too, so the tile tests use this to reach their descriptors.
    const qsizetype header = file.indexOf("XTENSION= 'BINTABLE'");
    const qsizetype end = file.indexOf(QByteArray("END") + QByteArray(77, ' '), header);
    // Data starts at the next multiple of 2880 after the END card. With END at 5680, 5680 / 2880
    // is 1, giving 2 * 2880 = 5760; a card that ends exactly on a block's edge gives the right
    // start as well.
    return (end / 2880 + 1) * 2880;
}

// Cells are CFITSIO's text (fits_read_col_str, first element, null "*"), however wide the
// column's display or its strings; displays past any sound width, or with formats longer than
// CFITSIO's buffers, are written here from the numbers.
TEST(FitsTables, CellsAsTheyAreShown)
{
    const QString longString = QString(1000, u'q');
    const QString pad8 = QString(8, u' ');
    // 'F300.290' means 300 characters with 290 decimals: "1.5" and 289 zeros make 292, and the
    // eight blanks of pad8 fill up the rest.
    const QString f300 = QStringLiteral("1.5") + QString(289, u'0');
    const QString f300b = QStringLiteral("2.5") + QString(289, u'0');
    // Each case is a one-table file with its expected cells. Blanks are part of the expectation: a
    // "1J" column without TDISP is 11 wide, so 4 comes as ten blanks and the digit, and a null is
    // padded the same way. The exceptions are the two displays written from the numbers, where
    // 'I2000' gives a bare "7" and "*".
    struct Case
    {
        const char *name;
        FitsTable table;
        MetadataRows cells; // without the names row
    } cases[] = {
            {"display wider than the row", {"T", {"X"}, {{"1.5"}}, {"1D"}, {"TDISP1 = 'F300.290'"}}, {{pad8 + f300}}},
            {"complex with a wide display",
             {"T", {"Z"}, {{"1.5 2.5"}}, {"1M"}, {"TDISP1 = 'F300.290'"}},
             {{u'(' + pad8 + f300 + u',' + pad8 + f300b + u')'}}},
            {"variable-length string longer than the row",
             {"T", {"S", "N"}, {{longString, "4"}, {"ab", "5"}}, {"PA", "1J"}},
             {{longString, "          4"}, {"ab", "          5"}}},
            {"vector column, first element, and nulls",
             {"T", {"V", "E"}, {{"5 6 7", "1.25"}, {"-99 1 2", "2"}}, {"3J", "1E"}, {"TNULL1 = -99"}},
             {{"          5", "       1.25000"}, {"          *", "       2.00000"}}},
            {"strings, logicals and bits",
             {"T", {"S", "L", "B"}, {{"Vega", "T", "10110001"}}, {"20A", "1L", "8X"}},
             {{"Vega", "T", "10110001"}}},
            {"null padded to a display past any sound width",
             {"T", {"N"}, {{"7"}, {"-99"}}, {"1J"}, {"TDISP1 = 'I2000'", "TNULL1 = -99"}},
             {{"7"}, {"*"}}},
            {"display format longer than CFITSIO's buffers",
             {"T", {"X"}, {{"1.5"}}, {"1D"}, {"TDISP1 = 'F0000000000000000000000000000010.2'"}},
             {{"1.5"}}},
            {"ASCII table with a wide display",
             {"T", {"S", "N"}, {{"Vega", "1.25"}}, {"A8", "F8.2"}, {"TDISP2 = 'F300.290'"}, true},
             {{"Vega", "    1.25"}}},
    };
    FitsImage spec;
    // The image before the table only has to exist, so that the table arrives as an extension; it
    // is kept as small as possible.
    spec.bitpix = 8;
    spec.width = spec.height = 4;
    for (const Case &c : cases) {
        Image image(fits(spec, {c.table}), ".fits", ImageOptions{});
        ASSERT_EQ(image.width(), 4) << c.name;
        ASSERT_EQ(image.extensions().size(), 1u) << c.name;
        const Image &table = *image.extensions()[0];
        EXPECT_EQ(table.size(), 0) << c.name;
        EXPECT_EQ(table.metadata()->at(0), (QStringList{"key", "value", "comment"})) << c.name;
        ASSERT_TRUE(table.tabledata()) << c.name;
        // Starts as a single row of column names, which the decoder puts before the cells; the
        // case's own rows are appended to it.
        MetadataRows expected{c.table.columns};
        expected.append(c.cells);
        EXPECT_EQ(*table.tabledata(), expected) << c.name;
    }
}

// Three tables whose headers or descriptors ask for far more text than the file holds. In each one
// the rows read up to the limit are kept and the image in front stays usable.
TEST(FitsTables, HostileShapesEndTheTableWithinLimits)
{
    FitsImage spec;
    spec.bitpix = 8;
    spec.width = spec.height = 4;

    // A variable-length string whose descriptor claims more than CFITSIO can read: that cell
    // fails, and the table ends before it.
    QByteArray lyingString = fits(spec, {{"T", {"S"}, {{"abcd"}, {"efgh"}}, {"PA"}}});
    const qsizetype descriptor = tableDataStart(lyingString);
    // Proves that the bytes about to be changed really are the first string's length, 4, in
    // big-endian order. The explicit sizes are needed because the literals contain zero bytes, at
    // which a plain conversion would stop.
    ASSERT_EQ(lyingString.mid(descriptor, 4), QByteArray("\0\0\0\x04", 4));
    lyingString.replace(descriptor, 4, QByteArray("\0\1\0\0", 4)); // 65536 characters
    Image lying(lyingString, ".fits", ImageOptions{});
    ASSERT_EQ(lying.extensions().size(), 1u);
    // Only the names row is left. The second row, "efgh", is intact but is not shown, since
    // reading stops at the first cell that fails.
    EXPECT_EQ(*lying.extensions()[0]->tabledata(), (MetadataRows{{"S"}}));

    // No columns and a hundred billion rows: at most a million empty rows.
    QByteArray noColumns = fits(spec, {{"T", {}, {}}});
    ASSERT_TRUE(noColumns.contains("NAXIS2  =                    0"));
    // The new text is as long as the old one, so the cards stay 80 bytes wide and all that follows
    // keeps its place.
    noColumns.replace("NAXIS2  =                    0", "NAXIS2  =         100000000000");
    Image empty(noColumns, ".fits", ImageOptions{});
    ASSERT_EQ(empty.extensions().size(), 1u);
    // The names row and 1,000,000 empty ones. With no cells there is no text to count, so only a
    // limit on the rows can end this table.
    EXPECT_EQ(empty.extensions()[0]->tabledata()->size(), 1000001);

    // One byte a cell shown 399 characters wide: the texts stop at 32 Mi characters.
    FitsTable padded{"T", {"B"}, {}, {"1B"}, {"TDISP1 = 'I399'"}};
    // 90000 rows of 399 characters would be 35.9 million, above the limit of 33,554,432; with
    // fewer than 84097 rows the limit would not be met and the test would prove nothing.
    padded.rows.assign(90000, QStringList{"7"});
    Image wide(fits(spec, {padded}), ".fits", ImageOptions{});
    ASSERT_EQ(wide.extensions().size(), 1u);
    const MetadataRows &rows = *wide.extensions()[0]->tabledata();
    // 33,554,432 / 399 is 84096 whole rows, and the names row makes 84097. The row that would
    // cross the limit is left out whole, so the last one kept still has its full width.
    EXPECT_EQ(rows.size(), 1 + (qsizetype(32) << 20) / 399);
    EXPECT_EQ(rows.back(), QStringList{QString(398, u' ') + u'7'});
}

// CFITSIO reads whole 2880-byte blocks and takes a unit's data for present up to the end its
// header declares: a file cut short must still be read only within its own bytes.
TEST(FitsTables, FilesCutShortAreReadWithinTheirBytes)
{
    FitsImage spec;
    spec.bitpix = 8;
    spec.width = spec.height = 4;
    FitsTable numbers{"T", {"X"}, {}, {"1D"}};
    for (int i = 0; i < 1000; ++i)
        numbers.rows.push_back({QString::number(i + 0.5)});
    const QByteArray whole = fits(spec, {numbers}); // 8000 bytes of rows: three blocks
    const qsizetype rows = tableDataStart(whole);
    // 8000 bytes of rows need three blocks of 2880, 8640 bytes, with 640 bytes of fill at the end.
    // The cuts below are placed by these numbers, so the layout is checked first.
    ASSERT_EQ(whole.size(), rows + 3 * 2880);

    // Without the fill of the last block: every row is there.
    Image unfilled(whole.left(rows + 8000), ".fits", ImageOptions{});
    ASSERT_EQ(unfilled.extensions().size(), 1u);
    const MetadataRows &cells = *unfilled.extensions()[0]->tabledata();
    ASSERT_EQ(cells.size(), 1001);
    EXPECT_EQ(cells.back().value(0).trimmed(), QStringLiteral("999.500000000000"));

    // Cut inside its last block: the rows that are there.
    Image lastBlock(whole.left(rows + 7000), ".fits", ImageOptions{});
    ASSERT_EQ(lastBlock.extensions().size(), 1u);
    // 7000 / 8 gives 875 complete rows, and the names row comes on top.
    EXPECT_EQ(lastBlock.extensions()[0]->tabledata()->size(), 1 + 7000 / 8);

    // Cut in a block before the last: the table cannot be reached, the image before it can.
    for (qsizetype cut : {rows, rows + 100, rows + 2880 + 5}) {
        Image image(whole.left(cut), ".fits", ImageOptions{});
        EXPECT_EQ(image.width(), 4) << cut;
        EXPECT_TRUE(image.extensions().empty()) << cut;
    }

    // An image without the fill of its last block decodes whole.
    FitsImage frame;
    const QByteArray image = fits(frame);
    // One header block and 96 bytes of samples, without fill. The last pixel, 7 + 50 = 57, is the
    // one that would be lost if the partial block were dropped.
    Image short16(image.left(2880 + 8 * 6 * 2), ".fits", ImageOptions{});
    ASSERT_EQ(short16.width(), 8);
    EXPECT_EQ(sampleAt(short16, 7, 5), 57u);

    // An image cut inside its data, or inside its header, says it was cut short (a transfer that
    // broke off), not what CFITSIO ran into at its end.
    FitsImage large;
    large.width = large.height = 100;
    const QByteArray frame100 = fits(large);
    // The size in the message is the end of the samples, 22880, not that of the padded file, which
    // is 23040. A file that lacks only its fill therefore doesn't count as truncated.
    const qsizetype declared = 2880 + 100 * 100 * 2;
    for (const auto &[cut, said] :
         {std::pair{qsizetype(2880 + 5000),
                    QStringLiteral("the FITS file is truncated (7880 of its %1 bytes)").arg(declared)},
          std::pair{qsizetype(200),
                    QStringLiteral("the FITS file is truncated (200 bytes, its header without an END card)")}}) {
        Image cutShort(frame100.left(cut), ".fits", ImageOptions{});
        EXPECT_EQ(cutShort.width(), 0) << cut;
        // Compared as std::string so that GoogleTest prints readable text when the messages
        // differ.
        EXPECT_EQ(cutShort.decodeError().toStdString(), said.toStdString()) << cut;
    }
}

// --- tile-compressed FITS -------------------------------------------------------------------

struct CompressedCase
{
    // Used as the test's name without any change, so it may hold only letters, digits and
    // underscores.
    std::string name;
    int bitpix;
    int compression;
    // 0 also means that no scaling cards are written.
    double bzero;
    long planes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CompressedCase. Without it a failing parameter would be printed as the raw bytes of the struct.
void PrintTo(const CompressedCase &c, std::ostream *os)
{
    *os << c.name;
}

class FitsCompressed : public ::testing::TestWithParam<CompressedCase>
{
};

// A compressed frame gives the pixels of the same frame uncompressed, negative and out-of-range
// values included.
TEST_P(FitsCompressed, SamePixelsAsUncompressed)
{
    const CompressedCase &c = GetParam();
    FitsImage spec;
    spec.bitpix = c.bitpix;
    spec.planes = c.planes;
    spec.bzero = c.bzero;
    spec.writeScaling = c.bzero != 0;
    // Integers: 100 samples a row, so that each row has blocks of every kind a coder makes:
    // x < 32 equal samples, 32 <= x < 64 noise over the whole range, then a ramp. Floats are
    // quantized by the coders but GZIP: 8 samples a row of a ramp of quarters stay exact.
    spec.width = c.bitpix > 0 ? 100 : 8;
    // A hash of the position and not a random generator: the function is called anew for the plain
    // and for the packed file, and both must get the same sample at the same place, whatever the
    // order of the calls.
    const auto noise = [](long x, long y) {
        return uint32_t(x * 2654435761u ^ y * 40503u) * 2246822519u;
    };
    switch (c.bitpix) {
    case 8:
        spec.value = [noise](long x, long y, long p) {
            // The top eight bits of the hash cover 0..255, the whole range of an unsigned 8-bit
            // sample.
            return x < 32 ? 7.0 : x < 64 ? double(noise(x, y) >> 24) : double(2 * (x - 64) + y + 5 * p);
        };
        break;
    case 16:
        spec.value = [noise](long x, long y, long p) {
            if (x < 32)
                return 1000.0;
            if (x < 64)
                return double(int16_t(noise(x, y) >> 16));
            // Every third column of the ramp drops to -50, which breaks it with jumps and leaves
            // negative samples that have to be clipped after unpacking just as in the plain frame.
            return x % 3 == 0 ? -50.0 : double(100 * (x - 64) + 7 * y + p);
        };
        break;
    case 32:
        spec.value = [noise](long x, long y, long) {
            return x < 32 ? -500000.0 : x < 64 ? double(int32_t(noise(x, y))) : double(-500000 + 8000 * (x + 8 * y));
        };
        break;
    default:
        spec.value = [](long x, long y, long) {
            // The ramp runs from -3 to 8.75 in quarters, which binary floats hold exactly. The NaN
            // has to come through the coder as a NaN: any number in its place could show up as a
            // sample other than the plain frame's.
            return x == 2 && y == 1 ? std::nan("") : (x + 8 * y) * 0.25 - 3;
        };
    }
    Image plain(fits(spec), ".fits", ImageOptions{});
    // Nothing but the compression changes between the two files, so a difference in the bitmaps
    // can come only from packing or unpacking.
    spec.compression = c.compression;
    Image packed(fits(spec), ".fits", ImageOptions{});
    ASSERT_EQ(plain.width(), spec.width);
    ASSERT_EQ(packed.width(), spec.width) << packed.decodeError().toStdString();
    EXPECT_EQ(packed.index(), 2); // the compressed unit, after the empty primary one
    ASSERT_EQ(packed.height(), 6);
    // Checked before the bytes, as a different depth would make the comparison below fail with a
    // long dump that doesn't tell why.
    ASSERT_EQ(packed.bitsPerPixel(), plain.bitsPerPixel());
    // Copies the whole bitmap, all channels included, so one comparison covers every sample.
    const auto bytes = [](const Image &image) {
        const auto rep = image.originalImageRep();
        return QByteArray(reinterpret_cast<const char *>(rep->bitmapData()), qsizetype(rep->byteCount()));
    };
    EXPECT_EQ(bytes(packed), bytes(plain));
    // Comparing the two decodes would miss an error that both share, so a few values are checked
    // against numbers: at (67, 2) the ramp is 100 * 3 + 7 * 2 = 314, and 66 is divisible by 3, so
    // that sample is -50. The condition picks the frames for which this arithmetic holds.
    if (c.bitpix == 16 && c.bzero == 0 && c.planes == 0) {
        EXPECT_EQ(sampleAt(packed, 66, 2), 0u); // -50 clipped
        EXPECT_EQ(sampleAt(packed, 67, 2), 314u);
        EXPECT_EQ(sampleAt(packed, 5, 2), 1000u);
    }
}

std::vector<CompressedCase> compressedCases()
{
    // Five depths with three coders give 15 cases, and three more add an offset for unsigned
    // 16-bit data, one for signed 8-bit data, and a colour cube. GZIP_2 is not among them; it
    // appears in the test of cut tiles.
    std::vector<CompressedCase> cases;
    const std::pair<const char *, int> methods[] = {{"rice", RICE_1}, {"gzip", GZIP_1}, {"hcompress", HCOMPRESS_1}};
    for (int bitpix : {8, 16, 32, -32, -64}) {
        const std::string depth = (bitpix < 0 ? "minus" : "") + std::to_string(std::abs(bitpix));
        for (const auto &[name, method] : methods)
            cases.push_back({depth + "_" + name, bitpix, method, 0, 0});
    }
    cases.push_back({"16_unsigned_rice", 16, RICE_1, 32768, 0});
    cases.push_back({"8_signed_gzip", 8, GZIP_1, -128, 0});
    cases.push_back({"16_rgb_rice", 16, RICE_1, 0, 3});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Image, FitsCompressed, ::testing::ValuesIn(compressedCases()),
                         [](const auto &info) { return info.param.name; });

// A tile cut short (its descriptor's length reduced) gives an image without pixels: CFITSIO
// never returns from a GZIP stream cut short and reads past a Rice or H-compress tile cut
// short, so such tiles are checked first.
TEST(FitsCompressedTiles, TileCutShortGivesNoPixels)
{
    for (int method : {GZIP_1, GZIP_2, RICE_1, HCOMPRESS_1}) {
        FitsImage spec;
        spec.compression = method;
        // Neighbouring samples differ by thousands here, which the coders can't shrink much, so a
        // row's tile stays longer than the 8 bytes demanded below.
        if (method != HCOMPRESS_1) // (H-compress is given the fixture's smooth ramp)
            spec.value = [](long x, long y, long) {
                return double((x * 3701 + y * 1013) % 30000);
            };
        QByteArray bytes = fits(spec);
        const qsizetype descriptor = tableDataStart(bytes); // tile 1: length, then offset
        const auto length = qFromBigEndian<qint32>(bytes.constData() + descriptor);
        // Guards the subtraction: with a longer tile the reduced length is still above 4, so the
        // test is about a short tile and not about an empty or negative length.
        ASSERT_GT(length, 8) << method;
        const qint32 shorter = qToBigEndian<qint32>(length - 4);
        // Only the length in the descriptor shrinks. The tile's bytes stay where they are and the
        // file keeps its size, so the damage can't be noticed from the file's length.
        bytes.replace(descriptor, 4, QByteArray(reinterpret_cast<const char *>(&shorter), 4));
        Image image(bytes, ".fits", ImageOptions{});
        // One bad tile costs the whole image: no frame with a missing part is handed out.
        EXPECT_EQ(image.size(), 0) << method;
        EXPECT_FALSE(image.originalImageRep()) << method;
    }
}

// An H-compress tile whose stream names other dimensions than the tile's: CFITSIO's decoder
// takes them from the stream and writes past its buffer, or asks for gigabytes.
TEST(FitsCompressedTiles, HcompressTileOfOtherDimensionsGivesNoPixels)
{
    FitsImage spec;
    spec.compression = HCOMPRESS_1;
    const QByteArray good = fits(spec);
    // The stream starts with these two bytes, and its two dimensions follow as big-endian 32-bit
    // numbers at offsets 2 and 6. The search begins at the table's data so that nothing in the
    // headers can match.
    const qsizetype stream = good.indexOf("\xdd\x99", tableDataStart(good));
    ASSERT_GT(stream, 0);
    // The untouched file has to decode, or the failures expected below would say nothing about the
    // changed dimensions.
    ASSERT_EQ(Image(good, ".fits", ImageOptions{}).width(), 8);
    // Each dimension in turn: one more, and all bits set (-1).
    for (int field : {2, 6}) {
        const qint32 dimension = qFromBigEndian<qint32>(good.constData() + stream + field);
        // Two sizes of error: one more than the tile is a plausible number that only a comparison
        // with the tile can refuse, while -1 is no dimension at all.
        for (qint32 wrong : {dimension + 1, qint32(-1)}) {
            // Starts again from the good file each time, so that exactly one dimension is wrong.
            QByteArray bytes = good;
            const qint32 stored = qToBigEndian<qint32>(wrong);
            bytes.replace(stream + field, 4, QByteArray(reinterpret_cast<const char *>(&stored), 4));
            Image image(bytes, ".fits", ImageOptions{});
            EXPECT_EQ(image.size(), 0) << field << " " << wrong;
            EXPECT_FALSE(image.originalImageRep()) << field << " " << wrong;
        }
    }
}

// CFITSIO divides by the tile sizes of a compressed unit as it moves there: a ZTILEn of 0
// (or one that reads as 0) makes the file unreadable instead of stopping the process.
TEST(FitsCompressedTiles, TileSizeBelowOneGivesNoImage)
{
    FitsImage spec;
    spec.compression = RICE_1;
    const QByteArray good = fits(spec);
    const QByteArray tile2 = "ZTILE2  =                    1";
    // replace() leaves the bytes alone when it finds nothing; without this check a change in how
    // the card is written would let the loop test an unchanged file.
    ASSERT_TRUE(good.contains(tile2));
    // Zero, a negative number, a fraction that becomes 0 as a whole number, and a string where a
    // number belongs. Each must be refused with an error text, not merely give an empty image.
    for (const char *value :
         {"                   0", "                -3", "               0.5", "          'BYTEPIX'"}) {
        QByteArray bytes = good;
        bytes.replace(tile2, "ZTILE2  = " + QByteArray(value));
        Image image(bytes, ".fits", ImageOptions{});
        EXPECT_EQ(image.size(), 0) << value;
        EXPECT_FALSE(image.decodeError().isEmpty()) << value;
    }
    // The counterpart: a tile size of exactly 1 is the lowest allowed and must pass.
    EXPECT_EQ(Image(good, ".fits", ImageOptions{}).width(), 8);
}

// The tile sizes are read where CFITSIO reads headers, unit after unit, and nowhere else: a bad
// ZTILEn in the header of a compressed unit that follows a plain image and a table makes the file
// unreadable; the same text at a card boundary of the pixel data is only pixels.
TEST(FitsCompressedTiles, TileSizesAreReadFromTheHeadersOfEveryUnit)
{
    FitsImage plain;
    plain.width = 40;
    plain.height = 30;
    const FitsTable table{QStringLiteral("T"), {QStringLiteral("A")}, {QStringList{QStringLiteral("x")}}};
    const QByteArray first = fits(plain, {table});
    FitsImage packed;
    packed.compression = RICE_1;
    const QByteArray compressed = fits(packed);
    // Everything before this point is the packed file's empty primary unit. An extension can
    // follow any other unit as long as it starts on a block boundary, which is what the check on
    // 2880 makes sure of.
    const qsizetype extension = compressed.indexOf("XTENSION= 'BINTABLE'");
    ASSERT_GT(extension, 0);
    ASSERT_EQ(extension % 2880, 0);
    const QByteArray tile2 = "ZTILE2  =                    1";
    const QByteArray zeroTile = "ZTILE2  =                    0";
    // Three units: the plain image, the table and the compressed image.
    const QByteArray good = first + compressed.mid(extension);
    ASSERT_TRUE(good.contains(tile2));
    const Image whole(good, ".fits", ImageOptions{});
    EXPECT_EQ(whole.width(), 40);
    // The table and the compressed image, which shows that the third unit really is reached in the
    // intact file.
    EXPECT_EQ(whole.extensions().size(), 2u);

    QByteArray badHeader = good;
    badHeader.replace(tile2, zeroTile);
    const Image refused(badHeader, ".fits", ImageOptions{});
    EXPECT_EQ(refused.size(), 0);
    // The bad unit comes last, yet the plain image in front is refused with it. The text is
    // compared exactly, so that a refusal for some other reason doesn't pass.
    EXPECT_EQ(refused.decodeError(), QStringLiteral("FITS file with a tile size (ZTILEn) below 1"));

    // In the plain image's pixels (from the block after its END card), on a card boundary.
    qsizetype end = 0;
    // Walks the primary header card by card and compares all 80 bytes, so a keyword that merely
    // begins with END doesn't stop it. The bound ends the walk if no such card exists.
    while (end + 80 <= good.size() && good.mid(end, 80) != QByteArray("END").leftJustified(80, ' '))
        end += 80;
    const qsizetype pixelStart = (end / 2880 + 1) * 2880;
    ASSERT_LT(pixelStart + 80 + zeroTile.size(), pixelStart + 40 * 30 * 2);
    QByteArray inPixels = good;
    // 2880 is 36 cards of 80 bytes, so the second card position of the pixel data is a boundary
    // for a scan that would go through the file without regard to units. The text overwrites 30 of
    // the 2400 bytes of pixels and moves nothing.
    inPixels.replace(pixelStart + 80, zeroTile.size(), zeroTile);
    ASSERT_NE(inPixels, good);
    const Image pixels(inPixels, ".fits", ImageOptions{});
    EXPECT_EQ(pixels.width(), 40) << pixels.decodeError().toStdString();
    EXPECT_EQ(pixels.extensions().size(), 2u);
}

// --- bus RAW --------------------------------------------------------------------------------

TEST(RawFormat, DepthsAndMetadata)
{
    // Entries end at a semicolon and count only with exactly one equals sign: the empty entry, BAD
    // and A=B=C are dropped without an error. Blanks and quotes are kept as they are, so " KEY "
    // and " V " come back with theirs.
    const QByteArray meta = "BAYERPAT='RGGB';;EXPTIME=1.5;BAD;A=B=C; KEY = V ;";
    struct Case
    {
        const char *sig;
        int bpp;
        // Eight pixels in each case: 8 bytes, 8 little-endian 16-bit samples, or 8 times 3 bytes.
        QByteArray pixels;
    } cases[] = {
            {"RAW1", 8, QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
            {"RAW2", 16, u16le({100, 200, 300, 400, 500, 600, 700, 65535})},
            {"RAW3", 24, QByteArray(24, '\x07')},
    };
    for (const Case &c : cases) {
        for (bool gz : {false, true}) {
            QByteArray bytes = raw(c.sig, 4, 2, c.pixels, meta);
            Image image(gz ? gzip(bytes) : bytes, ".raw", ImageOptions{});
            ASSERT_EQ(image.width(), 4) << c.sig;
            EXPECT_EQ(image.height(), 2);
            EXPECT_EQ(image.bitsPerPixel(), c.bpp);
            // Unlike FITS and XISF metadata, these rows have no titles in front and no comment
            // column.
            EXPECT_EQ(*image.metadata(), (MetadataRows{{"BAYERPAT", "'RGGB'"}, {"EXPTIME", "1.5"}, {" KEY ", " V "}}));
            EXPECT_EQ(image.hasBayerpat(), true);
            EXPECT_EQ(image.debayer(), BayerRGGB);
        }
    }
    Image plain(raw("RAW1", 4, 2, QByteArray(8, '\x10')), ".raw", ImageOptions{});
    EXPECT_EQ(plain.width(), 4);
    EXPECT_FALSE(plain.metadata()->size());
    // The pattern counts only with its quotes, the way a FITS string is written; a bare GRBG is
    // not taken as one.
    Image unquoted(raw("RAW1", 4, 2, QByteArray(8, '\x10'), "BAYERPAT=GRBG"), ".raw", ImageOptions{});
    EXPECT_FALSE(unquoted.hasBayerpat());
    EXPECT_EQ(unquoted.debayer(), BayerNone);
    // Metadata that is not UTF-8 is dropped, the frame kept.
    Image latin(raw("RAW1", 4, 2, QByteArray(8, '\x10'), "A=\xff\xfe;"), ".raw", ImageOptions{});
    EXPECT_EQ(latin.width(), 4);
    EXPECT_TRUE(latin.metadata()->isEmpty());
}

// --- XISF -----------------------------------------------------------------------------------

TEST(XisfFormat, SampleFormats)
{
    struct Case
    {
        const char *attributes;
        QByteArray samples;
        int bpp;
        // In the order of the bitmap, so for colour the channels of the first pixel come first.
        std::vector<unsigned> expected; // first samples of the bitmap
    } cases[] = {
            {"geometry=\"2:2:1\" sampleFormat=\"UInt8\"", QByteArray("\x01\x02\x03\x04", 4), 8, {1, 2, 3, 4}},
            {"geometry=\"2:2:1\" sampleFormat=\"UInt16\"",
             u16le({1000, 2000, 3000, 65535}),
             16,
             {1000, 2000, 3000, 65535}},
            // UInt32: the full range scaled to 16 bits, 70000 no longer wraps to 4464.
            {"geometry=\"2:2:1\" sampleFormat=\"UInt32\"",
             bytesOf<uint32_t>({70000, 4294967295u, 65537 * 1000, 0}),
             16,
             {1, 65535, 1000, 0}},
            {"geometry=\"2:2:1\" sampleFormat=\"Float32\"",
             bytesOf<float>({1.0f, 0.25f, 0.5f, 2.0f}),
             16,
             {65535, 16383, 32767, 65535}},
            {"geometry=\"2:2:1\" sampleFormat=\"Float64\"",
             bytesOf<double>({0.0, -1.0, std::nan(""), 1e300}),
             16,
             {0, 0, 0, 65535}},
            // Planar RGB: planes interleaved.
            {"geometry=\"2:1:3\" sampleFormat=\"UInt8\"",
             QByteArray("\x01\x02\x0b\x0c\x15\x16", 6),
             24,
             {1, 11, 21, 2, 12, 22}},
            {"geometry=\"2:1:3\" sampleFormat=\"Float32\"",
             bytesOf<float>({1, 0, 0.25f, 0, 0, 1}),
             48,
             {65535, 16383, 0, 0, 0, 65535}},
            {"geometry=\"2:1:3\" pixelStorage=\"Normal\" sampleFormat=\"UInt16\"",
             u16le({1, 2, 3, 4, 5, 6}),
             48,
             {1, 2, 3, 4, 5, 6}},
    };
    // Floats here have a fixed range of 0..1, not the stretch to the data that FITS gets: 0.25 *
    // 65535 = 16383.75 is cut to 16383, and 2.0 is clipped to 65535. UInt32 is divided by 65537,
    // as 4294967295 / 65535, so 65,537,000 gives exactly 1000 and 70000 gives 1.
    for (const Case &c : cases) {
        for (bool gz : {false, true}) {
            QByteArray bytes = xisf(QString::fromLatin1(c.attributes), c.samples);
            Image image(gz ? gzip(bytes) : bytes, ".xisf", ImageOptions{});
            // Fatal, because the representation taken next is used without a check.
            ASSERT_EQ(image.bitsPerPixel(), c.bpp) << c.attributes << image.decodeError().toStdString();
            const auto rep = image.originalImageRep();
            // Runs over samples and not pixels, which tests the interleaving: the planes {1, 2},
            // {11, 12}, {21, 22} have to come out as 1, 11, 21, 2, 12, 22. With pixelStorage
            // "Normal" the input already has that order and stays as it is.
            for (size_t i = 0; i < c.expected.size(); ++i)
                EXPECT_EQ(loadSample(rep->bitmapData(), qint64(i), rep->bitsPerSample() / 8), c.expected[i])
                        << c.attributes << " sample " << i;
        }
    }
}

TEST(XisfFormat, MetadataAndBayer)
{
    // Names two different patterns on purpose: the FITS keyword says RGGB, the ColorFilterArray
    // element GRBG, and the element has to win. Both still appear in the metadata.
    const QString extra = QStringLiteral("<FITSKeyword name=\"BAYERPAT\" value=\"'RGGB'\" comment=\"pattern\"/>"
                                         "<Property id=\"Observation:Object:Name\" type=\"String\">M 42</Property>"
                                         "<ColorFilterArray pattern=\"GRBG\" width=\"2\" height=\"2\"/>");
    Image image(xisf("geometry=\"2:2:1\" sampleFormat=\"UInt16\" colorSpace=\"Gray\"", u16le({1, 2, 3, 4}), extra),
                ".xisf", ImageOptions{});
    ASSERT_EQ(image.width(), 2);
    // The origin of a row shows in its key: attributes of the element come first with "Image:",
    // FITS keywords with "FITS:", and properties under their own id with their type in the comment
    // column.
    EXPECT_EQ(*image.metadata(), (MetadataRows{{"key", "value", "comment"},
                                               {"Image:geometry", "2:2:1", ""},
                                               {"Image:sampleFormat", "UInt16", ""},
                                               {"Image:colorSpace", "Gray", ""},
                                               {"FITS:BAYERPAT", "'RGGB'", "pattern"},
                                               {"Observation:Object:Name", "M 42", "String"},
                                               {"ColorFilterArray", "GRBG", ""}}));
    EXPECT_EQ(image.debayer(), BayerGRBG);
    EXPECT_TRUE(image.hasBayerpat());
}

// --- hostile and broken input ---------------------------------------------------------------

TEST(HostileInput, GivesImagesWithoutPixels)
{
    FitsImage spec;
    const QByteArray good = fits(spec);
    QByteArray lyingFits = good;
    // Claims 2,000,000,000 * 6 samples of 2 bytes, 24 GB, for a file of a few kilobytes: the size
    // fits a 64-bit number, so it has to be compared with what is there.
    lyingFits.replace("NAXIS1  =                    8", "NAXIS1  =           2000000000");
    QByteArray hugeFits = good;
    // Here the width alone still fits a signed 64-bit number, but multiplied by the height and the
    // sample size it does not, so the product must not be formed unchecked.
    hugeFits.replace("NAXIS1  =                    8", "NAXIS1  = 9000000000000000000 ");
    const QByteArray xisfOk = xisf("geometry=\"2:2:1\" sampleFormat=\"UInt8\"", QByteArray(4, '\x01'));
    // The cases fall into input that is too short, sizes that are zero or overflow, and content of
    // a kind that isn't supported. RAW3 with both sides 0xffffffff is one whose byte count exceeds
    // even an unsigned 64-bit number; RAW2 at 100 x 100 needs 20000 bytes and gets 100.
    struct Case
    {
        const char *name;
        QByteArray bytes;
        const char *format;
    } cases[] = {
            {"empty", {}, ".fits"},
            {"one byte", "R", ".raw"},
            {"gzip magic alone", "\x1f\x8b", ".fits"},
            {"RAW header only", "RAW2", ".raw"},
            {"RAW4", raw("RAW4", 1, 1, "x"), ".raw"},
            {"RAW truncated", raw("RAW2", 100, 100, QByteArray(100, '\0')), ".raw"},
            {"RAW overflowing size", raw("RAW3", 0xffffffffu, 0xffffffffu, QByteArray(16, '\0')), ".raw"},
            {"RAW zero width", raw("RAW1", 0, 5, QByteArray(16, '\0')), ".raw"},
            {"FITS truncated pixels", good.left(2880 + 10), ".fits"},
            {"FITS lying width", lyingFits, ".fits"},
            {"FITS huge width", hugeFits, ".fits"},
            {"FITS header cut", good.left(100), ".fits"},
            {"SIMPLE garbage", QByteArray("SIMPLE") + QByteArray(3000, 'x'), ".fits"},
            {"XISF preamble only", "XISF0100", ".xisf"},
            {"XISF header past end", xisfRaw(QByteArray(5000, ' '), {}, 0).left(100), ".xisf"},
            {"XISF block past end", xisfOk.left(xisfOk.size() - 2), ".xisf"},
            {"XISF huge geometry",
             xisf("geometry=\"4000000000:4000000000:1\" sampleFormat=\"UInt8\"", QByteArray(4, '\0')), ".xisf"},
            {"XISF inline",
             xisfRaw("<xisf><Image geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"inline:base64\"/></xisf>", "x",
                     200),
             ".xisf"},
            {"XISF Int16", xisf("geometry=\"1:1:1\" sampleFormat=\"Int16\"", "xx"), ".xisf"},
            {"XISF two channels", xisf("geometry=\"1:1:2\" sampleFormat=\"UInt8\"", "xx"), ".xisf"},
            {"XISF broken XML", xisfRaw("<xisf><Image geometry=\"1:1:1\" sampleFormat=", "x", 100), ".xisf"},
            {"gzip truncated", gzip(good).left(200), ".fits"},
            {"JPEG garbage", QByteArray("\xff\xd8\xff\xe1\x00\x10") + QByteArray(50, 'x'), ".jpg"},
            {"camera raw garbage", QByteArray(64, 'z'), ".nef"},
            {"text", "hello", ".txt"},
    };
    for (const Case &c : cases) {
        // The constructor takes whatever comes and reports failure through the finished object; an
        // exception leaving it would fail the test.
        Image image(c.bytes, QString::fromLatin1(c.format), ImageOptions{});
        EXPECT_EQ(image.size(), 0) << c.name;
        // With no representation behind it, each accessor below has to give its own empty answer.
        // They are called here because a caller may do so without asking first whether the image
        // decoded.
        EXPECT_FALSE(image.originalImageRep()) << c.name;
        EXPECT_TRUE(image.displayImage().isNull()) << c.name;
        EXPECT_TRUE(image.histogram().isNull()) << c.name;
        EXPECT_FALSE(image.pixelValue(0, 1)) << c.name;
        EXPECT_FALSE(image.frameDigest(0, 1)) << c.name;
        // The format is still what the caller named, though nothing could be decoded.
        EXPECT_EQ(image.format(), QString::fromLatin1(c.format).toLower());
    }
}

// --- gzip -----------------------------------------------------------------------------------

TEST(Gzip, MembersStreamsAndFailures)
{
    const QByteArray text = QByteArray("stars ").repeated(1000);
    // Only the first member is unpacked: the second one and the loose bytes behind it are ignored
    // and are no error.
    Inflated one = inflateGzip(gzip(text) + gzip("second") + "trailing");
    ASSERT_TRUE(one) << one.error.toStdString();
    EXPECT_EQ(one.bytes, text);
    EXPECT_EQ(inflateGzip({}).bytes, QByteArray());
    // Empty input counts as success with empty output, whereas the two magic bytes alone, next,
    // are a failure.
    EXPECT_TRUE(inflateGzip({}));
    EXPECT_FALSE(inflateGzip("\x1f\x8b"));
    // A stream that breaks off is a failure as a whole; what was unpacked up to there doesn't make
    // it a success.
    EXPECT_FALSE(inflateGzip(gzip(text).left(30)));
    // qCompress puts the length in four bytes before the zlib stream, and mid(4) takes them off.
    // inflateGzip thus accepts a zlib header as well as a gzip one.
    EXPECT_EQ(inflateGzip(qCompress(text).mid(4)).bytes, text); // zlib header 78 9C
    // The output is capped: a small stream cannot ask for more.
    Inflated capped = inflateGzip(gzip(QByteArray(1 << 20, '\0')), 1 << 16);
    EXPECT_FALSE(capped);
    EXPECT_TRUE(capped.bytes.isEmpty());
    // The image keeps what does not inflate, as it came.
    Image kept("\x1f\x8b", ".fits", ImageOptions{});
    EXPECT_EQ(kept.data(), QByteArray("\x1f\x8b"));
}

} // namespace

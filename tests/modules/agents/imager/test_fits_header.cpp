// The cards the agent writes into the FITS frames it stores, read back with CFITSIO: a card of the same keyword
// replaced where it stands, new ones before END, a header that grows by a block when END had no room (the pixels
// unchanged after it), strings made FITS strings, and bytes that are no FITS file left alone.

#include "modules/agents/imager/FitsHeader.h"
#include "tests/modules/agents/imager/FitsKeys.h"
#include "tests/modules/agents/imager/TestFiles.h"

#include <gtest/gtest.h>

#include <fitsio.h>

#include <QByteArray>
#include <QFile>

#include <filesystem>
#include <string>
#include <vector>

using namespace velnor::agents::imager;
using imagertest::cfitsioCheck;
using imagertest::cfitsioKeyword;

namespace {

std::string scratch(const std::string &name)
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "velnor_fits_header_test";
    std::filesystem::create_directories(folder);
    return (folder / name).string();
}

QByteArray readAll(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const std::string &path, const QByteArray &bytes)
{
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A 16-bit 7 × 5 image written by CFITSIO, its pixels 0..34, with FILTER 'Red' (as a camera with a wheel of its
// own writes it) and `extra` more cards; the bytes of the file.
QByteArray cameraFrame(const std::string &path, int extra)
{
    std::filesystem::remove(path);
    fitsfile *file = nullptr;
    int status = 0;
    fits_create_file(&file, path.c_str(), &status);
    long axes[2] = {7, 5};
    fits_create_img(file, SHORT_IMG, 2, axes, &status);
    fits_write_key_str(file, "FILTER", "Red", "filter", &status);
    for (int i = 0; i < extra; ++i) {
        const std::string key = "EXTRA" + std::to_string(i);
        fits_write_key_lng(file, key.c_str(), i, "filler", &status);
    }
    std::vector<short> pixels(35);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = short(i);
    fits_write_img(file, TSHORT, 1, long(pixels.size()), pixels.data(), &status);
    fits_close_file(file, &status);
    EXPECT_EQ(status, 0);
    return readAll(path);
}

} // namespace

TEST(FitsHeader, CardsAreReplacedOrAddedAndTheHeaderGrowsWhenFull)
{
    const std::vector<HeaderCard> cards = {
            {"FILTER", fitsString("Hα"), "filter in the beam"},
            {"FOCPOS", fitsNumber(12345, 0), "focuser position [steps]"},
            {"FOCTEMP", fitsNumber(-3.25, 2), "focuser temperature [C]"},
    };
    // The cards CFITSIO writes before END for this image, FILTER included.
    cameraFrame(scratch("base.fits"), 0);
    const int base = int(cfitsioCheck(scratch("base.fits")).keywords.size());
    ASSERT_GT(base, 5);
    struct Case
    {
        const char *what;
        int room;        // blank cards after END in its block; -1: a header of two blocks with plenty of room
        qsizetype grown; // bytes added to the file: two cards are new, FILTER is replaced
    };
    const Case cases[] = {
            {"END the last card of its block", 0, 2880},
            {"one card of room", 1, 2880},
            {"two cards of room", 2, 0},
            {"plenty of room", 20, 0},
            {"a header of two blocks", -1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const int extra = k.room < 0 ? 40 : 36 - (base + 1) - k.room;
        ASSERT_GE(extra, 0);
        const std::string original = scratch("original.fits");
        const QByteArray bytes = cameraFrame(original, extra);
        const std::optional<QByteArray> edited = withHeaderCards(bytes, cards);
        ASSERT_TRUE(edited.has_value());
        EXPECT_EQ(edited->size() - bytes.size(), k.grown);
        EXPECT_EQ(edited->size() % 2880, 0);
        const std::string path = scratch("edited.fits");
        writeAll(path, *edited);

        const imagertest::FitsCheck before = cfitsioCheck(original);
        const imagertest::FitsCheck after = cfitsioCheck(path);
        ASSERT_TRUE(after.opened);
        EXPECT_EQ(after.hdus, 1);
        EXPECT_EQ(after.pixels, before.pixels);
        ASSERT_EQ(after.pixels.size(), 35u);
        EXPECT_EQ(after.pixels[34], 34);
        // FILTER where the camera wrote it, once; the new cards after everything the camera wrote.
        std::vector<std::string> expected = before.keywords;
        expected.push_back("FOCPOS");
        expected.push_back("FOCTEMP");
        EXPECT_EQ(after.keywords, expected);
        EXPECT_EQ(cfitsioKeyword(path, "FILTER"), std::optional<std::string>("H?"));
        EXPECT_EQ(cfitsioKeyword(path, "FOCPOS"), std::optional<std::string>("12345"));
        EXPECT_EQ(cfitsioKeyword(path, "FOCTEMP"), std::optional<std::string>("-3.25"));
    }
}

TEST(FitsHeader, OnlyWholeFitsFilesAreChanged)
{
    const QByteArray frame = cameraFrame(scratch("frame.fits"), 0);
    const qsizetype end = frame.indexOf("END     ");
    ASSERT_GT(end, 0);
    QByteArray noEnd = frame;
    noEnd.replace(end, 3, "XND");
    const QByteArray notFits = QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(4000, '\0'); // a JPEG's start
    for (const QByteArray &bytes : {notFits, noEnd, frame.left(2000), QByteArray()})
        EXPECT_FALSE(withHeaderCards(bytes, {{"FOCPOS", "1", ""}}).has_value());
}

TEST(FitsHeader, TextsBecomeFitsStrings)
{
    struct Case
    {
        std::string text, card;
    };
    const Case cases[] = {
            {"L", "'L       '"},
            {"O'III", "'O''III  '"}, // eight characters between the quotes, a doubled quote
                                     // counted twice
            {"Hα", "'H?      '"},
            {"tab\there", "'tab?here'"},
            {std::string(80, 'x'), "'" + std::string(68, 'x') + "'"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(fitsString(k.text), k.card) << k.text;
    // A quote at the limit is not cut in half.
    EXPECT_EQ(fitsString(std::string(67, 'x') + "'"), "'" + std::string(67, 'x') + "'");
}

// velnor-sky-export run as a child process: the table it writes, read back with CFITSIO, holds the
// library's stars with the right columns and units; bad arguments end with a message, a non-zero
// status and no file.
#include "tests/libvelnorcat/SkyTestSupport.h"
#include "velnorcat.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using skytest::ScratchDir;
using skytest::SkyHit;

namespace {

// A file that can't be opened reads as an empty string, so a missing log shows up as a failed
// search for the message, not as an error here.
std::string readWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What was read from the file: names, units and types run in step by column, ra, dec and mag by
// row. The vectors mean something only while status is 0.
struct ExportedTable
{
    std::vector<std::string> names, units;
    std::vector<int> types;
    std::string extension;
    std::vector<double> ra, dec;
    std::vector<float> mag;
    int status = 0;
};

// CFITSIO calls do nothing once status holds an error, so the calls run in a chain without checks
// between them and the first error reaches the caller in table.status.
ExportedTable readExportedTable(const std::string &path)
{
    ExportedTable table;
    fitsfile *file = nullptr;
    int &status = table.status;
    // The diskfile form takes the path literally; the plain open would read brackets in a folder
    // name as CFITSIO's extended file syntax.
    fits_open_diskfile(&file, path.c_str(), READONLY, &status);
    int hduType = 0;
    // HDU 1 is the primary array, which can't hold a table, so the first extension is number 2.
    fits_movabs_hdu(file, 2, &hduType, &status);
    // EXPECT, because gtest's ASSERT macros return nothing and can't be used in a function that
    // returns a value.
    EXPECT_EQ(hduType, BINARY_TBL);
    char value[FLEN_VALUE] = {};
    fits_read_key(file, TSTRING, "EXTNAME", value, nullptr, &status);
    table.extension = value;
    int columns = 0;
    long rows = 0;
    fits_get_num_cols(file, &columns, &status);
    fits_get_num_rows(file, &rows, &status);
    for (int column = 1; column <= columns && status == 0; ++column) {
        char key[FLEN_KEYWORD] = {}, text[FLEN_VALUE] = {};
        fits_make_keyn("TTYPE", column, key, &status);
        fits_read_key(file, TSTRING, key, text, nullptr, &status);
        table.names.push_back(text);
        fits_make_keyn("TUNIT", column, key, &status);
        // Without this, a column with no TUNIT would report its own name as its unit, left over
        // from the TTYPE read.
        text[0] = 0;
        fits_read_key(file, TSTRING, key, text, nullptr, &status);
        table.units.push_back(text);
        int type = 0;
        long repeat = 0, width = 0;
        fits_get_coltype(file, column, &type, &repeat, &width, &status);
        table.types.push_back(type);
    }
    // After an earlier error rows is still 0, so the three vectors stay empty.
    table.ra.resize(rows);
    table.dec.resize(rows);
    table.mag.resize(rows);
    if (rows > 0) {
        // Columns are read by position, from row 1 and element 1; expectTableHolds checks that
        // their names are in this order. The null pointer for the null value turns off the check
        // for undefined values.
        fits_read_col(file, TDOUBLE, 1, 1, 1, rows, nullptr, table.ra.data(), nullptr, &status);
        fits_read_col(file, TDOUBLE, 2, 1, 1, rows, nullptr, table.dec.data(), nullptr, &status);
        fits_read_col(file, TFLOAT, 3, 1, 1, rows, nullptr, table.mag.data(), nullptr, &status);
    }
    // Closing gets a status of its own, so that it can't replace the error of a failed open or
    // read.
    int ignored = 0;
    fits_close_file(file, &ignored);
    return table;
}

// Compares exactly, with no tolerance, and in order: row i + 1 must be stars[i]. An ASSERT here
// leaves only this helper, not the test that called it.
void expectTableHolds(const ExportedTable &table, const std::vector<SkyHit> &stars)
{
    ASSERT_EQ(table.status, 0);
    EXPECT_EQ(table.extension, "STARS");
    EXPECT_EQ(table.names, (std::vector<std::string>{"RA", "DEC", "MAG"}));
    EXPECT_EQ(table.units, (std::vector<std::string>{"deg", "deg", "mag"}));
    EXPECT_EQ(table.types, (std::vector<int>{TDOUBLE, TDOUBLE, TFLOAT}));
    // Must come before the loop, which indexes the table by the library's count.
    ASSERT_EQ(table.ra.size(), stars.size());
    for (size_t i = 0; i < stars.size(); ++i) {
        // The library gives hours and the table degrees: 5.5 h becomes 82.5.
        ASSERT_EQ(table.ra[i], stars[i].raHours * 15.0) << "row " << i + 1;
        ASSERT_EQ(table.dec[i], stars[i].decDeg) << "row " << i + 1;
        ASSERT_EQ(table.mag[i], stars[i].magnitude) << "row " << i + 1;
    }
}

} // namespace

TEST(SkyExport, WritesTheConesStarsInDegrees)
{
    ScratchDir scratch;
    const std::string output = scratch.path() + "/cone.fits";
    ASSERT_EQ(skytest::runProgram({skytest::bundleProgram("velnor-sky-export"), "--ra", "5.5", "--dec", "-5",
                                   "--radius", "1.5", "--limit", "13", output},
                                  scratch.path() + "/log"),
              0)
            << readWholeFile(scratch.path() + "/log");
    const std::vector<SkyHit> stars = skytest::skyCone(5.5, -5.0, 1.5, 13.0f, VELNORCAT_SKY_FILL);
    // Keeps the comparison from passing on two empty lists.
    ASSERT_GT(stars.size(), 100u);
    expectTableHolds(readExportedTable(output), stars);
    // Nothing but the table and the log is left in the folder.
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"cone.fits", "log"}));
}

TEST(SkyExport, WritesTheWholeSkyAndLeavesOutFillStarsWhenAsked)
{
    ScratchDir scratch;
    const std::string wholeSky = scratch.path() + "/sky.fits";
    ASSERT_EQ(skytest::runProgram(
                      {skytest::bundleProgram("velnor-sky-export"), "--whole-sky", "--limit", "9.8", wholeSky},
                      scratch.path() + "/log"),
              0)
            << readWholeFile(scratch.path() + "/log");
    // Every point of the sky lies within 180 degrees of the pole, so this cone is the whole sky.
    const std::vector<SkyHit> sky = skytest::skyCone(0.0, 90.0, 180.0, 9.8f, VELNORCAT_SKY_FILL);
    ASSERT_GT(sky.size(), 20000u);
    expectTableHolds(readExportedTable(wholeSky), sky);

    // The catalogue alone: no fill star among them.
    const std::string catalogueOnly = scratch.path() + "/catalogue.fits";
    ASSERT_EQ(skytest::runProgram({skytest::bundleProgram("velnor-sky-export"), "--ra", "5.5", "--dec", "-5",
                                   "--radius", "10", "--no-fill", catalogueOnly},
                                  scratch.path() + "/log"),
              0)
            << readWholeFile(scratch.path() + "/log");
    // The command gave no --limit, so this also pins the tool's default at magnitude 14.
    const std::vector<SkyHit> catalogue = skytest::skyCone(5.5, -5.0, 10.0, 14.0f, 0);
    // The table has no id column, so the fill bit is checked on the library's stars; the
    // row-by-row match then carries the result over to the table.
    for (const SkyHit &star : catalogue)
        ASSERT_EQ(star.id & skytest::kFillIdBit, 0u);
    expectTableHolds(readExportedTable(catalogueOnly), catalogue);
}

TEST(SkyExport, BadArgumentsFailWithoutAFile)
{
    struct BadArguments
    {
        const char *what;
        std::vector<std::string> arguments; // "OUT" stands for the output path
    };
    const BadArguments cases[] = {
            {"radius 0", {"--ra", "1", "--dec", "0", "--radius", "0", "OUT"}},
            {"negative radius", {"--ra", "1", "--dec", "0", "--radius", "-2", "OUT"}},
            {"radius over 180", {"--ra", "1", "--dec", "0", "--radius", "180.5", "OUT"}},
            {"radius not a number", {"--ra", "1", "--dec", "0", "--radius", "wide", "OUT"}},
            {"radius NaN", {"--ra", "1", "--dec", "0", "--radius", "nan", "OUT"}},
            {"limit over 14", {"--whole-sky", "--limit", "14.5", "OUT"}},
            {"Dec over 90", {"--ra", "1", "--dec", "95", "--radius", "1", "OUT"}},
            {"no radius", {"--ra", "1", "--dec", "0", "OUT"}},
            {"cone and whole sky", {"--whole-sky", "--radius", "1", "OUT"}},
            {"unknown option", {"--whole-sky", "--colour", "OUT"}},
            {"no output", {"--whole-sky"}},
            {"a folder that does not exist", {"--whole-sky", "--limit", "3", "OUT/missing/sky.fits"}},
            {"a folder in place of the file", {"--whole-sky", "--limit", "3", "OUT-folder"}},
    };
    for (const BadArguments &bad : cases) {
        SCOPED_TRACE(bad.what);
        ScratchDir scratch;
        const std::string output = scratch.path() + "/sky.fits";
        // This is what "OUT-folder" expands to. It is made for every case, so the expected folder
        // listing is always the same.
        std::filesystem::create_directory(scratch.path() + "/sky.fits-folder");
        std::vector<std::string> argv{skytest::bundleProgram("velnor-sky-export")};
        // Only a leading "OUT" is replaced and the rest is kept: "OUT/missing/sky.fits" becomes a
        // path below sky.fits, which doesn't exist.
        for (const std::string &argument : bad.arguments)
            argv.push_back(argument.rfind("OUT", 0) == 0 ? output + argument.substr(3) : argument);
        const std::string log = scratch.path() + "/log";
        const int status = skytest::runProgram(argv, log);
        EXPECT_NE(status, 0);
        // A program that never started would otherwise pass as a refusal, since -1 is non-zero
        // too.
        EXPECT_NE(status, -1) << "the tool did not start";
        EXPECT_NE(readWholeFile(log).find("velnor-sky-export: "), std::string::npos) << readWholeFile(log);
        // Only what the test made itself: no table, no temporary file.
        EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"log", "sky.fits-folder"}));
        // The listing above doesn't look inside the folder, where a stray file could go unseen.
        EXPECT_TRUE(std::filesystem::is_empty(scratch.path() + "/sky.fits-folder"));
    }
}

TEST(SkyExport, AFailedRunLeavesAnEarlierTableAlone)
{
    ScratchDir scratch;
    const std::string output = scratch.path() + "/sky.fits";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool starts.
    std::ofstream(output) << "an earlier table";
    // Limit 15 is over the maximum of 14, so the run fails although the output path is good.
    EXPECT_NE(skytest::runProgram({skytest::bundleProgram("velnor-sky-export"), "--whole-sky", "--limit", "15", output},
                                  scratch.path() + "/log"),
              0);
    EXPECT_EQ(readWholeFile(output), "an earlier table");
}

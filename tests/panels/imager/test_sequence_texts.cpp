// The texts a sequence becomes for the imager agent, and the number text and number parse of
// the sequence editor's fields.

#include "panels/imager/SequenceTexts.h"
#include "tests/support/QStringPrinter.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <random>
#include <string>

using namespace sequencetexts;

namespace {

// Column positions, as in SEQUENCE_KEYWORDS.
enum SequenceColumn {
    // The enumerators index straight into a row's QStringList, so their order has to match the
    // keyword list that ColumnsAndTemplate pins. A column inserted in only one of the two places
    // would shift every later field of the rows built here.
    SeqEnabled = 0,
    SeqFocus,
    SeqIso,
    SeqAperture,
    SeqShutter,
    SeqExposure,
    SeqDelay,
    SeqCount,
    SeqName,
    SeqMode,
    SeqFilter
};

QList<QStringList> sequenceTemplateRows()
{
    // The 16 copies share their data until one is written to, so changing rows[0] leaves the other
    // 15 as the template, whose empty first field means not enabled.
    return QList<QStringList>(16, BATCH_TEMPLATE);
}

// The panel of the worked example: prefix M31, frame type Light, mode "RAW 16" (enabled), the
// filter pop-up enabled without a selection, the four settings unset, an exposure timed by the panel.
PanelChoices sequenceM31Panel()
{
    PanelChoices choices;
    choices.prefix = "M31";
    choices.frameType = "Light";
    choices.mode = "RAW 16";
    // The two enabled flags decide whether mode and filter may appear in a name at all. With no
    // filter chosen, the filter part stays out until a row supplies one, so the plain panel gives
    // M31_Light_RAW_16_300s_XXX.
    choices.modeEnabled = true;
    choices.filterEnabled = true;
    // Without bulb the 300 below would not count as a duration, and names would have no seconds
    // part until a row brings its own exposure.
    choices.bulb = true;
    choices.exposure = 300;
    return choices;
}

QStringList sequenceRow(std::initializer_list<std::pair<SequenceColumn, QString>> values)
{
    // Starting from the template matters because the fields a test leaves out must read as unset,
    // which is an empty text for some columns and "keep" for others. If a column is given twice,
    // the later value wins.
    QStringList texts = BATCH_TEMPLATE;
    for (const auto &[column, value] : values)
        texts[column] = value;
    return texts;
}

} // namespace

TEST(SequenceTexts, ColumnsAndTemplate)
{
    EXPECT_EQ(SEQUENCE_KEYWORDS, QStringList({"enabled", "focus", "iso", "aperture", "shutter", "exposure", "delay",
                                              "count", "_name", "mode", "filter"}));
    // Both unset forms, the empty text and "keep", lead to no entry in a batch; an untouched row
    // therefore yields nothing but its name entry.
    EXPECT_EQ(BATCH_TEMPLATE, QStringList({"", "", "keep", "keep", "keep", "", "", "", "", "keep", "keep"}));
}

TEST(SequenceTexts, WorkedExample)
{
    QList<QStringList> rows = sequenceTemplateRows();
    // This row has no name of its own, so its batch name starts with the panel's prefix M31, while
    // the next row replaces that base with Flats.
    rows[0] = sequenceRow({{SeqEnabled, "on"}, {SeqExposure, "300.0"}, {SeqCount, "10.0"}, {SeqFilter, "Red"}});
    rows[1] = sequenceRow(
            {{SeqEnabled, "on"}, {SeqName, "Flats"}, {SeqExposure, "0.5"}, {SeqCount, "20.0"}, {SeqFilter, "Blue"}});
    PanelChoices choices = sequenceM31Panel();
    choices.repeatCount = 2;
    choices.park = true;

    const Texts texts = build(rows, choices);
    // An ASSERT rather than an EXPECT, because the lines below index the list and must not run on
    // a shorter one.
    ASSERT_EQ(texts.batches.size(), 16);
    // The entry repeats the field's text, 300.0, while the name formats the number as 300s. The
    // name entry comes last even though its column stands before mode and filter.
    EXPECT_EQ(texts.batches[0], "exposure=300.0;count=10.0;filter=Red;name=M31_Light_RAW_16_Red_300s_XXX;");
    // A fractional exposure gets four decimals in the name, so 0.5 becomes 0.5000s.
    EXPECT_EQ(texts.batches[1], "exposure=0.5;count=20.0;filter=Blue;name=Flats_Light_RAW_16_Blue_0.5000s_XXX;");
    // Rows 3 to 16 set nothing, so they have no exposure, count or filter entry, yet their names
    // still carry Flats, Blue and 0.5000s from row 2.
    for (qsizetype batch = 2; batch < 16; ++batch)
        EXPECT_EQ(texts.batches[batch], "name=Flats_Light_RAW_16_Blue_0.5000s_XXX;") << "batch " << batch + 1;
    // The enabled rows 1 and 2 are listed as a group, the group is repeated twice, and park
    // follows once at the very end instead of after each round.
    EXPECT_EQ(texts.runList, "1;2;1;2;park;");
}

TEST(SequenceTexts, RunList)
{
    struct Case
    {
        const char *what;
        std::vector<int> enabledRows; // 1-based
        qint64 repeatCount;
        bool park;
        QString expected;
    };
    // Repeat counts of 0 and below behave like 1. The last case marks row 16 before row 1 and
    // still expects 1;16; because the run list follows row order, and three rounds of it are
    // followed by a single park.
    const std::vector<Case> cases = {
            {"no row enabled", {}, 1, false, ""},
            {"no row enabled, park", {}, 3, true, "park;"},
            {"repeat 0 runs once", {2, 5}, 0, false, "2;5;"},
            {"repeat 1 runs once", {2, 5}, 1, false, "2;5;"},
            {"negative repeat runs once", {2}, -4, true, "2;park;"},
            {"repeat 3", {16, 1}, 3, true, "1;16;1;16;1;16;park;"},
    };
    for (const Case &c : cases) {
        QList<QStringList> rows = sequenceTemplateRows();
        // Run list numbers start at 1 and list indexes at 0, hence the subtraction; row 16 is
        // rows[15].
        for (const int enabled : c.enabledRows)
            rows[enabled - 1][SeqEnabled] = "on";
        PanelChoices choices = sequenceM31Panel();
        choices.repeatCount = c.repeatCount;
        choices.park = c.park;
        const Texts texts = build(rows, choices);
        EXPECT_EQ(texts.runList, c.expected) << c.what;
        // Every batch is written, enabled or not.
        EXPECT_EQ(texts.batches.size(), 16) << c.what;
        // value(15) gives an empty string when the list is too short, so a failed size check
        // above, which does not stop the test, cannot turn into an out-of-range access here.
        EXPECT_EQ(texts.batches.value(15), "name=M31_Light_RAW_16_300s_XXX;") << c.what;
    }

    // An absurd count does not exhaust the memory: the list is cut, whole entries only.
    QList<QStringList> rows = sequenceTemplateRows();
    rows[0][SeqEnabled] = "on";
    PanelChoices choices = sequenceM31Panel();
    // Only row 1 is enabled and park is off, so each round adds the two characters "1;" and the
    // full list could never be held in memory.
    choices.repeatCount = std::numeric_limits<qint64>::max();
    const QString huge = build(rows, choices).runList;
    EXPECT_GT(huge.size(), 1000);
    // The limit is 1048576 characters, room for at most 524288 entries of "1;". The lower bound
    // above makes sure that the list is shortened and not dropped.
    EXPECT_LE(huge.size(), 1 << 20);
    EXPECT_TRUE(huge.startsWith("1;1;1;") && huge.endsWith("1;"));
}

// Each case is a sequence of rows (all enabled) and the names its batches get.
TEST(SequenceTexts, NamePartsCarryOverFromRowToRow)
{
    struct Case
    {
        const char *what;
        // Runs on a fresh M31 panel before the build, so a case states only how it differs from
        // that panel.
        std::function<void(PanelChoices &)> panel;
        QList<QStringList> rows;
        QStringList expectedBatches;
    };
    const auto keepPanel = [](PanelChoices &) {
    };
    // Base name, mode, filter and duration are carried along as rows are read, so the order of
    // rows within a case matters. Entries show the field's text as typed, while the duration in
    // the name comes from the parsed number: "1e3" is written as exposure=1e3 but named 1000s, and
    // " 5" is written with its blank but gives no duration because it does not parse.
    const std::vector<Case> cases = {
            {"a base ending in _XXXX is used unchanged",
             [](PanelChoices &p) { p.prefix = "M31_XXXX"; },
             {sequenceRow({{SeqExposure, "0.25"}, {SeqFilter, "Red"}}), sequenceRow({})},
             {"exposure=0.25;filter=Red;name=M31_XXXX;", "name=M31_XXXX;"}},
            {"a base ending in _XXX is used unchanged",
             keepPanel,
             {sequenceRow({{SeqName, "dark_XXX"}, {SeqExposure, "10.0"}})},
             {"exposure=10.0;name=dark_XXX;"}},
            {"durations: 0.25 and 90",
             keepPanel,
             {sequenceRow({{SeqExposure, "0.25"}}), sequenceRow({{SeqExposure, "90.0"}}),
              sequenceRow({{SeqExposure, "1e3"}})},
             {"exposure=0.25;name=M31_Light_RAW_16_0.2500s_XXX;", "exposure=90.0;name=M31_Light_RAW_16_90s_XXX;",
              "exposure=1e3;name=M31_Light_RAW_16_1000s_XXX;"}},
            {"an exposure that is not a number removes the duration until a number comes",
             keepPanel,
             {sequenceRow({{SeqExposure, "abc"}}), sequenceRow({}), sequenceRow({{SeqExposure, " 5"}}),
              sequenceRow({{SeqExposure, "5"}})},
             {"exposure=abc;name=M31_Light_RAW_16_XXX;", "name=M31_Light_RAW_16_XXX;",
              "exposure= 5;name=M31_Light_RAW_16_XXX;", "exposure=5;name=M31_Light_RAW_16_5s_XXX;"}},
            {"encodeMode off: the entry keeps its blanks, the name has no mode",
             [](PanelChoices &p) { p.encodeMode = false; },
             {sequenceRow({{SeqMode, "RAW 16 2x2"}})},
             {"mode=RAW 16 2x2;name=M31_Light_300s_XXX;"}},
            {"a row's mode and filter replace the panel's, blanks as _",
             [](PanelChoices &p) { p.filter = "Ha"; },
             {sequenceRow({}), sequenceRow({{SeqMode, "RGB 24"}, {SeqFilter, "O III"}}), sequenceRow({})},
             {"name=M31_Light_RAW_16_Ha_300s_XXX;", "mode=RGB 24;filter=O III;name=M31_Light_RGB_24_O_III_300s_XXX;",
              "name=M31_Light_RGB_24_O_III_300s_XXX;"}},
            {"a disabled pop-up gives no part, even from a row",
             [](PanelChoices &p) {
                 // Disabling affects the name alone. The row's mode=RAW 8 and filter=Red are still
                 // written as entries, and neither they nor the panel's Ha reach the name.
                 p.modeEnabled = false;
                 p.filter = "Ha";
                 p.filterEnabled = false;
             },
             {sequenceRow({}), sequenceRow({{SeqMode, "RAW 8"}, {SeqFilter, "Red"}})},
             {"name=M31_Light_300s_XXX;", "mode=RAW 8;filter=Red;name=M31_Light_300s_XXX;"}},
            {"a name given in row 2 carries on to row 3",
             keepPanel,
             {sequenceRow({}), sequenceRow({{SeqName, "Flats"}}), sequenceRow({}), sequenceRow({{SeqName, "Bias"}})},
             {"name=M31_Light_RAW_16_300s_XXX;", "name=Flats_Light_RAW_16_300s_XXX;",
              "name=Flats_Light_RAW_16_300s_XXX;", "name=Bias_Light_RAW_16_300s_XXX;"}},
            {"a timed shutter and no row exposure: no duration",
             [](PanelChoices &p) { p.bulb = false; },
             {sequenceRow({{SeqCount, "3.0"}}), sequenceRow({{SeqExposure, "2.0"}})},
             {"count=3.0;name=M31_Light_RAW_16_XXX;", "exposure=2.0;name=M31_Light_RAW_16_2s_XXX;"}},
            {"encodeDuration off: exposures give no duration",
             [](PanelChoices &p) { p.encodeDuration = false; },
             {sequenceRow({{SeqExposure, "2.0"}})},
             {"exposure=2.0;name=M31_Light_RAW_16_XXX;"}},
            {"encodeFrameType off and no frame type selected give no frame part",
             [](PanelChoices &p) {
                 p.encodeFrameType = false;
                 // The filter pop-up stays enabled here, so it is this switch that keeps both the
                 // panel's Ha and the row's Red out of the name.
                 p.encodeFilter = false;
                 p.filter = "Ha";
             },
             {sequenceRow({{SeqFilter, "Red"}})},
             {"filter=Red;name=M31_RAW_16_300s_XXX;"}},
            {"columns in order, enabled never written, keep passed over",
             keepPanel,
             {sequenceRow({{SeqEnabled, "on"},
                           {SeqFocus, "on"},
                           {SeqIso, "800"},
                           {SeqAperture, "f/2.8"},
                           {SeqShutter, "1/125"},
                           {SeqDelay, "5.0"},
                           {SeqCount, "1.0"},
                           {SeqMode, "keep"}})},
             {"focus=on;iso=800;aperture=f/2.8;shutter=1/125;delay=5.0;count=1.0;name=M31_Light_RAW_16_300s_XXX;"}},
            {"short rows end early, extra columns are not written",
             keepPanel,
             {QStringList({"on", "", "keep", "keep", "keep", "2.0"}), QStringList(), BATCH_TEMPLATE + QStringList("x")},
             {"exposure=2.0;name=M31_Light_RAW_16_2s_XXX;", "name=M31_Light_RAW_16_2s_XXX;",
              "name=M31_Light_RAW_16_2s_XXX;"}},
    };
    for (const Case &c : cases) {
        PanelChoices choices = sequenceM31Panel();
        c.panel(choices);
        // Comparing whole lists also checks the count: build gives one batch per row passed in and
        // does not pad to 16.
        EXPECT_EQ(build(c.rows, choices).batches, c.expectedBatches) << c.what;
    }
}

// --- number text and parse --------------------------------------------------------------------

TEST(SequenceNumbers, NumberText)
{
    // Whole values get ".0", and the others get as many digits as reading back the same double
    // takes, which is 17 for 0.1 + 0.2. The pairs around each switch to exponent form fix its
    // place: 0.0001 stays plain but 1e-05 does not, and 9007199254740991 (2^53 - 1) stays plain
    // but 2^53 does not.
    const std::vector<std::pair<double, QString>> cases = {
            {30, "30.0"},
            {5, "5.0"},
            {0.5, "0.5"},
            {0.001, "0.001"},
            {0.0001, "0.0001"},
            {1e-05, "1e-05"},
            {-2.5, "-2.5"},
            {0.1 + 0.2, "0.30000000000000004"},
            {1e15, "1000000000000000.0"},
            {9007199254740991.0, "9007199254740991.0"},
            {9007199254740992.0, "9.007199254740992e+15"},
            {1e16, "1e+16"},
            {-1.5e20, "-1.5e+20"},
            {0, "0.0"},
            {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto &[value, text] : cases)
        EXPECT_EQ(numberText(value), text) << value;
}

TEST(SequenceNumbers, ParseNumber)
{
    // The entire text must be one finite decimal number: blanks are not trimmed, a trailing x is
    // not ignored, a comma is neither decimal point nor grouping, and 1e999 is refused because it
    // exceeds the range of a double.
    const std::vector<std::pair<QString, std::optional<double>>> cases = {
            {"1", 1.0},
            {"+1", 1.0},
            {"-2.5", -2.5},
            {"1e3", 1000.0},
            {"1E-3", 0.001},
            {"2.", 2.0},
            {".5", 0.5},
            {"300.0", 300.0},
            {" 1", std::nullopt},
            {"1 ", std::nullopt},
            {"abc", std::nullopt},
            {"", std::nullopt},
            {"1.5x", std::nullopt},
            {"1,5", std::nullopt},
            {"+", std::nullopt},
            {".", std::nullopt},
            {"+-1", std::nullopt},
            {"1e", std::nullopt},
            {"e3", std::nullopt},
            {"nan", std::nullopt},
            {"inf", std::nullopt},
            {"0x10", std::nullopt},
            {"1e999", std::nullopt},
            {QString::fromUtf8("\xd9\xa1"), std::nullopt}, // an Arabic-Indic one
    };
    for (const auto &[text, value] : cases)
        EXPECT_EQ(parseNumber(text), value) << text.toStdString();
}

// Number texts read back as the same double, whatever the process's locale says.
TEST(SequenceNumbers, NumberTextReadsBackUnderAnyLocale)
{
    const QLocale previousDefault;
    // Copied into a std::string because a later setlocale call may overwrite the buffer that the
    // returned pointer refers to.
    const std::string previousNumeric = std::setlocale(LC_NUMERIC, nullptr);
    // German writes a decimal comma, so any formatting or parsing that followed the default locale
    // would show up as 0,5 in place of 0.5.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8"); // may be missing; QLocale's default then still differs

    // The fixed seed makes the engine produce the same sequence in each run, so a failing value
    // can be met again.
    std::mt19937_64 random(20261215);
    // Powers from -12 to 20 take the values through both the plain and the exponent form of the
    // number text.
    std::uniform_real_distribution<double> exponents(-12, 20);
    std::uniform_real_distribution<double> mantissas(-10, 10);
    for (int i = 0; i < 2000; ++i) {
        const double value = mantissas(random) * std::pow(10.0, exponents(random));
        const QString text = numberText(value);
        // The comparison is exact on purpose, since a text that lost even the last bit of the
        // double has to fail.
        EXPECT_EQ(parseNumber(text), value) << text.toStdString();
    }
    EXPECT_EQ(numberText(0.5), "0.5");
    EXPECT_EQ(parseNumber("0.5"), 0.5);
    EXPECT_EQ(parseNumber("0,5"), std::nullopt);

    // Both locales are process-wide, so they are put back for whatever runs next. The checks above
    // are EXPECTs, which do not return early, so a failure still reaches these lines.
    std::setlocale(LC_NUMERIC, previousNumeric.c_str());
    QLocale::setDefault(previousDefault);
}

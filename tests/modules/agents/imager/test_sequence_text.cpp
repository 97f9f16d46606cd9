// Sequence texts as the imager panel writes them and as people type them at an INDI client: the run list, the
// batch texts (whole numbers in the C locale, errors naming key and value), the inheritance of batch values and the
// check of a whole sequence against the devices chosen.

#include "modules/agents/imager/Naming.h"
#include "modules/agents/imager/SequenceText.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace velnor::agents::imager;

namespace {

// Table-driven checks follow a sequence from typed text to a decision whether it can start.
// parseRunList turns the list into steps and parseBatchText turns one batch into optional values;
// checkSequence then takes the parsed list together with the raw batch texts and the devices, and
// inheritBatchValues fills in what a batch leaves out. A case struct pairs an input with its
// expected outcome, its PrintTo labels the case in gtest's output, and a TEST_P body does the
// comparing. The table cases are independent of each other, while the inheritance test hands a
// result from step to step, so the order of its steps matters.
struct RunListCase
{
    const char *text;
    // Compared for accepted lists only; the refused cases leave it empty.
    std::vector<int> steps; // batch numbers, 0 for park
    // Matched as a substring, so the wording around the quoted entry may change without breaking a
    // case.
    const char *errorNames; // a text the reason must hold; nullptr: accepted
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// RunListCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const RunListCase &c, std::ostream *out)
{
    *out << "\"" << c.text << "\"";
}

class RunListTest : public testing::TestWithParam<RunListCase>
{
};

TEST_P(RunListTest, ParsesOrNamesTheEntry)
{
    const RunListCase &c = GetParam();
    const Result<RunList> list = parseRunList(c.text);
    if (c.errorNames) {
        ASSERT_FALSE(list.ok()) << c.text;
        EXPECT_NE(list.error.find(c.errorNames), std::string::npos) << list.error;
        // A refused list has no steps to compare, so the test ends here.
        return;
    }
    ASSERT_TRUE(list.ok()) << list.error;
    std::vector<int> steps;
    // Counted here from the steps as a second opinion on batchCount(). A repeated batch counts
    // each time: "1;2;1;2;park;" gives 4, not 2.
    int batches = 0;
    for (const RunStep &step : list.value.steps) {
        // 0 can stand for park without being mistaken for a batch, because the entry "0" is
        // refused by the parser.
        steps.push_back(step.park ? 0 : step.batch);
        batches += step.park ? 0 : 1;
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(list.value.batchCount(), batches);
    // Park counts as something to run: "park;" has a batchCount() of 0 and yet is not empty.
    EXPECT_EQ(list.value.empty(), c.steps.empty());
}

// The cases fix both ends of the range (16 is taken, 17 and 0 are not) and the strict form of an
// entry: lower-case "park", digits without sign, space or decimals, and a ";" after the last entry
// too. Leading zeros are allowed, so "01" is batch 1. The twenty-digit number does not fit in 64
// bits and has to be refused as typed rather than wrap round to some valid batch.
INSTANTIATE_TEST_SUITE_P(SequenceText, RunListTest,
                         testing::Values(RunListCase{"", {}, nullptr}, // the empty list: no error, nothing to run
                                         RunListCase{"1;2;1;2;park;", {1, 2, 1, 2, 0}, nullptr},
                                         RunListCase{"16;", {16}, nullptr}, RunListCase{"park;", {0}, nullptr},
                                         RunListCase{"01;", {1}, nullptr}, RunListCase{"17;", {}, "\"17\""},
                                         RunListCase{"0;", {}, "\"0\""}, RunListCase{"1;2", {}, "\"2\" is not ended"},
                                         RunListCase{"1;;2;", {}, "entry \"\""}, RunListCase{"Park;", {}, "\"Park\""},
                                         RunListCase{" 1;", {}, "\" 1\""}, RunListCase{"+1;", {}, "\"+1\""},
                                         RunListCase{"1.0;", {}, "\"1.0\""}, RunListCase{"1,2;", {}, "\"1,2\""},
                                         RunListCase{"1;x;park;", {}, "\"x\""},
                                         RunListCase{"99999999999999999999;", {}, "\"99999999999999999999\""}));

// Every member has a default, so a case can use designated initialisers and name just the keys it
// is about. C++ requires the designators in declaration order, hence exposure before delay before
// count whatever the order in the text. The members left out are compared as well: a case also
// states that nothing else was read.
struct BatchCase
{
    const char *text = "";
    // An unset optional means the key was not given, which differs from a given zero such as
    // "delay=0".
    std::optional<double> exposure = {}, delay = {};
    std::optional<int> count = {};
    std::optional<bool> autofocus = {};
    std::optional<std::string> filter = {}, mode = {}, iso = {}, name = {};
    const char *errorNames = nullptr; // nullptr: accepted
};

void PrintTo(const BatchCase &c, std::ostream *out)
{
    *out << "\"" << c.text << "\"";
}

class BatchTextTest : public testing::TestWithParam<BatchCase>
{
};

// Unlike the run list test, this one goes on after an expected error, because the values beside a
// bad entry are part of the result. A value that was itself refused must stay unset:
// "exposure=2;count=10.5;" yields exposure 2 and no count.
TEST_P(BatchTextTest, ReadsEveryKeyOrNamesKeyAndValue)
{
    const BatchCase &c = GetParam();
    const Result<BatchText> batch = parseBatchText(c.text);
    if (c.errorNames) {
        ASSERT_FALSE(batch.ok()) << c.text;
        EXPECT_NE(batch.error.find(c.errorNames), std::string::npos) << batch.error;
    } else {
        ASSERT_TRUE(batch.ok()) << c.text << ": " << batch.error;
    }
    // What could be read is there even when another entry failed.
    EXPECT_EQ(batch.value.exposureSeconds, c.exposure) << c.text;
    EXPECT_EQ(batch.value.delaySeconds, c.delay) << c.text;
    EXPECT_EQ(batch.value.count, c.count) << c.text;
    EXPECT_EQ(batch.value.autofocus, c.autofocus) << c.text;
    EXPECT_EQ(batch.value.filter, c.filter) << c.text;
    EXPECT_EQ(batch.value.mode, c.mode) << c.text;
    EXPECT_EQ(batch.value.iso, c.iso) << c.text;
    EXPECT_EQ(batch.value.name, c.name) << c.text;
}

// A number is judged by its value, not its spelling: "10.0" and "1e2" are the counts 10 and 100,
// while "10.5" is refused. One leading "+" is accepted, but "++5" and "+-5" are not. An entry is
// split at its first "=", so "name=a=b.c;" keeps "a=b.c" as the name. For exposure and delay 3600
// is the upper limit, as the cases with 3600 and 3601 show.
INSTANTIATE_TEST_SUITE_P(
        SequenceText, BatchTextTest,
        testing::Values(
                // The panel's own texts.
                BatchCase{.text = "exposure=300.0;count=10.0;filter=Red;name=M31_Light_RAW_16_Red_300s_XXX;",
                          .exposure = 300.0,
                          .count = 10,
                          .filter = "Red",
                          .name = "M31_Light_RAW_16_Red_300s_XXX"},
                BatchCase{.text = "exposure=0.5;count=20.0;filter=Blue;name=Flats_Light_RAW_16_Blue_0.5000s_XXX;",
                          .exposure = 0.5,
                          .count = 20,
                          .filter = "Blue",
                          .name = "Flats_Light_RAW_16_Blue_0.5000s_XXX"},
                BatchCase{.text = "name=Flats_Light_RAW_16_Blue_0.5000s_XXX;",
                          .name = "Flats_Light_RAW_16_Blue_0.5000s_XXX"},
                BatchCase{.text = "focus=on;iso=800;mode=RAW 16;delay=2.5;exposure=0.001;",
                          .exposure = 0.001,
                          .delay = 2.5,
                          .autofocus = true,
                          .mode = "RAW 16",
                          .iso = "800"},
                // Any order, the last of a repeated key, "keep" and empty as not given.
                BatchCase{.text = "exposure=1e-05;count=3;", .exposure = 1e-05, .count = 3},
                BatchCase{.text = "count=2;count=3;", .count = 3},
                BatchCase{.text = "iso=keep;filter=;exposure=;name=;"},
                BatchCase{.text = "name=a=b.c;", .name = "a=b.c"}, BatchCase{.text = ""},
                BatchCase{.text = ";;count=4;", .count = 4},
                // Numbers read whole, "+" allowed.
                BatchCase{.text = "count=+5;exposure=+2;", .exposure = 2.0, .count = 5},
                BatchCase{.text = "count=1e2;", .count = 100},
                BatchCase{.text = "count=100000;delay=3600;", .delay = 3600.0, .count = 100000},
                BatchCase{.text = "focus=0;", .autofocus = false}, BatchCase{.text = "focus=1.5;", .autofocus = true},
                BatchCase{.text = "focus=off;", .autofocus = false},
                // Bad values: the batch fails, naming key and value; the rest is still read.
                BatchCase{.text = "count=abc;filter=Red;",
                          .filter = "Red",
                          .errorNames = "count \"abc\" is not a number"},
                BatchCase{.text = "exposure=2;count=10.5;",
                          .exposure = 2.0,
                          .errorNames = "count \"10.5\" is not a whole number"},
                BatchCase{.text = "count=0;", .errorNames = "count \"0\" is outside 1"},
                BatchCase{.text = "count= 5;", .errorNames = "count \" 5\""},
                BatchCase{.text = "count=5 ;", .errorNames = "count \"5 \""},
                BatchCase{.text = "count=++5;", .errorNames = "count \"++5\""},
                BatchCase{.text = "count=+-5;", .errorNames = "count \"+-5\""},
                BatchCase{.text = "exposure=-1;", .errorNames = "exposure \"-1\""},
                BatchCase{.text = "exposure=nan;", .errorNames = "exposure \"nan\""},
                BatchCase{.text = "exposure=inf;", .errorNames = "exposure \"inf\""},
                BatchCase{.text = "exposure=0x10;", .errorNames = "exposure \"0x10\""},
                BatchCase{.text = "exposure=3601;", .errorNames = "exposure \"3601\" is outside 0 to 3600"},
                BatchCase{.text = "delay=1,5;", .errorNames = "delay \"1,5\""},
                BatchCase{.text = "focus=yes;", .errorNames = "focus \"yes\""},
                // Malformed entries: a text cut short must not run as a shorter one.
                BatchCase{.text = "count=10", .errorNames = "\"count=10\" is not ended"},
                BatchCase{.text = "count;", .errorNames = "\"count\" has no \"=\""},
                // A key the agent does not know is no setting left alone: the batch would run at the offset there
                // is. The rest is still read.
                BatchCase{.text = "count=3;offset=150;exposure=1e-05;",
                          .exposure = 1e-05,
                          .count = 3,
                          .errorNames = "unknown key \"offset\""},
                BatchCase{.text = "Count=3;", .errorNames = "unknown key \"Count\""}));

TEST(SequenceText, EveryProblemOfABatchIsListedInOrder)
{
    // Five of the six entries are bad, each in its own way, and the good one, the filter, sits
    // among them to show that reading goes on after a failure.
    const Result<BatchText> batch = parseBatchText("offset=150;count=abc;filter=L;gain;exposure=-1;count=2");
    // The whole vector is compared, so the order of the text and the absence of extra problems are
    // checked too.
    EXPECT_EQ(batch.value.problems,
              (std::vector<std::string>{"unknown key \"offset\"", "count \"abc\" is not a number",
                                        "entry \"gain\" has no \"=\"", "exposure \"-1\" is outside 0 to 3600",
                                        "entry \"count=2\" is not ended by \";\""}));
    // The error carries the first problem alone, with "batch: " in front. The entries of problems
    // have no such prefix, and in the results of checkSequence they appear behind the batch's
    // number instead, as in "batch 1: unknown key".
    EXPECT_EQ(batch.error, "batch: unknown key \"offset\"");
    EXPECT_EQ(batch.value.filter, std::optional<std::string>("L"));
}

struct CheckCase
{
    // A label for the output; the check does not use it.
    const char *what;
    std::string runList;
    // Keyed by the batch number as the run list writes it, from 1 to kSequenceBatches. A batch not
    // in the map has an empty text.
    std::map<int, std::string> batches;
    std::vector<std::string> problems; // empty: the sequence can start
    // Last and with defaults, so that a case with all devices present can leave them out. The
    // cases set them by position: camera, wheel, focuser, mount.
    bool camera = true, wheel = true, focuser = true, mount = true;
};

void PrintTo(const CheckCase &c, std::ostream *out)
{
    *out << c.what;
}

class SequenceCheckTest : public testing::TestWithParam<CheckCase>
{
};

TEST_P(SequenceCheckTest, NamesEveryProblemOfTheRunListsBatchesAtOnce)
{
    const CheckCase &c = GetParam();
    const Result<RunList> list = parseRunList(c.runList);
    // The list has to parse before its batches can be checked; malformed lists belong to
    // RunListTest.
    ASSERT_TRUE(list.ok()) << list.error;
    // One text per possible batch, listed or not; batch 1 lands at index 0.
    std::vector<std::string> batches(kSequenceBatches);
    for (const auto &[number, text] : c.batches)
        batches[size_t(number - 1)] = text;
    SequenceDevices devices;
    devices.camera = c.camera;
    // A camera with the modes "RAW 16" and "RAW 8" and no ISO.
    devices.choiceProblem = [](const std::string &key, const std::string &value) -> std::string {
        // Any other key the check asks the camera about ends here. That is how "iso" and
        // "aperture" get a message about the camera, while "offset" and "gain" are reported as
        // unknown keys.
        if (key != "mode")
            return "the camera has no " + key + " choice";
        if (value != "RAW 16" && value != "RAW 8")
            return "mode \"" + value + "\" is not a choice of the camera";
        // An empty text means that the camera accepts the choice.
        return {};
    };
    // Left unset without a wheel. The position gives the slot number, counted from 1, so
    // "filter=4;" means "B". "hα" matches "Hα" because case is ignored, but "Ha" is a different
    // name.
    if (c.wheel)
        devices.wheelSlots = std::vector<std::string>{"L", "R", "G", "B", "Hα"};
    // The reason is set just when the device is missing; a sequence that does not ask for
    // autofocus must pass even so, and the same goes for park below.
    if (!c.focuser)
        devices.autofocusProblem = "no focuser is chosen";
    if (!c.mount)
        devices.parkProblem = "no related mount agent is on";
    EXPECT_EQ(checkSequence(list.value, batches, devices), c.problems);
}

// The expected order is the missing camera first, then the batches, then park. Without a camera
// its choices are not judged one by one: "iso=800" and "mode=RAW 12" add nothing to "no camera is
// chosen". With a camera the last of a repeated key decides, so "mode=RAW 12;mode=RAW 8;" raises
// no problem about the mode.
INSTANTIATE_TEST_SUITE_P(
        SequenceText, SequenceCheckTest,
        testing::Values(CheckCase{"the panel's texts, filters by name, in any case and by slot",
                                  "1;2;3;1;park;",
                                  {{1, "exposure=300.0;count=10.0;filter=L;mode=RAW 16;name=M31_Light_L_300s_XXX;"},
                                   {2, "focus=on;filter=hα;name=M31_XXX;"},
                                   {3, "filter=4;"}},
                                  {}},
                        CheckCase{"unknown keys and a filter the wheel lacks, named in one go",
                                  "1;2;",
                                  {{1, "count=2;offset=150;gain=3;"}, {2, "filter=Ha;"}},
                                  {"batch 1: unknown key \"offset\"", "batch 1: unknown key \"gain\"",
                                   "batch 2: no filter \"Ha\" in the wheel (L, R, G, B, Hα)"}},
                        CheckCase{"a batch listed twice is named once; batches not listed are not read",
                                  "2;2;park;",
                                  {{1, "offset=1;"}, {2, "count=abc;"}},
                                  {"batch 2: count \"abc\" is not a number"}},
                        CheckCase{"every device the texts need",
                                  "1;2;park;",
                                  {{1, "filter=L;iso=800;"}, {2, "focus=on;mode=RAW 12;"}},
                                  {"no camera is chosen", "batch 1: filter \"L\" but no filter wheel is chosen",
                                   "batch 2: focus=on but no focuser is chosen", "park: no related mount agent is on"},
                                  false,
                                  false,
                                  false,
                                  false},
                        CheckCase{"the camera's choices",
                                  "1;",
                                  {{1, "iso=800;mode=RAW 12;mode=RAW 8;aperture=f/4;"}},
                                  {"batch 1: the camera has no iso choice",
                                   "batch 1: the camera has no aperture choice"}},
                        CheckCase{"what is not asked for is not needed",
                                  "1;",
                                  {{1, "focus=off;count=3;"}},
                                  {},
                                  true,
                                  false,
                                  false,
                                  false},
                        CheckCase{"a name whose files cannot be listed",
                                  "1;",
                                  {{1, "name=" + std::string(150, 'M') + "_XXX;"}},
                                  {"batch 1: name=" + std::string(150, 'M') +
                                   "_XXX: " + prefixProblem(std::string(150, 'M') + "_XXX")}},
                        CheckCase{"an empty batch and a park alone need a camera and a mount only",
                                  "1;park;",
                                  {},
                                  {},
                                  true,
                                  false,
                                  false,
                                  true}));

struct InheritCase
{
    const char *text;
    // The values in force after this step, in the order exposure, delay, count:
    // "exposure=120;count=1;delay=10;" gives {120, 10, 1}.
    BatchValues expected;
};

TEST(SequenceText, MissingValuesComeFromTheBatchBefore)
{
    // A run of batches, each starting from the values the one before used; the first from "AGENT_IMAGER_BATCH".
    const BatchValues property{30, 5, 4};
    // The third step sets the delay from 5 to 0, which shows that a given zero replaces the
    // inherited value. A filter or a name alone changes none of the three.
    const InheritCase run[] = {
            {"filter=Red;", {30, 5, 4}},
            {"exposure=0.5;", {0.5, 5, 4}},
            {"count=20.0;delay=0;", {0.5, 0, 20}},
            {"name=x_XXX;", {0.5, 0, 20}},
            {"exposure=120;count=1;delay=10;", {120, 10, 1}},
    };
    BatchValues previous = property;
    for (const InheritCase &step : run) {
        const Result<BatchText> batch = parseBatchText(step.text);
        // An assertion rather than an expectation, since the later steps build on this one.
        ASSERT_TRUE(batch.ok()) << batch.error;
        // The merged result is carried on, not just what the text said: the exposure of 0.5 from
        // the second step still holds in the fourth, two batches later.
        previous = inheritBatchValues(batch.value, previous);
        EXPECT_EQ(previous, step.expected) << step.text;
    }
}

} // namespace

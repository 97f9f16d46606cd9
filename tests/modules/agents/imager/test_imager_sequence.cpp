// Sequences of the imager agent against the camera and wheel simulators and a stand-in mount agent on the
// in-process bus: a run list of batches as the panel writes it, each batch with its own filter, count and names,
// then a park; a batch whose values cannot be applied; run lists that cannot run; a park that cannot be done.
#include "tests/modules/agents/imager/AgentTestSupport.h"
#include "tests/modules/agents/imager/TestFiles.h"
#include "tests/modules/agents/imager/TestMountAgent.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace imager_agent_test {

using imagertest::fitsKeyword;

namespace {

const std::string camera = "Camera Simulator";
const std::string wheel = "Wheel Simulator";

// The values STATS showed for `item`, in order, without repeats.
std::vector<double> statsSeen(Client &c, size_t from, const char *item)
{
    std::vector<double> seen;
    for (const Event &e : c.since(from, "update", "AGENT_IMAGER_STATS")) {
        const double value = e.numbers.at(item);
        if (seen.empty() || seen.back() != value)
            seen.push_back(value);
    }
    return seen;
}

} // namespace

class ImagerSequenceTest : public ImagerAgentTest
{
protected:
    void SetUp() override
    {
        ImagerAgentTest::SetUp();
        simulator = std::make_unique<Simulator>("velnor_ccd_simulator", wheel);
        ASSERT_EQ(simulator->result, VELNOR_OK);
    }
    void TearDown() override
    {
        c.reset();
        ImagerAgentTest::TearDown();
        mount.reset();
        simulator.reset();
    }

    // A mount agent on the bus before the agent starts, so that it is among the related agents.
    void addMount(bool refuses = false)
    {
        mount = std::make_unique<TestMountAgent>(refuses);
        ASSERT_EQ(mount->attach(), VELNOR_OK);
    }

    // The agent with the camera and the wheel chosen, 64 × 64 FITS frames stored (LOCAL), PREFIX "M31_Light_XXX",
    // batch values 0.01 s, no delay, `count`.
    void prepare(int count = 1)
    {
        // The client is there before the agent, so that it hears every definition as the agent makes it: a client
        // that attaches while the agent fills its lists may be given a list older than the last one sent.
        c = std::make_unique<Client>();
        ASSERT_EQ(c->client.attach(), VELNOR_OK);
        startAgent();
        ASSERT_TRUE(c->waitFor(0, "define", "AGENT_IMAGER_RESUME"));
        ASSERT_TRUE(listHas(*c, "FILTER_CCD_LIST", camera));
        chooseDevice(*c, "FILTER_CCD_LIST", camera);
        ASSERT_TRUE(c->waitFor(0, "define", "CCD_FRAME"));
        ASSERT_TRUE(c->waitFor(0, "define", "AGENT_START_PROCESS"));
        ASSERT_TRUE(listHas(*c, "FILTER_WHEEL_LIST", wheel));
        chooseDevice(*c, "FILTER_WHEEL_LIST", wheel);
        ASSERT_TRUE(c->waitFor(0, "define", "AGENT_WHEEL_FILTER"));
        writeNumber(*c, "CCD_FRAME", {{"LEFT", 512}, {"TOP", 512}, {"WIDTH", 64}, {"HEIGHT", 64}});
        writeSwitch(*c, "CCD_IMAGE_FORMAT", {{"FITS", true}});
        writeSwitch(*c, "CCD_UPLOAD_MODE", {{"LOCAL", true}});
        writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", "M31_Light_XXX"}});
        writeNumber(*c, "AGENT_IMAGER_BATCH", {{"EXPOSURE", 0.01}});
        writeNumber(*c, "AGENT_IMAGER_BATCH", {{"DELAY", 0}});
        writeNumber(*c, "AGENT_IMAGER_BATCH", {{"COUNT", double(count)}});
        ASSERT_TRUE(c->settle());
    }
    void relateMount(bool on)
    {
        ASSERT_TRUE(listHas(*c, "FILTER_RELATED_AGENT_LIST", TestMountAgent::name));
        writeSwitch(*c, "FILTER_RELATED_AGENT_LIST", {{TestMountAgent::name, on}});
        ASSERT_TRUE(c->settle());
    }
    // The texts as the panel writes them: every batch, then the run list.
    void writeSequence(const std::string &runList, const std::map<int, std::string> &batches)
    {
        for (int n = 1; n <= ImagerAgent::kSequenceBatches; ++n) {
            const std::string item = "BATCH_" + std::to_string(n);
            const auto text = batches.find(n);
            writeText(*c, "AGENT_IMAGER_SEQUENCE", {{item.c_str(), text == batches.end() ? "" : text->second}});
        }
        writeText(*c, "AGENT_IMAGER_SEQUENCE", {{"SEQUENCE", runList}});
        ASSERT_TRUE(c->settle());
    }
    size_t start() { return startRun(*c, "SEQUENCE"); }
    Event end(size_t from, double seconds = 180)
    {
        return runEnd(*c, from, std::chrono::milliseconds(int64_t(seconds * 1000)));
    }
    std::string images() const { return dataFolder + "/images"; }
    std::string journals() const { return dataFolder + "/journal"; }

    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<TestMountAgent> mount;
    std::unique_ptr<Client> c;
};

TEST_F(ImagerSequenceTest, RunsTheBatchesOfTheRunListWithTheirFiltersAndNamesThenParks)
{
    addMount();
    prepare();
    relateMount(true);
    // The filters are found by the names the wheel shows: slots 2 and 4 are named anew.
    const size_t renamed = c->size();
    const char *slotItems[] = {"SLOT_NAME_2", "SLOT_NAME_4"};
    const char *filterNames[] = {"Red", "Blue"};
    velnor_change_text_property(c->client.record(), wheel.c_str(), "WHEEL_SLOT_NAME", 2, slotItems, filterNames);
    ASSERT_TRUE(bustest::waitUntil([&] {
        for (const Event &e : c->since(renamed, "define", "AGENT_WHEEL_FILTER"))
            if (e.labels.size() >= 4 && e.labels[1] == "Red" && e.labels[3] == "Blue")
                return true;
        return false;
    }));

    // Two rows, the run list twice, then park; exposures shortened to 0.01 s.
    const std::string red = "M31_Light_RAW_16_Red_0.0100s_XXX";
    const std::string blue = "Flats_Light_RAW_16_Blue_0.0100s_XXX";
    std::map<int, std::string> batches = {
            {1, "exposure=0.01;count=10.0;filter=Red;name=" + red + ";"},
            {2, "exposure=0.01;count=20.0;filter=Blue;name=" + blue + ";"},
    };
    for (int n = 3; n <= ImagerAgent::kSequenceBatches; ++n)
        batches[n] = "name=" + blue + ";";
    writeSequence("1;2;1;2;park;", batches);

    const size_t from = start();
    const Event last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(last.message, "Sequence ended: 60 saved");
    const std::vector<Event> starts = c->since(from, "update", "AGENT_START_PROCESS");
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front().state, VELNOR_STATE_BUSY);
    EXPECT_TRUE(starts.front().switches.at("SEQUENCE"));
    EXPECT_EQ(statsSeen(*c, from, "BATCHES"), (std::vector<double>{4}));
    EXPECT_EQ(statsSeen(*c, from, "BATCH"), (std::vector<double>{0, 1, 2, 3, 4}));

    // Each batch's files carry its name template, numbered on where the first run of the batch left off, and the
    // filter that was in the beam.
    std::set<std::string> expected;
    for (int i = 1; i <= 20; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%03d", i);
        expected.insert(red.substr(0, red.size() - 3) + number + ".fits");
    }
    for (int i = 1; i <= 40; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%03d", i);
        expected.insert(blue.substr(0, blue.size() - 3) + number + ".fits");
    }
    EXPECT_EQ(filesIn(images()), expected);
    for (const std::string &file : filesIn(images()))
        EXPECT_EQ(fitsKeyword(images() + "/" + file, "FILTER"), file.rfind("M31", 0) == 0 ? "Red" : "Blue") << file;

    // The journal holds the frames in the order of the run list: BATCH 1 to 4, 10, 20, 10 and 20 frames.
    std::vector<std::pair<int, std::string>> runs; // batch, name template stem; one per batch
    std::map<int, int> perBatch;
    for (const QJsonObject &record : journalRecords(journals(), "saved")) {
        const int batch = record.value("batch").toInt();
        const std::string file = record.value("file").toString().toStdString();
        ++perBatch[batch];
        if (runs.empty() || runs.back().first != batch)
            runs.emplace_back(batch, file.substr(0, file.find("_Light")));
    }
    EXPECT_EQ(runs, (std::vector<std::pair<int, std::string>>{{1, "M31"}, {2, "Flats"}, {3, "M31"}, {4, "Flats"}}));
    EXPECT_EQ(perBatch, (std::map<int, int>{{1, 10}, {2, 20}, {3, 10}, {4, 20}}));
    EXPECT_TRUE(journalRecords(journals(), "failed").empty());

    // Then the mount was parked, once.
    EXPECT_EQ(mount->parks(), 1);
    EXPECT_TRUE(mount->parked());
}

TEST_F(ImagerSequenceTest, ABatchWhoseValuesCannotBeAppliedFailsAloneAndTheSequenceGoesOn)
{
    struct Case
    {
        const char *batch;
        int failed;          // frames of the failed batch
        const char *because; // in each failed record's reason
    };
    const Case cases[] = {
            {"filter=Purple;count=3;", 3, "filter \"Purple\" is not a filter of the wheel"},
            {"count=abc;", 2, "count \"abc\" is not a number"}, // the count of "AGENT_IMAGER_BATCH"
            {"iso=800;count=3;", 3, "the camera has no ISO choice"},
            {"mode=RAW 16 9x9;count=4;", 4, "mode \"RAW 16 9x9\" is not a choice of the camera"},
    };
    // A name whose files the agent's list could not hold whole (159 bytes).
    const std::string longName = "count=2;name=" + std::string(150, 'M') + "_XXX;";
    const Case tooLong{longName.c_str(), 2, "more than the 127 a listed file name can hold"};
    prepare(2);
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back(tooLong);
    for (const Case &k : all) {
        SCOPED_TRACE(k.batch);
        for (const std::string &name : filesIn(images()))
            std::filesystem::remove(images() + "/" + name);
        std::filesystem::remove_all(journals());
        // The batch after it runs, with a mode chosen by its label in another case.
        writeSequence("1;2;", {{1, k.batch}, {2, "mode=raw 16 2x2;count=2;name=Good_XXX;"}});
        const Event last = end(start());
        EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
        EXPECT_EQ(last.message, "Sequence ended: 2 saved, " + std::to_string(k.failed) + " failed");
        const std::vector<QJsonObject> failed = journalRecords(journals(), "failed");
        EXPECT_EQ(failed.size(), size_t(k.failed));
        for (const QJsonObject &record : failed) {
            EXPECT_NE(record.value("reason").toString().toStdString().find(k.because), std::string::npos)
                    << record.value("reason").toString().toStdString();
            EXPECT_EQ(record.value("batch").toInt(), 1);
        }
        EXPECT_EQ(filesIn(images()), (std::set<std::string>{"Good_001.fits", "Good_002.fits"}));
        // 64 × 64 pixels binned 2 × 2 by the mode.
        EXPECT_EQ(fitsKeyword(images() + "/Good_001.fits", "NAXIS1"), "32");
        ASSERT_TRUE(c->settle());
    }
}

TEST_F(ImagerSequenceTest, ARunListThatCannotRunEndsAtOnceAndAnEmptyOneEndsOk)
{
    struct Case
    {
        const char *runList;
        int state;
        const char *message;
    };
    const Case cases[] = {
            {"1;x;park;", VELNOR_STATE_ALERT,
             "Sequence not started: entry \"x\" is neither a batch number 1 to 16 nor \"park\""},
            {"1;17;", VELNOR_STATE_ALERT,
             "Sequence not started: entry \"17\" is neither a batch number 1 to 16 nor \"park\""},
            {"1;2", VELNOR_STATE_ALERT, "Sequence not started: entry \"2\" is not ended by \";\""},
            {"", VELNOR_STATE_OK, "Sequence is empty"},
    };
    prepare();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.runList);
        writeSequence(k.runList, {{1, "count=1;"}, {2, "count=1;"}});
        const size_t from = start();
        const Event last = end(from, 10);
        EXPECT_EQ(last.state, k.state);
        EXPECT_EQ(last.message, k.message);
        if (k.state == VELNOR_STATE_ALERT) {
            EXPECT_EQ(c->since(from, "update", "AGENT_START_PROCESS").front().state, VELNOR_STATE_ALERT)
                    << "ended at once, never running";
        }
        ASSERT_TRUE(c->settle());
        EXPECT_TRUE(c->since(from, "update", "CCD_EXPOSURE").empty()) << "no frame taken";
    }
    EXPECT_TRUE(filesIn(images()).empty());
}

TEST_F(ImagerSequenceTest, AFailedAutofocusIsAWarningAndTheBatchStillRuns)
{
    // No focuser is chosen: the autofocus before the batch fails.
    prepare();
    writeSequence("1;", {{1, "focus=on;count=2;name=Focused_XXX;"}});
    const size_t from = start();
    const Event last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(last.message, "Sequence ended: 2 saved");
    EXPECT_EQ(filesIn(images()), (std::set<std::string>{"Focused_001.fits", "Focused_002.fits"}));
    size_t warnings = 0;
    for (const Event &e : c->since(from, "message", ""))
        if (e.message.rfind("Warning: autofocus before batch 1 failed", 0) == 0)
            ++warnings;
    EXPECT_EQ(warnings, 1u);
}

TEST_F(ImagerSequenceTest, AParkThatCannotBeDoneEndsInAlertAndKeepsTheFrames)
{
    struct Case
    {
        const char *what;
        bool related, refuses;
        std::string failure;
    };
    const Case cases[] = {
            {"no related mount", false, false, "not parked: no related mount agent is on"},
            {"the mount refuses", true, true, std::string("not parked: ") + TestMountAgent::refusal},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::filesystem::remove_all(dataFolder);
        addMount(k.refuses);
        prepare();
        relateMount(k.related);
        writeSequence("1;park;", {{1, "count=1;name=Kept_XXX;"}});
        const Event last = end(start());
        EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
        EXPECT_EQ(last.message, "Sequence ended: 1 saved; " + k.failure);
        EXPECT_EQ(filesIn(images()), (std::set<std::string>{"Kept_001.fits"}));
        EXPECT_EQ(mount->parks(), k.related ? 1 : 0);
        EXPECT_FALSE(mount->parked());
        c.reset();
        stopAgent();
        mount.reset();
    }
}

} // namespace imager_agent_test

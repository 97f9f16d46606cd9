// Dithering between the frames of a batch, against a small guider agent of the test on the in-process bus: the
// imager agent triggers a dither only while its related guider guides, starts no exposure while the guider
// settles, journals each settle time, shows the guider's error in STATS "DITHERING", goes on after a settle that
// timed out, and lets go of the wait when its run is aborted. And a barrier at breakpoints with no other imager
// agent to wait for.
#include "modules/agents/common/AgentDevice.h"
#include "modules/agents/common/Strand.h"

#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "contract/ImagerNames.h"
#include "tests/modules/agents/imager/AgentTestSupport.h"
#include "tests/support/AgentClock.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace contract = velnor::contract;

namespace imager_agent_test {

namespace {

using velnor::agents::AgentDevice;
using velnor::agents::Answer;
using velnor::agents::Strand;
using velnor::devices::Property;

const std::string camera = "Camera Simulator";
const std::string guiderName = "Guider Agent";

} // namespace

// How the test guider answers a dither.
enum class Reply {
    Settle,  // BUSY, then after settleSeconds the errors and OK
    TimeOut, // BUSY, then after settleSeconds ALERT, as a guider whose settle time limit passed
    Silent,  // BUSY, and nothing more
};

// A guider agent as far as dithering goes: its process, statistics, settings and the dither trigger.
class TestGuider
{
public:
    TestGuider()
    {
        strand.sync([this] {
            Property process = Property::switches(guiderName, contract::kStartProcess, "Process", "Start",
                                                  VELNOR_PERM_RW, VELNOR_RULE_AT_MOST_ONE,
                                                  {{"PREVIEW", "Preview", false},
                                                   {"CALIBRATION", "Calibrate", false},
                                                   {"CALIBRATION_AND_GUIDING", "Calibrate and guide", false},
                                                   {"GUIDING", "Guide", false}});
            process.setState(VELNOR_STATE_IDLE);
            device.add(std::move(process));
            device.add(Property::numbers(guiderName, contract::kGuiderStats, "Process", "Statistics", VELNOR_PERM_RO,
                                         {{"FRAME", "Frame", "%.0f", 0, 1e6, 1, 0},
                                          {"PHASE", "Phase", "%.0f", -1, 100, 1, 0},
                                          {"RMSE_RA", "RMSE RA (px)", "%.3f", 0, 100, 0.001, 0},
                                          {"RMSE_DEC", "RMSE Dec (px)", "%.3f", 0, 100, 0.001, 0},
                                          {"DITHERING", "Dithering (px)", "%.2f", 0, 100, 0.01, 0}}));
            Property settings =
                    Property::numbers(guiderName, contract::kGuiderSettings, "Settings", "Settings", VELNOR_PERM_RW,
                                      {{"DITHERING_SETTLE_TIME_LIMIT", "Settle limit (s)", "%.0f", 0, 3600, 1, 60}});
            settings.setState(VELNOR_STATE_OK);
            device.add(std::move(settings));
            Property dither =
                    Property::switches(guiderName, contract::kGuiderDither, "Process", "Dither", VELNOR_PERM_RW,
                                       VELNOR_RULE_AT_MOST_ONE, {{"TRIGGER", "Dither", false}});
            dither.setState(VELNOR_STATE_IDLE);
            device.add(std::move(dither),
                       [this](Property &p, const velnor::agents::Write &w) { return onDither(p, w); });
            result = device.attach();
        });
    }
    ~TestGuider()
    {
        strand.stop();
        device.detach();
    }

    // "AGENT_START_PROCESS" in `state` with `item` on ("" none), and STATS "PHASE".
    void setProcess(velnor_property_state state, const std::string &item, double phase)
    {
        strand.sync([&] {
            Property *process = device.find(contract::kStartProcess);
            const velnor_property *record = process->record();
            for (int i = 0; i < record->count; ++i)
                process->setOn(record->items[i].name, item == record->items[i].name);
            process->setState(state);
            device.update(*process);
            Property *stats = device.find(contract::kGuiderStats);
            stats->setValue("PHASE", phase);
            // The error while guiding before a dither: 1 px in all; a settle ends with 0.5 px (finish()).
            stats->setValue("RMSE_RA", 0.6);
            stats->setValue("RMSE_DEC", 0.8);
            stats->setState(VELNOR_STATE_OK);
            device.update(*stats);
        });
    }
    void setSettleLimit(double seconds)
    {
        strand.sync([&] {
            Property *settings = device.find(contract::kGuiderSettings);
            settings->setValue("DITHERING_SETTLE_TIME_LIMIT", seconds);
            device.update(*settings);
        });
    }
    // Ends the dither in progress as a settled one, with the errors that give a total of 0.5 px.
    void settle()
    {
        strand.sync([this] { finish(VELNOR_STATE_OK, {}); });
    }

    int triggers() const { return triggers_; }

    std::atomic<Reply> reply{Reply::Settle};
    double settleSeconds = 0.3;
    Strand strand{"test guider"};
    AgentDevice device{strand, guiderName, "1.0"};
    velnor_result result = VELNOR_FAILED;

private:
    Answer onDither(Property &property, const velnor::agents::Write &write)
    {
        const velnor::agents::Write::Item *trigger = write.item("TRIGGER");
        if (!trigger || !trigger->on)
            return Answer::accept();
        ++triggers_;
        property.setOn("TRIGGER", false);
        property.setState(VELNOR_STATE_BUSY);
        const Reply how = reply;
        if (how != Reply::Silent)
            strand.postAfter(settleSeconds, [this, how] {
                if (how == Reply::Settle)
                    finish(VELNOR_STATE_OK, {});
                else
                    finish(VELNOR_STATE_ALERT, "Settle timed out");
            });
        return Answer::accept();
    }
    void finish(velnor_property_state state, const std::string &message)
    {
        Property *stats = device.find(contract::kGuiderStats);
        stats->setValue("RMSE_RA", 0.3);
        stats->setValue("RMSE_DEC", 0.4);
        device.update(*stats);
        Property *dither = device.find(contract::kGuiderDither);
        dither->setState(state);
        device.update(*dither, message);
    }

    std::atomic<int> triggers_{0};
};

using bustest::Recorder;

class ImagerDitherTest : public ImagerAgentTest
{
protected:
    void SetUp() override
    {
        ImagerAgentTest::SetUp();
        simulator = std::make_unique<Simulator>("velnor_ccd_simulator", "Wheel Simulator");
        ASSERT_EQ(simulator->result, VELNOR_OK);
        guider = std::make_unique<TestGuider>();
        ASSERT_EQ(guider->result, VELNOR_OK);
    }
    void TearDown() override
    {
        recorder.reset();
        c.reset();
        ImagerAgentTest::TearDown();
        guider.reset();
        simulator.reset();
    }

    // The agent with the camera chosen, small frames kept only in the journal ("CLIENT"), the guider related
    // (`related`) and dithering switched on (`dithering`).
    void prepare(bool related, bool dithering)
    {
        startAgent();
        c = attachClient();
        recorder = std::make_unique<Recorder>("recorder");
        ASSERT_EQ(recorder->attach(), VELNOR_OK);
        ASSERT_TRUE(listHas(*c, contract::kCcdList, camera));
        chooseDevice(*c, contract::kCcdList, camera);
        ASSERT_TRUE(c->waitFor(0, "define", contract::kStartProcess));
        ASSERT_TRUE(listHas(*c, contract::kRelatedAgentList, guiderName));
        writeNumber(*c, "CCD_FRAME", {{"LEFT", 512}, {"TOP", 512}, {"WIDTH", 64}, {"HEIGHT", 64}});
        writeSwitch(*c, "CCD_IMAGE_FORMAT", {{"FITS", true}});
        writeSwitch(*c, "CCD_UPLOAD_MODE", {{"CLIENT", true}});
        writeSwitch(*c, contract::kRelatedAgentList, {{guiderName.c_str(), related}});
        writeSwitch(*c, contract::kProcessFeatures, {{"ENABLE_DITHERING", dithering}});
        ASSERT_TRUE(c->settle());
    }
    void batch(int count)
    {
        writeNumber(*c, contract::kImagerBatch, {{"EXPOSURE", 0.01}});
        writeNumber(*c, contract::kImagerBatch, {{"DELAY", 0}});
        writeNumber(*c, contract::kImagerBatch, {{"COUNT", double(count)}});
        ASSERT_TRUE(c->settle());
    }
    size_t start() { return startRun(*c, "EXPOSURE"); }
    Event end(size_t from) { return runEnd(*c, from, std::chrono::seconds(60)); }
    std::vector<double> statsSeen(size_t from, const char *item)
    {
        std::vector<double> seen;
        for (const Event &e : c->since(from, "update", contract::kImagerStats))
            seen.push_back(e.numbers.at(item));
        return seen;
    }
    std::string journals() const { return dataFolder + "/journal"; }

    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<TestGuider> guider;
    std::unique_ptr<Client> c;
    std::unique_ptr<Recorder> recorder;
};

TEST_F(ImagerDitherTest, EachDitherHoldsTheNextExposureUntilTheGuiderHasSettledOrGivenUp)
{
    struct Case
    {
        const char *what;
        Reply reply;
        double settleLimitSeconds;
        int frames;
        bool settles;
    };
    const Case cases[] = {
            {"settled", Reply::Settle, 60, 3, true},
            {"the guider's settle timed out", Reply::TimeOut, 60, 3, false},
            // No answer at all: the agent gives up after the guider's limit and its own margin.
            {"the guider stopped answering", Reply::Silent, 0, 2, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::filesystem::remove_all(dataFolder);
        guider->reply = k.reply;
        guider->setSettleLimit(k.settleLimitSeconds);
        guider->setProcess(VELNOR_STATE_BUSY, "GUIDING", 0);
        prepare(true, true);
        batch(k.frames);
        const int triggersBefore = guider->triggers();
        const size_t from = start();
        if (k.reply == Reply::Silent) {
            // Once the trigger has reached the guider, which never answers, the agent's own bound (the guider's
            // limit, 0 here, and its 10 s margin) passes on the agents' clock.
            ASSERT_TRUE(bustest::waitUntil([&] { return guider->triggers() > triggersBefore; }));
            testsupport::agentclock::advance(std::chrono::seconds(10));
        }
        const Event last = end(from);
        // A dither that did not settle is a warning, never a failed batch.
        EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
        EXPECT_EQ(last.message, "Batch ended: " + std::to_string(k.frames) + " saved");
        const int dithers = k.frames - 1;
        EXPECT_EQ(guider->triggers() - triggersBefore, dithers);

        // Between each dither's BUSY and its end the camera starts no exposure, and each dither ends before the
        // next frame. (A guider that stopped answering stays BUSY: the batch goes on without it.)
        if (k.reply != Reply::Silent) {
            int settling = 0;
            int ended = 0;
            for (const bustest::Event &e : recorder->all()) {
                if (e.device == guiderName && e.name == contract::kGuiderDither && e.kind == "update") {
                    if (e.state == VELNOR_STATE_BUSY) {
                        ++settling;
                    } else if (settling > 0) {
                        --settling;
                        ++ended;
                    }
                }
                const bool exposing = e.device == camera && e.name == "CCD_EXPOSURE" && e.kind == "update" &&
                                      e.state == VELNOR_STATE_BUSY;
                EXPECT_FALSE(exposing && settling > 0) << "an exposure started while the guider settled";
            }
            EXPECT_EQ(ended, dithers);
        }

        // One settle record per dither, flagged when it did not settle in time.
        const std::vector<QJsonObject> settles = journalRecords(journals(), "settled");
        ASSERT_EQ(settles.size(), size_t(dithers));
        for (const QJsonObject &record : settles) {
            EXPECT_GE(record.value("seconds").toDouble(), k.reply == Reply::Silent ? 10.0 : guider->settleSeconds);
            EXPECT_EQ(record.value("timedOut").toBool(false), !k.settles);
        }
        // The guider's error at the end of the settle: √(0.3² + 0.4²) once it answered; the silent guider's is
        // still the one from before the dither, √(0.6² + 0.8²).
        const std::vector<double> dithering = statsSeen(from, "DITHERING");
        ASSERT_FALSE(dithering.empty());
        EXPECT_NEAR(dithering.back(), k.reply == Reply::Silent ? 1.0 : 0.5, 1e-9);
        size_t warnings = 0;
        for (const Event &e : c->since(from, "message", ""))
            if (e.message.rfind("Warning: the guider did not settle", 0) == 0)
                ++warnings;
        EXPECT_EQ(warnings, k.settles ? 0u : size_t(dithers));
        recorder.reset();
        c.reset();
        stopAgent();
    }
}

TEST_F(ImagerDitherTest, NoDitherUnlessDitheringIsOnAndTheRelatedGuiderGuides)
{
    struct Case
    {
        const char *what;
        bool dithering, related;
        velnor_property_state state;
        const char *process;
        double phase;
        int dithers; // of a batch of 3
    };
    const Case cases[] = {
            {"guiding", true, true, VELNOR_STATE_BUSY, "GUIDING", 0, 2},
            {"guiding after its calibration", true, true, VELNOR_STATE_BUSY, "CALIBRATION_AND_GUIDING", 0, 2},
            {"still calibrating", true, true, VELNOR_STATE_BUSY, "CALIBRATION_AND_GUIDING", 1, 0},
            {"previewing", true, true, VELNOR_STATE_BUSY, "PREVIEW", -1, 0},
            {"guiding ended", true, true, VELNOR_STATE_OK, "", 0, 0},
            {"dithering off", false, true, VELNOR_STATE_BUSY, "GUIDING", 0, 0},
            {"guider not related", true, false, VELNOR_STATE_BUSY, "GUIDING", 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::filesystem::remove_all(dataFolder);
        guider->reply = Reply::Settle;
        guider->setProcess(k.state, k.process, k.phase);
        prepare(k.related, k.dithering);
        batch(3);
        const int before = guider->triggers();
        const size_t from = start();
        const Event last = end(from);
        EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
        EXPECT_EQ(guider->triggers() - before, k.dithers);
        EXPECT_EQ(journalRecords(journals(), "settled").size(), size_t(k.dithers));
        // Without a dither the run says nothing of one: its only message is its start.
        for (const Event &e : c->since(from, "message", ""))
            EXPECT_EQ(e.message.rfind("Batch started", 0), 0u) << e.message;
        c.reset();
        recorder.reset();
        stopAgent();
    }
}

TEST_F(ImagerDitherTest, AnAbortEndsTheWaitForTheGuiderAndItsLateAnswerIsIgnored)
{
    guider->reply = Reply::Silent;
    guider->setProcess(VELNOR_STATE_BUSY, "GUIDING", 0);
    prepare(true, true);
    batch(3);
    size_t from = start();
    ASSERT_TRUE(bustest::waitUntil([&] { return guider->triggers() == 1; }));
    writeSwitch(*c, contract::kAbortProcess, {{"ABORT", true}});
    Event last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(last.message, "Aborted");

    // The guider settles after all: the run that asked is over, so nothing of it is journalled or shown.
    const size_t after = c->size();
    guider->settle();
    ASSERT_TRUE(c->settle());
    EXPECT_TRUE(journalRecords(journals(), "settled").empty());
    EXPECT_TRUE(c->since(after, "update", contract::kImagerStats).empty());
    EXPECT_EQ(c->indexOf(after, "update", contract::kStartProcess), -1);

    // The next run dithers afresh.
    guider->reply = Reply::Settle;
    batch(2);
    from = start();
    last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(guider->triggers(), 2);
    EXPECT_EQ(journalRecords(journals(), "settled").size(), 1u);
}

// On "BARRIER" without related imager agents nobody is waited for: each breakpoint is shown, then passed.
TEST_F(ImagerDitherTest, ABarrierWithoutFollowersHoldsNoOne)
{
    prepare(false, false);
    writeSwitch(*c, contract::kImagerBreakpoint, {{"PRE_CAPTURE", true}, {"POST_CAPTURE", true}});
    writeSwitch(*c, contract::kImagerResumeCondition, {{"BARRIER", true}});
    batch(2);
    const size_t from = start();
    const Event last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    std::vector<std::string> held;
    for (const Event &e : c->since(from, "update", contract::kImagerPausedAt))
        if (e.state == VELNOR_STATE_BUSY)
            held.push_back(e.texts.at("BREAKPOINT") + " " + e.texts.at("FRAME"));
    EXPECT_EQ(held, (std::vector<std::string>{"PRE_CAPTURE 1", "POST_CAPTURE 1", "PRE_CAPTURE 2", "POST_CAPTURE 2"}));
    EXPECT_EQ(c->since(from, "update", contract::kImagerPausedAt).back().state, VELNOR_STATE_OK);
}

} // namespace imager_agent_test

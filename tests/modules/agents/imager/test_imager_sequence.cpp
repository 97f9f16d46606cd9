// Sequences of the imager agent against the camera and wheel simulators and a stand-in mount agent on the
// in-process bus: a run list of batches as the panel writes it, each batch with its own filter, count and names,
// then a park; a batch whose values cannot be applied; run lists that cannot run; a park that cannot be done. The
// real mount agent with the mount simulator names the target of the frames.
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "contract/MountNames.h"
#include "modules/agents/imager/Naming.h"
#include "tests/modules/agents/imager/AgentTestSupport.h"
#include "tests/modules/agents/imager/FitsKeys.h"
#include "tests/modules/agents/imager/TestFiles.h"
#include "tests/modules/agents/imager/TestMountAgent.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace contract = velnor::contract;

namespace imager_agent_test {

using imagertest::fitsKeyword;
using velnor::agents::imager::prefixProblem;

namespace {

const std::string camera = "Camera Simulator";
const std::string wheel = "Wheel Simulator";
const std::string focuser = "Focuser Simulator";

// The values STATS showed for `item`, in order, without repeats.
std::vector<double> statsSeen(Client &c, size_t from, const char *item)
{
    std::vector<double> seen;
    for (const Event &e : c.since(from, "update", contract::kImagerStats)) {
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
        ASSERT_TRUE(c->waitFor(0, "define", contract::kImagerResume));
        ASSERT_TRUE(listHas(*c, contract::kCcdList, camera));
        chooseDevice(*c, contract::kCcdList, camera);
        ASSERT_TRUE(c->waitFor(0, "define", "CCD_FRAME"));
        ASSERT_TRUE(c->waitFor(0, "define", contract::kStartProcess));
        ASSERT_TRUE(listHas(*c, contract::kWheelList, wheel));
        chooseDevice(*c, contract::kWheelList, wheel);
        ASSERT_TRUE(c->waitFor(0, "define", contract::kWheelFilter));
        writeNumber(*c, "CCD_FRAME", {{"LEFT", 512}, {"TOP", 512}, {"WIDTH", 64}, {"HEIGHT", 64}});
        writeSwitch(*c, "CCD_IMAGE_FORMAT", {{"FITS", true}});
        writeSwitch(*c, "CCD_UPLOAD_MODE", {{"LOCAL", true}});
        writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", "M31_Light_XXX"}});
        writeNumber(*c, contract::kImagerBatch, {{"EXPOSURE", 0.01}});
        writeNumber(*c, contract::kImagerBatch, {{"DELAY", 0}});
        writeNumber(*c, contract::kImagerBatch, {{"COUNT", double(count)}});
        ASSERT_TRUE(c->settle());
    }
    // The focuser chosen beside the camera and the wheel, moving 10 steps a tick.
    void chooseFocuser()
    {
        ASSERT_TRUE(listHas(*c, contract::kFocuserList, focuser));
        chooseDevice(*c, contract::kFocuserList, focuser);
        ASSERT_TRUE(c->waitFor(0, "define", "FOCUSER_POSITION"));
        ASSERT_TRUE(c->waitFor(0, "define", contract::kImagerFocus));
        writeDeviceNumber(focuser, "FOCUSER_SPEED", "SPEED", 10);
    }
    void relateMount(bool on)
    {
        ASSERT_TRUE(listHas(*c, contract::kRelatedAgentList, TestMountAgent::name));
        writeSwitch(*c, contract::kRelatedAgentList, {{TestMountAgent::name, on}});
        ASSERT_TRUE(c->settle());
    }
    // The texts as the panel writes them: every batch, then the run list.
    void writeSequence(const std::string &runList, const std::map<int, std::string> &batches)
    {
        for (int n = 1; n <= ImagerAgent::kSequenceBatches; ++n) {
            const std::string item = "BATCH_" + std::to_string(n);
            const auto text = batches.find(n);
            writeText(*c, contract::kImagerSequence, {{item.c_str(), text == batches.end() ? "" : text->second}});
        }
        writeText(*c, contract::kImagerSequence, {{"SEQUENCE", runList}});
        ASSERT_TRUE(c->settle());
    }
    void writeDeviceNumber(const std::string &device, const char *property, const char *item, double value)
    {
        const char *items[] = {item};
        const double values[] = {value};
        ASSERT_EQ(velnor_change_number_property(c->client.record(), device.c_str(), property, 1, items, values),
                  VELNOR_OK);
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
        for (const Event &e : c->since(renamed, "define", contract::kWheelFilter))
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
    const std::vector<Event> starts = c->since(from, "update", contract::kStartProcess);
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

TEST_F(ImagerSequenceTest, ASequenceIsCheckedWholeAndEveryProblemNamedBeforeTheFirstFrame)
{
    // Every kind of problem a batch text can hold, spread over three batches, the first of them sound up to a key
    // the agent does not know; no focuser and no related mount agent are chosen.
    const std::string longName = std::string(150, 'M') + "_XXX"; // its files could not be listed whole
    const std::map<int, std::string> batches = {
            {1, "exposure=0.01;offset=150;count=2;name=First_XXX;"},
            {2, "filter=Purple;iso=800;count=3;"},
            {3, "focus=on;mode=RAW 16 9x9;count=abc;name=" + longName + ";"},
    };
    prepare(2);
    const std::vector<Event> wheelDefined = c->since(0, "define", contract::kWheelFilter);
    ASSERT_FALSE(wheelDefined.empty());
    std::string slotNames;
    for (const std::string &label : wheelDefined.back().labels)
        slotNames += (slotNames.empty() ? "" : ", ") + label;
    ASSERT_FALSE(slotNames.empty());

    writeSequence("1;2;1;3;park;", batches);
    const size_t from = start();
    const Event last = end(from, 10);
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    // One refusal naming each problem once, batch by batch in run-list order, the park last.
    EXPECT_EQ(last.message, std::string("Sequence not started: "
                                        "batch 1: unknown key \"offset\"; "
                                        "batch 2: the camera has no ISO choice; "
                                        "batch 2: no filter \"Purple\" in the wheel (") +
                                    slotNames +
                                    "); "
                                    "batch 3: count \"abc\" is not a number; "
                                    "batch 3: mode \"RAW 16 9x9\" is not a choice of the camera; "
                                    "batch 3: focus=on but no focuser is chosen; "
                                    "batch 3: name=" +
                                    longName + ": " + prefixProblem(longName) +
                                    "; "
                                    "park: no related mount agent is on");
    EXPECT_EQ(c->since(from, "update", contract::kStartProcess).front().state, VELNOR_STATE_ALERT)
            << "refused at once, never running";
    ASSERT_TRUE(c->settle());
    EXPECT_TRUE(c->since(from, "update", "CCD_EXPOSURE").empty()) << "no frame taken";
    EXPECT_TRUE(filesIn(images()).empty());
    EXPECT_TRUE(journalRecords(journals(), "failed").empty()) << "nothing ran, so nothing failed";

    // Each problem alone refuses the start too, and with it put right the same texts run: the check names what
    // is wrong, not what is unusual.
    struct Case
    {
        const char *batch;
        const char *because; // the whole refusal after "Sequence not started: batch 1: "
    };
    const Case cases[] = {
            {"offset=150;count=1;", "unknown key \"offset\""},
            {"count;", "entry \"count\" has no \"=\""},
            {"count=1;filter=Purple;", nullptr}, // the message names the slots; checked above
            {"iso=800;", "the camera has no ISO choice"},
            {"mode=RAW 16 9x9;", "mode \"RAW 16 9x9\" is not a choice of the camera"},
            {"focus=1;", "focus=on but no focuser is chosen"},
            {"count=10.5;", "count \"10.5\" is not a whole number"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.batch);
        writeSequence("1;", {{1, k.batch}});
        const Event refused = end(start(), 10);
        EXPECT_EQ(refused.state, VELNOR_STATE_ALERT);
        if (k.because)
            EXPECT_EQ(refused.message, std::string("Sequence not started: batch 1: ") + k.because);
        else
            EXPECT_EQ(refused.message.rfind("Sequence not started: batch 1: no filter \"Purple\" in the wheel", 0), 0u)
                    << refused.message;
    }
    ASSERT_TRUE(c->settle());
    EXPECT_TRUE(c->since(from, "update", "CCD_EXPOSURE").empty()) << "no frame taken";

    // Filters by slot name in any case, and the camera's modes by label in any case, pass the check and run.
    writeSequence("1;2;", {{1, "count=1;filter=" + wheelDefined.back().labels.at(1) + ";name=Slot_XXX;"},
                           {2, "mode=raw 16 2x2;count=2;name=Good_XXX;"}});
    const Event ran = end(start());
    EXPECT_EQ(ran.state, VELNOR_STATE_OK) << ran.message;
    EXPECT_EQ(ran.message, "Sequence ended: 3 saved");
    EXPECT_EQ(filesIn(images()), (std::set<std::string>{"Slot_001.fits", "Good_001.fits", "Good_002.fits"}));
    EXPECT_EQ(fitsKeyword(images() + "/Slot_001.fits", "FILTER"), wheelDefined.back().labels.at(1));
    // 64 × 64 pixels binned 2 × 2 by the mode.
    EXPECT_EQ(fitsKeyword(images() + "/Good_001.fits", "NAXIS1"), "32");
}

// Frames taken with our simulators carry the filter in the beam and the focuser's position and temperature of the
// moment they were taken, as the devices report them: the file stored, the frame published to clients (its journal
// record of those very bytes), and the files of a streaming batch alike.
TEST_F(ImagerSequenceTest, FramesCarryTheFilterAndTheFocuserOfTheirMomentStoredAndPublished)
{
    prepare();
    ASSERT_NO_FATAL_FAILURE(chooseFocuser());
    ASSERT_EQ(velnor_enable_blob(c->client.record(), c->client.find(agent, "CCD_IMAGE"), VELNOR_BLOB_ALSO), VELNOR_OK);
    ASSERT_TRUE(c->settle());
    struct Case
    {
        int slot;
        double position;
        std::string prefix;
        const char *mode;
        const char *kind;
    };
    const Case cases[] = {{3, 20000, "Three_XXX", "LOCAL", "EXPOSURE"},
                          {5, 24321, "Five_XXX", "BOTH", "EXPOSURE"},
                          {2, 21000, "Two_XXX", "CLIENT", "EXPOSURE"},
                          {4, 22500, "Four_XXX", "BOTH", "STREAMING"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.prefix + " " + k.mode + " " + k.kind);
        const std::string filter = turnWheel(*c, k.slot);
        ASSERT_FALSE(filter.empty());
        EXPECT_EQ(filter, c->client.text(wheel, "WHEEL_SLOT_NAME", "SLOT_NAME_" + std::to_string(k.slot)));
        writeNumber(*c, "FOCUSER_POSITION", {{"POSITION", k.position}});
        ASSERT_TRUE(bustest::waitUntil([&] {
            return c->client.number(focuser, "FOCUSER_POSITION", "POSITION") == k.position &&
                   c->client.state(focuser, "FOCUSER_POSITION") == VELNOR_STATE_OK;
        }));
        writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", k.prefix}});
        writeSwitch(*c, "CCD_UPLOAD_MODE", {{k.mode, true}});
        writeNumber(*c, contract::kImagerBatch, {{"COUNT", 1}});
        ASSERT_TRUE(c->settle());
        std::filesystem::remove_all(journals());
        const size_t from = startRun(*c, k.kind);
        const Event last = runEnd(*c, from, std::chrono::seconds(60));
        ASSERT_EQ(last.state, VELNOR_STATE_OK) << last.message;

        const auto checkCards = [&](const std::string &path) {
            const imagertest::FitsCheck check = imagertest::cfitsioCheck(path);
            ASSERT_TRUE(check.opened) << path;
            EXPECT_EQ(std::count(check.keywords.begin(), check.keywords.end(), "FILTER"), 1);
            EXPECT_EQ(imagertest::cfitsioKeyword(path, "FILTER"), std::optional<std::string>(filter));
            EXPECT_EQ(imagertest::cfitsioKeyword(path, "FOCPOS"),
                      std::optional<std::string>(std::to_string(int(k.position))));
            const std::optional<std::string> temperature = imagertest::cfitsioKeyword(path, "FOCTEMP");
            ASSERT_TRUE(temperature.has_value());
            EXPECT_NEAR(std::stod(*temperature), c->client.number(focuser, "FOCUSER_TEMPERATURE", "TEMPERATURE"), 0.5);
        };
        if (std::string(k.mode) != "CLIENT")
            checkCards(images() + "/" + k.prefix.substr(0, k.prefix.size() - 3) + "001.fits");
        if (std::string(k.mode) != "LOCAL") {
            std::string sent;
            for (const Event &e : c->since(from, "update", "CCD_IMAGE"))
                if (!e.blobBytes.empty())
                    sent = e.blobBytes;
            ASSERT_FALSE(sent.empty()) << "no frame was published";
            const std::string path = dataFolder + "/published.fits";
            std::ofstream(path, std::ios::binary | std::ios::trunc).write(sent.data(), std::streamsize(sent.size()));
            checkCards(path);
            if (std::string(k.mode) == "CLIENT") {
                const std::vector<QJsonObject> records = journalRecords(journals(), "published");
                ASSERT_EQ(records.size(), 1u);
                EXPECT_EQ(records.front().value("bytes").toInteger(), qint64(sent.size()));
                EXPECT_EQ(records.front().value("crc32").toInteger(),
                          qint64(::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(sent.data()),
                                         uInt(sent.size()))));
            }
        }
    }
}

// Frames carry the name of the target the related mount agent sent its mount to as their OBJECT; after a goto
// without a name, or with that agent not related, they carry no OBJECT (the camera simulator writes none).
TEST_F(ImagerSequenceTest, StoredFramesCarryTheNameOfTheMountsTargetAsTheirObject)
{
    const std::string mountSimulator = "Mount Simulator";
    const Simulator mountModule("velnor_mount_simulator", mountSimulator);
    ASSERT_EQ(mountModule.result, VELNOR_OK);
    const Simulator agentModule("velnor_agent_mount", TestMountAgent::name, "INFO");
    ASSERT_EQ(agentModule.result, VELNOR_OK);
    Client m(TestMountAgent::name);
    ASSERT_EQ(m.client.attach(), VELNOR_OK);
    prepare();
    // The mount agent drives the simulator, unparked, tracking after each goto.
    ASSERT_TRUE(listHas(m, contract::kMountList, mountSimulator));
    chooseDevice(m, contract::kMountList, mountSimulator);
    ASSERT_TRUE(m.waitFor(0, "define", "MOUNT_PARK"));
    writeDeviceNumber(mountSimulator, "SIMULATOR_SPEED", "FACTOR", 50);
    writeSwitch(m, "MOUNT_PARK", {{"UNPARKED", true}});
    writeSwitch(m, "MOUNT_ON_COORDINATES_SET", {{"TRACK", true}});

    struct Case
    {
        const char *what;
        const char *name; // written right before the goto; null: none
        bool related;
        std::optional<std::string> object;
        double hourAngle; // of the goto's target
    };
    const Case cases[] = {
            {"a named goto", "Barnard's Galaxy", true, "Barnard's Galaxy", -1},
            {"a goto without a name", nullptr, true, std::nullopt, -0.5},
            {"a named goto of a mount agent not related", "M33, Triangulum Galaxy", false, std::nullopt, -1},
    };
    int frame = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        relateMount(k.related);
        const double longitude = c->client.number(TestMountAgent::name, "GEOGRAPHIC_COORDINATES", "LONGITUDE");
        const double ra = std::fmod(velnor_lst(0, longitude) - k.hourAngle + 48, 24);
        const size_t from = m.size();
        if (k.name)
            writeText(m, contract::kMountTarget, {{"NAME", k.name}});
        writeNumber(m, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", 30}});
        ASSERT_TRUE(m.waitFor(from, "update", "MOUNT_EQUATORIAL_COORDINATES", VELNOR_STATE_BUSY));
        const size_t slewing = size_t(m.indexOf(from, "update", "MOUNT_EQUATORIAL_COORDINATES", VELNOR_STATE_BUSY));
        ASSERT_TRUE(m.waitFor(slewing, "update", "MOUNT_EQUATORIAL_COORDINATES", VELNOR_STATE_OK));

        const std::string prefix = "Target" + std::to_string(++frame) + "_";
        writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", prefix + "XXX"}});
        ASSERT_TRUE(c->settle());
        const Event last = runEnd(*c, startBatch(*c, 0.01, 0, 1), std::chrono::seconds(60));
        ASSERT_EQ(last.state, VELNOR_STATE_OK) << last.message;
        const std::string path = images() + "/" + prefix + "001.fits";
        ASSERT_TRUE(imagertest::cfitsioCheck(path).opened) << path;
        EXPECT_EQ(imagertest::cfitsioKeyword(path, "OBJECT"), k.object);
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
            EXPECT_EQ(c->since(from, "update", contract::kStartProcess).front().state, VELNOR_STATE_ALERT)
                    << "ended at once, never running";
        }
        ASSERT_TRUE(c->settle());
        EXPECT_TRUE(c->since(from, "update", "CCD_EXPOSURE").empty()) << "no frame taken";
    }
    EXPECT_TRUE(filesIn(images()).empty());
}

TEST_F(ImagerSequenceTest, AFailedAutofocusIsAWarningAndTheBatchStillRuns)
{
    // The focuser is chosen, but clouds hide every star: the autofocus before the batch fails, tried once.
    prepare();
    ASSERT_NO_FATAL_FAILURE(chooseFocuser());
    writeDeviceNumber(camera, "SIMULATOR_SKY", "CLOUDS", 1);
    writeNumber(*c, contract::kImagerFocus, {{"REPEAT", 0}});
    ASSERT_TRUE(c->settle());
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
    // (No related mount agent at all refuses the sequence before its first frame: see the whole check above.)
    const Case cases[] = {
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

// Exposure batches of the imager agent against the camera simulator on the in-process bus: the frames, their
// names and journal records per upload mode, the statistics a panel follows, pause and abort, and what the agent
// does with each fault the simulator can put into an exposure.
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "tests/modules/agents/imager/AgentTestSupport.h"
#include "tests/support/AgentClock.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace contract = velnor::contract;

namespace imager_agent_test {

namespace {

const std::string camera = "Camera Simulator";

void setFault(Client &c, const char *fault, double count)
{
    const char *items[] = {fault};
    const double values[] = {count};
    velnor_change_number_property(c.client.record(), camera.c_str(), "SIMULATOR_FAULTS", 1, items, values);
}

} // namespace

class ImagerBatchTest : public CameraSimulatorTest
{
protected:
    // The agent with the camera chosen, 64 × 64 FITS frames, the name "M31_Light_XXX" and `mode`.
    void prepare(const char *mode)
    {
        startAgent();
        c = attachClient();
        ASSERT_TRUE(listHas(*c, contract::kCcdList, camera));
        chooseDevice(*c, contract::kCcdList, camera);
        ASSERT_TRUE(c->waitFor(0, "define", "CCD_FRAME"));
        ASSERT_TRUE(c->waitFor(0, "define", contract::kStartProcess));
        ASSERT_EQ(velnor_enable_blob(c->client.record(), c->client.find(agent, "CCD_IMAGE"), VELNOR_BLOB_ALSO),
                  VELNOR_OK);
        writeNumber(*c, "CCD_FRAME", {{"LEFT", 512}, {"TOP", 512}, {"WIDTH", 64}, {"HEIGHT", 64}});
        writeSwitch(*c, "CCD_IMAGE_FORMAT", {{"FITS", true}});
        writeSwitch(*c, "CCD_UPLOAD_MODE", {{mode, true}});
        writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", "M31_Light_XXX"}});
        ASSERT_TRUE(c->settle());
    }
    void batch(double exposure, double delay, int count)
    {
        writeNumber(*c, contract::kImagerBatch, {{"EXPOSURE", exposure}});
        writeNumber(*c, contract::kImagerBatch, {{"DELAY", delay}});
        writeNumber(*c, contract::kImagerBatch, {{"COUNT", double(count)}});
        ASSERT_TRUE(c->settle());
    }
    // Starts a batch; returns the index of its first event.
    size_t start(const char *kind = "EXPOSURE") { return startRun(*c, kind); }
    Event end(size_t from, double seconds = 120)
    {
        return runEnd(*c, from, std::chrono::milliseconds(int64_t(seconds * 1000)));
    }
    std::string images() const { return dataFolder + "/images"; }
    std::string journals() const { return dataFolder + "/journal"; }
};

namespace {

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

TEST_F(ImagerBatchTest, BatchInEachUploadMode)
{
    struct Case
    {
        const char *mode;
        bool stores, publishes;
    };
    for (const Case &k : {Case{"CLIENT", false, true}, Case{"LOCAL", true, false}, Case{"BOTH", true, true}}) {
        SCOPED_TRACE(k.mode);
        std::filesystem::remove_all(dataFolder);
        prepare(k.mode);
        batch(0.01, 1, 5);
        const size_t from = start();
        const Event last = end(from);
        EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
        EXPECT_EQ(last.message, "Batch ended: 5 saved");

        // BUSY with "EXPOSURE" on first, all off at the end.
        const std::vector<Event> starts = c->since(from, "update", contract::kStartProcess);
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ(starts.front().state, VELNOR_STATE_BUSY);
        EXPECT_TRUE(starts.front().switches.at("EXPOSURE"));
        EXPECT_FALSE(last.switches.at("EXPOSURE"));

        EXPECT_EQ(statsSeen(*c, from, "FRAME"), (std::vector<double>{0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(statsSeen(*c, from, "FRAMES"), (std::vector<double>{5}));
        // One second of delay between frames: "1" once, then "0".
        const std::vector<double> delays = statsSeen(*c, from, "DELAY");
        EXPECT_EQ(std::count(delays.begin(), delays.end(), 1.0), 4);
        EXPECT_EQ(delays.back(), 0);
        EXPECT_EQ(statsSeen(*c, from, "SAVED").back(), 5);

        const size_t published = c->since(from, "update", "CCD_IMAGE").size();
        EXPECT_EQ(published, k.publishes ? 5u : 0u);
        const std::vector<QJsonObject> records = journalRecords(journals());
        EXPECT_EQ(recordsOf(records, k.stores ? "saved" : "published").size(), 5u);
        EXPECT_TRUE(recordsOf(records, "failed").empty());
        if (k.stores) {
            const std::set<std::string> expected = {"M31_Light_001.fits", "M31_Light_002.fits", "M31_Light_003.fits",
                                                    "M31_Light_004.fits", "M31_Light_005.fits"};
            EXPECT_EQ(filesIn(images()), expected);
            // The file list is whole before the end is reported.
            const long endAt = c->indexOf(from, "update", contract::kStartProcess, last.state);
            Event list;
            for (const Event &e : c->since(from, "define", contract::kImagerDownloadFiles))
                list = e;
            EXPECT_EQ(list.items.size(), 6u); // "REFRESH" and the five
            long listAt = -1;
            for (size_t i = from; long(i) < endAt; ++i)
                if (c->indexOf(i, "define", contract::kImagerDownloadFiles) >= 0)
                    listAt = c->indexOf(i, "define", contract::kImagerDownloadFiles);
            EXPECT_GE(listAt, 0);
            EXPECT_LT(listAt, endAt);
        } else {
            EXPECT_TRUE(filesIn(images()).empty());
        }
        c.reset();
        stopAgent();
    }
}

TEST_F(ImagerBatchTest, PauseInADelayStopsTheCountdownAndAbortLeavesNoPartialFile)
{
    prepare("LOCAL");
    batch(0.01, 3, 2);
    size_t from = start();
    // Paused while the delay shows 2: the countdown holds there.
    ASSERT_TRUE(bustest::waitUntil([&] {
        const std::vector<double> delays = statsSeen(*c, from, "DELAY");
        return std::find(delays.begin(), delays.end(), 2.0) != delays.end();
    }));
    writeSwitch(*c, contract::kPauseProcess, {{"PAUSE", true}});
    ASSERT_TRUE(c->waitFor(from, "update", contract::kPauseProcess, VELNOR_STATE_BUSY));
    const size_t paused = c->size();
    ASSERT_FALSE(bustest::waitUntil([&] { return !statsSeen(*c, paused, "DELAY").empty(); },
                                    std::chrono::milliseconds(2500)));
    writeSwitch(*c, contract::kPauseProcess, {{"PAUSE", false}});
    ASSERT_TRUE(c->waitFor(paused, "update", contract::kPauseProcess, VELNOR_STATE_OK));
    Event last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    const std::vector<double> after = statsSeen(*c, paused, "DELAY");
    EXPECT_EQ(after.front(), 1);
    EXPECT_EQ(after.back(), 0);
    EXPECT_EQ(filesIn(images()).size(), 2u);

    // An abort in the middle of a long exposure: ALERT "Aborted", no file, the frame journalled failed.
    batch(30, 0, 1);
    for (const std::string &name : filesIn(images()))
        std::filesystem::remove(images() + "/" + name);
    from = start();
    ASSERT_TRUE(bustest::waitUntil([&] {
        for (const Event &e : c->since(from, "update", "CCD_EXPOSURE"))
            if (e.state == VELNOR_STATE_BUSY)
                return true;
        return false;
    }));
    writeSwitch(*c, contract::kAbortProcess, {{"ABORT", true}});
    last = end(from, 10);
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(last.message, "Aborted");
    EXPECT_TRUE(filesIn(images()).empty());
    const std::vector<QJsonObject> failed = recordsOf(journalRecords(journals()), "failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.front().value("reason").toString(), "Aborted");
}

TEST_F(ImagerBatchTest, WritesThatWouldDisturbARunAreRefusedAndASecondStartIsIgnored)
{
    prepare("CLIENT");
    batch(30, 0, 1);
    const size_t from = start();
    ASSERT_TRUE(c->waitFor(from, "update", "CCD_EXPOSURE", VELNOR_STATE_BUSY));
    for (const char *property : {"CCD_BIN", "CCD_IMAGE_FORMAT"}) {
        const size_t before = c->size();
        if (std::string(property) == "CCD_BIN")
            writeNumber(*c, property, {{"HORIZONTAL", 2}, {"VERTICAL", 2}});
        else
            writeSwitch(*c, property, {{"JPEG", true}});
        ASSERT_TRUE(c->waitFor(before, "update", property, VELNOR_STATE_ALERT)) << property;
        EXPECT_EQ(c->since(before, "update", property).back().message, "refused while a process runs");
    }
    // A start while running is answered with the run as it is: BUSY, never ALERT.
    const size_t again = start("EXPOSURE");
    ASSERT_TRUE(c->waitFor(again, "update", contract::kStartProcess));
    EXPECT_EQ(c->since(again, "update", contract::kStartProcess).front().state, VELNOR_STATE_BUSY);
    // The panel's abort of the camera ends the run as "ABORT" does.
    const size_t abort = c->size();
    writeSwitch(*c, "CCD_ABORT_EXPOSURE", {{"ABORT_EXPOSURE", true}});
    const Event last = end(abort, 10);
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(last.message, "Aborted");
}

TEST_F(ImagerBatchTest, EachFaultOfTheCameraIsRetriedOrRecordedAndNeverSavedTwice)
{
    struct Case
    {
        const char *fault;
        double count;
        int frames;
        bool ok;
        size_t saved, failed;
        const char *reason; // in the failed record, when one is expected
    };
    const Case cases[] = {
            {"FAIL_NEXT", 1, 3, true, 3, 0, nullptr},
            {"FAIL_NEXT", 3, 3, false, 2, 1, "camera: The exposure failed (simulated fault)"},
            {"TRUNCATE_NEXT", 1, 3, true, 3, 0, nullptr},
            {"RESEND_LAST", 2, 3, true, 3, 0, nullptr},
            {"STALL_NEXT", 1, 3, true, 3, 0, nullptr},
            {"DISCONNECT_NEXT", 1, 3, false, 2, 1, "camera disconnected"},
    };
    prepare("LOCAL");
    // One frame first, so that the agent has learned how long this camera takes to deliver (the stall bound).
    batch(0.01, 0, 1);
    ASSERT_EQ(end(start()).state, VELNOR_STATE_OK);
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.fault) + " " + std::to_string(int(k.count)));
        // The folder itself stays: the agent holds it open.
        for (const std::string &name : filesIn(images()))
            std::filesystem::remove(images() + "/" + name);
        std::filesystem::remove_all(journals());
        batch(0.01, 1, k.frames);
        // The fault goes in during the delay after the first frame: the second frame meets it, and a stale frame
        // to send again exists by then.
        const size_t from = start();
        ASSERT_TRUE(bustest::waitUntil([&] {
            const std::vector<double> delays = statsSeen(*c, from, "DELAY");
            return std::find(delays.begin(), delays.end(), 1.0) != delays.end();
        }));
        const size_t faultUpdates = c->client.count("update", camera, "SIMULATOR_FAULTS");
        const size_t faultSet = c->size();
        setFault(*c, k.fault, k.count);
        if (std::strcmp(k.fault, "STALL_NEXT") == 0) {
            // Once the camera has stalled the exposure (its fault counted down after the update that answered
            // the write) and the agent has shown the end of that exposure's count-down (so no update of it
            // reaches the agent after the stall bound), the bound passes on the agents' clock: the exposure
            // and 5 s after a download this short.
            ASSERT_TRUE(bustest::waitUntil([&] {
                if (c->client.count("update", camera, "SIMULATOR_FAULTS") < faultUpdates + 2 ||
                    c->client.number(camera, "SIMULATOR_FAULTS", "STALL_NEXT") != 0)
                    return false;
                for (const Event &e : c->since(faultSet, "update", "CCD_EXPOSURE"))
                    if (e.state == VELNOR_STATE_BUSY && e.numbers.count("EXPOSURE") && e.numbers.at("EXPOSURE") == 0)
                        return true;
                return false;
            }));
            testsupport::agentclock::advance(std::chrono::milliseconds(5010));
        }
        const Event last = end(from);
        EXPECT_EQ(last.state == VELNOR_STATE_OK, k.ok) << last.message;
        const std::vector<QJsonObject> records = journalRecords(journals());
        const std::vector<QJsonObject> saved = recordsOf(records, "saved");
        const std::vector<QJsonObject> failed = recordsOf(records, "failed");
        EXPECT_EQ(saved.size(), k.saved);
        EXPECT_EQ(failed.size(), k.failed);
        if (k.reason && !failed.empty()) {
            EXPECT_EQ(failed.front().value("reason").toString().toStdString(), k.reason);
        }
        EXPECT_EQ(filesIn(images()).size(), k.saved);
        // No two files with the same bytes: a frame sent again is never stored as a new one.
        std::set<std::string> crcs;
        for (const QJsonObject &record : saved)
            crcs.insert(std::to_string(record.value("crc32").toDouble()));
        EXPECT_EQ(crcs.size(), saved.size());
        if (!k.ok) {
            EXPECT_NE(last.message.find("1 failed"), std::string::npos) << last.message;
        }
        ASSERT_TRUE(c->settle());
    }
}

TEST_F(ImagerBatchTest, AFullDiskEndsTheRunWithoutAPartialFile)
{
    prepare("LOCAL");
    const std::string small = base + "/small";
    std::filesystem::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no tmpfs could be mounted here: " << std::strerror(errno);
    writeText(*c, "CCD_LOCAL_MODE", {{"DIR", small + "/"}});
    // 256 × 256 16-bit frames: 128 KiB and a header each, so the second one does not fit.
    writeNumber(*c, "CCD_FRAME", {{"LEFT", 0}, {"TOP", 0}, {"WIDTH", 256}, {"HEIGHT", 256}});
    batch(0.01, 0, 5);
    const Event last = end(start());
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    EXPECT_NE(last.message.find("No space left on device"), std::string::npos) << last.message;
    const std::set<std::string> files = filesIn(small);
    const std::vector<QJsonObject> records = journalRecords(journals());
    EXPECT_EQ(files.size(), recordsOf(records, "saved").size());
    for (const std::string &name : files)
        EXPECT_EQ(name.rfind("M31_Light_", 0), 0u) << name; // no temporary left behind
    ::umount2(small.c_str(), MNT_DETACH);
}

} // namespace imager_agent_test

namespace imager_agent_test {

// A stream asked of the agent's "CCD_STREAMING" outside a run goes to the camera, and every frame of it is
// published on the agent's "CCD_IMAGE", marked as a stream frame.
TEST_F(ImagerBatchTest, AStreamingPreviewPublishesEveryFrame)
{
    prepare("CLIENT");
    writeSwitch(*c, "CCD_IMAGE_FORMAT", {{"RAW", true}});
    ASSERT_TRUE(c->settle());
    const size_t from = c->size();
    writeNumber(*c, "CCD_STREAMING", {{"EXPOSURE", 0.001}, {"COUNT", 20}});
    ASSERT_TRUE(bustest::waitUntil([&] {
        for (const Event &e : c->since(from, "update", "CCD_STREAMING"))
            if (e.state != VELNOR_STATE_BUSY)
                return true;
        return false;
    }));
    ASSERT_TRUE(c->settle());
    const std::vector<Event> frames = c->since(from, "update", "CCD_IMAGE");
    EXPECT_EQ(frames.size(), 20u);
    for (const Event &frame : frames)
        EXPECT_TRUE(frame.stream);
}

} // namespace imager_agent_test

// A long exposure batch of the imager agent against the camera simulator, with the camera's faults put in at
// seeded random frames, the camera module removed and loaded again, and a full disk: whatever happens, every frame
// gets exactly one journal record, every saved frame is on disk whole and once, and the run's end says how many
// failed.
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "tests/modules/agents/imager/AgentTestSupport.h"
#include "tests/modules/agents/imager/TestFiles.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace contract = velnor::contract;

namespace imager_agent_test {

namespace {

const std::string camera = "Camera Simulator";

// The seed of the fault plan; a failure names it so that the same plan can be looked at again, and
// VELNOR_SOAK_SEED runs another plan.
constexpr unsigned kSeed = 20261214;

unsigned planSeed()
{
    const char *seed = std::getenv("VELNOR_SOAK_SEED");
    return seed && *seed ? unsigned(std::strtoul(seed, nullptr, 10)) : kSeed;
}
constexpr int kFrames = 1000;
// How long the whole batch may take: a thousand short frames, ten stalls of about five seconds, three reconnects
// and two module loads take a few minutes at most even on a loaded machine.
constexpr auto kRunLimit = std::chrono::seconds(420);

std::set<std::string> journalFiles(const std::string &folder)
{
    std::set<std::string> files;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        files.insert(entry.path().string());
    return files;
}

std::vector<QJsonObject> recordsIn(const std::string &file)
{
    std::vector<QJsonObject> records;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        records.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    return records;
}

// Every entry of `dir`, hidden ones (temporaries) included.
std::set<std::string> entriesOf(const std::string &dir)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error))
        names.insert(entry.path().filename().string());
    return names;
}

bool isTerminal(const QJsonObject &record)
{
    const QString event = record.value("event").toString();
    return event == "saved" || event == "published" || event == "failed";
}

// What a fault plan does at one frame.
enum class Fault { FailNext, StallNext, TruncateNext, ResendLast, DisconnectNext, ReloadModule };

const char *faultName(Fault fault)
{
    switch (fault) {
    case Fault::FailNext: return "FAIL_NEXT";
    case Fault::StallNext: return "STALL_NEXT";
    case Fault::TruncateNext: return "TRUNCATE_NEXT";
    case Fault::ResendLast: return "RESEND_LAST";
    case Fault::DisconnectNext: return "DISCONNECT_NEXT";
    case Fault::ReloadModule: return "module reload";
    }
    return "";
}

// The faults at distinct frames drawn from `seed`, at least kSpacing frames apart, so that one frame meets at most
// one fault and a run never sees three failed frames in a row by the plan alone.
std::vector<std::pair<int, Fault>> faultPlan(unsigned seed)
{
    constexpr int kSpacing = 5;
    const std::vector<std::pair<Fault, int>> counts = {{Fault::FailNext, 30},      {Fault::StallNext, 10},
                                                       {Fault::TruncateNext, 20},  {Fault::ResendLast, 20},
                                                       {Fault::DisconnectNext, 3}, {Fault::ReloadModule, 2}};
    std::vector<Fault> faults;
    for (const auto &[fault, count] : counts)
        faults.insert(faults.end(), count, fault);
    std::mt19937 random(seed);
    std::shuffle(faults.begin(), faults.end(), random);
    // Slots of kSpacing frames from frame 3 on (a stale frame to send again exists by then); one fault per slot.
    const int slotCount = (kFrames - 10) / kSpacing;
    std::vector<int> starts(static_cast<size_t>(slotCount));
    for (int i = 0; i < slotCount; ++i)
        starts[size_t(i)] = i;
    std::shuffle(starts.begin(), starts.end(), random);
    starts.resize(faults.size());
    std::sort(starts.begin(), starts.end());
    std::vector<std::pair<int, Fault>> plan;
    for (size_t i = 0; i < faults.size(); ++i)
        plan.emplace_back(3 + starts[i] * kSpacing, faults[i]);
    return plan;
}

} // namespace

class ImagerSoakTest : public CameraSimulatorTest
{
protected:
    // The client attaches before the agent starts, so that it hears every definition of the agent as it happens
    // (a client attaching while the agent fills its device lists may be left holding an older list).
    void startAgentWithClient()
    {
        c = std::make_unique<Client>();
        ASSERT_EQ(c->client.attach(), VELNOR_OK);
        startAgent();
        ASSERT_TRUE(c->waitFor(0, "define", contract::kImagerResume));
    }

    void setFault(const char *fault, double count)
    {
        const char *items[] = {fault};
        const double values[] = {count};
        velnor_change_number_property(c->client.record(), camera.c_str(), "SIMULATOR_FAULTS", 1, items, values);
    }

    // The last value STATS showed for `item` (-1 before any), scanning on from `scanned`.
    double stat(const char *item)
    {
        std::lock_guard lock(c->mutex);
        for (; scanned < c->events.size(); ++scanned) {
            const Event &e = c->events[scanned];
            if (e.kind == "update" && e.name == contract::kImagerStats)
                lastStats = e.numbers;
        }
        const auto found = lastStats.find(item);
        return found == lastStats.end() ? -1 : found->second;
    }

    // The end of the run started at event `from`: its first "AGENT_START_PROCESS" update in OK or ALERT.
    Event end(size_t from, std::chrono::milliseconds limit)
    {
        Event last;
        const bool ended = bustest::waitUntil(
                [&] {
                    const long at = c->indexOf(from, "update", contract::kStartProcess, VELNOR_STATE_ALERT);
                    const long ok = c->indexOf(from, "update", contract::kStartProcess, VELNOR_STATE_OK);
                    const long first = at < 0 ? ok : ok < 0 ? at : std::min(at, ok);
                    if (first < 0)
                        return false;
                    std::lock_guard lock(c->mutex);
                    last = c->events[size_t(first)];
                    return true;
                },
                limit);
        EXPECT_TRUE(ended) << "the run did not end";
        return last;
    }

    // Starts a batch of `count` frames of `exposure` seconds and waits for its end; `during` runs meanwhile.
    Event run(double exposure, int count, const std::function<void()> &during = {},
              std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        writeNumber(*c, contract::kImagerBatch, {{"EXPOSURE", exposure}, {"DELAY", 0}, {"COUNT", double(count)}});
        EXPECT_TRUE(c->settle());
        const size_t from = c->size();
        writeSwitch(*c, contract::kStartProcess, {{"EXPOSURE", true}});
        if (during)
            during();
        return end(from, limit);
    }

    // The journal a run wrote: the one file of `folder` that is not in `before`.
    std::vector<QJsonObject> newJournal(const std::set<std::string> &before)
    {
        std::vector<std::string> added;
        for (const std::string &file : journalFiles(journals()))
            if (!before.count(file))
                added.push_back(file);
        EXPECT_EQ(added.size(), 1u);
        return added.empty() ? std::vector<QJsonObject>{} : recordsIn(added.front());
    }

    std::string journals() const { return dataFolder + "/journal"; }

    size_t scanned = 0;
    std::map<std::string, double> lastStats;
};

namespace {

// What a run's journal says about its frames, checked against the disk: one terminal record per frame 1..frames,
// every saved file there whole, nothing else in the folder, no frame saved twice, DATE-OBS in order.
struct RunCheck
{
    size_t saved = 0, failed = 0;
    std::vector<std::string> reasons;
};

RunCheck checkRun(const std::vector<QJsonObject> &records, int frames, const std::string &dir)
{
    RunCheck check;
    std::map<int64_t, QJsonObject> byFrame;
    size_t terminal = 0;
    for (const QJsonObject &record : records) {
        if (!isTerminal(record))
            continue;
        ++terminal;
        const int64_t frame = record.value("frame").toInteger();
        EXPECT_TRUE(byFrame.emplace(frame, record).second) << "frame " << frame << " has two records";
    }
    EXPECT_EQ(terminal, size_t(frames));
    EXPECT_EQ(byFrame.size(), size_t(frames));
    if (!byFrame.empty()) {
        EXPECT_EQ(byFrame.begin()->first, 1);
        EXPECT_EQ(byFrame.rbegin()->first, frames);
    }
    std::set<std::string> savedNames;
    std::set<std::pair<int64_t, int64_t>> contents; // size and CRC-32
    std::string lastDateObs;
    for (const auto &[frame, record] : byFrame) {
        const std::string event = record.value("event").toString().toStdString();
        if (event == "failed") {
            ++check.failed;
            const std::string reason = record.value("reason").toString().toStdString();
            EXPECT_FALSE(reason.empty()) << "frame " << frame << " failed without a reason";
            check.reasons.push_back(reason);
            continue;
        }
        EXPECT_EQ(event, "saved") << "frame " << frame;
        ++check.saved;
        const std::string name = record.value("file").toString().toStdString();
        EXPECT_EQ(record.value("dir").toString().toStdString(), dir) << name;
        savedNames.insert(name);
        const std::string bytes = imagertest::readFile(dir + "/" + name);
        EXPECT_EQ(int64_t(bytes.size()), record.value("bytes").toInteger()) << name;
        EXPECT_EQ(int64_t(imagertest::crcOf(bytes)), record.value("crc32").toInteger()) << name;
        EXPECT_TRUE(contents.emplace(int64_t(bytes.size()), int64_t(imagertest::crcOf(bytes))).second)
                << name << " holds the bytes of another saved frame";
        const std::string dateObs = record.value("DATE-OBS").toString().toStdString();
        EXPECT_GT(dateObs, lastDateObs) << "frame " << frame;
        lastDateObs = dateObs;
    }
    EXPECT_EQ(entriesOf(dir), savedNames) << "the folder holds other files than the saved frames";
    return check;
}

} // namespace

TEST_F(ImagerSoakTest, AThousandFramesWithFaultsAreEachRecordedOnceAndSavedWhole)
{
    const unsigned seed = planSeed();
    SCOPED_TRACE("fault plan seed " + std::to_string(seed));
    startAgentWithClient();
    ASSERT_TRUE(listHas(*c, contract::kCcdList, camera));
    chooseDevice(*c, contract::kCcdList, camera);
    ASSERT_TRUE(c->waitFor(0, "define", "CCD_FRAME"));
    ASSERT_TRUE(c->waitFor(0, "define", contract::kStartProcess));
    writeNumber(*c, "CCD_FRAME", {{"LEFT", 512}, {"TOP", 512}, {"WIDTH", 64}, {"HEIGHT", 64}});
    writeSwitch(*c, "CCD_IMAGE_FORMAT", {{"FITS", true}});
    writeSwitch(*c, "CCD_UPLOAD_MODE", {{"BOTH", true}});
    writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", "Soak_XXXX"}});
    ASSERT_TRUE(c->settle());

    // One frame first, so that the agent has learned how long this camera takes to deliver: a stall is then
    // given up after the exposure and five seconds.
    ASSERT_EQ(run(0.01, 1).state, VELNOR_STATE_OK);

    // The batch goes to a fresh folder.
    const std::string dir = imagertest::makeFolder(base + "/soak");
    writeText(*c, "CCD_LOCAL_MODE", {{"DIR", dir + "/"}});
    ASSERT_TRUE(c->settle());
    ASSERT_EQ(c->client.text(agent, "CCD_LOCAL_MODE", "DIR"), dir);

    const std::vector<std::pair<int, Fault>> plan = faultPlan(seed);
    const std::set<std::string> before = journalFiles(journals());
    const Event last = run(
            0.01, kFrames,
            [&] {
                // Each fault goes in once the run has reached its frame; the next exposure meets it.
                for (const auto &[frame, fault] : plan) {
                    SCOPED_TRACE(std::string(faultName(fault)) + " at frame " + std::to_string(frame));
                    ASSERT_TRUE(bustest::waitUntil([&, frame = frame] { return stat("FRAME") >= frame; }, kRunLimit));
                    if (fault == Fault::ReloadModule) {
                        // The camera vanishes from the bus and comes back as a new module: the agent chooses it
                        // again, writes its settings again and goes on.
                        simulator.reset();
                        simulator = std::make_unique<Simulator>("velnor_ccd_simulator", "Wheel Simulator");
                        ASSERT_EQ(simulator->result, VELNOR_OK);
                        continue;
                    }
                    setFault(faultName(fault), 1);
                }
            },
            kRunLimit);

    const std::vector<QJsonObject> records = newJournal(before);
    const RunCheck check = checkRun(records, kFrames, dir);
    // Every frame has the subframe asked for, also after the camera came back: the agent wrote it again.
    std::set<int64_t> sizes;
    for (const QJsonObject &record : records)
        if (record.value("event").toString() == "saved")
            sizes.insert(record.value("bytes").toInteger());
    EXPECT_EQ(sizes.size(), 1u);
    EXPECT_EQ(check.saved + check.failed, size_t(kFrames));
    EXPECT_EQ(stat("SAVED") + stat("FAILED"), double(kFrames));
    EXPECT_EQ(stat("SAVED"), double(check.saved));
    EXPECT_EQ(stat("FAILED"), double(check.failed));
    // Each fault of an exposure was met once and the frame taken again: the agent warned once per fault.
    std::map<std::string, size_t> retried;
    for (const Event &e : c->all())
        if (e.kind == "message" && e.message.find(" is taken again: ") != std::string::npos)
            for (const char *reason : {"camera: The exposure failed", "stalled: no frame within", "invalid frame: "})
                retried[reason] += e.message.find(reason) != std::string::npos;
    EXPECT_EQ(retried["camera: The exposure failed"], 30u);
    EXPECT_EQ(retried["stalled: no frame within"], 10u);
    EXPECT_EQ(retried["invalid frame: "], 20u);
    // Three disconnects at least fail the frame they hit: the run ends in ALERT and says how many failed.
    EXPECT_GE(check.failed, 3u);
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT) << last.message;
    EXPECT_NE(last.message.find(std::to_string(check.failed) + " failed"), std::string::npos) << last.message;
    EXPECT_NE(last.message.find(std::to_string(check.saved) + " saved"), std::string::npos) << last.message;
}

TEST_F(ImagerSoakTest, AFullDiskEndsTheRunWithEveryStartedFrameRecordedAndTheNextRunGoesOn)
{
    startAgentWithClient();
    ASSERT_TRUE(listHas(*c, contract::kCcdList, camera));
    chooseDevice(*c, contract::kCcdList, camera);
    ASSERT_TRUE(c->waitFor(0, "define", contract::kStartProcess));
    writeNumber(*c, "CCD_FRAME", {{"LEFT", 512}, {"TOP", 512}, {"WIDTH", 64}, {"HEIGHT", 64}});
    writeSwitch(*c, "CCD_IMAGE_FORMAT", {{"FITS", true}});
    writeSwitch(*c, "CCD_UPLOAD_MODE", {{"BOTH", true}});
    writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", "Disk_XXX"}});
    ASSERT_TRUE(c->settle());

    const std::string small = imagertest::makeFolder(base + "/small");
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs could be mounted here (" << std::strerror(errno) << "): the full disk is left out";
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    writeText(*c, "CCD_LOCAL_MODE", {{"DIR", small + "/"}});
    ASSERT_TRUE(c->settle());
    ASSERT_EQ(c->client.text(agent, "CCD_LOCAL_MODE", "DIR"), small);

    // The disk nearly full: room for a few 64 × 64 frames (about 12 KiB each), then no more.
    const std::string filler = small + "/.filler";
    {
        std::ofstream out(filler, std::ios::binary);
        out << std::string(1024 * 1024 - 48 * 1024, 'x');
    }
    const std::set<std::string> before = journalFiles(journals());
    // Half-second exposures: the frame after the one that finds the disk full is being exposed when the failure
    // ends the run.
    Event last = run(0.5, 20);
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    // Counted like any batch's end, the reason after the count, naming the folder.
    const std::string reason = "storage: " + small + ": No space left on device";
    EXPECT_EQ(last.message.rfind("Batch ended: ", 0), 0u) << last.message;
    EXPECT_TRUE(last.message.ends_with("; " + reason)) << last.message;
    std::filesystem::remove(filler);
    // Every frame whose exposure began has its one record, also the one taken while the disk ran full.
    const int begun = int(stat("FRAME"));
    ASSERT_GT(begun, 0);
    ASSERT_LT(begun, 20);
    const RunCheck full = checkRun(newJournal(before), begun, small);
    EXPECT_GE(full.failed, 1u);
    for (const std::string &failure : full.reasons)
        EXPECT_EQ(failure, reason);
    EXPECT_EQ(stat("SAVED") + stat("FAILED"), double(begun));
    EXPECT_NE(last.message.find(std::to_string(int(stat("FAILED"))) + " failed"), std::string::npos) << last.message;

    // Space freed: the same batch runs whole, its names after the ones kept.
    const std::set<std::string> kept = entriesOf(small);
    const std::set<std::string> second = journalFiles(journals());
    last = run(0.01, 20);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    std::vector<QJsonObject> records = newJournal(second);
    size_t saved = 0;
    for (const QJsonObject &record : records)
        if (record.value("event").toString() == "saved") {
            ++saved;
            EXPECT_FALSE(kept.count(record.value("file").toString().toStdString()));
        }
    EXPECT_EQ(saved, 20u);
    EXPECT_EQ(entriesOf(small).size(), kept.size() + 20);
}

} // namespace imager_agent_test

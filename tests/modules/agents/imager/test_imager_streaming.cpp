// Streaming batches of the imager agent against the camera simulators on the in-process bus: one SER file for a
// "RAW_SER" stream (read back here: header, frames, time stamps), one AVI for the DSLR's "NATIVE_AVI" stream (read
// by ffprobe), one file per frame otherwise, abort in the middle of a stream, a stream the camera refuses, and a
// full disk.
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "tests/modules/agents/imager/StreamingTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace contract = velnor::contract;

namespace imager_agent_test {

TEST_F(ImagerStreamingTest, RawSerStreamIsOneSerFileOfEveryFrameWithTimeStamps)
{
    ASSERT_NO_FATAL_FAILURE(prepare("velnor_ccd_simulator", "Camera Simulator", "RAW_SER", "BOTH"));
    batch(0.01, 50);
    const int64_t before = ticksNow();
    const size_t from = start();
    const Event last = end(from);
    const int64_t after = ticksNow();
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(last.message, "Streaming batch ended: 50 frames, 0 dropped");

    // One file: the camera's own recording, sent after the stream, is no frame of the batch.
    const std::set<std::string> files = filesIn(images());
    ASSERT_EQ(files, (std::set<std::string>{"Stream_001.ser"}));
    const SerFile ser = readSer(images() + "/Stream_001.ser");
    ASSERT_TRUE(ser.error.empty()) << ser.error;
    EXPECT_EQ(ser.fileId, "LUCAM-RECORDER");
    EXPECT_EQ(ser.instrument, "Camera Simulator");
    EXPECT_EQ(ser.width, 64);
    EXPECT_EQ(ser.height, 64);
    EXPECT_EQ(ser.frames, 50);

    // The frames are the ones published, in order (BOTH: each stream frame also went to the client).
    const std::vector<Event> published = c->since(from, "update", "CCD_IMAGE");
    ASSERT_EQ(published.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(published[i].stream) << "frame " << i + 1;
        const std::string &raw = published[i].blobBytes;
        ASSERT_GE(raw.size(), 12 + ser.pixels[i].size());
        EXPECT_EQ(raw.substr(12, ser.pixels[i].size()), ser.pixels[i]) << "frame " << i + 1;
    }
    // Time stamps in order, within the run.
    ASSERT_EQ(ser.stamps.size(), 50u);
    EXPECT_TRUE(std::is_sorted(ser.stamps.begin(), ser.stamps.end()));
    EXPECT_GE(ser.stamps.front(), before - 10'000'000); // the exposure began up to a second before its frame
    EXPECT_LE(ser.stamps.back(), after);

    // STATS: the last values always go out.
    const Event stats = lastStats(from);
    EXPECT_EQ(stats.numbers.at("FRAME"), 50);
    EXPECT_EQ(stats.numbers.at("FRAMES"), 50);
    EXPECT_EQ(stats.numbers.at("SAVED"), 50);
    EXPECT_EQ(stats.numbers.at("FAILED"), 0);
    const std::vector<QJsonObject> records = journalRecords(journals());
    ASSERT_EQ(recordsOf(records, "saved").size(), 1u);
    EXPECT_EQ(recordsOf(records, "saved").front().value("file").toString(), "Stream_001.ser");
    EXPECT_TRUE(recordsOf(records, "failed").empty());
}

TEST_F(ImagerStreamingTest, DslrNativeAviStreamIsOneAviThatFfprobeReads)
{
    if (run("command -v ffprobe").empty())
        GTEST_SKIP() << "ffprobe is not installed (Debian package ffmpeg)";
    ASSERT_NO_FATAL_FAILURE(prepare("velnor_dslr_simulator", "DSLR Simulator", "NATIVE_AVI", "LOCAL"));
    batch(0.01, 50);
    const size_t from = start();
    const Event last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    EXPECT_EQ(last.message, "Streaming batch ended: 50 frames, 0 dropped");
    EXPECT_TRUE(c->since(from, "update", "CCD_IMAGE").empty()); // LOCAL publishes nothing

    ASSERT_EQ(filesIn(images()), (std::set<std::string>{"Stream_001.avi"}));
    const std::string probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=codec_name,nb_read_frames -of default=noprint_wrappers=1 '" +
                                  images() + "/Stream_001.avi' 2>&1");
    EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_frames=50\n"), std::string::npos) << probe;
}

TEST_F(ImagerStreamingTest, FramesOfOtherFormatsFollowTheUploadModeOneFileEach)
{
    struct Case
    {
        const char *mode;
        size_t files, published;
    };
    for (const Case &k : {Case{"LOCAL", 50, 0}, Case{"CLIENT", 0, 50}}) {
        SCOPED_TRACE(k.mode);
        std::filesystem::remove_all(dataFolder);
        ASSERT_NO_FATAL_FAILURE(prepare("velnor_ccd_simulator", "Camera Simulator", "FITS", k.mode));
        batch(0.01, 50);
        const size_t from = start();
        const Event last = end(from);
        EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
        EXPECT_EQ(last.message, "Streaming batch ended: 50 frames, 0 dropped");
        const std::set<std::string> files = filesIn(images());
        EXPECT_EQ(files.size(), k.files);
        if (k.files > 0) {
            EXPECT_EQ(*files.begin(), "Stream_001.fits");
            EXPECT_EQ(*files.rbegin(), "Stream_050.fits");
        }
        const std::vector<Event> published = c->since(from, "update", "CCD_IMAGE");
        EXPECT_EQ(published.size(), k.published);
        EXPECT_TRUE(std::all_of(published.begin(), published.end(), [](const Event &e) { return e.stream; }));
        const std::vector<QJsonObject> records = journalRecords(journals());
        EXPECT_EQ(recordsOf(records, k.files > 0 ? "saved" : "published").size(), 50u);
        EXPECT_EQ(lastStats(from).numbers.at("SAVED"), 50);
        c.reset();
        stopAgent();
        simulator.reset();
    }
}

TEST_F(ImagerStreamingTest, StatsOfAFastStreamAreCoalescedAndTheLastValuesAlwaysGoOut)
{
    ASSERT_NO_FATAL_FAILURE(prepare("velnor_ccd_simulator", "Camera Simulator", "FITS", "CLIENT"));
    batch(0.001, 200);
    const auto began = std::chrono::steady_clock::now();
    const size_t from = start();
    const Event last = end(from);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    ASSERT_EQ(c->since(from, "update", "CCD_IMAGE").size(), 200u);
    // At most 10 updates a second while streaming, whatever the pace of the frames (a slower run only widens the
    // bound), plus the first and the last values; one update per frame would be 200.
    const std::vector<Event> stats = c->since(from, "update", contract::kImagerStats);
    EXPECT_LE(double(stats.size()), 10 * seconds + 3) << "in " << seconds << " s";
    double frame = 0;
    for (const Event &e : stats) {
        EXPECT_GE(e.numbers.at("FRAME"), frame);
        frame = e.numbers.at("FRAME");
    }
    EXPECT_EQ(stats.back().numbers.at("FRAME"), 200);
    EXPECT_EQ(stats.back().numbers.at("SAVED"), 200);
}

TEST_F(ImagerStreamingTest, AbortStopsTheStreamAndKeepsTheSerFileWhole)
{
    ASSERT_NO_FATAL_FAILURE(prepare("velnor_ccd_simulator", "Camera Simulator", "RAW_SER", "LOCAL"));
    batch(0.01, 100000);
    const size_t from = start();
    ASSERT_TRUE(bustest::waitUntil([&] {
        const Event stats = lastStats(from);
        return stats.numbers.count("FRAME") && stats.numbers.at("FRAME") >= 5;
    }));
    writeSwitch(*c, contract::kAbortProcess, {{"ABORT", true}});
    const Event last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(last.message, "Aborted");
    // The camera stopped streaming: its "CCD_STREAMING" (mirrored) left BUSY before the end was reported, so the
    // recording it sends as it stops came during the run, which left it out.
    const std::vector<Event> events = c->all();
    long stopped = -1, ended = -1;
    for (size_t i = from; i < events.size(); ++i) {
        const Event &e = events[i];
        if (stopped < 0 && e.kind == "update" && e.name == "CCD_STREAMING" && e.state != VELNOR_STATE_BUSY)
            stopped = long(i);
        if (ended < 0 && e.kind == "update" && e.name == contract::kStartProcess && e.state == VELNOR_STATE_ALERT)
            ended = long(i);
    }
    ASSERT_GE(stopped, 0);
    EXPECT_LT(stopped, ended);
    ASSERT_TRUE(c->settle());

    // The frames taken are kept in one whole SER file, and nothing else (no temporary) is left.
    ASSERT_EQ(filesIn(images()), (std::set<std::string>{"Stream_001.ser"}));
    const SerFile ser = readSer(images() + "/Stream_001.ser");
    ASSERT_TRUE(ser.error.empty()) << ser.error;
    EXPECT_GE(ser.frames, 5);
    EXPECT_EQ(int(ser.stamps.size()), ser.frames);
    EXPECT_EQ(lastStats(from).numbers.at("SAVED"), ser.frames);
    // The list names it once the run has ended.
    Event list;
    for (const Event &e : c->since(from, "define", contract::kImagerDownloadFiles))
        list = e;
    EXPECT_NE(std::find(list.items.begin(), list.items.end(), "Stream_001.ser"), list.items.end());
}

TEST_F(ImagerStreamingTest, FramesThatNeverCameAreCountedDroppedAndTheRunEndsAlert)
{
    ASSERT_NO_FATAL_FAILURE(prepare("velnor_ccd_simulator", "Camera Simulator", "FITS", "LOCAL"));
    batch(0.01, 50);
    // The camera is busy with a long exposure of another client: it refuses the stream.
    const char *items[] = {"EXPOSURE"};
    const double values[] = {30};
    velnor_change_number_property(c->client.record(), "Camera Simulator", "CCD_EXPOSURE", 1, items, values);
    ASSERT_TRUE(c->waitFor(0, "update", "CCD_EXPOSURE", VELNOR_STATE_BUSY));
    const size_t from = start();
    const Event last = end(from);
    EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
    EXPECT_EQ(last.message, "Streaming batch ended: 0 frames, 50 dropped (50 not received: the camera ended the "
                            "stream: Exposure in progress)");
    const std::vector<QJsonObject> failed = recordsOf(journalRecords(journals()), "failed");
    ASSERT_EQ(failed.size(), 50u);
    EXPECT_EQ(failed.front().value("reason").toString().toStdString(),
              "dropped: not received: the camera ended the stream: Exposure in progress");
    EXPECT_EQ(lastStats(from).numbers.at("FAILED"), 50);
    EXPECT_TRUE(filesIn(images()).empty());
}

TEST_F(ImagerStreamingTest, AFullDiskStopsTheStreamAndLeavesNoPartialFile)
{
    struct Case
    {
        const char *format;
        bool keepsFiles; // files stored before the disk filled stay (one per frame); a broken container goes
    };
    for (const Case &k : {Case{"RAW_SER", false}, Case{"FITS", true}}) {
        SCOPED_TRACE(k.format);
        std::filesystem::remove_all(dataFolder);
        ASSERT_NO_FATAL_FAILURE(prepare("velnor_ccd_simulator", "Camera Simulator", k.format, "LOCAL"));
        const std::string small = base + "/small";
        std::filesystem::create_directories(small);
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "no tmpfs could be mounted here: " << std::strerror(errno);
        writeText(*c, "CCD_LOCAL_MODE", {{"DIR", small + "/"}});
        // 256 × 256 16-bit frames, 128 KiB each: the second one does not fit.
        writeNumber(*c, "CCD_FRAME", {{"LEFT", 0}, {"TOP", 0}, {"WIDTH", 256}, {"HEIGHT", 256}});
        batch(0.01, 20);
        const size_t from = start();
        const Event last = end(from);
        EXPECT_EQ(last.state, VELNOR_STATE_ALERT);
        EXPECT_NE(last.message.find("No space left on device"), std::string::npos) << last.message;
        const std::set<std::string> files = filesIn(small);
        const std::vector<QJsonObject> records = journalRecords(journals());
        EXPECT_EQ(files.size(), recordsOf(records, "saved").size());
        for (const std::string &name : files)
            EXPECT_EQ(name.rfind("Stream_", 0), 0u) << name; // no temporary left behind
        if (!k.keepsFiles) {
            EXPECT_TRUE(files.empty());
        }
        // Every frame of COUNT is accounted for: stored, or failed or dropped with its reason.
        const Event stats = lastStats(from);
        EXPECT_EQ(stats.numbers.at("SAVED") + stats.numbers.at("FAILED"), 20);
        EXPECT_EQ(recordsOf(records, "failed").size(), size_t(stats.numbers.at("FAILED")));
        ::umount2(small.c_str(), MNT_DETACH);
        c.reset();
        stopAgent();
        simulator.reset();
    }
}

} // namespace imager_agent_test

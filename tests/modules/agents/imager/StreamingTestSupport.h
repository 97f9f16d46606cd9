#pragma once

// What the streaming batch tests share: a reader of the SER files the agent writes, journal and folder helpers, and
// a fixture that chooses a camera on the agent and runs streaming batches on it.

#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "tests/modules/agents/imager/AgentTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace imager_agent_test {

namespace contract = velnor::contract;

inline std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline uint32_t le32(const std::string &bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | uint8_t(bytes[at + i]);
    return value;
}

inline int64_t le64(const std::string &bytes, size_t at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | uint8_t(bytes[at + i]);
    return int64_t(value);
}

// A SER file as a reader sees it: the 178-byte header, the frames, one UTC time stamp per frame after them.
struct SerFile
{
    std::string error; // why it is no whole SER file
    std::string fileId, instrument;
    int colour = -1, width = 0, height = 0, depth = 0, frames = 0;
    std::vector<std::string> pixels; // per frame
    std::vector<int64_t> stamps;     // 100 ns ticks since 0001-01-01
};

inline SerFile readSer(const std::string &path)
{
    SerFile ser;
    const std::string bytes = readAll(path);
    if (bytes.size() < 178) {
        ser.error = "shorter than the header";
        return ser;
    }
    ser.fileId = bytes.substr(0, 14);
    ser.colour = int(le32(bytes, 18));
    ser.width = int(le32(bytes, 26));
    ser.height = int(le32(bytes, 30));
    ser.depth = int(le32(bytes, 34));
    ser.frames = int(le32(bytes, 38));
    ser.instrument = bytes.substr(82, 40).c_str();
    const size_t planes = ser.colour >= 100 ? 3 : 1;
    const size_t frameBytes = size_t(ser.width) * ser.height * planes * (ser.depth > 8 ? 2 : 1);
    const size_t expected = 178 + size_t(ser.frames) * (frameBytes + 8);
    if (bytes.size() != expected) {
        ser.error = "size " + std::to_string(bytes.size()) + ", the header says " + std::to_string(expected);
        return ser;
    }
    for (int i = 0; i < ser.frames; ++i)
        ser.pixels.push_back(bytes.substr(178 + size_t(i) * frameBytes, frameBytes));
    for (int i = 0; i < ser.frames; ++i)
        ser.stamps.push_back(le64(bytes, 178 + size_t(ser.frames) * frameBytes + size_t(i) * 8));
    return ser;
}

// 100 ns ticks since 0001-01-01 of the system clock now.
inline int64_t ticksNow()
{
    const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return 621355968000000000LL + ms * 10000;
}

// Runs `command` and returns what it printed.
inline std::string run(const std::string &command)
{
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

class ImagerStreamingTest : public ImagerAgentTest
{
protected:
    void TearDown() override
    {
        c.reset();
        ImagerAgentTest::TearDown();
        simulator.reset();
    }

    // `module`'s simulators in this process.
    void loadSimulator(const char *module, const std::string &camera)
    {
        simulator = std::make_unique<Simulator>(module, camera);
        ASSERT_EQ(simulator->result, VELNOR_OK);
    }
    // The agent with `camera` chosen, frames in `format`, the upload `mode` and the name "Stream_XXX"; the imaging
    // camera takes a 64 × 64 subframe, the DSLR its zoomed live view.
    void prepareAgent(const std::string &camera, const char *format, const char *mode)
    {
        startAgent();
        c = attachClient();
        ASSERT_TRUE(listHas(*c, contract::kCcdList, camera));
        chooseDevice(*c, contract::kCcdList, camera);
        ASSERT_TRUE(c->waitFor(0, "define", "CCD_IMAGE_FORMAT"));
        ASSERT_TRUE(c->waitFor(0, "define", contract::kStartProcess));
        ASSERT_EQ(velnor_enable_blob(c->client.record(), c->client.find(agent, "CCD_IMAGE"), VELNOR_BLOB_ALSO),
                  VELNOR_OK);
        if (c->client.find(agent, "CCD_FRAME"))
            writeNumber(*c, "CCD_FRAME", {{"LEFT", 512}, {"TOP", 512}, {"WIDTH", 64}, {"HEIGHT", 64}});
        if (c->client.find(agent, "DSLR_ZOOM_PREVIEW"))
            writeSwitch(*c, "DSLR_ZOOM_PREVIEW", {{"ON", true}});
        writeSwitch(*c, "CCD_IMAGE_FORMAT", {{format, true}});
        writeSwitch(*c, "CCD_UPLOAD_MODE", {{mode, true}});
        writeText(*c, "CCD_LOCAL_MODE", {{"PREFIX", "Stream_XXX"}});
        ASSERT_TRUE(c->settle());
    }
    void prepare(const char *module, const std::string &camera, const char *format, const char *mode)
    {
        ASSERT_NO_FATAL_FAILURE(loadSimulator(module, camera));
        ASSERT_NO_FATAL_FAILURE(prepareAgent(camera, format, mode));
    }
    void batch(double exposure, int count)
    {
        writeNumber(*c, contract::kImagerBatch, {{"EXPOSURE", exposure}});
        writeNumber(*c, contract::kImagerBatch, {{"COUNT", double(count)}});
        ASSERT_TRUE(c->settle());
    }
    size_t start() { return startRun(*c, "STREAMING"); }
    Event end(size_t from) { return runEnd(*c, from, std::chrono::minutes(3)); }
    // The last STATS values the run showed.
    Event lastStats(size_t from)
    {
        const std::vector<Event> stats = c->since(from, "update", contract::kImagerStats);
        return stats.empty() ? Event{} : stats.back();
    }
    std::string images() const { return dataFolder + "/images"; }
    std::string journals() const { return dataFolder + "/journal"; }

    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<Client> c;
};

} // namespace imager_agent_test

#pragma once

// What the imager agent's tests share: a client that keeps every event of the agent's device, writes as a client
// sends them, simulator modules loaded for a test, and a fixture with a fresh data folder per test that runs the
// agent's module or its class in the test process.

#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "modules/agents/imager/ImagerAgent.h"
#include "modules/agents/imager/Storage.h"

#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace imager_agent_test {

namespace contract = velnor::contract;

using velnor::agents::Write;
using velnor::agents::imager::ImagerAgent;

inline const std::string agent = "Imager Agent";

// What a client saw of one event, copied while the record was valid.
struct Event
{
    std::string kind; // define, update, delete, message
    std::string name;
    int state = -1;
    std::string message;
    std::vector<std::string> items;
    std::vector<std::string> labels;
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> switches;
    std::map<std::string, double> numbers;
    long blobSize = 0;
    std::string blobFormat;
    std::string blobBytes;
    bool stream = false; // a frame with the stream mark
};

// A client that keeps every event of the agent's device in order: the local agent's, or one seen through a
// server ("Imager Agent @ name").
class Client
{
public:
    explicit Client(std::string deviceName = agent)
        : device(std::move(deviceName))
    {
        client.onEvent = [this](const bustest::Seen &seen) {
            if (seen.device != device)
                return;
            Event event;
            event.kind = seen.kind;
            event.name = seen.name;
            event.message = seen.message;
            if (const velnor_property *record = seen.record; record && seen.kind != "message") {
                event.state = record->state;
                event.stream = (record->flags & VELNOR_PROPERTY_STREAM) != 0;
                for (int i = 0; i < record->count; ++i) {
                    velnor_item &item = record->items[i];
                    event.items.push_back(item.name);
                    event.labels.push_back(item.label);
                    switch (record->type) {
                    case VELNOR_TYPE_TEXT: event.texts[item.name] = velnor_get_text_item_value(&item); break;
                    case VELNOR_TYPE_SWITCH: event.switches[item.name] = item.sw.value; break;
                    case VELNOR_TYPE_NUMBER: event.numbers[item.name] = item.number.value; break;
                    case VELNOR_TYPE_BLOB:
                        event.blobSize = item.blob.size;
                        event.blobFormat = item.blob.format;
                        if (item.blob.value)
                            event.blobBytes.assign(static_cast<const char *>(item.blob.value), item.blob.size);
                        break;
                    default: break;
                    }
                }
            }
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        };
    }

    // The client's callback writes the events: it stops before they go.
    ~Client() { client.detach(); }

    std::vector<Event> all()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    size_t size()
    {
        std::lock_guard lock(mutex);
        return events.size();
    }
    // Events from index `from` on of kind `kind` for `name`.
    std::vector<Event> since(size_t from, const std::string &kind, const std::string &name)
    {
        std::vector<Event> found;
        std::lock_guard lock(mutex);
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].kind == kind && events[i].name == name)
                found.push_back(events[i]);
        return found;
    }
    // The index of the first event at or after `from` matching, or -1.
    long indexOf(size_t from, const std::string &kind, const std::string &name, int state = -1)
    {
        std::lock_guard lock(mutex);
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].kind == kind && events[i].name == name && (state < 0 || events[i].state == state))
                return long(i);
        return -1;
    }
    bool waitFor(size_t from, const std::string &kind, const std::string &name, int state = -1)
    {
        return bustest::waitUntil([&] { return indexOf(from, kind, name, state) >= 0; });
    }
    // Waits for the ping of a round trip: a write the agent always answers (RESUME, nothing held).
    bool settle()
    {
        const size_t from = size();
        const char *items[] = {"RESUME"};
        const bool values[] = {false};
        velnor_change_switch_property(client.record(), device.c_str(), contract::kImagerResume, 1, items, values);
        return waitFor(from, "update", contract::kImagerResume);
    }

    const std::string device;
    bustest::TestClient client{"imager test client"};
    std::mutex mutex;
    std::vector<Event> events;
};

inline void writeText(Client &c, const char *property, const std::vector<std::pair<const char *, std::string>> &values)
{
    std::vector<const char *> items, texts;
    for (const auto &[item, text] : values) {
        items.push_back(item);
        texts.push_back(text.c_str());
    }
    velnor_change_text_property(c.client.record(), c.device.c_str(), property, int(items.size()), items.data(),
                                texts.data());
}

inline void writeSwitch(Client &c, const char *property, const std::vector<std::pair<const char *, bool>> &values)
{
    std::vector<const char *> items;
    std::vector<char> flags;
    for (const auto &[item, on] : values) {
        items.push_back(item);
        flags.push_back(on);
    }
    std::unique_ptr<bool[]> on(new bool[flags.size() + 1]);
    for (size_t i = 0; i < flags.size(); ++i)
        on[i] = flags[i];
    velnor_change_switch_property(c.client.record(), c.device.c_str(), property, int(items.size()), items.data(),
                                  on.get());
}

inline void writeNumber(Client &c, const char *property, const std::vector<std::pair<const char *, double>> &values)
{
    std::vector<const char *> items;
    std::vector<double> numbers;
    for (const auto &[item, number] : values) {
        items.push_back(item);
        numbers.push_back(number);
    }
    velnor_change_number_property(c.client.record(), c.device.c_str(), property, int(items.size()), items.data(),
                                  numbers.data());
}

// The test's own cache base, so that the agent's data folder is a fresh one per test.
class ImagerAgentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = bustest::scratchFolder(std::string("imager_agent_") + info->name());
        setenv("VELNOR_CACHE_BASE", base.c_str(), 1);
        bustest::startLibrary();
        dataFolder = base + "/agents/imager";
    }
    void TearDown() override
    {
        stopAgent();
        unloadModule();
        unsetenv("VELNOR_CACHE_BASE");
    }

    void startAgent()
    {
        direct = std::make_unique<ImagerAgent>();
        ASSERT_EQ(direct->attach(), VELNOR_OK);
    }
    void stopAgent()
    {
        if (direct)
            direct->shutdown();
        direct.reset();
    }
    void onStrand(const std::function<void()> &work) { ASSERT_TRUE(direct->strand().sync(work)); }

    void loadModule() { ASSERT_EQ(velnor_load_driver("velnor_agent_imager", true, &module), VELNOR_OK); }
    void unloadModule()
    {
        if (module)
            velnor_remove_driver(module);
        module = nullptr;
    }

    // A client attached after the agent, holding its definitions.
    std::unique_ptr<Client> attachClient()
    {
        auto c = std::make_unique<Client>();
        EXPECT_EQ(c->client.attach(), VELNOR_OK);
        EXPECT_TRUE(c->waitFor(0, "define", contract::kImagerResume));
        return c;
    }

    // Frames stored in the default folder through the agent's own storage code, as a batch would.
    std::vector<std::pair<std::string, QByteArray>> storeFiles(int count)
    {
        velnor::agents::imager::Storage storage(dataFolder, dataFolder + "/images");
        auto journal = storage.openJournal();
        EXPECT_TRUE(journal.ok()) << journal.error;
        std::vector<std::pair<std::string, QByteArray>> files;
        for (int i = 0; i < count; ++i) {
            velnor::agents::imager::SaveRequest request;
            request.bytes = QByteArray(1000 + 100 * i, char('a' + i));
            request.format = ".fits";
            request.prefix = "M31_Light_XXX";
            request.frame = i + 1;
            auto stored = storage.store(request, journal.value.get());
            EXPECT_TRUE(stored.ok()) << stored.error;
            files.emplace_back(stored.value.name, request.bytes);
        }
        return files;
    }

    std::string base;
    std::string dataFolder;
    std::unique_ptr<ImagerAgent> direct;
    velnor_driver_entry *module = nullptr;
};

// A simulator module loaded for one test.
class Simulator
{
public:
    // Loads `module` and waits until `device` of it is on the bus (its `ready` property, "INFO" for an agent), so
    // that the agent started after it finds the module whole.
    Simulator(const char *module, const std::string &device, const char *ready = "CONNECTION")
    {
        result = velnor_load_driver(module, true, &entry);
        bustest::TestClient probe{"probe"};
        if (result == VELNOR_OK &&
            (probe.attach() != VELNOR_OK || !bustest::waitUntil([&] { return probe.find(device, ready) != nullptr; })))
            result = VELNOR_FAILED;
    }
    ~Simulator()
    {
        if (entry)
            velnor_remove_driver(entry);
    }
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    velnor_result result = VELNOR_FAILED;
    velnor_driver_entry *entry = nullptr;
};

// Makes "Camera Simulator" a small sensor, for tests that need frames but not full ones: its
// full frame is 48 MB.
inline bool useSmallChip(Client &c)
{
    const char *items[] = {"WIDTH", "HEIGHT"};
    const double values[] = {320, 240};
    return bustest::waitUntil([&] { return c.client.find("Camera Simulator", "SIMULATOR_CHIP") != nullptr; }) &&
           velnor_change_number_property(c.client.record(), "Camera Simulator", "SIMULATOR_CHIP", 2, items, values) ==
                   VELNOR_OK &&
           bustest::waitUntil([&] {
               // Read under the record's lock: the client's dispatcher writes the record meanwhile.
               return c.client.state("Camera Simulator", "SIMULATOR_CHIP") == VELNOR_STATE_OK &&
                      c.client.number("Camera Simulator", "SIMULATOR_CHIP", "WIDTH") == 320;
           });
}

inline bool listHas(Client &c, const std::string &list, const std::string &device)
{
    // Read under the record's lock and a reference: the client's dispatcher may replace the list.
    return bustest::waitUntil([&] { return c.client.hasItem(c.device, list, device); });
}

inline void chooseDevice(Client &c, const std::string &list, const std::string &device)
{
    writeSwitch(c, list.c_str(), {{device.c_str(), true}});
}

inline void enableBlobs(Client &c)
{
    velnor_property *image = c.client.find(c.device, contract::kImagerDownloadImage);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(velnor_enable_blob(c.client.record(), image, VELNOR_BLOB_ALSO), VELNOR_OK);
}

// Plain files in `dir` (temporaries are hidden).
inline size_t storedFiles(const std::string &dir)
{
    size_t count = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            ++count;
    return count;
}

// Lines of the journals in `folder` that hold `word`.
inline size_t journalLines(const std::string &folder, const std::string &word)
{
    size_t count = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            if (line.find(word) != std::string::npos)
                ++count;
    }
    return count;
}

// Every record of every journal of the data folder, oldest file first.
inline std::vector<QJsonObject> journalRecords(const std::string &folder)
{
    std::vector<std::string> files;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    std::vector<QJsonObject> records;
    for (const std::string &file : files) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            records.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    }
    return records;
}

inline std::vector<QJsonObject> recordsOf(const std::vector<QJsonObject> &records, const char *event)
{
    std::vector<QJsonObject> found;
    for (const QJsonObject &record : records)
        if (record.value("event").toString() == event)
            found.push_back(record);
    return found;
}

// Every entry of `dir`, temporaries (hidden names) included.
inline std::set<std::string> filesIn(const std::string &dir)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error))
        names.insert(entry.path().filename().string());
    return names;
}

// The fixture of the tests that run the agent against the camera simulator: the simulator module is loaded
// before each test (its devices on the bus), and the test's client `c` goes before the agent at the end.
class CameraSimulatorTest : public ImagerAgentTest
{
protected:
    void SetUp() override
    {
        ImagerAgentTest::SetUp();
        simulator = std::make_unique<Simulator>("velnor_ccd_simulator", "Wheel Simulator");
        ASSERT_EQ(simulator->result, VELNOR_OK);
    }
    void TearDown() override
    {
        c.reset();
        ImagerAgentTest::TearDown();
        simulator.reset();
    }

    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<Client> c;
};

// The records of one kind ("saved", "failed", ...) of every journal of the data folder.
inline std::vector<QJsonObject> journalRecords(const std::string &folder, const char *event)
{
    return recordsOf(journalRecords(folder), event);
}

// Writes `kind` into the agent's "AGENT_START_PROCESS"; returns the index of the run's first event.
inline size_t startRun(Client &c, const char *kind)
{
    const size_t from = c.size();
    writeSwitch(c, contract::kStartProcess, {{kind, true}});
    return from;
}

// The end of the run started at `from`: its first "AGENT_START_PROCESS" update in OK or ALERT (a failure when
// none comes within `limit`).
inline Event runEnd(Client &c, size_t from, std::chrono::milliseconds limit = std::chrono::minutes(3))
{
    Event last;
    const bool ended = bustest::waitUntil(
            [&] {
                for (const Event &e : c.since(from, "update", contract::kStartProcess))
                    if (e.state == VELNOR_STATE_OK || e.state == VELNOR_STATE_ALERT) {
                        last = e;
                        return true;
                    }
                return false;
            },
            limit);
    EXPECT_TRUE(ended) << "the run did not end";
    return last;
}

// Starts a batch of `count` exposures of `seconds`, `delay` apart; the index of its first event.
inline size_t startBatch(Client &c, double seconds, double delay, int count)
{
    writeNumber(c, contract::kImagerBatch, {{"EXPOSURE", seconds}, {"DELAY", delay}, {"COUNT", double(count)}});
    EXPECT_TRUE(c.settle());
    return startRun(c, "EXPOSURE");
}

// Turns the chosen wheel to `slot` through the agent; the slot's filter name ("" when the wheel names none).
inline std::string turnWheel(Client &c, int slot)
{
    // The filter names come after the slot: the list is defined again with them.
    EXPECT_TRUE(bustest::waitUntil([&] {
        const std::vector<Event> defined = c.since(0, "define", contract::kWheelFilter);
        return !defined.empty() && defined.back().items.size() >= size_t(slot);
    }));
    const size_t from = c.size();
    const std::string item = std::to_string(slot);
    writeSwitch(c, contract::kWheelFilter, {{item.c_str(), true}});
    EXPECT_TRUE(bustest::waitUntil([&] {
        for (const Event &e : c.since(from, "update", contract::kWheelFilter))
            if (e.state == VELNOR_STATE_OK && e.switches.count(item) && e.switches.at(item))
                return true;
        return false;
    })) << "the wheel did not reach slot "
        << slot;
    const std::vector<Event> defined = c.since(0, "define", contract::kWheelFilter);
    return defined.empty() || slot < 1 || defined.back().labels.size() < size_t(slot)
                   ? std::string()
                   : defined.back().labels[size_t(slot - 1)];
}

} // namespace imager_agent_test

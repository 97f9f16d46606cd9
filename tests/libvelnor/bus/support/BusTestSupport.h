// Helpers for the bus tests: a client that records what it is told, a device with a few
// properties that answers changes like a simple driver, and waiting on conditions.
#pragma once

#include "libvelnor/tools/ProcessSupport.h"
#include "velnor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace bustest {

using namespace std::chrono_literals;

// Starts the library once per process and collects its log lines.
void startLibrary();
std::vector<std::string> logLines();
void clearLog();
bool logContains(const std::string &text);
// The level the first line containing `text` was logged at, or -1.
int logLevelOf(const std::string &text);

// Runs on each line of the library's log once it is collected, on the thread that logs, with
// no lock of these helpers held: a log handler that calls back into the library. Empty: none.
void setLogHook(std::function<void(const std::string &line)> hook);

// testsupport::waitFor (tests/support/Wait.h) with this library's tests' longer default limit.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 20s);
// Runs `work` on a thread of its own; false when it has not returned within `timeout` (a
// deadlock: the thread is then left behind).
bool returnsWithin(std::function<void()> work, std::chrono::milliseconds timeout = 20s);

// Asks for the number items `items` of `device`'s `property` to take `values`.
velnor_result changeNumbers(velnor_client *client, const std::string &device, const char *property,
                            std::vector<const char *> items, std::vector<double> values);
velnor_result changeNumber(velnor_client *client, const std::string &device, const char *property, const char *item,
                           double value);

struct Seen
{
    std::string kind; // "define", "update", "delete", "message"
    std::string device;
    std::string name;
    const velnor_property *record = nullptr;
    std::string message;
    bool deviceRemote = false;
    int deviceVersion = 0;
};

class TestClient
{
public:
    explicit TestClient(const char *name = "test client");
    ~TestClient();
    TestClient(const TestClient &) = delete;

    velnor_result attach();
    velnor_result detach();
    velnor_client *record() { return &record_; }

    std::vector<Seen> seen() const;
    size_t count(const std::string &kind, const std::string &device = "", const std::string &name = "") const;
    bool waitFor(const std::string &kind, const std::string &device, const std::string &name = "", size_t atLeast = 1,
                 std::chrono::milliseconds timeout = 20s);
    bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 20s);
    void clear();

    // The record the client currently holds for device/name (retained by the client), or null.
    velnor_property *find(const std::string &device, const std::string &name) const;
    bool knowsDevice(const std::string &device) const;
    std::vector<std::string> devices() const;
    // Values read under the record's lock.
    std::string text(const std::string &device, const std::string &name, const std::string &item) const;
    double number(const std::string &device, const std::string &name, const std::string &item,
                  bool target = false) const;
    bool sw(const std::string &device, const std::string &name, const std::string &item) const;
    std::vector<uint8_t> blob(const std::string &device, const std::string &name, const std::string &item,
                              std::string *format = nullptr, std::string *url = nullptr) const;
    int state(const std::string &device, const std::string &name) const;
    bool hasItem(const std::string &device, const std::string &name, const std::string &item) const;
    // The number of items of the record held now; -1 when none.
    int itemCount(const std::string &device, const std::string &name) const;

    // Runs inside every callback, on the dispatcher thread, before the event is recorded.
    std::function<void(const Seen &)> onEvent;

private:
    static velnor_result onDefine(velnor_client *, velnor_device *, velnor_property *, const char *);
    static velnor_result onUpdate(velnor_client *, velnor_device *, velnor_property *, const char *);
    static velnor_result onDelete(velnor_client *, velnor_device *, velnor_property *, const char *);
    static velnor_result onMessage(velnor_client *, velnor_device *, const char *);
    void record(const char *kind, velnor_device *device, velnor_property *property, const char *message);
    // What `read` returns for the item, read under the record's lock and with a reference of the
    // caller's own, so that a delete on the dispatcher thread cannot free the record meanwhile;
    // `missing` when the client holds no such property.
    template<typename T, typename F>
    T readItem(const std::string &device, const std::string &name, const std::string &item, T missing, F read) const;

    velnor_client record_{};
    bool attached_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t events_ = 0; // every event recorded, under mutex_
    std::vector<Seen> seen_;
    std::map<std::pair<std::string, std::string>, velnor_property *> known_;
};

// One event as a recording client was told it, copied while the property's record was there.
struct Event
{
    std::string kind; // "define", "update", "delete", "message"
    std::string device, name, label, message;
    int state = -1;                 // the property's state; -1 for a message
    std::vector<std::string> items; // the item names, in order
    std::map<std::string, std::string> itemLabels, texts;
    std::map<std::string, double> numbers;
    std::map<std::string, bool> switches;
    long blobSize = 0;
    std::string blobFormat;
    std::shared_ptr<const std::string> blob; // the bytes, when the recorder keeps them
    double time = 0;                         // seconds on the steady clock, at arrival

    // NaN, false and "" for an item the event does not carry.
    double number(const std::string &item) const;
    bool on(const std::string &item) const;
    std::string text(const std::string &item) const;
};

// A client that keeps a copy of every event it is told (of the devices named, when named), in the
// order it was told them. Events are counted from 0: a test takes mark() before it acts and looks
// at what came from there on.
class Recorder
{
public:
    explicit Recorder(const char *name = "recording client", std::set<std::string> devices = {});
    // Detached before the events go: the dispatcher may still be telling it something.
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    velnor_result attach() { return client.attach(); }

    size_t mark() const;
    std::vector<Event> all() const;
    // The events from `from` on that `match`.
    std::vector<Event> since(size_t from, const std::function<bool(const Event &)> &match) const;
    // The events from `from` on of `device`'s `name` (any property when `name` is empty), or of `kind` too.
    std::vector<Event> since(size_t from, const std::string &device, const std::string &name = {}) const;
    std::vector<Event> since(size_t from, const std::string &device, const std::string &kind,
                             const std::string &name) const;
    // The index of the first event from `from` on that matches, or -1.
    long indexOf(size_t from, const std::function<bool(const Event &)> &match) const;
    // Waits for an event from `from` on that matches: its index, or -1 after `limit`.
    long waitFor(size_t from, const std::function<bool(const Event &)> &match, std::chrono::milliseconds limit = 60s);
    long waitFor(size_t from, const std::string &device, const std::string &kind, const std::string &name,
                 int state = -1, std::chrono::milliseconds limit = 60s);
    // The same, the event itself.
    std::optional<Event> next(size_t from, const std::function<bool(const Event &)> &match,
                              std::chrono::milliseconds limit = 20s);
    std::optional<Event> nextOf(size_t from, const std::string &device, const std::string &name,
                                const std::function<bool(const Event &)> &match, std::chrono::milliseconds limit = 20s);
    // The first message from `from` on that contains `text`.
    std::optional<Event> message(size_t from, const std::string &text, std::chrono::milliseconds limit = 20s);

    TestClient client;
    // Keep the bytes of BLOB updates (only where a test reads them: frames are megabytes).
    std::atomic<bool> keepBlobs{false};

private:
    void note(const Seen &seen);

    const std::set<std::string> devices_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// A device with properties of every kind:
//   TEXTS (rw): NAME, PASSWORD     NUMBERS (rw): A [0..100], B [-1..1]
//   MODE (rw, one of many): FAST, SLOW     LIGHTS: L1     FRAME (BLOB, ro): DATA
// A change copies the values in and updates the property with state OK (numbers go BUSY, then
// OK: two updates). Everything it is asked is counted.
class TestDevice
{
public:
    explicit TestDevice(const char *name, int version = VELNOR_VERSION_2_0);
    ~TestDevice();
    TestDevice(const TestDevice &) = delete;

    velnor_result attach();
    velnor_result detach();
    velnor_device *record() { return &device_; }

    velnor_property *texts;
    velnor_property *numbers;
    velnor_property *mode;
    velnor_property *lights;
    velnor_property *frame;
    std::vector<velnor_property *> all() const { return {texts, numbers, mode, lights, frame}; }

    // Sends a frame of `size` bytes, each byte = its index + seed.
    void sendFrame(size_t size, uint8_t seed);

    int changes() const { return changes_; }
    std::string lastChange() const;

    // What the device was told of its clients, in order: "change" for each change and "gone" for
    // each client_gone, with the pointer, the client's name read during the call (a freed
    // client record is a use-after-free there) and the thread it ran on.
    struct ClientNote
    {
        std::string kind;
        const velnor_client *client = nullptr;
        std::string name;
        std::thread::id thread;
    };
    std::vector<ClientNote> clientNotes() const;
    size_t goneCount(const velnor_client *client) const;
    // Runs inside change_property, before the values are copied.
    std::function<void(velnor_property *request)> onChange;

private:
    static velnor_result onAttach(velnor_device *);
    static velnor_result onEnumerate(velnor_device *, velnor_client *, velnor_property *);
    static velnor_result onChangeProperty(velnor_device *, velnor_client *, velnor_property *);
    static velnor_result onDetach(velnor_device *);
    static velnor_result onClientGone(velnor_device *, velnor_client *);
    void noteClient(const char *kind, const velnor_client *client);

    velnor_device device_{};
    bool attached_ = false;
    // Device callbacks run on the thread that asked (a local change, a remote reader, the
    // attaching thread), so the device serialises its own reads and writes of its properties.
    std::recursive_mutex properties_;
    std::atomic<int> changes_{0};
    mutable std::mutex mutex_;
    std::string lastChange_;
    std::vector<uint8_t> frameBytes_;
    std::vector<ClientNote> clientNotes_;
};

using velnortools::ChildProcess;
// Debian's indiserver on a free port with its own socket path, running the drivers given.
using IndiServer = velnortools::IndiServerProcess;

// velnor-host of the build tree, finding the test modules.
class Host : public velnortools::HostProcess
{
public:
    explicit Host(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
};

// A plain TCP client for raw XML.
class RawClient
{
public:
    explicit RawClient(int port);
    ~RawClient();
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string &text);
    // Reads until `text` has arrived (true) or the time is up or the peer closed (false).
    bool readUntil(const std::string &text, std::chrono::milliseconds timeout = 20s);
    const std::string &received() const { return received_; }
    void clearReceived() { received_.clear(); }
    // True once the peer has closed the connection (reads until then, dropping the data).
    bool waitClosed(std::chrono::milliseconds timeout = 20s);
    void close();

private:
    int fd_ = -1;
    std::string received_;
};

// An INDI 1.7 client that parses what it reads as it reads it, decoding every BLOB, at a pace of
// its own: a reader that keeps reading, slower than a driver may send.
class FrameReader
{
public:
    struct Frame
    {
        std::string message; // of its setBLOBVector
        size_t size = 0;     // as the oneBLOB says
        size_t decoded = 0;  // bytes decoded
        uint64_t hash = 0;   // FNV-1a of the decoded bytes (frameHash)
    };
    explicit FrameReader(int port);
    ~FrameReader();
    bool send(const std::string &text);
    // Reads and parses, at most `bytesPerSecond` on average, until `done` holds, the peer closes
    // or `timeout` passes; true when `done` holds.
    bool readWhile(const std::function<bool(const FrameReader &)> &done, size_t bytesPerSecond,
                   std::chrono::milliseconds timeout);
    const std::vector<Frame> &frames() const { return frames_; }
    // Everything read but the BLOBs' contents.
    const std::string &text() const { return text_; }
    bool closed() const { return closed_; }
    size_t bytesRead() const { return bytesRead_; }

private:
    void parse(const char *data, size_t size);
    int fd_ = -1;
    std::string text_;
    std::vector<Frame> frames_;
    bool inBlob_ = false;
    Frame current_;
    uint32_t bits_ = 0;
    int bitCount_ = 0;
    bool closed_ = false;
    size_t bytesRead_ = 0;
};
uint64_t frameHash(const uint8_t *bytes, size_t size);

// Runs velnor_server_start on a thread of its own; stops it at the end.
class LocalServer
{
public:
    LocalServer();
    ~LocalServer();
    int port() const { return port_; }
    std::vector<int> counts() const;

private:
    static void onCount(int count);
    std::thread thread_;
    int port_ = 0;
};

// Open file descriptors of this process.
int openFileDescriptors();
// Path of a build-tree program.
std::string buildPath(const std::string &relative);
// An empty folder tests/scratch/<name> of the build tree (emptied when it exists).
std::string scratchFolder(const std::string &name);
// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string &path);
// What a child process prints on its standard output, line by line, until it closes it.
std::string output(ChildProcess &process);

} // namespace bustest

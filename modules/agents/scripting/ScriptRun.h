#pragma once

// One run of a script: a thread of its own with a QJSEngine of its own (an engine belongs to
// the thread that made it), the `velnor` host object (ScriptHost), and a queue of the bus events
// that reach the script while it waits in velnor.sleep or velnor.waitFor. No Qt event loop runs:
// a run waits on its queue's condition variable.
//
// Interruption: interrupt() (from any thread) marks the run, interrupts its engine (a script in a
// loop stops at its next turn) and wakes a wait; the run then ends as stopped. A run that was
// interrupted before its engine existed never starts the script.
//
// What a run needs of its agent goes through RunHost, whose functions may be called from the
// run's thread: messages and writes are posted to the agent's strand (writes keep the order the
// script made them in), and reads go to the SharedBus, the agent's copy of the bus under a lock.
//
// The run tells its end once, from its thread, through `finished`; its owner joins it afterwards
// (or at unload).
//
// Rights: a run acts for the client that started it. Its writes are made as `writer`, a client
// of this process that acts for a remote client (is_remote set, see velnor_client) when a remote
// client started the run; null for a local client's run, whose writes are the agent's own.
//
// Bounds: the engine's memory (MemoryProbe; past it the run fails with a message saying so), the
// bytes of one message (cut with a marker) and the messages a second.

#include "modules/agents/common/BusView.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class QJSEngine;

namespace velnor::agents::scripting {

class MemoryProbe;

// A define, update or delete of a property somewhere on the bus, numbered in the order the
// agent heard of them.
struct BusEvent
{
    enum Kind { Define, Update, Delete } kind = Update;
    uint64_t seq = 0;
    std::string device;
    std::string property;
    velnor_property_state state = VELNOR_STATE_IDLE;
    bool served = false; // a device of a connected server (see SharedBus)
};

// The agent's copy of every property on the bus, readable from any thread. Written on the
// agent's strand as its BusView reports; guarded by its own lock. The devices of connected
// servers ("name @ host", `served`) are left out of the reads of a run acting for a remote client
// (`local` true), which a remote client of this process's server does not see either.
class SharedBus
{
public:
    void set(const PropertySnapshot &property, bool served);
    void remove(const std::string &device, const std::string &property);
    std::vector<std::string> devices(bool local) const;
    std::vector<std::string> properties(const std::string &device, bool local) const;
    std::optional<PropertySnapshot> property(const std::string &device, const std::string &property, bool local) const;

    // Numbers for events: the next event's, and the last one given.
    uint64_t nextSeq() { return ++seq_; }
    uint64_t lastSeq() const { return seq_.load(); }

private:
    mutable std::mutex lock_;
    std::map<std::string, std::map<std::string, PropertySnapshot>> devices_;
    std::set<std::string> served_; // devices_ that are a connected server's
    std::atomic<uint64_t> seq_{0};
};

class RunHost
{
public:
    virtual ~RunHost() = default;
    // A message of the script to the bus (already limited in rate by the run).
    virtual void runMessage(const std::string &text) = 0;
    virtual void runWrite(BusView::Request request) = 0;
    virtual SharedBus &sharedBus() = 0;
};

class ScriptRun
{
public:
    struct Outcome
    {
        enum Kind { Finished, Failed, Stopped } kind = Finished;
        std::string message; // for Failed: "'<name>' failed: <error> (line N)"
    };
    using Clock = std::chrono::steady_clock;

    // Messages of one run reach the bus at most this often; the excess is dropped with one note.
    static constexpr int maxMessagesPerSecond = 50;
    // Events waiting for the script beyond this are dropped, oldest first.
    static constexpr size_t maxQueuedEvents = 10000;
    // A message longer than this is cut (at a character's start) and marked so.
    static constexpr size_t maxMessageBytes = 4096;
    static constexpr const char *cutMarker = " [… cut]";
    // The memory a run's engine may hold unless the agent's settings say otherwise.
    static constexpr size_t defaultMemoryBytes = size_t(256) * 1024 * 1024;
    // That setting in the agent's config.json: MiB, a number of at least 16.
    static constexpr const char *memorySetting = "runMemoryMiB";

    struct Limits
    {
        velnor_client *writer = nullptr; // see "Rights" above
        size_t memoryBytes = defaultMemoryBytes;
    };

    ScriptRun(int id, std::string name, std::string text, RunHost &host, std::function<void(Outcome)> finished,
              Limits limits);
    ~ScriptRun(); // interrupt() and join()
    ScriptRun(const ScriptRun &) = delete;
    ScriptRun &operator=(const ScriptRun &) = delete;

    int id() const { return id_; }
    const std::string &name() const { return name_; }

    void start();
    void interrupt();
    // Any thread: the engine checks its memory at its next allocation (MemoryProbe::poke).
    void pokeMemory();
    bool interrupted() const { return interrupted_.load(); }
    void join();

    // A bus event for the script; any thread.
    void deliver(BusEvent event);

    // For the host object, on the run's thread.
    RunHost &host() { return host_; }
    velnor_client *writer() const { return limits_.writer; }
    void log(const std::string &text);
    // Takes the queued events and hands each to `seen` until `seen` returns true (true), the
    // deadline passes or the run is interrupted (false).
    bool waitEvents(Clock::time_point deadline, const std::function<bool(const BusEvent &)> &seen);

private:
    void main();

    const int id_;
    const std::string name_;
    const std::string text_;
    RunHost &host_;
    std::function<void(Outcome)> finished_;
    const Limits limits_;
    std::thread thread_;

    std::atomic<bool> interrupted_{false};
    std::mutex lock_; // the queue and the engine pointer
    std::condition_variable wake_;
    std::deque<BusEvent> queue_;
    QJSEngine *engine_ = nullptr;
    MemoryProbe *probe_ = nullptr; // while engine_ is set

    // Run thread only: the message limit over a sliding second.
    std::deque<Clock::time_point> sentAt_;
    bool noted_ = false;
};

} // namespace velnor::agents::scripting

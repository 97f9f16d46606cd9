#pragma once

// A client of the in-process bus for the simulator tests: it records every definition, update
// and deletion with a copy of the values, and waits on conditions over what it has seen.

#include <velnor.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace simtest {

struct Snapshot
{
    enum Kind { Define, Update, Delete } kind = Define;
    size_t seq = 0; // where it came among all the events the client saw
    std::string device, name;
    std::string group;
    velnor_switch_rule rule = VELNOR_RULE_ANY_OF_MANY; // of switches
    velnor_property_state state = VELNOR_STATE_IDLE;
    velnor_property_perm perm = VELNOR_PERM_RW;
    std::map<std::string, double> values, targets;
    struct Range
    {
        double min = 0, max = 0, step = 0;
    };
    std::map<std::string, Range> ranges; // of number items
    std::map<std::string, bool> switches;
    std::map<std::string, std::string> texts;
    std::map<std::string, velnor_property_state> lights;
    std::map<std::string, std::string> labels; // of every item
    std::vector<uint8_t> blob;
    std::string blobFormat;
    bool stream = false; // VELNOR_PROPERTY_STREAM: a frame a remote client may skip
    std::string message;
    double receivedAt = 0; // seconds on the monotonic clock when the client recorded it

    double value(const std::string &item) const;
    double target(const std::string &item) const;
};

class BusClient
{
public:
    BusClient();
    ~BusClient();

    // Waits until `condition` holds over the recorded events (checked at every event).
    bool waitFor(const std::function<bool(const BusClient &)> &condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The last snapshot of a property that is defined now; nullptr when none.
    const Snapshot *current(const std::string &device, const std::string &property) const;
    bool has(const std::string &device, const std::string &property) const { return current(device, property); }
    // Every event of one property, in order, from `from` on.
    std::vector<Snapshot> history(const std::string &device, const std::string &property, size_t from = 0) const;
    size_t eventCount() const;

    // Waits until an event from `from` on (an eventCount() taken before the write that causes
    // it) brings the property into `state`.
    bool waitForState(const std::string &device, const std::string &property, velnor_property_state state, size_t from,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

    void numbers(const std::string &device, const std::string &property,
                 const std::vector<std::pair<std::string, double>> &items);
    void switchOn(const std::string &device, const std::string &property, const std::string &item);
    void switchOff(const std::string &device, const std::string &property, const std::string &item);
    void text(const std::string &device, const std::string &property, const std::string &item,
              const std::string &value);
    void enableBlobs(const std::string &device);
    // Connects, waits until the device reports it connected (ok with "CONNECTED" on), and tells
    // whether `ready` is defined then.
    bool connect(const std::string &device, const std::string &ready);

private:
    static velnor_result onDefine(velnor_client *self, velnor_device *, velnor_property *property, const char *message);
    static velnor_result onUpdate(velnor_client *self, velnor_device *, velnor_property *property, const char *message);
    static velnor_result onDelete(velnor_client *self, velnor_device *, velnor_property *property, const char *message);
    void record(Snapshot::Kind kind, velnor_property *property, const char *message);

    velnor_client client_{};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Snapshot> events_; // a deque: the snapshots stay where they are as events arrive
    std::map<std::pair<std::string, std::string>, size_t> current_; // index into events_
};

// The first event of `device`'s `property` from event `from` on that `match` accepts, waited for
// up to `timeout`; none when none came.
std::optional<Snapshot> nextEvent(BusClient &bus, const char *device, const char *property, size_t from,
                                  const std::function<bool(const Snapshot &)> &match,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Matches for nextEvent: any event; a definition or update in the ok state.
bool anyEvent(const Snapshot &);
bool okEvent(const Snapshot &s);

// Starts the bus once per process and loads a module; removes it at the end of the scope.
class LoadedModule
{
public:
    explicit LoadedModule(const char *name);
    ~LoadedModule();
    velnor_result result() const { return result_; }

private:
    velnor_driver_entry *entry_ = nullptr;
    velnor_result result_ = VELNOR_FAILED;
};

} // namespace simtest

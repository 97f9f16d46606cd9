// The bus of one process: where devices (endpoints) and clients (sinks) meet.
//
// Threads and locks, once for the whole library:
//   - Bus::mutex guards the lists of sinks, endpoints and device names. It is held only to
//     read or change those lists and to hand an event to every sink (Sink::deliver only queues:
//     it never blocks and never calls out). No lock of the library is ever held while a callback
//     of a client or a device, or the log handler, runs: a line said under a lock is written
//     once it is released.
//   - Each local client has a dispatcher thread that takes its events in order, writes the
//     values into the client's records under each record's lock, and calls the client back.
//   - Each remote client of the local server has a reader thread (its requests, which run the
//     device callbacks) and a writer thread (its queue, bounded by the overload policy).
//   - Each connected server and each driver executable has a reader thread that turns what
//     arrives into events, and a writer thread for what we send.
//   - Device callbacks run on the thread that asked: a local client's change or enumerate call,
//     the reader of a remote client, or the thread that attaches the device.
#pragma once

#include "core/Snapshot.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velnor {

// A device as clients see it: the record handed to client callbacks (name, is_remote,
// version). Owned by the library and kept alive by the events that refer to it.
struct DeviceView
{
    velnor_device record{};
};
using DeviceViewPtr = std::shared_ptr<DeviceView>;
DeviceViewPtr makeDeviceView(std::string_view name, bool remote, int version);

enum class EventKind { Define, Update, Delete, Message };

struct Event
{
    EventKind kind = EventKind::Message;
    DeviceViewPtr device;               // null for a message to everyone
    PropPtr prop;                       // Define and Update
    std::string deviceName;             // Delete and Message (and Define/Update: prop->device)
    std::string propertyName;           // Delete: empty = the whole device
    std::optional<std::string> message; // the message that comes with the event
    double timestamp = 0;               // seconds since 1970, when the device sent it

    bool isBlobUpdate() const { return kind == EventKind::Update && prop && prop->type == VELNOR_TYPE_BLOB; }
    const std::string &deviceKey() const { return prop ? prop->device : deviceName; }
    const std::string &propertyKey() const { return prop ? prop->name : propertyName; }
};
using EventPtr = std::shared_ptr<const Event>;

double nowSeconds();
// A size set by the environment variable `name`; `fallback` when it is unset, 0 or not a number.
size_t sizeFromEnvironment(const char *name, size_t fallback);
// The folders of a colon-separated search path (empty entries skipped; null gives none).
std::vector<std::string> splitPath(const char *text);

// Something that receives events: a local client, or a remote client of the local server.
class Sink
{
public:
    virtual ~Sink() = default;
    // Remote clients of the local server see local devices only.
    virtual bool wantsLocalOnly() const { return false; }
    // Called with Bus::mutex held: queue the event, never block, never call out.
    virtual void deliver(const EventPtr &event) = 0;
    // Called after deliver once the lock is released, on the same thread: may write.
    virtual void flush() {}
};
using SinkPtr = std::shared_ptr<Sink>;

// Something that owns devices: a device record of this process, a driver executable, a
// connected server.
class Endpoint : public std::enable_shared_from_this<Endpoint>
{
public:
    virtual ~Endpoint() = default;
    // Served by the local server to remote clients.
    virtual bool isLocal() const = 0;
    // A change runs the device's code on the caller's thread (a device record of this process);
    // the others queue it for their connection and never wait.
    virtual bool changesOnCaller() const { return false; }
    // Defines the properties of `device` (empty: all) named `name` (empty: all) to `sink` alone,
    // or to every client when `sink` is null. `asker` is the client record handed to device
    // callbacks.
    virtual void enumerate(const SinkPtr &sink, velnor_client *asker, const std::string &device,
                           const std::string &name) = 0;
    virtual velnor_result change(const Change &change, velnor_client *from) = 0;
    // A client switched BLOB delivery of device/name (name empty: every BLOB of the device).
    virtual void enableBlob(velnor_client *client, const std::string &device, const std::string &name,
                            velnor_blob_mode mode)
    {}
    // The client has detached: forget what it asked for (BLOB delivery).
    virtual void forgetClient(velnor_client *client) {}
    // The client has gone for good (detached, or its remote connection ended): tell the devices
    // that want to know. Called with no lock held, on the thread that ends the client.
    virtual void clientGone(velnor_client *client) {}
    // True for device names this endpoint serves before it has defined them ("X @ suffix").
    virtual bool answersTo(const std::string &device) const { return false; }
    // The device's access token (0: free to change).
    virtual uint64_t accessToken(const std::string &device) const { return 0; }
    virtual std::string describe() const = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

class Bus
{
public:
    static Bus &get();

    void addSink(const SinkPtr &sink);
    void removeSink(const Sink *sink);
    void addEndpoint(const EndpointPtr &endpoint);
    void removeEndpoint(const Endpoint *endpoint);
    std::vector<EndpointPtr> endpoints();

    // The endpoint that holds the name `device`: the first that defined it (or claimed it when
    // it attached).
    EndpointPtr ownerOf(const std::string &device);
    void claimDevice(const std::string &device, const Endpoint *endpoint);

    // Hands the event to `only`, or to every sink that may see it.
    //
    // Device names: a name belongs to the endpoint that defines it first. Every event another
    // endpoint publishes under a name that is held (definitions, updates, deletes, messages)
    // is refused: no sink gets it, and the first refusal of each name and endpoint is logged as
    // an error naming both. The holder gives the name up with a whole-device delete or when it
    // is removed; the endpoints refused it are then asked to define it again, and the first to
    // do so holds it.
    //
    // Freeing a name asks other endpoints to define it, which runs their enumerate. A publisher
    // that holds a lock of its own passes `freed`: the names are collected there instead, and it
    // offers them with offerNames once its lock is released.
    using FreedNames = std::vector<std::pair<std::string, std::vector<EndpointPtr>>>;
    void publish(const EventPtr &event, const Endpoint *from, const Sink *only = nullptr, FreedNames *freed = nullptr);
    static void offerNames(const FreedNames &freed);

private:
    Bus() = default;
    bool registered(const Endpoint *endpoint) const;
    // Frees `device` (lock held) and returns the endpoints that were refused it.
    std::vector<EndpointPtr> freeName(const std::string &device);
    // Asks each of `waiting` to define `device` to every client (no lock held).
    static void offerName(const std::string &device, const std::vector<EndpointPtr> &waiting);

    std::mutex mutex_;
    std::vector<SinkPtr> sinks_;
    std::vector<EndpointPtr> endpoints_;
    std::map<std::string, const Endpoint *, std::less<>> owners_;
    // (device name, endpoint) for each endpoint refused a name: logged once, offered it when free.
    std::set<std::pair<std::string, const Endpoint *>> refused_;
};

// While a device answers one client's request for definitions, its defines go to that client
// only. Scopes nest; each names the endpoint it applies to.
class AnswerScope
{
public:
    AnswerScope(const Endpoint *endpoint, SinkPtr sink);
    ~AnswerScope();
    AnswerScope(const AnswerScope &) = delete;
    AnswerScope &operator=(const AnswerScope &) = delete;
    // The client that `endpoint`'s defines go to on this thread, or null for everyone.
    static const Sink *current(const Endpoint *endpoint);

private:
    const Endpoint *endpoint_;
    SinkPtr sink_;
    AnswerScope *outer_;
};

// Routes a change by device name: local devices, driver executables, and "X @ suffix" to the
// server of that suffix. `localOnly` for requests of remote clients of the local server.
velnor_result routeChange(const Change &change, velnor_client *from, bool localOnly);

// Tells every local device that `client` has gone (Endpoint::clientGone); no lock held.
void tellClientGone(velnor_client *client);

bool libraryStarted();

} // namespace velnor

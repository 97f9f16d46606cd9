/*
 * Decides which endpoint holds each device name, passes events from endpoints to sinks, and routes
 * changes back to the holder. Publishing checks the name and queues the event under one lock, then
 * flushes, logs and offers freed names with the lock released, because those steps may write or
 * run device code that comes back to the bus. Changes from remote clients also pass a check
 * against the process-wide master token.
 */
#include "core/Bus.h"

#include "core/Log.h"
#include "core/Record.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace velnor {

namespace {
// 0 means that no token is set: routeChange then refuses a guarded change only while the pending
// flag is up.
std::atomic<uint64_t> gMasterToken{0};
// Set while the application knows that a master token is kept but has not read it yet: the
// guarded changes of remote clients are refused, since no token can be checked.
std::atomic<bool> gMasterTokenPending{false};
std::atomic<bool> gStarted{false};
// The innermost AnswerScope of this thread, the head of a chain linked through outer_.
thread_local AnswerScope *tAnswer = nullptr;
} // namespace

bool libraryStarted()
{
    return gStarted.load(std::memory_order_acquire);
}

double nowSeconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

size_t sizeFromEnvironment(const char *name, size_t fallback)
{
    const char *text = std::getenv(name);
    size_t value = 0;
    // Parsing stops at the first character that is not a digit, so "64k" gives 64. A minus sign or
    // a value too large for size_t is an error and gives the fallback.
    if (!text || std::from_chars(text, text + std::strlen(text), value).ec != std::errc() || !value)
        return fallback;
    return value;
}

std::vector<std::string> splitPath(const char *text)
{
    std::vector<std::string> folders;
    std::string_view rest(text ? text : "");
    while (!rest.empty()) {
        // For "/a::/b" this finds 2 and keeps "/a", then finds 0 in ":/b" and skips the empty
        // entry, then finds no colon and keeps "/b" whole, since npos is not 0.
        size_t colon = rest.find(':');
        if (colon)
            folders.emplace_back(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return folders;
}

DeviceViewPtr makeDeviceView(std::string_view name, bool remote, int version)
{
    auto view = std::make_shared<DeviceView>();
    copyField(view->record.name, name);
    view->record.is_remote = remote;
    view->record.version = version;
    return view;
}

Bus &Bus::get()
{
    // Never destroyed: library threads may still run while the process exits.
    static Bus *bus = new Bus;
    return *bus;
}

void Bus::addSink(const SinkPtr &sink)
{
    std::lock_guard lock(mutex_);
    sinks_.push_back(sink);
}

// A publish already under way holds its own reference to the sink, so it may still flush it after
// this returns.
void Bus::removeSink(const Sink *sink)
{
    std::lock_guard lock(mutex_);
    std::erase_if(sinks_, [sink](const SinkPtr &s) { return s.get() == sink; });
}

void Bus::addEndpoint(const EndpointPtr &endpoint)
{
    std::lock_guard lock(mutex_);
    endpoints_.push_back(endpoint);
}

// The endpoint leaves the lists and the refusals first, so that freeName cannot return it as a
// candidate for its own names.
void Bus::removeEndpoint(const Endpoint *endpoint)
{
    std::vector<std::pair<std::string, std::vector<EndpointPtr>>> freed;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(endpoints_, [endpoint](const EndpointPtr &e) { return e.get() == endpoint; });
        std::erase_if(refused_, [endpoint](const auto &entry) { return entry.second == endpoint; });
        // The names are copied out first because freeName erases from owners_, which would
        // invalidate the iterator of a loop over it.
        std::vector<std::string> names;
        for (const auto &[name, owner] : owners_)
            if (owner == endpoint)
                names.push_back(name);
        for (const auto &name : names)
            freed.emplace_back(name, freeName(name));
    }
    for (const auto &[name, waiting] : freed)
        offerName(name, waiting);
}

// Returns a copy, so the caller can go through the endpoints without holding the lock.
std::vector<EndpointPtr> Bus::endpoints()
{
    std::lock_guard lock(mutex_);
    return endpoints_;
}

// The caller holds mutex_. Only addresses are compared, so the pointer is not followed.
bool Bus::registered(const Endpoint *endpoint) const
{
    return std::any_of(endpoints_.begin(), endpoints_.end(),
                       [endpoint](const EndpointPtr &e) { return e.get() == endpoint; });
}

// Forgetting the refusals here means that an endpoint refused the same name again later is logged
// and remembered again. The shared pointers returned keep the endpoints alive once the lock is
// released.
std::vector<EndpointPtr> Bus::freeName(const std::string &device)
{
    owners_.erase(device);
    std::vector<EndpointPtr> waiting;
    for (auto it = refused_.begin(); it != refused_.end();) {
        if (it->first != device) {
            ++it;
            continue;
        }
        for (const auto &endpoint : endpoints_)
            if (endpoint.get() == it->second)
                waiting.push_back(endpoint);
        it = refused_.erase(it);
    }
    return waiting;
}

// The null sink makes each definition go to every client. When several endpoints wait, the first
// to define the device takes the name, and publish refuses the others again.
void Bus::offerName(const std::string &device, const std::vector<EndpointPtr> &waiting)
{
    for (const auto &endpoint : waiting) {
        logf(kLogInfo, "Device \"%s\" is free: offering it to %s", device.c_str(), endpoint->describe().c_str());
        endpoint->enumerate(nullptr, nullptr, device, "");
    }
}

EndpointPtr Bus::ownerOf(const std::string &device)
{
    std::lock_guard lock(mutex_);
    const Endpoint *owner = nullptr;
    if (auto it = owners_.find(device); it != owners_.end())
        owner = it->second;
    // A held name matches its holder alone; answersTo is asked only for a name nobody holds, and
    // the first endpoint in order of registration wins. It runs under mutex_, so it must not call
    // back into the bus.
    for (const auto &endpoint : endpoints_)
        if (owner ? endpoint.get() == owner : endpoint->answersTo(device))
            return endpoint;
    return nullptr;
}

void Bus::claimDevice(const std::string &device, const Endpoint *endpoint)
{
    if (device.empty())
        return;
    std::lock_guard lock(mutex_);
    // An endpoint that is not registered gets no name, as removeEndpoint would no longer be there
    // to free it. emplace leaves an existing holder in place.
    if (registered(endpoint))
        owners_.emplace(device, endpoint);
}

void Bus::offerNames(const FreedNames &freed)
{
    for (const auto &[device, waiting] : freed)
        offerName(device, waiting);
}

// A null `from` skips the ownership check and counts as local. A freed name is released under the
// same lock that queues its delete, so sinks receive the delete before any new definition of that
// device.
void Bus::publish(const EventPtr &event, const Endpoint *from, const Sink *only, FreedNames *freed)
{
    const bool local = !from || from->isLocal();
    const std::string &device = event->deviceKey();
    bool refused = false;
    std::string holder; // set at the first refusal of this name to `from`
    std::vector<EndpointPtr> waiting;
    std::vector<SinkPtr> delivered;
    {
        std::lock_guard lock(mutex_);
        if (from && !device.empty()) {
            auto it = owners_.find(device);
            // An endpoint already removed (an event racing its detach) is never remembered.
            if (it != owners_.end() && it->second != from) {
                refused = true;
                if (!refused_.count({device, from}) && registered(from)) {
                    refused_.emplace(device, from);
                    holder = it->second->describe(); // registered while it holds a name
                }
            } else if (it == owners_.end()) {
                // Only a definition takes a free name; an update or message under one is delivered
                // without claiming it.
                if (event->kind == EventKind::Define && registered(from))
                    owners_.emplace(device, from);
            } else if (event->kind == EventKind::Delete && event->propertyName.empty()) {
                // Deleting a single property has a property name and leaves the holder as it is.
                waiting = freeName(device);
            }
        }
        if (!refused) {
            delivered.reserve(sinks_.size());
            for (const auto &sink : sinks_) {
                if (only && sink.get() != only)
                    continue;
                if (!local && sink->wantsLocalOnly())
                    continue;
                sink->deliver(event);
                delivered.push_back(sink);
            }
        }
    }
    // The references in `delivered` keep these sinks alive although the lock is gone.
    for (const auto &sink : delivered)
        sink->flush();
    if (!holder.empty())
        logf(kLogError, "Refused device \"%s\" of %s: the name belongs to %s", device.c_str(), from->describe().c_str(),
             holder.c_str());
    if (!freed)
        offerName(device, waiting);
    else if (!waiting.empty())
        freed->emplace_back(device, std::move(waiting));
}

// Scopes must end in the reverse order of their creation, on the thread that made them, because
// the destructor puts back the outer scope.
AnswerScope::AnswerScope(const Endpoint *endpoint, SinkPtr sink)
    : endpoint_(endpoint)
    , sink_(std::move(sink))
    , outer_(tAnswer)
{
    tAnswer = this;
}

AnswerScope::~AnswerScope()
{
    tAnswer = outer_;
}

const Sink *AnswerScope::current(const Endpoint *endpoint)
{
    // Scopes of other endpoints are passed over: with A answering s1 and, inside it, B answering
    // s2, asking for A still gives s1. For one endpoint, the innermost scope wins.
    for (AnswerScope *scope = tAnswer; scope; scope = scope->outer_)
        if (scope->endpoint_ == endpoint)
            return scope->sink_.get();
    return nullptr;
}

velnor_result routeChange(const Change &change, velnor_client *from, bool localOnly)
{
    EndpointPtr endpoint = Bus::get().ownerOf(change.device);
    // A remote client gets the same answer for a device that is not local as for one that does not
    // exist.
    if (!endpoint || (localOnly && !endpoint->isLocal())) {
        logf(kLogDebug, "Change of %s.%s: no such device", change.device.c_str(), change.name.c_str());
        return VELNOR_NOT_FOUND;
    }
    if (localOnly) {
        // Remote clients need the master token for guarded devices and for the properties
        // that load code or start work on this machine. While the token is pending, no token
        // can be checked, so every guarded change is refused. The pending flag is read first:
        // velnor_set_master_token stores the token before it clears the flag.
        bool pending = gMasterTokenPending.load(std::memory_order_acquire);
        uint64_t master = gMasterToken.load(std::memory_order_acquire);
        bool guarded = endpoint->accessToken(change.device) != 0 || change.name == "DRIVERS" ||
                       change.name == "SOLVER_CONTROL";
        // With a master token of 7, a guarded change carrying 0 is refused as having no token and
        // one carrying 5 as having a wrong one, while 7 goes on to the endpoint. The device's own
        // token only marks it as guarded here.
        if (guarded && (pending || (master && change.token != master))) {
            logf(kLogError, "Refused the change of %s.%s from %s: %s", change.device.c_str(), change.name.c_str(),
                 from && from->name[0] ? from->name : "a remote client",
                 pending        ? "the access token is not known yet"
                 : change.token ? "wrong access token"
                                : "no access token");
            return VELNOR_ACCESS_DENIED;
        }
    }
    return endpoint->change(change, from);
}

} // namespace velnor

extern "C" {

VELNOR_EXPORT velnor_result velnor_start(void)
{
    // Pairs with the acquire load in libraryStarted: a thread that sees true also sees what was
    // written before this store.
    velnor::gStarted.store(true, std::memory_order_release);
    return VELNOR_OK;
}

VELNOR_EXPORT velnor_result velnor_start_usb_event_handler(void)
{
    // No driver of this platform watches hot-plug events yet.
    return VELNOR_OK;
}

VELNOR_EXPORT uint64_t velnor_get_master_token(void)
{
    return velnor::gMasterToken.load(std::memory_order_relaxed);
}

VELNOR_EXPORT void velnor_set_master_token(uint64_t token)
{
    // In the other order, a change arriving between the two stores would find nothing pending and
    // be checked against the old token.
    velnor::gMasterToken.store(token, std::memory_order_release);
    velnor::gMasterTokenPending.store(false, std::memory_order_release);
}

VELNOR_EXPORT bool velnor_get_master_token_pending(void)
{
    return velnor::gMasterTokenPending.load(std::memory_order_acquire);
}

VELNOR_EXPORT void velnor_set_master_token_pending(bool pending)
{
    velnor::gMasterTokenPending.store(pending, std::memory_order_release);
}

} // extern "C"

// The client side of the C interface: attach and detach, enumerate, BLOB delivery, changes.
#include "core/LocalClient.h"
#include "core/Log.h"

namespace velnor {

namespace {

// Held just while the map is read or changed, so no client callback runs under it.
std::mutex gClientsMutex;
std::map<const velnor_client *, LocalClientPtr> &clientsRegistry()
{
    // Allocated once and never destroyed, so that calls made while the process exits, after static
    // destructors have begun, still find the map.
    static auto *registry = new std::map<const velnor_client *, LocalClientPtr>;
    return *registry;
}

// A count of 0 is valid with null arrays, a count of 2 needs both. Null names inside items pass
// this test and are skipped by the callers.
bool validChange(const char *device, const char *property, int count, const void *items, const void *values)
{
    return device && property && count >= 0 && (count == 0 || (items && values));
}

Change makeChange(const char *device, const char *property, velnor_property_type type)
{
    Change change;
    change.device = device;
    change.name = property;
    change.type = type;
    return change;
}

// A client of this process that acts for a remote client (is_remote set) is routed as that
// remote client would be: local devices only, guarded by the master token, with its token.
velnor_result routeFrom(Change &change, velnor_client *client)
{
    const bool remote = client && client->is_remote;
    if (remote)
        change.token = client->access_token;
    return routeChange(change, client, remote);
}

} // namespace

LocalClientPtr findLocalClient(const velnor_client *record)
{
    // The result shares ownership, so the LocalClient outlives a detach on another thread for as
    // long as the caller holds it.
    std::lock_guard lock(gClientsMutex);
    auto &registry = clientsRegistry();
    auto it = registry.find(record);
    return it == registry.end() ? nullptr : it->second;
}

std::vector<LocalClientPtr> localClients()
{
    std::lock_guard lock(gClientsMutex);
    std::vector<LocalClientPtr> clients;
    for (auto &entry : clientsRegistry())
        clients.push_back(entry.second);
    return clients;
}

extern "C" {

VELNOR_EXPORT velnor_result velnor_attach_client(velnor_client *client)
{
    if (!client)
        return VELNOR_INVALID_ARGUMENT;
    if (!libraryStarted())
        return VELNOR_NOT_RUNNING;
    auto local = std::make_shared<LocalClient>(client);
    bool added;
    {
        std::lock_guard lock(gClientsMutex);
        // emplace leaves an existing entry as it is and reports false, so a second attach of one
        // record cannot displace the running client.
        added = clientsRegistry().emplace(client, local).second;
    }
    if (!added) { // said once the lock is released: the log handler may call back into the library
        logf(kLogError, "Client \"%s\" is attached already", client->name);
        return VELNOR_FAILED;
    }
    // Set, like the registry entry, before the dispatcher starts: the client's attach callback
    // runs on that thread at once and may already call back into the library.
    client->internal = local.get();
    local->start();
    // The sink joins the bus before the enumeration below, so that a property defined in between
    // is not missed. At worst it arrives twice, and handleDefine then writes the second definition
    // into the existing record if the items are the same.
    Bus::get().addSink(local);
    logf(kLogDebug, "Client \"%s\" attached", client->name);
    // Everything already on the bus is defined to the newcomer alone.
    for (const auto &endpoint : Bus::get().endpoints())
        endpoint->enumerate(local, client, std::string(), std::string());
    return VELNOR_OK;
}

VELNOR_EXPORT velnor_result velnor_detach_client(velnor_client *client)
{
    LocalClientPtr local = findLocalClient(client);
    if (!local)
        return VELNOR_NOT_FOUND;
    // stop() joins the dispatcher, and a thread cannot join itself. The test comes before the
    // registry is touched, so a refused detach leaves the client attached.
    if (local->onDispatcherThread()) {
        logf(kLogError, "Client \"%s\" cannot detach itself from inside its own callback", client->name);
        return VELNOR_INVALID_ARGUMENT;
    }
    {
        // Two detaches of one client at once: only the first goes on, so devices are told once.
        std::lock_guard lock(gClientsMutex);
        if (!clientsRegistry().erase(client))
            return VELNOR_NOT_FOUND;
    }
    // The order matters: the bus stops feeding the client, then stop() ends its callbacks, and
    // after that the devices are told and the detach callback runs. That callback is on the
    // calling thread, not on the dispatcher as attach was.
    Bus::get().removeSink(local.get());
    for (const auto &endpoint : Bus::get().endpoints())
        endpoint->forgetClient(client);
    local->stop();
    tellClientGone(client);
    logf(kLogDebug, "Client \"%s\" detached", client->name);
    if (client->detach)
        client->detach(client);
    client->internal = nullptr;
    return VELNOR_OK;
}

VELNOR_EXPORT velnor_result velnor_enumerate_properties(velnor_client *client, velnor_property *property)
{
    LocalClientPtr local;
    // A null client is allowed and leaves local empty, but one that is given must be attached.
    if (client && !(local = findLocalClient(client)))
        return VELNOR_NOT_FOUND;
    std::string device = property ? std::string(fieldView(property->device)) : "";
    std::string name = property ? std::string(fieldView(property->name)) : "";
    // Without a device name every endpoint is asked, and a property name, if given, is passed on
    // to them. A device that no endpoint owns still yields VELNOR_OK.
    if (device.empty()) {
        for (const auto &endpoint : Bus::get().endpoints())
            endpoint->enumerate(local, client, device, name);
    } else if (EndpointPtr endpoint = Bus::get().ownerOf(device)) {
        endpoint->enumerate(local, client, device, name);
    }
    return VELNOR_OK;
}

VELNOR_EXPORT velnor_result velnor_enable_blob(velnor_client *client, velnor_property *property, velnor_blob_mode mode)
{
    if (!property)
        return VELNOR_INVALID_ARGUMENT;
    LocalClientPtr local = findLocalClient(client);
    if (!local)
        return VELNOR_NOT_FOUND;
    std::string device(fieldView(property->device));
    std::string name(fieldView(property->name));
    // Any mode other than VELNOR_BLOB_NEVER lets frames into the queue. This is set before the
    // endpoint is asked, so that a frame sent at once is not dropped by deliver(), and it holds
    // even if no endpoint owns the device yet.
    local->setBlobDelivery(device, name, mode != VELNOR_BLOB_NEVER);
    if (EndpointPtr endpoint = Bus::get().ownerOf(device))
        endpoint->enableBlob(client, device, name, mode);
    return VELNOR_OK;
}

VELNOR_EXPORT bool velnor_device_in_process(const char *device)
{
    if (!device)
        return false;
    const EndpointPtr endpoint = Bus::get().ownerOf(device);
    return endpoint && endpoint->changesOnCaller();
}

VELNOR_EXPORT velnor_result velnor_change_text_property(velnor_client *client, const char *device, const char *property,
                                                        int count, const char **items, const char **values)
{
    if (!validChange(device, property, count, items, values))
        return VELNOR_INVALID_ARGUMENT;
    Change change = makeChange(device, property, VELNOR_TYPE_TEXT);
    for (int i = 0; i < count; ++i) {
        // Items {"A", null, "B"} with values {"x", "y", null} give two items: A with "x" and B
        // with an empty text.
        if (!items[i])
            continue;
        ItemSnap &item = change.items.emplace_back();
        item.name = items[i];
        item.text = values[i] ? values[i] : "";
    }
    return routeFrom(change, client);
}

VELNOR_EXPORT velnor_result velnor_change_number_property(velnor_client *client, const char *device,
                                                          const char *property, int count, const char **items,
                                                          const double *values)
{
    if (!validChange(device, property, count, items, values))
        return VELNOR_INVALID_ARGUMENT;
    Change change = makeChange(device, property, VELNOR_TYPE_NUMBER);
    for (int i = 0; i < count; ++i) {
        if (!items[i])
            continue;
        ItemSnap &item = change.items.emplace_back();
        item.name = items[i];
        // The caller gives one number per item, so it fills both value and target.
        item.value = item.target = values[i];
    }
    return routeFrom(change, client);
}

VELNOR_EXPORT velnor_result velnor_change_switch_property(velnor_client *client, const char *device,
                                                          const char *property, int count, const char **items,
                                                          const bool *values)
{
    if (!validChange(device, property, count, items, values))
        return VELNOR_INVALID_ARGUMENT;
    Change change = makeChange(device, property, VELNOR_TYPE_SWITCH);
    for (int i = 0; i < count; ++i) {
        if (!items[i])
            continue;
        ItemSnap &item = change.items.emplace_back();
        item.name = items[i];
        item.sw = values[i];
    }
    return routeFrom(change, client);
}

VELNOR_EXPORT velnor_result velnor_change_blob_property(velnor_client *client, const char *device, const char *property,
                                                        int count, const char **items, void **values, const long *sizes,
                                                        const char **formats, const char **urls)
{
    // sizes is needed as soon as there is an entry, while formats and urls may be null as a whole
    // or per entry and then give empty texts.
    if (!validChange(device, property, count, items, values) || (count && !sizes))
        return VELNOR_INVALID_ARGUMENT;
    Change change = makeChange(device, property, VELNOR_TYPE_BLOB);
    for (int i = 0; i < count; ++i) {
        if (!items[i]) // an empty entry keeps its place in the caller's arrays only
            continue;
        ItemSnap &item = change.items.emplace_back();
        item.name = items[i];
        item.format = formats && formats[i] ? formats[i] : "";
        item.url = urls && urls[i] ? urls[i] : "";
        // A null value or a size of 0 or less leaves the item with its name, format and url but no
        // data. The size is tested before the cast because a negative long would become a huge
        // size_t.
        if (values[i] && sizes[i] > 0) {
            item.blob = Blob::copyOf(values[i], size_t(sizes[i]));
            item.blobSize = sizes[i];
        }
    }
    return routeFrom(change, client);
}

} // extern "C"

} // namespace velnor

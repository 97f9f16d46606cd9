/*
 * Makes device records of this process into endpoints of the bus. Requests enter through a
 * LocalDevice, which runs the device's callbacks on the calling thread; what the device publishes
 * goes the other way, as a snapshot inside an Event. Callbacks that answer requests are wrapped in
 * a DeviceCall, so that a detach can refuse new calls and wait for those in progress. mutex_
 * guards that count, the names, the views and the definitions, while gDevicesMutex guards the
 * registry. A device is registered before its attach callback runs and unregistered before its
 * detach callback.
 */
#include "core/LocalDevice.h"

#include "core/Log.h"
#include "net/Outbox.h"

#include <algorithm>
#include <cstdarg>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

namespace velnor {

namespace {

std::mutex gDevicesMutex;
std::map<const velnor_device *, LocalDevicePtr> &devicesRegistry()
{
    // Left undestroyed, since a device may still be looked up or detached while static destructors
    // run.
    static auto *registry = new std::map<const velnor_device *, LocalDevicePtr>;
    return *registry;
}

// The devices whose callbacks this thread is running, innermost last.
// The device calls in progress on this thread, innermost first: a list through the callers' own
// frames, so that nothing needs destroying at thread exit (a module's static destructor may still
// call into a device while the process exits, after the thread's thread-local objects are gone).
struct CallFrame
{
    const LocalDevice *device;
    const CallFrame *outer;
};
thread_local const CallFrame *tInnermostCall = nullptr;

// A device named in the property wins over the record's own name, so one device record can publish
// properties for several device names. The view points into the records, and callers that keep the
// name copy it.
std::string_view recordDeviceName(const velnor_property &property, const velnor_device &device)
{
    return property.device[0] ? fieldView(property.device) : fieldView(device.name);
}

// The range test relies on VELNOR_TYPE_TEXT and VELNOR_TYPE_BLOB being the lowest and highest
// types. Items may be null when count is 0, but the property must have a name.
bool validProperty(const velnor_property *p)
{
    return p && p->type >= VELNOR_TYPE_TEXT && p->type <= VELNOR_TYPE_BLOB && p->count >= 0 &&
           (p->count == 0 || p->items) && p->name[0];
}

// Holds a device open for the length of one callback. It has to be tested before the callback is
// run: if the device is detached, enter() refuses, nothing is counted and the destructor undoes
// nothing. It cannot be copied because the thread's call list points at its frame_.
class DeviceCall
{
public:
    explicit DeviceCall(LocalDevice &device)
        : device_(device)
        , entered_(device.enter())
        , frame_{&device, tInnermostCall}
    {
        if (entered_)
            tInnermostCall = &frame_;
    }
    ~DeviceCall()
    {
        // Scopes on one thread end in reverse order, so putting the outer frame back is enough to
        // unlink this one.
        if (entered_) {
            tInnermostCall = frame_.outer;
            device_.leave();
        }
    }
    DeviceCall(const DeviceCall &) = delete;
    DeviceCall &operator=(const DeviceCall &) = delete;
    explicit operator bool() const { return entered_; }

private:
    LocalDevice &device_;
    bool entered_;
    CallFrame frame_;
};

} // namespace

LocalDevice::LocalDevice(velnor_device *device, std::string module)
    : device_(device)
    , module_(std::move(module))
{}

bool LocalDevice::enter()
{
    // The test and the count share one lock with markDetached(), so a call is either refused or
    // already counted when waitIdle() looks.
    std::lock_guard lock(mutex_);
    if (detached_)
        return false;
    ++calls_;
    return true;
}

void LocalDevice::leave()
{
    std::lock_guard lock(mutex_);
    --calls_;
    // Waiters are woken at each call that ends, not just at 0, since a waiter that is itself
    // inside a callback waits for a higher count.
    idle_.notify_all();
}

std::vector<std::string> LocalDevice::markDetached()
{
    std::lock_guard lock(mutex_);
    // Set in the same step as the names are taken, so noteDefined() cannot add a name afterwards
    // that no one would announce as deleted.
    detached_ = true;
    std::vector<std::string> names(names_.begin(), names_.end());
    names_.clear();
    return names;
}

std::vector<std::string> LocalDevice::takeNames()
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names(names_.begin(), names_.end());
    names_.clear();
    // A device that has defined nothing is still deleted under its own name, unless that is empty.
    if (names.empty() && device_->name[0])
        names.emplace_back(device_->name);
    return names;
}

bool LocalDevice::detached() const
{
    std::lock_guard lock(mutex_);
    return detached_;
}

void LocalDevice::waitIdle()
{
    // Calls of this thread cannot end while it waits here, so they are left out. If a device is
    // detached from inside its own change callback, calls_ and mine are both 1 and the wait ends
    // at once; with a second thread in a callback, calls_ is 2 and the wait lasts until that one
    // leaves.
    int mine = 0;
    for (const CallFrame *call = tInnermostCall; call; call = call->outer)
        mine += call->device == this;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return calls_ <= mine; });
}

int LocalDevice::version() const
{
    // A zeroed record is a device of this library.
    return device_->version > 0 ? device_->version : VELNOR_VERSION_2_0;
}

DeviceViewPtr LocalDevice::view(const std::string &name)
{
    std::lock_guard lock(mutex_);
    auto &view = views_[name];
    // The view is kept per name and made anew when the record's version has changed since, as when
    // the attach callback sets it. version() takes no lock, so it may be called with mutex_ held.
    if (!view || view->record.version != version())
        view = makeDeviceView(name, false, version());
    return view;
}

void LocalDevice::noteDefined(const std::string &name)
{
    std::lock_guard lock(mutex_);
    if (!detached_)
        names_.insert(name);
}

void LocalDevice::noteDefinition(const std::string &device, const std::string &property, const Record *record)
{
    std::lock_guard lock(mutex_);
    // The latest definition replaces the one before. The pointer is only compared later, never
    // followed, so it may outlast its record; null stands for a definition without a device
    // record.
    definitions_[{device, property}] = record;
}

void LocalDevice::forgetDefinition(const std::string &device, const std::string &property)
{
    std::lock_guard lock(mutex_);
    // An empty property name forgets all definitions under that device name.
    if (property.empty())
        std::erase_if(definitions_, [&](const auto &entry) { return entry.first.first == device; });
    else
        definitions_.erase({device, property});
}

bool LocalDevice::takeDefinition(const std::string &device, const std::string &property, const Record *record)
{
    std::lock_guard lock(mutex_);
    auto it = definitions_.find({device, property});
    // Succeeds only for the record that made the latest definition. If A defines a property and B
    // then defines it again, releasing A finds B here and the property stays. Test and removal
    // share one lock, so just one caller can succeed.
    if (it == definitions_.end() || it->second != record)
        return false;
    definitions_.erase(it);
    return true;
}

bool LocalDevice::serves(const std::string &name) const
{
    std::lock_guard lock(mutex_);
    // The device's own name counts even before anything is defined under it.
    return name == device_->name || names_.count(name);
}

std::string LocalDevice::describe() const
{
    if (!module_.empty())
        return "module " + module_;
    return std::string("device \"") + device_->name + "\" of this process";
}

uint64_t LocalDevice::accessToken(const std::string &) const
{
    std::lock_guard lock(mutex_);
    // One token holds for all names that the device serves, so the name is ignored, and a detached
    // device gives 0.
    return detached_ ? 0 : device_->access_token;
}

void LocalDevice::enumerate(const SinkPtr &sink, velnor_client *asker, const std::string &device,
                            const std::string &name)
{
    // An empty device name asks everyone and passes; otherwise the callback is spared requests for
    // names it does not serve.
    if (!device.empty() && !serves(device))
        return;
    DeviceCall call(*this);
    if (!call || !device_->enumerate_properties)
        return;
    // A request without device and property names reaches the callback as a null property, meaning
    // all of them.
    Record *asked = device.empty() && name.empty() ? nullptr : newTransientRecord(device, name, VELNOR_TYPE_TEXT);
    {
        // While this scope lives, publishProperty gets its target from AnswerScope::current, so
        // the definitions made in the callback go to the asker's sink and not to everyone.
        AnswerScope scope(this, sink);
        device_->enumerate_properties(device_, asker, asked ? &asked->pub : nullptr);
    }
    release(asked);
}

velnor_result LocalDevice::change(const Change &change, velnor_client *from)
{
    // A detached device answers VELNOR_NOT_FOUND, one without a change callback VELNOR_FAILED.
    DeviceCall call(*this);
    if (!call)
        return VELNOR_NOT_FOUND;
    if (!device_->change_property)
        return VELNOR_FAILED;
    // The device gets a temporary record with just the items named in the change, which may be
    // fewer than its own property has. The callback runs on the caller's thread and its result
    // goes straight back.
    auto *request = new Record(RecordKind::Transient, change.type, int(change.items.size()));
    copyField(request->pub.device, change.device);
    copyField(request->pub.name, change.name);
    for (size_t i = 0; i < change.items.size(); ++i) {
        copyField(request->items[i].name, change.items[i].name);
        writeItemValue(*request, i, change.items[i], false);
    }
    velnor_result result = device_->change_property(device_, from, &request->pub);
    release(request);
    return result;
}

void LocalDevice::enableBlob(velnor_client *client, const std::string &device, const std::string &name,
                             velnor_blob_mode mode)
{
    DeviceCall call(*this);
    if (!call || !device_->enable_blob)
        return;
    Record *asked = newTransientRecord(device, name, VELNOR_TYPE_BLOB);
    device_->enable_blob(device_, client, &asked->pub, mode);
    release(asked);
}

void LocalDevice::clientGone(velnor_client *client)
{
    DeviceCall call(*this);
    if (call && device_->client_gone)
        device_->client_gone(device_, client);
}

void tellClientGone(velnor_client *client)
{
    for (const auto &endpoint : Bus::get().endpoints())
        if (endpoint->isLocal())
            endpoint->clientGone(client);
}

LocalDevicePtr findLocalDevice(const velnor_device *device)
{
    // The result keeps the LocalDevice alive past a detach, but not the velnor_device record,
    // which belongs to the caller.
    std::lock_guard lock(gDevicesMutex);
    auto &registry = devicesRegistry();
    auto it = registry.find(device);
    return it == registry.end() ? nullptr : it->second;
}

std::vector<velnor_device *> localDeviceRecords()
{
    std::lock_guard lock(gDevicesMutex);
    std::vector<velnor_device *> records;
    for (auto &entry : devicesRegistry())
        records.push_back(entry.second->device());
    return records;
}

namespace {

void publishDelete(LocalDevice &device, const std::string &deviceName, const std::string &name, const char *message)
{
    // An empty property name deletes the whole device, which is how LocalClient::handleDelete
    // reads it. A null message stays absent and does not become an empty text.
    auto event = std::make_shared<Event>();
    event->kind = EventKind::Delete;
    event->device = device.view(deviceName);
    event->deviceName = deviceName;
    event->propertyName = name;
    if (message)
        event->message = message;
    event->timestamp = nowSeconds();
    Bus::get().publish(event, &device);
}

// An exposure waits while a remote client is behind with what it is sent (as a driver
// executable's output is left unread then): a client that keeps taking gets every frame, and one
// that takes nothing is cut off within maxStallMilliseconds, which ends the wait. The wait is
// bounded all the same (twice that): the frame then goes out, and the client's limits apply.
void waitForClientsBehind(std::string_view deviceName)
{
    ProducerGate &gate = ProducerGate::get();
    // With the gate open, the usual case costs no look at the environment.
    if (gate.open())
        return;
    // With maxStallMilliseconds at 5000 the exposure waits 10000 ms at most.
    const std::chrono::milliseconds limit(2 * OutboxLimits::fromEnvironment().maxStallMilliseconds);
    if (!gate.waitOpen(limit))
        logf(kLogDebug, "%.*s: an exposure waited %lld ms for a client that is behind; it goes out now",
             int(deviceName.size()), deviceName.data(), static_cast<long long>(limit.count()));
}

// `adjust` may change the snapshot before it goes out, or refuse it.
velnor_result publishProperty(velnor_device *device, velnor_property *property, const char *message, EventKind kind,
                              const std::function<velnor_result(PropSnap &)> &adjust = {})
{
    // The device is looked up before the property is checked, so a detached device gives
    // VELNOR_NOT_FOUND even with a null property, which the log line allows for.
    LocalDevicePtr local = findLocalDevice(device);
    if (!local) {
        logf(kLogDebug, "%s of %s: the device is not attached", kind == EventKind::Define ? "Definition" : "Update",
             property ? property->name : "(null)");
        return VELNOR_NOT_FOUND;
    }
    if (!validProperty(property))
        return VELNOR_INVALID_ARGUMENT;
    std::string deviceName(recordDeviceName(*property, *device));
    const bool definition = kind == EventKind::Define;
    auto event = std::make_shared<Event>();
    event->kind = kind;
    event->device = local->view(deviceName);
    auto snap = snapshotOf(*property, deviceName, local->version(), definition);
    // Runs before anything is noted or published, so a refusal leaves no trace on the bus or in
    // the device's names.
    if (adjust)
        if (velnor_result refused = adjust(*snap); refused != VELNOR_OK)
            return refused;
    event->prop = std::move(snap);
    if (message)
        event->message = message;
    event->timestamp = nowSeconds();
    // Only updates that carry data and are not part of a stream wait here; streamed frames go out
    // at once. No lock of this file is held during the wait.
    if (kind == EventKind::Update && event->isBlobUpdate() && !event->prop->stream && event->prop->blobBytes() > 0)
        waitForClientsBehind(deviceName);
    const Sink *only = nullptr;
    // The name is noted before the event goes out, so a later detach or delete covers it. Only a
    // record of kind Device is remembered as the source; for others null is noted, so that
    // releasing some earlier record of the property does not withdraw this definition.
    if (definition) {
        local->noteDefined(deviceName);
        Record *record = recordOf(property);
        if (record && record->kind != RecordKind::Device)
            record = nullptr;
        if (record)
            record->definedBy = local;
        local->noteDefinition(deviceName, property->name, record);
        // Inside enumerate() this is the sink being answered; otherwise the definition goes to
        // everyone.
        only = AnswerScope::current(local.get());
    }
    Bus::get().publish(event, local.get(), only);
    return VELNOR_OK;
}

} // namespace

void withdrawReleasedRecord(Record &record)
{
    // definedBy does not keep the device alive, so it may be gone by now. A detached device needs
    // nothing here, since its detach already deletes the whole device.
    LocalDevicePtr device = record.definedBy.lock();
    if (!device || device->detached() || !findLocalDevice(device->device()))
        return;
    std::string deviceName(recordDeviceName(record.pub, *device->device()));
    if (device->takeDefinition(deviceName, record.pub.name, &record))
        publishDelete(*device, deviceName, record.pub.name, nullptr);
}

extern "C" {

VELNOR_EXPORT velnor_result velnor_attach_device(velnor_device *device)
{
    if (!device)
        return VELNOR_INVALID_ARGUMENT;
    if (!libraryStarted())
        return VELNOR_NOT_RUNNING;
    auto local = std::make_shared<LocalDevice>(device, moduleNameOf(*device));
    bool added;
    {
        std::lock_guard lock(gDevicesMutex);
        added = devicesRegistry().emplace(device, local).second;
    }
    if (!added) { // said once the lock is released: the log handler may call back into the library
        logf(kLogError, "Device \"%s\" is attached already", device->name);
        return VELNOR_FAILED;
    }
    // Registered, on the bus and owner of its name before the attach callback, because that
    // callback may define properties, and publishProperty refuses a device it cannot find.
    device->internal = local.get();
    Bus::get().addEndpoint(local);
    Bus::get().claimDevice(device->name, local.get());
    logf(kLogDebug, "Device \"%s\" attached", device->name);
    if (!device->attach)
        return VELNOR_OK;
    velnor_result result;
    {
        DeviceCall call(*local);
        result = device->attach(device);
    }
    // A failed attach is undone by a full detach, including the device's own detach callback, but
    // the caller gets the result of the attach.
    if (result != VELNOR_OK) {
        logf(kLogError, "Device \"%s\" failed to attach: %s", device->name, velnor_result_string(result));
        velnor_detach_device(device);
    }
    return result;
}

VELNOR_EXPORT velnor_result velnor_detach_device(velnor_device *device)
{
    LocalDevicePtr local;
    {
        // Finding and removing are one step, so of two detaches at once the second gets
        // VELNOR_NOT_FOUND. From here on publishProperty refuses the device as well.
        std::lock_guard lock(gDevicesMutex);
        auto &registry = devicesRegistry();
        auto it = registry.find(device);
        if (it == registry.end())
            return VELNOR_NOT_FOUND;
        local = it->second;
        registry.erase(it);
    }
    std::vector<std::string> names = local->markDetached();
    // The device's own name is added if nothing was defined under it: with Guider defined by a
    // device called CCD, both are announced as deleted.
    if (std::find(names.begin(), names.end(), std::string(device->name)) == names.end() && device->name[0])
        names.emplace_back(device->name);
    for (const auto &name : names)
        publishDelete(*local, name, "", nullptr);
    Bus::get().removeEndpoint(local.get());
    // Callbacks on other threads end before the detach callback runs, so that it can free what
    // they use. It is called directly, since a DeviceCall would now be refused.
    local->waitIdle();
    logf(kLogDebug, "Device \"%s\" detached", device->name);
    if (device->detach)
        device->detach(device);
    device->internal = nullptr;
    return VELNOR_OK;
}

VELNOR_EXPORT velnor_result velnor_define_property(velnor_device *device, velnor_property *property,
                                                   const char *message)
{
    return publishProperty(device, property, message, EventKind::Define);
}

VELNOR_EXPORT velnor_result velnor_update_property(velnor_device *device, velnor_property *property,
                                                   const char *message)
{
    return publishProperty(device, property, message, EventKind::Update);
}

VELNOR_EXPORT velnor_result velnor_update_blob_property_from_file(velnor_device *device, velnor_property *property,
                                                                  const char *item, int fd, long size,
                                                                  const char *format, const char *message)
{
    if (!property || property->type != VELNOR_TYPE_BLOB || !item || fd < 0 || size < 0 || size > VELNOR_MAX_BLOB_BYTES)
        return VELNOR_INVALID_ARGUMENT;
    struct stat file
    {
    };
    // A pipe or socket is refused here, because the size check that follows needs the length of a
    // regular file. The file may be longer than size but not shorter.
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode))
        return VELNOR_IO_ERROR;
    if (file.st_size < size)
        return VELNOR_INVALID_ARGUMENT;
    // The lambda runs inside this call, so it may hold fd, item and the rest by reference. It puts
    // the file into the snapshot and leaves the caller's property as it was.
    return publishProperty(device, property, message, EventKind::Update, [&](PropSnap &snap) {
        auto it = std::find_if(snap.items.begin(), snap.items.end(),
                               [&](const ItemSnap &candidate) { return candidate.name == item; });
        if (it == snap.items.end())
            return VELNOR_INVALID_ARGUMENT;
        // The snapshot gets a descriptor of its own, so the caller may close fd as soon as this
        // returns. It is made after the item is found, so that a wrong name leaks none.
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0)
            return VELNOR_IO_ERROR;
        it->blob = Blob::ofFile(own, size_t(size));
        it->blobSize = size;
        // Without a format the item keeps the one from the property.
        if (format)
            it->format = format;
        return VELNOR_OK;
    });
}

VELNOR_EXPORT velnor_result velnor_delete_property(velnor_device *device, velnor_property *property,
                                                   const char *message)
{
    LocalDevicePtr local = findLocalDevice(device);
    if (!local)
        return VELNOR_NOT_FOUND;
    // A null property deletes all that the device has defined, once per device name. The device
    // stays attached and may define again.
    if (!property) {
        for (const auto &name : local->takeNames()) {
            local->forgetDefinition(name, "");
            publishDelete(*local, name, "", message);
        }
        return VELNOR_OK;
    }
    std::string deviceName(recordDeviceName(*property, *device));
    // Cut loose before the delete goes out, so that releasing the record later does not announce
    // the same deletion a second time.
    if (Record *record = recordOf(property); record && record->kind == RecordKind::Device)
        record->definedBy.reset();
    local->forgetDefinition(deviceName, property->name);
    publishDelete(*local, deviceName, property->name, message);
    return VELNOR_OK;
}

VELNOR_EXPORT velnor_result velnor_send_message(velnor_device *device, const char *format, ...)
{
    if (!format)
        return VELNOR_INVALID_ARGUMENT;
    LocalDevicePtr local;
    // A null device is allowed and sends a message that belongs to no device.
    if (device && !(local = findLocalDevice(device)))
        return VELNOR_NOT_FOUND;
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf, which only measures, uses up args, so the second needs a copy of its
    // own.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // One byte more for the terminating null, trimmed again below: "%d" with 42 gives n = 2, a
    // buffer of 3 and a text of 2. A formatting error gives a negative n and so an empty text.
    std::string text(size_t(std::max(n, 0)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    text.resize(size_t(std::max(n, 0)));
    auto event = std::make_shared<Event>();
    event->kind = EventKind::Message;
    if (local) {
        event->deviceName = device->name;
        event->device = local->view(device->name);
    }
    event->message = std::move(text);
    event->timestamp = nowSeconds();
    Bus::get().publish(event, local.get());
    return VELNOR_OK;
}

} // extern "C"

} // namespace velnor

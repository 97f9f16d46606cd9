/*
 * Gives bus tests a client, a device, raw socket readers, a server in the test process and an
 * event recorder to drive the library and observe it. Library callbacks find their object through
 * the context pointer of the attached record; TestClient turns them into Seen events, hands each
 * to onEvent, stores it and wakes the waiters. Recorder sits on that hook and copies property
 * values at that moment, so tests can examine a sequence later. TestDevice answers changes by
 * updating its own properties, while FrameReader and RawClient work on the socket text itself.
 * State shared with callbacks is guarded by mutexes, and objects detach before they free what
 * callbacks use.
 */
#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include "tests/support/Wait.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace bustest {

namespace {

// lines and levels are parallel: entry i of one belongs to entry i of the other, so both are
// changed under the same hold of the mutex.
struct CollectedLog
{
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<int> levels; // the level of each line
    std::function<void(const std::string &)> hook;
};

// Never destroyed: a thread of the library (a link reconnecting to a server that has stopped)
// may still log while the process exits.
CollectedLog &collected()
{
    static auto *log = new CollectedLog;
    return *log;
}

// Installed as the library's message handler by startLibrary(), so it can run on whichever thread
// logs. A null line is stored as "(null)", because building a std::string from a null pointer is
// undefined.
void collectLog(int level, const char *line)
{
    const std::string text = line ? line : "(null)";
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard lock(collected().mutex);
        collected().lines.push_back(text);
        collected().levels.push_back(level);
        // The hook is copied here and called after the lock is released, so it may itself call
        // logLines() or setLogHook() without locking the mutex twice. The price is that a call
        // already under way can still run the old hook just after setLogHook() has returned.
        hook = collected().hook;
    }
    if (hook)
        hook(text);
}

std::string field(const char *text)
{
    return text ? text : "";
}

} // namespace

// May be called from each test: call_once runs the body a single time per process, and other
// callers wait until it has finished.
void startLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The handler and level are set before velnor_start(), so that messages logged during the
        // start are collected too.
        velnor_log_message_handler = collectLog;
        velnor_set_log_level(VELNOR_LOG_DEBUG);
        velnor_start();
    });
}

std::vector<std::string> logLines()
{
    std::lock_guard lock(collected().mutex);
    return collected().lines;
}

// Both vectors are emptied together to keep their indexes in step. The hook stays installed.
void clearLog()
{
    std::lock_guard lock(collected().mutex);
    collected().lines.clear();
    collected().levels.clear();
}

// Gives the level of the oldest collected line that contains the text, or -1 when there is none.
// Later matches with another level are not looked at, so call clearLog() first if an earlier test
// may have logged the same words.
int logLevelOf(const std::string &text)
{
    std::lock_guard lock(collected().mutex);
    for (size_t i = 0; i < collected().lines.size(); ++i)
        if (collected().lines[i].find(text) != std::string::npos)
            return collected().levels[i];
    return -1;
}

bool logContains(const std::string &text)
{
    // logLines() returns a copy, so the search runs without the lock and does not hold up threads
    // that log.
    for (const auto &line : logLines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

void setLogHook(std::function<void(const std::string &line)> hook)
{
    std::lock_guard lock(collected().mutex);
    collected().hook = std::move(hook);
}

// Tells whether work finishes in time without getting stuck with it. When the answer is false, the
// detached thread is still running, so work must own, or otherwise keep alive, what it uses beyond
// this call. It must not throw either: an exception leaving the thread ends the process.
bool returnsWithin(std::function<void()> work, std::chrono::milliseconds timeout)
{
    // Shared with the thread, because a late worker sets the promise after this function has
    // returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    return returned.wait_for(timeout) == std::future_status::ready;
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    return testsupport::waitFor(condition, timeout);
}

// The count passed on is that of items, so values must hold at least as many entries; value i goes
// with item i.
velnor_result changeNumbers(velnor_client *client, const std::string &device, const char *property,
                            std::vector<const char *> items, std::vector<double> values)
{
    return velnor_change_number_property(client, device.c_str(), property, int(items.size()), items.data(),
                                         values.data());
}

velnor_result changeNumber(velnor_client *client, const std::string &device, const char *property, const char *item,
                           double value)
{
    return changeNumbers(client, device, property, {item}, {value});
}

// ----------------------------------------------------------------------------------------------

TestClient::TestClient(const char *name)
{
    // At most size - 1 bytes are copied, which leaves the last byte as it was. The terminator of a
    // long name therefore depends on record_ being zeroed beforehand.
    std::strncpy(record_.name, name, sizeof record_.name - 1);
    record_.version = VELNOR_VERSION_2_0;
    record_.define_property = onDefine;
    record_.update_property = onUpdate;
    record_.delete_property = onDelete;
    record_.send_message = onMessage;
    // The static callbacks get back to this object through context, so it must stay at the same
    // address while attached.
    record_.context = this;
}

// Detaches first because the callbacks modify known_, then gives back the one reference that
// record() took for each entry.
TestClient::~TestClient()
{
    detach();
    for (auto &entry : known_)
        velnor_property_release_ref(entry.second);
}

velnor_result TestClient::attach()
{
    velnor_result result = velnor_attach_client(&record_);
    // Set only on success, so that after a failed attach detach() does nothing.
    attached_ = result == VELNOR_OK;
    return result;
}

// Calling it again, or without an attach, returns VELNOR_OK without touching the library. This
// lets a test detach early and leave the destructor to call it once more.
velnor_result TestClient::detach()
{
    if (!attached_)
        return VELNOR_OK;
    attached_ = false;
    return velnor_detach_client(&record_);
}

velnor_result TestClient::onDefine(velnor_client *c, velnor_device *d, velnor_property *p, const char *m)
{
    static_cast<TestClient *>(c->context)->record("define", d, p, m);
    return VELNOR_OK;
}

velnor_result TestClient::onUpdate(velnor_client *c, velnor_device *d, velnor_property *p, const char *m)
{
    static_cast<TestClient *>(c->context)->record("update", d, p, m);
    return VELNOR_OK;
}

velnor_result TestClient::onDelete(velnor_client *c, velnor_device *d, velnor_property *p, const char *m)
{
    static_cast<TestClient *>(c->context)->record("delete", d, p, m);
    return VELNOR_OK;
}

velnor_result TestClient::onMessage(velnor_client *c, velnor_device *d, const char *m)
{
    static_cast<TestClient *>(c->context)->record("message", d, nullptr, m);
    return VELNOR_OK;
}

// Common end of the four callbacks. It builds the event, calls onEvent, then updates known_ and
// seen_ under the lock, and finally wakes the waiters.
void TestClient::record(const char *kind, velnor_device *device, velnor_property *property, const char *message)
{
    Seen seen;
    seen.kind = kind;
    // The device name comes from the property if there is one, else from the device record, else
    // it is empty. A message has no property, so its name is always empty.
    seen.device = property ? field(property->device) : device ? field(device->name) : "";
    seen.name = property ? field(property->name) : "";
    seen.record = property;
    seen.message = field(message);
    seen.deviceRemote = device && device->is_remote;
    seen.deviceVersion = device ? device->version : 0;
    // Called without mutex_, so the callback may use count() or find(). Those do not include the
    // present event yet, since it is stored below.
    if (onEvent)
        onEvent(seen);
    {
        std::lock_guard lock(mutex_);
        auto key = std::make_pair(seen.device, seen.name);
        if (seen.kind == "define") {
            auto &slot = known_[key];
            // Each slot owns exactly one reference. Defining the same record again changes
            // nothing, while another record under the same key first releases the old one and then
            // retains the new one.
            if (slot != property) {
                if (slot)
                    velnor_property_release_ref(slot);
                velnor_property_retain(property);
                slot = property;
            }
        } else if (seen.kind == "delete") {
            // An empty name deletes the whole device. With (cam, A), (cam, B) and (focus, A)
            // known, deleting cam without a name leaves only (focus, A). erase() returns the next
            // iterator, so the loop advances itself only when it keeps an entry.
            for (auto it = known_.begin(); it != known_.end();) {
                if (it->first.first == seen.device && (seen.name.empty() || it->first.second == seen.name)) {
                    velnor_property_release_ref(it->second);
                    it = known_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        seen_.push_back(std::move(seen));
        // Counts all events and is not reset by clear(), so waitFor() notices an arrival even if
        // seen_ was emptied in between.
        ++events_;
    }
    changed_.notify_all();
}

std::vector<Seen> TestClient::seen() const
{
    std::lock_guard lock(mutex_);
    return seen_;
}

// An empty device or name matches anything, but kind must be equal. Events dropped by clear() no
// longer count.
size_t TestClient::count(const std::string &kind, const std::string &device, const std::string &name) const
{
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto &s : seen_)
        n += s.kind == kind && (device.empty() || s.device == device) && (name.empty() || s.name == name);
    return n;
}

bool TestClient::waitFor(const std::string &kind, const std::string &device, const std::string &name, size_t atLeast,
                         std::chrono::milliseconds timeout)
{
    return waitFor([&] { return count(kind, device, name) >= atLeast; }, timeout);
}

// The condition is evaluated without mutex_ because it usually calls count() or a value reader,
// which take that lock themselves. It is checked at once, after new events and a last time at the
// deadline; a change that comes with no event is noticed only at the next of these.
bool TestClient::waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // An event that arrives while the condition is read (without the lock) is not missed.
        const uint64_t before = events_;
        lock.unlock();
        bool done = condition();
        lock.lock();
        if (done)
            return true;
        // False means the deadline passed with no new event. The last check happens unlocked, for
        // the same reason as above.
        if (!changed_.wait_until(lock, deadline, [&] { return events_ != before; })) {
            lock.unlock();
            return condition();
        }
    }
}

// Forgets the history but not known_, so find() and the value readers still work afterwards.
void TestClient::clear()
{
    std::lock_guard lock(mutex_);
    seen_.clear();
}

// Takes no reference for the caller: the pointer is backed by the one in known_, which goes away
// when the property is deleted or redefined with another record.
velnor_property *TestClient::find(const std::string &device, const std::string &name) const
{
    std::lock_guard lock(mutex_);
    auto it = known_.find({device, name});
    return it == known_.end() ? nullptr : it->second;
}

bool TestClient::knowsDevice(const std::string &device) const
{
    std::lock_guard lock(mutex_);
    for (const auto &entry : known_)
        if (entry.first.first == device)
            return true;
    return false;
}

std::vector<std::string> TestClient::devices() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto &entry : known_)
        if (names.empty() || names.back() != entry.first.first)
            names.push_back(entry.first.first);
    return names;
}

// Shared path of the value readers. It returns missing when the property is unknown; when only the
// item is unknown, read gets a null item and has to handle that itself.
template<typename T, typename F>
T TestClient::readItem(const std::string &device, const std::string &name, const std::string &item, T missing,
                       F read) const
{
    velnor_property *p = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (auto it = known_.find({device, name}); it != known_.end()) {
            p = it->second;
            // Retained while mutex_ is still held, so a delete event on another thread cannot drop
            // the last reference between the lookup and the read. mutex_ is then released before
            // the property lock is taken, so the two are never held together here.
            velnor_property_retain(p);
        }
    }
    if (!p)
        return missing;
    velnor_property_lock(p);
    T value = read(*p, velnor_find_item(p, item.c_str()));
    velnor_property_unlock(p);
    velnor_property_release_ref(p);
    return value;
}

// The two placeholder texts differ, so a failed comparison shows whether the property or just the
// item was absent.
std::string TestClient::text(const std::string &device, const std::string &name, const std::string &item) const
{
    return readItem<std::string>(device, name, item, "<no property>", [](velnor_property &, velnor_item *i) {
        return i ? std::string(velnor_get_text_item_value(i)) : "<no item>";
    });
}

// A missing property and a missing item both give -1e300. With target set, the requested value is
// read instead of the current one.
double TestClient::number(const std::string &device, const std::string &name, const std::string &item,
                          bool target) const
{
    return readItem<double>(device, name, item, -1e300, [target](velnor_property &, velnor_item *i) {
        return i ? (target ? i->number.target : i->number.value) : -1e300;
    });
}

int TestClient::itemCount(const std::string &device, const std::string &name) const
{
    return readItem<int>(device, name, {}, -1, [](velnor_property &p, velnor_item *) { return p.count; });
}

bool TestClient::hasItem(const std::string &device, const std::string &name, const std::string &item) const
{
    return readItem<bool>(device, name, item, false, [](velnor_property &, velnor_item *i) { return i != nullptr; });
}

bool TestClient::sw(const std::string &device, const std::string &name, const std::string &item) const
{
    return readItem<bool>(device, name, item, false,
                          [](velnor_property &, velnor_item *i) { return i && i->sw.value; });
}

// The bytes are copied under the property lock, so the result does not depend on the record
// afterwards. format and url may be null, and they are left unchanged if the item is not found.
std::vector<uint8_t> TestClient::blob(const std::string &device, const std::string &name, const std::string &item,
                                      std::string *format, std::string *url) const
{
    return readItem<std::vector<uint8_t>>(device, name, item, {}, [&](velnor_property &, velnor_item *i) {
        std::vector<uint8_t> bytes;
        if (i && i->blob.value)
            bytes.assign(static_cast<uint8_t *>(i->blob.value), static_cast<uint8_t *>(i->blob.value) + i->blob.size);
        if (i && format)
            *format = i->blob.format;
        if (i && url)
            *url = i->blob.url;
        return bytes;
    });
}

int TestClient::state(const std::string &device, const std::string &name) const
{
    // Under the lock, like the values: the dispatcher writes the state there.
    return readItem<int>(device, name, "", -1, [](velnor_property &p, velnor_item *) { return int(p.state); });
}

// ----------------------------------------------------------------------------------------------

TestDevice::TestDevice(const char *name, int version)
{
    std::strncpy(device_.name, name, sizeof device_.name - 1);
    device_.version = version;
    device_.attach = onAttach;
    device_.enumerate_properties = onEnumerate;
    device_.change_property = onChangeProperty;
    device_.detach = onDetach;
    device_.client_gone = onClientGone;
    device_.context = this;

    // The properties are created here because onAttach() defines them as soon as the device is
    // attached. They belong to this object until the destructor releases what all() lists.
    texts = velnor_init_text_property(name, "TEXTS", "Main", "Texts", VELNOR_STATE_IDLE, VELNOR_PERM_RW, 2);
    velnor_init_text_item(&texts->items[0], "NAME", "Name", "first");
    velnor_init_text_item(&texts->items[1], "PASSWORD", "Password", "secret");
    numbers = velnor_init_number_property(name, "NUMBERS", "Main", "Numbers", VELNOR_STATE_IDLE, VELNOR_PERM_RW, 2);
    velnor_init_number_item(&numbers->items[0], "A", "A", "%.2f", 0, 100, 1, 10);
    velnor_init_number_item(&numbers->items[1], "B", "B", "%.3f", -1, 1, 0, 0.5);
    mode = velnor_init_switch_property(name, "MODE", "Main", "Mode", VELNOR_STATE_OK, VELNOR_PERM_RW,
                                       VELNOR_RULE_ONE_OF_MANY, 2);
    velnor_init_switch_item(&mode->items[0], "FAST", "Fast", true);
    velnor_init_switch_item(&mode->items[1], "SLOW", "Slow", false);
    lights = velnor_init_light_property(name, "LIGHTS", "Status", "Lights", VELNOR_STATE_IDLE, 1);
    velnor_init_light_item(&lights->items[0], "L1", "Light", VELNOR_STATE_OK);
    frame = velnor_init_blob_property(name, "FRAME", "Image", "Frame", VELNOR_STATE_IDLE, VELNOR_PERM_RO, 1);
    velnor_init_blob_item(&frame->items[0], "DATA", "Data", ".fits");
}

// Detaching comes before the release, since the callbacks hand these same records to the library.
TestDevice::~TestDevice()
{
    detach();
    for (velnor_property *p : all())
        velnor_release_property(p);
}

velnor_result TestDevice::attach()
{
    velnor_result result = velnor_attach_device(&device_);
    attached_ = result == VELNOR_OK;
    return result;
}

velnor_result TestDevice::detach()
{
    if (!attached_)
        return VELNOR_OK;
    attached_ = false;
    return velnor_detach_device(&device_);
}

// Fills the frame with a pattern a test can recompute: byte i is i + seed modulo 256, so seed 250
// gives 250 to 255, then 0, 1 and so on. properties_ is locked before mutex_; code that needs both
// must keep that order to avoid a deadlock.
void TestDevice::sendFrame(size_t size, uint8_t seed)
{
    std::lock_guard properties(properties_);
    std::lock_guard lock(mutex_);
    // The buffer is a member, so it outlives this call and stays as it is until the next
    // sendFrame().
    frameBytes_.resize(size);
    for (size_t i = 0; i < size; ++i)
        frameBytes_[i] = uint8_t(i + seed);
    velnor_set_blob_item_value(&frame->items[0], frameBytes_.data(), long(size), ".fits");
    frame->state = VELNOR_STATE_OK;
    velnor_update_property(&device_, frame, nullptr);
}

std::string TestDevice::lastChange() const
{
    std::lock_guard lock(mutex_);
    return lastChange_;
}

velnor_result TestDevice::onAttach(velnor_device *d)
{
    auto *self = static_cast<TestDevice *>(d->context);
    std::lock_guard properties(self->properties_);
    for (velnor_property *p : self->all())
        velnor_define_property(d, p, nullptr);
    return VELNOR_OK;
}

// Defines again just those properties that match what the client asked for.
velnor_result TestDevice::onEnumerate(velnor_device *d, velnor_client *, velnor_property *asked)
{
    auto *self = static_cast<TestDevice *>(d->context);
    std::lock_guard properties(self->properties_);
    for (velnor_property *p : self->all())
        if (velnor_property_match(p, asked))
            velnor_define_property(d, p, nullptr);
    return VELNOR_OK;
}

// Handles a change in a fixed order: count it, note the client, publish the summary, call
// onChange, then apply the values and send updates. A test that has seen the resulting update will
// therefore find lastChange() already set.
velnor_result TestDevice::onChangeProperty(velnor_device *d, velnor_client *client, velnor_property *request)
{
    auto *self = static_cast<TestDevice *>(d->context);
    ++self->changes_;
    self->noteClient("change", client);
    // Builds one line such as "cam.NUMBERS A=12.000000 B=0.500000". std::to_string writes six
    // decimals whatever the item's own format is, and a blob shows its size followed by its
    // format, as in "4.fits".
    std::string summary = std::string(request->device) + "." + request->name;
    for (int i = 0; i < request->count; ++i) {
        const velnor_item &item = request->items[i];
        summary += std::string(" ") + item.name + "=";
        switch (request->type) {
        case VELNOR_TYPE_TEXT: summary += velnor_get_text_item_value(const_cast<velnor_item *>(&item)); break;
        case VELNOR_TYPE_NUMBER: summary += std::to_string(item.number.value); break;
        case VELNOR_TYPE_SWITCH: summary += item.sw.value ? "On" : "Off"; break;
        case VELNOR_TYPE_BLOB: summary += std::to_string(item.blob.size) + item.blob.format; break;
        default: break;
        }
    }
    {
        std::lock_guard lock(self->mutex_);
        self->lastChange_ = summary;
    }
    // No lock of this object is held here, so the hook may block, or call lastChange() or
    // sendFrame(). The properties still have their old values at this point.
    if (self->onChange)
        self->onChange(request);
    std::lock_guard properties(self->properties_);
    for (velnor_property *p : self->all()) {
        if (!velnor_property_match(p, request))
            continue;
        if (p->type == VELNOR_TYPE_SWITCH) {
            // Switches are set one by one through the property, and names in the request that the
            // property lacks are skipped.
            for (int i = 0; i < request->count; ++i)
                if (velnor_item *item = velnor_find_item(p, request->items[i].name))
                    velnor_set_switch(p, item, request->items[i].sw.value);
        } else {
            velnor_property_copy_values(p, request, false);
        }
        // A number change sends two updates, first busy with the message "moving" and then OK
        // without a message. Other types send only the second, which matters to tests that count
        // updates.
        if (p->type == VELNOR_TYPE_NUMBER) {
            p->state = VELNOR_STATE_BUSY;
            velnor_update_property(d, p, "moving");
        }
        p->state = VELNOR_STATE_OK;
        velnor_update_property(d, p, nullptr);
    }
    return VELNOR_OK;
}

velnor_result TestDevice::onDetach(velnor_device *)
{
    return VELNOR_OK;
}

velnor_result TestDevice::onClientGone(velnor_device *d, velnor_client *client)
{
    auto *self = static_cast<TestDevice *>(d->context);
    self->noteClient("gone", client);
    // No lock of the library is held: the device may update a property from here.
    std::lock_guard properties(self->properties_);
    velnor_update_property(d, self->lights, nullptr);
    return VELNOR_OK;
}

// The name is copied and the thread id taken at the time of the callback. The client pointer is
// kept for identity only, as the record behind it may be gone when a test reads the note.
void TestDevice::noteClient(const char *kind, const velnor_client *client)
{
    ClientNote note{kind, client, client ? std::string(client->name) : std::string(), std::this_thread::get_id()};
    std::lock_guard lock(mutex_);
    clientNotes_.push_back(std::move(note));
}

std::vector<TestDevice::ClientNote> TestDevice::clientNotes() const
{
    std::lock_guard lock(mutex_);
    return clientNotes_;
}

// Compares addresses without following them, so it can be asked about a client that no longer
// exists.
size_t TestDevice::goneCount(const velnor_client *client) const
{
    std::lock_guard lock(mutex_);
    return size_t(std::count_if(clientNotes_.begin(), clientNotes_.end(),
                                [&](const ClientNote &note) { return note.kind == "gone" && note.client == client; }));
}

// ----------------------------------------------------------------------------------------------

// ----------------------------------------------------------------------------------------------

Host::Host(const std::vector<std::string> &args, const std::vector<std::string> &env)
    : HostProcess(buildPath("bin/velnor-host"), args, [&] {
        // The list is built inside the initialiser because the base class needs it complete. The
        // caller's entries follow the module path.
        std::vector<std::string> all{"VELNOR_MODULE_PATH=" + buildPath("tests/modules")};
        all.insert(all.end(), env.begin(), env.end());
        return all;
    }())
{}

namespace {

// frameHash() and FrameReader::parse() must use the same start value and prime, or the hash of a
// received frame could not be compared with that of the sent bytes.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Maps a base64 character to its six bits, for example 'b' to 27 and '9' to 61. The caller skips
// characters that give -1, so line breaks within the data do no harm.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1; // padding and white space
}

// The value of attribute `name` in the tag `tag`, empty when it has none.
std::string attributeOf(const std::string &tag, const std::string &name)
{
    for (const char quote : {'"', '\''}) {
        // The leading space keeps "size" from matching the end of a longer attribute name. In
        // <oneBLOB name="DATA" size="1024"> the key is a space followed by size=" and the result
        // is 1024. Without a closing quote the rest of the tag is returned.
        const std::string key = " " + name + "=" + quote;
        size_t at = tag.find(key);
        if (at == std::string::npos)
            continue;
        at += key.size();
        return tag.substr(at, tag.find(quote, at) - at);
    }
    return {};
}

} // namespace

// The unsigned product wraps modulo 2^64, as this hash intends. No bytes at all give kFnvOffset,
// the same as a received frame without data.
uint64_t frameHash(const uint8_t *bytes, size_t size)
{
    uint64_t hash = kFnvOffset;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * kFnvPrime;
    return hash;
}

// A negative descriptor counts as no connection: send() and readWhile() then return false and the
// destructor closes nothing.
FrameReader::FrameReader(int port)
    : fd_(velnortools::connectLoopback(port))
{}

namespace {

// Sends all of `text` on the socket `fd` (none: -1); false when it could not.
bool sendWhole(int fd, const std::string &text)
{
    size_t done = 0;
    while (fd >= 0 && done < text.size()) {
        // send() may accept only part of the text, so the loop continues from done. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the test
        // process.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    // Reports failure for a missing socket even when the text is empty.
    return fd >= 0;
}

} // namespace

FrameReader::~FrameReader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool FrameReader::send(const std::string &text)
{
    return sendWhole(fd_, text);
}

// Works one character at a time and keeps its state in members, so a tag or a group of base64
// characters may be split between two reads. Frame data is hashed and counted as it is decoded but
// not stored, which keeps large frames out of memory; the text around it collects in text_.
void FrameReader::parse(const char *data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (inBlob_) {
            if (c == '<') {
                // The '<' that ends the data completes the frame and then falls through to text_,
                // where it begins the closing tag.
                inBlob_ = false;
                frames_.push_back(current_);
            } else {
                const int value = base64Value(c);
                if (value >= 0) {
                    // Each character adds six bits, and a byte is taken once eight are there. For
                    // "TQ==", T is 19 and Q is 16: bits_ becomes 19 * 64 + 16 = 1232 with 12 bits,
                    // and 1232 >> 4 = 77 is the byte 'M'. The four left-over bits are never used,
                    // because padding adds none. The cast drops bits of earlier bytes.
                    bits_ = (bits_ << 6) | uint32_t(value);
                    bitCount_ += 6;
                    if (bitCount_ >= 8) {
                        bitCount_ -= 8;
                        const auto byte = uint8_t(bits_ >> bitCount_);
                        current_.hash = (current_.hash ^ byte) * kFnvPrime;
                        ++current_.decoded;
                    }
                }
                continue;
            }
        }
        text_.push_back(c);
        if (c != '>')
            continue;
        // At each '>' the last '<' gives the tag just finished. The nine characters compared
        // include the space, so a longer tag name that starts the same way is not taken for a
        // frame.
        const size_t open = text_.rfind('<');
        if (open == std::string::npos || text_.compare(open, 9, "<oneBLOB ") != 0)
            continue;
        const std::string tag = text_.substr(open);
        // The message belongs to the enclosing vector, so the nearest one before this tag is
        // searched, up to but not including the tag itself.
        const size_t vector = text_.rfind("<setBLOBVector ", open);
        current_ = Frame();
        current_.message = vector == std::string::npos ? std::string()
                                                       : attributeOf(text_.substr(vector, open - vector), "message");
        // This is the size the sender announced; decoded counts what really arrived, so the two
        // can be compared. A missing attribute gives 0.
        current_.size = size_t(std::strtoull(attributeOf(tag, "size").c_str(), nullptr, 10));
        current_.hash = kFnvOffset;
        bits_ = 0;
        bitCount_ = 0;
        inBlob_ = true;
    }
}

// Despite the name, reads until done returns true. It gives false on timeout, without a
// connection, or when the connection ends and done is still not satisfied. bytesPerSecond is a
// divisor and must not be 0.
bool FrameReader::readWhile(const std::function<bool(const FrameReader &)> &done, size_t bytesPerSecond,
                            std::chrono::milliseconds timeout)
{
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    // bytesRead_ runs over the whole connection, so the pace of this call is measured from its
    // value at the start.
    const size_t readBefore = bytesRead_;
    std::vector<char> buffer(1 << 16);
    while (!done(*this)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || closed_ || left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return false;
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            closed_ = true;
            // Asked once more after closed_ is set, so a condition that waits for the end of the
            // connection can succeed.
            return done(*this);
        }
        bytesRead_ += size_t(n);
        parse(buffer.data(), size_t(n));
        // Its pace: never ahead of bytesPerSecond since the start.
        const auto due = start + std::chrono::microseconds((bytesRead_ - readBefore) * 1000000 / bytesPerSecond);
        // After 65536 bytes at 1000000 bytes per second the next read is due 65.536 ms after the
        // start. While this sleeps, unread data stays in the socket, which is how the sender comes
        // to meet a slow reader. The deadline caps the sleep so the timeout still holds.
        std::this_thread::sleep_until(std::min(due, deadline));
    }
    return true;
}

RawClient::RawClient(int port)
    : fd_(velnortools::connectLoopback(port))
{}

RawClient::~RawClient()
{
    close();
}

void RawClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Reset so that a second close(), or the destructor, does not close a descriptor number that
    // has since been given to something else.
    fd_ = -1;
}

bool RawClient::send(const std::string &text)
{
    return sendWhole(fd_, text);
}

// received_ keeps everything read so far, so text that came in during an earlier call is found at
// once without reading.
bool RawClient::readUntil(const std::string &text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t from = 0; // where `text` may begin that was not searched yet (megabytes may arrive)
    while (received_.find(text, from) == std::string::npos) {
        // After a failed search a match can only begin in the last size - 1 characters. With 100
        // characters received and a text of 5, the next search starts at 96, where four characters
        // of a split match could already be.
        from = received_.size() >= text.size() ? received_.size() - text.size() + 1 : 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return false;
        char buffer[65536];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        received_.append(buffer, size_t(n));
    }
    return true;
}

// Reads until the peer closes, and a receive error counts as closed too. What arrives meanwhile is
// thrown away, not added to received_, so look for expected text with readUntil() first.
bool RawClient::waitClosed(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return false;
        char buffer[65536];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
    }
}

namespace {
// onCount() receives nothing but the number, with no context to lead it to an object, so the
// counts are kept here. Two LocalServer objects alive at once would mix their counts.
std::mutex gCountsMutex;
std::vector<int> gCounts;
} // namespace

LocalServer::LocalServer()
{
    {
        std::lock_guard lock(gCountsMutex);
        // Emptied before the server starts; otherwise counts of an earlier server would end the
        // wait below too soon.
        gCounts.clear();
    }
    velnor_set_server_tcp_port(0);
    // velnor_server_start() gets its own thread because it keeps running until the shutdown. The
    // first count shows the server is up, and only then is the port read back.
    thread_ = std::thread([] { velnor_server_start(onCount); });
    waitUntil([this] { return !counts().empty(); });
    port_ = velnor_get_server_tcp_port();
}

LocalServer::~LocalServer()
{
    // Must come before join(), which waits for velnor_server_start() to return.
    velnor_server_shutdown();
    thread_.join();
}

void LocalServer::onCount(int count)
{
    std::lock_guard lock(gCountsMutex);
    gCounts.push_back(count);
}

std::vector<int> LocalServer::counts() const
{
    std::lock_guard lock(gCountsMutex);
    return gCounts;
}

// Meant for comparing two calls, not as an exact number: "." and ".." are counted, and so is the
// descriptor opendir() itself uses. Three open descriptors give 6.
int openFileDescriptors()
{
    int n = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++n;
        closedir(dir);
    }
    return n;
}

// Earlier contents of the folder are lost on each call. The path stands between single quotes in
// the shell command, so it may contain spaces but no single quote.
std::string scratchFolder(const std::string &name)
{
    std::string folder = buildPath("tests/scratch/" + name);
    std::system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str());
    return folder;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::string &path)
{
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

std::string buildPath(const std::string &relative)
{
    return std::string(VELNOR_BUILD_DIR) + "/" + relative;
}

std::string output(ChildProcess &process)
{
    std::string all, line;
    while (!(line = process.readLine()).empty() || process.running()) {
        if (line.empty())
            break;
        all += line + "\n";
    }
    return all;
}

// ---- Recorder ---------------------------------------------------------------------------------

double Event::number(const std::string &item) const
{
    // NaN is unequal to every number, so an equality check on a missing item fails, where 0 could
    // pass for a real value.
    const auto found = numbers.find(item);
    return found == numbers.end() ? std::nan("") : found->second;
}

// False both for a switch that is off and for one the event does not have.
bool Event::on(const std::string &item) const
{
    const auto found = switches.find(item);
    return found != switches.end() && found->second;
}

std::string Event::text(const std::string &item) const
{
    const auto found = texts.find(item);
    return found == texts.end() ? std::string() : found->second;
}

// The hook is set before anyone can attach the client, so the very first definitions are recorded.
// Attaching is left to the test.
Recorder::Recorder(const char *name, std::set<std::string> devices)
    : client(name)
    , devices_(std::move(devices))
{
    client.onEvent = [this](const Seen &seen) {
        note(seen);
    };
}

// Detaches while events_ and mutex_ still exist, as the callback writes to them. Leaving this to
// the client's own destructor would make it depend on the order of the members.
Recorder::~Recorder()
{
    client.detach();
}

// Copies what the property holds at the time of the event, because the record itself changes with
// later updates. An empty device set records everything; otherwise events of other devices, and
// those with no device name, are dropped.
void Recorder::note(const Seen &seen)
{
    if (!devices_.empty() && !devices_.count(seen.device))
        return;
    Event event;
    event.kind = seen.kind;
    event.device = seen.device;
    event.name = seen.name;
    event.message = seen.message;
    // Seconds on the steady clock, so only differences between events mean anything.
    event.time = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (const velnor_property *record = seen.record; record && seen.kind != "message") {
        event.label = record->label;
        event.state = record->state;
        for (int i = 0; i < record->count; ++i) {
            velnor_item &item = record->items[i];
            event.items.push_back(item.name);
            event.itemLabels[item.name] = item.label;
            switch (record->type) {
            case VELNOR_TYPE_SWITCH: event.switches[item.name] = item.sw.value; break;
            case VELNOR_TYPE_NUMBER: event.numbers[item.name] = item.number.value; break;
            case VELNOR_TYPE_TEXT: event.texts[item.name] = velnor_get_text_item_value(&item); break;
            case VELNOR_TYPE_BLOB:
                // Size and format are kept once per event, so in a vector with several blobs the
                // last item wins.
                event.blobSize = item.blob.size;
                event.blobFormat = item.blob.format;
                // The bytes are held by a shared pointer, so the event copies returned by all()
                // and since() share them instead of duplicating a frame.
                if (keepBlobs && item.blob.value)
                    event.blob = std::make_shared<const std::string>(static_cast<const char *>(item.blob.value),
                                                                     size_t(item.blob.size));
                break;
            default: break;
            }
        }
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

// Returns the index the next event will get. With 7 events stored it gives 7; take it before an
// action and pass it as from to see only what follows.
size_t Recorder::mark() const
{
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::vector<Event> Recorder::all() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

// match runs while mutex_ is held, so it must not call back into this Recorder. The same goes for
// indexOf().
std::vector<Event> Recorder::since(size_t from, const std::function<bool(const Event &)> &match) const
{
    std::vector<Event> found;
    std::lock_guard lock(mutex_);
    for (size_t i = from; i < events_.size(); ++i)
        if (match(events_[i]))
            found.push_back(events_[i]);
    return found;
}

std::vector<Event> Recorder::since(size_t from, const std::string &device, const std::string &name) const
{
    return since(from, [&](const Event &e) { return e.device == device && (name.empty() || e.name == name); });
}

// With four arguments the second string is the kind, whereas in the overload above it is the name.
// An empty name is no wildcard here: it finds only events without a property, such as messages.
std::vector<Event> Recorder::since(size_t from, const std::string &device, const std::string &kind,
                                   const std::string &name) const
{
    return since(from, [&](const Event &e) { return e.device == device && e.kind == kind && e.name == name; });
}

long Recorder::indexOf(size_t from, const std::function<bool(const Event &)> &match) const
{
    std::lock_guard lock(mutex_);
    for (size_t i = from; i < events_.size(); ++i)
        if (match(events_[i]))
            return long(i);
    return -1;
}

// Searches again from the given index on each poll, so an event that came before this call is
// found too. Returns its index, or -1 when the limit passes.
long Recorder::waitFor(size_t from, const std::function<bool(const Event &)> &match, std::chrono::milliseconds limit)
{
    long index = -1;
    waitUntil([&] { return (index = indexOf(from, match)) >= 0; }, limit);
    return index;
}

// A negative state accepts any state.
long Recorder::waitFor(size_t from, const std::string &device, const std::string &kind, const std::string &name,
                       int state, std::chrono::milliseconds limit)
{
    return waitFor(
            from,
            [&](const Event &e) {
                return e.device == device && e.kind == kind && e.name == name && (state < 0 || e.state == state);
            },
            limit);
}

std::optional<Event> Recorder::next(size_t from, const std::function<bool(const Event &)> &match,
                                    std::chrono::milliseconds limit)
{
    const long index = waitFor(from, match, limit);
    if (index < 0)
        return std::nullopt;
    // Locked a second time to copy the event. The index is still valid, since events are only ever
    // appended.
    std::lock_guard lock(mutex_);
    return events_[size_t(index)];
}

// match is consulted only for events of the given device and property.
std::optional<Event> Recorder::nextOf(size_t from, const std::string &device, const std::string &name,
                                      const std::function<bool(const Event &)> &match, std::chrono::milliseconds limit)
{
    return next(
            from, [&](const Event &e) { return e.device == device && e.name == name && match(e); }, limit);
}

// Finds a message from any recorded device whose text contains the given words.
std::optional<Event> Recorder::message(size_t from, const std::string &text, std::chrono::milliseconds limit)
{
    return next(
            from, [&](const Event &e) { return e.kind == "message" && e.message.find(text) != std::string::npos; },
            limit);
}

} // namespace bustest

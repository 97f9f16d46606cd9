/*
 * Keeps a copy of the bus's devices and properties for the agents and carries their writes back to
 * the bus. The bus's callbacks copy each record into an Event and post it to the strand, where
 * apply() updates the device map, tells the listeners and works out again what kinds of device it
 * is. Listeners, devices and the record of writes belong to the strand, so the methods that use
 * them assert it. Requests to the bus go through one FIFO, except that a write to a device of
 * another process may go out directly when nothing is queued.
 */
#include "modules/agents/common/BusView.h"

#include "indi/IndiTables.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>

namespace velnor::agents {

namespace {

// The bytes of BLOB item `index` of a client-side record, under its lock: the bus's buffer,
// held, not copied (a frame is tens of megabytes); a copy only where the bus cannot share them.
FrameBytesPtr sharedBytes(velnor_property *record, int index)
{
    const velnor_item &item = record->items[index];
    const auto *data = static_cast<const uint8_t *>(item.blob.value);
    const auto size = size_t(item.blob.size);
    // The shared_ptr owns the retained handle and releases it with the last user of the bytes, so
    // they stay readable after the record is unlocked or gets its next frame.
    if (velnor_blob *held = velnor_blob_retain(record, index))
        return std::make_shared<const FrameBytes>(std::shared_ptr<velnor_blob>(held, &velnor_blob_release), data, size);
    return copyFrameBytes(data, size);
}

// A copy of a client-side record, read under its lock.
PropertySnapshot snapshotOf(velnor_property *record, bool withItems)
{
    PropertySnapshot s;
    velnor_property_lock(record);
    s.device = record->device;
    s.name = record->name;
    s.group = record->group;
    s.label = record->label;
    s.type = record->type;
    s.perm = record->perm;
    s.rule = record->rule;
    s.state = record->state;
    s.timeout = record->timeout;
    s.stream = record->flags & VELNOR_PROPERTY_STREAM;
    // Without items only the header fields are filled. That is enough for a delete, which is
    // matched by device and property name.
    for (int i = 0; withItems && i < record->count; ++i) {
        velnor_item &item = record->items[i];
        ItemSnapshot c;
        c.name = item.name;
        c.label = item.label;
        switch (record->type) {
        case VELNOR_TYPE_NUMBER:
            c.format = item.number.format;
            c.min = item.number.min;
            c.max = item.number.max;
            c.step = item.number.step;
            c.value = item.number.value;
            c.target = item.number.target;
            break;
        case VELNOR_TYPE_SWITCH: c.on = item.sw.value; break;
        case VELNOR_TYPE_TEXT: c.text = velnor_get_text_item_value(&item); break;
        case VELNOR_TYPE_LIGHT: c.light = item.light.value; break;
        case VELNOR_TYPE_BLOB:
            c.blobFormat = item.blob.format;
            // A BLOB item that has no data yet keeps c.bytes null, so users of a snapshot must
            // test it.
            if (item.blob.value && item.blob.size > 0)
                c.bytes = sharedBytes(record, i);
            break;
        }
        s.items.push_back(std::move(c));
    }
    velnor_property_unlock(record);
    return s;
}

namespace indi = velnor::indi;

// What an INDI role is to the agents' lists.
struct RoleKind
{
    indi::Role role;
    DeviceKind kind;
};
// GuideHead is left out on purpose of this table, because its kind also depends on the connection
// and classifyIndi() adds it separately. LightBox and Weather share one kind, so the agents' lists
// cannot tell them apart.
constexpr RoleKind kRoleKinds[] = {
        {indi::Role::Camera, KindCamera},
        {indi::Role::GuidePort, KindGuider},
        {indi::Role::Wheel, KindWheel},
        {indi::Role::Focuser, KindFocuser},
        {indi::Role::Mount, KindMount},
        {indi::Role::Dome, KindDome},
        {indi::Role::Gps, KindGps},
        {indi::Role::Rotator, KindRotator},
        {indi::Role::LightBox, KindAuxiliary},
        {indi::Role::Weather, KindAuxiliary},
};

// The roles come from the interface bits together with a lookup of which properties the device has
// defined. The bits stay unset when the info property or its interface item is missing, which
// rolesOf() can tell from a value of 0. In the lookup, an empty item name asks for the property
// alone.
unsigned classifyIndi(const DeviceSnapshot &device)
{
    std::optional<std::uint32_t> bits;
    if (const PropertySnapshot *info = device.property(std::string(indi::indiInfoProperty)))
        if (const ItemSnapshot *item = info->item(std::string(indi::indiInterfaceItem)))
            bits = indi::parseInterface(item->text);
    const indi::RoleSet roles = indi::rolesOf(bits, [&device](std::string_view property, std::string_view item) {
        const PropertySnapshot *p = device.property(std::string(property));
        return p && (item.empty() || p->item(std::string(item)));
    });
    unsigned kinds = KindNone;
    for (const RoleKind &r : kRoleKinds)
        if (roles & indi::roleBit(r.role))
            kinds |= r.kind;
    // The second chip is offered only while the camera is connected: a driver that is
    // disconnected keeps no exposure properties.
    if ((roles & indi::roleBit(indi::Role::GuideHead)) && device.connected())
        kinds |= KindGuideHead;
    return kinds;
}

// True means a number was read, even 0; on false `bits` is left as it was. Parsing stops at the
// first character that is not a digit: "12abc" gives 12, "0" gives 0 and true, "abc" gives false.
// classify() relies on 0 and "no number" being different answers.
bool interfaceBits(const DeviceSnapshot &device, unsigned &bits)
{
    const PropertySnapshot *info = device.property("INFO");
    const ItemSnapshot *item = info ? info->item("DEVICE_INTERFACE") : nullptr;
    if (!item || item->text.empty())
        return false;
    char *end = nullptr;
    const unsigned long value = std::strtoul(item->text.c_str(), &end, 10);
    if (end == item->text.c_str())
        return false;
    bits = unsigned(value);
    return true;
}

// A device with interface 0 that is not connected and has defined nothing beyond its connection,
// its "INFO" and simulation controls: a joystick's properties come only with the connect.
bool mayBeJoystick(const DeviceSnapshot &device)
{
    // A device without a CONNECTION property counts as connected, so it is refused here too.
    if (device.connected())
        return false;
    for (const auto &[name, property] : device.properties)
        if (name != "CONNECTION" && name != "INFO" && name.rfind("SIMULATOR_", 0) != 0)
            return false;
    return true;
}

} // namespace

// The pointer leads into `items` and lasts until that vector changes or the snapshot goes. With
// duplicate names the first one is found.
const ItemSnapshot *PropertySnapshot::item(const std::string &itemName) const
{
    for (const ItemSnapshot &i : items)
        if (i.name == itemName)
            return &i;
    return nullptr;
}

// The first item that is on, in the order of definition. A switch that allows several items on
// still gives one name; with none on the result is empty.
std::string PropertySnapshot::onItem() const
{
    for (const ItemSnapshot &i : items)
        if (i.on)
            return i.name;
    return {};
}

// Compares the definition and leaves out values, targets and state, so an ordinary update keeps
// the shape. Items are compared by position: the same items in another order are a different
// shape. The rule counts for switches only, and limits, step and format for numbers only.
bool PropertySnapshot::sameShape(const PropertySnapshot &other) const
{
    if (type != other.type || perm != other.perm || items.size() != other.items.size() ||
        (type == VELNOR_TYPE_SWITCH && rule != other.rule) || label != other.label || group != other.group)
        return false;
    for (size_t i = 0; i < items.size(); ++i) {
        const ItemSnapshot &a = items[i];
        const ItemSnapshot &b = other.items[i];
        if (a.name != b.name || a.label != b.label)
            return false;
        if (type == VELNOR_TYPE_NUMBER &&
            (a.min != b.min || a.max != b.max || a.step != b.step || a.format != b.format))
            return false;
    }
    return true;
}

// Null when the device has not defined the property. The entry is overwritten in place by later
// updates, so a pointer kept across them shows the new values, and it dies when the property is
// deleted.
const PropertySnapshot *DeviceSnapshot::property(const std::string &propertyName) const
{
    auto it = properties.find(propertyName);
    return it == properties.end() ? nullptr : &it->second;
}

bool DeviceSnapshot::connected() const
{
    const PropertySnapshot *connection = property("CONNECTION");
    if (!connection)
        return true; // nothing to connect
    const ItemSnapshot *item = connection->item(connectItem());
    // The switch must be on and the property settled: a connection that is still busy, or that
    // ended in alert, does not count as connected.
    return item && item->on && connection->state == VELNOR_STATE_OK;
}

// Decided by which info property has been defined, with INDI tested first. Until one of them
// arrives the answer is Unknown, for which classify() gives KindNone, so a device can be known
// here for a while before it is listed.
Dialect DeviceSnapshot::dialect() const
{
    if (property(std::string(indi::indiInfoProperty)))
        return Dialect::Indi;
    if (property(std::string(indi::ourInfoProperty)))
        return Dialect::Ours;
    return Dialect::Unknown;
}

const char *DeviceSnapshot::connectItem() const
{
    // The result is used as a C string, so the constants behind these views must end with a null
    // character, as string literals do.
    return indi() ? indi::indiConnect.data() : indi::ourConnected.data();
}

// Returns a mask, since one device can be several kinds at once. It depends only on the snapshot
// passed in, and reclassify() calls it after each property change, so the answer may grow or
// shrink as properties come and go.
unsigned classify(const DeviceSnapshot &device)
{
    if (device.name.find("Agent") != std::string::npos)
        return KindNone;
    switch (device.dialect()) {
    case Dialect::Indi: return classifyIndi(device);
    case Dialect::Unknown: return KindNone;
    case Dialect::Ours: break;
    }
    unsigned bits = 0;
    unsigned kinds = KindNone;
    // Nonzero interface bits decide alone. The guesses from property names further down serve only
    // devices that report 0 or no readable number.
    if (interfaceBits(device, bits) && bits != 0) {
        if (bits & indi::interfaceCcd)
            kinds |= KindCamera;
        if (bits & indi::interfaceGuider)
            kinds |= KindGuider;
        if (bits & indi::interfaceFocuser)
            kinds |= KindFocuser;
        if (bits & indi::interfaceFilter)
            kinds |= KindWheel;
        // The shutter can be confirmed by CCD_EXPOSURE only once the device is connected. Until
        // then the aux bit is enough; if the property is still missing after the connect, the next
        // classification takes the kind away again.
        if ((bits & indi::interfaceAux) && (device.property("CCD_EXPOSURE") || !device.connected()))
            kinds |= KindAuxShutter;
        if (bits & indi::interfaceTelescope)
            kinds |= KindMount;
        if (bits & indi::interfaceDome)
            kinds |= KindDome;
        if (bits & indi::interfaceGps)
            kinds |= KindGps;
        if (bits & indi::interfaceRotator)
            kinds |= KindRotator;
        if (bits & (indi::interfaceAux | indi::interfaceLightBox | indi::interfaceWeather))
            kinds |= KindAuxiliary;
        return kinds;
    }
    if (device.property("CCD_EXPOSURE"))
        kinds |= KindCamera;
    if (device.property("WHEEL_SLOT"))
        kinds |= KindWheel;
    if (device.property("FOCUSER_POSITION"))
        kinds |= KindFocuser;
    if (device.property("GUIDER_GUIDE_RA"))
        kinds |= KindGuider;
    // The guess needs an interface that was really read, and it is 0 at this point, as any other
    // value returned above. An info text of "0" on an unconnected device with only CONNECTION and
    // INFO gives KindJoystick; an empty text does not.
    if (device.property("JOYSTICK_AXES") || (kinds == KindNone && interfaceBits(device, bits) && mayBeJoystick(device)))
        kinds |= KindJoystick;
    return kinds;
}

BusView::BusView(Strand &strand, const std::string &clientName)
    : strand_(strand)
    , clientName_(clientName)
{
    // snprintf cuts a name that is too long for the fixed field and still ends it with a null.
    std::snprintf(client_.name, sizeof client_.name, "%s", clientName_.c_str());
    client_.version = VELNOR_VERSION_2_0;
    client_.define_property = &BusView::onDefine;
    client_.update_property = &BusView::onUpdate;
    client_.delete_property = &BusView::onDelete;
    client_.send_message = &BusView::onMessage;
    // The callbacks are static and find their object through this pointer, so the view must stay
    // at the same address while it is attached.
    client_.context = this;
}

BusView::~BusView()
{
    stop();
}

// Calling it again while attached does nothing. After a failed attach the flag stays false, so a
// later call tries again.
velnor_result BusView::start()
{
    if (attached_)
        return VELNOR_OK;
    const velnor_result result = velnor_attach_client(&client_);
    attached_ = result == VELNOR_OK;
    return result;
}

void BusView::stop()
{
    fifo_.stop(); // drops what it holds and waits for the write being sent, which uses the client
    // The flag allows one detach for each attach, as the destructor calls stop() again after an
    // explicit one.
    if (attached_) {
        attached_ = false;
        velnor_detach_client(&client_);
    }
}

// Posts a marker behind the queued tasks and waits until it runs, at most `seconds`. The caller is
// not told which of the two ended the wait. Results on their way to the strand are not waited for.
void BusView::drain(double seconds)
{
    // Shared with the marker, which may still run after the wait has timed out and this function
    // has returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> sent = done->get_future();
    fifo_.post([done] { done->set_value(); });
    sent.wait_for(std::chrono::duration<double>(seconds));
}

// Devices already known are not replayed: a new listener hears of later changes and reads the rest
// through devices(). The view does not own the listener, which must stay alive until it is
// removed. One added twice is told twice, and one removal takes out both entries.
void BusView::addListener(Listener *listener)
{
    strand_.assertCurrent("BusView::addListener");
    listeners_.push_back(listener);
}

void BusView::removeListener(Listener *listener)
{
    strand_.assertCurrent("BusView::removeListener");
    std::erase(listeners_, listener);
}

// The pointer is good on the strand until the device goes, which can happen with the next event,
// so look it up again rather than keep it.
const DeviceSnapshot *BusView::device(const std::string &name) const
{
    strand_.assertCurrent("BusView::device");
    auto it = devices_.find(name);
    return it == devices_.end() ? nullptr : &it->second;
}

// In the order in which the devices first defined a property; one that went and came back is at
// the end. A mask of several kinds matches a device that has at least one of them.
std::vector<std::string> BusView::devices(DeviceKind kind) const
{
    strand_.assertCurrent("BusView::devices");
    std::vector<std::string> out;
    for (const std::string &name : order_) {
        const DeviceSnapshot *d = device(name);
        if (d && (d->kinds & kind))
            out.push_back(name);
    }
    return out;
}

velnor_result BusView::onDefine(velnor_client *self, velnor_device *device, velnor_property *property,
                                const char *message)
{
    static_cast<BusView *>(self->context)->post(Event::Define, device, property, message);
    return VELNOR_OK;
}

velnor_result BusView::onUpdate(velnor_client *self, velnor_device *device, velnor_property *property,
                                const char *message)
{
    static_cast<BusView *>(self->context)->post(Event::Update, device, property, message);
    return VELNOR_OK;
}

velnor_result BusView::onDelete(velnor_client *self, velnor_device *device, velnor_property *property,
                                const char *message)
{
    static_cast<BusView *>(self->context)->post(Event::Delete, device, property, message);
    return VELNOR_OK;
}

velnor_result BusView::onMessage(velnor_client *self, velnor_device *device, const char *message)
{
    if (!device || !message || !*message)
        return VELNOR_OK; // the bus's own messages name no device
    auto *view = static_cast<BusView *>(self->context);
    Event event;
    event.kind = Event::Message;
    event.device = device->name;
    event.message = message;
    // The event is filled here and not in post(), because a message has no property to copy.
    view->strand_.post([view, event = std::move(event)] { view->apply(event); });
    return VELNOR_OK;
}

// Runs inside the bus's callback, so everything needed later is copied before it returns and the
// queued event holds no pointer to the bus's device or property. The device may be null; its name
// is then taken from the property.
void BusView::post(Event::Kind kind, velnor_device *device, velnor_property *property, const char *message)
{
    Event event;
    event.kind = kind;
    event.device = device ? device->name : property->device;
    event.remote = device && device->is_remote;
    // 0 stands for "not known", and apply() then keeps the version it has.
    event.version = device ? device->version : 0;
    event.property = snapshotOf(property, kind != Event::Delete);
    // A delete without a property name means the whole device, which apply() treats differently
    // from the loss of one property.
    if (kind == Event::Delete && event.property.name.empty())
        event.kind = Event::DeviceGone;
    event.message = message ? message : "";
    strand_.post([this, event = std::move(event)] { apply(event); });
}

void BusView::apply(const Event &event)
{
    strand_.assertCurrent("BusView::apply");
    // Listeners may remove themselves (or others) while they are told.
    auto tell = [this](const auto &call) {
        // The copy keeps the loop valid when the list changes, and the search in the live list
        // skips a listener removed earlier in the round. One added during the round is first told
        // of the next call.
        const std::vector<Listener *> listeners = listeners_;
        for (Listener *l : listeners)
            if (std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end())
                call(*l);
    };

    auto it = devices_.find(event.device);
    // Only a definition creates a device. An update, delete or message for an unknown one is
    // dropped, so a late event cannot bring back a device that has gone.
    if (event.kind == Event::Define && it == devices_.end()) {
        DeviceSnapshot fresh;
        fresh.name = event.device;
        it = devices_.emplace(event.device, std::move(fresh)).first;
        order_.push_back(event.device);
    }
    if (it == devices_.end())
        return;
    DeviceSnapshot &device = it->second;
    if (!event.message.empty())
        device.lastMessage = event.message;
    if (event.kind == Event::Message)
        return;
    device.remote = event.remote;
    if (event.version)
        device.version = event.version;

    switch (event.kind) {
    case Event::Define:
    case Event::Update: {
        // A BLOB update without bytes (not delivered to this client) keeps none: no stale frame.
        const PropertySnapshot &snapshot = event.property;
        // An update can be the first news of a property, and listeners then get it as a
        // definition, so that propertyUpdated() is not their first call for it. The test must come
        // before the assignment, which creates the entry.
        const bool isNew = device.properties.find(snapshot.name) == device.properties.end();
        device.properties[snapshot.name] = snapshot;
        const PropertySnapshot &stored = device.properties[snapshot.name];
        if (event.kind == Event::Define || isNew)
            tell([&](Listener &l) { l.propertyDefined(device, stored); });
        else
            tell([&](Listener &l) { l.propertyUpdated(device, stored, event.message); });
        // Told after the property: a listener that takes the device up when it is listed sees
        // every property once, in the snapshot.
        reclassify(device);
        break;
    }
    case Event::Delete: {
        auto known = device.properties.find(event.property.name);
        if (known == device.properties.end())
            return;
        // Moved out before the erase, so listeners can still read the property while the device no
        // longer has it.
        const PropertySnapshot gone = std::move(known->second);
        device.properties.erase(known);
        tell([&](Listener &l) { l.propertyDeleted(device, gone); });
        reclassify(device);
        // With properties A and B, deleting A ends here. Deleting B leaves none: reclassify() has
        // then already set KindNone and told the listeners, so wasListed below is false and
        // deviceUnlisted() is not sent twice.
        if (!device.properties.empty())
            return;
        [[fallthrough]]; // nothing left: the device is gone
    }
    case Event::DeviceGone: {
        // A copy, because `device` is destroyed by the erase below and the name is still needed
        // after it.
        const std::string name = device.name;
        std::map<std::string, PropertySnapshot> left = std::move(device.properties);
        // A map that was moved from has no guaranteed content. Clearing it makes sure that
        // listeners find no properties on the device while each one is reported as deleted.
        device.properties.clear();
        const bool wasListed = device.kinds != KindNone;
        for (const auto &entry : left)
            tell([&](Listener &l) { l.propertyDeleted(device, entry.second); });
        devices_.erase(name);
        std::erase(order_, name);
        if (wasListed)
            tell([&](Listener &l) { l.deviceUnlisted(name); });
        break;
    }
    case Event::Message: break; // kept above
    }
}

// Listeners are told only when the mask changes. A change from one set of kinds to another, such
// as a camera that also becomes a guider, calls deviceListed() again, so a listener must accept
// that call for a device it already has.
void BusView::reclassify(DeviceSnapshot &device)
{
    const unsigned before = device.kinds;
    device.kinds = classify(device);
    if (device.kinds == before)
        return;
    const std::string name = device.name;
    if (before == KindNone && blobs_.count(name)) // a device heard of again: BLOBs asked anew
        for (const std::string &property : blobs_[name])
            sendBlobRequest(name, property, device.legacy());
    const std::vector<Listener *> listeners = listeners_;
    for (Listener *l : listeners) {
        if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end())
            continue;
        if (device.kinds == KindNone)
            l->deviceUnlisted(name);
        else
            l->deviceListed(device);
    }
}

velnor_result BusView::send(const Request &request)
{
    // Asked at the moment of sending, so a queued write that has been overtaken can still be
    // dropped. The result is VELNOR_OK, so a Done callback cannot tell a dropped write from one
    // that was sent.
    if (request.stillWanted && !request.stillWanted())
        return VELNOR_OK;
    velnor_client *client = request.as ? request.as : &client_;
    const int count = int(request.items.size());
    std::vector<const char *> names;
    // These pointers lead into the request's own strings, so the request must stay unchanged until
    // the bus call returns.
    for (const Request::Item &item : request.items)
        names.push_back(item.name.c_str());
    switch (request.type) {
    case VELNOR_TYPE_NUMBER: {
        std::vector<double> values;
        for (const Request::Item &item : request.items)
            values.push_back(item.number);
        return velnor_change_number_property(client, request.device.c_str(), request.property.c_str(), count,
                                             names.data(), values.data());
    }
    case VELNOR_TYPE_SWITCH: {
        // std::vector<bool> packs its values into bits and has no bool array to pass on, hence the
        // plain array.
        std::unique_ptr<bool[]> values(new bool[std::max(count, 1)]);
        for (int i = 0; i < count; ++i)
            values[i] = request.items[size_t(i)].on;
        return velnor_change_switch_property(client, request.device.c_str(), request.property.c_str(), count,
                                             names.data(), values.get());
    }
    case VELNOR_TYPE_TEXT: {
        std::vector<const char *> values;
        for (const Request::Item &item : request.items)
            values.push_back(item.text.c_str());
        return velnor_change_text_property(client, request.device.c_str(), request.property.c_str(), count,
                                           names.data(), values.data());
    }
    default: return VELNOR_FAILED; // the agents write no BLOBs or lights to devices
    }
}

// The count goes up before the task is queued and down after it has run, so it covers waiting and
// running tasks alike. write() takes its direct path only at 0; a task sent to fifo_ without this
// function would not hold it back. The release here pairs with the acquire there.
void BusView::postFifo(std::function<void()> task)
{
    fifoTasks_.fetch_add(1, std::memory_order_relaxed);
    fifo_.post([this, task = std::move(task)] {
        task();
        fifoTasks_.fetch_sub(1, std::memory_order_release);
    });
}

void BusView::write(Request request, Done done)
{
    strand_.assertCurrent("BusView::write");
    // Noted when the write is asked for, before the result is known, so the entry shows what was
    // last requested and not what the device accepted. A newer write to the same property replaces
    // it.
    Written &last = written_[{request.device, request.property}];
    last.serial = ++writeCount_;
    last.items = request.items;
    // A device of another process takes a write without making the writer wait (the library
    // queues it for the connection): with nothing ahead of it in the FIFO, it goes out from here,
    // one thread hand-over sooner, in the same order.
    if (attached_ && fifoTasks_.load(std::memory_order_acquire) == 0 &&
        !velnor_device_in_process(request.device.c_str())) {
        const velnor_result result = send(request);
        // Both paths return the result through the strand, so `done` may use the view's state
        // whichever way the write went.
        if (done)
            strand_.post([done = std::move(done), result] { done(result); });
        return;
    }
    postFifo([this, request = std::move(request), done = std::move(done)] {
        const velnor_result result = send(request);
        if (done)
            strand_.post([done, result] { done(result); });
    });
}

// The serial of the latest write(), which can be compared with Written::serial to see whether
// others came after it. Requests from writeGathered() are not counted.
std::uint64_t BusView::writeCount() const
{
    strand_.assertCurrent("BusView::writeCount");
    return writeCount_;
}

// Null when write() has not been called for this property. The entry is reused, so copy the serial
// or items if they must outlast the next write.
const BusView::Written *BusView::written(const std::string &device, const std::string &property) const
{
    strand_.assertCurrent("BusView::written");
    const auto found = written_.find({device, property});
    return found == written_.end() ? nullptr : &found->second;
}

// `take` is called when the FIFO reaches the task, not here, so it can collect what is current by
// then; returning nothing sends nothing. The requests go out in their order, their results are
// dropped, and written() does not show them.
void BusView::writeGathered(std::function<std::vector<Request>()> take)
{
    postFifo([this, take = std::move(take)] {
        for (const Request &request : take())
            send(request);
    });
}

void BusView::writeNumbers(const std::string &device, const std::string &property,
                           const std::vector<std::pair<std::string, double>> &items, Done done)
{
    Request request{device, property, VELNOR_TYPE_NUMBER, {}};
    // The fields are name, number, on and text, and send() reads the one that fits the type: {"X",
    // 2.5} becomes {"X", 2.5, false, ""}. All items go to the device in a single change request.
    for (const auto &[name, value] : items)
        request.items.push_back({name, value, false, {}});
    write(std::move(request), std::move(done));
}

// Sends the one named item. What happens to the other items of the switch is left to the device
// and its rule.
void BusView::writeSwitch(const std::string &device, const std::string &property, const std::string &item, bool on,
                          Done done)
{
    write({device, property, VELNOR_TYPE_SWITCH, {{item, 0, on, {}}}}, std::move(done));
}

void BusView::writeTexts(const std::string &device, const std::string &property,
                         const std::vector<std::pair<std::string, std::string>> &items, Done done)
{
    Request request{device, property, VELNOR_TYPE_TEXT, {}};
    for (const auto &[name, value] : items)
        request.items.push_back({name, 0, false, value});
    write(std::move(request), std::move(done));
}

// The wish is kept under the device's name and outlives the device, so it may be made before the
// device appears. Asking twice stores it once but sends the request again.
void BusView::enableBlobs(const std::string &device, const std::string &property)
{
    strand_.assertCurrent("BusView::enableBlobs");
    std::vector<std::string> &asked = blobs_[device];
    if (std::find(asked.begin(), asked.end(), property) == asked.end())
        asked.push_back(property);
    // For an unknown device the legacy flag is false here; reclassify() repeats the request with
    // the right one when the device gets its first kind.
    const DeviceSnapshot *known = this->device(device);
    sendBlobRequest(device, property, known && known->legacy());
}

void BusView::sendBlobRequest(const std::string &device, const std::string &property, bool legacy)
{
    postFifo([this, device, property, legacy] {
        // Only device, name and type are filled, and the rest is zero. The record lives on the
        // stack of this task, so it is gone once the call returns.
        velnor_property asked{};
        std::snprintf(asked.device, sizeof asked.device, "%s", device.c_str());
        std::snprintf(asked.name, sizeof asked.name, "%s", property.c_str());
        asked.type = VELNOR_TYPE_BLOB;
        velnor_enable_blob(&client_, &asked, legacy ? VELNOR_BLOB_ALSO_LEGACY : VELNOR_BLOB_ALSO);
    });
}

} // namespace velnor::agents

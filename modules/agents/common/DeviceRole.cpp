/*
 * Offers the bus's devices of one kind as a one-of-many list on the agent's device, with "NONE" in
 * front, and brings the chosen one to a connected state. A choice from a client, from the
 * configuration or from a device that turns up goes to begin(), which finishes at once for a
 * connected device or leaves the choice pending until a "CONNECTION" event, a failed write or the
 * timer ends it. pending_ and selected_ are never both set. Several helpers change the record
 * without sending it, so their callers follow up with device_.update().
 */
#include "modules/agents/common/DeviceRole.h"

#include <algorithm>
#include <memory>

namespace velnor::agents {

using velnor::devices::Property;
using velnor::devices::SwitchItem;

namespace {

const char *const kNone = "NONE";

} // namespace

DeviceRole::DeviceRole(Strand &strand, BusView &bus, AgentDevice &device, RoleSpec spec)
    : strand_(strand)
    , bus_(bus)
    , device_(device)
    , spec_(std::move(spec))
{
    // The list is filled before the record is built from it; later changes come through the
    // listener. The bus calls need the strand, so a role is constructed on it.
    listed_ = bus_.devices(spec_.kind);
    device_.add(makeList(VELNOR_STATE_OK), [this](Property &p, const Write &w) { return onWrite(p, w); });
    bus_.addListener(this);
}

DeviceRole::~DeviceRole()
{
    bus_.removeListener(this);
    if (timer_)
        strand_.cancel(timer_);
}

Property *DeviceRole::record()
{
    return device_.find(spec_.property);
}

Property DeviceRole::makeList(velnor_property_state state) const
{
    // A pending device shows as chosen already, so a list rebuilt during a connect keeps the
    // client's choice on. "NONE" is on when neither name is set.
    const std::string on = !pending_.empty() ? pending_ : selected_;
    std::vector<SwitchItem> items{{kNone, spec_.noneLabel, on.empty()}};
    for (const std::string &name : listed_)
        items.push_back({name, name, name == on});
    Property list = Property::switches(device_.name(), spec_.property.c_str(), spec_.group.c_str(), spec_.label.c_str(),
                                       VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY, items);
    list.setState(state);
    return list;
}

void DeviceRole::rebuild()
{
    device_.replace(makeList(record()->state())); // other items: delete + define
}

void DeviceRole::showChoice(const std::string &device, velnor_property_state state)
{
    Property *list = record();
    list->setOn(device.empty() ? kNone : device.c_str());
    list->setState(state);
}

void DeviceRole::keepChoiceIn(AgentConfig &config, const QString &key, std::function<void()> saved)
{
    // `config` is held by reference and must outlive this handler. The handler takes the place of
    // one set earlier.
    onChoiceChanged = [&config, key, saved = std::move(saved)](const std::string &device) {
        config.setValue(key, QString::fromStdString(device));
        if (saved)
            saved();
    };
    // A device that is not listed yet is just remembered here; deviceListed() starts on it when it
    // appears.
    remember(config.text(key, {}).toStdString());
}

void DeviceRole::remember(const std::string &device)
{
    remembered_ = device;
    if (!device.empty() && selected_.empty() && pending_.empty() &&
        std::find(listed_.begin(), listed_.end(), device) != listed_.end()) {
        begin(device);
        device_.update(*record());
    }
}

Answer DeviceRole::onWrite(Property &, const Write &write)
{
    std::string chosen;
    // The first item that is on and known wins. Items switched off and names not in the list are
    // passed over, so a write of "NONE" off and a listed device on picks the device.
    for (const Write::Item &item : write.items)
        if (item.on && (item.name == kNone || std::find(listed_.begin(), listed_.end(), item.name) != listed_.end())) {
            chosen = item.name;
            break;
        }
    if (chosen.empty())
        return Answer::accept(); // nothing known switched on: the choice stays
    if (chosen == kNone) {
        releaseChoice(); // the write's answer sends the list
        return Answer::accept();
    }
    remembered_ = chosen;
    if (onChoiceChanged)
        onChoiceChanged(chosen);
    // Choosing the selected device again neither reconnects it nor tells onSelected. Choosing the
    // pending one again does go through begin() and restarts its timeout.
    if (chosen == selected_ && pending_.empty()) {
        showChoice(chosen, VELNOR_STATE_OK);
        return Answer::accept();
    }
    begin(chosen);
    return Answer::accept();
}

void DeviceRole::clearChoice()
{
    releaseChoice();
    device_.update(*record());
}

// Unlike lose(), this also forgets the remembered device and reports an empty choice, so a device
// given up on purpose is not taken again when it is next listed.
void DeviceRole::releaseChoice()
{
    deselect();
    showChoice({}, VELNOR_STATE_OK);
    remembered_.clear();
    if (onChoiceChanged)
        onChoiceChanged({});
}

void DeviceRole::deselect()
{
    if (timer_) {
        strand_.cancel(timer_);
        timer_ = 0;
    }
    // The answer to a connect write cannot be cancelled, so raising the number is what makes it
    // stale: an answer that carries 3 is ignored once attempt_ is 4.
    ++attempt_;
    pending_.clear();
    if (!selected_.empty()) {
        selected_.clear();
        if (onSelected)
            onSelected({});
    }
}

void DeviceRole::begin(const std::string &device)
{
    // `device` must not refer to pending_ or selected_, because this call clears both before the
    // name is used.
    deselect();
    const DeviceSnapshot *snapshot = bus_.device(device);
    if (snapshot && snapshot->connected()) {
        connected(device);
        return;
    }
    pending_ = device;
    showChoice(device, VELNOR_STATE_BUSY);
    const uint64_t attempt = attempt_;
    // The answer comes back through the strand; the role may be gone by then (it goes on the strand).
    std::weak_ptr<int> alive = alive_;
    // A result of VELNOR_OK does not select the device yet; its "CONNECTION" property decides
    // that. Any other result ends the attempt without waiting for the timer.
    bus_.writeSwitch(device, "CONNECTION", "CONNECTED", true, [this, alive, attempt, device](velnor_result result) {
        if (alive.lock() && attempt == attempt_ && result != VELNOR_OK) {
            failed(device);
            device_.update(*record());
        }
    });
    timer_ = strand_.postAfter(connectTimeout_, [this, attempt, device] {
        if (attempt != attempt_)
            return;
        // The timer has fired, so it is zeroed before failed() would try to cancel it.
        timer_ = 0;
        failed(device);
        device_.update(*record());
    });
}

// Sets the record to OK with `device` on; the caller sends it.
void DeviceRole::connected(const std::string &device)
{
    if (timer_) {
        strand_.cancel(timer_);
        timer_ = 0;
    }
    ++attempt_;
    pending_.clear();
    selected_ = device;
    if (onSelected)
        onSelected(device);
    if (spec_.blobs)
        bus_.enableBlobs(device);
    showChoice(device, VELNOR_STATE_OK);
}

// Sends the ALERT; leaves "NONE" on with OK for the caller to send.
void DeviceRole::failed(const std::string &device)
{
    if (timer_) {
        strand_.cancel(timer_);
        timer_ = 0;
    }
    ++attempt_;
    pending_.clear();
    Property *list = record();
    // Clients get two updates: first the ALERT with the device still on, then the caller's with
    // "NONE" on and OK.
    list->setState(VELNOR_STATE_ALERT);
    device_.update(*list, "Failed to connect " + device);
    showChoice({}, VELNOR_STATE_OK);
}

void DeviceRole::connectionChanged(const PropertySnapshot &connection, const std::string &device)
{
    // Any other state, such as BUSY, leaves the attempt running.
    const ItemSnapshot *on = connection.item("CONNECTED");
    if (connection.state == VELNOR_STATE_OK && on && on->on) {
        connected(device);
        device_.update(*record());
    } else if (connection.state == VELNOR_STATE_ALERT) {
        failed(device);
        device_.update(*record());
    }
}

void DeviceRole::propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    if (!pending_.empty() && device.name == pending_ && property.name == "CONNECTION")
        connectionChanged(property, device.name);
}

void DeviceRole::propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property, const std::string &)
{
    if (property.name != "CONNECTION")
        return;
    if (!pending_.empty() && device.name == pending_) {
        connectionChanged(property, device.name);
    } else if (spec_.dropOnDisconnect && !selected_.empty() && device.name == selected_) {
        // The device disconnected (a client, or by itself): the agent no longer works with it.
        const ItemSnapshot *on = property.item("CONNECTED");
        // A missing item, a switch that is off or an ALERT each count as a loss; BUSY with the
        // switch still on does not.
        if (on && on->on && property.state != VELNOR_STATE_ALERT)
            return;
        lose(device.name);
    }
}

void DeviceRole::lose(const std::string &device)
{
    deselect();
    showChoice({}, VELNOR_STATE_OK);
    device_.update(*record());
    if (onLost)
        onLost(device);
}

void DeviceRole::deviceListed(const DeviceSnapshot &device)
{
    // This event also reports changed kinds, so a listed device may have stopped being of this
    // kind.
    const bool ofKind = device.kinds & spec_.kind;
    const bool known = std::find(listed_.begin(), listed_.end(), device.name) != listed_.end();
    if (!ofKind) {
        if (known)
            deviceUnlisted(device.name);
        return;
    }
    if (known)
        return;
    listed_.push_back(device.name);
    // The item has to exist before begin() can switch it on.
    rebuild();
    if (device.name == remembered_ && selected_.empty() && pending_.empty()) {
        begin(device.name);
        device_.update(*record());
    }
}

void DeviceRole::deviceUnlisted(const std::string &device)
{
    if (std::find(listed_.begin(), listed_.end(), device) == listed_.end())
        return;
    std::erase(listed_, device);
    if (device == pending_) {
        // The ALERT goes out while the record still holds the device's item; the rebuild then
        // removes it.
        failed(device);
        rebuild();
    } else if (device == selected_) {
        deselect();
        showChoice({}, VELNOR_STATE_OK);
        rebuild();
        if (onLost)
            onLost(device);
    } else {
        rebuild();
    }
}

} // namespace velnor::agents

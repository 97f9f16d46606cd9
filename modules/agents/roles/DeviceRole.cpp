#include "modules/agents/roles/DeviceRole.h"

#include "indi/IndiTables.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace velnor::agents {

using velnor::devices::Property;
using velnor::devices::SwitchItem;

namespace {

const char *const kNone = "NONE";
const std::string kGuideHeadSuffix = " (guide head)";

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A leading ISO 8601 time stamp ("2024-05-01T21:03:11", maybe with fractions and a zone) and
// the ": " or blank after it.
size_t timestampLength(const std::string &text)
{
    static const char shape[] = "dddd-dd-ddTdd:dd:dd";
    const size_t n = sizeof shape - 1;
    if (text.size() < n)
        return 0;
    for (size_t i = 0; i < n; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            return 0;
    }
    size_t at = n;
    while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.' ||
                                text[at] == 'Z' || text[at] == '+'))
        ++at;
    if (at < text.size() && text[at] == ':')
        ++at;
    return at;
}

} // namespace

std::string roleItemName(const RoleItem &item)
{
    return item.guideHead ? item.device + kGuideHeadSuffix : item.device;
}

RoleItem splitGuideHead(const std::string &itemName)
{
    if (itemName.size() > kGuideHeadSuffix.size() && itemName.ends_with(kGuideHeadSuffix))
        return {itemName.substr(0, itemName.size() - kGuideHeadSuffix.size()), true};
    return {itemName, false};
}

std::string driverReason(const std::string &message)
{
    std::string text = message;
    auto trim = [&text] {
        size_t first = 0;
        while (first < text.size() && isSpace(text[first]))
            ++first;
        size_t last = text.size();
        while (last > first && isSpace(text[last - 1]))
            --last;
        text = text.substr(first, last - first);
    };
    trim();
    text.erase(0, timestampLength(text));
    trim();
    // INDI's logger tags each message with its level.
    for (const char *tag : {"[ERROR]", "[WARNING]", "[INFO]", "[DEBUG]"})
        if (text.starts_with(tag)) {
            text.erase(0, std::strlen(tag));
            break;
        }
    trim();
    return text;
}

DeviceRole::DeviceRole(Strand &strand, BusView &bus, AgentDevice &device, RoleSpec spec)
    : strand_(strand)
    , bus_(bus)
    , device_(device)
    , spec_(std::move(spec))
{
    const DeviceKind kinds = DeviceKind(spec_.kind | (spec_.options.guideHeads ? KindGuideHead : KindNone));
    for (const std::string &name : bus_.devices(kinds))
        if (const DeviceSnapshot *known = bus_.device(name))
            for (std::string &item : itemsOf(*known))
                listed_.push_back(std::move(item));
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
    onChoiceChanged = [&config, key, saved = std::move(saved)](const std::string &device) {
        config.setValue(key, QString::fromStdString(device));
        if (saved)
            saved();
    };
    remember(config.text(key, {}).toStdString());
}

void DeviceRole::remember(const std::string &device)
{
    strand_.assertCurrent("DeviceRole::remember");
    remembered_ = device;
    if (device.empty())
        return;
    if (const DeviceSnapshot *known = bus_.device(split(device).device))
        takeUpRemembered(*known);
}

bool DeviceRole::isListed(const std::string &item) const
{
    return std::find(listed_.begin(), listed_.end(), item) != listed_.end();
}

RoleItem DeviceRole::split(const std::string &item) const
{
    return spec_.options.guideHeads ? splitGuideHead(item) : RoleItem{item, false};
}

// Selects the remembered item when `device` is its device and it can be chosen now: listed, or
// a guide head whose camera is listed (connecting the camera brings the chip).
void DeviceRole::takeUpRemembered(const DeviceSnapshot &device)
{
    if (remembered_.empty() || !selected_.empty() || !pending_.empty())
        return;
    const RoleItem wanted = split(remembered_);
    if (wanted.device != device.name)
        return;
    if (isListed(remembered_) || (wanted.guideHead && isListed(device.name))) {
        begin(remembered_);
        device_.update(*record());
    }
}

Answer DeviceRole::onWrite(Property &, const Write &write)
{
    strand_.assertCurrent("DeviceRole::onWrite");
    std::string chosen;
    for (const Write::Item &item : write.items)
        if (item.on && (item.name == kNone || std::find(listed_.begin(), listed_.end(), item.name) != listed_.end())) {
            chosen = item.name;
            break;
        }
    if (chosen.empty()) {
        // A device the list does not hold (gone meanwhile, or never there) is refused, the choice kept.
        for (const Write::Item &item : write.items)
            if (item.on)
                return Answer::refuse("\"" + spec_.label + "\" lists no device \"" + item.name + "\"");
        return Answer::accept(); // nothing switched on: the choice stays
    }
    if (chosen == kNone) {
        releaseChoice(); // the write's answer sends the list
        return Answer::accept();
    }
    remembered_ = chosen;
    if (onChoiceChanged)
        onChoiceChanged(chosen);
    if (chosen == selected_ && pending_.empty()) {
        showChoice(chosen, VELNOR_STATE_OK);
        return Answer::accept();
    }
    begin(chosen);
    return Answer::accept();
}

void DeviceRole::clearChoice()
{
    strand_.assertCurrent("DeviceRole::clearChoice");
    releaseChoice();
    device_.update(*record());
}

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
    ++attempt_;
    pending_.clear();
    if (!selected_.empty()) {
        selected_.clear();
        if (onSelected)
            onSelected({});
    }
}

void DeviceRole::begin(const std::string &item)
{
    deselect();
    const RoleItem chosen = split(item);
    const DeviceSnapshot *snapshot = bus_.device(chosen.device);
    if (snapshot && snapshot->connected() && isListed(item)) {
        connected(item);
        return;
    }
    pending_ = item;
    pendingIndi_ = snapshot && snapshot->indi();
    connectAnswered_ = false;
    showChoice(item, VELNOR_STATE_BUSY);
    const uint64_t attempt = attempt_;
    if (!snapshot || !snapshot->connected()) {
        // The answer comes back through the strand; the role may be gone by then (it goes on the strand).
        std::weak_ptr<int> alive = alive_;
        bus_.writeSwitch(chosen.device, "CONNECTION", snapshot ? snapshot->connectItem() : "CONNECTED", true,
                         [this, alive, attempt, item](velnor_result result) {
                             if (!alive.lock() || attempt != attempt_)
                                 return;
                             connectAnswered_ = true;
                             if (result != VELNOR_OK) {
                                 failed(item);
                                 device_.update(*record());
                             }
                         });
    }
    // else a connected camera whose guide head is not listed yet: its chip is awaited.
    timer_ = strand_.postAfter(connectTimeout_, [this, attempt, item] {
        if (attempt != attempt_)
            return;
        timer_ = 0;
        failed(item);
        device_.update(*record());
    });
}

// Sets the record to OK with `item` on; the caller sends it.
void DeviceRole::connected(std::string item)
{
    if (timer_) {
        strand_.cancel(timer_);
        timer_ = 0;
    }
    ++attempt_;
    pending_.clear();
    selected_ = item;
    if (onSelected)
        onSelected(item);
    // An INDI camera's adapter asks for its own chip's image property alone: the whole device's
    // BLOBs would bring the imager the guide head's frames and the guider the main chip's.
    const DeviceSnapshot *chosen = bus_.device(split(item).device);
    if (spec_.options.blobs && !(chosen && chosen->indi()))
        bus_.enableBlobs(split(item).device);
    showChoice(item, VELNOR_STATE_OK);
}

// Sends the ALERT; leaves "NONE" on with OK for the caller to send.
void DeviceRole::failed(std::string item, const std::string &reason)
{
    if (timer_) {
        strand_.cancel(timer_);
        timer_ = 0;
    }
    const bool indi = pendingIndi_;
    ++attempt_;
    pending_.clear();
    const std::string device = split(item).device;
    std::string message = "Failed to connect " + device;
    if (indi) {
        // An INDI driver says why in a message of its own, sent before its answer.
        std::string why = driverReason(reason);
        if (why.empty())
            if (const DeviceSnapshot *known = bus_.device(device))
                why = driverReason(known->lastMessage);
        if (!why.empty())
            message += ": " + why;
        message += "; check its port in the control panel";
    }
    Property *list = record();
    list->setState(VELNOR_STATE_ALERT);
    device_.update(*list, message);
    showChoice({}, VELNOR_STATE_OK);
}

void DeviceRole::connectionChanged(const PropertySnapshot &connection, const DeviceSnapshot &device,
                                   const std::string &message, bool update)
{
    const ItemSnapshot *on = connection.item(device.connectItem());
    if (connection.state == VELNOR_STATE_OK && on && on->on) {
        // A guide head waits for its chip, which the driver defines after the connect.
        if (!split(pending_).guideHead || isListed(pending_)) {
            connected(pending_);
            device_.update(*record());
        }
    } else if (connection.state == VELNOR_STATE_ALERT) {
        failed(pending_, message);
        device_.update(*record());
    } else if (update && device.indi() && connectAnswered_ && connection.state == VELNOR_STATE_IDLE) {
        // Some INDI drivers answer a connect they could not make with IDLE and "DISCONNECT" on.
        const ItemSnapshot *off = connection.item(std::string(velnor::indi::indiDisconnect));
        if (off && off->on) {
            failed(pending_, message);
            device_.update(*record());
        }
    }
}

void DeviceRole::propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    strand_.assertCurrent("DeviceRole::propertyDefined");
    if (!pending_.empty() && device.name == split(pending_).device && property.name == "CONNECTION")
        connectionChanged(property, device, {}, false);
}

void DeviceRole::propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                                 const std::string &message)
{
    strand_.assertCurrent("DeviceRole::propertyUpdated");
    if (property.name != "CONNECTION")
        return;
    if (!pending_.empty() && device.name == split(pending_).device) {
        connectionChanged(property, device, message, true);
    } else if (spec_.options.dropOnDisconnect && !selected_.empty() && device.name == split(selected_).device) {
        // The device disconnected (a client, or by itself): the agent no longer works with it.
        const ItemSnapshot *on = property.item(device.connectItem());
        if (on && on->on && property.state != VELNOR_STATE_ALERT)
            return;
        lose(selected_);
    } else if (selected_.empty() && device.connected()) {
        // The remembered device connected again after it was let go: it is back.
        takeUpRemembered(device);
    }
}

void DeviceRole::lose(std::string item)
{
    deselect();
    showChoice({}, VELNOR_STATE_OK);
    device_.update(*record());
    if (onLost)
        onLost(item);
}

std::vector<std::string> DeviceRole::itemsOf(const DeviceSnapshot &device) const
{
    std::vector<std::string> items;
    if (device.kinds & spec_.kind)
        items.push_back(device.name);
    if (spec_.options.guideHeads && (device.kinds & KindGuideHead))
        items.push_back(roleItemName({device.name, true}));
    return items;
}

bool DeviceRole::setItems(const std::string &device, const std::vector<std::string> &items)
{
    std::vector<std::string> gone;
    for (const std::string &item : listed_)
        if (split(item).device == device && std::find(items.begin(), items.end(), item) == items.end())
            gone.push_back(item);
    std::vector<std::string> added;
    for (const std::string &item : items)
        if (!isListed(item))
            added.push_back(item);
    if (items.empty() && !pending_.empty() && !isListed(pending_) && split(pending_).device == device) {
        // The camera whose guide head was awaited has gone.
        failed(pending_);
        device_.update(*record());
    }
    if (gone.empty() && added.empty())
        return false;

    std::vector<std::string> lost;
    for (const std::string &item : gone) {
        std::erase(listed_, item);
        if (item == pending_) {
            failed(item);
        } else if (item == selected_) {
            deselect();
            showChoice({}, VELNOR_STATE_OK);
            lost.push_back(item);
        }
    }
    for (const std::string &item : added) {
        // A guide head right after its camera, when the camera is listed.
        auto at = listed_.end();
        if (split(item).guideHead)
            if (auto camera = std::find(listed_.begin(), listed_.end(), device); camera != listed_.end())
                at = camera + 1;
        listed_.insert(at, item);
    }
    rebuild();
    for (const std::string &item : lost)
        if (onLost)
            onLost(item);
    // A connected camera whose guide head was chosen: the chip is here.
    if (!pending_.empty() && split(pending_).device == device && isListed(pending_)) {
        if (const DeviceSnapshot *known = bus_.device(device); known && known->connected()) {
            connected(pending_);
            device_.update(*record());
        }
    }
    return !added.empty();
}

void DeviceRole::deviceListed(const DeviceSnapshot &device)
{
    strand_.assertCurrent("DeviceRole::deviceListed");
    // The remembered choice is taken up when it comes, not each time the device's kinds change
    // (a device that failed to connect is not tried again and again).
    if (setItems(device.name, itemsOf(device)))
        takeUpRemembered(device);
}

void DeviceRole::deviceUnlisted(const std::string &device)
{
    strand_.assertCurrent("DeviceRole::deviceUnlisted");
    setItems(device, {});
}

} // namespace velnor::agents

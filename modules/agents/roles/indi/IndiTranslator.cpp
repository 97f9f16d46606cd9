#include "modules/agents/roles/indi/IndiTranslator.h"

#include "modules/agents/roles/DeviceRole.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace velnor::agents {

namespace {

using indi::Conversion;
using indi::Role;
using indi::Row;

std::vector<Role> rolesIn(indi::RoleSet roles)
{
    std::vector<Role> out;
    for (int r = 0; r < indi::roleCount; ++r)
        if (roles & indi::roleBit(Role(r)))
            out.push_back(Role(r));
    return out;
}

// A number's range in our unit. INDI's longitude runs 0…360 east, ours −180…180.
void convertRange(ItemSnapshot &item, Conversion conversion)
{
    if (conversion == Conversion::Identity)
        return;
    if (conversion == Conversion::LongitudeEast) {
        item.min = -180;
        item.max = 180;
        return;
    }
    const double a = indi::fromIndi(conversion, item.min);
    const double b = indi::fromIndi(conversion, item.max);
    item.min = std::min(a, b);
    item.max = std::max(a, b);
}

// The smallest unit the INDI format shows, in our unit; never 0.
double stepOf(const std::string &format, Conversion conversion)
{
    const double indiStep = indi::stepFromFormat(format);
    if (conversion == Conversion::Identity || conversion == Conversion::LongitudeEast)
        return indiStep;
    const double ours = std::fabs(indi::fromIndi(conversion, indiStep) - indi::fromIndi(conversion, 0));
    return ours > 0 ? ours : indiStep;
}

} // namespace

bool indiConnected(const DeviceSnapshot &device)
{
    const PropertySnapshot *connection = device.property(std::string(indi::connectionProperty));
    if (!connection)
        return true; // nothing to connect
    const ItemSnapshot *item = connection->item(std::string(indi::indiConnect));
    return item && item->on && connection->state == VELNOR_STATE_OK;
}

IndiTranslator::IndiTranslator(std::string device, indi::RoleSet roles, Lookup lookup, Writes writes)
    : device_(std::move(device))
    , roles_(roles)
    , lookup_(std::move(lookup))
    , writes_(std::move(writes))
{}

IndiTranslator::IndiTranslator(const BusView &bus, std::string device, indi::RoleSet roles)
    : IndiTranslator(
              device, roles,
              [&bus, device](const std::string &property) -> const PropertySnapshot * {
                  const DeviceSnapshot *known = bus.device(device);
                  return known ? known->property(property) : nullptr;
              },
              [&bus, device](const std::string &property) { return bus.written(device, property); })
{
    // A write made before this translator (an earlier choice of the device) is no countdown's it sees.
    writesBefore_ = bus.writeCount();
}

const PropertySnapshot *IndiTranslator::deviceProperty(const std::string &indiName) const
{
    return lookup_ ? lookup_(indiName) : nullptr;
}

bool IndiTranslator::defines(const std::string &property) const
{
    return deviceProperty(property) != nullptr;
}

std::vector<const Row *> IndiTranslator::rowsOf(const std::string &indiProperty, const std::string &ours) const
{
    std::vector<const Row *> out;
    for (const Role role : rolesIn(roles_))
        for (const Row &row : indi::rows(role))
            if ((indiProperty.empty() || row.indi == indiProperty) && (ours.empty() || row.ours == ours))
                out.push_back(&row);
    return out;
}

std::vector<std::string> IndiTranslator::tableNames(const std::string &deviceProperty) const
{
    std::vector<std::string> out;
    if (indi::isDriverOption(deviceProperty))
        return out;
    const std::vector<const Row *> all = rowsOf({}, {});
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Row &row = *all[i];
        if (row.indi != deviceProperty)
            continue;
        // An earlier row giving the same property of ours from another property the device
        // defines is the one used (alternatives and fallbacks in the order of the tables).
        bool taken = false;
        for (std::size_t j = 0; j < i && !taken; ++j)
            taken = all[j]->ours == row.ours && all[j]->indi != row.indi && defines(std::string(all[j]->indi));
        if (!taken && std::find(out.begin(), out.end(), row.ours) == out.end())
            out.emplace_back(row.ours);
    }
    return out;
}

std::string IndiTranslator::ourName(const std::string &deviceProperty) const
{
    const std::vector<std::string> names = tableNames(deviceProperty);
    return names.empty() ? std::string() : names.front();
}

std::vector<std::string> IndiTranslator::ourNames(const std::string &deviceProperty) const
{
    const std::string first = ourName(deviceProperty);
    if (first.empty())
        return {};
    std::vector<std::string> names = tableNames(deviceProperty);
    // A translator of a role that names the property otherwise gives that name alone.
    if (names.empty() || names.front() != first)
        return {first};
    return names;
}

std::string IndiTranslator::indiName(const std::string &ours) const
{
    for (const Row *row : rowsOf({}, ours)) {
        const std::string indiProperty(row->indi);
        if (defines(indiProperty) && ourName(indiProperty) == ours)
            return indiProperty;
    }
    return {};
}

PropertySnapshot IndiTranslator::toOurs(const PropertySnapshot &deviceProperty) const
{
    return translate(deviceProperty, ourName(deviceProperty.name));
}

PropertySnapshot IndiTranslator::toOursAs(const PropertySnapshot &deviceProperty, const std::string &ours) const
{
    // The first name goes through toOurs(), which the roles' translators extend.
    return ours == ourName(deviceProperty.name) ? toOurs(deviceProperty) : translate(deviceProperty, ours);
}

std::string IndiTranslator::messageOf(const PropertySnapshot &ours, const std::string &message,
                                      const std::string &lastMessage) const
{
    // The driver's messages reach the log through the bus already: one is repeated only to
    // explain an ALERT, and then without INDI's level tag.
    if (ours.state != VELNOR_STATE_ALERT)
        return {};
    const std::string reason = driverReason(message);
    return reason.empty() ? driverReason(lastMessage) : reason;
}

PropertySnapshot IndiTranslator::translate(const PropertySnapshot &deviceProperty, const std::string &ours) const
{
    const std::vector<const Row *> rows = rowsOf(deviceProperty.name, ours);
    PropertySnapshot out = deviceProperty;
    out.name = ours;
    out.items.clear();
    if (rows.empty())
        return out;
    const std::uint32_t flags = rows.front()->flags;
    if (flags & indi::ReadOnly)
        out.perm = VELNOR_PERM_RO;

    Memory &memory = memory_[{deviceProperty.name, ours}];
    // A countdown (seconds left) starts when it goes BUSY and ends when it is anything else.
    const bool countdown = flags & indi::TargetLastWritten && rows.front()->unit == "s";
    const bool counting = countdown && deviceProperty.state == VELNOR_STATE_BUSY;
    const bool countdownStarts = counting && memory.lastState != VELNOR_STATE_BUSY;
    if (countdown)
        takeWrites(memory, deviceProperty.name, rows);
    velnor_property_state state = deviceProperty.state;
    if (flags & indi::DoneOnIdleAfterBusy && state == VELNOR_STATE_IDLE &&
        (memory.lastState == VELNOR_STATE_BUSY ||
         (memory.lastState == VELNOR_STATE_IDLE && memory.shownState == VELNOR_STATE_OK)))
        state = VELNOR_STATE_OK;
    memory.lastState = deviceProperty.state;
    memory.shownState = state;
    out.state = state;

    // Items in the order of the row's pairs (named weather parameters first, then the rest as
    // the device sends them); an alternative already given by an earlier pair is left out.
    struct Translated
    {
        std::size_t order;
        std::size_t position;
        ItemSnapshot item;
    };
    std::vector<Translated> items;
    for (std::size_t position = 0; position < deviceProperty.items.size(); ++position) {
        const ItemSnapshot &item = deviceProperty.items[position];
        std::optional<indi::Match> match;
        std::size_t rowIndex = 0;
        for (; rowIndex < rows.size() && !match; ++rowIndex) {
            match = indi::fromIndiName(rows[rowIndex]->role, deviceProperty.name, item.name);
            if (match && match->property != ours)
                match.reset();
        }
        if (!match)
            continue;
        Translated t{(rowIndex - 1) * 1000 + std::size_t(match->pair - match->row->items.data()), position, item};
        t.item.name = match->item;
        if (deviceProperty.type == VELNOR_TYPE_NUMBER) {
            ItemSnapshot &n = t.item;
            n.value = indi::fromIndi(match->conversion, item.value);
            convertRange(n, match->conversion);
            n.step = stepOf(item.format, match->conversion);
            n.target = n.value; // INDI 1.7 numbers carry no target
            // A countdown's target is the duration written for it, whoever in the agent wrote it:
            // the device's first BUSY may say 0 already (INDI's camera simulator asked for the next
            // exposure while it still sends the last frame). A countdown nobody here wrote for
            // takes the largest value the device reports, so the value never exceeds the target; a
            // larger value while one is shown is a countdown begun again without an end between.
            if (counting) {
                const auto shown = memory.targets.find(n.name);
                if (countdownStarts || shown == memory.targets.end() || n.value > shown->second) {
                    double duration = n.value;
                    if (const auto written = memory.durations.find(n.name); written != memory.durations.end()) {
                        duration = std::max(written->second, n.value);
                        memory.durations.erase(written);
                    }
                    memory.targets[n.name] = duration;
                }
            }
            if (flags & indi::TargetLastWritten && state != VELNOR_STATE_OK)
                if (const auto written = memory.targets.find(n.name); written != memory.targets.end())
                    n.target = written->second;
        }
        items.push_back(std::move(t));
    }
    // OK ends what the targets stood for. A duration written for the next countdown stays: the
    // device's OK for the last exposure can come after the next one was written (a client writes it
    // as soon as the frame arrives).
    if (state == VELNOR_STATE_OK)
        memory.targets.clear();
    std::stable_sort(items.begin(), items.end(), [](const Translated &a, const Translated &b) {
        return a.order != b.order ? a.order < b.order : a.position < b.position;
    });
    for (Translated &t : items)
        if (!out.item(t.item.name))
            out.items.push_back(std::move(t.item));
    return out;
}

PropertyTranslator::DeviceWrite IndiTranslator::toDevice(const PropertySnapshot &deviceProperty,
                                                         const BusView::Request &ours) const
{
    DeviceWrite write;
    const auto refuse = [&write](std::string reason) {
        write.refusal = std::move(reason);
        return write;
    };
    const std::vector<const Row *> rows = rowsOf(deviceProperty.name, ours.property);
    if (rows.empty())
        return refuse(device_ + " has no " + ours.property);
    const std::uint32_t flags = rows.front()->flags;
    if (flags & indi::ReadOnly || deviceProperty.perm == VELNOR_PERM_RO)
        return refuse(ours.property + " of " + device_ + " is read-only");
    if (deviceProperty.type != VELNOR_TYPE_NUMBER && deviceProperty.type != VELNOR_TYPE_SWITCH &&
        deviceProperty.type != VELNOR_TYPE_TEXT)
        return refuse(ours.property + " of " + device_ + " cannot be written");

    // Alternatives of an item are chosen by what this property holds.
    const indi::Presence present = [&](std::string_view property, std::string_view item) {
        if (property != deviceProperty.name)
            return defines(std::string(property));
        return item.empty() || deviceProperty.item(std::string(item)) != nullptr;
    };
    struct Sent
    {
        const BusView::Request::Item *ours;
        std::string indiItem;
        Conversion conversion;
    };
    std::vector<Sent> sent;
    for (const BusView::Request::Item &item : ours.items) {
        std::optional<indi::Match> match;
        for (const Row *row : rows) {
            match = indi::toIndiName(row->role, ours.property, item.name, present);
            if (match && match->property == deviceProperty.name)
                break;
            match.reset();
        }
        if (!match)
            return refuse(device_ + " has nothing for " + ours.property + " " + item.name);
        if (!deviceProperty.item(match->item))
            return refuse(device_ + " has no " + deviceProperty.name + " " + match->item);
        sent.push_back({&item, match->item, match->conversion});
    }

    BusView::Request &request = write.request;
    request.device = device_;
    request.property = deviceProperty.name;
    request.type = deviceProperty.type;
    switch (deviceProperty.type) {
    case VELNOR_TYPE_SWITCH:
        if (deviceProperty.rule == VELNOR_RULE_ONE_OF_MANY) {
            // INDI turns the others off itself: the chosen item alone, On.
            const auto chosen = std::find_if(sent.begin(), sent.end(), [](const Sent &s) { return s.ours->on; });
            if (chosen == sent.end())
                return refuse(ours.property + " of " + device_ + " is a choice: turn one item on");
            request.items.push_back(switchOn(chosen->indiItem));
        } else {
            for (const Sent &s : sent)
                request.items.push_back({s.indiItem, 0, s.ours->on, {}});
        }
        break;
    case VELNOR_TYPE_NUMBER: {
        // Drivers read the whole vector: the items not written keep their last known values.
        for (const ItemSnapshot &item : deviceProperty.items)
            request.items.push_back(numberItem(item.name, item.value));
        Memory &memory = memory_[{deviceProperty.name, ours.property}];
        const bool countdown = flags & indi::TargetLastWritten && rows.front()->unit == "s";
        for (const Sent &s : sent) {
            for (BusView::Request::Item &out : request.items)
                if (out.name == s.indiItem)
                    out.number = indi::toIndi(s.conversion, s.ours->number);
            if (flags & indi::TargetLastWritten) {
                if (countdown)
                    memory.durations[s.ours->name] = s.ours->number; // the next countdown's
                else
                    memory.targets[s.ours->name] = s.ours->number;
            }
        }
        // The agent's writes before this one are older than it.
        if (const BusView::Written *last = countdown && writes_ ? writes_(deviceProperty.name) : nullptr)
            memory.writesSeen = std::max(memory.writesSeen, last->serial);
        break;
    }
    default: // texts, whole as numbers are
        for (const ItemSnapshot &item : deviceProperty.items)
            request.items.push_back(textItem(item.name, item.text));
        for (const Sent &s : sent)
            for (BusView::Request::Item &out : request.items)
                if (out.name == s.indiItem)
                    out.text = s.ours->text;
        break;
    }
    return write;
}

void IndiTranslator::takeWrites(Memory &memory, const std::string &indiProperty,
                                const std::vector<const Row *> &rows) const
{
    const BusView::Written *last = writes_ ? writes_(indiProperty) : nullptr;
    if (!last || last->serial <= std::max(memory.writesSeen, writesBefore_))
        return;
    memory.writesSeen = last->serial;
    for (const BusView::Request::Item &item : last->items)
        for (const Row *row : rows)
            if (const std::optional<indi::Match> match = indi::fromIndiName(row->role, indiProperty, item.name);
                match && match->property == row->ours) {
                memory.durations[match->item] = indi::fromIndi(match->conversion, item.number);
                break;
            }
}

PropertySnapshot IndiTranslator::standInChoice(const PropertySnapshot &from, const std::string &name,
                                               const std::string &label, std::initializer_list<Choice> items)
{
    PropertySnapshot out;
    out.device = from.device;
    out.group = from.group;
    out.state = from.state;
    out.timeout = from.timeout;
    out.name = name;
    out.label = label;
    out.type = VELNOR_TYPE_SWITCH;
    out.rule = VELNOR_RULE_ONE_OF_MANY;
    out.perm = VELNOR_PERM_RW;
    for (const Choice &choice : items) {
        ItemSnapshot item;
        item.name = choice.name;
        item.label = choice.label;
        item.on = choice.on;
        out.items.push_back(std::move(item));
    }
    return out;
}

PropertyTranslator::DeviceWrite IndiTranslator::write(const BusView::Request &ours) const
{
    const std::string indiProperty = indiName(ours.property);
    const PropertySnapshot *current = indiProperty.empty() ? nullptr : deviceProperty(indiProperty);
    if (!current) {
        DeviceWrite refused;
        refused.refusal = device_ + " has no " + ours.property;
        return refused;
    }
    return toDevice(*current, ours);
}

} // namespace velnor::agents

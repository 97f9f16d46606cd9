#include "modules/agents/roles/indi/IndiRoleDevices.h"

#include "modules/agents/roles/DeviceRole.h"
#include "modules/agents/roles/RoleFollower.h"

#include <algorithm>
#include <map>
#include <utility>

namespace velnor::agents {

namespace {

using indi::Role;
using indi::roleBit;

// Our focusers run "until stopped" on this many steps; INDI's have no such move.
constexpr double kUntilStopped = 65535;

// The focuser's extras beyond the table: the position's maximum from "FOCUS_MAX" (Debian's
// simulator keeps the absolute item's own maximum at its default), a timer-only focuser's
// steps labelled as the milliseconds they are, no move "until stopped", and the backlash switched
// on with a value and off with none ("FOCUS_BACKLASH_TOGGLE": a driver takes the value only
// while it is on).
//
// A focuser with an absolute position alone still moves by steps: "FOCUSER_STEPS" stands on
// "ABS_FOCUS_POSITION" (a move to the position plus or minus the steps, kept within its range,
// showing that move's state), and where the driver has no "FOCUS_MOTION" either, the direction
// is a choice kept here, as inward (towards 0) until a client turns it.
class IndiFocuserTranslator final : public IndiTranslator
{
public:
    using IndiTranslator::IndiTranslator;

    DeviceWrite toDevice(const PropertySnapshot &deviceProperty, const BusView::Request &ours) const override
    {
        if (ours.property == kSteps)
            for (const BusView::Request::Item &item : ours.items)
                if (item.name == kStepsItem && item.number >= kUntilStopped) {
                    DeviceWrite refused;
                    refused.refusal = device() + " cannot move until stopped; give the steps to move";
                    return refused;
                }
        if (standsIn(deviceProperty.name, ours.property))
            return ours.property == kSteps ? stepsWrite(deviceProperty, ours) : directionWrite(ours);
        DeviceWrite write = IndiTranslator::toDevice(deviceProperty, ours);
        if (write.refusal.empty() && deviceProperty.name == "FOCUS_BACKLASH_STEPS")
            switchBacklash(write);
        return write;
    }

    PropertySnapshot toOurs(const PropertySnapshot &deviceProperty) const override
    {
        PropertySnapshot ours = IndiTranslator::toOurs(deviceProperty);
        if (deviceProperty.name == kAbsolute) {
            const PropertySnapshot *max = this->deviceProperty("FOCUS_MAX");
            const ItemSnapshot *value = max ? max->item("FOCUS_MAX_VALUE") : nullptr;
            for (ItemSnapshot &item : ours.items)
                if (value && value->value > item.min)
                    item.max = value->value;
        } else if (deviceProperty.name == "FOCUS_TIMER") {
            for (ItemSnapshot &item : ours.items)
                if (item.label.find("ms") == std::string::npos)
                    item.label += " (ms)";
        }
        return ours;
    }

    std::vector<std::string> ourNames(const std::string &deviceProperty) const override
    {
        std::vector<std::string> names = IndiTranslator::ourNames(deviceProperty);
        if (names.empty())
            return names;
        for (const char *ours : {kSteps, kDirection})
            if (standsIn(deviceProperty, ours))
                names.push_back(ours);
        return names;
    }

    PropertySnapshot toOursAs(const PropertySnapshot &deviceProperty, const std::string &ours) const override
    {
        if (!standsIn(deviceProperty.name, ours))
            return IndiTranslator::toOursAs(deviceProperty, ours);
        const PropertySnapshot position = toOurs(deviceProperty);
        PropertySnapshot out = position;
        out.name = ours;
        out.items.clear();
        if (ours == kSteps) {
            // The state of the move the steps made: the position's.
            const ItemSnapshot *at = position.item(kPositionItem);
            ItemSnapshot steps;
            steps.name = kStepsItem;
            steps.label = "Steps";
            steps.format = "%.0f";
            steps.max = at ? at->max - at->min : 0;
            steps.step = 1;
            steps.value = steps.target = steps_;
            out.label = "Steps";
            out.items.push_back(std::move(steps));
            return out;
        }
        PropertySnapshot direction = standInChoice(position, ours, "Direction",
                                                   {{kInward, "Inward", !outward_}, {kOutward, "Outward", outward_}});
        direction.state = VELNOR_STATE_OK;
        return direction;
    }

private:
    static constexpr const char *kAbsolute = "ABS_FOCUS_POSITION";
    static constexpr const char *kMotion = "FOCUS_MOTION";
    static constexpr const char *kPosition = "FOCUSER_POSITION";
    static constexpr const char *kPositionItem = "POSITION";
    static constexpr const char *kSteps = "FOCUSER_STEPS";
    static constexpr const char *kStepsItem = "STEPS";
    static constexpr const char *kDirection = "FOCUSER_DIRECTION";
    static constexpr const char *kInward = "MOVE_INWARD";
    static constexpr const char *kOutward = "MOVE_OUTWARD";

    // Whether our `ours` stands on the absolute position of a focuser that has nothing else for it.
    bool standsIn(const std::string &deviceProperty, const std::string &ours) const
    {
        if (deviceProperty != kAbsolute || (ours != kSteps && ours != kDirection) ||
            !(roles() & indi::roleBit(indi::Role::Focuser)) || defines("REL_FOCUS_POSITION") || defines("FOCUS_TIMER"))
            return false;
        return ours == kSteps || !defines(kMotion);
    }

    bool movesOutward() const
    {
        if (const PropertySnapshot *motion = deviceProperty(kMotion))
            if (const ItemSnapshot *outward = motion->item("FOCUS_OUTWARD"))
                return outward->on;
        return outward_;
    }

    DeviceWrite stepsWrite(const PropertySnapshot &absolute, const BusView::Request &ours) const
    {
        const auto given = std::find_if(ours.items.begin(), ours.items.end(),
                                        [](const BusView::Request::Item &item) { return item.name == kStepsItem; });
        const PropertySnapshot position = toOurs(absolute);
        const ItemSnapshot *at = position.item(kPositionItem);
        if (given == ours.items.end() || !at) {
            DeviceWrite refused;
            refused.refusal = device() + " has nothing for " + kSteps + (at ? "" : " without a position");
            return refused;
        }
        const double steps = std::max(0.0, given->number);
        const double target = std::clamp(at->value + (movesOutward() ? steps : -steps), at->min, at->max);
        DeviceWrite write = IndiTranslator::toDevice(
                absolute, {ours.device, kPosition, VELNOR_TYPE_NUMBER, {numberItem(kPositionItem, target)}});
        if (write.refusal.empty())
            steps_ = steps;
        return write;
    }

    DeviceWrite directionWrite(const BusView::Request &ours) const
    {
        DeviceWrite write;
        const auto chosen = std::find_if(ours.items.begin(), ours.items.end(),
                                         [](const BusView::Request::Item &item) { return item.on; });
        if (chosen == ours.items.end() || (chosen->name != kInward && chosen->name != kOutward)) {
            write.refusal = std::string(kDirection) + " of " + device() + " is a choice: turn one item on";
            return write;
        }
        outward_ = chosen->name == kOutward;
        write.kept = true;
        return write;
    }

    void switchBacklash(DeviceWrite &write) const
    {
        const PropertySnapshot *toggle = this->deviceProperty("FOCUS_BACKLASH_TOGGLE");
        const ItemSnapshot *enabled = toggle ? toggle->item("INDI_ENABLED") : nullptr;
        if (!enabled || !toggle->item("INDI_DISABLED"))
            return; // a driver without the switch takes the value as it is
        double value = 0;
        for (const BusView::Request::Item &item : write.request.items)
            if (item.name == "FOCUS_BACKLASH_VALUE")
                value = item.number;
        const auto switched = [&](const char *item) {
            return BusView::Request{device(), "FOCUS_BACKLASH_TOGGLE", VELNOR_TYPE_SWITCH, {switchOn(item)}};
        };
        // Switched with every value, whatever the switch last read: a write may overtake the news of
        // the one before it.
        if (value > 0) {
            write.before.push_back(switched("INDI_ENABLED"));
        } else {
            // The value first, while the driver still takes it, then the switch off.
            write.before.push_back(std::move(write.request));
            write.request = switched("INDI_DISABLED");
        }
    }

    mutable double steps_ = 0;     // the steps last moved through this translator
    mutable bool outward_ = false; // the direction chosen here, for a driver without "FOCUS_MOTION"
};

// Reads one INDI device through a translator of its role: each record of the role, as ours, kept
// by our name for the reads; our writes translated, a refusal when the driver cannot take one.
class IndiReader final : public RoleReader
{
public:
    IndiReader(BusView &bus, const std::string &name, std::shared_ptr<IndiTranslator> translator)
        : bus_(bus)
        , name_(name)
        , translator_(std::move(translator))
    {
        // What is known already, read without telling (the role's callbacks are not set yet).
        if (const DeviceSnapshot *device = bus_.device(name_))
            for (const auto &[property, snapshot] : device->properties) {
                std::string none;
                keep(snapshot, none);
            }
    }

    // Our record as last translated, nullptr when the device has none now.
    const PropertySnapshot *property(const std::string &name) const override
    {
        const auto found = ours_.find(name);
        return found == ours_.end() || translator_->indiName(name).empty() ? nullptr : &found->second;
    }
    const PropertySnapshot *take(const PropertySnapshot &record, std::string &message) override
    {
        return keep(record, message);
    }
    std::string forget(const PropertySnapshot &record) override
    {
        std::string ours = translator_->ourName(record.name);
        if (!ours.empty())
            ours_.erase(ours);
        return ours;
    }
    std::string send(BusView::Request request) override
    {
        const PropertyTranslator::DeviceWrite write = translator_->write(request);
        if (!write.refusal.empty() || write.kept)
            return write.refusal; // a kept choice has nothing to send
        for (const BusView::Request &first : write.before)
            bus_.write(first);
        BusView::Request translated = write.request;
        translated.stillWanted = std::move(request.stillWanted);
        bus_.write(std::move(translated));
        return {};
    }
    bool connected() const override
    {
        const DeviceSnapshot *device = bus_.device(name_);
        return device && indiConnected(*device);
    }
    bool definesAbilities() const override { return true; }
    bool offers(const std::string &ours) const override { return !translator_->indiName(ours).empty(); }

private:
    // Translates and keeps a record of the role; `message` becomes the driver's reason to tell.
    const PropertySnapshot *keep(const PropertySnapshot &record, std::string &message)
    {
        const std::string ours = translator_->ourName(record.name);
        if (ours.empty()) {
            if (!message.empty())
                lastMessage_ = driverReason(message);
            return nullptr;
        }
        PropertySnapshot &kept = ours_[ours] = translator_->toOurs(record);
        // An ALERT gives the driver's reason: the update's message, else the device's last.
        std::string reason = driverReason(message);
        if (!reason.empty())
            lastMessage_ = reason;
        else if (kept.state == VELNOR_STATE_ALERT)
            reason = lastMessage_;
        message = std::move(reason);
        return &kept;
    }

    BusView &bus_;
    std::string name_;
    std::shared_ptr<IndiTranslator> translator_;
    std::map<std::string, PropertySnapshot> ours_;
    std::string lastMessage_; // the device's last word, without INDI's level
};

} // namespace

std::shared_ptr<IndiTranslator> makeIndiTranslator(const BusView &bus, const std::string &name, indi::RoleSet roles)
{
    if (roles & roleBit(Role::Focuser))
        return std::make_shared<IndiFocuserTranslator>(bus, name, roles);
    return std::make_shared<IndiTranslator>(bus, name, roles);
}

std::shared_ptr<IndiTranslator> makeIndiTranslator(const std::string &name, indi::RoleSet roles,
                                                   IndiTranslator::Lookup lookup)
{
    if (roles & roleBit(Role::Focuser))
        return std::make_shared<IndiFocuserTranslator>(name, roles, std::move(lookup));
    return std::make_shared<IndiTranslator>(name, roles, std::move(lookup));
}

std::unique_ptr<RoleReader> makeIndiReader(BusView &bus, const std::string &name,
                                           std::shared_ptr<IndiTranslator> translator)
{
    return std::make_unique<IndiReader>(bus, name, std::move(translator));
}

std::unique_ptr<WheelDevice> makeIndiWheel(BusView &bus, const std::string &name)
{
    return makeRoleWheel(bus, name, makeIndiReader(bus, name, makeIndiTranslator(bus, name, roleBit(Role::Wheel))));
}

std::unique_ptr<FocuserDevice> makeIndiFocuser(BusView &bus, const std::string &name)
{
    return makeRoleFocuser(bus, name, makeIndiReader(bus, name, makeIndiTranslator(bus, name, roleBit(Role::Focuser))));
}

std::unique_ptr<GuidePortDevice> makeIndiGuidePort(BusView &bus, const std::string &name)
{
    return makeRoleGuidePort(bus, name,
                             makeIndiReader(bus, name, makeIndiTranslator(bus, name, roleBit(Role::GuidePort))));
}

} // namespace velnor::agents

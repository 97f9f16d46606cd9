/*
 * Turns a slot request into a chain of timed steps and names the filter in the light path from the
 * slot the wheel is at. A valid request only sets target_ and starts the timer; step() then moves
 * current_ one slot, publishes it and starts the timer again until both agree. Since current_
 * moves during the turn, currentFilter() names the slot being passed, not the one asked for.
 */
#include "modules/drivers/ccd_simulator/FilterWheel.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace velnor::devices {

namespace {

std::string slotName(int slot)
{
    return "SLOT_NAME_" + std::to_string(slot);
}

std::string lower(std::string text)
{
    // Without the unsigned char cast, a byte of a non-ASCII filter name could be negative, for
    // which std::tolower is undefined.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

FilterWheel::FilterWheel(std::mutex &lock, Scheduler &scheduler)
    : Device(lock, scheduler, "Wheel Simulator", kFilterInterface)
    , scheduler_(scheduler)
{
    const std::string device = name();
    slot_ = Property::numbers(device, "WHEEL_SLOT", "Main", "Slot", VELNOR_PERM_RW,
                              {{"SLOT", "Slot", "%.0f", 1, kSlots, 1, 1}});
    slot_.setState(VELNOR_STATE_OK);
    addProperty(slot_);
    const char *defaults[kSlots] = {"L", "R", "G", "B", "Ha", "OIII", "SII"};
    std::vector<TextItem> items;
    for (int slot = 1; slot <= kSlots; ++slot)
        items.push_back({slotName(slot), "Slot " + std::to_string(slot), defaults[slot - 1]});
    names_ = Property::texts(device, "WHEEL_SLOT_NAME", "Main", "Filter names", VELNOR_PERM_RW, items);
    names_.setState(VELNOR_STATE_OK);
    addProperty(names_);
    addFaults();
}

std::string FilterWheel::currentFilter() const
{
    return names_.text(slotName(current_).c_str());
}

// Light passed by a filter relative to a clear luminance filter, by its usual names.
double FilterWheel::transmission(const std::string &filter)
{
    const std::string name = lower(filter);
    if (name == "r" || name == "red")
        return 0.30;
    if (name == "g" || name == "green")
        return 0.33;
    if (name == "b" || name == "blue")
        return 0.28;
    if (name == "ha" || name == "h-alpha" || name == "halpha")
        return 0.035;
    if (name == "oiii" || name == "o3")
        return 0.03;
    if (name == "sii" || name == "s2")
        return 0.025;
    if (name == "dark" || name == "blank")
        return 0.0;
    // Names not matched above, "L" among them, count as clear. The lookup goes by the editable
    // name, so renaming a slot changes its light.
    return 1.0;
}

void FilterWheel::onDisconnect()
{
    // The pending step must go first, or the wheel would turn on after the disconnect. It stays at
    // the slot it had reached.
    timer_.cancel();
    target_ = current_;
    slot_.setValue("SLOT", current_);
    slot_.setState(VELNOR_STATE_OK);
}

void FilterWheel::onChange(Property &property, const velnor_property &request)
{
    if (&property == &names_) {
        // All names are checked before the first is stored, so a refused request changes nothing.
        for (int i = 0; i < request.count; ++i) {
            if (!names_.item(request.items[i].name)) {
                refuse(names_, std::string("Unknown slot ") + request.items[i].name);
                return;
            }
        }
        for (int i = 0; i < request.count; ++i)
            names_.setText(request.items[i].name,
                           velnor_get_text_item_value(const_cast<velnor_item *>(&request.items[i])));
        names_.setState(VELNOR_STATE_OK);
        update(names_);
        return;
    }
    double value = 0;
    // The range applies to the rounded value: 0.5 becomes slot 1, while 7.5 becomes 8 and is
    // refused. NaN fails both comparisons, so the negated test refuses it too.
    if (!requestedNumber(request, "SLOT", value) || !(std::round(value) >= 1 && std::round(value) <= kSlots)) {
        refuse(slot_, "The slot must lie between 1 and " + std::to_string(kSlots));
        return;
    }
    target_ = static_cast<int>(std::round(value));
    slot_.setTarget("SLOT", target_);
    slot_.setState(VELNOR_STATE_BUSY);
    update(slot_);
    // A request for the present slot also goes through step(), without delay, which ends the busy
    // state.
    timer_.start(target_ == current_ ? 0.0 : kSecondsPerSlot, [this] { step(); });
}

void FilterWheel::step()
{
    if (current_ != target_) {
        // Slots to go when counting upwards, wrapping from 7 to 1. From 6 to 2 that is 3, against
        // 4 downwards, so the wheel goes 7, 1, 2. From 2 to 6 it is 4 against 3, so it goes 1, 7,
        // 6.
        const int forward = (target_ - current_ + kSlots) % kSlots;
        current_ = forward <= kSlots - forward ? current_ % kSlots + 1 : (current_ + kSlots - 2) % kSlots + 1;
    }
    slot_.setValueOnly("SLOT", current_);
    if (current_ == target_) {
        slot_.setState(VELNOR_STATE_OK);
        update(slot_);
        return;
    }
    update(slot_);
    timer_.start(kSecondsPerSlot, [this] { step(); });
}

} // namespace velnor::devices

#include "modules/agents/auxiliary/AuxiliaryAgent.h"

#include "contract/AuxiliaryNames.h"

namespace velnor::agents::auxiliary {

AuxiliaryAgent::AuxiliaryAgent()
    : AgentBase({.deviceName = deviceName, .version = version, .dataName = "auxiliary"})
{}

AuxiliaryAgent::~AuxiliaryAgent()
{
    shutdown();
}

std::string AuxiliaryAgent::listName(int slot)
{
    return contract::kAuxListPrefix + std::to_string(slot) + contract::kAuxListSuffix;
}

std::string AuxiliaryAgent::mirrorPrefix(int slot)
{
    return "AUX_" + std::to_string(slot) + "_";
}

void AuxiliaryAgent::defineProperties()
{
    strand_.assertCurrent("AuxiliaryAgent::defineProperties");
    for (int n = 1; n <= kSlots; ++n) {
        Slot &slot = slots_[n - 1];
        const std::string label = "Auxiliary " + std::to_string(n);
        slot.role = std::make_unique<DeviceRole>(
                strand_, *bus_, device_,
                RoleSpec{listName(n), label, "Main", "No device", KindAuxiliary, {.dropOnDisconnect = true}});
        slot.mirror = std::make_unique<Mirror>(*bus_, device_, MirrorOptions{{}, mirrorPrefix(n), {}, {}, {}});
        slot.role->onSelected = [this, n](const std::string &device) {
            chosen(n, device);
        };
        slot.role->onLost = [this](const std::string &device) {
            warn("the device " + device + " is gone");
        };
        slot.role->keepChoiceIn(*config_, QString("slot%1").arg(n), [this] { saveConfig(); });
        // One device in one slot: a device chosen here leaves the slot that held it.
        auto keep = slot.role->onChoiceChanged;
        slot.role->onChoiceChanged = [this, n, keep](const std::string &device) {
            if (keep)
                keep(device);
            choiceChanged(n, device);
        };
    }
    // A settings file edited by hand may name one device in two slots: the lower slot keeps it.
    for (int n = 2; n <= kSlots; ++n) {
        DeviceRole &role = *slots_[n - 1].role;
        for (int lower = 1; lower < n && !role.remembered().empty(); ++lower)
            if (slots_[lower - 1].role->remembered() == role.remembered())
                role.remember({});
    }
}

void AuxiliaryAgent::tearDown()
{
    // Mirrors first (their destructors delete them at the clients), then the lists; the devices
    // are not disconnected, other clients may still use them.
    for (Slot &slot : slots_)
        slot.mirror.reset();
    for (Slot &slot : slots_)
        slot.role.reset();
    for (int n = 1; n <= kSlots; ++n)
        if (device_.find(listName(n)))
            device_.remove(listName(n));
}

void AuxiliaryAgent::choiceChanged(int slot, const std::string &device)
{
    strand_.assertCurrent("AuxiliaryAgent::choiceChanged");
    if (device.empty())
        return;
    for (int n = 1; n <= kSlots; ++n) {
        DeviceRole &other = *slots_[n - 1].role;
        if (n != slot && (other.remembered() == device || other.selected() == device))
            other.clearChoice();
    }
}

void AuxiliaryAgent::chosen(int slot, const std::string &device)
{
    strand_.assertCurrent("AuxiliaryAgent::chosen");
    Mirror &mirror = *slots_[slot - 1].mirror;
    if (device == mirror.device())
        return;
    // The slot reaches its device only through the device's AuxDevice, which says what is offered
    // and in which words; a device of no dialect known here stays chosen but shows nothing.
    std::shared_ptr<AuxDevice> aux;
    if (!device.empty()) {
        const DeviceSnapshot *known = bus_->device(device);
        // The device's other properties as the bus knows them when a record is translated.
        auto lookup = [bus = bus_.get(), device](const std::string &property) -> const PropertySnapshot * {
            const DeviceSnapshot *now = bus->device(device);
            return now ? now->property(property) : nullptr;
        };
        aux = known ? makeAuxDevice(*known, lookup) : nullptr;
        if (!aux) {
            warn("the device " + device + " names its properties in a way this agent cannot read");
            mirror.setDevice({});
            return;
        }
    }
    mirror.setTranslator(aux);
    mirror.setGroup(device.empty() ? std::string() : "Slot " + std::to_string(slot) + ": " + device);
    mirror.setDevice(device);
}

} // namespace velnor::agents::auxiliary

#pragma once

// The auxiliary agent: its device "Auxiliary Agent" on the bus, four slots each holding one
// auxiliary device (power box, dew heater, light box, USB hub, GPIO board, weather station), and
// the mirrors of what each chosen device offers through its AuxDevice (a device of ours: its
// "AUX_*" properties) under "AUX_<slot>_<name>".
//
// A slot's list is a DeviceRole: choosing a device connects it and mirrors it; a device chosen in
// one slot leaves any other slot that held it, so that one device sits in one slot only. The
// choices are kept in the agent's settings file and a remembered device is chosen again when it
// appears. State lives on the agent's strand (see modules/agents/common/README.md).

#include "modules/agents/common/AgentBase.h"
#include "modules/agents/common/Mirror.h"
#include "modules/agents/roles/AuxDevice.h"
#include "modules/agents/roles/DeviceRole.h"

#include <array>
#include <memory>
#include <string>

namespace velnor::agents::auxiliary {

// attach() and shutdown() (AgentBase): shutdown deletes the mirrors and lists and leaves the bus;
// the chosen devices stay connected.
class AuxiliaryAgent final : public AgentBase
{
public:
    static constexpr const char *deviceName = "Auxiliary Agent";
    static constexpr const char *version = "2.0";
    static constexpr int kSlots = 4;

    AuxiliaryAgent();
    ~AuxiliaryAgent() override; // shutdown()

    // "FILTER_AUX_<slot>_LIST", slots from 1.
    static std::string listName(int slot);
    // The prefix of slot's mirrors, "AUX_<slot>_".
    static std::string mirrorPrefix(int slot);

private:
    struct Slot
    {
        std::unique_ptr<DeviceRole> role;
        std::unique_ptr<Mirror> mirror;
    };

    // AgentBase: the slots' lists and mirrors (a hand-edited file naming one device in two slots
    // leaves it to the lower slot); at the end the mirrors go first, then the lists.
    void defineProperties() override;
    void tearDown() override;

    void chosen(int slot, const std::string &device);
    void choiceChanged(int slot, const std::string &device);

    std::array<Slot, kSlots> slots_;
};

} // namespace velnor::agents::auxiliary

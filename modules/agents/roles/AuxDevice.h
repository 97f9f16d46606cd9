#pragma once

// The one way the auxiliary agent reaches the device in one of its slots (power box, dew heater,
// light box, USB hub, GPIO board, weather station): which of the device's properties the slot
// offers and under which base name ("AUX_LIGHT_SWITCH"; the agent adds "AUX_<n>_"), the device's
// records in our names, items, labels, values and states, and a client's write to a base name
// as the device's property and items. The slot's `Mirror` does the re-publishing with it.
//
// makeAuxDevice picks the implementation by the device's dialect. A device of ours (one that
// defines "INFO") already speaks the base names: `NativeAuxDevice` offers every property whose
// name begins with "AUX_" and passes it through unchanged. A device naming things otherwise gets
// an implementation of its own behind the same interface, a table of names and items: an INDI
// driver (one that defines "DRIVER_INFO") that is a light box or a weather station gets
// `IndiAuxDevice`, the bus library's INDI tables ("FLAT_LIGHT_CONTROL" as "AUX_LIGHT_SWITCH",
// "FLAT_LIGHT_INTENSITY" as "AUX_LIGHT_INTENSITY", "WEATHER_PARAMETERS" as "AUX_WEATHER" with the
// named parameters first and any other "WEATHER_X" as "X", labels and INDI's states unchanged).
// INDI's weather drivers tell a warning or a danger in "WEATHER_STATUS" (a light per critical
// parameter, the vector in the worst state) and may leave "WEATHER_PARAMETERS" OK, so the readings
// take the worse of the two states: OK safe, BUSY warning, ALERT danger. The driver sends its status
// before the parameters of the same reading.
// An INDI driver that is only AUX has nothing the slot can show.
//
// Threads: the strand's.

#include "modules/agents/common/BusView.h"
#include "modules/agents/common/PropertyTranslator.h"
#include "modules/agents/roles/indi/IndiTranslator.h"

#include <memory>
#include <string>

namespace velnor::agents {

class AuxDevice : public PropertyTranslator
{
public:
    // The device's bus name.
    virtual const std::string &name() const = 0;
};

class NativeAuxDevice final : public AuxDevice
{
public:
    explicit NativeAuxDevice(std::string name)
        : name_(std::move(name))
    {}
    const std::string &name() const override { return name_; }
    std::string ourName(const std::string &deviceProperty) const override;
    PropertySnapshot toOurs(const PropertySnapshot &deviceProperty) const override;
    DeviceWrite toDevice(const PropertySnapshot &deviceProperty, const BusView::Request &ours) const override;

private:
    std::string name_;
};

class IndiAuxDevice final : public AuxDevice
{
public:
    // `lookup` answers what the device defines now ("WEATHER_STATUS"); without one only the record
    // being translated is known.
    explicit IndiAuxDevice(std::string name, IndiTranslator::Lookup lookup = {});
    const std::string &name() const override { return translator_.device(); }
    std::string ourName(const std::string &deviceProperty) const override;
    PropertySnapshot toOurs(const PropertySnapshot &deviceProperty) const override;
    DeviceWrite toDevice(const PropertySnapshot &deviceProperty, const BusView::Request &ours) const override;
    std::string messageOf(const PropertySnapshot &ours, const std::string &message,
                          const std::string &lastMessage) const override;

private:
    IndiTranslator translator_;
};

// The implementation for `device`'s dialect; nullptr when the slot cannot use it (a device of no
// dialect known here). `lookup`: the device's properties now, for an INDI device.
std::shared_ptr<AuxDevice> makeAuxDevice(const DeviceSnapshot &device, IndiTranslator::Lookup lookup = {});

} // namespace velnor::agents

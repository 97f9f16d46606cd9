/*
 * Lets an auxiliary slot work with devices that name their properties differently. makeAuxDevice
 * chooses an adapter by the info property a device defines, or returns null. The slot then uses
 * that adapter in both directions: ourName and toOurs for the device's records, toDevice for
 * clients' writes. The INDI adapter leaves naming to its IndiTranslator and itself adds only the
 * merged weather state.
 */
#include "modules/agents/roles/AuxDevice.h"

namespace velnor::agents {

std::string NativeAuxDevice::ourName(const std::string &deviceProperty) const
{
    // Searching from position 0 matches only at the start, so "X_AUX_1" gives the empty name,
    // which means the slot does not offer the property.
    return deviceProperty.rfind("AUX_", 0) == 0 ? deviceProperty : std::string();
}

PropertySnapshot NativeAuxDevice::toOurs(const PropertySnapshot &deviceProperty) const
{
    return deviceProperty;
}

PropertyTranslator::DeviceWrite NativeAuxDevice::toDevice(const PropertySnapshot &deviceProperty,
                                                          const BusView::Request &ours) const
{
    // Items pass through as they are, since the device already uses these names; only the property
    // name is put back to the device's own.
    DeviceWrite write{ours, {}};
    write.request.property = deviceProperty.name;
    return write;
}

namespace {

// Both auxiliary roles' rows: they never share a name, and a driver may add its bits on connect.
constexpr indi::RoleSet kIndiAuxRoles = indi::roleBit(indi::Role::LightBox) | indi::roleBit(indi::Role::Weather);

constexpr const char *kWeather = "AUX_WEATHER";
constexpr const char *kIndiWeatherStatus = "WEATHER_STATUS";

// How bad a state is for the weather: IDLE unknown, OK safe, BUSY warning, ALERT danger.
int severity(velnor_property_state state)
{
    switch (state) {
    case VELNOR_STATE_OK: return 1;
    case VELNOR_STATE_BUSY: return 2;
    case VELNOR_STATE_ALERT: return 3;
    default: return 0;
    }
}

} // namespace

IndiAuxDevice::IndiAuxDevice(std::string name, IndiTranslator::Lookup lookup)
    : translator_(std::move(name), kIndiAuxRoles, std::move(lookup))
{}

std::string IndiAuxDevice::ourName(const std::string &deviceProperty) const
{
    return translator_.ourName(deviceProperty);
}

PropertySnapshot IndiAuxDevice::toOurs(const PropertySnapshot &deviceProperty) const
{
    PropertySnapshot ours = translator_.toOurs(deviceProperty);
    // Only a strictly worse status replaces the state: readings OK (1) with status ALERT (3)
    // become ALERT, while readings BUSY (2) with status OK (1) stay BUSY. Without a known status
    // the readings keep their own state.
    if (ours.name == kWeather)
        if (const PropertySnapshot *status = translator_.deviceProperty(kIndiWeatherStatus);
            status && severity(status->state) > severity(ours.state))
            ours.state = status->state;
    return ours;
}

PropertyTranslator::DeviceWrite IndiAuxDevice::toDevice(const PropertySnapshot &deviceProperty,
                                                        const BusView::Request &ours) const
{
    return translator_.toDevice(deviceProperty, ours);
}

std::string IndiAuxDevice::messageOf(const PropertySnapshot &ours, const std::string &message,
                                     const std::string &lastMessage) const
{
    return translator_.messageOf(ours, message, lastMessage);
}

std::shared_ptr<AuxDevice> makeAuxDevice(const DeviceSnapshot &device, IndiTranslator::Lookup lookup)
{
    // Tested first, so a device defining both info properties is taken as native.
    if (device.properties.count(std::string(indi::ourInfoProperty)))
        return std::make_shared<NativeAuxDevice>(device.name);
    const PropertySnapshot *info = device.property(std::string(indi::indiInfoProperty));
    if (!info)
        return nullptr;
    const ItemSnapshot *bits = info->item(std::string(indi::indiInterfaceItem));
    // An empty item name asks for the property alone.
    const indi::Presence present = [&device](std::string_view property, std::string_view item) {
        const PropertySnapshot *p = device.property(std::string(property));
        return p && (item.empty() || p->item(std::string(item)));
    };
    // Without the interface item, rolesOf gets nullopt and has only the presence test to go by.
    const indi::RoleSet roles = indi::rolesOf(bits ? indi::parseInterface(bits->text) : std::nullopt, present);
    if (!(roles & kIndiAuxRoles))
        return nullptr; // AUX alone: nothing to map
    return std::make_shared<IndiAuxDevice>(device.name, std::move(lookup));
}

} // namespace velnor::agents

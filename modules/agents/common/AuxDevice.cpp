/*
 * Adapts an auxiliary device whose properties already carry the agents' own names: snapshots pass
 * through unchanged, and a write is only redirected to the device's property name.
 */
#include "modules/agents/common/AuxDevice.h"

namespace velnor::agents {

std::string NativeAuxDevice::ourName(const std::string &deviceProperty) const
{
    // An empty string means no match: "AUX_LIGHT" comes back as it is, "CONNECTION" comes back
    // empty.
    return deviceProperty.rfind("AUX_", 0) == 0 ? deviceProperty : std::string();
}

PropertySnapshot NativeAuxDevice::toOurs(const PropertySnapshot &deviceProperty) const
{
    return deviceProperty;
}

PropertyTranslator::DeviceWrite NativeAuxDevice::toDevice(const PropertySnapshot &deviceProperty,
                                                          const BusView::Request &ours) const
{
    DeviceWrite write{ours, {}};
    write.request.property = deviceProperty.name;
    return write;
}

std::shared_ptr<AuxDevice> makeAuxDevice(const DeviceSnapshot &device)
{
    if (device.properties.count("INFO"))
        return std::make_shared<NativeAuxDevice>(device.name);
    return nullptr;
}

} // namespace velnor::agents

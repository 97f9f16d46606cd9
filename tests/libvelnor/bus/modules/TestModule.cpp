// Driver modules for the bus tests, built from this one source:
//   velnor_test_module   device "Module Device" and an agent client "Module Agent".
//                        Properties: LOAD (switch OTHER: loads / removes velnor_test_second from
//                        inside the change callback), SEEN (number: definitions its agent saw),
//                        VALUE (number the agent sets on "Test Device" when it sees one: it
//                        writes NUMBERS.A = 42 there).
//   velnor_test_second   device "Second Device" with one text property.
//   velnor_test_leaky    like the second, but leaves its device attached at shutdown.
//   velnor_test_badabi   built for another driver interface version.
#include "velnor.h"

#include <atomic>
#include <cstring>

namespace {

velnor_device gDevice{};

#if defined(TEST_MODULE_MAIN)

velnor_client gAgent{};
velnor_property *gLoad = nullptr;
velnor_property *gSeen = nullptr;
velnor_driver_entry *gSecond = nullptr;
std::atomic<int> gDefinitions{0};

velnor_result agentDefine(velnor_client *self, velnor_device *, velnor_property *property, const char *)
{
    if (!property)
        return VELNOR_OK;
    gSeen->items[0].number.value = ++gDefinitions;
    velnor_update_property(&gDevice, gSeen, nullptr);
    if (std::strcmp(property->device, "Test Device") == 0 && std::strcmp(property->name, "NUMBERS") == 0) {
        const char *item = "A";
        double value = 42;
        velnor_change_number_property(self, property->device, "NUMBERS", 1, &item, &value);
    }
    return VELNOR_OK;
}

velnor_result deviceAttach(velnor_device *device)
{
    gLoad = velnor_init_switch_property(device->name, "LOAD", "Main", "Load", VELNOR_STATE_OK,
                                        VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, 1);
    velnor_init_switch_item(&gLoad->items[0], "OTHER", "Other module", false);
    gSeen = velnor_init_number_property(device->name, "SEEN", "Main", "Seen", VELNOR_STATE_OK,
                                        VELNOR_PERM_RO, 1);
    velnor_init_number_item(&gSeen->items[0], "COUNT", "Count", "%.0f", 0, 1e9, 1, 0);
    velnor_define_property(device, gLoad, nullptr);
    velnor_define_property(device, gSeen, nullptr);
    return VELNOR_OK;
}

velnor_result deviceEnumerate(velnor_device *device, velnor_client *, velnor_property *asked)
{
    for (velnor_property *p : {gLoad, gSeen})
        if (velnor_property_match(p, asked))
            velnor_define_property(device, p, nullptr);
    return VELNOR_OK;
}

velnor_result deviceChange(velnor_device *device, velnor_client *, velnor_property *request)
{
    if (!velnor_property_match(gLoad, request))
        return VELNOR_OK;
    velnor_property_copy_values(gLoad, request, false);
    // Loading and removing from inside a device callback: the library must allow it.
    if (gLoad->items[0].sw.value && !gSecond)
        velnor_load_driver("velnor_test_second", true, &gSecond);
    else if (!gLoad->items[0].sw.value && gSecond && velnor_remove_driver(gSecond) == VELNOR_OK)
        gSecond = nullptr;
    velnor_update_property(device, gLoad, nullptr);
    return VELNOR_OK;
}

velnor_result deviceDetach(velnor_device *)
{
    velnor_release_property(gLoad);
    velnor_release_property(gSeen);
    gLoad = gSeen = nullptr;
    return VELNOR_OK;
}

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    if (action == VELNOR_DRIVER_INIT) {
        std::strcpy(gDevice.name, "Module Device");
        gDevice.version = VELNOR_VERSION_2_0;
        gDevice.attach = deviceAttach;
        gDevice.enumerate_properties = deviceEnumerate;
        gDevice.change_property = deviceChange;
        gDevice.detach = deviceDetach;
        velnor_result result = velnor_attach_device(&gDevice);
        if (result != VELNOR_OK)
            return result;
        std::strcpy(gAgent.name, "Module Agent");
        gAgent.version = VELNOR_VERSION_2_0;
        gAgent.define_property = agentDefine;
        return velnor_attach_client(&gAgent);
    }
    velnor_detach_client(&gAgent);
    velnor_detach_device(&gDevice);
    if (gSecond)
        velnor_remove_driver(gSecond);
    gSecond = nullptr;
    gDefinitions = 0;
    return VELNOR_OK;
}

#else // the small modules

velnor_property *gInfo = nullptr;

velnor_result smallAttach(velnor_device *device)
{
    gInfo = velnor_init_text_property(device->name, "INFO", "Main", "Info", VELNOR_STATE_OK, VELNOR_PERM_RO, 1);
    velnor_init_text_item(&gInfo->items[0], "TEXT", "Text", "hello");
    return velnor_define_property(device, gInfo, nullptr);
}

velnor_result smallEnumerate(velnor_device *device, velnor_client *, velnor_property *asked)
{
    if (velnor_property_match(gInfo, asked))
        velnor_define_property(device, gInfo, nullptr);
    return VELNOR_OK;
}

velnor_result smallDetach(velnor_device *)
{
    velnor_release_property(gInfo);
    gInfo = nullptr;
    return VELNOR_OK;
}

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    if (action == VELNOR_DRIVER_INIT) {
        std::strcpy(gDevice.name, TEST_MODULE_DEVICE);
        gDevice.attach = smallAttach;
        gDevice.enumerate_properties = smallEnumerate;
        gDevice.detach = smallDetach;
        return velnor_attach_device(&gDevice);
    }
#if !defined(TEST_MODULE_LEAKY)
    velnor_detach_device(&gDevice);
#endif
    return VELNOR_OK;
}

#endif

} // namespace

#if defined(TEST_MODULE_BAD_ABI)
extern "C" VELNOR_EXPORT const int velnor_driver_abi_version = VELNOR_DRIVER_ABI_VERSION + 98;
extern "C" VELNOR_EXPORT velnor_result velnor_driver_main(velnor_driver_action action, velnor_driver_entry *self)
{
    return moduleMain(action, self);
}
#else
VELNOR_DRIVER_MODULE(moduleMain)
#endif

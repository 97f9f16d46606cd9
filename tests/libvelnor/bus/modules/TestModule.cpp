// Driver modules for the bus tests, built from this one source:
//   velnor_test_module   device "Module Device" and an agent client "Module Agent".
//                        Properties: LOAD (switch OTHER: loads / removes velnor_test_second from
//                        inside the change callback), SEEN (number COUNT: definitions its agent
//                        saw), DEVICES (text NAMES: the device names its agent saw, one per line,
//                        in the order first seen), EXPOSE (number SIZE: sends a FRAME of that
//                        many bytes, byte i = (i * 7 + SIZE) & 255), FOCUS (number POSITION: a
//                        change sets the target and leaves the value, state Busy), FRAME (BLOB
//                        DATA).
//                        The agent, when it sees "Test Device".NUMBERS, sets A = 42 there.
//                        VELNOR_TEST_DEVICE_TOKEN (hex) gives the device an access token,
//                        VELNOR_TEST_DEVICE_NAME another name; VELNOR_TEST_SHUTDOWN_FILE names a
//                        file to which its shutdown appends "shutdown <device name>".
//   velnor_test_second   device "Second Device" with one text property.
//   velnor_test_leaky    like the second, but leaves its device attached at shutdown.
//   velnor_test_badabi   built for another driver interface version.
#include "velnor.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

velnor_device gDevice{};

#if defined(TEST_MODULE_MAIN)

velnor_client gAgent{};
velnor_property *gLoad = nullptr;
velnor_property *gSeen = nullptr;
velnor_property *gDevices = nullptr;
std::mutex gDevicesMutex; // its text is written by the agent and read by enumerations
std::string gDeviceNames;
velnor_property *gExpose = nullptr;
velnor_property *gFocus = nullptr;
velnor_property *gFrame = nullptr;
velnor_driver_entry *gSecond = nullptr;
std::atomic<int> gDefinitions{0};

velnor_result agentDefine(velnor_client *self, velnor_device *, velnor_property *property, const char *)
{
    if (!property)
        return VELNOR_OK;
    gSeen->items[0].number.value = ++gDefinitions;
    velnor_update_property(&gDevice, gSeen, nullptr);
    {
        std::lock_guard lock(gDevicesMutex);
        const std::string line = std::string(property->device) + "\n";
        if (("\n" + gDeviceNames).find("\n" + line) == std::string::npos) {
            gDeviceNames += line;
            velnor_set_text_item_value(&gDevices->items[0], gDeviceNames.c_str());
            velnor_update_property(&gDevice, gDevices, nullptr);
        }
    }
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
    gDevices = velnor_init_text_property(device->name, "DEVICES", "Main", "Devices seen",
                                         VELNOR_STATE_OK, VELNOR_PERM_RO, 1);
    velnor_init_text_item(&gDevices->items[0], "NAMES", "Names", "");
    gExpose = velnor_init_number_property(device->name, "EXPOSE", "Camera", "Expose", VELNOR_STATE_IDLE,
                                          VELNOR_PERM_RW, 1);
    velnor_init_number_item(&gExpose->items[0], "SIZE", "Bytes", "%.0f", 0, 1e9, 1, 0);
    gFocus = velnor_init_number_property(device->name, "FOCUS", "Focuser", "Focus", VELNOR_STATE_IDLE,
                                         VELNOR_PERM_RW, 1);
    velnor_init_number_item(&gFocus->items[0], "POSITION", "Position", "%.0f", 0, 100000, 1, 500);
    gFrame = velnor_init_blob_property(device->name, "FRAME", "Camera", "Frame", VELNOR_STATE_IDLE,
                                       VELNOR_PERM_RO, 1);
    velnor_init_blob_item(&gFrame->items[0], "DATA", "Data", ".fits");
    for (velnor_property *p : {gLoad, gSeen, gDevices, gExpose, gFocus, gFrame})
        velnor_define_property(device, p, nullptr);
    return VELNOR_OK;
}

velnor_result deviceEnumerate(velnor_device *device, velnor_client *, velnor_property *asked)
{
    std::lock_guard lock(gDevicesMutex);
    for (velnor_property *p : {gLoad, gSeen, gDevices, gExpose, gFocus, gFrame})
        if (velnor_property_match(p, asked))
            velnor_define_property(device, p, nullptr);
    return VELNOR_OK;
}

velnor_result expose(velnor_device *device, velnor_property *request)
{
    velnor_property_copy_values(gExpose, request, false);
    size_t size = size_t(gExpose->items[0].number.value);
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + size);
    velnor_set_blob_item_value(&gFrame->items[0], bytes.data(), long(size), ".fits");
    gFrame->state = VELNOR_STATE_OK;
    velnor_update_property(device, gFrame, nullptr);
    velnor_set_blob_item_value(&gFrame->items[0], nullptr, 0, nullptr);
    gExpose->state = VELNOR_STATE_OK;
    return velnor_update_property(device, gExpose, nullptr);
}

velnor_result deviceChange(velnor_device *device, velnor_client *, velnor_property *request)
{
    if (velnor_property_match(gExpose, request))
        return expose(device, request);
    if (velnor_property_match(gFocus, request) && request->count == 1) {
        gFocus->items[0].number.target = request->items[0].number.value; // on its way there
        gFocus->state = VELNOR_STATE_BUSY;
        return velnor_update_property(device, gFocus, nullptr);
    }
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
    for (velnor_property *p : {gLoad, gSeen, gDevices, gExpose, gFocus, gFrame})
        velnor_release_property(p);
    gLoad = gSeen = gDevices = gExpose = gFocus = gFrame = nullptr;
    gDeviceNames.clear();
    return VELNOR_OK;
}

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    if (action == VELNOR_DRIVER_INIT) {
        const char *name = std::getenv("VELNOR_TEST_DEVICE_NAME");
        std::snprintf(gDevice.name, sizeof gDevice.name, "%s",
                      name && *name ? name : "Module Device");
        gDevice.version = VELNOR_VERSION_2_0;
        gDevice.attach = deviceAttach;
        gDevice.enumerate_properties = deviceEnumerate;
        gDevice.change_property = deviceChange;
        gDevice.detach = deviceDetach;
        const char *token = std::getenv("VELNOR_TEST_DEVICE_TOKEN");
        gDevice.access_token = token ? std::strtoull(token, nullptr, 16) : 0;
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
    if (const char *path = std::getenv("VELNOR_TEST_SHUTDOWN_FILE")) {
        if (FILE *file = std::fopen(path, "a")) {
            std::fprintf(file, "shutdown %s\n", gDevice.name);
            std::fclose(file);
        }
    }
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

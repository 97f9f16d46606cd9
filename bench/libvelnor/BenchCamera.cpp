// velnor_bench_camera: the benchmark camera as a driver module. Device "Bench Camera":
//   EXPOSE.SIZE  (number) sends FRAME.DATA, a frame of SIZE bytes, then EXPOSE with state Ok
//   ECHO.VALUE   (number) answers at once with ECHO.VALUE set to what was asked
// velnor-bench-driver is the same camera as an INDI driver executable.
#include "velnor.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

// Filled in by cameraMain and kept for the life of the module, so that SHUTDOWN detaches the same
// record that was attached.
velnor_device gDevice{};
// Created in attachCamera, used by the other callbacks and released in detachCamera.
velnor_property *gExpose, *gFrame, *gEcho;
std::vector<unsigned char> gBytes;

velnor_result attachCamera(velnor_device *device)
{
    gExpose =
            velnor_init_number_property(device->name, "EXPOSE", "Main", "Expose", VELNOR_STATE_IDLE, VELNOR_PERM_RW, 1);
    velnor_init_number_item(&gExpose->items[0], "SIZE", "Bytes", "%.0f", 0, 1e10, 1, 0);
    gFrame = velnor_init_blob_property(device->name, "FRAME", "Main", "Frame", VELNOR_STATE_IDLE, VELNOR_PERM_RO, 1);
    velnor_init_blob_item(&gFrame->items[0], "DATA", "Data", ".fits");
    gEcho = velnor_init_number_property(device->name, "ECHO", "Main", "Echo", VELNOR_STATE_IDLE, VELNOR_PERM_RW, 1);
    velnor_init_number_item(&gEcho->items[0], "VALUE", "Value", "%.0f", 0, 1e12, 1, 0);
    for (velnor_property *p : {gExpose, gFrame, gEcho})
        velnor_define_property(device, p, nullptr);
    return VELNOR_OK;
}

// Defines again those of the three properties that match what the client asked for.
velnor_result enumerateCamera(velnor_device *device, velnor_client *, velnor_property *asked)
{
    for (velnor_property *p : {gExpose, gFrame, gEcho})
        if (velnor_property_match(p, asked))
            velnor_define_property(device, p, nullptr);
    return VELNOR_OK;
}

// Requests that are not a single number, or match neither ECHO nor EXPOSE, are ignored and still
// answered with VELNOR_OK.
velnor_result changeCamera(velnor_device *device, velnor_client *, velnor_property *request)
{
    if (request->count != 1 || request->type != VELNOR_TYPE_NUMBER)
        return VELNOR_OK;
    double value = request->items[0].number.value;
    if (velnor_property_match(gEcho, request)) {
        gEcho->items[0].number.value = value;
        gEcho->state = VELNOR_STATE_OK;
        return velnor_update_property(device, gEcho, nullptr);
    }
    if (!velnor_property_match(gExpose, request))
        return VELNOR_OK;
    size_t size = size_t(value);
    // Asking for 50331648 bytes twice fills the buffer the first time only; alternating between
    // two sizes fills it at each request.
    if (gBytes.size() != size) { // made once per size: the benchmark measures the transfer
        gBytes.resize(size);
        // Seeded with the size, so a given size gives the same bytes in every run.
        std::mt19937_64 random(size);
        for (auto &b : gBytes)
            b = static_cast<unsigned char>(random());
    }
    velnor_set_blob_item_value(&gFrame->items[0], gBytes.data(), long(size), ".fits");
    gFrame->state = VELNOR_STATE_OK;
    velnor_update_property(device, gFrame, nullptr);
    // EXPOSE goes out after FRAME: the INDI reader of bench_frames stops at the last EXPOSE answer
    // and would miss the final frame if the order were reversed.
    gExpose->items[0].number.value = value;
    gExpose->state = VELNOR_STATE_OK;
    return velnor_update_property(device, gExpose, nullptr);
}

velnor_result detachCamera(velnor_device *)
{
    for (velnor_property *p : {gExpose, gFrame, gEcho})
        velnor_release_property(p);
    return VELNOR_OK;
}

// SHUTDOWN detaches the device; any other action fills in the record and attaches it.
velnor_result cameraMain(velnor_driver_action action, velnor_driver_entry *)
{
    if (action == VELNOR_DRIVER_SHUTDOWN)
        return velnor_detach_device(&gDevice);
    // Must be set before attaching, since attachCamera names its properties' device from
    // device->name.
    std::strcpy(gDevice.name, "Bench Camera");
    gDevice.attach = attachCamera;
    gDevice.enumerate_properties = enumerateCamera;
    gDevice.change_property = changeCamera;
    gDevice.detach = detachCamera;
    return velnor_attach_device(&gDevice);
}

} // namespace

VELNOR_DRIVER_MODULE(cameraMain)

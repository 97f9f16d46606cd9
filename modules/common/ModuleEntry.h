#pragma once

// The entry point of a module, used with velnor.h's VELNOR_DRIVER_MODULE:
//
//     velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
//     {
//         return velnor::devices::runModule<MyDevices>(action);
//     }
//     VELNOR_DRIVER_MODULE(moduleMain)

#include <velnor.h>

#include <memory>
#include <mutex>

namespace velnor::devices {

// The body of a module's entry point. `Devices` is a class whose constructor makes the module's
// devices and their properties, with attach() (attaches them to the bus; anything but VELNOR_OK
// fails the load) and shutdown() (stops their work and detaches them). INIT makes one and
// attaches it; a failed attach is shut down and freed at once. SHUTDOWN shuts it down and frees
// it, so that the module can be unloaded and loaded again.
// A process that exits with the module still loaded shuts the devices down on its way out, while
// the bus library is still there.
template<typename Devices>
velnor_result runModule(velnor_driver_action action)
{
    // The lock lives in the holder, so that a process exiting while another thread is still
    // inside INIT waits for it before the devices are shut down and freed.
    struct Holder
    {
        std::mutex lock;
        std::unique_ptr<Devices> devices;
        ~Holder()
        {
            std::lock_guard guard(lock);
            if (devices)
                devices->shutdown();
            devices.reset();
        }
    };
    static Holder holder;
    std::unique_ptr<Devices> &devices = holder.devices;
    std::lock_guard guard(holder.lock);
    if (action == VELNOR_DRIVER_INIT) {
        if (devices)
            return VELNOR_OK;
        devices = std::make_unique<Devices>();
        const velnor_result result = devices->attach();
        if (result != VELNOR_OK) {
            devices->shutdown();
            devices.reset();
        }
        return result;
    }
    if (devices) {
        devices->shutdown();
        devices.reset();
    }
    return VELNOR_OK;
}

} // namespace velnor::devices

#pragma once

// The entry point of a simulator module, used with velnor.h's VELNOR_DRIVER_MODULE.

#include <velnor.h>

#include <memory>
#include <mutex>

namespace velnor::devices {

// The body of a module's entry point: INIT makes the module's devices (a Rig with attach() and
// shutdown()) and attaches them; SHUTDOWN stops and detaches them and frees everything, so that
// the module can be unloaded and loaded again.
// A process that exits with the module still loaded stops and detaches the devices on its way
// out, while the bus library is still there.
template <typename Rig>
velnor_result runSimulatorModule(velnor_driver_action action)
{
    struct Holder {
        std::unique_ptr<Rig> rig;
        ~Holder()
        {
            if (rig)
                rig->shutdown();
        }
    };
    static std::mutex lock;
    static Holder holder;
    std::unique_ptr<Rig> &rig = holder.rig;
    std::lock_guard guard(lock);
    if (action == VELNOR_DRIVER_INIT) {
        if (rig)
            return VELNOR_OK;
        rig = std::make_unique<Rig>();
        const velnor_result result = rig->attach();
        if (result != VELNOR_OK) {
            rig->shutdown();
            rig.reset();
        }
        return result;
    }
    if (rig) {
        rig->shutdown();
        rig.reset();
    }
    return VELNOR_OK;
}

} // namespace velnor::devices

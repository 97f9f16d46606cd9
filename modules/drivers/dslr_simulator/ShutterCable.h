#pragma once

// The release cable from the digital camera to the auxiliary shutter: a client of the bus that
// watches "Shutter Simulator"'s "CCD_EXPOSURE" and tells the camera what the shutter does (busy:
// open, with the time it has left; anything else: closed; deleted: gone). The shutter lives in
// another module, so the bus is the only way to it.
//
// Threads: the bus calls the client on its own dispatcher thread. The callbacks copy what they
// need and post it to the module's scheduler, whose thread hands it to `report` with the
// module's lock held; so the lock is never taken on the bus's thread, and detaching the client
// (which waits for a callback in progress) never waits on the lock. attach() at the module's
// start, detach() at its shutdown before the scheduler stops, never from a callback.

#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Camera.h"

#include <velnor.h>

#include <functional>
#include <mutex>

namespace velnor::devices {

class ShutterCable
{
public:
    static constexpr const char *kShutterDevice = "Shutter Simulator";

    // Runs on the scheduler's thread, with the lock held.
    using Report = std::function<void(Camera::CableShutter shutter, double secondsLeft)>;

    ShutterCable(Scheduler &scheduler, std::mutex &lock, Report report);
    ~ShutterCable();
    ShutterCable(const ShutterCable &) = delete;
    ShutterCable &operator=(const ShutterCable &) = delete;

    velnor_result attach();
    void detach();

private:
    static velnor_result onDefineOrUpdate(velnor_client *self, velnor_device *, velnor_property *property,
                                          const char *);
    static velnor_result onDelete(velnor_client *self, velnor_device *, velnor_property *property, const char *);
    void post(Camera::CableShutter shutter, double secondsLeft);

    Scheduler &scheduler_;
    std::mutex &lock_;
    Report report_;
    velnor_client client_{};
    bool attached_ = false;
};

} // namespace velnor::devices

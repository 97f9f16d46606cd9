// velnor_dslr_simulator: a digital camera body on a telescope that tracks perfectly, with a
// release cable to the auxiliary shutter that times its bulb exposures armed with 0 s.

#include "modules/common/ModuleEntry.h"
#include "modules/drivers/dslr_simulator/DslrCamera.h"
#include "modules/drivers/dslr_simulator/ShutterCable.h"
#include "modules/drivers/simulation/SkyModel.h"
#include "modules/drivers/simulation/WorkerPool.h"

namespace velnor::devices {

namespace {

class DslrRig final : public CameraEnvironment
{
public:
    velnor_result attach()
    {
        const velnor_result result = camera_.attach();
        return result == VELNOR_OK ? cable_.attach() : result;
    }
    // The cable goes first, so that nothing is posted to the scheduler once it stops.
    void shutdown()
    {
        cable_.detach();
        camera_.stop();
        scheduler_.stop();
        camera_.detach();
    }

    Scene scene(double, uint64_t) const override
    {
        Scene scene;
        scene.raDeg = 5.5 * 15.0;
        scene.decDeg = 20.0;
        scene.stars = &stars_;
        return scene;
    }
    double ambientTemperature() const override { return 12.0; }

private:
    std::mutex lock_;
    sim::WorkerPool pool_;
    Scheduler scheduler_;
    const sim::CatalogueStarField stars_; // the catalogue's sky, as the camera rig shows it
    DslrCamera camera_{lock_, *this, scheduler_, pool_};
    ShutterCable cable_{scheduler_, lock_, [this](Camera::CableShutter shutter, double left) {
                            camera_.cableChanged(shutter, left);
                        }};
};

velnor_result dslrSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<DslrRig>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::dslrSimulatorMain)

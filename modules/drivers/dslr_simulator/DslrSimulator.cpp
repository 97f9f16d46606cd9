// velnor_dslr_simulator: a digital camera body on a telescope that tracks perfectly.

#include "DslrCamera.h"
#include "SkyModel.h"
#include "WorkerPool.h"
#include "modules/common/ModuleEntry.h"

namespace velnor::devices {

namespace {

class DslrRig final : public CameraEnvironment
{
public:
    velnor_result attach() { return camera_.attach(); }
    void shutdown()
    {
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
    const sim::SyntheticStarField stars_{sim::kSkySeed};
    DslrCamera camera_{lock_, *this, scheduler_, pool_};
};

velnor_result dslrSimulatorMain(velnor_driver_action action, velnor_driver_entry *)
{
    return runModule<DslrRig>(action);
}

} // namespace

} // namespace velnor::devices

VELNOR_DRIVER_MODULE(velnor::devices::dslrSimulatorMain)

// The module entry of the astrometry.net agent ("Astrometry Agent"): INIT makes the one agent of this
// bus and attaches it; SHUTDOWN stops its solve and frees it, so that the module can be unloaded and
// loaded again.
#include "modules/agents/solver/SolverAgent.h"
#include "modules/common/ModuleEntry.h"

#include <velnor.h>

namespace {

class AstrometryAgent final : public velnor::agents::solver::SolverAgent
{
public:
    AstrometryAgent()
        : SolverAgent(velnor::agents::solver::astrometryAgentConfig())
    {}
};

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    return velnor::devices::runModule<AstrometryAgent>(action);
}

} // namespace

VELNOR_DRIVER_MODULE(moduleMain)

// The module entry of the ASTAP agent ("ASTAP Agent"): ASTAP's property shape, solving with astap_cli
// when a star database folder is configured and with solve-field otherwise. INIT makes the one agent
// of this bus and attaches it; SHUTDOWN stops its solve and frees it.
#include "modules/agents/solver/SolverAgent.h"
#include "modules/common/ModuleEntry.h"

#include <velnor.h>

namespace {

class AstapAgent final : public velnor::agents::solver::SolverAgent
{
public:
    AstapAgent()
        : SolverAgent(velnor::agents::solver::astapAgentConfig())
    {}
};

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    return velnor::devices::runModule<AstapAgent>(action);
}

} // namespace

VELNOR_DRIVER_MODULE(moduleMain)

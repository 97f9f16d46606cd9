// The module entry of the auxiliary agent: INIT makes the one agent of this bus and attaches it (a
// second INIT finds it there and does nothing); SHUTDOWN ends its work and frees it, so that the
// module can be unloaded and loaded again.
#include "modules/agents/auxiliary/AuxiliaryAgent.h"
#include "modules/common/ModuleEntry.h"

#include <velnor.h>

namespace {

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    return velnor::devices::runModule<velnor::agents::auxiliary::AuxiliaryAgent>(action);
}

} // namespace

VELNOR_DRIVER_MODULE(moduleMain)

// The module entry of the scripting agent: INIT makes the one agent of this bus and attaches it (a
// second INIT finds it there and does nothing); SHUTDOWN stops its runs, runs the on-unload scripts
// and frees it, so that the module can be unloaded and loaded again.
#include "modules/agents/scripting/ScriptingAgent.h"
#include "modules/common/ModuleEntry.h"

#include <velnor.h>

namespace {

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    return velnor::devices::runModule<velnor::agents::scripting::ScriptingAgent>(action);
}

} // namespace

VELNOR_DRIVER_MODULE(moduleMain)

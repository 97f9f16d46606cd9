#include "modules/agents/imager/ImagerAgent.h"

namespace velnor::agents::imager {

// Autofocus: the search of Autofocus.h driven through the chosen camera and focuser.

Answer ImagerAgent::startAutofocus()
{
    return Answer::refuse("Autofocus is not available yet");
}

void ImagerAgent::autofocusInRun(std::function<void(bool ok, const std::string &reason)> done)
{
    done(false, "autofocus is not available yet");
}

} // namespace velnor::agents::imager

#include "modules/agents/imager/ImagerAgent.h"

namespace velnor::agents::imager {

// The sequence: the run list of "AGENT_IMAGER_SEQUENCE" and its batch texts.

Answer ImagerAgent::startSequence()
{
    return Answer::refuse("Sequences are not available yet");
}

} // namespace velnor::agents::imager

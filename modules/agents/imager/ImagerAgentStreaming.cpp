#include "modules/agents/imager/ImagerAgent.h"

namespace velnor::agents::imager {

// The streaming batch: "CCD_STREAMING" with the batch's exposure and count.

Answer ImagerAgent::startStreaming()
{
    return Answer::refuse("Streaming batches are not available yet");
}

} // namespace velnor::agents::imager

#include "modules/agents/imager/ImagerAgent.h"

namespace velnor::agents::imager {

// Dithering between frames and synchronised capture at breakpoints.

void ImagerAgent::betweenFrames(std::function<void()> then)
{
    then();
}

void ImagerAgent::heldAtBreakpoint(Breakpoint, int, int64_t)
{
    // Held until a client writes "AGENT_IMAGER_RESUME".
}

} // namespace velnor::agents::imager

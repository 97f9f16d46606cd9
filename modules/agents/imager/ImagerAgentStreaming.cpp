#include "modules/agents/imager/ImagerAgent.h"

namespace velnor::agents::imager {

// The streaming batch: "CCD_STREAMING" with the batch's exposure and count (StreamingRun).

Answer ImagerAgent::startStreaming()
{
    if (!streaming_)
        streaming_ = std::make_unique<StreamingRun>(strand_, static_cast<ProcessHost &>(*this), *runner_);
    if (!streaming_->start(batchValues()))
        return Answer::refuse("A process is running already");
    return Answer::accept();
}

} // namespace velnor::agents::imager

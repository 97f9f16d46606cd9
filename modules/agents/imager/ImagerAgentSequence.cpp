#include "modules/agents/imager/ImagerAgent.h"

#include "contract/ImagerNames.h"

namespace velnor::agents::imager {

// The sequence: the run list of "AGENT_IMAGER_SEQUENCE" and its batch texts, run by the SequenceRunner with the
// devices and related agents chosen here.

Answer ImagerAgent::startSequence()
{
    if (!sequence_) {
        SequenceRunner::Host host;
        host.camera = [this] {
            return camera_.get();
        };
        host.wheel = [this] {
            return wheel_.get();
        };
        host.bus = [this] {
            return bus_.get();
        };
        host.relatedMount = [this] {
            return relatedMount();
        };
        host.autofocus = [this](SequenceRunner::Done done) {
            autofocusInRun(std::move(done));
        };
        host.autofocusProblem = [this] {
            if (focuser_.empty() || !focuserDevice_)
                return std::string("no focuser is chosen");
            if (!focuserDevice_->hasPosition())
                return std::string("the focuser has no absolute position");
            return std::string();
        };
        host.message = [this](const std::string &text) {
            warn(text);
        };
        sequence_ = std::make_unique<SequenceRunner>(strand_, *runner_, std::move(host));
    }
    // The texts as they are now: edits during the run apply to the next one.
    SequenceRunner::Texts texts;
    if (const Property *sequence = device_.find(contract::kImagerSequence)) {
        texts.runList = sequence->text("SEQUENCE");
        for (int i = 1; i <= kSequenceBatches; ++i)
            texts.batches.push_back(sequence->text(("BATCH_" + std::to_string(i)).c_str()));
    }
    const Status started = sequence_->start(texts, batchValues());
    return started.ok() ? Answer::accept() : Answer::refuse(started.error);
}

std::string ImagerAgent::relatedMount() const
{
    return related_.chosen(RelatedAgents::named("Mount Agent"));
}

} // namespace velnor::agents::imager

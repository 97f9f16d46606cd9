#include "modules/agents/imager/ImagerAgent.h"

#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"

#include <QJsonObject>

#include <cstdio>

namespace velnor::agents::imager {

// Dithering between frames and synchronised capture at breakpoints.

void ImagerAgent::makeSyncParts()
{
    if (dither_ || !bus_)
        return;
    dither_ = std::make_unique<DitherClient>(strand_, *bus_);
    bus_->addListener(dither_.get());
    // What the coordinator has to say matters only while this agent's run goes on.
    sync_ = std::make_unique<SyncCoordinator>(strand_, *bus_, [this](const std::string &text) {
        if (runner_->runs())
            warn(text);
    });
    bus_->addListener(sync_.get());
}

void ImagerAgent::betweenFrames(std::function<void()> then)
{
    strand_.assertCurrent("ImagerAgent::betweenFrames");
    const Property *features = device_.find(contract::kProcessFeatures);
    if (!features || !features->isOn("ENABLE_DITHERING") || !bus_) {
        then();
        return;
    }
    const std::string guider = related_.chosen(RelatedAgents::named("Guider Agent"));
    // Without a guider that guides there is nothing to dither: the batch goes on quietly.
    if (guider.empty() || !DitherClient::guiding(bus_->device(guider))) {
        then();
        return;
    }
    makeSyncParts();
    runner_->atAbort([this] { dither_->cancel(); });
    dither_->dither(guider, [this, then = std::move(then)](const DitherClient::Outcome &outcome) {
        if (Journal *journal = runner_->journal()) {
            if (outcome.settled)
                journal->settled(outcome.seconds);
            else
                journal->append(QJsonObject{{"event", "settled"},
                                            {"seconds", outcome.seconds},
                                            {"timedOut", true},
                                            {"reason", QString::fromStdString(outcome.reason)}});
        }
        if (outcome.rmsePixels >= 0) {
            runner_->stats().dithering = outcome.rmsePixels;
            runner_->showStats();
        }
        if (!outcome.settled)
            warn("Warning: the guider did not settle after " + secondsText(outcome.seconds) + " (" + outcome.reason +
                 "); the batch goes on");
        // `then` is the run's own guarded step: after an abort or the end it does nothing.
        strand_.post(then);
    });
}

void ImagerAgent::heldAtBreakpoint(Breakpoint point, int, int64_t frame)
{
    strand_.assertCurrent("ImagerAgent::heldAtBreakpoint");
    // "TRIGGER": held until a client writes "AGENT_IMAGER_RESUME".
    const Property *condition = device_.find(contract::kImagerResumeCondition);
    if (!condition || !condition->isOn("BARRIER") || !bus_)
        return;
    // Only exposure batches are captured in step with other agents; any other run has no one to wait for.
    if (runner_->running() != "EXPOSURE") {
        runner_->resume();
        return;
    }
    makeSyncParts();
    const std::string breakpoint = breakpointName(point);
    sync_->barrier(breakpoint, frame, runner_->guarded([this, breakpoint, frame] {
        // Still held at this very point: a client's RESUME may have released it meanwhile.
        const Property *pausedAt = device_.find(contract::kImagerPausedAt);
        if (pausedAt && pausedAt->text("BREAKPOINT") == breakpoint && pausedAt->text("FRAME") == std::to_string(frame))
            runner_->resume();
    }));
}

void ImagerAgent::startSynchronised()
{
    if (!runner_->runs() || !bus_)
        return;
    const std::vector<std::string> followers = related_.allChosen(RelatedAgents::named("Imager Agent"));
    if (followers.empty()) {
        if (sync_)
            sync_->start({}, {}); // a capture of an earlier run is over
        return;
    }
    makeSyncParts();
    SyncCoordinator::Start start;
    start.values = batchValues();
    if (const Property *breakpoints = device_.find(contract::kImagerBreakpoint)) {
        const velnor_property *record = breakpoints->record();
        for (int i = 0; i < record->count; ++i)
            start.breakpoints.emplace_back(record->items[i].name, record->items[i].sw.value);
    }
    sync_->start(followers, start);
    runner_->atAbort([this] { sync_->abortFollowers(); });
}

} // namespace velnor::agents::imager

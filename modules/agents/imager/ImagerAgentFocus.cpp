#include "modules/agents/imager/ImagerAgent.h"

#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velnor::agents::imager {

// Autofocus: the search of Autofocus.h driven through the chosen camera and focuser (AutofocusRunner), as a process
// of its own ("FOCUSING") and as a step of a sequence's run.

namespace {

// The search moves the focuser to positions: one that moves only by steps or for a time cannot take part.
constexpr const char *kNeedsPosition = "Autofocus needs a focuser with an absolute position";

} // namespace

void ImagerAgent::focuserDeviceChosen(const std::string &focuser)
{
    if (focuserDevice_ && focuserDevice_->name() == focuser)
        return;
    focuserDevice_.reset();
    if (focuser.empty())
        return;
    focuserDevice_ = makeFocuser(*bus_, focuser);
    focuserDevice_->onPosition = [this](velnor_property_state state, double position) {
        if (autofocus_)
            autofocus_->focuserReport(state, position);
    };
    focuserDevice_->onAbilities = [this] {
        focuserAbilitiesChanged();
    };
}

bool ImagerAgent::focuserHasPosition() const
{
    // Without its role device (not made yet) a chosen focuser is taken to have one, as ours all do.
    return !focuserDevice_ || focuserDevice_->hasPosition();
}

void ImagerAgent::focuserAbilitiesChanged()
{
    strand_.assertCurrent("ImagerAgent::focuserAbilitiesChanged");
    // "AGENT_IMAGER_FOCUS" follows what the focuser offers: a driver defines its position once connected, and a
    // focuser without one never gets it.
    if (!cameraSelected_ || focuser_.empty())
        return;
    if (focuserHasPosition())
        addFocusProperties();
    else if (!runner_->runs())
        removeFocusProperties();
}

AutofocusRunner &ImagerAgent::autofocusRunner()
{
    if (!autofocus_) {
        AutofocusHooks hooks;
        hooks.focuser = [this] {
            return focuserDevice_.get();
        };
        hooks.publish = [this](const CameraDevice::Frame &frame) {
            publishFrame(frame);
        };
        hooks.showSelection = [this](double x, double y, double radius) {
            showSelection(x, y, radius);
        };
        hooks.message = [this](const std::string &text) {
            warn(text);
        };
        autofocus_ = std::make_unique<AutofocusRunner>(strand_, *runner_, std::move(hooks));
    }
    return *autofocus_;
}

AutofocusSettings ImagerAgent::autofocusSettings()
{
    strand_.assertCurrent("ImagerAgent::autofocusSettings");
    AutofocusSettings settings;
    if (const Property *focus = device_.find(contract::kImagerFocus)) {
        AutofocusParameters &search = settings.search;
        search.initialSteps = focus->value("INITIAL");
        search.finalSteps = focus->value("FINAL");
        search.backlashSteps = focus->value("BACKLASH");
        search.backlashOvershootFactor = focus->value("BACKLASH_OVERSHOOT_FACTOR");
        settings.repeat = int(std::lround(focus->value("REPEAT")));
        settings.delaySeconds = focus->value("DELAY");
    }
    if (const Property *estimator = device_.find(contract::kImagerFocusEstimator))
        settings.search.estimator = estimator->onItem() == "CONTRAST" ? FocusEstimator::Contrast : FocusEstimator::Hfd;
    settings.exposureSeconds = batchValues().exposureSeconds;
    if (const Property *selection = device_.find(contract::kImagerSelection)) {
        settings.selectionX = selection->value("X");
        settings.selectionY = selection->value("Y");
        settings.selectionRadius = selection->value("RADIUS");
    }
    return settings;
}

void ImagerAgent::showSelection(double x, double y, double radius)
{
    strand_.assertCurrent("ImagerAgent::showSelection");
    Property *selection = device_.find(contract::kImagerSelection);
    if (!selection)
        return;
    // Two decimals, as the property shows them: no update for a star that did not move.
    const auto shown = [](double value) {
        return std::round(value * 100) / 100;
    };
    const double values[] = {shown(x), shown(y), std::round(radius)};
    const char *names[] = {"X", "Y", "RADIUS"};
    bool changed = false;
    for (int i = 0; i < 3; ++i)
        if (selection->value(names[i]) != values[i]) {
            selection->setValue(names[i], values[i]);
            changed = true;
        }
    if (!changed)
        return;
    selection->setState(VELNOR_STATE_OK);
    device_.update(*selection);
}

Answer ImagerAgent::startAutofocus()
{
    if (focuser_.empty() || !focuserDevice_)
        return Answer::refuse("no focuser");
    if (!focuserDevice_->hasPosition())
        return Answer::refuse(kNeedsPosition);
    if (!runner_->begin("FOCUSING"))
        return Answer::refuse("A process is running already");
    const AutofocusSettings settings = autofocusSettings();
    // A focuser on its way is not where the search starts: the run waits for the end of its move.
    warn(focuserDevice_->moving() ? std::string("Autofocus started; it begins where the focuser's move ends")
                                  : "Autofocus started at " + std::to_string(std::lround(focuserDevice_->position())));
    runner_->showStats();
    // After the start's answer has gone out.
    strand_.post(runner_->guarded([this, settings] {
        autofocusRunner().run(settings, [this](bool ok, const std::string &message) { runner_->finish(ok, message); });
    }));
    return Answer::accept();
}

void ImagerAgent::autofocusInRun(std::function<void(bool ok, const std::string &reason)> done)
{
    strand_.assertCurrent("ImagerAgent::autofocusInRun");
    if (focuser_.empty() || !focuserDevice_) {
        done(false, "no focuser");
        return;
    }
    if (!focuserDevice_->hasPosition()) {
        done(false, kNeedsPosition);
        return;
    }
    autofocusRunner().run(autofocusSettings(), std::move(done));
}

} // namespace velnor::agents::imager

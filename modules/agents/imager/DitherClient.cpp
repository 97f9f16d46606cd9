/*
 * Runs one guider dither at a time and reports how it ended. dither() arms a time guard and sends
 * the trigger; the end then comes from a failed write, the guider's property updates, the deletion
 * of its properties, or the guard. These paths meet in end(), which takes the callback out of
 * done_, so a dither gives at most one outcome. A set done_ is what marks a dither as waiting, and
 * attempt_ tells a late write result that its dither is over.
 */
#include "modules/agents/imager/DitherClient.h"
#include "modules/agents/imager/CaptureRunner.h"

#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"

#include <cmath>
#include <cstdio>

namespace velnor::agents::imager {

DitherClient::DitherClient(Strand &strand, BusView &bus)
    : strand_(strand)
    , bus_(bus)
{}

DitherClient::~DitherClient()
{
    // The guard's callback holds `this`, so a timer left armed would run on a destroyed object.
    if (guard_)
        strand_.cancel(guard_);
}

bool DitherClient::guiding(const DeviceSnapshot *guider)
{
    if (!guider)
        return false;
    const PropertySnapshot *process = guider->property(contract::kStartProcess);
    if (!process || process->state != VELNOR_STATE_BUSY)
        return false;
    const ItemSnapshot *guide = process->item("GUIDING");
    const ItemSnapshot *calibrateAndGuide = process->item("CALIBRATION_AND_GUIDING");
    if (!(guide && guide->on) && !(calibrateAndGuide && calibrateAndGuide->on))
        return false;
    // "CALIBRATION_AND_GUIDING" calibrates first (a positive phase): only phase 0 is guiding.
    const PropertySnapshot *stats = guider->property(contract::kGuiderStats);
    const ItemSnapshot *phase = stats ? stats->item("PHASE") : nullptr;
    // A guider that publishes no stats or no PHASE counts as not guiding.
    return phase && phase->value == 0;
}

void DitherClient::dither(const std::string &guider, Done done)
{
    strand_.assertCurrent("DitherClient::dither");
    // Besides dropping the old callback and guard, this raises attempt_, so the value captured
    // below belongs to this dither alone.
    cancel();
    guider_ = guider;
    done_ = std::move(done);
    busySeen_ = false;
    started_ = Strand::Clock::now();

    // A missing, non-finite or negative limit keeps the default: 60 + 10 makes a bound of 70 s,
    // while a published 30 makes 40 s.
    double limit = kDefaultSettleLimitSeconds;
    if (const DeviceSnapshot *device = bus_.device(guider))
        if (const PropertySnapshot *settings = device->property(contract::kGuiderSettings))
            if (const ItemSnapshot *item = settings->item("DITHERING_SETTLE_TIME_LIMIT");
                item && std::isfinite(item->value) && item->value >= 0)
                limit = item->value;
    const double bound = limit + kSettleMarginSeconds;
    guard_ = strand_.postAfter(bound, [this, bound] {
        // Cleared first: the timer has fired, and end() goes through cancel(), which would
        // otherwise cancel a spent id.
        guard_ = 0;
        end(false, "no answer from the guider within " + secondsText(bound));
    });

    const uint64_t attempt = attempt_;
    // A write that went out does not end the wait; the property's states decide that.
    bus_.writeSwitch(guider, contract::kGuiderDither, "TRIGGER", true, [this, attempt](velnor_result result) {
        if (attempt != attempt_ || !done_ || result == VELNOR_OK)
            return;
        end(false, result == VELNOR_NOT_FOUND ? "the guider is not on the bus" : "the dither could not be sent");
    });
}

void DitherClient::cancel()
{
    strand_.assertCurrent("DitherClient::cancel");
    ++attempt_;
    done_ = nullptr;
    if (guard_) {
        strand_.cancel(guard_);
        guard_ = 0;
    }
}

double DitherClient::rmseOf(const std::string &guider) const
{
    const DeviceSnapshot *device = bus_.device(guider);
    const PropertySnapshot *stats = device ? device->property(contract::kGuiderStats) : nullptr;
    const ItemSnapshot *ra = stats ? stats->item("RMSE_RA") : nullptr;
    const ItemSnapshot *dec = stats ? stats->item("RMSE_DEC") : nullptr;
    // Errors of 0.3 and 0.4 give 0.5. A hypot is not negative, so -1 cannot be mistaken for a
    // measured error.
    if (!ra || !dec || !std::isfinite(ra->value) || !std::isfinite(dec->value))
        return -1;
    return std::hypot(ra->value, dec->value);
}

void DitherClient::end(bool settled, const std::string &reason)
{
    if (!done_)
        return;
    Outcome outcome;
    outcome.settled = settled;
    outcome.reason = reason;
    outcome.seconds = std::chrono::duration<double>(Strand::Clock::now() - started_).count();
    outcome.rmsePixels = rmseOf(guider_);
    // Taken out before cancel() clears done_, and called last: the callback may start the next
    // dither, and nothing after it touches the new state.
    Done done = std::move(done_);
    cancel();
    done(outcome);
}

void DitherClient::propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                                   const std::string &message)
{
    strand_.assertCurrent("DitherClient::propertyUpdated");
    if (!done_ || device.name != guider_ || property.name != contract::kGuiderDither)
        return;
    switch (property.state) {
    case VELNOR_STATE_BUSY: busySeen_ = true; break;
    case VELNOR_STATE_OK:
        // An OK before this dither's BUSY ends an earlier dither (another client's), not this one.
        if (busySeen_)
            end(true, {});
        break;
    case VELNOR_STATE_ALERT:
        // Before the BUSY too: the guider refused the trigger (it stopped guiding meanwhile).
        end(false, message.empty() ? std::string("the guider did not settle") : message);
        break;
    default: break;
    }
}

void DitherClient::propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    strand_.assertCurrent("DitherClient::propertyDeleted");
    // With either property gone no answer can follow, so the wait ends now and not at the guard.
    if (done_ && device.name == guider_ && (property.name == contract::kGuiderDither || property.name == "INFO"))
        end(false, "the guider went away");
}

} // namespace velnor::agents::imager

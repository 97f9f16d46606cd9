/*
 * Takes guide pulses for two axes and passes them to the mount error model that the rig also reads
 * for its cameras' pointing offsets. pulse() checks a request, nets its two directions and gives
 * the model the whole pulse at once with its start time. The axis timer moves nothing: it clears
 * the shown values and the busy state when the pulse's time is over. The model's settings are
 * edited here as well and reach it through applySettings().
 */
#include "modules/drivers/ccd_simulator/GuidePort.h"

#include <cmath>

namespace velnor::devices {

namespace {
constexpr double kMaxPulseMs = 60000;
}

GuidePort::GuidePort(std::mutex &lock, Scheduler &scheduler, sim::MountErrorModel &mount)
    : Device(lock, scheduler, "Guide Port Simulator", kGuiderInterface)
    , scheduler_(scheduler)
    , mount_(mount)
{
    const std::string device = name();
    ra_ = Property::numbers(
            device, "GUIDER_GUIDE_RA", "Main", "Guide RA", VELNOR_PERM_RW,
            {{"EAST", "East (ms)", "%.0f", 0, kMaxPulseMs, 1, 0}, {"WEST", "West (ms)", "%.0f", 0, kMaxPulseMs, 1, 0}});
    dec_ = Property::numbers(device, "GUIDER_GUIDE_DEC", "Main", "Guide Dec", VELNOR_PERM_RW,
                             {{"NORTH", "North (ms)", "%.0f", 0, kMaxPulseMs, 1, 0},
                              {"SOUTH", "South (ms)", "%.0f", 0, kMaxPulseMs, 1, 0}});
    rate_ = Property::numbers(device, "GUIDER_RATE", "Main", "Guide rate", VELNOR_PERM_RW,
                              {{"RATE", "RA rate (% sidereal)", "%.0f", 10, 100, 1, 50},
                               {"DEC_RATE", "Dec rate (% sidereal)", "%.0f", 10, 100, 1, 50}});
    // The shown settings start from the model's own, so both agree before any change.
    const sim::MountErrorSettings model = mount_.settings();
    settings_ = Property::numbers(
            device, "SIMULATOR_MOUNT", "Simulation", "Mount", VELNOR_PERM_RW,
            {{"RA", "Pointing RA (h)", "%.6f", 0, 24, 0, 5.5},
             {"DEC", "Pointing Dec (deg)", "%.5f", -90, 90, 0, 20.0},
             {"PE_AMPLITUDE", "Periodic error (arcsec)", "%.1f", 0, 120, 0.1, model.periodicErrorArcsec},
             {"PE_PERIOD", "Worm period (s)", "%.0f", 10, 3600, 1, model.periodSeconds},
             {"DRIFT_RA", "RA drift (arcsec/min)", "%.2f", -60, 60, 0.01, model.driftEastArcsecPerMinute},
             {"DRIFT_DEC", "Dec drift (arcsec/min)", "%.2f", -60, 60, 0.01, model.driftNorthArcsecPerMinute},
             {"JITTER", "Seeing jitter (arcsec)", "%.2f", 0, 10, 0.01, model.jitterArcsec},
             {"DEC_BACKLASH", "Dec backlash (ms)", "%.0f", 0, 10000, 1, model.decBacklashMs}});
    for (Property *property : {&ra_, &dec_, &rate_, &settings_}) {
        property->setState(VELNOR_STATE_OK);
        addProperty(*property);
    }
    addFaults({{"FAIL_NEXT", "Pulses that fail"}});
}

void GuidePort::applySettings()
{
    // Every change replaces the whole set: a field not copied here would fall back to its default.
    // "RA" and "DEC" of the same property are a pointing and no part of the model.
    sim::MountErrorSettings model;
    model.periodicErrorArcsec = settings_.value("PE_AMPLITUDE");
    model.periodSeconds = settings_.value("PE_PERIOD");
    model.driftEastArcsecPerMinute = settings_.value("DRIFT_RA");
    model.driftNorthArcsecPerMinute = settings_.value("DRIFT_DEC");
    model.jitterArcsec = settings_.value("JITTER");
    model.decBacklashMs = settings_.value("DEC_BACKLASH");
    mount_.setSettings(model);
}

void GuidePort::onDisconnect()
{
    for (Axis *axis : {&raAxis_, &decAxis_}) {
        // Stops the timer before clearing the axis, so that no update follows the disconnect. A
        // pulse already given to the model is not taken back here.
        axis->timer.cancel();
        axis->property->setValue(axis->positive, 0);
        axis->property->setValue(axis->negative, 0);
        axis->property->setState(VELNOR_STATE_OK);
    }
}

void GuidePort::onChange(Property &property, const velnor_property &request)
{
    if (&property == &ra_) {
        pulse(raAxis_, request);
        return;
    }
    if (&property == &dec_) {
        pulse(decAxis_, request);
        return;
    }
    // "GUIDER_RATE" and "SIMULATOR_MOUNT".
    if (acceptNumbers(property, request) && &property == &settings_)
        applySettings();
}

void GuidePort::pulse(Axis &axis, const velnor_property &request)
{
    // A request may name one direction only; the other then counts as zero, which is why the
    // results of the two calls are not checked.
    double positive = 0, negative = 0;
    requestedNumber(request, axis.positive, positive);
    requestedNumber(request, axis.negative, negative);
    // Written as a negated range so that NaN is refused as well.
    if (!(positive >= 0 && positive <= kMaxPulseMs && negative >= 0 && negative <= kMaxPulseMs)) {
        refuse(*axis.property, "Pulses last 0 to 60000 ms");
        return;
    }
    const bool ra = &axis == &raAxis_;
    // Opposite directions cancel: 500 ms east with 200 ms west is a pulse of 300 ms east.
    const double net = positive - negative;
    // The order matters: a request that nets to zero does not ask for a fault, so it cannot use
    // one up.
    if (net != 0 && takeFault("FAIL_NEXT")) {
        // The mount never saw the pulse; the timer of one still running is dropped, so that the
        // alert stays the axis's last word.
        axis.timer.cancel();
        axis.property->setValue(axis.positive, 0);
        axis.property->setValue(axis.negative, 0);
        refuse(*axis.property, "The pulse failed (simulated fault)");
        return;
    }
    // From percent to a fraction of the sidereal rate: 50 becomes 0.5.
    const double rate = rate_.value(ra ? "RATE" : "DEC_RATE") / 100.0;
    const sim::GuideDirection direction = ra ? (net >= 0 ? sim::GuideDirection::East : sim::GuideDirection::West)
                                             : (net >= 0 ? sim::GuideDirection::North : sim::GuideDirection::South);
    mount_.pulse(direction, std::fabs(net), rate, scheduler_.now());
    // The timer of an earlier pulse on this axis would otherwise clear the new values too soon.
    axis.timer.cancel();
    // Shows both values as requested, not the net that the mount gets.
    axis.property->setValue(axis.positive, positive);
    axis.property->setValue(axis.negative, negative);
    axis.property->setState(net == 0 ? VELNOR_STATE_OK : VELNOR_STATE_BUSY);
    update(*axis.property);
    // Nothing to wait for: the state is OK already, and no timer has to end it.
    if (net == 0)
        return;
    // Points to a member of this device, so it stays valid after this call returns, when the timer
    // fires.
    Axis *target = &axis;
    // The net length sets the time, in seconds: 300 ms keeps the axis busy for 0.3 s.
    axis.timer.start(std::fabs(net) / 1000.0, [this, target] {
        target->property->setValue(target->positive, 0);
        target->property->setValue(target->negative, 0);
        target->property->setState(VELNOR_STATE_OK);
        update(*target->property);
    });
}

} // namespace velnor::devices

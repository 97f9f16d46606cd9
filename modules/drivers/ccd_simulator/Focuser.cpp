/*
 * Moves a simulated focuser in timer ticks, keeping apart the motor, the drawtube that lags it and
 * the reported position. startMove() sets the target and the extra steps for a reversal, tick()
 * spends each tick's steps on those first and on the reported move after, and stopMove() ends a
 * move that arrived, met a limit or was aborted. The defocus comes from the drawtube, not from the
 * reported position, so backlash not taken up shows in the images. A second timer follows the
 * temperature while the device is connected.
 */
#include "modules/drivers/ccd_simulator/Focuser.h"

#include <algorithm>
#include <cmath>

namespace velnor::devices {

namespace {
constexpr double kTickSeconds = 0.1;
// Both the largest step count accepted and the mark for an endless move, so that exact count
// cannot be asked for as a distance.
constexpr double kUntilStopped = 65535;
constexpr double kTemperatureSeconds = 5;
} // namespace

Focuser::Focuser(std::mutex &lock, Scheduler &scheduler, std::function<double()> temperature)
    : Device(lock, scheduler, "Focuser Simulator", kFocuserInterface)
    , scheduler_(scheduler)
    , temperature_(std::move(temperature))
{
    const std::string device = name();
    position_ = Property::numbers(device, "FOCUSER_POSITION", "Main", "Position", VELNOR_PERM_RW,
                                  {{"POSITION", "Position", "%.0f", 0, kMaxPosition, 1, reported_}});
    steps_ = Property::numbers(device, "FOCUSER_STEPS", "Main", "Steps", VELNOR_PERM_RW,
                               {{"STEPS", "Steps", "%.0f", 0, kUntilStopped, 1, 0}});
    direction_ = Property::switches(device, "FOCUSER_DIRECTION", "Main", "Direction", VELNOR_PERM_RW,
                                    VELNOR_RULE_ONE_OF_MANY,
                                    {{"MOVE_INWARD", "Inward", true}, {"MOVE_OUTWARD", "Outward", false}});
    speed_ = Property::numbers(device, "FOCUSER_SPEED", "Main", "Speed", VELNOR_PERM_RW,
                               {{"SPEED", "Speed", "%.0f", 1, 10, 1, 4}});
    abort_ = Property::switches(device, "FOCUSER_ABORT_MOTION", "Main", "Abort", VELNOR_PERM_RW,
                                VELNOR_RULE_AT_MOST_ONE, {{"ABORT_MOTION", "Abort", false}});
    backlash_ = Property::numbers(device, "FOCUSER_BACKLASH", "Main", "Backlash", VELNOR_PERM_RW,
                                  {{"BACKLASH", "Backlash (steps)", "%.0f", 0, 1000, 1, kMechanicalBacklash}});
    temperatureProperty_ = Property::numbers(device, "FOCUSER_TEMPERATURE", "Main", "Temperature", VELNOR_PERM_RO,
                                             {{"TEMPERATURE", "Temperature (C)", "%.2f", -50, 70, 0, 0}});
    option_ = Property::switches(device, "SIMULATOR_FOCUSER", "Simulation", "Focuser", VELNOR_PERM_RW,
                                 VELNOR_RULE_ONE_OF_MANY,
                                 {{"FULL", "Abort and backlash", true}, {"BASIC", "Moves only", false}});
    truth_ = Property::numbers(
            device, "SIMULATOR_TRUTH", "Simulation", "Truth", VELNOR_PERM_RO,
            {{"BEST_FOCUS", "Best focus (steps)", "%.1f", 0, kMaxPosition, 0.1, 0},
             {"DRAWTUBE", "Drawtube (steps)", "%.0f", -kMechanicalBacklash, kMaxPosition, 1, optical_}});
    for (Property *property :
         {&position_, &steps_, &direction_, &speed_, &abort_, &backlash_, &temperatureProperty_, &option_, &truth_}) {
        property->setState(VELNOR_STATE_OK);
        addProperty(*property);
    }
    // Comes after the loop, which has set every property to OK.
    steps_.setState(VELNOR_STATE_IDLE);
    addFaults();
}

// At 12 °C this gives 50000 + 6 × (12 − 20) = 49952: a cooler tube focuses further inward.
double Focuser::bestFocus(double temperatureC)
{
    // About 6 µm per °C for a 50 cm aluminium tube (23 µm/m/K), one step per micrometre.
    return 50000 + 6.0 * (temperatureC - 20.0);
}

double Focuser::defocusMicrons() const
{
    // Signed: positive when the drawtube is outward of best focus. At 12 °C a drawtube still at
    // 50000 is 48 µm out.
    return (optical_ - bestFocus(temperature_())) * kMicronsPerStep;
}

void Focuser::onConnect()
{
    temperatureProperty_.setValue("TEMPERATURE", std::round(temperature_() * 100) / 100);
    refreshTruth();
    scheduleTemperature();
}

bool Focuser::refreshTruth()
{
    // Rounded to the tenth of a step that is shown, so that smaller changes do not count as a
    // change and send no update.
    const double best = std::round(bestFocus(temperature_()) * 10) / 10;
    if (best == truth_.value("BEST_FOCUS"))
        return false;
    truth_.setValue("BEST_FOCUS", best);
    return true;
}

void Focuser::scheduleTemperature()
{
    temperatureTimer_.start(kTemperatureSeconds, [this] { temperatureTick(); });
}

void Focuser::onDisconnect()
{
    // Breaks a move off where it is. The motor, drawtube and reported positions and the last
    // direction are kept, so the next move after a reconnect starts from them.
    timer_.cancel();
    temperatureTimer_.cancel();
    moving_ = false;
    compensation_ = 0;
    position_.setState(VELNOR_STATE_OK);
    steps_.setState(VELNOR_STATE_IDLE);
}

void Focuser::temperatureTick()
{
    // Returning without scheduling again ends the chain of ticks; onConnect() starts a new one.
    if (!connected())
        return;
    const double shown = std::round(temperature_() * 100) / 100;
    if (shown != temperatureProperty_.value("TEMPERATURE")) {
        temperatureProperty_.setValue("TEMPERATURE", shown);
        update(temperatureProperty_);
    }
    if (refreshTruth())
        update(truth_);
    scheduleTemperature();
}

void Focuser::onChange(Property &property, const velnor_property &request)
{
    double value = 0;
    if (&property == &position_) {
        if (!requestedNumber(request, "POSITION", value) || !(value >= 0 && value <= kMaxPosition)) {
            refuse(position_, "The position must lie between 0 and 100000");
            return;
        }
        startMove(std::round(value), false);
    } else if (&property == &steps_) {
        if (!requestedNumber(request, "STEPS", value) || !(value >= 0 && value <= kUntilStopped)) {
            refuse(steps_, "Steps must lie between 0 and 65535");
            return;
        }
        const double sign = direction_.isOn("MOVE_OUTWARD") ? 1.0 : -1.0;
        steps_.setValue("STEPS", std::round(value));
        // An endless move aims one step beyond the range, at 100001 or −1, so that it cannot
        // arrive and ends at the limit with an alert unless stopped before.
        const double target =
                value == kUntilStopped ? (sign > 0 ? kMaxPosition + 1 : -1.0) : reported_ + sign * std::round(value);
        startMove(target, true);
    } else if (&property == &direction_) {
        acceptChoice(direction_, request);
    } else if (&property == &abort_) {
        if (moving_)
            stopMove(VELNOR_STATE_ALERT, "Motion aborted");
        // The switch goes off again even when nothing was moving, so it acts as a button.
        abort_.setOn("ABORT_MOTION", false);
        abort_.setState(VELNOR_STATE_OK);
        update(abort_);
    } else if (&property == &speed_ || &property == &backlash_) {
        acceptNumbers(property, request);
    } else if (&property == &option_) {
        if (acceptChoice(option_, request))
            setBasic(option_.isOn("BASIC"));
    }
}

// Hiding the backlash property also turns compensation off, because startMove() checks whether it
// is shown; the client then has to take up the backlash.
void Focuser::setBasic(bool basic)
{
    setShown(abort_, !basic);
    setShown(backlash_, !basic);
}

// A move to a reported position; `counted` moves answer on "FOCUSER_STEPS" too. A target
// beyond the range runs into the limit.
void Focuser::startMove(double target, bool counted)
{
    target_ = target;
    const int direction = target > reported_ ? 1 : target < reported_ ? -1 : 0;
    // Drops what a replaced move had left to compensate.
    compensation_ = 0;
    // Example: at rest at 50000 after an inward move, a move to 50100 with a backlash of 25 turns
    // the motor 125 steps, to 50125. The drawtube follows 25 behind and stops at 50100, as
    // reported.
    if (direction != 0 && lastDirection_ != 0 && direction != lastDirection_ && isShown(backlash_))
        compensation_ = std::round(backlash_.value("BACKLASH"));
    // A move to the present position has no direction and must not wipe out the last real one,
    // which the next reversal is judged by.
    if (direction != 0)
        lastDirection_ = direction;
    moving_ = true;
    // The target may lie outside the range; clients see the limit instead, while target_ keeps the
    // excess for tick() to notice.
    position_.setTarget("POSITION", std::clamp(target, 0.0, kMaxPosition));
    position_.setState(VELNOR_STATE_BUSY);
    update(position_);
    if (counted) {
        steps_.setState(VELNOR_STATE_BUSY);
        update(steps_);
    } else if (steps_.state() == VELNOR_STATE_BUSY) {
        steps_.setState(VELNOR_STATE_ALERT);
        update(steps_, "Replaced by an absolute move");
    }
    // With nowhere to go, tick() runs without delay and ends the move the usual way.
    timer_.start(direction == 0 ? 0.0 : kTickSeconds, [this] { tick(); });
}

void Focuser::moveMotor(double steps)
{
    motor_ += steps;
    // Keeps the drawtube between motor_ − 25 and motor_. Outward, the lower bound drags it once
    // the slack is used up; inward, the upper bound pushes it as soon as the motor meets it.
    optical_ = std::clamp(optical_, motor_ - kMechanicalBacklash, motor_);
}

void Focuser::tick()
{
    if (!moving_)
        return;
    // Speed 1 creeps at 100 steps/s for fine focus; 10 slews 10000 steps/s across the range.
    const double speed = speed_.value("SPEED");
    // Steps for this tick, growing with the square of the speed: speed 4 gives 100 × 16 × 0.1 =
    // 160. Speed is read at each tick, so a change acts on a running move.
    double budget = std::round(100.0 * speed * speed * kTickSeconds);
    const double sign = target_ > reported_ ? 1.0 : -1.0;
    // Compensation uses the same budget and so takes time, but leaves reported_ alone: of 160
    // steps, 25 may go to the backlash and 135 to the move.
    const double compensating = std::min(budget, compensation_);
    moveMotor(sign * compensating);
    compensation_ -= compensating;
    budget -= compensating;
    const double limit = sign > 0 ? kMaxPosition : 0.0;
    const double goal = sign > 0 ? std::min(target_, limit) : std::max(target_, limit);
    const double stepsLeft = std::fabs(goal - reported_);
    const double stepsNow = std::min(budget, stepsLeft);
    reported_ += sign * stepsNow;
    moveMotor(sign * stepsNow);
    if (stepsNow > 0) {
        position_.setValueOnly("POSITION", reported_);
        update(position_);
    }
    // Positions and steps are whole numbers here, so comparing doubles for equality is exact.
    if (compensation_ <= 0 && reported_ == goal) {
        // The goal differs from the target only when the target lay beyond the range.
        const bool hitLimit = goal != target_;
        stopMove(hitLimit ? VELNOR_STATE_ALERT : VELNOR_STATE_OK, hitLimit ? "Limit reached" : nullptr);
        return;
    }
    timer_.start(kTickSeconds, [this] { tick(); });
}

void Focuser::stopMove(velnor_property_state stepsState, const char *text)
{
    // An abort arrives between ticks, with the next one still pending.
    timer_.cancel();
    moving_ = false;
    compensation_ = 0;
    position_.setValue("POSITION", reported_);
    position_.setState(VELNOR_STATE_OK);
    update(position_);
    if (truth_.value("DRAWTUBE") != optical_) {
        truth_.setValue("DRAWTUBE", optical_);
        update(truth_);
    }
    // Only a relative move is busy here, so the state and text passed in reach clients through
    // "FOCUSER_STEPS" alone; the position ends as OK even after an abort.
    if (steps_.state() == VELNOR_STATE_BUSY) {
        steps_.setState(stepsState);
        update(steps_, text);
    }
}

} // namespace velnor::devices

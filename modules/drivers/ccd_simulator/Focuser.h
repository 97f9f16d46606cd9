#pragma once

// The simulated focuser: "FOCUSER_POSITION" (absolute moves), "FOCUSER_STEPS" (relative moves in
// the direction of "FOCUSER_DIRECTION"; 65535 runs until an abort or a limit), "FOCUSER_SPEED",
// "FOCUSER_ABORT_MOTION", "FOCUSER_BACKLASH", "FOCUSER_TEMPERATURE", and the simulator's option
// "SIMULATOR_FOCUSER": "BASIC" withdraws the abort and backlash properties, as simple focusers
// lack them. "SIMULATOR_TRUTH" (read-only) "BEST_FOCUS" is where the drawtube is in focus at the
// current temperature (bestFocus), for clients that check their autofocus against it; it follows
// the temperature as "FOCUSER_TEMPERATURE" does. Its "DRAWTUBE" is where the drawtube stopped after
// the last move, on the scale of the reported position. The reported position is the drawtube's while
// the focuser takes up its backlash itself; otherwise they differ by up to the backlash.
// "SIMULATOR_FAULTS" "FAIL_CONNECT" (always defined) makes connects fail (see Device.h).
//
// The drawtube has 25 steps of mechanical backlash: after a reversal the motor turns that far
// before the optics move. With "FOCUSER_BACKLASH" the focuser turns that many extra steps on
// every reversal itself; without it the client has to. Best focus moves with the temperature
// (the tube shrinks as the night cools), so focus drifts unless it is redone.

#include "modules/common/Scheduler.h"
#include "modules/drivers/simulated_devices/Device.h"

namespace velnor::devices {

class Focuser final : public Device
{
public:
    static constexpr double kMaxPosition = 100000;
    static constexpr double kMechanicalBacklash = 25;
    static constexpr double kMicronsPerStep = 1.0;

    Focuser(std::mutex &lock, Scheduler &scheduler, std::function<double()> temperature);

    // Distance of the sensor from the focal plane, micrometres; with the lock held.
    double defocusMicrons() const;
    static double bestFocus(double temperatureC);

protected:
    void onConnect() override;
    void onDisconnect() override;
    void onChange(Property &property, const velnor_property &request) override;

private:
    void startMove(double target, bool counted);
    void tick();
    void stopMove(velnor_property_state stepsState, const char *text);
    void moveMotor(double steps);
    void scheduleTemperature();
    void temperatureTick();
    void setBasic(bool basic);
    // Sets "SIMULATOR_TRUTH" for the temperature now; true when its shown value changed.
    bool refreshTruth();

    Scheduler &scheduler_;
    std::function<double()> temperature_;
    Property position_, steps_, direction_, speed_, abort_, backlash_, temperatureProperty_, option_, truth_;

    double motor_ = 50000;    // where the motor is, in its own steps
    double optical_ = 50000;  // where the drawtube is, lagging the motor by up to the backlash
    double reported_ = 50000; // the position the focuser reports
    double target_ = 50000;   // reported position to reach
    double compensation_ = 0; // extra motor steps still to turn for a reversal
    // +1 outward, −1 inward. At power-up the drawtube rests as after an inward move (optics and
    // motor together), so a first move outward takes up the backlash like any other reversal.
    int lastDirection_ = -1;
    bool moving_ = false;
    Timer timer_{scheduler_, lock_};
    Timer temperatureTimer_{scheduler_, lock_};
};

} // namespace velnor::devices

/*
 * Carries out the jobs that start from a solved frame: syncing the mount, centring it on its
 * target, and measuring or updating the polar-alignment error. start() picks the job, which then
 * runs as a chain of callbacks with one step waited for at a time. A step stores its continuation,
 * sets wait_, and usually writes to the bus under a time limit; busUpdate(), frame(), solved() or
 * a timer later moves the chain on. generation_ changes with each step, so that late timers and
 * write results of an earlier one are ignored. The state has no lock: the entry points assert that
 * they run on the agent's strand.
 */
#include "modules/agents/solver/SolverProcedures.h"
#include "modules/agents/common/FitsCards.h"
#include "modules/agents/solver/SolverAgent.h"

#include "contract/AgentNames.h"
#include "contract/MountNames.h"
#include "contract/SolverNames.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace velnor::agents::solver {

using velnor::devices::Property;
using velnor::solver::Equatorial;
using velnor::solver::FrameCentre;
using velnor::solver::SolveOutcome;
using velnor::solver::SolveResult;

namespace {

// Limits the wait for a mode switch and for the coordinate write of a sync, neither of which waits
// for a long slew.
constexpr double kMountAnswerSeconds = 10;
constexpr double kSlewSeconds = 180;
// Waited after each slew before the exposure starts; polarPathRefusal() counts it into the
// duration of the measurement too.
constexpr double kSettleSeconds = 2;
// What a polar-alignment step takes besides its exposure and settling, at most: the slew and the
// solve of its frame.
constexpr double kPolarStepAllowanceSeconds = 120;
// Added to the exposure time when waiting for a frame, to leave room for it to arrive: a 10 s
// exposure is given up after 70 s.
constexpr double kFrameMarginSeconds = 60;

// %g drops trailing zeros, so a setting of 20 reads "20" in a message and 0.5 reads "0.5", where
// std::to_string would give "20.000000".
std::string procNumber(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// Keeps a fixed number of decimals for computed values: 3.27 with one decimal gives "3.3".
std::string procFixed(double value, int decimals)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

} // namespace

SolverProcedures::SolverProcedures(SolverAgent &agent)
    : agent_(agent)
{}

// Uses the system clock, not a steady one, because these times are compared with the exposure
// times in frame headers and tell how far the sky has turned.
double SolverProcedures::unixNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing property reads as 0, which for COMPENSATE_REFRACTION means off.
double SolverProcedures::paSetting(const char *item) const
{
    Property *settings = agent_.device_.find(contract::kPlatesolverPaSettings);
    return settings ? settings->value(item) : 0;
}

// ---- Starting ------------------------------------------------------------------------------------

void SolverProcedures::start(const std::string &mode, const SolveResult &result, double frameTime)
{
    agent_.strand_.assertCurrent("SolverProcedures::start");
    // Cuts off timers and write results still under way from an earlier job before the related
    // agents are looked up again.
    ++generation_;
    wait_ = Wait::None;
    // Both names are fixed for the whole job, so a different choice made in the list meanwhile
    // does not switch devices between two steps.
    imager_ = agent_.relatedImager();
    mount_ = agent_.related_.chosen(RelatedAgents::named("Mount Agent"));
    // Must be set before the first fail(), which does nothing while kind_ is None. A mode other
    // than the three named here is taken as a recalculation.
    kind_ = mode == "SYNC"                 ? Kind::Sync
            : mode == "CENTER"             ? Kind::Center
            : mode == "CALCULATE_PA_ERROR" ? Kind::Calculate
                                           : Kind::Recalculate;
    lastSolution_ = result;
    // Handled before the mount check below because recalculate() checks the mount itself and
    // refuses without publishing a failed polar-alignment state. It needs no move and no new
    // frame.
    if (kind_ == Kind::Recalculate) {
        recalculate(result, frameTime);
        return;
    }
    if (mount_.empty() || !agent_.bus_->device(mount_)) {
        fail(std::string("No mount agent is chosen in \"") + contract::kRelatedAgentList + "\"");
        return;
    }
    if (kind_ == Kind::Sync) {
        // TRACK is restored after the sync, since in SYNC mode a later coordinate write would sync
        // again instead of moving the mount.
        syncTo(result, [this] { setMode("TRACK", [this] { succeed(lastSolution_); }); });
        return;
    }
    if (kind_ == Kind::Center) {
        Equatorial position, target;
        // The target is read once, before the first sync and slew, and stays the goal of all
        // attempts.
        if (!mountPosition(position, &target)) {
            fail(mount_ + " reports no position");
            return;
        }
        target_ = target;
        attempt_ = 0;
        centreAttempt(result);
        return;
    }
    // CALCULATE_PA_ERROR
    measurement_.reset();
    // This position is the origin of both later moves, so it has to be read before the mount is
    // moved.
    if (!mountPosition(mountAtFirst_)) {
        fail(mount_ + " reports no position");
        return;
    }
    // The site is needed for the horizon check now and for the result at the end; asking here
    // avoids two slews that could not be evaluated.
    velnor::solver::Site where;
    if (!site(where)) {
        fail(mount_ + " reports no site");
        return;
    }
    if (const std::string refusal = polarPathRefusal(where); !refusal.empty()) {
        fail(refusal);
        return;
    }
    // The frame already solved by the caller is the first of the three, so only two more have to
    // be taken. Each centre is kept with its time because the sky turns between frames.
    centres_[0] = {{result.raHours, result.decDeg}, frameTime};
    publishPaState(VELNOR_STATE_BUSY, 1);
    polarStep(1);
}

// ---- Steps ---------------------------------------------------------------------------------------

void SolverProcedures::arm(Wait wait, double timeoutSeconds, const std::string &what)
{
    // Enters a wait. The timer carries the generation of its own step, so one that fires after the
    // step has ended does nothing. A timeout of 0 sets no timer; callers read generation_ after
    // this call to mark their write with the same number.
    wait_ = wait;
    const uint64_t generation = ++generation_;
    if (timer_)
        agent_.strand_.cancel(timer_);
    timer_ = 0;
    if (timeoutSeconds > 0)
        timer_ = agent_.strand_.postAfter(timeoutSeconds, [this, generation, what] {
            // Cleared first, so that fail() does not try to cancel the timer that is just running.
            timer_ = 0;
            if (generation == generation_)
                fail(what);
        });
}

void SolverProcedures::stepDone()
{
    // The continuation is moved out and next_ emptied before the call, because the continuation
    // usually starts another step that stores its own next_. Wait, generation and timer are reset
    // beforehand for the same reason.
    agent_.strand_.assertCurrent("SolverProcedures::stepDone");
    wait_ = Wait::None;
    ++generation_;
    if (timer_)
        agent_.strand_.cancel(timer_);
    timer_ = 0;
    Then next = std::move(next_);
    next_ = {};
    if (next)
        next();
}

void SolverProcedures::setMode(const std::string &item, Then then)
{
    // Switches what the mount does with the coordinates written next. A successful write result
    // does not end the step; busUpdate() does, once the property is no longer busy and shows
    // pendingItem_ on. A failed write ends the job at once.
    next_ = std::move(then);
    arm(Wait::OnSet, kMountAnswerSeconds, mount_ + " did not answer \"" + contract::kMountOnCoordinatesSet + "\"");
    const uint64_t generation = generation_;
    agent_.bus_->writeSwitch(mount_, contract::kMountOnCoordinatesSet, item, true,
                             [this, generation](velnor_result result) {
                                 if (generation == generation_ && result != VELNOR_OK)
                                     fail(mount_ + " refused \"" + contract::kMountOnCoordinatesSet + "\"");
                             });
    pendingItem_ = item;
}

void SolverProcedures::moveTo(const Equatorial &j2000, double timeoutSeconds, Then then)
{
    // Writes the coordinates and waits for busUpdate() to see the move finish. Whether the mount
    // slews or syncs depends on the mode set before, so setMode() has to come first.
    next_ = std::move(then);
    // Reset for each move: otherwise the busy state of an earlier move would let the first
    // position report count as arrival.
    sawBusy_ = false;
    arm(Wait::Coordinates, timeoutSeconds, mount_ + " did not reach the position in time");
    const uint64_t generation = generation_;
    agent_.bus_->writeNumbers(mount_, contract::kMountEquatorialCoordinates,
                              {{"RA", j2000.raHours}, {"DEC", j2000.decDeg}}, [this, generation](velnor_result result) {
                                  if (generation == generation_ && result != VELNOR_OK)
                                      fail(mount_ + " refused the coordinates");
                              });
}

void SolverProcedures::settle(double seconds, Then then)
{
    // Armed with timeout 0, as here the end of the time means success and not failure. The timer
    // set below is kept in timer_, so fail() can still cancel it.
    next_ = std::move(then);
    arm(Wait::Settle, 0, {});
    const uint64_t generation = generation_;
    timer_ = agent_.strand_.postAfter(seconds, [this, generation] {
        timer_ = 0;
        if (generation == generation_)
            stepDone();
    });
}

void SolverProcedures::takeFrame(double seconds, std::function<void(QByteArray, std::string, double)> then)
{
    // Checked at each frame and not only at the start, since the imager may have left the bus
    // during the slew.
    if (imager_.empty() || !agent_.bus_->device(imager_)) {
        fail(std::string("No imager agent is on in \"") + contract::kRelatedAgentList + "\" to take the frames");
        return;
    }
    const DeviceSnapshot *imager = agent_.bus_->device(imager_);
    const PropertySnapshot *upload = imager->property("CCD_UPLOAD_MODE");
    // In this mode no frame would arrive and the wait would run into its time limit, so the job
    // ends now with a message that says what to change.
    if (upload && upload->onItem() == "LOCAL") {
        fail(imager_ + " keeps its frames on its own disk (upload mode \"LOCAL\"): choose \"CLIENT\" or \"BOTH\" " +
             "there to take frames");
        return;
    }
    afterFrame_ = std::move(then);
    // Remembered so that frame() can estimate the middle of the exposure when the header does not
    // give it.
    exposureSeconds_ = seconds;
    arm(Wait::Frame, seconds + kFrameMarginSeconds, imager_ + " sent no frame in time");
    const uint64_t generation = generation_;
    agent_.bus_->writeNumbers(imager_, "CCD_EXPOSURE", {{"EXPOSURE", seconds}},
                              [this, generation](velnor_result result) {
                                  if (generation == generation_ && result != VELNOR_OK)
                                      fail(imager_ + " refused the exposure");
                              });
}

void SolverProcedures::frame(QByteArray bytes, const std::string &format)
{
    agent_.strand_.assertCurrent("SolverProcedures::frame");
    // Frames that arrive while none is awaited are not part of a job and are dropped here.
    if (wait_ != Wait::Frame)
        return;
    // Emptied before the call, as the continuation goes on to a solve and, through it, perhaps to
    // another takeFrame() that stores a new one. An estimated middle is the arrival minus half the
    // exposure: 10 s arriving at 1000 gives 995.
    auto then = std::move(afterFrame_);
    afterFrame_ = {};
    wait_ = Wait::None;
    ++generation_;
    if (timer_)
        agent_.strand_.cancel(timer_);
    timer_ = 0;
    // The middle of the exposure: from the frame's header, else counted back from its arrival.
    const double middle = velnor::agents::fitsExposureMiddle(bytes).value_or(unixNow() - exposureSeconds_ / 2);
    then(std::move(bytes), format, middle);
}

void SolverProcedures::solve(QByteArray bytes, const std::string &format, std::function<void(const SolveResult &)> then)
{
    afterSolve_ = std::move(then);
    // The engine bounds the solve (its CPU limit plus 15 s); no timer of ours.
    arm(Wait::Solve, 0, {});
    // The mount's present position goes along as a hint for the solve; when it cannot be read, the
    // solve starts without one.
    Equatorial centre;
    const bool known = mountPosition(centre);
    agent_.startProcedureSolve(std::move(bytes), format, known ? &centre : nullptr);
}

void SolverProcedures::solved(const SolveResult &result)
{
    agent_.strand_.assertCurrent("SolverProcedures::solved");
    // A result that comes after the job was aborted or failed finds another wait_ and is ignored.
    if (wait_ != Wait::Solve)
        return;
    // Cleared before the fail() below, which would otherwise abort a solve that has already ended.
    // There is no timer to cancel, because solve() armed none.
    wait_ = Wait::None;
    ++generation_;
    if (result.outcome != SolveOutcome::Solved) {
        fail(result.message.toStdString());
        return;
    }
    auto then = std::move(afterSolve_);
    afterSolve_ = {};
    lastSolution_ = result;
    then(result);
}

void SolverProcedures::syncTo(const SolveResult &result, Then then)
{
    // Copies the coordinates out of the result, which need not outlive this call, while the mode
    // change is answered later. The mode stays on SYNC afterwards, so callers that want to slew
    // set TRACK next.
    const Equatorial solution{result.raHours, result.decDeg};
    setMode("SYNC", [this, solution, then = std::move(then)]() mutable {
        moveTo(solution, kMountAnswerSeconds, std::move(then));
    });
}

void SolverProcedures::busUpdate(const DeviceSnapshot &device, const PropertySnapshot &property,
                                 const std::string &message)
{
    agent_.strand_.assertCurrent("SolverProcedures::busUpdate");
    // Compared with the imager chosen now, not with imager_, because previews are watched while no
    // job runs as well.
    if (device.name == agent_.relatedImager() && property.name == "CCD_EXPOSURE") {
        // The exposure a preview used: the first value of its countdown.
        const bool busy = property.state == VELNOR_STATE_BUSY;
        // Only the change to busy is recorded. With a countdown of 5, 4, 3 the value kept is 5;
        // later updates show the time left, not the exposure asked for.
        if (busy && !imagerExposing_)
            if (const ItemSnapshot *exposure = property.item("EXPOSURE"))
                previewExposure_ = exposure->value;
        imagerExposing_ = busy;
        // A failed exposure ends the job here without waiting for the frame's time limit. A
        // finished one is not handled here, as the step ends when frame() receives the data.
        if (wait_ == Wait::Frame && device.name == imager_ && property.state == VELNOR_STATE_ALERT)
            fail(imager_ + ": the exposure failed" + (message.empty() ? "" : ": " + message));
        return;
    }
    if (device.name != mount_ || mount_.empty())
        return;
    // Both conditions are needed: the property may leave the busy state while still showing the
    // old item, which is not yet the answer.
    if (wait_ == Wait::OnSet && property.name == contract::kMountOnCoordinatesSet) {
        if (property.state == VELNOR_STATE_ALERT)
            fail(mount_ + ": " +
                 (message.empty() ? "\"" + std::string(contract::kMountOnCoordinatesSet) + "\" failed" : message));
        else if (property.state != VELNOR_STATE_BUSY && property.onItem() == pendingItem_)
            stepDone();
    } else if (wait_ == Wait::Coordinates && property.name == contract::kMountEquatorialCoordinates) {
        // The mount agent goes BUSY when it takes the write; the next other state is the mount's answer.
        if (property.state == VELNOR_STATE_BUSY)
            sawBusy_ = true;
        else if (property.state == VELNOR_STATE_ALERT)
            fail(mount_ + ": " + (message.empty() ? std::string("the move failed") : message));
        else if (sawBusy_)
            stepDone();
    }
}

void SolverProcedures::busDeleted(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    agent_.strand_.assertCurrent("SolverProcedures::busDeleted");
    // An agent drops the properties of its device when that device leaves the bus, and all of its
    // own when it goes itself (told property by property, its snapshot already empty): either way
    // the answer waited for does not come.
    const bool agentGone = !device.property("INFO");
    // Only the device that the current step waits for matters. For the imager, losing the exposure
    // or image property is enough to end the job, even though the agent itself is still there.
    if (wait_ == Wait::Frame && device.name == imager_) {
        if (agentGone)
            fail(imager_ + " left the bus during the exposure");
        else if (property.name == "CCD_EXPOSURE" || property.name == "CCD_IMAGE")
            fail(imager_ + ": the camera left the bus during the exposure");
    } else if ((wait_ == Wait::OnSet || wait_ == Wait::Coordinates) && device.name == mount_) {
        if (agentGone)
            fail(mount_ + " left the bus during the move");
        else if (property.name == contract::kMountOnCoordinatesSet ||
                 property.name == contract::kMountEquatorialCoordinates)
            fail(mount_ + ": the mount left the bus during the move");
    }
}

// ---- CENTER --------------------------------------------------------------------------------------

void SolverProcedures::centreAttempt(const SolveResult &result)
{
    // One round of centring: check the solution, and if it is too far off, sync, slew to the
    // target, settle, take a frame and solve it, which leads back here. Settings are read anew
    // each round, so a change takes effect during the job.
    const double tolerance = agent_.device_.find(contract::kPlatesolverCentering)->value("TOLERANCE");
    const int attempts = int(agent_.device_.find(contract::kPlatesolverCentering)->value("ATTEMPTS"));
    const double off = velnor::solver::separationArcsec({result.raHours, result.decDeg}, target_);
    if (off <= tolerance) {
        succeed(result);
        return;
    }
    // Tested after the distance, so the frame of the last move still counts. With ATTEMPTS 3 there
    // are up to three moves and four checks: the starting solution and one after each move.
    if (attempt_ >= attempts) {
        fail("Not centred within " + procNumber(tolerance) + "″ after " + std::to_string(attempts) +
             (attempts == 1 ? " attempt" : " attempts"));
        return;
    }
    // Counts the move about to be made; start() set it to 0.
    ++attempt_;
    syncTo(result, [this] {
        setMode("TRACK", [this] {
            moveTo(target_, kSlewSeconds, [this] {
                settle(kSettleSeconds, [this] {
                    // Uses the exposure seen in the last preview, which is likely to suit the
                    // present sky, and the polar-alignment setting when no preview was seen.
                    const double seconds = previewExposure_ > 0 ? previewExposure_ : paSetting("EXPOSURE");
                    takeFrame(seconds, [this](QByteArray bytes, std::string format, double) {
                        solve(std::move(bytes), format, [this](const SolveResult &next) { centreAttempt(next); });
                    });
                });
            });
        });
    });
}

// ---- Polar alignment -----------------------------------------------------------------------------

void SolverProcedures::polarStep(int index)
{
    // Steps shown in the state are 1 at the start, 2 and 3 for the first move and its frame, 4 and
    // 5 for the second, 6 when finished and 7 on failure.
    publishPaState(VELNOR_STATE_BUSY, 2 * index);
    const double haMove = paSetting("HA_MOVE");
    // Both targets are counted from the first position, so an error in the first move does not add
    // to the second. With HA_MOVE 20 the mount goes to 20° and then 40° from where it began.
    const Equatorial target = velnor::solver::polarMoveTarget(mountAtFirst_, index * haMove, unixNow());
    setMode("TRACK", [this, index, target] {
        moveTo(target, kSlewSeconds, [this, index] {
            settle(kSettleSeconds, [this, index] {
                publishPaState(VELNOR_STATE_BUSY, 2 * index + 1);
                takeFrame(paSetting("EXPOSURE"), [this, index](QByteArray bytes, std::string format, double when) {
                    solve(std::move(bytes), format, [this, index, when](const SolveResult &result) {
                        // Stored with the exposure's middle, not with the time the solve ended,
                        // which may be much later.
                        centres_[index] = {{result.raHours, result.decDeg}, when};
                        if (index == 1)
                            polarStep(2);
                        else
                            polarMeasured();
                    });
                });
            });
        });
    });
}

// The mount agent refuses a goto below the horizon, so a path that dips below it would end the
// measurement at that move, after the moves and frames before it. The whole path is looked at
// before the first move, now and when the last frame is due: the two moves, each with its
// exposure, settling and a solve (kPolarStepAllowanceSeconds), while the sky turns.
std::string SolverProcedures::polarPathRefusal(const velnor::solver::Site &where) const
{
    // With a 5 s exposure the last frame is taken as due 2 × (5 + 2 + 120) = 254 s from now. The
    // lower of the two altitudes decides, and exactly 0° still passes.
    const double haMove = paSetting("HA_MOVE");
    const double now = unixNow();
    const double lastFrame = now + 2 * (paSetting("EXPOSURE") + kSettleSeconds + kPolarStepAllowanceSeconds);
    velnor::solver::PolarPathLow low{90, 0};
    for (const double when : {now, lastFrame}) {
        const auto at = velnor::solver::lowestOnPolarPath(mountAtFirst_, haMove, 2, when, where);
        if (at.altDeg < low.altDeg)
            low = at;
    }
    if (low.altDeg >= 0)
        return {};
    // A positive HA_MOVE increases the hour angle, which is towards the west; the advice at the
    // end names the opposite side.
    const char *toward = haMove >= 0 ? "west" : "east";
    const char *away = haMove >= 0 ? "east" : "west";
    return "The polar-alignment moves would take the mount below the horizon: " + procFixed(-low.altDeg, 1) +
           "° below it at " + procFixed(std::fabs(low.haOffsetDeg), 0) + "° " + toward + " of its position (" +
           "\"HA_MOVE\" " + procNumber(std::fabs(haMove)) +
           "° twice); choose a smaller \"HA_MOVE\", the other direction, or a start farther " + away;
}

void SolverProcedures::polarMeasured()
{
    // Read again because the mount may have left or changed its properties since start() checked
    // it.
    velnor::solver::Site where;
    if (!site(where)) {
        fail(mount_ + " reports no site");
        return;
    }
    const bool refraction = paSetting("COMPENSATE_REFRACTION") > 0.5;
    const auto measured = velnor::solver::measurePolarError(centres_, where, refraction);
    if (!measured) {
        fail("The three frame centres do not define the mount's axis (did the mount move?)");
        return;
    }
    // Kept together with the third centre as the base for recalculate(), which compares a new
    // frame with that centre.
    measurement_ = *measured;
    thirdCentre_ = centres_[2];
    Property *state = agent_.device_.find(contract::kPlatesolverPaState);
    // The values are set on the property first and sent by publishPaState(), so that the errors,
    // their directions and step 6 appear in one update.
    state->setValue("ALT_POLAR_ERROR", measured->error.altDeg);
    state->setValue("AZ_POLAR_ERROR", measured->error.azDeg);
    state->setValue("ALT_CORRECTION_UP", measured->error.correctionUp ? 1 : 0);
    state->setValue("AZ_CORRECTION_CW", measured->error.correctionClockwise ? 1 : 0);
    publishPaState(VELNOR_STATE_OK, 6);
    succeed(lastSolution_);
}

void SolverProcedures::recalculate(const SolveResult &result, double frameTime)
{
    Property *state = agent_.device_.find(contract::kPlatesolverPaState);
    if (!measurement_ || state->value("STATE") != 6) {
        kind_ = Kind::None; // the stored measurement stays as it is
        agent_.failWcs("Recalculation needs a finished polar-alignment measurement (\"STATE\" 6)");
        return;
    }
    velnor::solver::Site where;
    // Refused without fail() here too: that would publish step 7, and the finished measurement
    // could not be recalculated any more once a mount is chosen.
    if (mount_.empty() || !site(where)) {
        kind_ = Kind::None;
        agent_.failWcs(std::string("No mount agent with a site is chosen in \"") + contract::kRelatedAgentList + "\"");
        return;
    }
    const FrameCentre now{{result.raHours, result.decDeg}, frameTime};
    const bool refraction = paSetting("COMPENSATE_REFRACTION") > 0.5;
    const auto measured = velnor::solver::recalculatePolarError(*measurement_, thirdCentre_, now, where, refraction);
    if (!measured) {
        fail("The new frame cannot tell the altitude from the azimuth adjustment here (near the east or west "
             "point or the zenith)");
        return;
    }
    // The new result and frame become the base of the next recalculation, so each one covers only
    // the adjustment made since the frame before it.
    measurement_ = *measured;
    thirdCentre_ = now;
    state->setValue("ALT_POLAR_ERROR", measured->error.altDeg);
    state->setValue("AZ_POLAR_ERROR", measured->error.azDeg);
    state->setValue("ALT_CORRECTION_UP", measured->error.correctionUp ? 1 : 0);
    state->setValue("AZ_CORRECTION_CW", measured->error.correctionClockwise ? 1 : 0);
    publishPaState(VELNOR_STATE_OK, 6);
    succeed(result);
}

// ---- Ending --------------------------------------------------------------------------------------

void SolverProcedures::publishPaState(velnor_property_state state, double step)
{
    // Sends the whole property, including error values set on it just before.
    Property *pa = agent_.device_.find(contract::kPlatesolverPaState);
    pa->setValue("STATE", step);
    pa->setState(state);
    agent_.device_.update(*pa);
}

void SolverProcedures::succeed(const SolveResult &result)
{
    // The job is marked as ended before the solution is published, so that an abort() caused by it
    // finds nothing to stop.
    kind_ = Kind::None;
    wait_ = Wait::None;
    ++generation_;
    agent_.publishSolution(result);
}

void SolverProcedures::fail(const std::string &message)
{
    // Makes ending idempotent: a second failure of the same job, or abort() while nothing runs,
    // has no effect and sends no message.
    if (kind_ == Kind::None)
        return;
    // Kept aside because the members are reset before anything is sent; the code below still has
    // to know which step to stop and which job failed.
    const Kind kind = kind_;
    const Wait wait = wait_;
    kind_ = Kind::None;
    wait_ = Wait::None;
    ++generation_;
    if (timer_)
        agent_.strand_.cancel(timer_);
    timer_ = 0;
    next_ = {};
    afterFrame_ = {};
    afterSolve_ = {};
    // The mount never stays moving: a slew that was asked for is stopped.
    if (wait == Wait::Coordinates && !mount_.empty())
        agent_.bus_->writeSwitch(mount_, contract::kMountAbortMotion, "ABORT_MOTION");
    // Nor does the camera: an exposure that was asked for is stopped, so that its frame does not
    // come later and get solved as a frame of the imager agent.
    if (wait == Wait::Frame && !imager_.empty())
        agent_.bus_->writeSwitch(imager_, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE");
    if (wait == Wait::Solve)
        agent_.abortProcedureSolve();
    // Only the polar-alignment jobs touch this state. A failed measurement leaves no result
    // behind; a failed recalculation keeps it, but step 7 makes recalculate() refuse until a new
    // measurement is finished.
    if (kind == Kind::Calculate || kind == Kind::Recalculate) {
        if (kind == Kind::Calculate)
            measurement_.reset();
        publishPaState(VELNOR_STATE_ALERT, 7);
    }
    agent_.failWcs(message);
}

void SolverProcedures::abort()
{
    // Goes through fail(), so a running slew, exposure or solve is stopped in the same way as
    // after an error.
    agent_.strand_.assertCurrent("SolverProcedures::abort");
    fail("Aborted");
}

// ---- The related devices -------------------------------------------------------------------------

bool SolverProcedures::mountPosition(Equatorial &position, Equatorial *target) const
{
    // Each lookup passes on a null pointer, so a missing agent, property or item ends in one
    // false, with the output left as it was.
    const DeviceSnapshot *mount = mount_.empty() ? nullptr : agent_.bus_->device(mount_);
    const PropertySnapshot *coordinates = mount ? mount->property(contract::kMountEquatorialCoordinates) : nullptr;
    const ItemSnapshot *ra = coordinates ? coordinates->item("RA") : nullptr;
    const ItemSnapshot *dec = coordinates ? coordinates->item("DEC") : nullptr;
    if (!ra || !dec || !std::isfinite(ra->value) || !std::isfinite(dec->value))
        return false;
    position = {ra->value, dec->value};
    // A target of 0 in both coordinates counts as not set. With RA target 0 and DEC target 45 it
    // is used; with 0 and 0 the present position is returned instead.
    if (target) {
        // The target when one was set (the last goto's: a sync leaves it), else the position.
        const bool set =
                (ra->target != 0 || dec->target != 0) && std::isfinite(ra->target) && std::isfinite(dec->target);
        *target = set ? Equatorial{ra->target, dec->target} : position;
    }
    return true;
}

bool SolverProcedures::site(velnor::solver::Site &where) const
{
    // Returns false, without changing the output, when there is no mount or it lacks either
    // coordinate; callers then end the job, as altitudes cannot be computed.
    const DeviceSnapshot *mount = mount_.empty() ? nullptr : agent_.bus_->device(mount_);
    const PropertySnapshot *coordinates = mount ? mount->property(contract::kGeographicCoordinates) : nullptr;
    const ItemSnapshot *latitude = coordinates ? coordinates->item("LATITUDE") : nullptr;
    const ItemSnapshot *longitude = coordinates ? coordinates->item("LONGITUDE") : nullptr;
    if (!latitude || !longitude)
        return false;
    where.latitudeDeg = latitude->value;
    where.longitudeDeg = longitude->value;
    return true;
}

} // namespace velnor::agents::solver

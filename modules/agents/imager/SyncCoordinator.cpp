/*
 * Keeps several devices in step through one batch by tracking a phase for each follower and at
 * most one pending barrier. start() writes settings and a start to the followers; bus updates, a
 * failed write or the answer timer then move them to Running or Ended. Those events finish in
 * check(), which judges the barrier afresh from the bus snapshots. Phases, barrier and timers are
 * shared without a lock, so calls belong on the strand that start(), barrier() and the bus
 * callbacks assert.
 */
#include "modules/agents/imager/SyncCoordinator.h"

#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"

#include <algorithm>

namespace velnor::agents::imager {

namespace {} // namespace

// Both references are kept, so the strand and the bus must outlive this object. `warn` is called
// without a test for emptiness and must hold a callable.
SyncCoordinator::SyncCoordinator(Strand &strand, BusView &bus, std::function<void(const std::string &)> warn)
    : strand_(strand)
    , bus_(bus)
    , warn_(std::move(warn))
{}

SyncCoordinator::~SyncCoordinator()
{
    for (Follower &follower : followers_)
        if (follower.answerTimer)
            strand_.cancel(follower.answerTimer);
}

// Drops a pending release without calling it and tells the followers nothing, so abortFollowers()
// writes to them first. Timers are cancelled before the list is cleared because their ids are kept
// only there.
void SyncCoordinator::forget()
{
    for (Follower &follower : followers_)
        if (follower.answerTimer)
            strand_.cancel(follower.answerTimer);
    followers_.clear();
    barrier_ = {};
    waiting_ = false;
}

// Ended followers stay in the list and are found too, so callers test the phase. The pointer lasts
// only until start() or forget() changes followers_.
SyncCoordinator::Follower *SyncCoordinator::find(const std::string &name)
{
    for (Follower &follower : followers_)
        if (follower.name == name)
            return &follower;
    return nullptr;
}

std::vector<std::string> SyncCoordinator::followers() const
{
    strand_.assertCurrent("SyncCoordinator::followers");
    std::vector<std::string> names;
    for (const Follower &follower : followers_)
        if (follower.phase != Phase::Ended)
            names.push_back(follower.name);
    return names;
}

void SyncCoordinator::start(const std::vector<std::string> &followers, const Start &start)
{
    strand_.assertCurrent("SyncCoordinator::start");
    forget();
    for (const std::string &name : followers) {
        const DeviceSnapshot *device = bus_.device(name);
        const PropertySnapshot *process = device ? device->property(contract::kStartProcess) : nullptr;
        if (!process) {
            warn_("Warning: " + name + " is left out of the synchronised capture: " +
                  (device ? "it has no camera" : "it is not on the bus"));
            continue;
        }
        if (process->state == VELNOR_STATE_BUSY) {
            warn_("Warning: " + name + " is left out of the synchronised capture: it runs a process already");
            continue;
        }
        followers_.push_back({name, Phase::Starting, 0});
    }
    for (Follower &follower : followers_) {
        const std::string name = follower.name;
        // In this order through the one FIFO: the follower has the controller's values before it starts.
        bus_.writeNumbers(name, contract::kImagerBatch,
                          {{"EXPOSURE", start.values.exposureSeconds},
                           {"DELAY", start.values.delaySeconds},
                           {"COUNT", double(start.values.count)}});
        BusView::Request breakpoints{name, contract::kImagerBreakpoint, VELNOR_TYPE_SWITCH, {}};
        for (const auto &[item, on] : start.breakpoints)
            breakpoints.items.push_back({item, 0, on, {}});
        bus_.write(std::move(breakpoints));
        bus_.writeSwitch(name, contract::kImagerResumeCondition, "TRIGGER");
        // The result can come after the run was forgotten, so the callback holds the name and
        // looks the follower up again. Success changes nothing here: only the BUSY update seen by
        // propertyUpdated() makes it Running.
        bus_.writeSwitch(name, contract::kStartProcess, start.process, true, [this, name](velnor_result result) {
            Follower *follower = find(name);
            if (result == VELNOR_OK || !follower || follower->phase != Phase::Starting)
                return;
            leave(*follower, "Warning: " + name + " could not be started; the synchronised capture goes on without it");
            check();
        });
        follower.answerTimer = strand_.postAfter(kStartAnswerSeconds, [this, name] {
            Follower *follower = find(name);
            if (!follower)
                return;
            // This timer has fired, so its id is cleared first; leave() would otherwise cancel a
            // spent one.
            follower->answerTimer = 0;
            if (follower->phase != Phase::Starting)
                return;
            leave(*follower,
                  "Warning: " + name + " did not answer its start; the synchronised capture goes on without it");
            check();
        });
    }
}

// Marks the follower instead of erasing it, which keeps references into followers_ valid. Callers
// run check() afterwards, since the one that left may have been the last one the barrier was
// missing.
void SyncCoordinator::leave(Follower &follower, const std::string &why)
{
    if (follower.answerTimer) {
        strand_.cancel(follower.answerTimer);
        follower.answerTimer = 0;
    }
    follower.phase = Phase::Ended;
    if (!why.empty())
        warn_(why);
}

void SyncCoordinator::barrier(const std::string &breakpoint, int64_t frame, std::function<void()> release)
{
    strand_.assertCurrent("SyncCoordinator::barrier");
    barrier_ = {breakpoint, frame, std::move(release)};
    waiting_ = true;
    // The followers may hold here already, and then no further update would come to trigger the
    // release.
    check();
}

// Reads the current snapshot rather than a remembered flag, so a pause reported before barrier()
// was called counts as well. The frame is compared as text: for frame 7 the item must read exactly
// "7".
bool SyncCoordinator::holdsAt(const Follower &follower, const Barrier &barrier) const
{
    const DeviceSnapshot *device = bus_.device(follower.name);
    const PropertySnapshot *pausedAt = device ? device->property(contract::kImagerPausedAt) : nullptr;
    if (!pausedAt || pausedAt->state != VELNOR_STATE_BUSY)
        return false;
    const ItemSnapshot *point = pausedAt->item("BREAKPOINT");
    const ItemSnapshot *frame = pausedAt->item("FRAME");
    return point && frame && point->text == barrier.breakpoint && frame->text == std::to_string(barrier.frame);
}

void SyncCoordinator::check()
{
    if (!waiting_)
        return;
    // A follower whose start is unanswered blocks the barrier until its answer timer ends the
    // wait. Ended ones pass both tests, and an empty list falls straight through to the release.
    for (const Follower &follower : followers_) {
        if (follower.phase == Phase::Starting)
            return;
        if (follower.phase == Phase::Running && !holdsAt(follower, barrier_))
            return;
    }
    for (const Follower &follower : followers_)
        if (follower.phase == Phase::Running)
            bus_.writeSwitch(follower.name, contract::kImagerResume, "RESUME");
    // The barrier is cleared before the call because release() may set the next one through
    // barrier(); clearing afterwards would wipe that out.
    waiting_ = false;
    std::function<void()> release = std::move(barrier_.release);
    barrier_ = {};
    if (release)
        release();
}

void SyncCoordinator::abortFollowers()
{
    strand_.assertCurrent("SyncCoordinator::abortFollowers");
    // Followers still Starting are aborted as well, since their start has been written already.
    // forget() comes last because the names are needed here; after it, their closing updates find
    // no follower and raise no warning.
    for (const Follower &follower : followers_)
        if (follower.phase != Phase::Ended)
            bus_.writeSwitch(follower.name, contract::kAbortProcess, contract::kAbortItem);
    forget();
}

void SyncCoordinator::propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                                      const std::string &message)
{
    strand_.assertCurrent("SyncCoordinator::propertyUpdated");
    Follower *follower = find(device.name);
    if (!follower || follower->phase == Phase::Ended)
        return;
    if (property.name == contract::kStartProcess) {
        if (follower->phase == Phase::Starting) {
            // The answer to the start: BUSY when it runs, anything else a refusal.
            if (property.state == VELNOR_STATE_BUSY) {
                follower->phase = Phase::Running;
                if (follower->answerTimer) {
                    strand_.cancel(follower->answerTimer);
                    follower->answerTimer = 0;
                }
            } else {
                leave(*follower, "Warning: " + device.name + " did not start" +
                                         (message.empty() ? std::string() : ": " + message) +
                                         "; the synchronised capture goes on without it");
            }
        } else if (property.state != VELNOR_STATE_BUSY) {
            // Its process ended. After its last frame that is the plain end; a failure, or an end while the
            // others wait for it at a breakpoint, is worth saying.
            const bool unexpected = property.state == VELNOR_STATE_ALERT || waiting_;
            // The empty reason keeps leave() silent for a run that ends without ALERT while no
            // barrier is pending.
            leave(*follower, unexpected ? "Warning: " + device.name + " ended its run" +
                                                  (message.empty() ? std::string() : " (" + message + ")") +
                                                  "; the synchronised capture goes on without it"
                                        : std::string());
        }
        check();
    } else if (property.name == contract::kImagerPausedAt) {
        check();
    }
}

void SyncCoordinator::propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    strand_.assertCurrent("SyncCoordinator::propertyDeleted");
    Follower *follower = find(device.name);
    if (!follower || follower->phase == Phase::Ended)
        return;
    // Losing either property is enough, even while the device still has others.
    if (property.name == contract::kStartProcess || property.name == "INFO") {
        leave(*follower, "Warning: " + device.name + " went away; the synchronised capture goes on without it");
        check();
    }
}

} // namespace velnor::agents::imager

#pragma once

// Synchronised capture: one imager agent (the controller) runs an exposure batch together with the other imager
// agents related to it (the followers, local or "Imager Agent @ host:port" of a connected server), so that all
// cameras start each frame together and none starts the next before all have finished.
//
// At its start the controller hands each follower its batch values, its breakpoints and the resume condition
// "TRIGGER", then starts the same process there. A follower then holds at every enabled breakpoint until a client
// writes its "AGENT_IMAGER_RESUME". The controller, on "BARRIER", holds at the same breakpoints; barrier() waits
// until every follower shows "AGENT_IMAGER_PAUSED_AT" BUSY at the same breakpoint and frame, then writes "RESUME"
// to each and releases the controller.
//
// A follower leaves the synchronised capture when its process ends (or it never started, or it went away): the
// others no longer wait for it. Aborting the controller aborts the followers it started.
//
// The writes go through the agent's BusView, so to a follower of another server they carry this process's
// master token (the library adds it to every change it sends to a server of ours), which that server asks of
// remote clients before they may change an agent.
//
// Threads: the agent's strand; the followers' updates reach it as a listener of the BusView.

#include "modules/agents/common/BusView.h"
#include "modules/agents/common/Strand.h"
#include "modules/agents/imager/SequenceText.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velnor::agents::imager {

class SyncCoordinator final : public BusView::Listener
{
public:
    // How long a follower may take to answer its start before the others go on without it.
    static constexpr double kStartAnswerSeconds = 30;

    // What the controller hands every follower at the start.
    struct Start
    {
        BatchValues values;
        std::vector<std::pair<std::string, bool>> breakpoints; // every breakpoint item, on or off
        std::string process = "EXPOSURE";                      // the "AGENT_START_PROCESS" item
    };

    // `warn` says why a follower was left out or left; only told while the controller's run goes on.
    SyncCoordinator(Strand &strand, BusView &bus, std::function<void(const std::string &)> warn);
    ~SyncCoordinator() override;
    SyncCoordinator(const SyncCoordinator &) = delete;
    SyncCoordinator &operator=(const SyncCoordinator &) = delete;

    // Starts a synchronised capture with `followers` (bus names); any earlier one is forgotten. A follower that is
    // not on the bus, has no process (no camera chosen) or runs a process already is left out with a warning.
    void start(const std::vector<std::string> &followers, const Start &start);
    // Followers still taking part (started or starting).
    std::vector<std::string> followers() const;

    // The controller holds at `breakpoint` of `frame`: `release` is told once every follower holds there too
    // (at once without followers), after "RESUME" has been written to each. A barrier not yet passed is replaced.
    void barrier(const std::string &breakpoint, int64_t frame, std::function<void()> release);
    // The controller was aborted: the followers it started are aborted, and the capture is over.
    void abortFollowers();

    // BusView::Listener
    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                         const std::string &message) override;
    void propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property) override;

private:
    enum class Phase { Starting, Running, Ended };
    struct Follower
    {
        std::string name;
        Phase phase = Phase::Starting;
        Strand::TimerId answerTimer = 0;
    };
    struct Barrier
    {
        std::string breakpoint;
        int64_t frame = 0;
        std::function<void()> release;
    };

    Follower *find(const std::string &name);
    // The follower takes no further part; `why` is warned of when not empty.
    void leave(Follower &follower, const std::string &why);
    // Releases the barrier when every follower taking part holds at it.
    void check();
    bool holdsAt(const Follower &follower, const Barrier &barrier) const;
    void forget();

    Strand &strand_;
    BusView &bus_;
    std::function<void(const std::string &)> warn_;

    std::vector<Follower> followers_;
    Barrier barrier_;
    bool waiting_ = false; // barrier_ is held
};

} // namespace velnor::agents::imager

#pragma once

// The one thread an agent's state lives on.
//
// A Strand runs tasks one at a time, in order, on a thread of its own, with a queue of timers on
// the steady clock beside them. All of an agent's state is read and changed only in its tasks,
// so the agent needs no lock of its own: bus library callbacks (which run on the library's
// threads: a client's dispatcher, a connection's reader, the caller of a change) copy what they
// were given and post() it; timeouts and countdowns are postAfter(). A callback never waits on
// the strand, and the strand never holds a lock of its own while a task runs or is destroyed,
// so a task may call the bus library, post, cancel and stop.
//
// Order: tasks posted from one thread run in the order posted; a timer runs once it is due,
// after the tasks that were due before it. Each task runs to its end before the next begins.
//
// Time: timers and Clock::now() are on the agents' clock (AgentClock.h), the steady clock in the
// product; a test may move it on, and the strand's timers that fall due then run at once.
//
// Stopping: stop() drops every task and timer still queued (they never run; what they captured
// is destroyed on the caller's thread) and waits for the task that is running, unless it is
// called from that task. Afterwards post() and postAfter() drop what they are given. An agent's
// SHUTDOWN first runs its last work on the strand with sync(), then stops it, before it detaches
// from the bus: nothing of the agent runs on the strand once stop() returns.
//
// Built on the module timer thread (modules/common/Scheduler.h).

#include "modules/agents/common/AgentClock.h"
#include "modules/common/Scheduler.h"

#include <velnor_agent_clock.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace velnor::agents {

class Strand
{
public:
    using Clock = AgentClock;
    using Task = std::function<void()>;
    // Identifies a timer for cancel(); 0 is no timer.
    using TimerId = uint64_t;

    // `name` names the thread (the first 15 bytes), for debuggers and stack dumps.
    explicit Strand(const std::string &name);
    ~Strand(); // stop(); never from one of the strand's own tasks
    Strand(const Strand &) = delete;
    Strand &operator=(const Strand &) = delete;

    // Queues `task`; false when the strand has stopped (the task is dropped).
    bool post(Task task);
    // Runs `task` once `delay` has passed on the agents' clock; 0 when the strand has stopped.
    TimerId postAfter(Clock::duration delay, Task task);
    TimerId postAfter(double delaySeconds, Task task);
    // True when the timer was still queued: it will not run. From a task of the strand this is
    // exact; from another thread a timer that has just begun still runs.
    bool cancel(TimerId id);

    // Runs `task` on the strand and returns when it has run: true, or false when the strand
    // stopped before it could (the task is then dropped). Called from a task of the strand it
    // runs `task` at once. For starting and stopping an agent only: a bus callback must never
    // wait on the strand.
    bool sync(const Task &task);

    // See above. Safe to call again (later calls do nothing); not from two threads at once.
    void stop();

    // The calling thread is the strand's.
    bool isCurrent() const { return scheduler_.isCurrent(); }
    // Ends the process with a message when the caller is not on the strand: state of the agent
    // reached from a library callback is a fault that must not pass unseen, in any build.
    void assertCurrent(const char *where) const;

private:
    // What the agents' clock calls when a test moves it on.
    static bool nextDue(void *context, int64_t afterNs, int64_t *dueNs);
    static void bringForward(void *context, int64_t spanNs);

    velnor::devices::Scheduler scheduler_;
    velnor_clock_watcher watcher_{this, &Strand::nextDue, &Strand::bringForward};
};

} // namespace velnor::agents

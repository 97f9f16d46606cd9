#pragma once

// The one thread an agent's state lives on.
//
// A Strand runs tasks one at a time, in order, with a queue of timers on the steady clock beside
// them. All of an agent's state is read and changed only in its tasks, so the agent needs no
// lock of its own: bus library callbacks (which run on the library's threads: a client's
// dispatcher, a connection's reader, the caller of a change) copy what they were given and
// post() or dispatch() it; timeouts and countdowns are postAfter(). A callback never waits on
// the strand, and the strand never holds a lock of its own while a task runs or is destroyed,
// so a task may call the bus library, post, cancel and stop.
//
// Where tasks run: post() always queues for the strand's own thread. dispatch() runs the task at
// once on the calling thread when the strand is idle (no task running, none queued and due), and
// queues it as post() does otherwise: a library callback that lends its thread saves the hand-over
// to the strand's thread, which costs a wake-up (tens of microseconds on a loaded machine) on every
// write to the agent and every update it follows. Either way one task runs at a time, and a task
// that runs on a lent thread is the strand's as much as one on its own thread (isCurrent()). Work
// a task leaves for its thread once it has given the strand back goes to afterTask() (the agent's
// writes to a device: a device's change never runs while the strand is held).
//
// Order: tasks posted or dispatched from one thread run in the order given; a timer runs once it
// is due, after the tasks that were due before it. Each task runs to its end before the next
// begins, and the strand's thread waits while a lent thread runs one.
//
// Stopping: stop() drops every task and timer still queued (they never run; what they captured
// is destroyed on the caller's thread) and waits for the task that is running, on whichever
// thread, unless it is called from that task. Afterwards post(), dispatch() and postAfter() drop
// what they are given. An agent's SHUTDOWN first runs its last work on the strand with sync(),
// then stops it, before it detaches from the bus: nothing of the agent runs on the strand once
// stop() returns.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velnor::agents {

class Strand
{
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;
    // Identifies a timer for cancel(); 0 is no timer.
    using TimerId = uint64_t;

    // `name` names the thread (the first 15 bytes), for debuggers and stack dumps.
    explicit Strand(const std::string &name);
    ~Strand(); // stop(); never from one of the strand's own tasks
    Strand(const Strand &) = delete;
    Strand &operator=(const Strand &) = delete;

    // Queues `task` for the strand's thread; false when the strand has stopped (the task is dropped).
    bool post(Task task);
    // Runs `task` at once on the calling thread when the strand is idle, else queues it as post()
    // does; false when the strand has stopped (the task is dropped). For the library's callbacks
    // that hand the agent what happened: never from a thread that holds a lock a task may need.
    bool dispatch(Task task);
    // Runs `task` once `delay` has passed on the steady clock; 0 when the strand has stopped.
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

    // The calling thread runs a task of the strand now (on the strand's thread or a lent one).
    bool isCurrent() const { return runner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // The calling thread runs a task of the strand that dispatch() gave it, not the strand's own thread.
    bool onLentThread() const { return isCurrent() && std::this_thread::get_id() != threadId_; }
    // From a task on a lent thread: `work` runs on that thread once the task has returned and the
    // strand is free again (in the order given), before the thread goes back to its caller.
    // Elsewhere it runs at once.
    void afterTask(Task work);
    // Ends the process with a message when the caller is not on the strand: state of the agent
    // reached from a library callback is a fault that must not pass unseen, in any build.
    void assertCurrent(const char *where) const;

private:
    using Timers = std::multimap<Clock::time_point, std::pair<TimerId, Task>>;

    void loop();
    // With mutex_ held: a task is queued and due.
    bool due(Clock::time_point now) const { return !tasks_.empty() && tasks_.begin()->first <= now; }
    TimerId queue(Clock::time_point when, Task task);
    // Gives the strand back after a task; with mutex_ held.
    void release();

    mutable std::mutex mutex_;
    std::condition_variable wake_; // the strand's thread: a task, or the strand given back
    std::condition_variable idle_; // stop(): the running task has returned
    Timers tasks_;                 // posts (due when given) and timers, by due time
    TimerId nextId_ = 1;
    bool running_ = false; // a task runs, on the strand's thread or a lent one
    int lentWork_ = 0;     // lent threads running what their task left for after it (afterTask)
    bool stopping_ = false;
    std::atomic<std::thread::id> runner_{};
    std::thread::id threadId_;
    std::thread thread_;
};

} // namespace velnor::agents

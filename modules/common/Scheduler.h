#pragma once

// Time for a module's devices.
//
// A Scheduler runs timed tasks on one thread of its own: an exposure counting down, a cooler
// ramping, a wheel turning, a focuser stepping, a guide pulse ending. A TaskQueue runs long
// tasks one after the other on another thread (a camera reading out and encoding a frame), so
// that they never hold up the timers. Tasks take their device's lock themselves and must check,
// under it, that what they were scheduled for still holds: cancel() cannot stop a task that has
// already begun. stop() joins the thread and drops what is pending; later requests are ignored.
// Modules stop both before they detach their devices.
//
// Neither holds its own lock while a task runs or while a task is destroyed (run, cancelled or
// dropped), so a task, or what it captured, may post, cancel and stop freely.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace velnor::devices {

class Scheduler
{
public:
    using Clock = std::chrono::steady_clock;

    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    // Runs `task` after `seconds`; returns an id for cancel() (0 once stopped).
    uint64_t after(double seconds, std::function<void()> task);
    // Runs `task` at `due`. Tasks due at the same time run in the order they were given.
    uint64_t at(Clock::time_point due, std::function<void()> task);
    // True when the task was still pending: it will not run. Called from the scheduler's own
    // thread this is exact; from another thread a task that has just begun still runs.
    bool cancel(uint64_t id);
    void stop();
    // The calling thread is the scheduler's own (the one its tasks run on).
    bool isCurrent() const { return std::this_thread::get_id() == threadId_; }

    // Seconds on the scheduler's monotonic clock since it was made.
    double now() const;

    // For a clock that tests move on (the agents' strands, modules/agents/common/Strand.h): the
    // due time of the first task due later than `after`, if any; and every pending task moved
    // `span` earlier, their order kept.
    std::optional<Clock::time_point> firstDueAfter(Clock::time_point after);
    void bringForward(Clock::duration span);

private:
    void loop();

    const Clock::time_point epoch_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::pair<uint64_t, std::function<void()>>> tasks_;
    uint64_t nextId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id threadId_;
};

// One timer of a device: start() replaces what it had pending, cancel() drops it; both with the
// device's lock held. The task runs with the lock held, and only if the timer has not been started
// again or cancelled since: a task that has already begun then does nothing.
class Timer
{
public:
    Timer(Scheduler &scheduler, std::mutex &lock)
        : scheduler_(scheduler)
        , lock_(lock)
    {}

    void start(double seconds, std::function<void()> task);
    void cancel();
    // Moves on with every start() and cancel(); work a task hands on can check it later.
    uint64_t generation() const { return generation_; }

private:
    Scheduler &scheduler_;
    std::mutex &lock_;
    uint64_t generation_ = 0;
    uint64_t id_ = 0;
};

class TaskQueue
{
public:
    TaskQueue();
    ~TaskQueue();
    TaskQueue(const TaskQueue &) = delete;
    TaskQueue &operator=(const TaskQueue &) = delete;

    void post(std::function<void()> task);
    void stop();

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace velnor::devices

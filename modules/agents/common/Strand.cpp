#include "modules/agents/common/Strand.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace velnor::agents {

namespace {

// Linux keeps 15 bytes of a thread's name.
constexpr size_t maxThreadNameBytes = 15;

// What sync() waits for. The task posted holds it; once that task is gone, run or dropped, the
// last reference ends and the waiter wakes.
struct SyncState
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool ran = false;
};

struct SyncSignal
{
    std::shared_ptr<SyncState> state;
    bool ran = false;
    ~SyncSignal()
    {
        std::lock_guard lock(state->mutex);
        state->ran = ran;
        state->done = true;
        state->finished.notify_all();
    }
};

using Steady = std::chrono::steady_clock;

} // namespace

AgentClock::time_point AgentClock::now() noexcept
{
    return time_point(Steady::now().time_since_epoch() + std::chrono::nanoseconds(velnor_agent_clock_lead_ns()));
}

// The scheduler keeps its tasks on the steady clock: a timer of the agents' clock is queued at
// the steady time it falls due now, and brought forward when the clock moves on.
Strand::Strand(const std::string &name)
{
    scheduler_.at(Steady::now(), [threadName = name.substr(0, maxThreadNameBytes)] {
        pthread_setname_np(pthread_self(), threadName.c_str());
    });
    velnor_agent_clock_watch(&watcher_);
}

Strand::~Strand()
{
    stop();
}

bool Strand::post(Task task)
{
    return scheduler_.at(Steady::now(), std::move(task)) != 0;
}

Strand::TimerId Strand::postAfter(Clock::duration delay, Task task)
{
    return scheduler_.at(Steady::now() + std::max(delay, Clock::duration::zero()), std::move(task));
}

Strand::TimerId Strand::postAfter(double delaySeconds, Task task)
{
    const double seconds = delaySeconds > 0 ? delaySeconds : 0.0;
    return postAfter(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                     std::move(task));
}

bool Strand::cancel(TimerId id)
{
    return scheduler_.cancel(id);
}

bool Strand::sync(const Task &task)
{
    if (isCurrent()) {
        task();
        return true;
    }
    auto state = std::make_shared<SyncState>();
    {
        auto signal = std::make_shared<SyncSignal>();
        signal->state = state;
        // The task runs before sync() returns, so it may refer to `task`.
        post([signal, &task] {
            task();
            signal->ran = true;
        });
    }
    std::unique_lock lock(state->mutex);
    state->finished.wait(lock, [&] { return state->done; });
    return state->ran;
}

void Strand::stop()
{
    // The scheduler first: a clock moving this strand on meanwhile finds its queue dropped.
    scheduler_.stop();
    velnor_agent_clock_unwatch(&watcher_);
}

bool Strand::nextDue(void *context, int64_t afterNs, int64_t *dueNs)
{
    auto *strand = static_cast<Strand *>(context);
    const auto due = strand->scheduler_.firstDueAfter(Steady::time_point(std::chrono::nanoseconds(afterNs)));
    if (!due)
        return false;
    *dueNs = std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count();
    return true;
}

void Strand::bringForward(void *context, int64_t spanNs)
{
    auto *strand = static_cast<Strand *>(context);
    strand->scheduler_.bringForward(std::chrono::duration_cast<Steady::duration>(std::chrono::nanoseconds(spanNs)));
    // What is due now, the timers just brought forward among it, runs before a task posted now.
    if (!strand->isCurrent())
        strand->sync([] {});
}

void Strand::assertCurrent(const char *where) const
{
    if (isCurrent())
        return;
    std::fprintf(stderr, "%s: not on the strand: agent state reached from another thread\n", where);
    std::abort();
}

} // namespace velnor::agents

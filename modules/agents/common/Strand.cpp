#include "modules/agents/common/Strand.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velnor::agents {

namespace {

// Linux keeps 15 bytes of a thread's name.
constexpr size_t maxThreadNameBytes = 15;

// What the task running on this lent thread leaves for after it (afterTask); one list per task that
// runs here, so that a task of another strand dispatched from within keeps its own.
thread_local std::vector<Strand::Task> *afterTaskWork = nullptr;
// The strand whose task's after-work this thread runs now, if any.
thread_local const Strand *lentWorkOf = nullptr;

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

} // namespace

Strand::Strand(const std::string &name)
    : thread_([this, threadName = name.substr(0, maxThreadNameBytes)] {
        pthread_setname_np(pthread_self(), threadName.c_str());
        loop();
    })
{
    threadId_ = thread_.get_id();
}

Strand::~Strand()
{
    stop();
}

Strand::TimerId Strand::queue(Clock::time_point when, Task task)
{
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock(); // the task is destroyed without the lock
        return 0;
    }
    const TimerId id = nextId_++;
    const bool first = tasks_.empty() || when < tasks_.begin()->first;
    tasks_.emplace(when, std::make_pair(id, std::move(task)));
    lock.unlock();
    // The thread sleeps until the earliest task is due, or until the strand is given back: a task
    // due later than one already queued changes neither.
    if (first)
        wake_.notify_one();
    return id;
}

bool Strand::post(Task task)
{
    return queue(Clock::now(), std::move(task)) != 0;
}

bool Strand::dispatch(Task task)
{
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        return false;
    }
    const auto now = Clock::now();
    if (running_ || due(now)) {
        lock.unlock();
        return queue(now, std::move(task)) != 0;
    }
    running_ = true;
    runner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    lock.unlock();

    std::vector<Task> after;
    std::vector<Task> *outer = std::exchange(afterTaskWork, &after);
    task();
    task = nullptr; // what the task captured goes while the strand is still held, as on its own thread
    afterTaskWork = outer;
    lock.lock();
    release();
    if (after.empty())
        return true;
    // stop() waits for this too: the work may use what the agent drops once its strand has stopped.
    ++lentWork_;
    lock.unlock();
    const Strand *outerWork = std::exchange(lentWorkOf, this);
    for (Task &work : after) {
        work();
        work = nullptr;
    }
    lentWorkOf = outerWork;
    lock.lock();
    if (--lentWork_ == 0)
        idle_.notify_all();
    return true;
}

void Strand::release()
{
    running_ = false;
    runner_.store(std::thread::id(), std::memory_order_relaxed);
    idle_.notify_all();
    if (!tasks_.empty())
        wake_.notify_one();
}

void Strand::afterTask(Task work)
{
    if (afterTaskWork && onLentThread())
        afterTaskWork->push_back(std::move(work));
    else
        work();
}

Strand::TimerId Strand::postAfter(Clock::duration delay, Task task)
{
    return queue(Clock::now() + std::max(delay, Clock::duration::zero()), std::move(task));
}

Strand::TimerId Strand::postAfter(double delaySeconds, Task task)
{
    const double seconds = delaySeconds > 0 ? delaySeconds : 0.0;
    return postAfter(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                     std::move(task));
}

bool Strand::cancel(TimerId id)
{
    if (id == 0)
        return false;
    Task cancelled; // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->second.first == id) {
            cancelled = std::move(it->second.second);
            tasks_.erase(it);
            return true;
        }
    }
    return false;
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
    Timers dropped; // destroyed after the lock is released
    {
        std::unique_lock lock(mutex_);
        if (stopping_ && !thread_.joinable())
            return;
        stopping_ = true;
        dropped.swap(tasks_);
        wake_.notify_all();
        // The task running on a lent thread ends first, with what it left for after it, unless it is
        // the one that stops.
        const bool current = isCurrent();
        const int ownWork = lentWorkOf == this ? 1 : 0;
        idle_.wait(lock, [&] { return (current || !running_) && lentWork_ == ownWork; });
    }
    dropped.clear();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void Strand::loop()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty() || running_) {
            wake_.wait(lock);
            continue;
        }
        const auto due = tasks_.begin()->first;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        Task task = std::move(tasks_.begin()->second.second);
        tasks_.erase(tasks_.begin());
        running_ = true;
        runner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        lock.unlock();
        task();
        task = nullptr; // what the task captured goes before the lock is taken again
        lock.lock();
        release();
    }
}

void Strand::assertCurrent(const char *where) const
{
    if (isCurrent())
        return;
    std::fprintf(stderr, "%s: not on the strand: agent state reached from another thread\n", where);
    std::abort();
}

} // namespace velnor::agents

/*
 * Runs callbacks on threads owned by Scheduler and TaskQueue. Scheduler keeps tasks in a multimap
 * sorted by due time, so its loop looks only at the first entry and sleeps until that is due or a
 * notify says something changed. TaskQueue has the same shape around a first-in, first-out deque.
 * Timer sits on a Scheduler and uses a generation count to disarm tasks that were cancelled too
 * late.
 */
#include "modules/common/Scheduler.h"

namespace velnor::devices {

Scheduler::Scheduler()
    : thread_([this] { loop(); })
{
    // Kept apart from thread_, whose own id becomes empty once it is joined.
    threadId_ = thread_.get_id();
}

Scheduler::~Scheduler()
{
    stop();
}

uint64_t Scheduler::after(double seconds, std::function<void()> task)
{
    // Negative and NaN delays fail the test and become 0, so the task is due at once.
    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds > 0 ? seconds : 0.0));
    return at(due, std::move(task));
}

uint64_t Scheduler::at(Clock::time_point due, std::function<void()> task)
{
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock(); // the task is destroyed without the lock
        return 0;
    }
    const uint64_t id = nextId_++;
    tasks_.emplace(due, std::make_pair(id, std::move(task)));
    // The new task may be due before the one the loop is sleeping towards.
    wake_.notify_all();
    return id;
}

bool Scheduler::cancel(uint64_t id)
{
    if (id == 0)
        return false;
    std::function<void()> cancelled; // destroyed after the lock is released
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

void Scheduler::stop()
{
    decltype(tasks_) dropped; // destroyed after the lock is released
    {
        std::lock_guard lock(mutex_);
        // After a stop() from one of its own tasks the thread is still joinable, so a later call
        // must go on to the join.
        if (stopping_ && !thread_.joinable())
            return;
        stopping_ = true;
        dropped.swap(tasks_);
    }
    wake_.notify_all();
    // A thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

double Scheduler::now() const
{
    return std::chrono::duration<double>(Clock::now() - epoch_).count();
}

std::optional<Scheduler::Clock::time_point> Scheduler::firstDueAfter(Clock::time_point after)
{
    std::lock_guard lock(mutex_);
    // Strictly later: with tasks due at 3, 5 and 8, `after` = 5 gives 8.
    const auto first = tasks_.upper_bound(after);
    if (first == tasks_.end())
        return std::nullopt;
    return first->first;
}

void Scheduler::bringForward(Clock::duration span)
{
    {
        std::lock_guard lock(mutex_);
        // Map keys cannot be changed in place, so the map is rebuilt; ids move along and stay
        // valid for cancel().
        decltype(tasks_) moved;
        // Taken in order and each placed after its equals, so tasks due together keep their order.
        for (auto &[due, task] : tasks_)
            moved.emplace_hint(moved.end(), due - span, std::move(task));
        tasks_.swap(moved);
    }
    wake_.notify_all();
}

void Scheduler::loop()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            wake_.wait(lock);
            continue;
        }
        // Copied, because the entry may be cancelled while the wait has released the lock.
        const auto due = tasks_.begin()->first;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        std::function<void()> task = std::move(tasks_.begin()->second.second);
        tasks_.erase(tasks_.begin());
        lock.unlock();
        task();
        task = nullptr; // what the task captured goes before the lock is taken again
        lock.lock();
    }
}

void Timer::start(double seconds, std::function<void()> task)
{
    cancel();
    // If start() makes the generation 5 and a restart makes it 6, a first task already waiting for
    // the lock finds 5 and does nothing. The capture of `this` means the timer must outlive its
    // tasks.
    id_ = scheduler_.after(seconds, [this, generation = generation_, task = std::move(task)] {
        std::lock_guard lock(lock_);
        if (generation == generation_)
            task();
    });
}

void Timer::cancel()
{
    ++generation_;
    scheduler_.cancel(id_);
}

TaskQueue::TaskQueue()
    : thread_([this] { loop(); })
{}

TaskQueue::~TaskQueue()
{
    stop();
}

void TaskQueue::post(std::function<void()> task)
{
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock(); // the task is destroyed without the lock
        return;
    }
    tasks_.push_back(std::move(task));
    wake_.notify_all();
}

void TaskQueue::stop()
{
    std::deque<std::function<void()>> dropped; // destroyed after the lock is released
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(tasks_);
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void TaskQueue::loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // Checked before the queue, so tasks still waiting at a stop are not run.
        if (stopping_)
            return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

} // namespace velnor::devices

/*
 * Runs tasks one at a time on a single thread, limiting how many tasks and bytes are in hand.
 * push() blocks its caller until there is room, while enqueue() parks a task that does not fit in
 * heldBack_. After each task, loop() gives back its share, takes in parked tasks first and then
 * wakes blocked producers. One mutex guards all the counters and both queues; tasks and `queued`
 * calls run outside it.
 */
#include "modules/agents/imager/StorageWorker.h"

namespace velnor::agents::imager {

StorageWorker::StorageWorker(Limits limits)
    : limits_(limits)
    , thread_([this] { loop(); })
{}

StorageWorker::~StorageWorker()
{
    stop();
}

bool StorageWorker::fits(int64_t bytes) const
{
    if (held_ == 0)
        return true;
    // The running task still counts: with maxFrames 2, one running and one queued leave no room
    // for a third.
    return held_ < limits_.maxFrames && heldBytes_ + bytes <= limits_.maxBytes;
}

StorageWorker::Push StorageWorker::push(int64_t bytes, std::function<void()> task, std::stop_token interrupt)
{
    std::unique_lock lock(mutex_);
    if (stopping_)
        return Push::Stopped;
    // Parked tasks block a push even if it would fit, so it cannot overtake them.
    if (!heldBack_.empty() || !fits(bytes)) {
        ++waiting_;
        // Returns the predicate's value, so an interrupt that comes when there is room still
        // queues the task.
        const bool room = room_.wait(lock, interrupt, [&] { return stopping_ || (heldBack_.empty() && fits(bytes)); });
        --waiting_;
        if (stopping_)
            return Push::Stopped;
        if (!room)
            return Push::Interrupted;
    }
    queue_.push_back({bytes, std::move(task), {}});
    ++held_;
    heldBytes_ += bytes;
    work_.notify_one();
    return Push::Queued;
}

bool StorageWorker::enqueue(int64_t bytes, std::function<void()> task, std::function<void()> queued)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        if (!heldBack_.empty() || !fits(bytes)) {
            heldBack_.push_back({bytes, std::move(task), std::move(queued)});
            return true;
        }
        queue_.push_back({bytes, std::move(task), {}});
        ++held_;
        heldBytes_ += bytes;
    }
    work_.notify_one();
    if (queued)
        queued();
    return true;
}

std::vector<std::function<void()>> StorageWorker::admitHeld()
{
    std::vector<std::function<void()>> told;
    // Stopping takes in every held task: each is a frame already captured, and stop() stores what it was given.
    while (!heldBack_.empty() && (stopping_ || fits(heldBack_.front().bytes))) {
        Task task = std::move(heldBack_.front());
        heldBack_.pop_front();
        ++held_;
        heldBytes_ += task.bytes;
        if (task.queued)
            told.push_back(std::move(task.queued));
        queue_.push_back(std::move(task));
    }
    return told;
}

void StorageWorker::loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty() && !heldBack_.empty())
            admitHeld(); // stopping: nobody is told any more
        if (queue_.empty())
            return; // stopping, and everything queued has run
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task.run();
        task.run = nullptr; // what the task holds (the frame) goes before the room is given back
        lock.lock();
        // Held until now, not released when popped, so the limits cover the task while it runs.
        --held_;
        heldBytes_ -= task.bytes;
        std::vector<std::function<void()>> told = admitHeld();
        // All are woken because their sizes differ; each checks again whether its own task fits.
        room_.notify_all();
        if (!told.empty()) {
            lock.unlock();
            for (std::function<void()> &queued : told)
                queued();
            told.clear();
            lock.lock();
        }
    }
}

void StorageWorker::stop()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a waiter cannot miss it between its check and its sleep.
        stopping_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

size_t StorageWorker::waiting() const
{
    std::lock_guard lock(mutex_);
    return waiting_;
}

} // namespace velnor::agents::imager

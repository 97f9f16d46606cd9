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
    return held_ < limits_.maxFrames && heldBytes_ + bytes <= limits_.maxBytes;
}

StorageWorker::Push StorageWorker::push(int64_t bytes, std::function<void()> task, std::stop_token interrupt)
{
    std::unique_lock lock(mutex_);
    if (stopping_)
        return Push::Stopped;
    if (!fits(bytes)) {
        ++waiting_;
        const bool room = room_.wait(lock, interrupt, [&] { return stopping_ || fits(bytes); });
        --waiting_;
        if (stopping_)
            return Push::Stopped;
        if (!room)
            return Push::Interrupted;
    }
    queue_.push_back({bytes, std::move(task)});
    ++held_;
    heldBytes_ += bytes;
    work_.notify_one();
    return Push::Queued;
}

void StorageWorker::loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return; // stopping, and everything queued has run
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task.run();
        task.run = nullptr; // what the task holds (the frame) goes before the room is given back
        lock.lock();
        --held_;
        heldBytes_ -= task.bytes;
        room_.notify_all();
    }
}

void StorageWorker::stop()
{
    {
        std::lock_guard lock(mutex_);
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

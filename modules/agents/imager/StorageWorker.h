#pragma once

// The agent's one storage thread: it writes frames (and containers, and reads downloads) one task after the other,
// so the next exposure never waits for the disk, and a slow disk cannot make frames pile up in memory.
//
// The queue is bounded: it holds at most `maxFrames` tasks or `maxBytes` of frame data, whichever is reached first,
// counting the task being run. A producer whose task does not fit waits until it does; a wait ends early, without
// queueing, when the producer's stop token is triggered (the process was aborted). A task that fits is queued even
// then: a frame already captured is the user's and is stored. A task larger than `maxBytes` is taken when the queue
// is empty, so it never waits for ever.
//
// stop() lets the queued tasks finish (each is a file in flight), then joins the thread; later pushes and waiting
// producers get Stopped. Tasks run without any lock of the worker held; they report back themselves.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velnor::agents::imager {

class StorageWorker
{
public:
    struct Limits
    {
        size_t maxFrames = 2;
        int64_t maxBytes = int64_t(1) << 30; // 1 GiB
    };
    enum class Push { Queued, Interrupted, Stopped };

    StorageWorker()
        : StorageWorker(Limits{})
    {}
    explicit StorageWorker(Limits limits);
    ~StorageWorker();
    StorageWorker(const StorageWorker &) = delete;
    StorageWorker &operator=(const StorageWorker &) = delete;

    // Queues `task`, which holds `bytes` of frame data until it has run.
    Push push(int64_t bytes, std::function<void()> task, std::stop_token interrupt = {});
    void stop();

    // Producers waiting for room now (for tests and diagnostics).
    size_t waiting() const;

private:
    struct Task
    {
        int64_t bytes;
        std::function<void()> run;
    };
    bool fits(int64_t bytes) const;
    void loop();

    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable_any room_; // a task finished, or stop
    std::condition_variable_any work_; // a task was queued, or stop
    std::deque<Task> queue_;
    size_t held_ = 0;       // queued + running
    int64_t heldBytes_ = 0; // their bytes
    size_t waiting_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace velnor::agents::imager

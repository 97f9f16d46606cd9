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
#include <vector>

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
    // Queues `task` without waiting: when it does not fit, it is held in order behind the queue and taken in as
    // room is made. `queued` is told once the task is in the queue: at once on the caller's thread, or later on
    // the worker's (a producer that must not wait, the agent's strand, starts the next frame on it). Tasks held
    // behind the queue are taken in before any later push(), and all of them at stop(). False once stopping.
    bool enqueue(int64_t bytes, std::function<void()> task, std::function<void()> queued = {});
    void stop();

    // Producers waiting for room now (for tests and diagnostics).
    size_t waiting() const;

private:
    struct Task
    {
        int64_t bytes;
        std::function<void()> run;
        std::function<void()> queued; // enqueue(): told once taken into the queue
    };
    bool fits(int64_t bytes) const;
    // Moves held tasks into the queue while they fit; returns their `queued` calls, made without the lock.
    std::vector<std::function<void()>> admitHeld();
    void loop();

    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable_any room_; // a task finished, or stop
    std::condition_variable_any work_; // a task was queued, or stop
    std::deque<Task> queue_;
    std::deque<Task> heldBack_; // enqueue()d tasks that did not fit yet, in order
    size_t held_ = 0;           // queued + running
    int64_t heldBytes_ = 0;     // their bytes
    size_t waiting_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace velnor::agents::imager

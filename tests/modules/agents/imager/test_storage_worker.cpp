// The storage thread's bounded queue: tasks run in order, a producer waits while the queue holds its frames or its
// bytes, an abort ends that wait (and only the wait), and stop finishes what was queued. The barriers are the
// worker's own count of waiting producers and tasks that block on a latch, never sleeps.

#include "modules/agents/imager/StorageWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

using namespace velnor::agents::imager;

namespace {

using Push = StorageWorker::Push;

// True once `producers` wait; false if they never do (a worker that never makes a producer wait), after a bound
// far beyond any scheduling delay, so that such a fault fails instead of hanging.
bool waitUntilWaiting(const StorageWorker &worker, size_t producers)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (worker.waiting() != producers) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs tasks that each hold their place until released, and records the order they ran in.
class Gate
{
public:
    std::function<void()> task(int id)
    {
        return [this, id] {
            started_.count_down();
            release_.wait();
            std::lock_guard lock(mutex_);
            order_.push_back(id);
        };
    }
    void waitStarted() { started_.wait(); }
    void release() { release_.count_down(); }
    std::vector<int> order()
    {
        std::lock_guard lock(mutex_);
        return order_;
    }

private:
    std::latch started_{1};
    std::latch release_{1};
    std::mutex mutex_;
    std::vector<int> order_;
};

struct LimitCase
{
    const char *name;
    StorageWorker::Limits limits;
    std::vector<int64_t> frameBytes; // queued without waiting, the first one blocking the worker
    int64_t nextBytes;               // this one must wait
};

TEST(StorageWorker, AProducerWaitsWhileTheQueueIsFullUntilRoomOrAbort)
{
    const LimitCase cases[] = {
            {"two frames", {2, 1000}, {10, 10}, 10},
            {"bytes", {8, 100}, {60, 30}, 20},
            {"a frame over the byte limit waits for an empty queue", {8, 100}, {10}, 500},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool abort : {false, true}) {
            Gate gate; // outlives the worker, whose thread may still be in its task
            StorageWorker worker(c.limits);
            int id = 0;
            for (int64_t bytes : c.frameBytes) {
                ASSERT_EQ(worker.push(
                                  bytes, id == 0 ? gate.task(id) : [] {}),
                          Push::Queued);
                ++id;
            }
            gate.waitStarted();
            std::stop_source stop;
            std::promise<Push> pushed;
            std::thread producer([&] {
                pushed.set_value(worker.push(
                        c.nextBytes, [] {}, stop.get_token()));
            });
            const bool waited = waitUntilWaiting(worker, 1);
            EXPECT_TRUE(waited);
            if (abort && waited) {
                stop.request_stop();
                EXPECT_EQ(pushed.get_future().get(), Push::Interrupted);
                gate.release();
            } else {
                gate.release();
                EXPECT_EQ(pushed.get_future().get(), Push::Queued);
            }
            producer.join();
        }
    }
}

TEST(StorageWorker, AFrameThatFitsIsQueuedEvenAfterAnAbort)
{
    // The frame was captured; an abort stops waiting for room, not the saving of what is already there.
    StorageWorker worker;
    std::stop_source stop;
    stop.request_stop();
    std::promise<void> ran;
    EXPECT_EQ(worker.push(
                      10, [&] { ran.set_value(); }, stop.get_token()),
              Push::Queued);
    ran.get_future().get();
}

TEST(StorageWorker, TasksRunInOrderAndStopFinishesWhatWasQueued)
{
    std::vector<int> order;
    std::mutex mutex;
    {
        Gate gate;
        StorageWorker worker({100, int64_t(1) << 30});
        ASSERT_EQ(worker.push(1, gate.task(0)), Push::Queued);
        gate.waitStarted();
        for (int i = 1; i <= 20; ++i)
            ASSERT_EQ(worker.push(1,
                                  [&, i] {
                                      std::lock_guard lock(mutex);
                                      order.push_back(i);
                                  }),
                      Push::Queued);
        gate.release();
        worker.stop(); // every queued task is a file in flight: all of them run
        EXPECT_EQ(worker.push(1, [] {}), Push::Stopped);
    }
    std::vector<int> expected;
    for (int i = 1; i <= 20; ++i)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
}

TEST(StorageWorker, StopReleasesAWaitingProducer)
{
    Gate gate;
    StorageWorker worker({1, 1000});
    ASSERT_EQ(worker.push(1, gate.task(0)), Push::Queued);
    gate.waitStarted();
    std::promise<Push> pushed;
    std::thread producer([&] { pushed.set_value(worker.push(1, [] {})); });
    EXPECT_TRUE(waitUntilWaiting(worker, 1));
    std::thread stopper([&] { worker.stop(); });
    EXPECT_EQ(pushed.get_future().get(), Push::Stopped);
    gate.release();
    stopper.join();
    producer.join();
}

} // namespace

namespace {

// A producer that must not wait gives its tasks to enqueue(): those that do not fit are held in order and taken
// in as room is made, each told once queued; stop() still runs every one of them.
TEST(StorageWorker, EnqueueNeverWaitsAndTellsEachTaskOnceQueued)
{
    StorageWorker worker({2, int64_t(1) << 30});
    Gate gate;
    std::mutex mutex;
    std::vector<int> told, ran;
    auto task = [&](int id) {
        return [&, id] {
            std::lock_guard lock(mutex);
            ran.push_back(id);
        };
    };
    auto queued = [&](int id) {
        return [&, id] {
            std::lock_guard lock(mutex);
            told.push_back(id);
        };
    };
    ASSERT_TRUE(worker.enqueue(0, gate.task(0), queued(0)));
    gate.waitStarted();
    for (int id = 1; id <= 4; ++id)
        ASSERT_TRUE(worker.enqueue(0, task(id), queued(id))); // returns at once, fitting or not
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(told, (std::vector<int>{0, 1})); // the running task and one more fit
    }
    gate.release();
    worker.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(told, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(worker.enqueue(0, task(5), queued(5)));
}

} // namespace

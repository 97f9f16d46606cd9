// The strand an agent's state lives on: order, timers, cancelling, stopping, waiting.
#include "modules/agents/common/Strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using velnor::agents::Strand;
using namespace std::chrono_literals;

namespace strand_test {

// Something a test waits for, set once from any thread.
class Latch
{
public:
    void open()
    {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A log written only on the strand and read after sync() (which orders it).
using Log = std::vector<std::string>;

} // namespace strand_test
using namespace strand_test;

TEST(Strand, RunsPostsInOrderOnOneThreadOfItsOwn)
{
    Strand strand("test strand");
    EXPECT_FALSE(strand.isCurrent());
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    bool current = true;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(strand.post([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            current = current && strand.isCurrent();
        }));
    ASSERT_TRUE(strand.sync([] {}));
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    for (std::thread::id id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_TRUE(current);
}

// Timers run by their due time, not by the order they were set; a post made meanwhile runs
// before timers that are not due. Set from a task, so none can start before all are set, and due
// at times counted from one start, so that the task being held up between two of them (a loaded
// machine) cannot change their order.
TEST(Strand, TimersRunInTheOrderTheyFallDue)
{
    Strand strand("test strand");
    Log log;
    Latch done;
    strand.post([&] {
        const Strand::Clock::time_point start = Strand::Clock::now();
        const auto after = [&](Strand::Clock::duration delay) {
            return start + delay - Strand::Clock::now();
        };
        strand.postAfter(after(300ms), [&] {
            log.push_back("300 ms");
            done.open();
        });
        strand.postAfter(std::chrono::duration<double>(after(100ms)).count(), [&] { log.push_back("100 ms"); });
        strand.postAfter(after(200ms), [&] { log.push_back("200 ms"); });
        strand.post([&] { log.push_back("posted"); });
    });
    done.wait();
    strand.sync([] {});
    EXPECT_EQ(log, (Log{"posted", "100 ms", "200 ms", "300 ms"}));
}

// On the strand a cancel is exact: a timer that is already due but cancelled in the same task
// never runs. Cancelling what has run, or nothing, says so.
TEST(Strand, CancelOnTheStrandStopsEvenADueTimer)
{
    Strand strand("test strand");
    Log log;
    Strand::TimerId ran = 0;
    bool cancelledDue = false, cancelledRan = true, cancelledNothing = true;
    strand.sync([&] {
        const Strand::TimerId due = strand.postAfter(0ms, [&] { log.push_back("cancelled timer"); });
        ran = strand.postAfter(0ms, [&] { log.push_back("kept timer"); });
        cancelledDue = strand.cancel(due);
        cancelledNothing = strand.cancel(0);
    });
    strand.sync([&] { cancelledRan = strand.cancel(ran); });
    EXPECT_TRUE(cancelledDue);
    EXPECT_FALSE(cancelledRan);
    EXPECT_FALSE(cancelledNothing);
    EXPECT_EQ(log, (Log{"kept timer"}));
}

// stop() from another thread waits for the running task and drops what is queued, posts and
// timers alike; later posts are refused. What the dropped tasks held is released.
TEST(Strand, StopWaitsForTheRunningTaskAndDropsTheQueue)
{
    Strand strand("test strand");
    Latch running, release;
    std::atomic<bool> firstEnded{false}, droppedRan{false};
    auto held = std::make_shared<int>(7);
    strand.post([&] {
        running.open();
        release.wait();
        firstEnded = true;
    });
    running.wait();
    strand.post([&, held] { droppedRan = true; });
    strand.postAfter(0ms, [&, held] { droppedRan = true; });
    EXPECT_EQ(held.use_count(), 3);

    std::thread stopper([&] { strand.stop(); });
    // Once a post is refused, stop() has emptied the queue; it is still waiting for the task.
    while (strand.post([] {}))
        std::this_thread::yield();
    EXPECT_FALSE(firstEnded);
    release.open();
    stopper.join();
    EXPECT_TRUE(firstEnded);
    EXPECT_FALSE(droppedRan);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(strand.postAfter(0ms, [] {}), 0u);
    EXPECT_FALSE(strand.sync([] {}));
    strand.stop(); // again: nothing happens
}

// A task may stop its own strand (an agent giving up); the tasks after it never run.
TEST(Strand, StopFromATaskDropsTheRest)
{
    Strand strand("test strand");
    Log log;
    Latch stopped;
    strand.post([&] {
        strand.post([&] { log.push_back("after stop"); });
        strand.stop();
        log.push_back("stopping task ends");
        stopped.open();
    });
    stopped.wait();
    strand.stop(); // joins the thread
    EXPECT_EQ(log, (Log{"stopping task ends"}));
}

// Nothing of the strand is locked while a task runs or while what a task captured is destroyed:
// such a destructor may post (a handle that reports its own release), whether the task ran or
// was dropped by stop().
TEST(Strand, ATaskAndWhatItCapturedMayPostWithoutDeadlock)
{
    struct PostsWhenReleased
    {
        PostsWhenReleased(Strand *s, std::atomic<int> *p)
            : strand(s)
            , posts(p)
        {}
        PostsWhenReleased(const PostsWhenReleased &) = delete;
        Strand *strand;
        std::atomic<int> *posts;
        ~PostsWhenReleased()
        {
            if (strand->post([] {}))
                ++*posts;
        }
    };
    std::atomic<int> posts{0};
    {
        Strand strand("test strand");
        // The task holds the last reference, so the handle goes on the strand, after the task.
        Latch start;
        strand.post([&] { start.wait(); });
        auto ranHandle = std::make_shared<PostsWhenReleased>(&strand, &posts);
        strand.post([ranHandle] {});
        ranHandle.reset();
        start.open();
        ASSERT_TRUE(strand.sync([] {}));
        EXPECT_EQ(posts, 1) << "released after it ran, with the strand running";

        Latch release;
        strand.post([&] { release.wait(); });
        auto droppedHandle = std::make_shared<PostsWhenReleased>(&strand, &posts);
        strand.postAfter(1h, [droppedHandle] {});
        const Strand::TimerId cancelled = strand.postAfter(1h, [droppedHandle] {});
        droppedHandle.reset();
        EXPECT_TRUE(strand.cancel(cancelled));
        std::thread stopper([&] { strand.stop(); });
        while (strand.post([] {}))
            std::this_thread::yield();
        release.open();
        stopper.join();
    }
    EXPECT_EQ(posts, 1) << "a post from a task dropped by stop() is refused, not deadlocked";
}

// sync() from the strand's own task runs at once instead of waiting for itself.
TEST(Strand, SyncFromTheStrandRunsAtOnce)
{
    Strand strand("test strand");
    Log log;
    strand.sync([&] {
        strand.post([&] { log.push_back("posted"); });
        EXPECT_TRUE(strand.sync([&] { log.push_back("nested sync"); }));
        log.push_back("outer");
    });
    strand.sync([] {});
    EXPECT_EQ(log, (Log{"nested sync", "outer", "posted"}));
}

TEST(StrandDeathTest, AgentStateFromAnotherThreadEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Strand strand("test strand");
    strand.sync([&] { strand.assertCurrent("on the strand"); });
    EXPECT_DEATH(strand.assertCurrent("ImagerAgent::changeProperty"), "ImagerAgent::changeProperty: not on the strand");
}

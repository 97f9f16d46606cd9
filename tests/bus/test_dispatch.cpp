// The dispatch helpers: which thread runs what, and who waits.

#include "bus/Dispatch.h"

#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// On the main thread the block has to run in place: queued and then waited for, it would leave the
// main thread waiting for itself. The order 1, 2, 3 shows that the nested call finishes before the
// outer block goes on.
TEST(Dispatch, SyncMainRunsDirectlyOnTheMainThreadAndNests)
{
    ASSERT_TRUE(isMainThread());
    std::vector<int> order;
    const int result = syncMain([&] {
        order.push_back(1);
        syncMain([&] { order.push_back(2); });
        order.push_back(3);
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Dispatch, SyncMainFromAWorkerWaitsForTheMainThread)
{
    // Written on other threads, hence atomic. returned is set last, so once the wait sees it,
    // ranOnMain and result already hold their final values.
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> returned{false};
    std::atomic<int> result{0};
    asyncGlobal([&] {
        result = syncMain([&] {
            ranOnMain = isMainThread();
            return 7;
        });
        returned = true;
    });
    // The block given to syncMain runs on this thread, so the wait has to let queued main-thread
    // work through; simply sleeping here would keep the worker stuck in syncMain.
    ASSERT_TRUE(testsupport::waitFor([&] { return returned.load(); }));
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(result, 7);
}

TEST(Dispatch, AsyncHelpersNeverRunInsideTheCall)
{
    std::atomic<int> mainRuns{0};
    std::atomic<bool> laterOnWorker{false};
    std::atomic<bool> laterRan{false};
    asyncMain([&] { ++mainRuns; });
    asyncGlobalAfter(
            [&] {
                laterOnWorker = !isMainThread();
                laterRan = true;
            },
            0);
    // Nothing queued on the main thread can have run: it is busy here.
    EXPECT_EQ(mainRuns, 0);
    // The two helpers finish on different threads in no fixed order, so the wait asks for both
    // results.
    ASSERT_TRUE(testsupport::waitFor([&] { return laterRan.load() && mainRuns == 1; }));
    EXPECT_TRUE(laterOnWorker);
}

TEST(Dispatch, DelayedWorkRunsInDeadlineOrder)
{
    std::mutex mutex;
    std::vector<int> order;
    // Queued as 3, 1, 2 with delays of 0.15, 0.05 and 0.10 seconds, so neither queueing order nor
    // luck gives 1, 2, 3; only the deadlines do.
    for (int i : {3, 1, 2})
        asyncGlobalAfter(
                [&, i] {
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                },
                0.05 * i);
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::lock_guard lock(mutex);
        return order.size() == 3;
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Dispatch, MainQueueKeepsOrder)
{
    // Needs no lock: the blocks push on the main thread, which is also the one running this test.
    std::vector<int> order;
    for (int i = 0; i < 100; ++i)
        asyncMain([&, i] { order.push_back(i); });
    ASSERT_TRUE(testsupport::waitFor([&] { return order.size() == 100; }));
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(Dispatch, SyncGlobalRunsOnAWorkerAndWaits)
{
    // A plain bool is enough, because syncGlobal returns only after the block has run.
    bool onWorker = false;
    syncGlobal([&] { onWorker = !isMainThread(); });
    EXPECT_TRUE(onWorker);
    // From a worker too: a blocked worker does not starve the one it waits for.
    std::atomic<int> depth{0};
    // Two workers wait here while a third sets depth, so a pool without a free or new thread would
    // hang.
    syncGlobal([&] { syncGlobal([&] { syncGlobal([&] { depth = 3; }); }); });
    EXPECT_EQ(depth, 3);
}

TEST(Dispatch, ThePoolGrowsWhileWorkersBlock)
{
    // More blocked workers than cores: the last task still runs and releases them all.
    constexpr int blocked = 64;
    std::atomic<int> waiting{0};
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    for (int i = 0; i < blocked; ++i)
        asyncGlobal([&] {
            ++waiting;
            while (!release)
                QThread::msleep(1);
            ++finished;
        });
    // Queued last, this task needs a thread beyond the 64 blocked ones. It holds back the release
    // until waiting reaches 64, so that all of them are blocked at the same moment.
    asyncGlobal([&] {
        while (waiting < blocked)
            QThread::msleep(1);
        release = true;
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return finished == blocked; }));
    release = true;
}

TEST(Dispatch, DeliveryWorkersParkNoMoreThanTheirLimitAndTheRestWaitTheirTurn)
{
    // Deliveries of properties locked from outside park their workers: never more than the
    // limit at once, and those queued behind them run once the locks are let go.
    constexpr int tasks = 3 * maxDeliveryWorkers;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> finished{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < tasks; ++i)
        asyncDelivery([&] {
            const int now = ++running;
            // Raises peak to now unless another task has recorded more. A failed exchange reloads
            // seen: with peak 2 and now 4, if another task stores 5 first, seen becomes 5 and the
            // loop ends.
            for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {}
            while (!release)
                QThread::msleep(1);
            --running;
            ++finished;
        });
    // The outcome is kept and asserted only after the release: a failing ASSERT returns from the
    // test, and the parked tasks would still be looping on its local variables.
    const bool filled = testsupport::waitFor([&] { return running == maxDeliveryWorkers; });
    release = true;
    ASSERT_TRUE(filled);
    ASSERT_TRUE(testsupport::waitFor([&] { return finished == tasks; }));
    EXPECT_EQ(peak, maxDeliveryWorkers);
}

TEST(Dispatch, TheSendQueueIsFirstInFirstOutAcrossThreads)
{
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> senders;
    // Each thread queues its own increasing numbers; their relative order must survive.
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                asyncSend([&, t, i] {
                    std::lock_guard lock(mutex);
                    // Sender and number in one value: thread 2's number 15 becomes 2015, split
                    // again below by / 1000 and % 1000. This works while each thread queues no
                    // more than 1000 numbers.
                    order.push_back(t * 1000 + i);
                });
        });
    // Joined before the drain, so that all 800 blocks are queued by the time it starts.
    for (std::thread &s : senders)
        s.join();
    drainSendQueue();
    ASSERT_EQ(order.size(), 800u);
    // Starts at -1 so that each thread's first number, 0, counts as an increase. How the four
    // threads interleave is left open.
    int last[4] = {-1, -1, -1, -1};
    for (int v : order) {
        const int t = v / 1000;
        EXPECT_LT(last[t], v % 1000);
        last[t] = v % 1000;
    }
}

TEST(Dispatch, TheConnectionQueueRunsOneThingAtATimeInOrderAndHoldsUpNoSends)
{
    std::atomic<bool> release{false};
    std::mutex mutex;
    std::vector<int> order;
    const auto note = [&](int step) {
        std::lock_guard lock(mutex);
        order.push_back(step);
    };
    // A slow first step: the next ones wait for it, however long it blocks.
    asyncConnection([&] {
        // Steps 1 and 2 enclose the blocking loop; a second block running alongside would put 3, 4
        // or 5 between them.
        note(1);
        while (!release)
            QThread::msleep(1);
        note(2);
    });
    for (int step = 3; step <= 5; ++step)
        asyncConnection([&, step] { note(step); });
    // Step 1 must be noted before the send queue is drained, otherwise the drain might finish
    // before the connection queue is blocked at all.
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::lock_guard lock(mutex);
        return !order.empty();
    }));
    // Property changes go on meanwhile.
    drainSendQueue();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, std::vector<int>{1});
    }
    release = true;
    EXPECT_TRUE(testsupport::waitFor([&] {
        std::lock_guard lock(mutex);
        return order.size() == 5;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

} // namespace

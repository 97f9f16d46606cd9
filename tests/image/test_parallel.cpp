// The image pool: chunked work, and waiting until its helpers are idle.
#include "image/Parallel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

namespace {

// Runs a job in which the calling thread waits until a helper has taken a chunk, so that the
// pool's helpers certainly take part. Every item must be covered once. Returns the kernel's
// ids of the helper threads (not the caller), which, unlike pthread ids, are not handed to a
// new thread as soon as an old one ends.
std::set<pid_t> runSharedJob()
{
    constexpr int64_t items = 64;
    std::vector<int> covered(items, 0);
    std::set<pid_t> helpers;
    std::mutex lock;
    std::condition_variable helped;
    const pid_t caller = gettid();
    parallelFor(items, 1, [&](int64_t begin, int64_t end) {
        std::unique_lock guard(lock);
        for (int64_t i = begin; i < end; ++i)
            ++covered[size_t(i)];
        if (gettid() == caller) {
            helped.wait(guard, [&] { return !helpers.empty(); });
        } else {
            helpers.insert(gettid());
            helped.notify_all();
        }
    });
    for (int64_t i = 0; i < items; ++i)
        EXPECT_EQ(covered[size_t(i)], 1) << "item " << i;
    return helpers;
}

bool disjoint(const std::set<pid_t> &a, const std::set<pid_t> &b)
{
    for (pid_t t : a)
        if (b.count(t))
            return false;
    return true;
}

} // namespace

// Helpers stay in the pool after a job and take the next one; once waitForImageThreadsIdle has
// returned, none of them is left (so a module's code can be unloaded), and the next job gets
// new ones.
TEST(ImagePool, WaitForIdleEndsTheHelpersAndThePoolStillWorks)
{
    setImageThreadCount(4);
    const std::set<pid_t> first = runSharedJob();
    ASSERT_FALSE(first.empty());
    std::set<pid_t> kept;
    // A job may be served by fewer helpers, and on a loaded machine the first helper to wake may take
    // every chunk job after job: tries are cheap, and the bound only marks a pool that lost its helpers.
    for (int i = 0; i < 2000 && disjoint(first, kept); ++i)
        kept = runSharedJob();
    EXPECT_FALSE(disjoint(first, kept)) << "without waiting, the same helpers serve the next job";

    waitForImageThreadsIdle();
    const std::set<pid_t> fresh = runSharedJob();
    ASSERT_FALSE(fresh.empty());
    std::set<pid_t> earlier = first;
    earlier.insert(kept.begin(), kept.end());
    EXPECT_TRUE(disjoint(earlier, fresh)) << "a helper of before the wait is still in the pool";
    waitForImageThreadsIdle();
    setImageThreadCount(0);
}

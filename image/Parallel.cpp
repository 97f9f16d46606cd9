#include "image/Parallel.h"

#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

std::atomic<int> configuredThreads{0};

int defaultThreads()
{
    return std::max(1, int(std::thread::hardware_concurrency()));
}

// A pool of its own, so that image work never queues behind the application's blocking tasks
// on the global pool. Made on first use; in the application never destroyed (its threads end
// with the process). A module that links the image core frees it with waitForImageThreadsIdle
// before its code is unloaded, and a later job makes a new one. Held through a pointer that is
// never destroyed, so that nothing of it runs at exit; callers of parallelFor keep it alive
// while they use it.
std::mutex poolMutex;
std::shared_ptr<QThreadPool> *pool = nullptr; // under poolMutex

std::shared_ptr<QThreadPool> imagePool()
{
    std::lock_guard lock(poolMutex);
    if (!pool) {
        auto made = std::make_shared<QThreadPool>();
        made->setMaxThreadCount(std::max(1, imageThreadCount() - 1));
        made->setExpiryTimeout(30000);
        pool = new std::shared_ptr<QThreadPool>(std::move(made));
    }
    return *pool;
}

// Shared by the caller and the helpers. Helpers that start after every chunk was taken only
// touch this record (kept alive by their shared_ptr), never the caller's work function.
struct Job
{
    const std::function<void(int64_t, int64_t)> *work = nullptr;
    int64_t count = 0;
    int64_t chunks = 0;
    std::atomic<int64_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    int64_t done = 0;

    void run()
    {
        for (;;) {
            const int64_t c = next.fetch_add(1);
            if (c >= chunks)
                return;
            const int64_t begin = count * c / chunks;
            const int64_t end = count * (c + 1) / chunks;
            (*work)(begin, end);
            std::lock_guard lock(mutex);
            if (++done == chunks)
                finished.notify_all();
        }
    }
};

// A helper's task, made on the caller's thread and run on a pooled one. QThreadPool hands it over
// under its QMutex, which waits on a futex ThreadSanitizer does not see (Qt is not built with it):
// under that sanitizer the hand-over is told to it, from the task's own address, so that what the
// caller wrote before starting the task is ordered before what the task reads. Nothing otherwise.
struct Helper
{
    std::shared_ptr<Job> job;

    static void handOver([[maybe_unused]] const Helper *task)
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(const_cast<Helper *>(task));
#endif
    }
    void operator()() const
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(const_cast<Helper *>(this));
#endif
        job->run();
    }
};

} // namespace

void setImageThreadCount(int threads)
{
    configuredThreads = threads > 0 ? threads : 0;
    imagePool()->setMaxThreadCount(std::max(1, imageThreadCount() - 1));
}

void waitForImageThreadsIdle()
{
    std::shared_ptr<QThreadPool> released;
    {
        std::lock_guard lock(poolMutex);
        if (!pool)
            return;
        released = std::move(*pool);
        delete pool;
        pool = nullptr;
    }
    // Jobs already running keep their own reference; the last one out frees the pool, whose
    // destructor waits for its threads.
    released->waitForDone();
}

int imageThreadCount()
{
    const int t = configuredThreads.load();
    return t > 0 ? t : defaultThreads();
}

void parallelFor(int64_t count, int64_t minChunk, const std::function<void(int64_t begin, int64_t end)> &work)
{
    if (count <= 0)
        return;
    const int threads = imageThreadCount();
    const int64_t wanted = int64_t(threads) * 4;
    const int64_t chunks = std::clamp<int64_t>(count / std::max<int64_t>(1, minChunk), 1, wanted);
    if (threads == 1 || chunks == 1) {
        work(0, count);
        return;
    }
    const std::shared_ptr<QThreadPool> helpers = imagePool();
    auto job = std::make_shared<Job>();
    job->work = &work;
    job->count = count;
    job->chunks = chunks;
    const int helperCount = int(std::min<int64_t>(threads - 1, chunks - 1));
    for (int i = 0; i < helperCount; ++i) {
        std::function<void()> task = Helper{job}; // held on the heap: moving the function keeps its address
        Helper::handOver(task.target<Helper>());
        helpers->start(std::move(task));
    }
    job->run();
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done == job->chunks; });
}

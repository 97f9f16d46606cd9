/*
 * Hands out numbered chunks of a task to the worker threads and to the thread that asked for them.
 * run() queues a batch under mutex_ and wakes the workers; all of them then claim chunk numbers
 * from the batch's atomic counter. A batch leaves the queue once its numbers are used up, and
 * run() waits on the batch's own condition until the last chunk is done.
 */
#include "modules/drivers/simulation/WorkerPool.h"

#include <atomic>

namespace velnor::sim {

struct WorkerPool::Batch
{
    const std::function<void(int)> *task = nullptr;
    int chunks = 0;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::mutex mutex;
    std::condition_variable finished;
};

WorkerPool::WorkerPool(unsigned threadCount)
{
    if (threadCount == 0) {
        const unsigned cores = std::thread::hardware_concurrency();
        threadCount = cores > 1 ? cores - 1 : 1;
    }
    threads_.reserve(threadCount);
    for (unsigned i = 0; i < threadCount; ++i)
        threads_.emplace_back([this] { workerLoop(); });
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto &thread : threads_)
        thread.join();
}

// Claims and runs one chunk of the batch; false when none was left to claim.
bool WorkerPool::runOne(Batch &batch)
{
    // With 3 chunks, a fourth claim gets 3 and leaves before touching task, which belongs to
    // run()'s caller and may be gone by then.
    const int chunk = batch.next.fetch_add(1);
    if (chunk >= batch.chunks)
        return false;
    (*batch.task)(chunk);
    if (batch.done.fetch_add(1) + 1 == batch.chunks) {
        // Without this lock the notification could fall between run()'s check of done and its
        // sleep, and be lost.
        std::lock_guard lock(batch.mutex);
        batch.finished.notify_all();
    }
    return true;
}

void WorkerPool::run(int chunks, const std::function<void(int)> &task)
{
    if (chunks <= 0)
        return;
    auto batch = std::make_shared<Batch>();
    batch->task = &task;
    batch->chunks = chunks;
    {
        std::lock_guard lock(mutex_);
        batches_.push_back(batch);
    }
    wake_.notify_all();
    while (runOne(*batch)) {}
    {
        std::lock_guard lock(mutex_);
        std::erase(batches_, batch);
    }
    std::unique_lock lock(batch->mutex);
    batch->finished.wait(lock, [&] { return batch->done.load() == batch->chunks; });
}

void WorkerPool::workerLoop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !batches_.empty(); });
        if (stopping_)
            return;
        std::shared_ptr<Batch> batch = batches_.front();
        lock.unlock();
        const bool ran = runOne(*batch);
        lock.lock();
        if (!ran)
            std::erase(batches_, batch); // exhausted: let the others be picked
    }
}

} // namespace velnor::sim

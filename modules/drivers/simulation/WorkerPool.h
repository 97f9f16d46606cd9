#pragma once

// A fixed set of worker threads for frame generation.
//
// run() splits work into a given number of chunks and blocks until every chunk has run; the
// calling thread works on chunks too. One pool belongs to one driver module and is stopped (its
// threads joined) when the module shuts down. run() may be called from several threads at once;
// their chunks share the workers.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velnor::sim {

class WorkerPool
{
public:
    // threadCount 0: one thread per core, less the caller's.
    explicit WorkerPool(unsigned threadCount = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Runs task(0) .. task(chunks - 1), in any order and on any threads, and returns when all
    // have finished.
    void run(int chunks, const std::function<void(int chunk)> &task);

    // A chunk count that keeps every core busy without one task per row: about four per core.
    int suggestedChunks() const { return static_cast<int>(4 * (threads_.size() + 1)); }

private:
    struct Batch;
    void workerLoop();
    static bool runOne(Batch &batch);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> batches_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

} // namespace velnor::sim

#include "bus/Dispatch.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

namespace {

// Workers that block (a server, a connection with retries) hold a thread each, so the pool is
// allowed to grow far beyond the core count; idle workers end after a while.
constexpr int maxGlobalWorkers = 1024;
constexpr int idleWorkerExpiryMs = 30000;

// A pool of at most `maxThreads` workers whose idle workers end after `expiryMs` (never: -1).
QThreadPool *makePool(int maxThreads, int expiryMs)
{
    auto *pool = new QThreadPool;
    pool->setMaxThreadCount(maxThreads);
    pool->setExpiryTimeout(expiryMs);
    return pool;
}

// Made once and never destroyed: workers may still block (a server runs until shutdown) when the
// process exits, and destroying a pool waits for its workers.
QThreadPool &globalPool()
{
    static QThreadPool *pool = makePool(maxGlobalWorkers, idleWorkerExpiryMs);
    return *pool;
}

// The second stage of bus events. A task waits only for a property's semaphore, and only while
// code outside the delivery holds it, so a few threads carry every delivery; the cap keeps
// properties locked from outside from parking more than maxDeliveryWorkers threads.
QThreadPool &deliveryPool()
{
    static QThreadPool *pool = makePool(maxDeliveryWorkers, idleWorkerExpiryMs);
    return *pool;
}

// One worker: QThreadPool runs tasks of equal priority in the order they were started.
QThreadPool &sendPool()
{
    static QThreadPool *pool = makePool(1, -1);
    return *pool;
}

// One worker, as the send queue, for connecting and disconnecting servers.
QThreadPool &connectionPool()
{
    static QThreadPool *pool = makePool(1, -1);
    return *pool;
}

// The timer thread of asyncGlobalAfter: deadlines in order, each handed to the pool when due.
class DelayedQueue
{
public:
    static DelayedQueue &instance()
    {
        static DelayedQueue *queue = new DelayedQueue;
        return *queue;
    }

    void add(std::function<void()> work, std::chrono::steady_clock::time_point deadline)
    {
        {
            std::lock_guard lock(m_mutex);
            m_work.emplace(deadline, std::move(work));
        }
        m_wake.notify_one();
    }

private:
    DelayedQueue()
        : m_thread([this] { run(); })
    {
        m_thread.detach();
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_work.empty()) {
                m_wake.wait(lock);
                continue;
            }
            const auto first = m_work.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                m_wake.wait_until(lock, first->first);
                continue;
            }
            std::function<void()> work = std::move(first->second);
            m_work.erase(first);
            lock.unlock();
            asyncGlobal(std::move(work));
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_work;
    std::thread m_thread;
};

} // namespace

bool isMainThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void syncMain(const std::function<void()> &work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        // No application (any more): there is no main thread to run model work on, and running it
        // here would touch what the application has already torn down.
        return;
    }
    if (QThread::currentThread() == app->thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(
            app, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

void asyncMain(std::function<void()> work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void asyncGlobal(std::function<void()> work)
{
    globalPool().start(std::move(work));
}

void asyncGlobalAfter(std::function<void()> work, double delaySeconds)
{
    const auto delay = std::chrono::duration<double>(delaySeconds > 0 ? delaySeconds : 0);
    DelayedQueue::instance().add(std::move(work),
                                 std::chrono::steady_clock::now() +
                                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
}

void syncGlobal(const std::function<void()> &work)
{
    std::binary_semaphore done(0);
    globalPool().start([&] {
        work();
        done.release();
    });
    done.acquire();
}

void asyncDelivery(std::function<void()> work)
{
    deliveryPool().start(std::move(work));
}

void asyncSend(std::function<void()> work)
{
    sendPool().start(std::move(work));
}

void drainSendQueue()
{
    std::binary_semaphore done(0);
    sendPool().start([&] { done.release(); });
    done.acquire();
}

void asyncConnection(std::function<void()> work)
{
    connectionPool().start(std::move(work));
}

#pragma once

// Threads of the application and how work crosses between them.
//
// - The GUI thread (the thread of the QCoreApplication, called the main thread here) owns every
//   widget and the bus object model (Device, Group, Property and the items). The model is changed
//   and every VELNORDelegate method is called there, except where VELNORDelegate.h says otherwise.
// - The bus library calls the client callbacks on threads of its own. A define, update or delete
//   callback runs its model step on the main thread through syncMain and waits for it, so the main
//   thread must never wait for a library call that itself waits for such a callback.
// - The global queue is a pool of workers that grows while its workers block (a server that runs
//   until shutdown, a connection with retries, a wait for the main thread), so queued work never
//   starves. Work queued there may run concurrently and in any order.
// - Bus events reach the delegates in three stages (Events.cpp): the model step on the main
//   thread; a delivery worker takes the property's semaphore (and counts an update in `seq`); the
//   main thread tells the delegates and releases the semaphore. The delivery workers are a pool of
//   their own of at most maxDeliveryWorkers threads. A property's later events wait in the
//   wrapper's queue for that property, in memory, and the main thread starts the next one when it
//   releases the semaphore; so however far the main thread falls behind a fast device, no event
//   holds a thread while it waits for its turn.
// - Property changes leave through the send queue: one worker, first in first out, so the bus sees
//   changes in the order in which the panels made them.
// - Server connections and disconnections asked for by host and port go through the connection
//   queue: one worker of its own, first in first out, so a disconnection asked before a connection
//   is done before it starts, and a slow connection never holds up property changes.
// - Delayed work (asyncGlobalAfter) waits on a timer thread of its own and then runs on the pool.
//
// Each callback runs exactly once. Callbacks of syncMain and syncGlobal do not outlive the call;
// the asynchronous helpers keep what their callbacks capture until they have run.
//
// Why the bounded delivery workers cannot deadlock, by every wait that involves a pool:
// - A delivery worker waits for one thing: its property's semaphore. A delivery is started only
//   after the one before it of the same property has released the semaphore, so the worker waits
//   only while code outside the delivery holds the property's lock (Property::lock), never for
//   another delivery, a global task or the send worker. It runs nothing else: no syncGlobal, no
//   drainSendQueue, no syncMain. So even with every delivery worker parked, each goes on once its
//   holder unlocks, and deliveries queued behind them wait in the pool's queue, not on threads.
// - The main thread never waits for a delivery worker: it only queues work for them (asyncMain
//   brings the third stage back), and releases the semaphores they wait for.
// - syncGlobal (its caller waits on a binary semaphore for a global task) and drainSendQueue (for
//   the send worker) never run on a delivery worker, and their tasks take no delivery worker.
// - Work that waits for a delivery (changeSwitchAndWait polls `seq` on a global worker) cannot
//   hold one back, however many such waits fill the global pool: the deliveries have their own.
// - The global pool keeps its far limit, because its tasks may wait for one another (syncGlobal
//   on a worker, a server restart waiting for the old server's worker) and for the main thread,
//   which may wait for a global task in syncGlobal: a low cap there could fill with such waits.
//   With the deliveries off it, only such blocking work holds its threads: a few servers,
//   connections and driver loads.

#include <QPointer>

#include <functional>
#include <type_traits>
#include <utility>

bool isMainThread();

// Runs `work` on the main thread and waits for it; directly when already there. Without a
// QCoreApplication (before it is made, or after it is gone) the work is dropped.
void syncMain(const std::function<void()> &work);

template<typename F>
requires(!std::is_void_v<std::invoke_result_t<F>>) auto syncMain(F &&work) -> std::invoke_result_t<F>
{
    std::invoke_result_t<F> result{};
    syncMain(std::function<void()>([&] { result = work(); }));
    return result;
}

// Queues `work` on the main thread and returns at once; queued work runs in queue order.
void asyncMain(std::function<void()> work);

// Queues `work` on the global queue and returns at once.
void asyncGlobal(std::function<void()> work);

// Queues `work` on the global queue once `delaySeconds` have passed; never runs it inside the call.
void asyncGlobalAfter(std::function<void()> work, double delaySeconds);

// Runs `work` on the global queue and waits for it, from any thread.
void syncGlobal(const std::function<void()> &work);

// Delivery workers the second stage of bus events may hold at once, each parked on a property's
// semaphore at worst.
constexpr int maxDeliveryWorkers = 64;

// Queues `work` on the delivery workers and returns at once. Only for the second stage of a bus
// event (Events.cpp): work that waits for nothing but a property's semaphore.
void asyncDelivery(std::function<void()> work);

// Queues `work` on the send queue (one worker, first in first out) and returns at once.
void asyncSend(std::function<void()> work);

// Waits until everything queued on the send queue before this call has run.
void drainSendQueue();

// Queues `work` on the connection queue (one worker, first in first out) and returns at once.
void asyncConnection(std::function<void()> work);

// Runs `work` on the global queue and hands what it returns to `then` on the main thread, unless
// `receiver` (a QObject living on the main thread) is gone by then.
template<class Receiver, class Work, class Then>
void runOffGui(Receiver *receiver, Work work, Then then)
{
    QPointer<Receiver> alive(receiver);
    asyncGlobal([alive, work = std::move(work), then = std::move(then)]() mutable {
        auto result = work();
        asyncMain([alive, then = std::move(then), result = std::move(result)]() mutable {
            if (alive)
                then(std::move(result));
        });
    });
}

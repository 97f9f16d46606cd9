#pragma once

// Threads of the application and how work crosses between them.
//
// - The GUI thread (the thread of the QCoreApplication, called the main thread here) owns every
//   widget and the bus object model (Device, Group, Property and the items). The model is changed
//   and every VELNORDelegate method is called there, except where VELNORDelegate.h says otherwise.
// - The bus library calls the client callbacks on threads of its own. A define, update or delete
//   callback runs its model step on the main thread through syncMain and waits for it, so the main
//   thread must never wait for a library call that itself waits for such a callback.
// - The global queue is a pool of workers that grows while its workers block (a waiting delivery,
//   a server that runs until shutdown, a connection with retries), so queued work never starves.
//   Work queued there may run concurrently and in any order.
// - Property changes leave through the send queue: one worker, first in first out, so the bus sees
//   changes in the order in which the panels made them.
// - Server connections and disconnections asked for by host and port go through the connection
//   queue: one worker of its own, first in first out, so a disconnection asked before a connection
//   is done before it starts, and a slow connection never holds up property changes.
// - Delayed work (asyncGlobalAfter) waits on a timer thread of its own and then runs on the pool.
//
// Each callback runs exactly once. Callbacks of syncMain and syncGlobal do not outlive the call;
// the asynchronous helpers keep what their callbacks capture until they have run.

#include <functional>
#include <type_traits>

bool isMainThread();

// Runs `work` on the main thread and waits for it; directly when already there. Without a
// QCoreApplication (before it is made, or after it is gone) the work is dropped.
void syncMain(const std::function<void()> &work);

template<typename F>
    requires(!std::is_void_v<std::invoke_result_t<F>>)
auto syncMain(F &&work) -> std::invoke_result_t<F>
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

// Queues `work` on the send queue (one worker, first in first out) and returns at once.
void asyncSend(std::function<void()> work);

// Waits until everything queued on the send queue before this call has run.
void drainSendQueue();

// Queues `work` on the connection queue (one worker, first in first out) and returns at once.
void asyncConnection(std::function<void()> work);

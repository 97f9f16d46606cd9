#pragma once

// The one way tests wait for a condition.
//
// waitFor checks `condition` until it holds or `limit` has passed, and gives its last value. Between
// checks it runs the calling thread's Qt events in a program that has a Qt application (the main of
// velnor_test_qtmain sets that pause: what the widgets under test and the wrapper's deliveries to the
// GUI thread need to move on), else it sleeps a couple of milliseconds. Header-only and without Qt,
// so that the bus library's tests, built without Qt, wait the same way.
//
// Limits are std::chrono durations everywhere (`std::chrono::seconds(30)`, `500ms`). A limit only
// marks a hang, so it is generous; no test asserts how long something took (speed is measured in
// bench/). Helpers that wait on something more than a condition (a client's events under its lock, a
// question asked on an agent's strand) stay beside their data and state their limit the same way. An
// agent's own time limits are not waited for at all: see tests/support/AgentClock.h.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

namespace detail {
// What waitFor does between checks; null: sleep.
inline std::atomic<void (*)()> waitPause{nullptr};
} // namespace detail

// For a program's main, once its Qt application exists: `pause` runs the calling thread's events
// for a moment.
inline void setWaitPause(void (*pause)())
{
    detail::waitPause = pause;
}

inline bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        if (void (*pause)() = detail::waitPause)
            pause();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace testsupport

// The agents' clock: a lead over the steady clock that only a test moves, and the watchers whose
// timers it brings forward when it does (velnor_agent_clock.h, velnor_testing.h).
//
// Locks: `registry` guards the list of watchers and which one is being moved; it is never held
// while a watcher waits (bring_forward), only while one answers next_due, which does not wait.
// `moving` keeps one advance at a time. Unwatching waits on `moved` while its watcher is the one
// being moved.

#include "velnor_agent_clock.h"
#include "velnor_testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

std::atomic<int64_t> lead{0};

struct Watchers
{
    std::mutex registry;
    std::condition_variable moved;
    std::vector<const velnor_clock_watcher *> list;
    const velnor_clock_watcher *beingMoved = nullptr;
    std::mutex moving;
};

Watchers &watchers()
{
    // Built on first use and never destroyed: a module's strand may unwatch while the process
    // exits.
    static Watchers *const instance = new Watchers;
    return *instance;
}

int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// The first timer of any watcher due later than `after`, or none.
bool nextDue(Watchers &w, int64_t after, int64_t &due)
{
    std::lock_guard guard(w.registry);
    bool found = false;
    for (const velnor_clock_watcher *watcher : w.list) {
        int64_t at = 0;
        if (watcher->next_due(watcher->context, after, &at) && (!found || at < due)) {
            due = at;
            found = true;
        }
    }
    return found;
}

// Brings every watcher's timers `span` forward, one watcher after the other, each with the
// registry unlocked while it runs what fell due. A watcher unwatched meanwhile is skipped.
void bringForward(Watchers &w, int64_t span)
{
    std::vector<const velnor_clock_watcher *> snapshot;
    {
        std::lock_guard guard(w.registry);
        snapshot = w.list;
    }
    for (const velnor_clock_watcher *watcher : snapshot) {
        {
            std::lock_guard guard(w.registry);
            if (std::find(w.list.begin(), w.list.end(), watcher) == w.list.end())
                continue;
            w.beingMoved = watcher;
        }
        watcher->bring_forward(watcher->context, span);
        std::lock_guard guard(w.registry);
        w.beingMoved = nullptr;
        w.moved.notify_all();
    }
}

} // namespace

extern "C" {

int64_t velnor_agent_clock_lead_ns(void)
{
    return lead.load();
}

void velnor_agent_clock_watch(const velnor_clock_watcher *watcher)
{
    if (!watcher)
        return;
    Watchers &w = watchers();
    std::lock_guard guard(w.registry);
    w.list.push_back(watcher);
}

void velnor_agent_clock_unwatch(const velnor_clock_watcher *watcher)
{
    Watchers &w = watchers();
    std::unique_lock guard(w.registry);
    w.list.erase(std::remove(w.list.begin(), w.list.end(), watcher), w.list.end());
    w.moved.wait(guard, [&] { return w.beingMoved != watcher; });
}

void velnor_testing_advance_agent_clock(int64_t span_ns)
{
    Watchers &w = watchers();
    std::lock_guard one(w.moving);
    int64_t left = std::max<int64_t>(span_ns, 0);
    // What the agents were handed before the call (a write a test has just made) runs first, so
    // that a timer it sets is among those the clock finds.
    bringForward(w, 0);
    // Each step moves the clock to the next timer within what is left (one already due runs by
    // itself), so that a timer set by one that ran in an earlier step is found by a later one.
    // Every step moves the clock on by more than nothing, so the loop ends.
    while (left > 0) {
        const int64_t now = steadyNowNs();
        int64_t due = 0;
        const int64_t step = nextDue(w, now, due) && due - now <= left ? due - now : left;
        lead += step;
        left -= step;
        bringForward(w, step);
    }
}

} // extern "C"

/*
 * velnor_agent_clock.h — the agents' clock.
 *
 * The agents of a process (modules/agents/common/Strand.h) time their timers and read their
 * deadlines on one clock: the steady clock (CLOCK_MONOTONIC, as C++'s std::chrono::steady_clock)
 * plus a lead. In the product the lead is 0 for the whole life of the process: nothing but a test
 * program can move it (velnor_testing.h, which only tests/ includes; scripts/check-layers.sh
 * checks that). It lives in the bus library because that is the one thing every module of a
 * process shares: an agent module keeps its own copy of the agents' framework.
 *
 * A watcher is something that keeps timers on that clock (an agent's strand). When a test moves
 * the clock on, each watcher is asked for its next timer and has its timers brought forward, so
 * that they run as if the time had passed. Its functions are called on the thread that moves the
 * clock, never with a lock of the library held while they wait.
 */
#ifndef VELNOR_AGENT_CLOCK_H
#define VELNOR_AGENT_CLOCK_H

#include "velnor.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct velnor_clock_watcher
{
    void *context;
    /* The steady-clock time, in nanoseconds, of the watcher's first timer due later than
     * `after_ns`, into *due_ns: true, or false when it has none. Must not wait. */
    bool (*next_due)(void *context, int64_t after_ns, int64_t *due_ns);
    /* Moves every timer of the watcher `span_ns` earlier, keeping their order, and returns once
     * those that are then due have run. */
    void (*bring_forward)(void *context, int64_t span_ns);
} velnor_clock_watcher;

/* The lead of the agents' clock over the steady clock, in nanoseconds (0 in the product). Any
 * thread. */
VELNOR_EXPORT int64_t velnor_agent_clock_lead_ns(void);
/* Registers and unregisters a watcher (the record stays the caller's and must live until
 * unwatched). Unwatching waits while the clock is moving that watcher's timers, so that none of
 * its functions runs after it returns; it must not be called from within them. Any thread. */
VELNOR_EXPORT void velnor_agent_clock_watch(const velnor_clock_watcher *watcher);
VELNOR_EXPORT void velnor_agent_clock_unwatch(const velnor_clock_watcher *watcher);

#ifdef __cplusplus
}
#endif

#endif /* VELNOR_AGENT_CLOCK_H */

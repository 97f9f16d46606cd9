/*
 * velnor_testing.h — what only test programs call.
 *
 * Moves the agents' clock (velnor_agent_clock.h) on by `span_ns` nanoseconds at
 * once, as if that time had passed for every agent of this process. First every agent runs what
 * it has been handed and is due (a write made on this thread before the call has then been
 * handled, and a timer it set is queued); then the clock moves in steps, each to the next
 * timer of any agent that falls within the span, so that the timers run in the order they fall
 * due, and a timer set by one that ran is run too when it falls within the span. Each step
 * returns once the agents have run what was due; an agent's strand then reads the moved time.
 * Only the agents' own timers move: device simulators, the bus library's own time limits and
 * other processes keep to the steady clock. One call at a time (a second waits for the first);
 * never from an agent's own thread.
 *
 * scripts/check-layers.sh fails when any file outside tests/ includes this header, so the
 * product cannot move its clock by accident.
 */
#ifndef VELNOR_TESTING_H
#define VELNOR_TESTING_H

#include "velnor_agent_clock.h"

#ifdef __cplusplus
extern "C" {
#endif

VELNOR_EXPORT void velnor_testing_advance_agent_clock(int64_t span_ns);

#ifdef __cplusplus
}
#endif

#endif /* VELNOR_TESTING_H */

#pragma once

// Letting an agent's own time limits pass at once.
//
// Agents time their timeouts on the agents' clock (modules/agents/common/AgentClock.h), which is
// the steady clock until a test moves it on. A test that waits for an agent's own timer (an answer
// wait, a stall bound, a settle time, a retry pause) makes the agent face a silent device and then
// calls advance() with that timer's length instead of waiting for it:
//
//     client.write(...);                        // the agent forwards it and waits for an answer
//     testsupport::agentclock::advance(5s);     // the answer wait runs out now
//     EXPECT_TRUE(testsupport::waitFor(...));   // and its ALERT is seen as before
//
// Move the clock only once the agent has begun its wait and has seen the device's last word on what
// it is timing (for a stalled exposure: the agent's mirror showing its count-down's end); an update
// that reaches the agent after its timeout has run would otherwise meet a state real time never
// gives (see the fault table of tests/modules/agents/imager/test_imager_batch.cpp).
//
// advance() first lets every agent of this process handle what it was handed (a write made on the
// test's thread through the bus library to an agent of this process reaches the agent's strand
// before the write returns),
// then moves the clock on in steps, one per timer that falls within the span, and returns once the
// agents have run them; what they publish reaches clients afterwards, so the test still waits for
// it. Only agents of this process move: simulators, the bus library and velnor-host keep real time,
// so a simulated exposure or slew is waited for as before. The clock never goes back; a test that
// has moved it leaves it moved, which later tests of the program do not notice (every deadline is
// measured from a time read on the same clock).

#include <velnor_testing.h>

#include <chrono>

namespace testsupport::agentclock {

inline void advance(std::chrono::nanoseconds span)
{
    velnor_testing_advance_agent_clock(span.count());
}

} // namespace testsupport::agentclock

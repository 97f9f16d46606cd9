#pragma once

// The agents' one clock.
//
// Every timer of an agent (Strand::postAfter) and every deadline an agent reads (Strand::Clock::now,
// which is AgentClock::now) is on this clock: the steady clock plus a lead the bus library keeps
// for the whole process (velnor_agent_clock.h). In the product the lead is 0, so this is
// the steady clock. A test moves it on with testsupport::agentclock::advance
// (tests/support/AgentClock.h): the agents' timers that fall due within the span run at once, in
// the order they fall due, and deadlines read the moved time, so that "no answer within 5 s" is
// tested without waiting 5 s. Nothing in the product can move it: the function that does is
// declared only in velnor_testing.h, which only tests include (scripts/check-layers.sh).
//
// Only the agents' clock moves. The device simulators keep their timers on their own module
// Scheduler (modules/common/Scheduler.h) on the steady clock: they are the world the agents
// watch, not the agents, and a test waits for a simulated exposure or slew as before. A test
// moves the clock to let an agent's own timer pass (an answer wait, a stall bound, a settle time,
// a retry pause) while the device it waits for is silent or absent; moving the simulators as well
// would cut their exposures and slews short under every test that does so. A script's own waits
// (ScriptRun) and a solver's child process also keep to the steady clock: they are not timers of
// the strand. Agents in another process (velnor-host) keep their own clock, which the test's
// process does not move.

#include <chrono>

namespace velnor::agents {

struct AgentClock
{
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<AgentClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

} // namespace velnor::agents

// The agents' clock moved on by a test: the strands' timers within the span run at once and in the
// order they fall due, those beyond it wait, cancelled ones never run, and deadlines read the moved
// time.
#include "modules/agents/common/Strand.h"
#include "tests/support/AgentClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using velnor::agents::Strand;
using namespace std::chrono_literals;
namespace agentclock = testsupport::agentclock;

namespace agent_clock_test {

// What timers of several strands ran, in the order they ran.
class TimerLog
{
public:
    void add(const std::string &line)
    {
        std::lock_guard guard(lock_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

using Lines = std::vector<std::string>;

} // namespace agent_clock_test
using namespace agent_clock_test;

// Timers of two strands, set out of order, run in the order they fall due when the clock moves on
// past them, each reading at least its own delay gone on the strand's clock; one beyond the span
// waits for the next move. Set from a task of each strand before the move, so none has run yet.
TEST(AgentClock, TimersWithinTheSpanRunInTheOrderTheyFallDueAndLaterOnesWait)
{
    Strand first("clock test 1"), second("clock test 2");
    TimerLog log;
    std::atomic<bool> lateReadTheirDelay{true};
    const Strand::Clock::time_point start = Strand::Clock::now();
    const auto timer = [&](Strand &strand, Strand::Clock::duration delay, const std::string &name) {
        strand.postAfter(delay, [&, delay, name] {
            log.add(name);
            if (Strand::Clock::now() - start < delay)
                lateReadTheirDelay = false;
        });
    };
    first.sync([&] {
        timer(first, 3s, "3 s");
        timer(first, 1s, "1 s");
        timer(first, 60s, "60 s");
        timer(first, 2s, "2 s");
    });
    second.sync([&] {
        timer(second, 2500ms, "2.5 s");
        timer(second, 5s, "5 s");
    });

    agentclock::advance(5s);
    EXPECT_EQ(log.lines(), (Lines{"1 s", "2 s", "2.5 s", "3 s", "5 s"}));
    EXPECT_GE(Strand::Clock::now() - start, 5s);

    agentclock::advance(55s);
    EXPECT_EQ(log.lines(), (Lines{"1 s", "2 s", "2.5 s", "3 s", "5 s", "60 s"}));
    EXPECT_TRUE(lateReadTheirDelay);
}

// A timer set by one that ran during the move counts from the time it was set, and runs within the
// same move when it falls within the span; a chain that reaches beyond it stops there.
TEST(AgentClock, ATimerSetByOneThatRanIsRunWhenItFallsWithinTheSpan)
{
    Strand strand("clock test");
    TimerLog log;
    strand.sync([&] {
        strand.postAfter(1s, [&] {
            log.add("1 s");
            strand.postAfter(2s, [&] {
                log.add("3 s");
                strand.postAfter(3s, [&] { log.add("6 s"); });
            });
        });
    });
    agentclock::advance(5s);
    EXPECT_EQ(log.lines(), (Lines{"1 s", "3 s"}));
    agentclock::advance(1s);
    EXPECT_EQ(log.lines(), (Lines{"1 s", "3 s", "6 s"}));
}

// A timer cancelled before the move, or by a timer that runs earlier in the same move, never runs.
TEST(AgentClock, ACancelledTimerNeverRuns)
{
    Strand strand("clock test");
    TimerLog log;
    strand.sync([&] {
        const Strand::TimerId before = strand.postAfter(1s, [&] { log.add("cancelled before"); });
        const Strand::TimerId during = strand.postAfter(3s, [&] { log.add("cancelled during"); });
        strand.postAfter(2s, [&, during] {
            log.add("2 s");
            strand.cancel(during);
        });
        strand.cancel(before);
    });
    agentclock::advance(10s);
    EXPECT_EQ(log.lines(), (Lines{"2 s"}));
}

// What an agent was handed before the move (as a write posted by the bus library's callback on the
// test's thread) runs first, so that the timer it sets falls within the span.
TEST(AgentClock, ATimerSetByATaskPostedBeforeTheMoveRuns)
{
    Strand strand("clock test");
    TimerLog log;
    strand.post([&] { strand.postAfter(5s, [&] { log.add("answer wait over"); }); });
    agentclock::advance(5s);
    EXPECT_EQ(log.lines(), (Lines{"answer wait over"}));
}

// Strands made and stopped on another thread while the clock moves (as agents come and go while
// a test moves the clock): every move ends, and nothing of a stopped strand runs afterwards.
TEST(AgentClock, StrandsComingAndGoingWhileTheClockMoves)
{
    std::atomic<bool> done{false};
    std::atomic<int> ranAfterStop{0};
    std::thread churn([&] {
        while (!done) {
            auto strand = std::make_unique<Strand>("clock churn");
            auto stopped = std::make_shared<std::atomic<bool>>(false);
            for (int i = 1; i <= 5; ++i)
                strand->postAfter(std::chrono::milliseconds(i * 300), [stopped, &ranAfterStop] {
                    if (*stopped)
                        ++ranAfterStop;
                });
            strand->stop();
            *stopped = true;
        }
    });
    Strand steady("clock test");
    TimerLog log;
    for (int i = 0; i < 200; ++i) {
        steady.sync([&] { steady.postAfter(1s, [&] { log.add("tick"); }); });
        agentclock::advance(1s);
    }
    done = true;
    churn.join();
    EXPECT_EQ(log.lines().size(), 200u);
    EXPECT_EQ(ranAfterStop, 0);
}

// What the mount agent watches over time: the tracking limits (with stand-ins for the imager and
// guider agents), the related agents, dome slaving and the joystick.

#include "contract/AgentNames.h"
#include "contract/MountNames.h"
#include "tests/modules/agents/mount/MountAgentFixture.h"

#include <velnorcat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace contract = velnor::contract;

using namespace mounttest;

namespace {

constexpr const char *kImager = "Imager Agent";
constexpr const char *kGuider = "Guider Agent";
// The agent samples its limits every 5 s; the hour angle grows about as much between samples.
constexpr double kWatchSampleHours = 5.0 / 3600;

// A J2000 position at hour angle `ha` (h) and declination `dec` (of date) at the site now.
void watchTargetAt(double longitude, double ha, double dec, double &raJ2000, double &decJ2000)
{
    // The sidereal time comes from this machine's clock at the moment of the call, so the position
    // is only right for "now". The object drifts west from `ha` as time passes, which is why
    // callers use the result at once.
    const double lst = velnor_lst(double(std::time(nullptr)), longitude);
    // Right ascension is sidereal time minus hour angle. Adding 48 keeps the argument of `fmod`
    // positive, since `fmod` keeps the sign of its first argument: with `lst` 1 and `ha` 3 the
    // difference is -2, 46 after the addition, and the result is 22 h.
    raJ2000 = std::fmod(lst - ha + 48.0, 24.0);
    decJ2000 = dec;
    // Up to here both values are of date. The conversion works in place on the two output
    // parameters, so it has to come last.
    velnorcat_jnow_to_j2k(&raJ2000, &decJ2000);
}

// Passes updates only, so a property's deletion, or its appearance when a module loads, is not
// taken for a sample or an answer.
bool watchUpdate(const Snapshot &s)
{
    return s.kind == Snapshot::Update;
}

// Distance between two azimuths the short way round, from 0 to 180 degrees. For 350 and 10 the
// plain difference is 340, `remainder` turns that into -20, and the gap is 20.
double watchAzimuthGap(double a, double b)
{
    return std::fabs(std::remainder(a - b, 360.0));
}

} // namespace

// Adds the two steps these tests share: sending the mount to an hour angle through the agent, and
// counting limit updates as a clock. The agent publishes the limits at a steady pace, so waiting
// for one such update also serves as a way to let earlier writes and checks settle.
class MountAgentWatch : public MountAgentFixture
{
protected:
    // A goto through the agent ("TRACK" then J2000 coordinates) to hour angle `ha`, declination
    // `dec`; true when it ends OK.
    bool gotoHourAngle(double ha, double dec, const char *mode = "TRACK")
    {
        // The longitude is taken from the agent's site in use, so the hour angle is meant for the
        // same place the agent computes with. Without a site no target can be worked out and the
        // goto counts as failed.
        const Snapshot *site = bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
        if (!site)
            return false;
        double ra = 0, decJ = 0;
        watchTargetAt(site->value("LONGITUDE"), ha, dec, ra, decJ);
        // The mode has to be accepted before the coordinates are written, because the coordinate
        // write is what sets the mount going, in whatever mode is then selected.
        const auto set = writeSwitch(kAgent, "MOUNT_ON_COORDINATES_SET", mode);
        if (!set || set->state != VELNOR_STATE_OK)
            return false;
        // Taken after the mode's answer and before the write, so that the end of an earlier goto
        // cannot be mistaken for the end of this one.
        const size_t from = bus->eventCount();
        bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", decJ}});
        // BUSY and IDLE are passed over as stages on the way. The first other state ends the wait,
        // so a refusal in ALERT returns false straight away instead of running into the timeout.
        const auto done = next(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, [](const Snapshot &s) {
            return s.kind != Snapshot::Delete && s.state != VELNOR_STATE_BUSY && s.state != VELNOR_STATE_IDLE;
        });
        return done && done->state == VELNOR_STATE_OK;
    }

    // The next `count` samples of the limits from `from` on; the last one.
    std::optional<Snapshot> limitSamples(size_t from, int count)
    {
        // Stays empty when `count` is 0, and is handed back empty as soon as one sample fails to
        // arrive. Callers therefore have to test the result before reading it.
        std::optional<Snapshot> last;
        for (int i = 0; i < count; ++i) {
            last = next(kAgent, contract::kLimits, from, watchUpdate);
            if (!last)
                return last;
            // The next search starts one past the sample just found. Without this step the same
            // update would be found again and counted `count` times.
            from = last->seq + 1;
        }
        return last;
    }
};

TEST_F(MountAgentWatch, ALimitStopsTrackingAtItsCrossingAbortsTheChosenAgentsAndLetsTrackingResume)
{
    load("velnor_test_agent_stubs");
    // The chosen guider runs in velnor-host; the local one is not chosen.
    bustest::Host host({"--module", "velnor_test_agent_stubs"}, {"VELNOR_TEST_AGENT_STUBS=Guider Agent"});
    ASSERT_GT(host.port(), 0);
    velnor_server_entry *server = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &server), VELNOR_OK);
    const std::string remoteGuider = std::string(kGuider) + " @ 127.0.0.1:" + std::to_string(host.port());
    load("velnor_mount_simulator");
    load("velnor_agent_mount");
    // A second client that collects messages. It is attached before any limit is set so that the
    // warning cannot be missed.
    bustest::TestClient messages("limit messages");
    ASSERT_EQ(messages.attach(), VELNOR_OK);
    mountReady();
    // All three names must be listed before any is chosen: a choice of an unknown agent is ignored
    // yet still answered OK, so writing too early would leave nothing chosen without failing here.
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *related = b.current(kAgent, contract::kRelatedAgentList);
        return related && related->switches.count(kImager) && related->switches.count(kGuider) &&
               related->switches.count(remoteGuider);
    }));
    ASSERT_TRUE(writeSwitch(kAgent, contract::kRelatedAgentList, kImager));
    ASSERT_TRUE(writeSwitch(kAgent, contract::kRelatedAgentList, remoteGuider));
    ASSERT_TRUE(itemOn(*bus->current(kAgent, contract::kRelatedAgentList), kImager));
    ASSERT_TRUE(itemOn(*bus->current(kAgent, contract::kRelatedAgentList), remoteGuider.c_str()));
    ASSERT_TRUE(gotoHourAngle(-1, 30));

    struct Case
    {
        const char *item;
        double none; // the value that means no limit, written back after the case
    };
    // Ends up holding the limit of the last case, "LOCAL_TIME", which is deliberately not reset
    // and is looked for again after the reload.
    double lastLimit = 0;
    for (const Case &c : {Case{"HA_TRACKING", 12}, Case{"LOCAL_TIME", 24}}) {
        SCOPED_TRACE(c.item);
        size_t from = bus->eventCount();
        bus->switchOn(kImager, contract::kStartProcess, "EXPOSURE");
        bus->switchOn(remoteGuider, contract::kStartProcess, "GUIDING");
        ASSERT_TRUE(nextState(kImager, contract::kStartProcess, from, VELNOR_STATE_BUSY));
        ASSERT_TRUE(nextState(remoteGuider, contract::kStartProcess, from, VELNOR_STATE_BUSY));
        ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
            const Snapshot *tracking = b.current(kMount, "MOUNT_TRACKING");
            return tracking && itemOn(*tracking, "ON");
        }));

        // A sample while tracking shows the hour angle and the local time; the limit is set a
        // little more than one sample's worth ahead (both grow about 5 s per 5 s sample), so
        // the crossing comes at the second sample from there.
        from = bus->eventCount();
        // This sample must be taken after tracking is seen to be on, as the limit is derived from
        // the value it carries.
        const auto sample = limitSamples(from, 1);
        ASSERT_TRUE(sample);
        if (std::string(c.item) == "HA_TRACKING") {
            ASSERT_NEAR(sample->value(c.item), -1, 0.2);
        }
        // One and a half samples are 7.5 s, or about 0.0021 h. The `fmod` wraps a local time near
        // midnight: 23.999 becomes 24.0011 and then 0.0011. An hour angle near -1 simply becomes
        // about -0.998, since `fmod` leaves small negative values as they are.
        const double limit = std::fmod(sample->value(c.item) + 1.5 * kWatchSampleHours, c.none);
        lastLimit = limit;
        // Drops what the previous case collected, otherwise its limit message would satisfy this
        // case's check.
        messages.clear();
        from = bus->eventCount();
        const auto stored = writeNumbers(kAgent, contract::kLimits, {{c.item, limit}});
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->state, VELNOR_STATE_OK);
        // The limit is held as the item's target, while the item's value goes on showing the
        // sampled hour angle or time. That is why later checks compare `value` with `limit`.
        EXPECT_DOUBLE_EQ(stored->target(c.item), limit);

        // The search starts before the limit was written, so a stop that comes very soon after the
        // write is found as well.
        const auto stopped = next(kMount, "MOUNT_TRACKING", from,
                                  [](const Snapshot &s) { return s.kind == Snapshot::Update && itemOn(s, "OFF"); });
        ASSERT_TRUE(stopped) << "tracking went on past the limit";
        // The item being off is not enough: the process also has to have settled in OK, which
        // tells a completed abort from one still under way.
        const auto aborted = next(kImager, contract::kStartProcess, from, [](const Snapshot &s) {
            return s.kind == Snapshot::Update && !itemOn(s, "EXPOSURE") && s.state == VELNOR_STATE_OK;
        });
        EXPECT_TRUE(aborted) << "the chosen imager's process was not aborted";
        EXPECT_TRUE(next(remoteGuider, contract::kStartProcess, from, [](const Snapshot &s) {
            return s.kind == Snapshot::Update && !itemOn(s, "GUIDING") && s.state == VELNOR_STATE_OK;
        })) << "the chosen guider's process was not aborted";
        EXPECT_TRUE(messages.waitFor([&] {
            for (const bustest::Seen &seen : messages.seen())
                if (seen.kind == "message" && seen.device == kAgent && seen.message.find("limit") != std::string::npos)
                    return true;
            return false;
        })) << "no message about the limit";
        // It acted on the crossing: every sample before the stop was short of the limit but the
        // last one, which reached it, within two samples of setting it.
        int before = 0;
        bool reached = false;
        // Looks only at limit updates published before the stop. `reached` is overwritten by each,
        // so after the loop it tells whether the last one was at or past the limit, and finding it
        // already set at the start of a pass means an earlier crossing was let through.
        for (const Snapshot &s : bus->history(kAgent, contract::kLimits, from))
            if (s.kind == Snapshot::Update && s.seq < stopped->seq) {
                EXPECT_FALSE(reached) << "a sample past the limit before the last";
                // The difference is folded into -12 to 12 h so that midnight does no harm: a time
                // of 0.001 against a limit of 23.999 gives -23.998, which folds to 0.002 and
                // counts as reached.
                reached = std::remainder(s.value(c.item) - limit, 24.0) >= 0;
                ++before;
            }
        EXPECT_TRUE(reached) << "tracking stopped before the limit was reached";
        // Three allows for the answer to the limit write, itself an update of this property, plus
        // the two samples within which the crossing is expected.
        EXPECT_LE(before, 3) << "the crossing was noticed late";

        // Tracking switched on again past the limit is honoured: two more samples, still on.
        const auto resumed = writeSwitch(kAgent, "MOUNT_TRACKING", "ON");
        ASSERT_TRUE(resumed);
        EXPECT_EQ(resumed->state, VELNOR_STATE_OK) << resumed->message;
        // Starts after the answer to "ON", so the stop caused by the crossing is outside the
        // history checked below.
        from = bus->eventCount();
        ASSERT_TRUE(limitSamples(from, 2));
        for (const Snapshot &s : bus->history(kMount, "MOUNT_TRACKING", from))
            EXPECT_FALSE(itemOn(s, "OFF")) << "tracking stopped again without a new crossing";
        EXPECT_TRUE(itemOn(*bus->current(kMount, "MOUNT_TRACKING"), "ON"));
        // Lifts the hour angle limit, which is already behind the mount, so that the next case is
        // governed by the local time limit alone.
        if (std::string(c.item) == "HA_TRACKING") {
            ASSERT_TRUE(writeNumbers(kAgent, contract::kLimits, {{c.item, c.none}}));
        }
    }
    // The guider was not chosen: it was left alone.
    for (const Snapshot &s : bus->history(kGuider, contract::kAbortProcess))
        EXPECT_NE(s.kind, Snapshot::Update) << "the guider was aborted";

    // The limits are kept for the next agent.
    unload("velnor_agent_mount");
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, contract::kLimits); }));
    const Snapshot *limits = bus->current(kAgent, contract::kLimits);
    // 12 is the "no limit" value written back after the first case, so the reload has to preserve
    // a lifted limit as well as the active one below.
    EXPECT_DOUBLE_EQ(limits->target("HA_TRACKING"), 12);
    EXPECT_DOUBLE_EQ(limits->target("LOCAL_TIME"), lastLimit);
    // The agent goes first, so it is not left running with a chosen guider that vanishes when the
    // server is disconnected.
    unload("velnor_agent_mount");
    ASSERT_EQ(velnor_disconnect_server(server), VELNOR_OK);
}

// Lists two imagers and two guiders, one of the guiders in another process, then checks three
// things in turn: a choice replaces only a choice of the same kind, the choices survive a reload
// of the agent, and the choice of a remote agent survives the loss of its server.
TEST_F(MountAgentWatch, RelatedAgentsLocalAndRemoteAreListedOneOfEachKindOnAndRemembered)
{
    // The variable holds a colon-separated list of the agents to create. It is set only around the
    // local load; the host process gets its own value through its constructor.
    setenv("VELNOR_TEST_AGENT_STUBS", "Imager Agent:Imager Agent 2:Guider Agent", 1);
    load("velnor_test_agent_stubs");
    unsetenv("VELNOR_TEST_AGENT_STUBS");
    bustest::Host host({"--module", "velnor_test_agent_stubs"}, {"VELNOR_TEST_AGENT_STUBS=Guider Agent"});
    ASSERT_GT(host.port(), 0);
    velnor_server_entry *server = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &server), VELNOR_OK);
    const std::string remote = std::string(kGuider) + " @ 127.0.0.1:" + std::to_string(host.port());
    const std::string imager2 = std::string(kImager) + " 2";
    const std::vector<std::string> all = {kImager, imager2, kGuider, remote};
    // Makes sure the remote guider is on the bus before the mount agent starts, so the agent has
    // to list agents that were there before it.
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(remote, "INFO"); }));
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *related = b.current(kAgent, contract::kRelatedAgentList);
        // Equal size together with the presence of each distinct name means the list holds exactly
        // these four and nothing else.
        if (!related || related->switches.size() != all.size())
            return false;
        for (const std::string &agent : all)
            if (!related->switches.count(agent))
                return false;
        return true;
    })) << "the related agents are not all listed";

    struct Case
    {
        std::string written;
        std::vector<std::string> onAfter;
    };
    // The rows depend on each other, each starting from the choices the previous one left.
    // Choosing the second imager switches the first off, choosing the local guider leaves the
    // imager alone, and the remote guider then replaces the local one because both are guiders.
    const Case cases[] = {
            {kImager, {kImager}},
            {imager2, {imager2}},
            {kGuider, {imager2, kGuider}},
            {remote, {imager2, remote}},
            {"Imager Agent 9", {imager2, remote}}, // unknown: ignored, answered
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        const size_t from = bus->eventCount();
        const auto answer = writeSwitch(kAgent, contract::kRelatedAgentList, c.written);
        ASSERT_TRUE(answer) << "not answered";
        EXPECT_EQ(answer->state, VELNOR_STATE_OK) << answer->message;
        EXPECT_GE(answer->seq, from);
        // Checks the agents that should be off as well as those that should be on, so a leftover
        // choice of the same kind fails the row.
        for (const std::string &agent : all) {
            const bool on = std::find(c.onAfter.begin(), c.onAfter.end(), agent) != c.onAfter.end();
            EXPECT_EQ(itemOn(*answer, agent.c_str()), on) << agent;
        }
    }

    // A fresh agent has the same choices.
    unload("velnor_agent_mount");
    load("velnor_agent_mount");
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *related = b.current(kAgent, contract::kRelatedAgentList);
        if (!related || related->switches.size() != all.size())
            return false;
        // Demands the exact pattern, on for the second imager and the remote guider and off for
        // the other two, because a list with the right names but default choices would otherwise
        // pass.
        for (const std::string &agent : all)
            if (itemOn(*related, agent.c_str()) != (agent == imager2 || agent == remote))
                return false;
        return true;
    })) << "the choices did not survive a reload";

    // The remote guider goes with its server and comes back chosen when the server does.
    ASSERT_EQ(velnor_disconnect_server(server), VELNOR_OK);
    // Three entries must remain. Checking the size as well as the missing name catches a list that
    // lost a local agent along with the remote one.
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *related = b.current(kAgent, contract::kRelatedAgentList);
        return related && related->switches.size() == all.size() - 1 && !related->switches.count(remote);
    })) << "the remote guider is still listed";
    // The host process was left running, so the port and with it the guider's full name are the
    // same as before. The remembered choice can only be matched by that name.
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &server), VELNOR_OK);
    // The local guider has to be off too: it must not have taken over the choice while the remote
    // one was away.
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *related = b.current(kAgent, contract::kRelatedAgentList);
        return related && related->switches.count(remote) && itemOn(*related, remote.c_str()) &&
               itemOn(*related, imager2.c_str()) && !itemOn(*related, kGuider);
    })) << "the remote guider came back without its choice";

    unload("velnor_agent_mount");
    ASSERT_EQ(velnor_disconnect_server(server), VELNOR_OK);
}

// Slews east with slaving on, west with it off, and then switches it on again without a new slew.
// The azimuth the dome reached in the east is the reference for showing that it stood still during
// the second slew.
TEST_F(MountAgentWatch, TheDomeFollowsASlewUntilSlavingIsOff)
{
    load("velnor_mount_simulator");
    load("velnor_dome_simulator");
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kDome, "SIMULATOR_SPEED"); }));
    // Speeds up the simulated dome so that it arrives within the time the waits allow.
    ASSERT_TRUE(writeNumbers(kDome, "SIMULATOR_SPEED", {{"FACTOR", 50}}));
    mountReady();
    ASSERT_TRUE(choose(contract::kDomeList, kDome));
    // Nothing has written this switch yet, so slaving has to be on of its own accord once a dome
    // is chosen.
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *slaving = b.current(kAgent, contract::kDomeSlaving);
        return slaving && itemOn(*slaving, "ON");
    }));

    // East of the meridian: the dome turns to the mount's azimuth.
    ASSERT_TRUE(gotoHourAngle(-1.5, 20));
    // Reads both azimuths afresh on every look, because the mount's keeps changing while it
    // tracks. The dome must also be in state OK: a dome passing the right azimuth in mid-turn does
    // not count. The tolerance is 4 degrees, measured across north if need be.
    const auto domeAzimuthFollows = [&] {
        return bus->waitFor([](const BusClient &b) {
            const Snapshot *mount = b.current(kMount, "MOUNT_HORIZONTAL_COORDINATES");
            const Snapshot *dome = b.current(kDome, "DOME_HORIZONTAL_COORDINATES");
            return mount && dome && dome->state == VELNOR_STATE_OK &&
                   watchAzimuthGap(mount->value("AZ"), dome->value("AZ")) <= 4;
        });
    };
    ASSERT_TRUE(domeAzimuthFollows()) << "the dome did not follow the slew";
    const double eastAz = bus->current(kDome, "DOME_HORIZONTAL_COORDINATES")->value("AZ");
    // Together with the next check this confirms the dome really stands in the eastern part of the
    // sky, so that the later slew to the west needs a large turn.
    EXPECT_GT(eastAz, 45);
    EXPECT_LT(eastAz, 180);

    // Off: a slew to the west leaves the dome where it is, over several checks.
    const auto off = writeSwitch(kAgent, contract::kDomeSlaving, "OFF");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->state, VELNOR_STATE_OK);
    // Starts after slaving was confirmed off, so turns that belong to the first slew are not held
    // against the dome.
    const size_t from = bus->eventCount();
    ASSERT_TRUE(gotoHourAngle(1.5, 20));
    // The mount's horizontal coordinates follow the goto's end with its next report: far enough
    // west that a slaved dome would have turned.
    double westAz = eastAz;
    // `westAz` is written from inside the condition, so on failure the message shows the last
    // azimuth read. More than 45 degrees is far beyond the 4 degrees tolerated when following.
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *mount = b.current(kMount, "MOUNT_HORIZONTAL_COORDINATES");
        westAz = mount ? mount->value("AZ") : eastAz;
        return watchAzimuthGap(westAz, eastAz) > 45;
    })) << "the mount at azimuth "
        << westAz << ", the dome at " << eastAz;
    ASSERT_TRUE(limitSamples(bus->eventCount(), 1)); // at least two dome checks later
    // The history is searched for BUSY because a dome that turned away and came back would pass a
    // check of its final azimuth alone.
    for (const Snapshot &s : bus->history(kDome, "DOME_HORIZONTAL_COORDINATES", from))
        EXPECT_NE(s.state, VELNOR_STATE_BUSY) << "the dome turned with slaving off";
    EXPECT_NEAR(bus->current(kDome, "DOME_HORIZONTAL_COORDINATES")->value("AZ"), eastAz, 1e-6);

    // On again: it follows to the west.
    ASSERT_TRUE(writeSwitch(kAgent, contract::kDomeSlaving, "ON"));
    EXPECT_TRUE(domeAzimuthFollows()) << "the dome did not follow again";

    // The setting goes with the dome and comes back with it as it was left.
    ASSERT_TRUE(writeSwitch(kAgent, contract::kDomeSlaving, "OFF"));
    // Slaving was just left off, the opposite of what a newly chosen dome showed at the start.
    // Finding it off after the dome returns therefore proves that it was remembered.
    ASSERT_TRUE(choose(contract::kDomeList, "NONE"));
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) { return !b.has(kAgent, contract::kDomeSlaving); }));
    ASSERT_TRUE(choose(contract::kDomeList, kDome));
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *slaving = b.current(kAgent, contract::kDomeSlaving);
        return slaving && itemOn(*slaving, "OFF") && !itemOn(*slaving, "ON");
    })) << "dome slaving did not come back off";
}

// Takes the stick through each direction and rate, returning it to the middle in between, then
// presses the buttons. The button that toggles tracking is tried with the mount at rest, the abort
// button during a slew that is slow enough to be caught.
TEST_F(MountAgentWatch, JoystickDeflectionMovesTheMountAtTheRateItAsksAndButtonsAbortAndToggleTracking)
{
    load("velnor_mount_simulator");
    load("velnor_joystick_simulator");
    load("velnor_agent_mount");
    mountReady();
    ASSERT_TRUE(choose(contract::kJoystickList, kJoystick));

    struct Case
    {
        double x, y;
        const char *rate;
        const char *property;
        const char *item;
    };
    // Positive X moves west and positive Y north. The larger the deflection the faster the rate:
    // 0.3 gives "CENTERING", 0.6 and 0.7 give "FIND", 0.95 and 1.0 give "MAX". In the row with X
    // at 0.1 that small deflection must not move the right ascension axis, and the rate follows Y.
    const Case cases[] = {
            {0.3, 0, "CENTERING", "MOUNT_MOTION_RA", "WEST"}, {-0.7, 0, "FIND", "MOUNT_MOTION_RA", "EAST"},
            {0, 1.0, "MAX", "MOUNT_MOTION_DEC", "NORTH"},     {0, -0.3, "CENTERING", "MOUNT_MOTION_DEC", "SOUTH"},
            {0.1, -0.95, "MAX", "MOUNT_MOTION_DEC", "SOUTH"}, {0, 0.6, "FIND", "MOUNT_MOTION_DEC", "NORTH"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.item) + " " + c.rate);
        size_t from = bus->eventCount();
        bus->numbers(kJoystick, "JOYSTICK_AXES", {{"X", c.x}, {"Y", c.y}});
        const auto moving = next(kMount, c.property, from,
                                 [&](const Snapshot &s) { return s.kind == Snapshot::Update && itemOn(s, c.item); });
        ASSERT_TRUE(moving) << "the mount did not move";
        // Read after the motion has been seen, so the rate must have been set by the time the
        // mount began to move.
        const Snapshot *rate = bus->current(kMount, "MOUNT_SLEW_RATE");
        ASSERT_TRUE(rate);
        EXPECT_TRUE(itemOn(*rate, c.rate));
        // No other axis moved.
        const char *other = std::string(c.property) == "MOUNT_MOTION_RA" ? "MOUNT_MOTION_DEC" : "MOUNT_MOTION_RA";
        for (const Snapshot &s : bus->history(kMount, other, from))
            for (const auto &[item, on] : s.switches)
                EXPECT_FALSE(on) << other << " " << item;
        // Back to the middle: it stops.
        from = bus->eventCount();
        bus->numbers(kJoystick, "JOYSTICK_AXES", {{"X", 0}, {"Y", 0}});
        // Waits for the current state, not for a single event: all directions off and no longer
        // BUSY. The next case needs a mount at rest, or its motion on the other axis would be
        // blamed on the wrong deflection.
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
            const Snapshot *motion = b.current(kMount, c.property);
            if (!motion || motion->state == VELNOR_STATE_BUSY)
                return false;
            for (const auto &[item, on] : motion->switches)
                if (on)
                    return false;
            return true;
        })) << "the mount did not stop";
    }

    // "BUTTON_2" toggles tracking, once per press.
    for (const char *expected : {"ON", "OFF", "ON"}) {
        SCOPED_TRACE(expected);
        size_t from = bus->eventCount();
        bus->switchOn(kJoystick, "JOYSTICK_BUTTONS", "BUTTON_2");
        // Expecting "ON", "OFF", "ON" relies on tracking being off before the first press.
        EXPECT_TRUE(next(kMount, "MOUNT_TRACKING", from,
                         [&](const Snapshot &s) { return s.kind == Snapshot::Update && itemOn(s, expected); }));
        // Released before the next press.
        ASSERT_TRUE(next(kJoystick, "JOYSTICK_BUTTONS", from,
                         [](const Snapshot &s) { return s.kind == Snapshot::Update && !itemOn(s, "BUTTON_2"); }));
    }

    // "BUTTON_1" aborts a slew: slow it down so it is still on its way.
    ASSERT_TRUE(writeNumbers(kMount, "SIMULATOR_SPEED", {{"FACTOR", 1}}));
    const Snapshot *site = bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
    ASSERT_TRUE(site);
    double ra = 0, dec = 0;
    // Hour angle 3 and declination -10 are far from where the mount stands, which together with
    // the slow speed leaves time to press the button.
    watchTargetAt(site->value("LONGITUDE"), 3, -10, ra, dec);
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_ON_COORDINATES_SET", "SLEW"));
    size_t from = bus->eventCount();
    bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
    // The button is pressed only once the mount itself reports the slew, otherwise there might be
    // nothing to abort yet.
    ASSERT_TRUE(nextState(kMount, "MOUNT_EQUATORIAL_COORDINATES", from, VELNOR_STATE_BUSY));
    from = bus->eventCount();
    bus->switchOn(kJoystick, "JOYSTICK_BUTTONS", "BUTTON_1");
    EXPECT_TRUE(next(kMount, "MOUNT_ABORT_MOTION", from, watchUpdate)) << "no abort reached the mount";
    // The first update that is not BUSY marks where the mount came to rest. Its state is left
    // open, since what matters is the distance still missing.
    const auto rest = next(kMount, "MOUNT_EQUATORIAL_COORDINATES", from, [](const Snapshot &s) {
        return s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY;
    });
    ASSERT_TRUE(rest);
    // Adds the gap in degrees of declination to the gap in hours of right ascension as a rough
    // measure. A slew that had run to its end would leave both close to zero.
    EXPECT_GT(std::fabs(rest->value("DEC") - rest->target("DEC")) + std::fabs(rest->value("RA") - rest->target("RA")),
              1.0)
            << "the slew was not cut short";
}

// Repeats the same burst of stick movements with the mount in this process and in another one. The
// outcome is judged by the state after all answers are in, not by the order in which they arrive.
TEST_F(MountAgentWatch, QuickFlicksOfTheStickLeaveTheMountStoppedLocalOrRemote)
{
    for (const bool remoteMount : {false, true}) {
        SCOPED_TRACE(remoteMount ? "a mount in velnor-host" : "a mount in this process");
        // A mount of another process answers later than the stick moves, so the answers to
        // earlier deflections come in between later ones.
        PlacedMount placed;
        // A failed ASSERT inside a helper only leaves the helper. This wrapper ends the test as
        // well, so it does not go on with a mount that was not placed.
        ASSERT_NO_FATAL_FAILURE(placeMount(remoteMount, placed));
        const std::string &mount = placed.name;
        load("velnor_joystick_simulator");
        load("velnor_agent_mount");
        ASSERT_NO_FATAL_FAILURE(mountReady(mount));
        ASSERT_TRUE(choose(contract::kJoystickList, kJoystick));
        // Deflections and releases back to back: whatever order the answers come in, the last
        // word is "released".
        const size_t flicksFrom = bus->eventCount();
        for (int i = 0; i < 30; ++i) {
            // X cycles through three deflections and Y through two, so the pattern repeats every
            // six turns: (0.95, 0), (-0.3, -0.7), (0.6, 0), (0.95, -0.7) and so on. Direction,
            // rate and the number of axes involved all change from one flick to the next.
            const double x = i % 3 == 0 ? 0.95 : i % 3 == 1 ? -0.3 : 0.6;
            const double y = i % 2 == 0 ? 0.0 : -0.7;
            bus->numbers(kJoystick, "JOYSTICK_AXES", {{"X", x}, {"Y", y}});
            // Sent without waiting for the deflection's effect, so that writes for the release
            // overlap with answers to the deflection.
            bus->numbers(kJoystick, "JOYSTICK_AXES", {{"X", 0}, {"Y", 0}});
        }
        // A limits sample later every write has long been answered.
        ASSERT_TRUE(next(kAgent, contract::kLimits, bus->eventCount(), watchUpdate));
        for (const char *property : {"MOUNT_MOTION_RA", "MOUNT_MOTION_DEC"}) {
            SCOPED_TRACE(property);
            // Counts directions seen switched on. If the flicks had no effect at all, the checks
            // for a stopped mount below would pass without proving anything.
            int moves = 0;
            for (const Snapshot &s : bus->history(mount, property, flicksFrom))
                for (const auto &[item, on] : s.switches)
                    moves += on ? 1 : 0;
            EXPECT_GT(moves, 0) << "the flicks never moved the mount";
            const Snapshot *motion = bus->current(mount, property);
            ASSERT_TRUE(motion);
            for (const auto &[item, on] : motion->switches)
                EXPECT_FALSE(on) << "the mount still moves " << item;
            EXPECT_NE(motion->state, VELNOR_STATE_BUSY);
        }
        // Each round loads its own agent and joystick, so both are taken down before the mount is
        // removed and the next round starts from the same point.
        unload("velnor_agent_mount");
        unload("velnor_joystick_simulator");
        removeMount(placed);
    }
}

// Covers the rule that a motion ends when the client that started it disappears, in the case where
// a late answer to an "off" arrives after the same client has switched the motion on again. Such
// an answer must not make the agent forget that the client still holds the motion.
TEST_F(MountAgentWatch, AMotionSwitchedOnAgainRightAfterAnOffStopsWhenItsClientGoes)
{
    // A mount in velnor-host answers later than the client writes: the answer to an "off" comes
    // after the next "on".
    bustest::Host host({"--module", "velnor_mount_simulator"});
    ASSERT_GT(host.port(), 0);
    velnor_server_entry *server = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &server), VELNOR_OK);
    const std::string mount = std::string(kMount) + " @ 127.0.0.1:" + std::to_string(host.port());
    load("velnor_agent_mount");
    // The remote mount's properties arrive some time after the connection is made. Writing the
    // speed or choosing the mount has to wait for them.
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(mount, "SIMULATOR_SPEED"); }));
    ASSERT_TRUE(writeNumbers(mount, "SIMULATOR_SPEED", {{"FACTOR", 50}}));
    ASSERT_TRUE(choose(contract::kMountList, mount));
    // The agent offers the park switch only some time after the mount is chosen, and the mount has
    // to be unparked before it is asked to move.
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "MOUNT_PARK"); }));
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_PARK", "UNPARKED"));
    {
        // A client of its own, limited to this block, so that its end is the disconnection under
        // test. The fixture's client stays and observes.
        BusClient panel;
        ASSERT_TRUE(panel.waitFor([](const BusClient &b) { return b.has(kAgent, "MOUNT_MOTION_RA"); }));
        // Twenty pairs written without waiting make it likely that answers to "off" are still
        // under way when the next "on" is sent.
        for (int i = 0; i < 20; ++i) {
            panel.switchOn(kAgent, "MOUNT_MOTION_RA", "WEST");
            panel.switchOff(kAgent, "MOUNT_MOTION_RA", "WEST");
        }
        // The last word is "on" with no "off" after it, so the mount is moving when the client
        // leaves and no write of the client can account for the stop.
        panel.switchOn(kAgent, "MOUNT_MOTION_RA", "WEST");
        ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
            const Snapshot *motion = b.current(mount, "MOUNT_MOTION_RA");
            return motion && itemOn(*motion, "WEST");
        }));
        // A limits sample later every answer has arrived; then the client goes.
        ASSERT_TRUE(next(kAgent, contract::kLimits, bus->eventCount(), watchUpdate));
    }
    // Observed at the mount itself and not in the agent's own property, because only the mount's
    // switch tells whether the stop got through.
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *motion = b.current(mount, "MOUNT_MOTION_RA");
        return motion && !itemOn(*motion, "WEST");
    })) << "the mount still moves after its client went";
    unload("velnor_agent_mount");
    ASSERT_EQ(velnor_disconnect_server(server), VELNOR_OK);
}

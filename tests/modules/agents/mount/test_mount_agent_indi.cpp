// The mount agent driving Debian's telescope and dome simulators: Debian's indiserver on a free
// loopback port with both drivers, joined by the test's bus, the agent in this process. The mount
// and the dome are chosen from the agent's lists and everything else goes through the agent's
// properties, as the panel does it: gotos of date, sync, park and the goto it refuses while parked,
// the slew rates, King tracking, manual motion and the clients that leave it running, alt/az, and
// dome slaving. The drivers are shared by the suite (their settings in a HOME of its own); each
// test brings them to the state it needs.

#include "tests/modules/agents/mount/MountAgentFixture.h"

#include "contract/AgentNames.h"
#include "contract/MountNames.h"
#include "tests/modules/agents/roles/IndiSimulators.h"

#include <velnorcat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace contract = velnor::contract;

using namespace mounttest;

namespace {

constexpr double kArcsec = 1.0 / 3600;
// Sidereal seconds in one second of the clock.
constexpr double kSiderealPerSolar = 1.00273790935;
// A slew or a park of the telescope simulator takes tens of seconds; the bound only marks a hang.
constexpr auto kSlewBound = std::chrono::seconds(240);

double arcsecondsBetween(double ra1, double dec1, double ra2, double dec2)
{
    const double d2r = M_PI / 180;
    const double a1 = ra1 * 15 * d2r, a2 = ra2 * 15 * d2r, d1 = dec1 * d2r, d2 = dec2 * d2r;
    const double c = std::sin(d1) * std::sin(d2) + std::cos(d1) * std::cos(d2) * std::cos(a1 - a2);
    return std::acos(std::clamp(c, -1.0, 1.0)) / d2r * 3600;
}

double azimuthGap(double a, double b)
{
    return std::fabs(std::remainder(a - b, 360.0));
}

double secondsNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool updateNotBusy(const Snapshot &s)
{
    return s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY;
}

} // namespace

class MountAgentIndi : public MountAgentFixture
{
protected:
    static void SetUpTestSuite()
    {
        sims_ = new inditest::IndiSimulators(
                {{"indi_simulator_telescope", "Telescope Simulator"}, {"indi_simulator_dome", "Dome Simulator"}},
                "mount-agent-indi", [](const BusClient &b, const std::string &name) {
                    return name.rfind("Telescope", 0) == 0
                                   ? b.has(name, "EQUATORIAL_EOD_COORD") && b.has(name, "TELESCOPE_PARK")
                                   : b.has(name, "ABS_DOME_POSITION") && b.has(name, "DOME_AUTOSYNC");
                });
    }
    static void TearDownTestSuite()
    {
        delete sims_;
        sims_ = nullptr;
    }

    void SetUp() override
    {
        MountAgentFixture::SetUp();
        if (!sims_ || !sims_->installed)
            GTEST_SKIP() << "indiserver or INDI's telescope and dome simulators are not installed";
        ASSERT_TRUE(sims_->ready) << "the simulators did not connect under indiserver";
        scope = sims_->remote("Telescope Simulator");
        dome = sims_->remote("Dome Simulator");
        load("velnor_agent_mount");
    }

    // The telescope chosen from the agent's list, its site the agent's, unparked through the agent.
    void chooseScope()
    {
        ASSERT_TRUE(choose(contract::kMountList, scope));
        ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
            return b.has(kAgent, "MOUNT_PARK") && b.has(kAgent, "MOUNT_EQUATORIAL_COORDINATES") &&
                   b.has(kAgent, "MOUNT_SLEW_RATE") && b.has(kAgent, "MOUNT_TRACK_RATE");
        }));
        // The agent's stored site went to the driver at the choice (INDI's longitude 0…360 east).
        const Snapshot *site = bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
        ASSERT_TRUE(site);
        latitude = site->value("LATITUDE");
        longitude = site->value("LONGITUDE");
        elevation = site->value("ELEVATION");
        ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
            const Snapshot *s = b.current(scope, "GEOGRAPHIC_COORD");
            return s && std::fabs(s->value("LAT") - latitude) < 1e-6 &&
                   std::fabs(std::remainder(s->value("LONG") - longitude, 360.0)) < 1e-6;
        })) << "the agent's site did not reach the driver";
        // A driver already unparked answers IDLE ("already unparked").
        const auto unparked = writeSwitch(kAgent, "MOUNT_PARK", "UNPARKED");
        ASSERT_TRUE(unparked);
        ASSERT_NE(unparked->state, VELNOR_STATE_ALERT) << unparked->message;
        ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
            const Snapshot *park = b.current(scope, "TELESCOPE_PARK");
            return park && itemOn(*park, "UNPARK");
        }));
    }

    // The answer of the agent's "MOUNT_EQUATORIAL_COORDINATES" to a goto of the J2000 position, with
    // the seconds from the write to that answer; the mode ("TRACK", "SYNC" ...) set before.
    struct Goto
    {
        std::optional<Snapshot> busy, done;
        double seconds = 0;
        double sentAt = 0; // seconds since 1970, for the conversion of date
    };
    Goto gotoJ2000(double ra, double dec, const char *mode = "TRACK")
    {
        Goto out;
        const auto set = writeSwitch(kAgent, "MOUNT_ON_COORDINATES_SET", mode);
        EXPECT_TRUE(set && set->state == VELNOR_STATE_OK) << mode;
        const size_t from = bus->eventCount();
        const auto start = std::chrono::steady_clock::now();
        out.sentAt = secondsNow();
        bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
        out.busy = nextState(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, VELNOR_STATE_BUSY);
        // The slew's end comes after its start: a report the driver sent just before it took the goto
        // can reach the agent after the write and be shown as it was.
        const size_t endFrom = out.busy ? out.busy->seq + 1 : from;
        bus->waitFor(
                [&](const BusClient &b) {
                    for (const Snapshot &s : b.history(kAgent, "MOUNT_EQUATORIAL_COORDINATES", endFrom))
                        if (updateNotBusy(s)) {
                            out.done = s;
                            return true;
                        }
                    return false;
                },
                kSlewBound);
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return out;
    }

    // A J2000 position at hour angle `ha` (h) and declination `dec` of date, at the site now.
    void positionAt(double ha, double dec, double &raJ2000, double &decJ2000) const
    {
        raJ2000 = std::fmod(velnor_lst(secondsNow(), longitude) - ha + 48.0, 24.0);
        decJ2000 = dec;
        velnorcat_jnow_to_j2k(&raJ2000, &decJ2000);
    }

    // The driver's azimuth now: its position of date at the agent's site.
    double scopeAzimuth() const
    {
        const Snapshot *at = bus->current(scope, "EQUATORIAL_EOD_COORD");
        if (!at)
            return NAN;
        const double when = secondsNow();
        double alt = NAN, az = NAN;
        velnor_radec_to_altaz(at->value("RA"), at->value("DEC"), &when, latitude, longitude, elevation, &alt, &az);
        return az;
    }

    // What `properties` did from event `from` on, for a failure's message.
    std::string history(size_t from, const std::vector<std::pair<std::string, std::string>> &properties) const
    {
        std::string text;
        for (const auto &[device, property] : properties)
            for (const Snapshot &s : bus->history(device, property, from)) {
                text += "\n  " + std::to_string(s.seq) + " " + property + " state " + std::to_string(int(s.state));
                for (const auto &[item, on] : s.switches)
                    text += on ? " " + item : std::string();
                for (const auto &[item, value] : s.values)
                    text += " " + item + "=" + std::to_string(value);
                if (!s.message.empty())
                    text += " \"" + s.message + "\"";
            }
        return text;
    }

    std::string scope, dome;
    double latitude = 0, longitude = 0, elevation = 0;
    static inline inditest::IndiSimulators *sims_ = nullptr;
};

TEST_F(MountAgentIndi, GotoReachesTheDriverOfDateSyncMovesItAndParkedGotosAreRefusedUnsent)
{
    ASSERT_NO_FATAL_FAILURE(chooseScope());
    // "TRACK" and a J2000 target an hour east of the meridian.
    double ra = 0, dec = 0;
    positionAt(-1, 30, ra, dec);
    const Goto slew = gotoJ2000(ra, dec);
    ASSERT_TRUE(slew.busy);
    ASSERT_TRUE(slew.done) << "the goto did not end";
    EXPECT_EQ(slew.done->state, VELNOR_STATE_OK) << slew.done->message;

    // The driver was given the position of date, as it keeps it in "TARGET_EOD_COORD".
    double raDate = ra, decDate = dec;
    velnorcat_j2k_to_jnow_pm_at(&raDate, &decDate, 0, 0, slew.sentAt);
    const Snapshot *target = bus->current(scope, "TARGET_EOD_COORD");
    ASSERT_TRUE(target);
    EXPECT_LT(arcsecondsBetween(target->value("RA"), target->value("DEC"), raDate, decDate), 1.0);

    // Where it ended. Debian's simulator aims its hour axis at the target's hour angle when the
    // goto starts and tracks from where it lands, so it ends east of the target by the sidereal
    // time the slew took (at most the time from the write to the answer), never west of it; the
    // declination is the target's to the arcsecond.
    const Snapshot *reached = bus->current(scope, "EQUATORIAL_EOD_COORD");
    ASSERT_TRUE(reached);
    EXPECT_NEAR(reached->value("DEC"), decDate, 1 * kArcsec);
    const double eastHours = std::remainder(reached->value("RA") - raDate, 24.0);
    EXPECT_GE(eastHours, -1 * kArcsec / 15);
    EXPECT_LE(eastHours, slew.seconds * kSiderealPerSolar / 3600 + 1 * kArcsec / 15);
    // The agent reports it back in J2000: the same place, within the same drift.
    double raBack = reached->value("RA"), decBack = reached->value("DEC");
    velnorcat_jnow_to_j2k_at(&raBack, &decBack, secondsNow());
    const Snapshot *agentNow = bus->current(kAgent, "MOUNT_EQUATORIAL_COORDINATES");
    ASSERT_TRUE(agentNow);
    EXPECT_LT(arcsecondsBetween(agentNow->value("RA"), agentNow->value("DEC"), raBack, decBack), 1.0);
    EXPECT_NEAR(agentNow->value("DEC"), dec, 1 * kArcsec);

    // Alt/az: the driver has no "HORIZONTAL_COORD"; the agent's agrees with the position of date at
    // its site. The agent refreshes it every few seconds while the mount tracks: the values compared
    // are those of a refresh that arrived now, not one a loaded machine left waiting.
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "MOUNT_HORIZONTAL_COORDINATES"); }))
            << "no alt/az on the agent";
    const size_t refreshFrom = bus->eventCount();
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
        for (const Snapshot &s : b.history(kAgent, "MOUNT_HORIZONTAL_COORDINATES", refreshFrom))
            if (s.kind == Snapshot::Update)
                return true;
        return false;
    })) << "the agent's alt/az is not refreshed";
    {
        const Snapshot *horizontal = bus->current(kAgent, "MOUNT_HORIZONTAL_COORDINATES");
        const double when = secondsNow();
        double alt = NAN, az = NAN;
        velnor_radec_to_altaz(reached->value("RA"), reached->value("DEC"), &when, latitude, longitude, elevation, &alt,
                              &az);
        EXPECT_NEAR(horizontal->value("ALT"), alt, 0.05);
        EXPECT_LT(azimuthGap(horizontal->value("AZ"), az), 0.05);
        EXPECT_EQ(horizontal->perm, VELNOR_PERM_RO);
    }

    // "SYNC" half a degree north: the reported position follows without a slew.
    const Goto sync = gotoJ2000(ra, dec + 0.5, "SYNC");
    ASSERT_TRUE(sync.done);
    EXPECT_EQ(sync.done->state, VELNOR_STATE_OK) << sync.done->message;
    double raSync = ra, decSync = dec + 0.5;
    velnorcat_j2k_to_jnow_pm_at(&raSync, &decSync, 0, 0, sync.sentAt);
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *at = b.current(scope, "EQUATORIAL_EOD_COORD");
        return at && std::fabs(at->value("DEC") - decSync) < 1 * kArcsec;
    })) << "the driver's position did not follow the sync";
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *at = b.current(kAgent, "MOUNT_EQUATORIAL_COORDINATES");
        return at && std::fabs(at->value("DEC") - (dec + 0.5)) < 1 * kArcsec;
    })) << "the agent's position did not follow the sync";
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_ON_COORDINATES_SET", "TRACK"));

    // "PARKED": BUSY on the way, OK once there.
    size_t from = bus->eventCount();
    bus->switchOn(kAgent, "MOUNT_PARK", "PARKED");
    std::optional<Snapshot> parked;
    ASSERT_TRUE(bus->waitFor(
            [&](const BusClient &b) {
                for (const Snapshot &s : b.history(kAgent, "MOUNT_PARK", from))
                    if (s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY && itemOn(s, "PARKED")) {
                        parked = s;
                        return true;
                    }
                return false;
            },
            kSlewBound))
            << "the park did not end";
    EXPECT_EQ(parked->state, VELNOR_STATE_OK) << parked->message;

    // A goto while parked: refused by the agent, and nothing reaches the driver. A client of
    // indiserver sees everything the driver says; a goto reaching it while parked would bring its
    // "Please unpark" warning before the answer to the slew rate written after it.
    bustest::RawClient snoop(sims_->server->port());
    ASSERT_TRUE(snoop.send("<getProperties version='1.7'/>"));
    ASSERT_TRUE(snoop.readUntil("defSwitchVector device=\"Telescope Simulator\" name=\"TELESCOPE_SLEW_RATE\""));
    from = bus->eventCount();
    bus->numbers(kAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", dec}});
    const auto refused = next(kAgent, "MOUNT_EQUATORIAL_COORDINATES", from, [](const Snapshot &s) {
        return s.kind == Snapshot::Update && s.state == VELNOR_STATE_ALERT;
    });
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find("Mount is parked"), std::string::npos) << refused->message;
    // (A parked driver answers a slew rate IDLE.)
    const auto rate = writeSwitch(kAgent, "MOUNT_SLEW_RATE", "FIND");
    ASSERT_TRUE(rate);
    EXPECT_NE(rate->state, VELNOR_STATE_ALERT) << rate->message;
    ASSERT_TRUE(snoop.readUntil("setSwitchVector device=\"Telescope Simulator\" name=\"TELESCOPE_SLEW_RATE\""));
    EXPECT_EQ(snoop.received().find("unpark"), std::string::npos) << "the goto reached the driver";
    EXPECT_EQ(bus->current(kAgent, "MOUNT_EQUATORIAL_COORDINATES")->state, VELNOR_STATE_ALERT)
            << "the refusal did not stay";

    bus->switchOn(kAgent, "MOUNT_PARK", "UNPARKED");
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *park = b.current(kAgent, "MOUNT_PARK");
        return park && itemOn(*park, "UNPARKED") && park->state == VELNOR_STATE_OK;
    }));
}

TEST_F(MountAgentIndi, RateButtonsKingTrackingManualMotionAndNoHome)
{
    ASSERT_NO_FATAL_FAILURE(chooseScope());
    // The four rate buttons select the driver's "1x"…"4x", under the driver's labels.
    struct Rate
    {
        const char *ours, *driver, *label;
    };
    const Rate rates[] = {
            {"MAX", "4x", "Max"}, {"GUIDE", "1x", "Guide"}, {"CENTERING", "2x", "Centering"}, {"FIND", "3x", "Find"}};
    for (const Rate &r : rates) {
        SCOPED_TRACE(r.ours);
        const auto answer = writeSwitch(kAgent, "MOUNT_SLEW_RATE", r.ours);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, VELNOR_STATE_OK) << answer->message;
        EXPECT_TRUE(itemOn(*answer, r.ours));
        EXPECT_EQ(answer->labels.at(r.ours), r.label);
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
            const Snapshot *at = b.current(scope, "TELESCOPE_SLEW_RATE");
            return at && itemOn(*at, r.driver);
        }));
    }

    // Tracking rates: "KING" is the driver's custom mode at 15.0369″/s; another custom rate reads
    // "CUSTOM"; back to sidereal.
    // (Debian's simulator keeps its tracking switch BUSY while it tracks: mirrored as it is.)
    bus->switchOn(kAgent, "MOUNT_TRACKING", "ON");
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *ours = b.current(kAgent, "MOUNT_TRACKING");
        const Snapshot *driver = b.current(scope, "TELESCOPE_TRACK_STATE");
        return ours && itemOn(*ours, "ON") && ours->state != VELNOR_STATE_ALERT && driver &&
               itemOn(*driver, "TRACK_ON");
    })) << "tracking did not come on";
    struct Track
    {
        const char *ours, *driverMode;
        double customRa; // NAN: not looked at
    };
    const Track tracks[] = {{"KING", "TRACK_CUSTOM", 15.0369}, {"SIDEREAL", "TRACK_SIDEREAL", NAN}};
    for (const Track &t : tracks) {
        SCOPED_TRACE(t.ours);
        const size_t from = bus->eventCount();
        bus->switchOn(kAgent, "MOUNT_TRACK_RATE", t.ours);
        const auto answer = next(kAgent, "MOUNT_TRACK_RATE", from, [&](const Snapshot &s) {
            return s.kind != Snapshot::Delete && s.state != VELNOR_STATE_BUSY && itemOn(s, t.ours);
        });
        ASSERT_TRUE(answer) << "the agent's track rate never read " << t.ours << ": "
                            << history(from, {{kAgent, "MOUNT_TRACK_RATE"},
                                              {scope, "TELESCOPE_TRACK_MODE"},
                                              {scope, "TELESCOPE_TRACK_RATE"}});
        EXPECT_EQ(answer->state, VELNOR_STATE_OK) << answer->message;
        const Snapshot *mode = bus->current(scope, "TELESCOPE_TRACK_MODE");
        ASSERT_TRUE(mode);
        EXPECT_TRUE(itemOn(*mode, t.driverMode));
        if (std::isfinite(t.customRa)) {
            EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
                const Snapshot *rate = b.current(scope, "TELESCOPE_TRACK_RATE");
                return rate && std::fabs(rate->value("TRACK_RATE_RA") - t.customRa) < 1e-6 &&
                       std::fabs(rate->value("TRACK_RATE_DE")) < 1e-6;
            })) << "the driver's custom rate is not King's";
        }
    }
    const auto custom = writeNumbers(kAgent, "MOUNT_CUSTOM_TRACK_RATE", {{"RA", 15.0}, {"DEC", 0.5}});
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->state, VELNOR_STATE_OK) << custom->message;
    const auto customOn = writeSwitch(kAgent, "MOUNT_TRACK_RATE", "CUSTOM");
    ASSERT_TRUE(customOn);
    EXPECT_TRUE(itemOn(*customOn, "CUSTOM") && !itemOn(*customOn, "KING")) << "another custom rate is not King's";
    ASSERT_TRUE(writeSwitch(kAgent, "MOUNT_TRACK_RATE", "SIDEREAL"));

    // "NORTH" held, then released: the driver's axis stops.
    bus->switchOn(kAgent, "MOUNT_MOTION_DEC", "NORTH");
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *at = b.current(scope, "TELESCOPE_MOTION_NS");
        return at && itemOn(*at, "MOTION_NORTH") && at->state == VELNOR_STATE_BUSY;
    })) << "the driver did not move north";
    bus->switchOff(kAgent, "MOUNT_MOTION_DEC", "NORTH");
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *at = b.current(scope, "TELESCOPE_MOTION_NS");
        return at && !itemOn(*at, "MOTION_NORTH") && at->state != VELNOR_STATE_BUSY;
    })) << "the driver did not stop";

    // A client that started "NORTH" and goes stops it too: a local client detaching, a remote
    // connection closing.
    bustest::LocalServer server;
    ASSERT_GT(server.port(), 0);
    bustest::TestClient watcher("watcher");
    ASSERT_EQ(watcher.attach(), VELNOR_OK);
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "a remote connection closed" : "a local client detached");
        watcher.clear();
        const auto moving = [&](const BusClient &b) {
            const Snapshot *at = b.current(scope, "TELESCOPE_MOTION_NS");
            return at && itemOn(*at, "MOTION_NORTH");
        };
        if (remote) {
            bustest::RawClient client(server.port());
            ASSERT_TRUE(client.send("<getProperties version='1.7'/><newSwitchVector device='Mount Agent' "
                                    "name='MOUNT_MOTION_DEC'><oneSwitch name='NORTH'>On</oneSwitch>"
                                    "</newSwitchVector>"));
            ASSERT_TRUE(bus->waitFor(moving)) << "the driver did not move north";
            client.close();
        } else {
            bustest::TestClient panel("panel");
            ASSERT_EQ(panel.attach(), VELNOR_OK);
            const char *items[] = {"NORTH"};
            const bool on[] = {true};
            ASSERT_EQ(velnor_change_switch_property(panel.record(), kAgent, "MOUNT_MOTION_DEC", 1, items, on),
                      VELNOR_OK);
            ASSERT_TRUE(bus->waitFor(moving)) << "the driver did not move north";
            panel.detach();
        }
        EXPECT_TRUE(bus->waitFor([&](const BusClient &b) { return !moving(b); })) << "the motion went on";
        EXPECT_TRUE(watcher.waitFor([&] {
            for (const bustest::Seen &s : watcher.seen())
                if (s.kind == "message" && s.message.find("has gone") != std::string::npos)
                    return true;
            return false;
        }));
    }

    // The driver has no home position: the agent defines no "MOUNT_HOME", so the panel disables it.
    EXPECT_FALSE(bus->has(kAgent, "MOUNT_HOME"));
    EXPECT_FALSE(bus->has(scope, "TELESCOPE_HOME"));
}

TEST_F(MountAgentIndi, TheDomeFollowsAGotoUntilSlavingIsOffAndIsNoSiteSource)
{
    ASSERT_NO_FATAL_FAILURE(chooseScope());
    ASSERT_TRUE(choose(contract::kDomeList, dome));
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *slaving = b.current(kAgent, contract::kDomeSlaving);
        return slaving && itemOn(*slaving, "ON");
    }));
    // With ours off, another client switches the dome's own following on; when ours comes on it
    // takes over, switching the dome's off.
    const auto off = writeSwitch(kAgent, contract::kDomeSlaving, "OFF");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->state, VELNOR_STATE_OK);
    bus->switchOn(dome, "DOME_AUTOSYNC", "DOME_AUTOSYNC_ENABLE");
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *s = b.current(dome, "DOME_AUTOSYNC");
        return s && itemOn(*s, "DOME_AUTOSYNC_ENABLE");
    }));
    // A write the dome answers after that: the agent has seen its following on by then.
    const auto unparked = writeSwitch(kAgent, "DOME_PARK", "UNPARKED");
    ASSERT_TRUE(unparked);
    ASSERT_NE(unparked->state, VELNOR_STATE_ALERT) << unparked->message;
    const auto on = writeSwitch(kAgent, contract::kDomeSlaving, "ON");
    ASSERT_TRUE(on);
    EXPECT_EQ(on->state, VELNOR_STATE_OK);
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *s = b.current(dome, "DOME_AUTOSYNC");
        return s && itemOn(*s, "DOME_AUTOSYNC_DISABLE");
    })) << "the dome's own following stayed on";

    // The dome has no site: it cannot be the site source.
    const auto source = writeSwitch(kAgent, contract::kSiteDataSource, "DOME");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->state, VELNOR_STATE_ALERT);
    EXPECT_NE(source->message.find(dome + " has no site"), std::string::npos) << source->message;
    EXPECT_TRUE(itemOn(*source, "HOST"));

    // A goto east of the meridian: the dome turns to the mount's azimuth.
    double ra = 0, dec = 0;
    positionAt(-1.5, 20, ra, dec);
    const Goto east = gotoJ2000(ra, dec);
    ASSERT_TRUE(east.done);
    ASSERT_EQ(east.done->state, VELNOR_STATE_OK) << east.done->message;
    const auto domeAtScope = [&](const BusClient &b) {
        const Snapshot *at = b.current(dome, "ABS_DOME_POSITION");
        return at && at->state == VELNOR_STATE_OK &&
               azimuthGap(at->value("DOME_ABSOLUTE_POSITION"), scopeAzimuth()) <= 4;
    };
    ASSERT_TRUE(bus->waitFor(domeAtScope, std::chrono::seconds(120))) << "the dome did not follow the goto";
    const double eastAz = bus->current(dome, "ABS_DOME_POSITION")->value("DOME_ABSOLUTE_POSITION");
    // The agent mirrors it in our names.
    EXPECT_TRUE(bus->waitFor([&](const BusClient &b) {
        const Snapshot *mirror = b.current(kAgent, "DOME_HORIZONTAL_COORDINATES");
        return mirror && std::fabs(mirror->value("AZ") - eastAz) < 1e-6;
    }));

    // Off: the next goto, to the west, leaves the dome where it is over two samples of the agent's
    // limits (five seconds each, so more than two checks of the dome).
    const auto offAgain = writeSwitch(kAgent, contract::kDomeSlaving, "OFF");
    ASSERT_TRUE(offAgain);
    EXPECT_EQ(offAgain->state, VELNOR_STATE_OK);
    const size_t from = bus->eventCount();
    positionAt(1.5, 20, ra, dec);
    const Goto west = gotoJ2000(ra, dec);
    ASSERT_TRUE(west.done);
    ASSERT_EQ(west.done->state, VELNOR_STATE_OK) << west.done->message;
    EXPECT_GT(azimuthGap(scopeAzimuth(), eastAz), 45);
    size_t samplesFrom = bus->eventCount();
    for (int sample = 0; sample < 2; ++sample) {
        const auto limits = next(kAgent, contract::kLimits, samplesFrom, updateNotBusy);
        ASSERT_TRUE(limits);
        samplesFrom = limits->seq + 1;
    }
    for (const Snapshot &s : bus->history(dome, "ABS_DOME_POSITION", from))
        EXPECT_NE(s.state, VELNOR_STATE_BUSY) << "the dome turned with slaving off";
    EXPECT_NEAR(bus->current(dome, "ABS_DOME_POSITION")->value("DOME_ABSOLUTE_POSITION"), eastAz, 1e-6);
}

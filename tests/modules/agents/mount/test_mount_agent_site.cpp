// The site and the time of the mount agent: where they come from, what it pushes to the mount and
// the dome, and its own clock (the system clock plus the offset written to "HOST_TIME").

#include "contract/AgentNames.h"
#include "contract/MountNames.h"
#include "tests/modules/agents/mount/MountAgentFixture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace contract = velnor::contract;

using namespace mounttest;

namespace {

struct SiteValues
{
    double latitude, longitude, elevation;
};

std::vector<std::pair<std::string, double>> siteItems(const SiteValues &site)
{
    return {{"LATITUDE", site.latitude}, {"LONGITUDE", site.longitude}, {"ELEVATION", site.elevation}};
}

bool siteMatches(const Snapshot *s, const SiteValues &site)
{
    return s && s->kind != Snapshot::Delete && std::fabs(s->value("LATITUDE") - site.latitude) < 1e-9 &&
           std::fabs(s->value("LONGITUDE") - site.longitude) < 1e-9 &&
           std::fabs(s->value("ELEVATION") - site.elevation) < 1e-9;
}

// Waits until `device`'s `property` holds `site`.
bool siteBecomes(BusClient &bus, const std::string &device, const char *property, const SiteValues &site)
{
    return bus.waitFor([&](const BusClient &b) { return siteMatches(b.current(device, property), site); });
}

// "yyyy-MM-ddTHH:mm:ss" (UTC) to seconds since 1970; NaN when it is not one.
double utcSecondsOf(const std::string &text)
{
    std::tm parts{};
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                    &parts.tm_min, &parts.tm_sec) != 6)
        return NAN;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return double(timegm(&parts));
}

// `when` as the client's clock reads it at `offsetMinutes` from UTC: "yyyy-MM-ddTHH:mm:ss±hhmm".
std::string clientClock(std::time_t when, int offsetMinutes)
{
    const std::time_t shifted = when + offsetMinutes * 60;
    std::tm parts{};
    gmtime_r(&shifted, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    const int magnitude = std::abs(offsetMinutes);
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d%02d", offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return std::string(text) + zone;
}

const SiteValues kSiteA{40.25, 12.5, 650};
const SiteValues kSiteB{-33.5, 151.25, 40};
const SiteValues kSiteC{51.125, 359.5, 15};
const SiteValues kGpsSite{35.125, -106.5, 1600};

} // namespace

class MountAgentSite : public MountAgentFixture
{
};

TEST_F(MountAgentSite, TheStoredSiteReachesMountAndDomeAtChoiceOnWriteAndAfterAReload)
{
    load("velnor_mount_simulator");
    load("velnor_dome_simulator");
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "GEOGRAPHIC_COORDINATES"); }));

    // Stored before any device is chosen: pushed when each is chosen.
    auto written = writeNumbers(kAgent, "GEOGRAPHIC_COORDINATES", siteItems(kSiteA));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->state, VELNOR_STATE_OK) << written->message;
    EXPECT_TRUE(siteMatches(&*written, kSiteA));
    ASSERT_TRUE(choose(contract::kMountList, kMount));
    ASSERT_TRUE(choose(contract::kDomeList, kDome));
    EXPECT_TRUE(siteBecomes(*bus, kMount, "GEOGRAPHIC_COORDINATES", kSiteA));
    EXPECT_TRUE(siteBecomes(*bus, kDome, "GEOGRAPHIC_COORDINATES", kSiteA));
    EXPECT_TRUE(siteBecomes(*bus, kAgent, "MOUNT_GEOGRAPHIC_COORDINATES", kSiteA));

    // Written while both are chosen: pushed to both at once.
    written = writeNumbers(kAgent, "GEOGRAPHIC_COORDINATES", siteItems(kSiteB));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->state, VELNOR_STATE_OK) << written->message;
    EXPECT_TRUE(siteBecomes(*bus, kMount, "GEOGRAPHIC_COORDINATES", kSiteB));
    EXPECT_TRUE(siteBecomes(*bus, kDome, "GEOGRAPHIC_COORDINATES", kSiteB));

    // Someone else moves the devices' sites; a fresh agent restores its stored site, takes the
    // devices again by name and pushes the site to them.
    unload("velnor_agent_mount");
    ASSERT_TRUE(writeNumbers(kMount, "GEOGRAPHIC_COORDINATES", siteItems(kSiteC)));
    ASSERT_TRUE(writeNumbers(kDome, "GEOGRAPHIC_COORDINATES", siteItems(kSiteC)));
    load("velnor_agent_mount");
    EXPECT_TRUE(siteBecomes(*bus, kAgent, "GEOGRAPHIC_COORDINATES", kSiteB));
    EXPECT_TRUE(siteBecomes(*bus, kMount, "GEOGRAPHIC_COORDINATES", kSiteB));
    EXPECT_TRUE(siteBecomes(*bus, kDome, "GEOGRAPHIC_COORDINATES", kSiteB));
}

TEST_F(MountAgentSite, TheMountsOwnSiteIsShownApartAndTheMountSourceFollowsIt)
{
    load("velnor_mount_simulator");
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "GEOGRAPHIC_COORDINATES"); }));
    ASSERT_TRUE(writeNumbers(kAgent, "GEOGRAPHIC_COORDINATES", siteItems(kSiteA)));
    ASSERT_TRUE(choose(contract::kMountList, kMount));
    ASSERT_TRUE(siteBecomes(*bus, kAgent, "MOUNT_GEOGRAPHIC_COORDINATES", kSiteA));

    // The mount's site changed behind the agent: shown as the mount's, the site in use stays.
    ASSERT_TRUE(writeNumbers(kMount, "GEOGRAPHIC_COORDINATES", siteItems(kSiteC)));
    EXPECT_TRUE(siteBecomes(*bus, kAgent, "MOUNT_GEOGRAPHIC_COORDINATES", kSiteC));
    EXPECT_TRUE(siteMatches(bus->current(kAgent, "GEOGRAPHIC_COORDINATES"), kSiteA));

    // With the mount as the source the site in use is the mount's.
    const auto source = writeSwitch(kAgent, contract::kSiteDataSource, "MOUNT");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->state, VELNOR_STATE_OK) << source->message;
    EXPECT_TRUE(itemOn(*source, "MOUNT"));
    EXPECT_TRUE(siteBecomes(*bus, kAgent, "GEOGRAPHIC_COORDINATES", kSiteC));
    EXPECT_EQ(bus->current(kAgent, "GEOGRAPHIC_COORDINATES")->state, VELNOR_STATE_OK);
    ASSERT_TRUE(writeNumbers(kMount, "GEOGRAPHIC_COORDINATES", siteItems(kSiteB)));
    EXPECT_TRUE(siteBecomes(*bus, kAgent, "GEOGRAPHIC_COORDINATES", kSiteB));

    // Back to the host: the stored site again, pushed to the mount.
    ASSERT_TRUE(writeSwitch(kAgent, contract::kSiteDataSource, "HOST"));
    EXPECT_TRUE(siteBecomes(*bus, kAgent, "GEOGRAPHIC_COORDINATES", kSiteA));
    EXPECT_TRUE(siteBecomes(*bus, kMount, "GEOGRAPHIC_COORDINATES", kSiteA));
}

TEST_F(MountAgentSite, TheGpsSourceWaitsForTheFixAnswersWritesWithTheGpsSiteAndGivesTheTime)
{
    load("velnor_mount_simulator");
    load("velnor_gps_simulator");
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kGps, "SIMULATOR_FIX"); }));
    ASSERT_TRUE(writeNumbers(kGps, "SIMULATOR_SITE", siteItems(kGpsSite)));
    ASSERT_TRUE(writeSwitch(kGps, "SIMULATOR_FIX", "NONE")); // the receiver finds no fix for now
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "GEOGRAPHIC_COORDINATES"); }));
    ASSERT_TRUE(writeNumbers(kAgent, "GEOGRAPHIC_COORDINATES", siteItems(kSiteA)));
    ASSERT_TRUE(choose(contract::kGpsList, kGps));

    size_t from = bus->eventCount();
    const auto source = writeSwitch(kAgent, contract::kSiteDataSource, "GPS");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->state, VELNOR_STATE_OK) << source->message;
    EXPECT_TRUE(itemOn(*source, "GPS"));
    // Without a fix the site in use stays and is BUSY.
    const auto waiting = nextState(kAgent, "GEOGRAPHIC_COORDINATES", from, VELNOR_STATE_BUSY);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(siteMatches(&*waiting, kSiteA));

    // The fix comes: the site is the receiver's, OK, and only after "3D_FIX" is lit.
    from = bus->eventCount();
    ASSERT_TRUE(writeSwitch(kGps, "SIMULATOR_FIX", "3D"));
    const auto fixed = nextState(kAgent, "GEOGRAPHIC_COORDINATES", from, VELNOR_STATE_OK);
    ASSERT_TRUE(fixed);
    EXPECT_TRUE(siteMatches(&*fixed, kGpsSite));
    bool lit = false;
    for (const Snapshot &status : bus->history(kGps, "GPS_STATUS", from))
        if (status.seq < fixed->seq && status.lights.count("3D_FIX") && status.lights.at("3D_FIX") == VELNOR_STATE_OK)
            lit = true;
    EXPECT_TRUE(lit) << "the site was taken before the 3D fix";

    // A site written under the GPS source is answered with the receiver's values, with a word why.
    const auto answered = writeNumbers(kAgent, "GEOGRAPHIC_COORDINATES", siteItems(kSiteB));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->state, VELNOR_STATE_OK) << answered->message;
    EXPECT_TRUE(siteMatches(&*answered, kGpsSite));
    EXPECT_FALSE(answered->message.empty());

    // The mount chosen under the GPS source works with the receiver's site, as its horizon and
    // limits must; a new fix moves it along.
    ASSERT_TRUE(choose(contract::kMountList, kMount));
    EXPECT_TRUE(siteBecomes(*bus, kMount, "GEOGRAPHIC_COORDINATES", kGpsSite));
    ASSERT_TRUE(writeNumbers(kGps, "SIMULATOR_SITE", siteItems(kSiteB)));
    EXPECT_TRUE(siteBecomes(*bus, kMount, "GEOGRAPHIC_COORDINATES", kSiteB));
    ASSERT_TRUE(writeNumbers(kGps, "SIMULATOR_SITE", siteItems(kGpsSite)));

    // Under the GPS source the time pushed is the receiver's, not the host's clock.
    from = bus->eventCount();
    bus->text(kMount, "TIME_UTC", "UTC", "2001-01-01T00:00:00");
    ASSERT_TRUE(nextState(kMount, "TIME_UTC", from, VELNOR_STATE_OK));
    const std::time_t ahead = std::time(nullptr) + 3600;
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "HOST_TIME"); }));
    from = bus->eventCount();
    bus->text(kAgent, "HOST_TIME", "TIME", clientClock(ahead, 0));
    ASSERT_TRUE(nextState(kAgent, "HOST_TIME", from, VELNOR_STATE_OK));
    from = bus->eventCount();
    ASSERT_TRUE(writeSwitch(kAgent, contract::kSetHostTime, "MOUNT"));
    const auto pushed = next(kMount, "TIME_UTC", from, [](const Snapshot &s) { return s.kind == Snapshot::Update; });
    ASSERT_TRUE(pushed);
    const double receiverTime = utcSecondsOf(bus->current(kGps, "TIME_UTC")->texts.at("UTC"));
    EXPECT_LT(std::fabs(utcSecondsOf(pushed->texts.at("UTC")) - receiverTime), 60) << pushed->texts.at("UTC");

    // A fresh agent keeps the GPS source and takes the receiver's site again.
    unload("velnor_agent_mount");
    load("velnor_agent_mount");
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *source = b.current(kAgent, contract::kSiteDataSource);
        const Snapshot *site = b.current(kAgent, "GEOGRAPHIC_COORDINATES");
        return source && itemOn(*source, "GPS") && siteMatches(site, kGpsSite) && site->state == VELNOR_STATE_OK;
    })) << "the GPS source was not kept";
}

TEST_F(MountAgentSite, ASourceWithoutItsDeviceIsRefusedAndThePreviousSourceStays)
{
    load("velnor_mount_simulator");
    load("velnor_agent_mount");
    ASSERT_TRUE(choose(contract::kMountList, kMount));
    struct Case
    {
        const char *source;
        bool accepted;
        const char *onAfter;
    };
    const Case cases[] = {
            {"MOUNT", true, "MOUNT"}, {"DOME", false, "MOUNT"}, {"GPS", false, "MOUNT"},
            {"HOST", true, "HOST"},   {"GPS", false, "HOST"},   {"DOME", false, "HOST"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        const auto answer = writeSwitch(kAgent, contract::kSiteDataSource, c.source);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->state, c.accepted ? VELNOR_STATE_OK : VELNOR_STATE_ALERT);
        EXPECT_EQ(answer->message.empty(), c.accepted) << answer->message;
        for (const char *item : {"HOST", "MOUNT", "DOME", "GPS"})
            EXPECT_EQ(itemOn(*answer, item), std::string(item) == c.onAfter) << item;
    }
}

TEST_F(MountAgentSite, HostTimeIsPushedToMountAndDomeAndShiftedByTheHostTimeOffset)
{
    load("velnor_mount_simulator");
    load("velnor_dome_simulator");
    load("velnor_agent_mount");
    ASSERT_TRUE(choose(contract::kMountList, kMount));
    ASSERT_TRUE(choose(contract::kDomeList, kDome));
    const char *const devices[] = {kMount, kDome};
    // The devices' clocks are wrong to begin with, so a push shows.
    const auto clocksWrong = [&] {
        for (const char *device : devices) {
            ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(device, "TIME_UTC"); }));
            const size_t from = bus->eventCount();
            bus->text(device, "TIME_UTC", "UTC", "2001-01-01T00:00:00");
            ASSERT_TRUE(nextState(device, "TIME_UTC", from, VELNOR_STATE_OK));
            ASSERT_EQ(bus->current(device, "TIME_UTC")->texts.at("UTC"), "2001-01-01T00:00:00");
        }
    };
    clocksWrong();

    // `device`'s clock reads `expected` (seconds since 1970) within a minute, after an event from `from`.
    auto clockNear = [&](const char *device, size_t from, double expected) {
        return next(device, "TIME_UTC", from, [&](const Snapshot &s) {
            return s.kind != Snapshot::Delete && s.texts.count("UTC") &&
                   std::fabs(utcSecondsOf(s.texts.at("UTC")) - expected) < 60;
        });
    };

    // Each item switched on alone: its device gets the time, the other item keeps its state.
    struct Case
    {
        const char *item;
        const char *device;
        bool mountOn, domeOn;
    };
    for (const Case &c : {Case{"MOUNT", kMount, true, false}, Case{"DOME", kDome, true, true}}) {
        SCOPED_TRACE(c.item);
        const size_t from = bus->eventCount();
        const auto pushes = writeSwitch(kAgent, contract::kSetHostTime, c.item);
        ASSERT_TRUE(pushes);
        EXPECT_EQ(pushes->state, VELNOR_STATE_OK);
        EXPECT_EQ(itemOn(*pushes, "MOUNT"), c.mountOn);
        EXPECT_EQ(itemOn(*pushes, "DOME"), c.domeOn);
        EXPECT_TRUE(clockNear(c.device, from, double(std::time(nullptr))));
    }

    // A client clock one hour ahead, written in several zones: the pushed time is one hour ahead.
    for (const int zoneMinutes : {0, 120, -330}) {
        SCOPED_TRACE(zoneMinutes);
        const std::time_t ahead = std::time(nullptr) + 3600;
        const size_t from = bus->eventCount();
        bus->text(kAgent, "HOST_TIME", "TIME", clientClock(ahead, zoneMinutes));
        const auto hostTime = nextState(kAgent, "HOST_TIME", from, VELNOR_STATE_OK);
        ASSERT_TRUE(hostTime);
        for (const char *device : devices)
            EXPECT_TRUE(clockNear(device, from, double(ahead)))
                    << device << " " << bus->current(device, "TIME_UTC")->texts.at("UTC");
    }

    // A fresh agent (its clock the system's again) pushes the time when it takes the devices back.
    unload("velnor_agent_mount");
    clocksWrong();
    const size_t from = bus->eventCount();
    load("velnor_agent_mount");
    for (const char *device : devices)
        EXPECT_TRUE(clockNear(device, from, double(std::time(nullptr))))
                << device << " " << bus->current(device, "TIME_UTC")->texts.at("UTC");
}

TEST_F(MountAgentSite, BackToTheHostSourceTheSiteIsTheStoredOneAsAFreshAgentShowsIt)
{
    load("velnor_mount_simulator");
    load("velnor_agent_mount");
    const size_t chosenFrom = bus->eventCount();
    ASSERT_TRUE(choose(contract::kMountList, kMount));
    // The agent's push of its site at the choice is answered before the mount's site is changed here.
    ASSERT_TRUE(next(kMount, "GEOGRAPHIC_COORDINATES", chosenFrom,
                     [](const Snapshot &s) { return s.kind == Snapshot::Update; }));
    // No site was ever written here: the host's site is whatever the agent starts with.
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "GEOGRAPHIC_COORDINATES"); }));
    const Snapshot started = *bus->current(kAgent, "GEOGRAPHIC_COORDINATES");
    const SiteValues initial{started.value("LATITUDE"), started.value("LONGITUDE"), started.value("ELEVATION")};
    ASSERT_TRUE(writeNumbers(kMount, "GEOGRAPHIC_COORDINATES", siteItems(kSiteC)));
    ASSERT_TRUE(writeSwitch(kAgent, contract::kSiteDataSource, "MOUNT"));
    ASSERT_TRUE(siteBecomes(*bus, kAgent, "GEOGRAPHIC_COORDINATES", kSiteC));

    ASSERT_TRUE(writeSwitch(kAgent, contract::kSiteDataSource, "HOST"));
    EXPECT_TRUE(siteBecomes(*bus, kAgent, "GEOGRAPHIC_COORDINATES", initial));
    EXPECT_TRUE(siteBecomes(*bus, kMount, "GEOGRAPHIC_COORDINATES", initial));
    unload("velnor_agent_mount");
    load("velnor_agent_mount");
    EXPECT_TRUE(siteBecomes(*bus, kAgent, "GEOGRAPHIC_COORDINATES", initial));
}

TEST_F(MountAgentSite, BadSiteLimitFieldAndTimeWritesAreRefusedAndChangeNothing)
{
    load("velnor_mount_simulator");
    load("velnor_agent_mount");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "GEOGRAPHIC_COORDINATES"); }));
    ASSERT_TRUE(writeNumbers(kAgent, "GEOGRAPHIC_COORDINATES", siteItems(kSiteA)));
    ASSERT_TRUE(choose(contract::kMountList, kMount));
    ASSERT_TRUE(siteBecomes(*bus, kMount, "GEOGRAPHIC_COORDINATES", kSiteA));
    // Host time pushes on, so that a host time taken would show at the mount.
    size_t mountFrom = bus->eventCount();
    ASSERT_TRUE(writeSwitch(kAgent, contract::kSetHostTime, "MOUNT"));
    ASSERT_TRUE(next(kMount, "TIME_UTC", mountFrom, [](const Snapshot &s) { return s.kind == Snapshot::Update; }));
    mountFrom = bus->eventCount();

    struct Case
    {
        const char *property;
        const char *item;
        double number;    // for number properties
        const char *text; // for "HOST_TIME"
    };
    const double nan = std::nan("");
    const Case cases[] = {
            {"GEOGRAPHIC_COORDINATES", "LATITUDE", 91, nullptr},
            {"GEOGRAPHIC_COORDINATES", "LONGITUDE", nan, nullptr},
            {"GEOGRAPHIC_COORDINATES", "ELEVATION", 20000, nullptr},
            {contract::kLimits, "HA_TRACKING", 12.5, nullptr},
            {contract::kLimits, "LOCAL_TIME", -1, nullptr},
            {contract::kLimits, "HA_TRACKING", HUGE_VAL, nullptr},
            {contract::kMountFov, "WIDTH", -1, nullptr},
            {contract::kMountFov, "ANGLE", nan, nullptr},
            {"HOST_TIME", "TIME", 0, "tomorrow at noon"},
            {"HOST_TIME", "TIME", 0, "2026-02-30T10:00:00+0000"},
            {"HOST_TIME", "TIME", 0, "2026-01-01T10:00:00+1500"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.property) + " " + c.item + " " + (c.text ? c.text : std::to_string(c.number)));
        ASSERT_TRUE(bus->has(kAgent, c.property));
        const Snapshot before = *bus->current(kAgent, c.property);
        const size_t from = bus->eventCount();
        if (c.text)
            bus->text(kAgent, c.property, c.item, c.text);
        else
            bus->numbers(kAgent, c.property, {{c.item, c.number}});
        const auto answer = next(kAgent, c.property, from, [](const Snapshot &s) {
            return s.kind != Snapshot::Delete && s.state != VELNOR_STATE_BUSY;
        });
        ASSERT_TRUE(answer) << "not answered";
        EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
        EXPECT_FALSE(answer->message.empty());
        EXPECT_EQ(answer->values, before.values);
        EXPECT_EQ(answer->targets, before.targets);
        EXPECT_EQ(answer->texts, before.texts);
    }
    // Nothing reached the mount.
    for (const Snapshot &s : bus->history(kMount, "GEOGRAPHIC_COORDINATES", mountFrom))
        EXPECT_TRUE(siteMatches(&s, kSiteA));
    for (const Snapshot &s : bus->history(kMount, "TIME_UTC", mountFrom))
        EXPECT_NE(s.kind, Snapshot::Update) << "a time was pushed";
}

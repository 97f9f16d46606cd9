// Debian's dome, GPS and rotator simulators under Debian's indiserver on a free loopback port,
// joined with velnor_connect_server ("X @ 127.0.0.1:port"), driven through the mount agent's
// device interfaces as makeDome, makeGps and makeRotator choose them for INDI drivers, on a
// BusView of a strand: the dome turned, its shutter and park, its missing site and clock refused,
// its own slaving handed over once; a roll-off roof never slaved; the receiver's site, fix and
// refresh, also through a reconnect; the rotator's angle and its step. The drivers keep their
// settings in a HOME of the test's own.
#include "libvelnor/src/indi/IndiTables.h"
#include "libvelnor/tools/ProcessSupport.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/roles/MountDevices.h"
#include "modules/agents/roles/indi/IndiGps.h"

#include "tests/modules/agents/roles/IndiSimulators.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace velnor::agents;
using simtest::BusClient;
using simtest::Snapshot;

namespace {

const std::vector<std::pair<std::string, std::string>> kDrivers{
        {"indi_simulator_dome", "Dome Simulator"},
        {"indi_simulator_gps", "GPS Simulator"},
        {"indi_simulator_rotator", "Rotator Simulator"},
        {"indi_rolloff_dome", "RollOff Simulator"},
};

struct StateEvent
{
    velnor_property_state state;
    double value;
};

std::string describe(const std::vector<StateEvent> &events)
{
    std::string text;
    for (const StateEvent &e : events)
        text += std::to_string(int(e.state)) + ":" + std::to_string(e.value) + "; ";
    return text;
}

// A BUSY, and after it OK within `tolerance` of `value`.
bool busyThenOkNear(const std::vector<StateEvent> &events, double value, double tolerance)
{
    bool busy = false;
    for (const StateEvent &e : events) {
        busy = busy || e.state == VELNOR_STATE_BUSY;
        if (busy && e.state == VELNOR_STATE_OK && std::fabs(e.value - value) <= tolerance)
            return true;
    }
    return false;
}

// One indiserver with the three simulators for the whole suite, joined by the bus of this process.
class IndiDomeGpsRotator : public inditest::SimulatorSuite
{
protected:
    IndiDomeGpsRotator()
        : SimulatorSuite("indi dome gps rotator", "Indi Dome Test Agent")
    {}
    static void SetUpTestSuite() { start(kDrivers, "indi-dome"); }

    // The switch `item` of the driver's `property` is on, as the test's client sees it.
    bool switchIs(const std::string &device, const std::string &property, const std::string &item)
    {
        return sims_->client->waitFor([&](const BusClient &b) {
            const Snapshot *s = b.current(device, property);
            return s && s->switches.count(item) && s->switches.at(item);
        });
    }
};

TEST_F(IndiDomeGpsRotator, DomeTurnsOpensParksAndRefusesASiteItHasNot)
{
    const std::string name = remote("Dome Simulator");
    ASSERT_TRUE(defines(name, "ABS_DOME_POSITION"));
    std::unique_ptr<DomeDevice> dome;
    std::vector<StateEvent> events;
    std::vector<std::string> refusals;
    strand_->sync([&] {
        dome = makeDome(*bus_, name);
        dome->onAzimuth = [&](velnor_property_state state, double azimuth) {
            events.push_back({state, azimuth});
        };
        dome->onRefusal = [&](const std::string &reason) {
            refusals.push_back(reason);
        };
        EXPECT_TRUE(dome->canSlave());
        // Debian's simulator has neither: nothing to read, and a write is refused with the reason.
        EXPECT_FALSE(dome->site().has_value());
        EXPECT_FALSE(dome->clock().has_value());
        dome->setSite(51, -2.3, 72);
        dome->setClock("2026-01-01T00:00:00", "0");
        dome->rotateTo(120);
    });
    EXPECT_EQ(refusals, (std::vector<std::string>{name + " has no site", name + " has no clock"}));
    // BUSY turning, then OK there within the driver's own tolerance.
    const Snapshot *params = sims_->client->current(name, "DOME_PARAMS");
    const double tolerance =
            params && params->values.count("AUTOSYNC_THRESHOLD") ? params->value("AUTOSYNC_THRESHOLD") : 1.0;
    EXPECT_TRUE(waitOnStrand([&] { return busyThenOkNear(events, 120, tolerance); })) << describe(events);
    strand_->sync([&] {
        ASSERT_TRUE(dome->azimuth().has_value());
        EXPECT_NEAR(*dome->azimuth(), 120, tolerance);
        EXPECT_FALSE(dome->rotating());
    });

    // The shutter both ways, then park and unpark, each read back as the driver reports it.
    struct Step
    {
        std::function<void()> command;
        std::function<bool()> reached;
        std::string what;
    };
    const std::vector<Step> steps{
            {[&] { dome->setShutter(DomeDevice::Shutter::Open); },
             [&] { return dome->shutter() == DomeDevice::Shutter::Open; }, "shutter open"},
            {[&] { dome->setShutter(DomeDevice::Shutter::Closed); },
             [&] { return dome->shutter() == DomeDevice::Shutter::Closed; }, "shutter closed"},
            {[&] { dome->park(true); }, [&] { return dome->parked() == std::optional<bool>(true); }, "parked"},
            {[&] { dome->park(false); }, [&] { return dome->parked() == std::optional<bool>(false); }, "unparked"},
    };
    for (const Step &step : steps) {
        strand_->sync(step.command);
        EXPECT_TRUE(waitOnStrand(step.reached)) << step.what;
    }
    EXPECT_TRUE(switchIs(name, "DOME_SHUTTER", "SHUTTER_CLOSE"));
    EXPECT_TRUE(switchIs(name, "DOME_PARK", "UNPARK"));
    strand_->sync([&] { dome.reset(); });
    EXPECT_EQ(refusals.size(), 2u);
}

TEST_F(IndiDomeGpsRotator, OurSlavingSwitchesTheDomesOwnOffOnce)
{
    const std::string name = remote("Dome Simulator");
    ASSERT_TRUE(defines(name, "DOME_AUTOSYNC"));
    sims_->client->switchOn(name, "DOME_AUTOSYNC", "DOME_AUTOSYNC_ENABLE");
    ASSERT_TRUE(switchIs(name, "DOME_AUTOSYNC", "DOME_AUTOSYNC_ENABLE"));
    std::unique_ptr<DomeDevice> dome;
    strand_->sync([&] { dome = makeDome(*bus_, name); });
    ASSERT_TRUE(waitOnStrand([&] {
        const DeviceSnapshot *d = bus_->device(name);
        const PropertySnapshot *p = d ? d->property("DOME_AUTOSYNC") : nullptr;
        return p && p->onItem() == "DOME_AUTOSYNC_ENABLE";
    }));
    strand_->sync([&] {
        dome->setSlaving(true);
        dome->setSlaving(true); // already on: nothing more
    });
    EXPECT_TRUE(switchIs(name, "DOME_AUTOSYNC", "DOME_AUTOSYNC_DISABLE"));

    // The user turns the dome's own back on while ours stays on: left as they chose. A turn of
    // the dome, answered after that, shows nothing switched it off again meanwhile.
    sims_->client->switchOn(name, "DOME_AUTOSYNC", "DOME_AUTOSYNC_ENABLE");
    ASSERT_TRUE(switchIs(name, "DOME_AUTOSYNC", "DOME_AUTOSYNC_ENABLE"));
    std::vector<StateEvent> events;
    strand_->sync([&] {
        dome->onAzimuth = [&](velnor_property_state state, double azimuth) {
            events.push_back({state, azimuth});
        };
        dome->rotateTo(150);
    });
    EXPECT_TRUE(waitOnStrand([&] { return busyThenOkNear(events, 150, 5); })) << describe(events);
    const Snapshot *autosync = sims_->client->current(name, "DOME_AUTOSYNC");
    ASSERT_NE(autosync, nullptr);
    EXPECT_TRUE(autosync->switches.at("DOME_AUTOSYNC_ENABLE"));

    // Off, then on again: handed over again.
    strand_->sync([&] {
        dome->setSlaving(false);
        dome->setSlaving(true);
    });
    EXPECT_TRUE(switchIs(name, "DOME_AUTOSYNC", "DOME_AUTOSYNC_DISABLE"));
    strand_->sync([&] { dome.reset(); });
}

TEST_F(IndiDomeGpsRotator, RollOffRoofParksButCannotBeSlavedNorTurned)
{
    const std::string name = remote("RollOff Simulator");
    ASSERT_TRUE(defines(name, "DOME_PARK"));
    std::unique_ptr<DomeDevice> roof;
    std::vector<StateEvent> events;
    strand_->sync([&] {
        roof = makeDome(*bus_, name);
        roof->onAzimuth = [&](velnor_property_state state, double azimuth) {
            events.push_back({state, azimuth});
        };
        EXPECT_FALSE(roof->canSlave());
        EXPECT_FALSE(roof->azimuth().has_value());
        EXPECT_FALSE(roof->shutter().has_value());
        roof->setSlaving(true); // nothing of its own to switch off
        roof->rotateTo(90);     // never sent: told ALERT at once
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events.front().state, VELNOR_STATE_ALERT);
        roof->park(true);
    });
    EXPECT_TRUE(waitOnStrand([&] { return roof->parked() == std::optional<bool>(true); }));
    EXPECT_TRUE(switchIs(name, "DOME_PARK", "PARK"));
    strand_->sync([&] { roof.reset(); });
}

TEST_F(IndiDomeGpsRotator, GpsSiteIsTheReceiversWithA3DFixAndRefreshes)
{
    const std::string name = remote("GPS Simulator");
    ASSERT_TRUE(defines(name, "GEOGRAPHIC_COORD"));
    ASSERT_TRUE(defines(name, "GPS_REFRESH"));
    std::unique_ptr<GpsDevice> gps;
    std::vector<std::string> refusals;
    strand_->sync([&] {
        gps = makeGps(*bus_, name);
        gps->onRefusal = [&](const std::string &reason) {
            refusals.push_back(reason);
        };
    });
    // The simulator reports its site OK: a 3D fix, LONG 357.7 east read as −2.3.
    ASSERT_TRUE(waitOnStrand([&] { return gps->fix() == GpsDevice::Fix::ThreeD; }));
    strand_->sync([&] {
        const std::optional<SiteReport> site = gps->site();
        ASSERT_TRUE(site.has_value());
        EXPECT_NEAR(site->latitude, 51, 1e-9);
        EXPECT_NEAR(site->longitude, -2.3, 1e-9);
        EXPECT_NEAR(site->elevation, 72, 1e-9);
        EXPECT_FALSE(site->writable);
        const std::optional<ClockReport> clock = gps->clock();
        ASSERT_TRUE(clock.has_value());
        EXPECT_EQ(clock->utc.size(), 19u) << clock->utc;
        EXPECT_FALSE(clock->writable);
        gps->setSite(0, 0, 0);
        EXPECT_EQ(refusals.size(), 1u);
        // Its mirror shows the fix as our status lights, from the site's state (no GPS_STATUS here).
        const PropertySnapshot *indi = bus_->device(name)->property("GEOGRAPHIC_COORD");
        ASSERT_EQ(gps->translator()->ourName(indi->name), "GPS_STATUS");
        const PropertySnapshot status = gps->translator()->toOurs(*indi);
        ASSERT_NE(status.item("3D_FIX"), nullptr);
        EXPECT_EQ(status.item("3D_FIX")->light, VELNOR_STATE_OK);
    });
    const size_t from = sims_->client->eventCount();
    strand_->sync([&] { gps->refresh(); });
    EXPECT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
        for (const Snapshot &s : b.history(name, "GPS_REFRESH", from))
            if (s.state == VELNOR_STATE_OK || s.state == VELNOR_STATE_BUSY)
                return true;
        return false;
    }));
    strand_->sync([&] { gps.reset(); });
}

// A receiver that disconnects deletes its site and its switches, and defines them anew as it
// connects again: the site is said gone and reads nothing, then is there again, and a refresh
// asked for while the receiver had no switch goes out once it defines one.
TEST_F(IndiDomeGpsRotator, GpsIsFollowedThroughAReconnect)
{
    const std::string name = remote("GPS Simulator");
    ASSERT_TRUE(defines(name, "GEOGRAPHIC_COORD"));
    ASSERT_TRUE(defines(name, "GPS_REFRESH"));
    std::unique_ptr<GpsDevice> gps;
    // The receiver belongs to the strand: let go there, however the test ends.
    struct Release
    {
        Strand &strand;
        std::unique_ptr<GpsDevice> &gps;
        ~Release()
        {
            strand.sync([&] { gps.reset(); });
        }
    } release{*strand_, gps};
    int sitesGone = 0;
    std::vector<bool> sites; // what onSite said, in order
    strand_->sync([&] {
        gps = makeGps(*bus_, name);
        gps->onSiteGone = [&] {
            ++sitesGone;
        };
        gps->onSite = [&](bool defined) {
            sites.push_back(defined);
        };
    });

    sims_->client->switchOn(name, "CONNECTION", "DISCONNECT");
    ASSERT_TRUE(waitOnStrand([&] {
        const DeviceSnapshot *d = bus_->device(name);
        return sitesGone > 0 && d && !d->property("GPS_REFRESH");
    })) << "the receiver's site was not said gone";
    strand_->sync([&] {
        EXPECT_EQ(sitesGone, 1);
        EXPECT_FALSE(gps->site().has_value());
        EXPECT_EQ(gps->fix(), GpsDevice::Fix::Unknown);
        sites.clear();
        gps->refresh(); // no switch now: sent once there is one
    });

    const size_t from = sims_->client->eventCount();
    sims_->client->switchOn(name, "CONNECTION", "CONNECT");
    // The driver's answer to a refresh: an update of the switch (its definition is none).
    EXPECT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
        for (const Snapshot &s : b.history(name, "GPS_REFRESH", from))
            if (s.kind == Snapshot::Update && (s.state == VELNOR_STATE_OK || s.state == VELNOR_STATE_BUSY))
                return true;
        return false;
    })) << "the refresh asked for while disconnected was not sent";
    EXPECT_TRUE(waitOnStrand([&] { return gps->fix() == GpsDevice::Fix::ThreeD && gps->site().has_value(); }));
    strand_->sync([&] {
        ASSERT_FALSE(sites.empty());
        EXPECT_TRUE(sites.front()) << "the site defined anew is told as defined";
    });
}

TEST_F(IndiDomeGpsRotator, RotatorTakesTheAngleAsWrittenWithTheFormatsStep)
{
    const std::string name = remote("Rotator Simulator");
    ASSERT_TRUE(defines(name, "ABS_ROTATOR_ANGLE"));
    std::unique_ptr<RotatorDevice> rotator;
    std::vector<StateEvent> events;
    strand_->sync([&] {
        rotator = makeRotator(*bus_, name);
        rotator->onAngle = [&](velnor_property_state state, double degrees) {
            events.push_back({state, degrees});
        };
        // In our names, the step is the format's smallest unit, never INDI's spin-box 10°.
        const PropertySnapshot *indi = bus_->device(name)->property("ABS_ROTATOR_ANGLE");
        const PropertySnapshot ours = rotator->translator()->toOurs(*indi);
        EXPECT_EQ(ours.name, "ROTATOR_POSITION");
        ASSERT_NE(ours.item("POSITION"), nullptr);
        EXPECT_EQ(ours.item("POSITION")->step, velnor::indi::stepFromFormat(indi->items.front().format));
        EXPECT_LT(ours.item("POSITION")->step, 1);
        rotator->rotateTo(45.5);
    });
    EXPECT_TRUE(waitOnStrand([&] { return busyThenOkNear(events, 45.5, 1e-9); })) << describe(events);
    EXPECT_TRUE(sims_->client->waitFor([&](const BusClient &b) {
        const Snapshot *s = b.current(name, "ABS_ROTATOR_ANGLE");
        return s && s->state == VELNOR_STATE_OK && s->value("ANGLE") == 45.5;
    }));
    strand_->sync([&] { rotator.reset(); });
}

// The receiver's fix and our status lights from what the driver defines: "GPS_FIX"'s text where it
// has a status, else the state of its site (a light not IDLE is lit).
TEST(IndiGpsFix, FromTheStatusTextElseFromTheSitesState)
{
    struct Case
    {
        const char *fixText; // nullptr: no "GPS_STATUS"
        velnor_property_state siteState;
        GpsDevice::Fix fix;
        const char *lit; // "" none
        velnor_property_state light;
    };
    using F = GpsDevice::Fix;
    const Case cases[] = {
            {"3D FIX", VELNOR_STATE_BUSY, F::ThreeD, "3D_FIX", VELNOR_STATE_OK},
            {"2D FIX", VELNOR_STATE_OK, F::TwoD, "2D_FIX", VELNOR_STATE_OK},
            {"NO FIX", VELNOR_STATE_OK, F::None, "NO_FIX", VELNOR_STATE_OK},
            {"searching", VELNOR_STATE_OK, F::Unknown, "", VELNOR_STATE_IDLE},
            {nullptr, VELNOR_STATE_OK, F::ThreeD, "3D_FIX", VELNOR_STATE_OK},
            {nullptr, VELNOR_STATE_BUSY, F::None, "NO_FIX", VELNOR_STATE_BUSY},
            {nullptr, VELNOR_STATE_ALERT, F::None, "NO_FIX", VELNOR_STATE_ALERT},
            {nullptr, VELNOR_STATE_IDLE, F::Unknown, "", VELNOR_STATE_IDLE},
    };
    for (const Case &c : cases) {
        const std::string what =
                std::string(c.fixText ? c.fixText : "no status") + " / site state " + std::to_string(int(c.siteState));
        std::map<std::string, PropertySnapshot> device;
        PropertySnapshot &site = device["GEOGRAPHIC_COORD"];
        site.name = "GEOGRAPHIC_COORD";
        site.type = VELNOR_TYPE_NUMBER;
        site.state = c.siteState;
        for (const auto &[item, value] : {std::pair{"LAT", 51.0}, {"LONG", 357.7}, {"ELEV", 72.0}}) {
            ItemSnapshot i;
            i.name = item;
            i.value = value;
            i.format = "%g";
            site.items.push_back(i);
        }
        if (c.fixText) {
            PropertySnapshot &status = device["GPS_STATUS"];
            status.name = "GPS_STATUS";
            status.type = VELNOR_TYPE_TEXT;
            status.perm = VELNOR_PERM_RO;
            ItemSnapshot text;
            text.name = "GPS_FIX";
            text.text = c.fixText;
            status.items.push_back(text);
        }
        const IndiTranslator::Lookup lookup = [&device](const std::string &name) -> const PropertySnapshot * {
            const auto found = device.find(name);
            return found == device.end() ? nullptr : &found->second;
        };
        const IndiTranslator plain("GPS", velnor::indi::roleBit(velnor::indi::Role::Gps), lookup);
        EXPECT_EQ(indiGpsFix(plain), c.fix) << what;
        // The site reads as ours whatever stands for the status.
        const std::optional<SiteReport> report = indiSite(plain);
        ASSERT_TRUE(report.has_value()) << what;
        EXPECT_NEAR(report->longitude, -2.3, 1e-9) << what;

        const std::shared_ptr<IndiTranslator> mirror = makeIndiGpsTranslator("GPS", lookup);
        const PropertySnapshot &stands = device.at(c.fixText ? "GPS_STATUS" : "GEOGRAPHIC_COORD");
        ASSERT_EQ(mirror->ourName(stands.name), "GPS_STATUS") << what;
        const PropertySnapshot status = mirror->toOurs(stands);
        EXPECT_EQ(status.type, VELNOR_TYPE_LIGHT) << what;
        ASSERT_EQ(status.items.size(), 3u) << what;
        for (const ItemSnapshot &light : status.items)
            EXPECT_EQ(light.light, light.name == c.lit ? c.light : VELNOR_STATE_IDLE) << what << " " << light.name;
    }
}

} // namespace

// The INDI mount: its translator on records shaped as drivers send them (slew rates by name,
// label or position, the King rate as custom tracking, a goto while parked never written), then
// Debian's telescope simulator under Debian's indiserver on a free loopback port, joined with
// velnor_connect_server and driven through makeIndiMount on a BusView of a strand: gotos of date,
// sync, park, slew rates, King tracking, manual motion, the site's longitude and alt/az. The
// driver keeps its settings in a HOME of the test's own.
#include "libvelnor/tools/ProcessSupport.h"
#include "modules/agents/common/AgentDevice.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/roles/MountDevices.h"
#include "modules/agents/roles/indi/IndiMount.h"

#include "tests/modules/agents/roles/IndiSimulators.h"
#include "tests/modules/simulators/BusClient.h"

#include <velnor.h>
#include <velnorcat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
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

// ---- the translator on records alone ------------------------------------------------------

ItemSnapshot switchItem(const std::string &name, const std::string &label, bool on = false)
{
    // The fields not set here keep the defaults of ItemSnapshot, so a switch item carries no
    // number, format or range of its own.
    ItemSnapshot item;
    item.name = name;
    item.label = label;
    item.on = on;
    return item;
}

PropertySnapshot switches(const std::string &name, std::vector<ItemSnapshot> items)
{
    PropertySnapshot p;
    p.device = "Scope";
    p.name = name;
    p.type = VELNOR_TYPE_SWITCH;
    // The rule is only declared. The helper does not check that one item is on, and the slew rate
    // cases pass lists with every item off.
    p.rule = VELNOR_RULE_ONE_OF_MANY;
    p.state = VELNOR_STATE_OK;
    p.items = std::move(items);
    return p;
}

// The values come in a std::map, so the items end up in name order and not in the order written by
// the caller: {"RA", 1}, {"DEC", 2} gives DEC first. Look items up by name, not by index.
PropertySnapshot numbers(const std::string &name, const std::map<std::string, double> &values)
{
    PropertySnapshot p;
    p.device = "Scope";
    p.name = name;
    p.type = VELNOR_TYPE_NUMBER;
    p.state = VELNOR_STATE_OK;
    for (const auto &[item, value] : values) {
        ItemSnapshot i;
        i.name = item;
        i.label = item;
        i.format = "%g";
        // The limits are far wider than any value these tests pass, so the range plays no part in
        // what the translator answers.
        i.min = -1e6;
        i.max = 1e6;
        i.value = value;
        p.items.push_back(i);
    }
    return p;
}

// A device of records kept by the test, answered to the translator through its lookup.
struct Records
{
    std::map<std::string, PropertySnapshot> byName;
    // The lookup captures `this` and reads byName at each call, so a record added or replaced
    // later is seen without making a new translator. It also means a Records must stay where it
    // was built: a copy or a moved one would still look into the first object's map. An unknown
    // name gives nullptr, which stands for a property the driver has not defined.
    std::shared_ptr<IndiMountTranslator> translator =
            std::make_shared<IndiMountTranslator>("Scope", velnor::indi::roleBit(velnor::indi::Role::Mount),
                                                  [this](const std::string &name) -> const PropertySnapshot * {
                                                      const auto found = byName.find(name);
                                                      return found == byName.end() ? nullptr : &found->second;
                                                  });
    // std::move is only a cast here, so p.name is still whole when it serves as the key. Adding a
    // name a second time replaces its record, which is how the parking test flips the switch.
    void add(PropertySnapshot p) { byName[p.name] = std::move(p); }
};

// Each case is checked three ways: the static choice of items, the record as read in our names,
// and a write of each of our names back to the driver's item.
TEST(IndiMountTranslator, SlewRatesMatchByNameThenLabelThenPosition)
{
    struct Case
    {
        const char *what;
        std::vector<ItemSnapshot> items;
        // The order must match names[] in the loop below, as both are walked with the same index.
        std::array<std::string, 4> expected; // for GUIDE, CENTERING, FIND, MAX
    };
    // The expected items by position fit i * (n - 1) / 3, rounded, for our rate i of 0 to 3 among
    // n items. Ten items give 0, 3, 6, 9; two give 0, 0.33, 0.67, 1, hence SLOW, SLOW, FAST, FAST.
    // In the last case "b" is MAX by its label and still CENTERING by position 1, so one driver
    // item may serve two of our rates.
    const std::vector<Case> cases{
            {"named items",
             {switchItem("SLEW_MAX", "Fast"), switchItem("SLEW_GUIDE", "Slow"), switchItem("SLEW_CENTERING", "C"),
              switchItem("SLEW_FIND", "F")},
             {"SLEW_GUIDE", "SLEW_CENTERING", "SLEW_FIND", "SLEW_MAX"}},
            {"labels in any case (Debian's simulator)",
             {switchItem("1x", "Guide"), switchItem("2x", "centering"), switchItem("3x", "FIND"),
              switchItem("4x", "Max")},
             {"1x", "2x", "3x", "4x"}},
            {"by position among ten",
             {switchItem("r0", "0"), switchItem("r1", "1"), switchItem("r2", "2"), switchItem("r3", "3"),
              switchItem("r4", "4"), switchItem("r5", "5"), switchItem("r6", "6"), switchItem("r7", "7"),
              switchItem("r8", "8"), switchItem("r9", "9")},
             {"r0", "r3", "r6", "r9"}},
            {"two items only",
             {switchItem("SLOW", "Slow"), switchItem("FAST", "Fast")},
             {"SLOW", "SLOW", "FAST", "FAST"}},
            {"a label found, the rest by position",
             {switchItem("a", "x"), switchItem("b", "Max"), switchItem("c", "y"), switchItem("d", "z")},
             {"a", "b", "c", "b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const PropertySnapshot rate = switches("TELESCOPE_SLEW_RATE", c.items);
        EXPECT_EQ(IndiMountTranslator::slewRateItems(rate), c.expected);

        // A fresh device for each case, so no record of the case before can be found through the
        // lookup.
        Records device;
        device.add(rate);
        const PropertySnapshot ours = device.translator->toOurs(rate);
        EXPECT_EQ(ours.name, "MOUNT_SLEW_RATE");
        const char *names[] = {"GUIDE", "CENTERING", "FIND", "MAX"};
        for (std::size_t i = 0; i < 4; ++i) {
            const ItemSnapshot *item = ours.item(names[i]);
            ASSERT_NE(item, nullptr) << names[i];
            EXPECT_EQ(item->label, rate.item(c.expected[i])->label) << "the driver's label";
            // The request names a single item, as a client does when it turns one switch on. Its
            // fields are the name, the number (unused for a switch), the on flag and a last one
            // left empty.
            const auto write = device.translator->toDevice(
                    rate, {"Scope", "MOUNT_SLEW_RATE", VELNOR_TYPE_SWITCH, {{names[i], 0, true, {}}}});
            // These two stop the test at once, as items[0] is read next and would not exist after
            // a refusal.
            ASSERT_EQ(write.refusal, "");
            ASSERT_EQ(write.request.items.size(), 1u);
            EXPECT_EQ(write.request.items[0].name, c.expected[i]);
            EXPECT_TRUE(write.request.items[0].on);
        }
    }
}

TEST(IndiMountTranslator, KingIsCustomTrackingAtTheKingRateOfferedOnlyWithARate)
{
    // The on flag moves between sidereal and custom, so one mode is on in either form.
    const auto modes = [](bool customOn) {
        return switches("TELESCOPE_TRACK_MODE",
                        {switchItem("TRACK_SIDEREAL", "Sidereal", !customOn), switchItem("TRACK_SOLAR", "Solar"),
                         switchItem("TRACK_LUNAR", "Lunar"), switchItem("TRACK_CUSTOM", "Custom", customOn)});
    };
    struct Case
    {
        const char *what;
        bool customOn;
        // Left empty, it keeps the rate record out of the device altogether, which is different
        // from a rate of zero.
        std::optional<double> rateRa; // no TELESCOPE_TRACK_RATE without
        std::vector<std::string> items;
        std::string on;
    };
    // With the custom mode on, the rate alone tells KING from CUSTOM: 15.0369 reads as KING and
    // 15.0 as CUSTOM. With the sidereal mode on, the rate changes nothing in the reading. Without
    // a rate record KING is missing from the list, and a custom mode can only read as CUSTOM.
    const std::vector<Case> cases{
            {"sidereal", false, 15.041, {"SIDEREAL", "SOLAR", "LUNAR", "KING", "CUSTOM"}, "SIDEREAL"},
            {"custom at the King rate", true, 15.0369, {"SIDEREAL", "SOLAR", "LUNAR", "KING", "CUSTOM"}, "KING"},
            {"custom elsewhere", true, 15.0, {"SIDEREAL", "SOLAR", "LUNAR", "KING", "CUSTOM"}, "CUSTOM"},
            {"no rate to set", true, std::nullopt, {"SIDEREAL", "SOLAR", "LUNAR", "CUSTOM"}, "CUSTOM"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Records device;
        device.add(modes(c.customOn));
        if (c.rateRa)
            device.add(numbers("TELESCOPE_TRACK_RATE", {{"TRACK_RATE_RA", *c.rateRa}, {"TRACK_RATE_DE", 0}}));
        // Only the mode record is handed over. The translator has to fetch the rate through the
        // lookup, so it must have been added before this call.
        const PropertySnapshot ours = device.translator->toOurs(device.byName.at("TELESCOPE_TRACK_MODE"));
        std::vector<std::string> names;
        for (const ItemSnapshot &item : ours.items)
            names.push_back(item.name);
        EXPECT_EQ(names, c.items);
        EXPECT_EQ(ours.onItem(), c.on);

        // The answer is checked for the mode switch alone. That the rate itself gets written as
        // well is checked against the simulator, in SlewRatesKingTrackingAndManualMotion.
        const auto king =
                device.translator->toDevice(device.byName.at("TELESCOPE_TRACK_MODE"),
                                            {"Scope", "MOUNT_TRACK_RATE", VELNOR_TYPE_SWITCH, {{"KING", 0, true, {}}}});
        if (c.rateRa) {
            ASSERT_EQ(king.refusal, "");
            ASSERT_EQ(king.request.items.size(), 1u);
            EXPECT_EQ(king.request.items[0].name, "TRACK_CUSTOM");
        } else {
            EXPECT_NE(king.refusal, "") << "no King rate without a rate to set";
        }
    }
}

TEST(IndiMountTranslator, GotoWhileParkedIsNeverWritten)
{
    Records device;
    device.add(numbers("EQUATORIAL_EOD_COORD", {{"RA", 1}, {"DEC", 2}}));
    device.add(switches("TELESCOPE_PARK", {switchItem("PARK", "Park", true), switchItem("UNPARK", "Unpark")}));
    // The request is in our names. Unlike toDevice, which is handed the driver's record, write()
    // finds the record to use by itself, and the park switch too.
    const BusView::Request goTo{
            "Scope", "MOUNT_EQUATORIAL_COORDINATES", VELNOR_TYPE_NUMBER, {{"RA", 3, false, {}}, {"DEC", 4, false, {}}}};
    const auto parked = device.translator->write(goTo);
    EXPECT_EQ(parked.refusal, "Mount is parked");
    // An empty property name means there is no request to send, so the refusal is not just a
    // message beside a goto that still goes out.
    EXPECT_TRUE(parked.request.property.empty());

    // The same translator is asked again after the record is replaced, so the answer must come
    // from the park state at the time of the write and not from one remembered.
    device.add(switches("TELESCOPE_PARK", {switchItem("PARK", "Park"), switchItem("UNPARK", "Unpark", true)}));
    const auto unparked = device.translator->write(goTo);
    ASSERT_EQ(unparked.refusal, "");
    EXPECT_EQ(unparked.request.property, "EQUATORIAL_EOD_COORD");
}

// A driver that answers gotos as the test says, on this process's bus: its answer decides
// whether the goto reads refused.
TEST(IndiMountAnswers, AGotoAnsweredIdleWithAWordIsRefusedWithIt)
{
    using velnor::devices::Property;
    struct Case
    {
        const char *what;
        velnor_property_state answer;
        std::string message;
        velnor_property_state expected;
        std::string told;
    };
    // Only IDLE together with a message turns into ALERT. IDLE without one stays IDLE, and BUSY
    // with a message stays BUSY, so a text alone is no refusal. A severity in brackets is taken
    // off the front: "[ERROR] Axis stalled" is told as "Axis stalled".
    const std::vector<Case> cases{
            {"idle with a warning", VELNOR_STATE_IDLE, "[WARNING] Target is below the horizon", VELNOR_STATE_ALERT,
             "Target is below the horizon"},
            {"idle without a word", VELNOR_STATE_IDLE, "", VELNOR_STATE_IDLE, ""},
            {"busy: slewing", VELNOR_STATE_BUSY, "Slewing", VELNOR_STATE_BUSY, "Slewing"},
            {"alert", VELNOR_STATE_ALERT, "[ERROR] Axis stalled", VELNOR_STATE_ALERT, "Axis stalled"},
    };
    BusClient watcher; // starts the bus
    Strand driverStrand("scripted scope");
    AgentDevice driver(driverStrand, "Scripted Scope", "1.0");
    // The driver's handler reads this pointer when a goto arrives, so it has to be set before the
    // goto is sent. It points into `cases`, which outlives the loop.
    const Case *current = nullptr;
    driver.add(Property::texts("Scripted Scope", "DRIVER_INFO", "Info", "Driver", VELNOR_PERM_RO,
                               {{"DRIVER_INTERFACE", "Interface", "1"}}));
    // The handler leaves RA and Dec at 1 and 2 whatever is asked, so only the state and the
    // message differ between the cases.
    driver.add(Property::numbers("Scripted Scope", "EQUATORIAL_EOD_COORD", "Main", "Position", VELNOR_PERM_RW,
                                 {{"RA", "RA", "%10.6m", 0, 24, 0, 1}, {"DEC", "Dec", "%9.6m", -90, 90, 0, 2}}),
               [&current](Property &property, const Write &) {
                   property.setState(current->answer);
                   return Answer::accept(current->message);
               });
    // UNPARK is on because a parked mount refuses the goto before it reaches the driver, and the
    // handler would never run.
    driver.add(Property::switches("Scripted Scope", "TELESCOPE_PARK", "Main", "Park", VELNOR_PERM_RW,
                                  VELNOR_RULE_ONE_OF_MANY, {{"PARK", "Park", false}, {"UNPARK", "Unpark", true}}));
    driverStrand.sync([&] { driver.attach(); });

    Strand strand("indi mount answers");
    BusView bus(strand, "Answers Test Agent");
    std::unique_ptr<MountDevice> mount;
    std::vector<std::pair<MountDevice::Position, std::string>> told;
    strand.sync([&] {
        ASSERT_EQ(bus.start(), VELNOR_OK);
        mount = makeIndiMount(bus, "Scripted Scope");
        mount->onPosition = [&](const MountDevice::Position &p, const std::string &message) {
            told.emplace_back(p, message);
        };
    });
    const auto waitFor = [&](const std::function<bool()> &condition) {
        return inditest::waitOnStrand(strand, condition, std::chrono::seconds(60));
    };
    // A goto is sent only once the mount has a position, that is, once the driver's coordinates
    // have come over the bus.
    ASSERT_TRUE(waitFor([&] { return mount->position().has_value(); }));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Choosing the answer, clearing the reports and sending the goto share one turn on the
        // strand, so whatever `told` holds afterwards came after this goto.
        strand.sync([&] {
            current = &c;
            told.clear();
            mount->setCoordinates(3, 4, true);
        });
        ASSERT_TRUE(waitFor([&] { return !told.empty(); }));
        strand.sync([&] {
            // The first report counts, not the last: a refused goto must not show as IDLE before
            // it turns to ALERT.
            EXPECT_EQ(told.front().first.state, c.expected);
            EXPECT_EQ(told.front().second, c.told);
            // The state is also kept in position(), so a caller that asks later sees the same
            // verdict as the one that got the report.
            EXPECT_EQ(mount->position()->state, c.expected);
        });
    }
    // The mount goes first, on its own strand and while the bus view it was made on still runs.
    // Its callback also refers to `told`, which is destroyed before `mount` at the end of the
    // test.
    strand.sync([&] { mount.reset(); });
    strand.stop();
    bus.stop();
    driverStrand.stop();
    driver.detach();
}

// ---- Debian's telescope simulator ---------------------------------------------------------

constexpr double kArcsec = 1.0 / 3600;

// One simulator serves all tests of this suite, so parking, site and rates carry over from one
// test to the next. A test that needs a state sets it first, as with unpark(). The mount itself is
// made anew for each test.
class IndiMount : public inditest::SimulatorSuite
{
protected:
    IndiMount()
        : SimulatorSuite("indi mount", "Indi Mount Test Agent")
    {}
    static void SetUpTestSuite()
    {
        start({{"indi_simulator_telescope", "Telescope Simulator"}}, "indi-mount",
              [](const simtest::BusClient &b, const std::string &name) {
                  return b.has(name, "EQUATORIAL_EOD_COORD") && b.has(name, "TELESCOPE_PARK");
              });
    }

    void SetUp() override
    {
        SimulatorSuite::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be looked for here before bus_ is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // SetUpTestSuite waited on the test's bus client. The BusView is another listener and may
        // get the records later, so they are awaited again here.
        ASSERT_TRUE(waitOnStrand([&] {
            const DeviceSnapshot *d = bus_->device(remote());
            return d && d->property("EQUATORIAL_EOD_COORD") && d->property("TELESCOPE_PARK");
        }));
        // The callback is set in the same turn that makes the mount, so no report can come between
        // the two.
        strand_->sync([&] {
            mount_ = makeMount(*bus_, remote());
            mount_->onPosition = [this](const MountDevice::Position &p, const std::string &message) {
                positions_.push_back({p, message});
            };
        });
    }
    void onStrandTearDown() override { mount_.reset(); }

    // This overload hides the base's remote(name), so the call has to be qualified.
    static std::string remote() { return SimulatorSuite::remote("Telescope Simulator"); }

    // The driver's own record, as the BusView has it.
    PropertySnapshot raw(const std::string &property)
    {
        // The record is copied on the strand, so the caller may read it at leisure while the view
        // goes on changing. A missing device or property gives an empty record, whose item() finds
        // nothing; hence the null checks before items are read.
        PropertySnapshot out;
        strand_->sync([&] {
            const DeviceSnapshot *d = bus_->device(remote());
            if (const PropertySnapshot *p = d ? d->property(property) : nullptr)
                out = *p;
        });
        return out;
    }
    bool unpark()
    {
        strand_->sync([&] { mount_->park(false); });
        return waitOnStrand([&] { return mount_->parked() == false; });
    }

    struct Told
    {
        MountDevice::Position position;
        std::string message;
    };
    // Writes each report as state, RA, Dec and any message, for the text of a failed expectation.
    std::string describe() const
    {
        std::string text;
        for (const Told &t : positions_)
            text += std::to_string(int(t.position.state)) + " " + std::to_string(t.position.ra) + " " +
                    std::to_string(t.position.dec) + (t.message.empty() ? "" : " " + t.message) + "; ";
        return text;
    }

    std::unique_ptr<MountDevice> mount_;
    std::vector<Told> positions_;
};

TEST_F(IndiMount, SiteLongitudeAltAzAndNoHome)
{
    strand_->sync([&] {
        EXPECT_FALSE(mount_->j2000()) << "Debian's simulator takes positions of date";
        EXPECT_FALSE(mount_->hasHome()) << "Debian's simulator defines no TELESCOPE_HOME";
        ASSERT_TRUE(mount_->site().has_value());
        EXPECT_TRUE(mount_->site()->writable);
        mount_->setSite(51.5, -2.3, 120);
    });
    // The site is read back through the mount, so this passes only when the signed longitude has
    // survived the way to the driver and back.
    ASSERT_TRUE(waitOnStrand([&] {
        const auto site = mount_->site();
        return site && std::fabs(site->longitude + 2.3) < 1e-6 && std::fabs(site->latitude - 51.5) < 1e-6;
    }));
    const PropertySnapshot geographic = raw("GEOGRAPHIC_COORD");
    ASSERT_NE(geographic.item("LONG"), nullptr);
    // The driver holds -2.3 + 360 = 357.7.
    EXPECT_NEAR(geographic.item("LONG")->value, 357.7, 1e-6) << "INDI's longitude runs 0…360 east";

    strand_->sync([&] {
        const auto position = mount_->position();
        const auto horizontal = mount_->horizontal();
        ASSERT_TRUE(position.has_value());
        ASSERT_TRUE(horizontal.has_value()) << "computed where the driver has no HORIZONTAL_COORD";
        // NAN makes the comparisons below fail if the conversion leaves either one unset.
        double alt = NAN, az = NAN;
        velnor_radec_to_altaz(position->ra, position->dec, nullptr, 51.5, -2.3, 120, &alt, &az);
        EXPECT_NEAR(horizontal->altitude, alt, 0.01);
        // The remainder compares across north: 359.998 against 0.003 differs by -0.005, not by
        // nearly 360.
        EXPECT_NEAR(std::remainder(horizontal->azimuth - az, 360.0), 0, 0.01);
    });
}

TEST_F(IndiMount, GotoOfDateSyncThenParkRefusesGotos)
{
    ASSERT_TRUE(unpark());
    // A J2000 target an hour east of the meridian, as the mount agent hands it over: of date.
    const double now = double(std::time(nullptr));
    double site[2] = {0, 0};
    strand_->sync([&] {
        site[0] = mount_->site() ? mount_->site()->latitude : 0;
        site[1] = mount_->site() ? mount_->site()->longitude : 0;
    });
    // A right ascension one hour above the sidereal time has not yet reached the meridian. The
    // result is brought into 0 to 24: a sidereal time of 23.5 gives 48.5, then 0.5.
    double ra = std::fmod(velnor_lst(now, site[1]) + 1 + 24, 24), dec = 30;
    // Converts both in place, so from here on ra and dec are of date and can be compared with what
    // the driver reports.
    velnorcat_j2k_to_jnow_pm_at(&ra, &dec, 0, 0, now);
    // Taken before the goto is sent, so the time measured below is never shorter than the slew.
    const auto sent = std::chrono::steady_clock::now();
    strand_->sync([&] {
        mount_->setCoordinateSet(MountDevice::CoordinateSet::Track);
        positions_.clear();
        mount_->setCoordinates(ra, dec, true);
    });
    ASSERT_TRUE(waitOnStrand([&] {
        // An OK counts only after a BUSY. Without that, a report of the position before the slew
        // could pass for the arrival.
        bool busy = false;
        for (const Told &t : positions_) {
            busy = busy || t.position.state == VELNOR_STATE_BUSY;
            if (busy && t.position.state == VELNOR_STATE_OK)
                return true;
        }
        return false;
    })) << describe();
    const double slewHours = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count() / 3600;
    // The driver got the position of date: Dec to the arcsecond. Debian's simulator aims its hour
    // axis at the target's hour angle when the goto starts, so it ends east of the RA by the
    // sidereal time the slew took, never west of it, and tracks there.
    const PropertySnapshot reached = raw("EQUATORIAL_EOD_COORD");
    EXPECT_NEAR(reached.item("DEC")->value, dec, 1 * kArcsec) << describe();
    // The remainder keeps a pair on both sides of 0 h close: 0.001 - 23.999 becomes 0.002 hours.
    const double east = std::remainder(reached.item("RA")->value - ra, 24.0);
    // RA is in hours and kArcsec in degrees; an hour is 15 degrees, hence the division.
    EXPECT_GE(east, -1 * kArcsec / 15) << describe();
    // The factor turns clock time into sidereal time. A slew of 36 seconds is 0.01 hours and
    // allows 0.0100274 hours east, plus the arcsecond.
    EXPECT_LE(east, slewHours * 1.0027379 + 1 * kArcsec / 15) << describe();

    // Sync half a degree north: the reported position follows without a slew.
    strand_->sync([&] {
        mount_->setCoordinateSet(MountDevice::CoordinateSet::Sync);
        mount_->setCoordinates(ra, dec + 0.5, false);
    });
    EXPECT_TRUE(waitOnStrand([&] {
        const auto p = mount_->position();
        return p && std::fabs(p->dec - (dec + 0.5)) < 1 * kArcsec;
    }));
    // The set chosen stays in force for later calls, so it goes back to Track before the goto
    // further down.
    strand_->sync([&] { mount_->setCoordinateSet(MountDevice::CoordinateSet::Track); });

    // Park: BUSY, then OK and parked.
    strand_->sync([&] { mount_->park(true); });
    ASSERT_TRUE(waitOnStrand([&] { return mount_->parked() == true && raw("TELESCOPE_PARK").state == VELNOR_STATE_OK; },
                             std::chrono::seconds(240)));
    EXPECT_EQ(raw("TELESCOPE_PARK").state, VELNOR_STATE_OK);

    // A goto while parked is refused before anything reaches the driver.
    strand_->sync([&] {
        // The refusal is reported from within setCoordinates, so it can be checked in the same
        // turn, without a wait.
        positions_.clear();
        mount_->setCoordinates(ra, dec, true);
        ASSERT_FALSE(positions_.empty());
        EXPECT_EQ(positions_.front().position.state, VELNOR_STATE_ALERT);
        EXPECT_EQ(positions_.front().message, "Mount is parked");
        EXPECT_EQ(mount_->position()->state, VELNOR_STATE_ALERT);
    });
    // The simulator is shared, so it is not left parked for what follows.
    ASSERT_TRUE(unpark());
}

TEST_F(IndiMount, SlewRatesKingTrackingAndManualMotion)
{
    ASSERT_TRUE(unpark());
    // No rate follows itself, so from the second on each wait needs a real change of the switch.
    const std::vector<std::pair<MountDevice::SlewRate, std::string>> rates{
            {MountDevice::SlewRate::Max, "4x"},
            {MountDevice::SlewRate::Guide, "1x"},
            {MountDevice::SlewRate::Centering, "2x"},
            {MountDevice::SlewRate::Find, "3x"},
    };
    for (const auto &[rate, item] : rates) {
        // The binding is copied into a variable of its own, as a lambda cannot capture a
        // structured binding before C++20.
        strand_->sync([&, rate = rate] { mount_->setSlewRate(rate); });
        EXPECT_TRUE(waitOnStrand([&, item = item] {
            const DeviceSnapshot *d = bus_->device(remote());
            const PropertySnapshot *p = d ? d->property("TELESCOPE_SLEW_RATE") : nullptr;
            return p && p->onItem() == item;
        })) << item;
    }

    strand_->sync([&] {
        mount_->setTracking(true);
        mount_->setTrackRate(MountDevice::TrackRate::King);
    });
    // King is read from two driver records, the custom mode and its rate, so both have arrived
    // when this wait ends and can be checked below.
    EXPECT_TRUE(waitOnStrand([&] { return mount_->trackRate() == MountDevice::TrackRate::King; }));
    const PropertySnapshot rate = raw("TELESCOPE_TRACK_RATE");
    ASSERT_NE(rate.item("TRACK_RATE_RA"), nullptr);
    EXPECT_NEAR(rate.item("TRACK_RATE_RA")->value, 15.0369, 1e-6);
    EXPECT_EQ(rate.item("TRACK_RATE_DE")->value, 0);
    EXPECT_EQ(raw("TELESCOPE_TRACK_MODE").onItem(), "TRACK_CUSTOM");
    // The driver's mode stays on TRACK_CUSTOM here. Only the rate, 15.0 in place of 15.0369, makes
    // it read as Custom and no longer as King.
    strand_->sync([&] { mount_->setCustomTrackRate(15.0, 0.5); });
    EXPECT_TRUE(waitOnStrand([&] { return mount_->trackRate() == MountDevice::TrackRate::Custom; }));
    strand_->sync([&] { mount_->setTrackRate(MountDevice::TrackRate::Sidereal); });
    EXPECT_TRUE(waitOnStrand([&] { return mount_->trackRate() == MountDevice::TrackRate::Sidereal; }));

    // North held, then released: the axis stops.
    std::vector<std::optional<MountDevice::Direction>> told;
    strand_->sync([&] {
        mount_->onMotion = [&](bool ra, std::optional<MountDevice::Direction> direction) {
            // Only the declination axis is kept, as North moves no other; motion(false) below asks
            // for the same axis.
            if (!ra)
                told.push_back(direction);
        };
        mount_->setMotion(MountDevice::Direction::North, true);
    });
    EXPECT_TRUE(waitOnStrand([&] { return mount_->motion(false) == MountDevice::Direction::North; }));
    strand_->sync([&] { mount_->setMotion(MountDevice::Direction::North, false); });
    EXPECT_TRUE(waitOnStrand([&] { return !mount_->motion(false).has_value(); }));
    EXPECT_NE(raw("TELESCOPE_MOTION_NS").state, VELNOR_STATE_BUSY);
    strand_->sync([&] {
        // The callback refers to the local `told`, while mount_ lives until the fixture is torn
        // down, so it is taken off before the test returns.
        mount_->onMotion = nullptr;
        ASSERT_FALSE(told.empty());
        // An empty direction is how a stopped axis is reported, and it must be the last word after
        // the release.
        EXPECT_EQ(told.back(), std::nullopt);
    });
}

} // namespace

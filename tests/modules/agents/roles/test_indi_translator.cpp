// An INDI device's records in our names and our writes in its, without a bus: the records are
// shaped as Debian 12's INDI 1.9.9 simulators define them (names, items, formats, ranges), the
// device's other properties answered from a small map.
#include "modules/agents/roles/AuxDevice.h"
#include "modules/agents/roles/DeviceRole.h"
#include "modules/agents/roles/indi/IndiCamera.h"
#include "modules/agents/roles/indi/IndiRoleDevices.h"
#include "modules/agents/roles/indi/IndiTranslator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace velnor::agents;
using velnor::indi::Role;
using velnor::indi::roleBit;

struct Num
{
    const char *name;
    double value;
    const char *format = "%g";
    double min = 0, max = 0, step = 0;
};

PropertySnapshot numbers(const char *name, std::initializer_list<Num> items,
                         velnor_property_state state = VELNOR_STATE_IDLE)
{
    PropertySnapshot p;
    p.device = "Sim";
    p.name = name;
    p.label = std::string(name) + " label";
    p.type = VELNOR_TYPE_NUMBER;
    p.state = state;
    for (const Num &n : items) {
        ItemSnapshot i;
        i.name = n.name;
        i.label = std::string(n.name) + " label";
        i.format = n.format;
        i.min = n.min;
        i.max = n.max;
        i.step = n.step;
        i.value = n.value;
        p.items.push_back(i);
    }
    return p;
}

PropertySnapshot switches(const char *name, std::initializer_list<std::pair<const char *, bool>> items,
                          velnor_switch_rule rule = VELNOR_RULE_ONE_OF_MANY)
{
    PropertySnapshot p;
    p.device = "Sim";
    p.name = name;
    p.type = VELNOR_TYPE_SWITCH;
    p.rule = rule;
    for (const auto &[item, on] : items) {
        ItemSnapshot i;
        i.name = item;
        i.label = item;
        i.on = on;
        p.items.push_back(i);
    }
    return p;
}

PropertySnapshot texts(const char *name, std::initializer_list<std::pair<const char *, const char *>> items)
{
    PropertySnapshot p;
    p.device = "Sim";
    p.name = name;
    p.type = VELNOR_TYPE_TEXT;
    for (const auto &[item, text] : items) {
        ItemSnapshot i;
        i.name = item;
        i.label = item;
        i.text = text;
        p.items.push_back(i);
    }
    return p;
}

// A device's properties by name, answering the translator's lookups.
struct Device
{
    std::map<std::string, PropertySnapshot> properties;

    Device(std::initializer_list<PropertySnapshot> list)
    {
        for (const PropertySnapshot &p : list)
            properties[p.name] = p;
    }
    IndiTranslator::Lookup lookup() const
    {
        return [this](const std::string &name) -> const PropertySnapshot * {
            const auto found = properties.find(name);
            return found == properties.end() ? nullptr : &found->second;
        };
    }
    IndiTranslator translator(std::initializer_list<Role> roles) const
    {
        velnor::indi::RoleSet set = 0;
        for (const Role r : roles)
            set |= roleBit(r);
        return IndiTranslator("Sim", set, lookup());
    }
};

std::vector<std::string> itemNames(const PropertySnapshot &p)
{
    std::vector<std::string> out;
    for (const ItemSnapshot &i : p.items)
        out.push_back(i.name);
    return out;
}

BusView::Request ourNumbers(const char *property, std::initializer_list<std::pair<const char *, double>> items)
{
    BusView::Request r{"Agent", property, VELNOR_TYPE_NUMBER, {}};
    for (const auto &[name, value] : items)
        r.items.push_back({name, value, false, {}});
    return r;
}

BusView::Request ourSwitch(const char *property, const char *item, bool on = true)
{
    return {"Agent", property, VELNOR_TYPE_SWITCH, {{item, 0, on, {}}}};
}

double sent(const BusView::Request &request, const std::string &item)
{
    for (const BusView::Request::Item &i : request.items)
        if (i.name == item)
            return i.number;
    ADD_FAILURE() << item << " not sent";
    return NAN;
}

// Which of the device's properties are offered, and as what: driver options never, only the
// rows of the roles, and of several INDI properties for one of ours the first the device defines.
TEST(IndiTranslator, OffersTheRowsOfItsRolesAndTheAlternativeTheDeviceDefines)
{
    const Device relative{numbers("ABS_FOCUS_POSITION", {}), numbers("REL_FOCUS_POSITION", {}),
                          numbers("FOCUS_TIMER", {}), numbers("CCD_GAIN", {}), numbers("CCD_CONTROLS", {})};
    const Device timerOnly{numbers("FOCUS_TIMER", {}), numbers("CCD_CONTROLS", {})};
    const Device eodAndJ2000{numbers("EQUATORIAL_EOD_COORD", {}), numbers("EQUATORIAL_COORD", {})};
    const Device j2000Only{numbers("EQUATORIAL_COORD", {})};
    struct Case
    {
        const Device *device;
        std::vector<Role> roles;
        const char *indi;
        const char *ours; // "" not offered
    } cases[] = {
            {&relative, {Role::Focuser}, "ABS_FOCUS_POSITION", "FOCUSER_POSITION"},
            {&relative, {Role::Focuser}, "REL_FOCUS_POSITION", "FOCUSER_STEPS"},
            {&relative, {Role::Focuser}, "FOCUS_TIMER", ""}, // a fallback where relative moves exist
            {&timerOnly, {Role::Focuser}, "FOCUS_TIMER", "FOCUSER_STEPS"},
            {&relative, {Role::Focuser}, "FOCUS_MOTION", "FOCUSER_DIRECTION"},
            {&relative, {Role::Wheel}, "ABS_FOCUS_POSITION", ""}, // not a row of the role
            {&relative, {Role::Wheel, Role::Focuser}, "FILTER_SLOT", "WHEEL_SLOT"},
            {&relative, {Role::Focuser}, "CONNECTION", ""},
            {&relative, {Role::Focuser}, "DEBUG", ""},
            {&relative, {Role::Focuser}, "RECORD_FILE", ""},
            {&relative, {Role::Focuser}, "POLLING_PERIOD", ""},
            {&relative, {Role::Focuser}, "FOCUS_SIM_ANYTHING", ""},
            // CCD_CONTROLS stands for the first of gain, offset, gamma the device lacks otherwise.
            {&relative, {Role::Camera}, "CCD_GAIN", "CCD_GAIN"},
            {&relative, {Role::Camera}, "CCD_CONTROLS", "CCD_OFFSET"},
            {&timerOnly, {Role::Camera}, "CCD_CONTROLS", "CCD_GAIN"},
            {&eodAndJ2000, {Role::Mount}, "EQUATORIAL_EOD_COORD", "MOUNT_EQUATORIAL_COORDINATES"},
            {&eodAndJ2000, {Role::Mount}, "EQUATORIAL_COORD", ""},
            {&j2000Only, {Role::Mount}, "EQUATORIAL_COORD", "MOUNT_EQUATORIAL_COORDINATES"},
            {&j2000Only, {Role::LightBox, Role::Weather}, "WEATHER_PARAMETERS", "AUX_WEATHER"},
            {&j2000Only, {Role::LightBox, Role::Weather}, "FLAT_LIGHT_INTENSITY", "AUX_LIGHT_INTENSITY"},
    };
    for (const Case &c : cases) {
        velnor::indi::RoleSet set = 0;
        for (const Role r : c.roles)
            set |= roleBit(r);
        const IndiTranslator t("Sim", set, c.device->lookup());
        EXPECT_EQ(t.ourName(c.indi), c.ours) << c.indi;
    }
    EXPECT_EQ(relative.translator({Role::Focuser}).indiName("FOCUSER_STEPS"), "REL_FOCUS_POSITION");
    EXPECT_EQ(timerOnly.translator({Role::Focuser}).indiName("FOCUSER_STEPS"), "FOCUS_TIMER");
    EXPECT_EQ(timerOnly.translator({Role::Focuser}).indiName("FOCUSER_POSITION"), "");
}

// What the focuser's table cannot say: the position's maximum is "FOCUS_MAX" (the absolute item
// keeps its own default), and a timer-only focuser's steps are milliseconds, labelled so.
TEST(IndiTranslator, FocuserMaximumAndTimerSteps)
{
    struct Case
    {
        Device device;
        const char *indi;
        const char *ourItem;
        double max;
        const char *label;
    } cases[] = {
            {Device{numbers("ABS_FOCUS_POSITION", {{"FOCUS_ABSOLUTE_POSITION", 50000, "%.f", 0, 100000, 1000}}),
                    numbers("FOCUS_MAX", {{"FOCUS_MAX_VALUE", 60000, "%.f", 1000, 200000, 1000}})},
             "ABS_FOCUS_POSITION", "POSITION", 60000, "FOCUS_ABSOLUTE_POSITION label"},
            {Device{numbers("ABS_FOCUS_POSITION", {{"FOCUS_ABSOLUTE_POSITION", 50000, "%.f", 0, 100000, 1000}})},
             "ABS_FOCUS_POSITION", "POSITION", 100000, "FOCUS_ABSOLUTE_POSITION label"},
            {Device{numbers("FOCUS_TIMER", {{"FOCUS_TIMER_VALUE", 0, "%.f", 0, 5000, 50}})}, "FOCUS_TIMER", "STEPS",
             5000, "FOCUS_TIMER_VALUE label (ms)"},
    };
    for (Case &c : cases) {
        const std::shared_ptr<IndiTranslator> t = makeIndiTranslator("Sim", roleBit(Role::Focuser), c.device.lookup());
        const PropertySnapshot ours = t->toOurs(c.device.properties.at(c.indi));
        const ItemSnapshot *item = ours.item(c.ourItem);
        ASSERT_NE(item, nullptr) << c.indi;
        EXPECT_EQ(item->max, c.max) << c.indi;
        EXPECT_EQ(item->label, c.label) << c.indi;
    }
}

// States as INDI's, except IDLE after BUSY on a done-on-idle row (a guide pulse), which reads OK
// until something else comes; a plain row (the wheel's slot) keeps IDLE as IDLE.
TEST(IndiTranslator, StateTable)
{
    using S = velnor_property_state;
    const S I = VELNOR_STATE_IDLE, O = VELNOR_STATE_OK, B = VELNOR_STATE_BUSY, A = VELNOR_STATE_ALERT;
    struct Case
    {
        const char *property;
        Role role;
        std::vector<std::pair<S, S>> sequence; // sent, read
    } cases[] = {
            {"TELESCOPE_TIMED_GUIDE_WE",
             Role::GuidePort,
             {{I, I}, {B, B}, {I, O}, {I, O}, {A, A}, {I, I}, {B, B}, {O, O}, {I, I}, {B, B}, {A, A}, {I, I}}},
            {"FILTER_SLOT", Role::Wheel, {{I, I}, {B, B}, {I, I}, {B, B}, {O, O}, {I, I}, {A, A}, {B, B}, {I, I}}},
    };
    for (const Case &c : cases) {
        const Device device{numbers(c.property, {})};
        const IndiTranslator t = device.translator({c.role});
        int step = 0;
        for (const auto &[sentState, readState] : c.sequence) {
            PropertySnapshot p = numbers(c.property, {}, sentState);
            EXPECT_EQ(t.toOurs(p).state, readState) << c.property << " step " << step;
            ++step;
        }
    }
}

// Values, ranges and steps in our units, and written back in INDI's; the step is the smallest
// unit the format shows (INDI's own steps, 1000 for the focuser and 10° for the rotator, are
// spin-box increments).
TEST(IndiTranslator, ConvertsValuesRangesAndStepsBothWays)
{
    struct Case
    {
        Role role;
        PropertySnapshot record;
        const char *ourItem;
        double value, min, max, step;
        double written, sentBack; // our value written, INDI's value sent
    } cases[] = {
            {Role::Mount,
             numbers("GEOGRAPHIC_COORD", {{"LAT", 51.5, "%010.6m", -90, 90, 0},
                                          {"LONG", 357.7, "%010.6m", 0, 360, 0},
                                          {"ELEV", 12, "%g", -200, 10000, 0}}),
             "LONGITUDE", -2.3, -180, 180, 1.0 / 3600, -2.3, 357.7},
            {Role::Mount,
             numbers("GEOGRAPHIC_COORD", {{"LAT", 51.5, "%010.6m", -90, 90, 0},
                                          {"LONG", 10, "%010.6m", 0, 360, 0},
                                          {"ELEV", 12, "%g", -200, 10000, 0}}),
             "LONGITUDE", 10, -180, 180, 1.0 / 3600, -170, 190},
            {Role::GuidePort,
             numbers("GUIDE_RATE",
                     {{"GUIDE_RATE_WE", 0.5, "%g", 0, 1, 0.1}, {"GUIDE_RATE_NS", 0.25, "%.2f", 0, 1, 0.1}}),
             "DEC_RATE", 25, 0, 100, 1, 40, 0.4},
            {Role::Camera,
             numbers("SCOPE_INFO",
                     {{"FOCAL_LENGTH", 900, "%.1f", 10, 10000, 1}, {"APERTURE", 120, "%.1f", 10, 3000, 1}}),
             "APERTURE", 12, 1, 300, 0.01, 20.3, 203},
            {Role::Rotator, numbers("ABS_ROTATOR_ANGLE", {{"ANGLE", 45.5, "%.2f", 0, 360, 10}}), "POSITION", 45.5, 0,
             360, 0.01, 45.5, 45.5},
            {Role::Focuser, numbers("ABS_FOCUS_POSITION", {{"FOCUS_ABSOLUTE_POSITION", 50000, "%.f", 0, 100000, 1000}}),
             "POSITION", 50000, 0, 100000, 1, 30000, 30000},
    };
    for (const Case &c : cases) {
        const Device device{c.record};
        const IndiTranslator t = device.translator({c.role});
        const PropertySnapshot ours = t.toOurs(c.record);
        const ItemSnapshot *item = ours.item(c.ourItem);
        ASSERT_NE(item, nullptr) << c.record.name << " " << c.ourItem;
        EXPECT_NEAR(item->value, c.value, 1e-9) << c.ourItem;
        EXPECT_NEAR(item->target, c.value, 1e-9) << c.ourItem << ": INDI's numbers have no target";
        EXPECT_NEAR(item->min, c.min, 1e-9) << c.ourItem;
        EXPECT_NEAR(item->max, c.max, 1e-9) << c.ourItem;
        EXPECT_NEAR(item->step, c.step, 1e-12) << c.ourItem;
        const PropertyTranslator::DeviceWrite w =
                t.toDevice(c.record, {"Agent", ours.name, VELNOR_TYPE_NUMBER, {{c.ourItem, c.written, false, {}}}});
        ASSERT_EQ(w.refusal, "") << c.ourItem;
        EXPECT_EQ(w.request.property, c.record.name);
        // Labels are INDI's: the item written back is the one whose label ours carries.
        std::string indiItem;
        for (const ItemSnapshot &d : c.record.items)
            if (d.label == item->label)
                indiItem = d.name;
        ASSERT_FALSE(indiItem.empty()) << item->label;
        EXPECT_NEAR(sent(w.request, indiItem), c.sentBack, 1e-9) << c.ourItem;
    }
}

// Drivers read whole vectors: a write of one item carries the others' last values; texts too.
TEST(IndiTranslator, WritesNumbersAndTextsWhole)
{
    const PropertySnapshot site = numbers("GEOGRAPHIC_COORD", {{"LAT", 51.5, "%010.6m", -90, 90, 0},
                                                               {"LONG", 357.7, "%010.6m", 0, 360, 0},
                                                               {"ELEV", 12, "%g", -200, 10000, 0}});
    const PropertySnapshot names =
            texts("FILTER_NAME",
                  {{"FILTER_SLOT_NAME_1", "Red"}, {"FILTER_SLOT_NAME_2", "Green"}, {"FILTER_SLOT_NAME_3", "Blue"}});
    const Device device{site, names};

    const PropertyTranslator::DeviceWrite w =
            device.translator({Role::Mount}).toDevice(site, ourNumbers("GEOGRAPHIC_COORDINATES", {{"ELEVATION", 30}}));
    ASSERT_EQ(w.refusal, "");
    ASSERT_EQ(w.request.items.size(), 3u);
    EXPECT_EQ(w.request.device, "Sim");
    EXPECT_DOUBLE_EQ(sent(w.request, "LAT"), 51.5);
    EXPECT_DOUBLE_EQ(sent(w.request, "LONG"), 357.7);
    EXPECT_DOUBLE_EQ(sent(w.request, "ELEV"), 30);

    const IndiTranslator wheel = device.translator({Role::Wheel});
    const PropertySnapshot ours = wheel.toOurs(names);
    EXPECT_EQ(itemNames(ours), (std::vector<std::string>{"SLOT_NAME_1", "SLOT_NAME_2", "SLOT_NAME_3"}));
    const PropertyTranslator::DeviceWrite t =
            wheel.write({"Agent", "WHEEL_SLOT_NAME", VELNOR_TYPE_TEXT, {{"SLOT_NAME_2", 0, false, "Luminance"}}});
    ASSERT_EQ(t.refusal, "");
    ASSERT_EQ(t.request.property, "FILTER_NAME");
    ASSERT_EQ(t.request.items.size(), 3u);
    EXPECT_EQ(t.request.items[0].text, "Red");
    EXPECT_EQ(t.request.items[1].name, "FILTER_SLOT_NAME_2");
    EXPECT_EQ(t.request.items[1].text, "Luminance");
    EXPECT_EQ(t.request.items[2].text, "Blue");
}

// A choice sends the chosen item On alone; an item the device lacks and a read-only row are
// refused with the device named, and nothing is sent.
TEST(IndiTranslator, ChoicesAndRefusals)
{
    const PropertySnapshot light = switches("FLAT_LIGHT_CONTROL", {{"FLAT_LIGHT_ON", true}, {"FLAT_LIGHT_OFF", false}});
    const PropertySnapshot home = switches("TELESCOPE_HOME", {{"GO_HOME", false}}, VELNOR_RULE_AT_MOST_ONE);
    const PropertySnapshot oddHome = switches("TELESCOPE_HOME", {{"PARK_HOME", false}}, VELNOR_RULE_AT_MOST_ONE);
    const PropertySnapshot pier = switches("TELESCOPE_PIER_SIDE", {{"PIER_EAST", true}, {"PIER_WEST", false}});
    const PropertySnapshot weather = numbers("WEATHER_PARAMETERS", {{"WEATHER_TEMPERATURE", 5}});
    const PropertySnapshot guide = numbers("TELESCOPE_TIMED_GUIDE_WE", {{"TIMED_GUIDE_W", 0}}); // no E
    const Device device{light, home, pier, weather, guide};
    const IndiTranslator aux = device.translator({Role::LightBox, Role::Weather});
    const IndiTranslator mount = device.translator({Role::Mount, Role::GuidePort});

    PropertyTranslator::DeviceWrite w = aux.toDevice(light, ourSwitch("AUX_LIGHT_SWITCH", "OFF"));
    ASSERT_EQ(w.refusal, "");
    ASSERT_EQ(w.request.items.size(), 1u);
    EXPECT_EQ(w.request.items[0].name, "FLAT_LIGHT_OFF");
    EXPECT_TRUE(w.request.items[0].on);
    EXPECT_EQ(w.request.type, VELNOR_TYPE_SWITCH);

    // The item among the drivers' names for home that this one defines.
    w = mount.toDevice(home, ourSwitch("MOUNT_HOME", "HOME"));
    ASSERT_EQ(w.refusal, "");
    EXPECT_EQ(w.request.items.at(0).name, "GO_HOME");

    struct Refused
    {
        const IndiTranslator *translator;
        const PropertySnapshot *record;
        BusView::Request write;
        const char *reason;
    } refused[] = {
            {&aux, &light, ourSwitch("AUX_LIGHT_SWITCH", "ON", false),
             "AUX_LIGHT_SWITCH of Sim is a choice: turn one item on"},
            {&mount, &oddHome, ourSwitch("MOUNT_HOME", "HOME"), "Sim has no TELESCOPE_HOME GO"},
            {&mount, &guide, ourNumbers("GUIDER_GUIDE_RA", {{"EAST", 500}, {"WEST", 0}}),
             "Sim has no TELESCOPE_TIMED_GUIDE_WE TIMED_GUIDE_E"},
            {&mount, &pier, ourSwitch("MOUNT_SIDE_OF_PIER", "WEST"), "MOUNT_SIDE_OF_PIER of Sim is read-only"},
            {&aux, &weather, ourNumbers("AUX_WEATHER", {{"TEMPERATURE", 3}}), "AUX_WEATHER of Sim is read-only"},
    };
    for (const Refused &r : refused) {
        const PropertyTranslator::DeviceWrite out = r.translator->toDevice(*r.record, r.write);
        EXPECT_EQ(out.refusal, r.reason) << r.write.property;
        EXPECT_TRUE(out.request.items.empty()) << r.write.property;
    }
    // A property the device does not define at all.
    EXPECT_EQ(mount.write(ourNumbers("MOUNT_CUSTOM_TRACK_RATE", {{"RA", 15}})).refusal,
              "Sim has no MOUNT_CUSTOM_TRACK_RATE");
}

// The target of an exposure (a countdown) is the duration written for it, until the camera reports
// OK, whoever in the agent wrote it: a client through the mirror (this translator) or the camera
// adapter (through the agent's BusView). The camera's first word is not the duration: Debian's
// simulator, asked for the next exposure while it still sends the last frame, answers BUSY 0 and
// then counts down from what is left. An exposure nobody here wrote reads the largest value the
// camera reports. The next exposure written before the camera's OK of the last one (a client
// writes it as soon as the frame arrives) keeps its target through that OK. A set point (the
// temperature) reads the value written until OK.
TEST(IndiTranslator, TargetIsTheDurationWrittenWhateverTheDeviceFirstSays)
{
    using S = velnor_property_state;
    constexpr S O = VELNOR_STATE_OK, B = VELNOR_STATE_BUSY;
    constexpr double none = NAN;
    struct Step
    {
        double here;  // written through the translator before the step
        double agent; // written through the agent's BusView before the step
        S state;
        double value, target;
    };
    struct Case
    {
        const char *what;
        const char *property, *item, *ours, *ourItem;
        std::vector<Step> steps;
    } cases[] = {
            {"through the mirror, another client's exposure between",
             "CCD_EXPOSURE",
             "CCD_EXPOSURE_VALUE",
             "CCD_EXPOSURE",
             "EXPOSURE",
             {{0.2, none, B, 0.2, 0.2},
              {none, none, B, 0.1, 0.2},
              {none, none, O, 0, 0},
              {none, none, B, 0.5, 0.5}, // another client's
              {none, none, O, 0, 0},
              {0.2, none, B, 0.2, 0.2},
              {none, none, B, 0, 0.2},
              {0.3, none, O, 0, 0}, // the last one's OK after the next was written
              {none, none, B, 0, 0.3},
              {none, none, B, 0.15, 0.3},
              {none, none, O, 0, 0}}},
            {"by the camera adapter, the next one echoed BUSY 0",
             "CCD_EXPOSURE",
             "CCD_EXPOSURE_VALUE",
             "CCD_EXPOSURE",
             "EXPOSURE",
             {{none, 0.2, B, 0.2, 0.2},
              {none, none, B, 0, 0.2},
              {none, 0.2, O, 0, 0}, // the next written at the frame, before this OK
              {none, none, B, 0, 0.2},
              {none, none, B, 0.037, 0.2},
              {none, none, B, 0, 0.2},
              {none, none, O, 0, 0},
              {none, 0.5, B, 0, 0.5},
              {none, none, B, 0.25, 0.5},
              {none, none, O, 0, 0}}},
            {"by another client, echoed BUSY 0",
             "CCD_EXPOSURE",
             "CCD_EXPOSURE_VALUE",
             "CCD_EXPOSURE",
             "EXPOSURE",
             {{none, none, B, 0, 0},
              {none, none, B, 0.037, 0.037},
              {none, none, B, 0, 0.037},
              {none, none, O, 0, 0},
              {none, none, B, 0.02, 0.02}}},
            {"begun again before its end",
             "CCD_EXPOSURE",
             "CCD_EXPOSURE_VALUE",
             "CCD_EXPOSURE",
             "EXPOSURE",
             {{none, 0.2, B, 0.2, 0.2},
              {none, 5, B, 0.1, 0.2}, // the driver restarts at the write, still BUSY
              {none, none, B, 5, 5},
              {none, none, B, 4, 5},
              {none, none, O, 0, 0},
              {none, none, B, 1, 1}}}, // another client's: the 5 was taken
            {"a set point until OK",
             "CCD_TEMPERATURE",
             "CCD_TEMPERATURE_VALUE",
             "CCD_TEMPERATURE",
             "TEMPERATURE",
             {{-10, none, B, 12, -10},
              {none, none, B, 0, -10},
              {none, none, O, -10, -10},
              {none, none, B, -5, -5}}}, // another client's set point
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const PropertySnapshot idle = numbers(c.property, {{c.item, 1, "%5.2f", -50, 3600, 1}});
        const Device device{idle};
        BusView::Written agentWrite;
        const IndiTranslator t("Sim", roleBit(Role::Camera), device.lookup(),
                               [&](const std::string &property) -> const BusView::Written * {
                                   return agentWrite.serial > 0 && property == c.property ? &agentWrite : nullptr;
                               });
        int step = 0;
        for (const Step &s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(step++));
            if (!std::isnan(s.here)) {
                ASSERT_EQ(t.toDevice(idle, ourNumbers(c.ours, {{c.ourItem, s.here}})).refusal, "");
            }
            if (!std::isnan(s.agent)) {
                ++agentWrite.serial;
                agentWrite.items = {{c.item, s.agent, false, {}}};
            }
            const PropertySnapshot ours =
                    t.toOurs(numbers(c.property, {{c.item, s.value, "%5.2f", -50, 3600, 1}}, s.state));
            ASSERT_EQ(itemNames(ours), std::vector<std::string>{c.ourItem});
            EXPECT_DOUBLE_EQ(ours.items[0].value, s.value);
            EXPECT_DOUBLE_EQ(ours.items[0].target, s.target) << "at value " << s.value;
        }
    }
}

// The weather station's parameters: the named ones first in our order, the rest as "X" of
// "WEATHER_X" in the device's order; labels (with their units) and the state are INDI's.
TEST(IndiTranslator, WeatherNames)
{
    struct Case
    {
        std::vector<const char *> indi;
        std::vector<std::string> ours;
    } cases[] = {
            // Debian's weather simulator.
            {{"WEATHER_FORECAST", "WEATHER_TEMPERATURE", "WEATHER_WIND_SPEED", "WEATHER_WIND_GUST",
              "WEATHER_RAIN_HOUR"},
             {"TEMPERATURE", "WIND_SPEED", "WIND_GUST", "RAIN", "FORECAST"}},
            {{"WEATHER_SQM", "WEATHER_BAROMETER", "WEATHER_CLOUD_COVER", "WEATHER_HUMIDITY", "WEATHER_DEWPOINT",
              "WEATHER_SKY_TEMPERATURE", "WEATHER_RAIN_RATE", "WEATHER_TEMPERATURE"},
             {"TEMPERATURE", "HUMIDITY", "DEW_POINT", "PRESSURE", "RAIN", "CLOUD_COVER", "SKY_TEMPERATURE",
              "SKY_QUALITY"}},
            // Two names for one of ours: the preferred one alone.
            {{"WEATHER_BAROMETER", "WEATHER_PRESSURE", "WEATHER_WIND_DIRECTION", "WEATHER_CLOUDS"},
             {"PRESSURE", "WIND_DIRECTION", "CLOUDS"}},
    };
    for (const Case &c : cases) {
        PropertySnapshot record = numbers("WEATHER_PARAMETERS", {}, VELNOR_STATE_BUSY);
        for (const char *name : c.indi) {
            ItemSnapshot i;
            i.name = name;
            i.label = std::string(name) + " (kph)";
            i.format = "%.1f";
            i.value = double(record.items.size());
            record.items.push_back(i);
        }
        const IndiAuxDevice aux("Weather Simulator");
        ASSERT_EQ(aux.ourName("WEATHER_PARAMETERS"), "AUX_WEATHER");
        const PropertySnapshot ours = aux.toOurs(record);
        EXPECT_EQ(itemNames(ours), c.ours);
        EXPECT_EQ(ours.state, VELNOR_STATE_BUSY); // a warning stays a warning
        EXPECT_EQ(ours.perm, VELNOR_PERM_RO);
        for (const ItemSnapshot &i : ours.items) {
            const ItemSnapshot *source = record.item("WEATHER_" + i.name);
            if (i.name == "PRESSURE")
                source = record.item("WEATHER_PRESSURE") ? record.item("WEATHER_PRESSURE")
                                                         : record.item("WEATHER_BAROMETER");
            else if (i.name == "RAIN")
                source = record.item("WEATHER_RAIN_HOUR") ? record.item("WEATHER_RAIN_HOUR")
                                                          : record.item("WEATHER_RAIN_RATE");
            else if (i.name == "DEW_POINT")
                source = record.item("WEATHER_DEWPOINT");
            else if (i.name == "SKY_QUALITY")
                source = record.item("WEATHER_SQM");
            ASSERT_NE(source, nullptr) << i.name;
            EXPECT_EQ(i.label, source->label);
            EXPECT_DOUBLE_EQ(i.value, source->value) << i.name;
        }
    }
}

// Which devices an auxiliary slot can show: ours, and INDI light boxes and weather stations;
// an INDI driver that is only AUX has nothing to map.
TEST(IndiTranslator, AuxDeviceByDialectAndRoles)
{
    const auto device = [](const char *info, const char *bits, std::initializer_list<const char *> more) {
        DeviceSnapshot d;
        d.name = "Box";
        if (info) {
            PropertySnapshot p = texts(info, {});
            ItemSnapshot i;
            i.name = std::string(info) == "INFO" ? "DEVICE_INTERFACE" : "DRIVER_INTERFACE";
            i.text = bits;
            p.items.push_back(i);
            d.properties[info] = p;
        }
        for (const char *name : more)
            d.properties[name] = numbers(name, {});
        return d;
    };
    struct Case
    {
        DeviceSnapshot device;
        const char *kind; // "native", "indi" or "none"
    } cases[] = {
            {device("INFO", "32768", {"AUX_LIGHT_SWITCH"}), "native"},
            {device("DRIVER_INFO", "33792", {}), "indi"}, // Debian's light panel: LIGHTBOX + AUX
            {device("DRIVER_INFO", "128", {}), "indi"},   // weather
            {device("DRIVER_INFO", "32768", {}), "none"}, // AUX alone
            {device("DRIVER_INFO", "0", {"WEATHER_PARAMETERS"}), "indi"},
            {device("DRIVER_INFO", "8", {}), "none"}, // a focuser
            {device(nullptr, "", {"FLAT_LIGHT_CONTROL"}), "none"},
    };
    for (const Case &c : cases) {
        const std::shared_ptr<AuxDevice> aux = makeAuxDevice(c.device);
        const std::string kind = !aux                                         ? "none"
                                 : dynamic_cast<IndiAuxDevice *>(aux.get())   ? "indi"
                                 : dynamic_cast<NativeAuxDevice *>(aux.get()) ? "native"
                                                                              : "other";
        EXPECT_EQ(kind, c.kind) << c.device.properties.size();
        if (aux) {
            EXPECT_EQ(aux->name(), "Box");
        }
    }
}

// The readings' state is the worse of the parameters' and "WEATHER_STATUS"'s, where INDI's drivers
// tell a warning or a danger while their parameters stay OK; a light box is left as it is.
TEST(IndiTranslator, WeatherReadingsTakeTheWorseOfParametersAndStatus)
{
    constexpr velnor_property_state I = VELNOR_STATE_IDLE, O = VELNOR_STATE_OK, B = VELNOR_STATE_BUSY,
                                    A = VELNOR_STATE_ALERT;
    struct Case
    {
        velnor_property_state parameters;
        std::optional<velnor_property_state> status; // none: the driver has no status
        velnor_property_state ours;
    } cases[] = {
            {O, std::nullopt, O},
            {B, std::nullopt, B},
            {O, I, O},
            {O, O, O},
            {O, B, B},
            {O, A, A},
            {B, O, B},
            {A, B, A},
    };
    for (const Case &c : cases) {
        PropertySnapshot status = numbers("WEATHER_STATUS", {}, c.status.value_or(I));
        status.type = VELNOR_TYPE_LIGHT;
        const IndiAuxDevice aux("Weather Simulator", [&](const std::string &property) -> const PropertySnapshot * {
            return property == "WEATHER_STATUS" && c.status ? &status : nullptr;
        });
        const PropertySnapshot ours =
                aux.toOurs(numbers("WEATHER_PARAMETERS", {{"WEATHER_TEMPERATURE", 60, "%.2f", -10, 30}}, c.parameters));
        EXPECT_EQ(ours.state, c.ours) << int(c.parameters) << " with status " << int(c.status.value_or(I));
        const PropertySnapshot light = aux.toOurs(numbers("FLAT_LIGHT_INTENSITY", {}, O));
        EXPECT_EQ(light.state, O);
    }
}

// A camera without "CCD_GAIN" or "CCD_OFFSET" of its own (most of INDI's CMOS drivers) names its
// sensor controls in one vector, "CCD_CONTROLS": it stands for every one of ours it has no other
// property for, each mirror with its one item, and a write of one sends the whole vector.
TEST(IndiTranslator, SensorControlsStandForGainOffsetAndGammaAtOnce)
{
    const PropertySnapshot controls = numbers("CCD_CONTROLS", {{"Gain", 100, "%.f", 0, 400, 10},
                                                               {"Offset", 10, "%.f", 0, 255, 5},
                                                               {"Gamma", 1.5, "%.2f", 0.5, 3, 0.5},
                                                               {"WB_R", 52, "%.f", 0, 100, 1}});
    const PropertySnapshot gain = numbers("CCD_GAIN", {{"GAIN", 90, "%.f", 0, 100, 10}});
    const PropertySnapshot offset = numbers("CCD_OFFSET", {{"OFFSET", 0, "%.f", 0, 6000, 500}});
    struct Case
    {
        Device device;
        std::vector<std::string> ours; // what CCD_CONTROLS stands for
    } cases[] = {
            {Device{controls}, {"CCD_GAIN", "CCD_OFFSET", "CCD_GAMMA"}},
            {Device{controls, gain}, {"CCD_OFFSET", "CCD_GAMMA"}},
            {Device{controls, gain, offset}, {"CCD_GAMMA"}},
    };
    for (const Case &c : cases) {
        const std::shared_ptr<IndiTranslator> t =
                makeIndiCameraTranslator("Sim", roleBit(Role::Camera), c.device.lookup());
        EXPECT_EQ(t->ourNames("CCD_CONTROLS"), c.ours) << c.device.properties.size();
    }

    const Device device{controls};
    const std::shared_ptr<IndiTranslator> t = makeIndiCameraTranslator("Sim", roleBit(Role::Camera), device.lookup());
    struct Mirrored
    {
        const char *ours, *item, *label;
        double value, step;
    } mirrored[] = {
            {"CCD_GAIN", "GAIN", "Gain label", 100, 1},
            {"CCD_OFFSET", "OFFSET", "Offset label", 10, 1},
            {"CCD_GAMMA", "GAMMA", "Gamma label", 1.5, 0.01},
    };
    for (const Mirrored &m : mirrored) {
        const PropertySnapshot ours = t->toOursAs(controls, m.ours);
        EXPECT_EQ(ours.name, m.ours);
        ASSERT_EQ(itemNames(ours), std::vector<std::string>{m.item}) << m.ours;
        EXPECT_EQ(ours.items[0].label, m.label);
        EXPECT_DOUBLE_EQ(ours.items[0].value, m.value) << m.ours;
        EXPECT_DOUBLE_EQ(ours.items[0].step, m.step) << m.ours;
    }
    const PropertyTranslator::DeviceWrite w = t->toDevice(controls, ourNumbers("CCD_OFFSET", {{"OFFSET", 20}}));
    ASSERT_EQ(w.refusal, "");
    EXPECT_EQ(w.request.property, "CCD_CONTROLS");
    ASSERT_EQ(w.request.items.size(), 4u);
    EXPECT_DOUBLE_EQ(sent(w.request, "Gain"), 100);
    EXPECT_DOUBLE_EQ(sent(w.request, "Offset"), 20);
    EXPECT_DOUBLE_EQ(sent(w.request, "Gamma"), 1.5);
    EXPECT_DOUBLE_EQ(sent(w.request, "WB_R"), 52);
}

// A camera without a cooler switch (INDI's "CCD_COOLER") still shows ours, standing on its
// temperature: "ON" lit while the temperature is BUSY or OK, "ON" written writes the set point,
// "OFF" refused. A camera with the switch, or a guide head, has no stand-in.
TEST(IndiTranslator, CoolerSwitchStandsOnTheTemperatureWhereTheCameraHasNone)
{
    using S = velnor_property_state;
    const S I = VELNOR_STATE_IDLE, O = VELNOR_STATE_OK, B = VELNOR_STATE_BUSY, A = VELNOR_STATE_ALERT;
    const auto temperature = [](double value, S state = VELNOR_STATE_IDLE) {
        return numbers("CCD_TEMPERATURE", {{"CCD_TEMPERATURE_VALUE", value, "%5.2f", -50, 50, 0}}, state);
    };
    const PropertySnapshot cooler = switches("CCD_COOLER", {{"COOLER_ON", false}, {"COOLER_OFF", true}});
    const Device uncooled{temperature(20)};
    const Device switched{temperature(20), cooler};
    const std::shared_ptr<IndiTranslator> t = makeIndiCameraTranslator("Sim", roleBit(Role::Camera), uncooled.lookup());

    EXPECT_EQ(t->ourNames("CCD_TEMPERATURE"), (std::vector<std::string>{"CCD_TEMPERATURE", "CCD_COOLER"}));
    EXPECT_EQ(makeIndiCameraTranslator("Sim", roleBit(Role::Camera), switched.lookup())->ourNames("CCD_TEMPERATURE"),
              std::vector<std::string>{"CCD_TEMPERATURE"});
    EXPECT_TRUE(makeIndiCameraTranslator("Sim", roleBit(Role::GuideHead), uncooled.lookup())
                        ->ourNames("CCD_TEMPERATURE")
                        .empty());

    struct Read
    {
        S temperature, cooler;
        bool on;
    } reads[] = {{I, I, false}, {B, O, true}, {O, O, true}, {A, A, false}, {I, I, false}};
    for (const Read &r : reads) {
        const PropertySnapshot ours = t->toOursAs(temperature(10, r.temperature), "CCD_COOLER");
        EXPECT_EQ(ours.name, "CCD_COOLER");
        EXPECT_EQ(ours.type, VELNOR_TYPE_SWITCH);
        EXPECT_EQ(ours.rule, VELNOR_RULE_ONE_OF_MANY);
        EXPECT_EQ(ours.perm, VELNOR_PERM_RW);
        EXPECT_EQ(ours.state, r.cooler) << "temperature " << r.temperature;
        ASSERT_EQ(itemNames(ours), (std::vector<std::string>{"ON", "OFF"}));
        EXPECT_EQ(ours.items[0].on, r.on) << "temperature " << r.temperature;
        EXPECT_EQ(ours.items[1].on, !r.on) << "temperature " << r.temperature;
    }

    // "ON" before any set point holds the temperature where it is; after one, it is that one,
    // and the temperature's target reads it while the camera is on its way.
    const PropertySnapshot now = temperature(20);
    PropertyTranslator::DeviceWrite w = t->toDevice(now, ourSwitch("CCD_COOLER", "ON"));
    ASSERT_EQ(w.refusal, "");
    EXPECT_EQ(w.request.property, "CCD_TEMPERATURE");
    EXPECT_EQ(w.request.type, VELNOR_TYPE_NUMBER);
    EXPECT_DOUBLE_EQ(sent(w.request, "CCD_TEMPERATURE_VALUE"), 20);
    ASSERT_EQ(t->toDevice(now, ourNumbers("CCD_TEMPERATURE", {{"TEMPERATURE", -10}})).refusal, "");
    w = t->toDevice(now, ourSwitch("CCD_COOLER", "ON"));
    ASSERT_EQ(w.refusal, "");
    EXPECT_DOUBLE_EQ(sent(w.request, "CCD_TEMPERATURE_VALUE"), -10);
    const PropertySnapshot cooling = t->toOursAs(temperature(12, B), "CCD_TEMPERATURE");
    ASSERT_EQ(cooling.items.size(), 1u);
    EXPECT_DOUBLE_EQ(cooling.items[0].target, -10);

    w = t->toDevice(now, ourSwitch("CCD_COOLER", "OFF"));
    EXPECT_EQ(w.refusal, "Sim has no cooler switch; set a warmer temperature");
    EXPECT_TRUE(w.request.items.empty());

    // The driver's own switch, as the tables say.
    w = makeIndiCameraTranslator("Sim", roleBit(Role::Camera), switched.lookup())
                ->toDevice(cooler, ourSwitch("CCD_COOLER", "OFF"));
    ASSERT_EQ(w.refusal, "");
    EXPECT_EQ(w.request.property, "CCD_COOLER");
    ASSERT_EQ(w.request.items.size(), 1u);
    EXPECT_EQ(w.request.items[0].name, "COOLER_OFF");
}

// What an INDI device's mirror says with an update: a driver's message only to explain an ALERT
// (the update's own, else the device's last), without INDI's level tag; its other messages
// reach the log through the bus and are not repeated. A device of ours is passed on as it came.
TEST(IndiTranslator, MirroredMessagesExplainOnlyAnAlert)
{
    const Device device{numbers("FILTER_SLOT", {{"FILTER_SLOT_VALUE", 1}})};
    const IndiTranslator wheel = device.translator({Role::Wheel});
    const IndiAuxDevice weather("Weather Simulator");
    const NativeAuxDevice native("Power Box");
    struct Case
    {
        velnor_property_state state;
        const char *message, *lastMessage;
        const char *indi, *ours;
    } cases[] = {
            {VELNOR_STATE_ALERT, "[ERROR] Filter wheel jammed", "[ERROR] Filter wheel jammed", "Filter wheel jammed",
             "[ERROR] Filter wheel jammed"},
            // The reason came in a message of its own before the ALERT.
            {VELNOR_STATE_ALERT, "", "[ERROR] Port /dev/ttyUSB0 busy", "Port /dev/ttyUSB0 busy", ""},
            {VELNOR_STATE_ALERT, "2026-12-16T06:21:38: [WARNING] Slot out of range", "", "Slot out of range",
             "2026-12-16T06:21:38: [WARNING] Slot out of range"},
            {VELNOR_STATE_ALERT, "", "", "", ""},
            {VELNOR_STATE_BUSY, "[INFO] Moving to slot 2", "[INFO] Moving to slot 2", "", "[INFO] Moving to slot 2"},
            {VELNOR_STATE_OK, "", "[ERROR] an earlier fault", "", ""},
    };
    for (const Case &c : cases) {
        PropertySnapshot ours;
        ours.state = c.state;
        EXPECT_EQ(wheel.messageOf(ours, c.message, c.lastMessage), c.indi) << c.message << " / " << c.lastMessage;
        EXPECT_EQ(weather.messageOf(ours, c.message, c.lastMessage), c.indi) << c.message << " / " << c.lastMessage;
        EXPECT_EQ(native.messageOf(ours, c.message, c.lastMessage), c.ours) << c.message << " / " << c.lastMessage;
    }
}

TEST(IndiTranslator, DriverMessagesLoseTheLevelPrefix)
{
    const std::pair<const char *, const char *> cases[] = {
            {"[ERROR] Failed to connect to port /dev/ttyUSB0", "Failed to connect to port /dev/ttyUSB0"},
            {"[WARNING] Mount is parked", "Mount is parked"},
            {"Guide pulse done", "Guide pulse done"},
            {"[x] lower case stays", "[x] lower case stays"},
            {"", ""},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(driverReason(in), out);
}

} // namespace

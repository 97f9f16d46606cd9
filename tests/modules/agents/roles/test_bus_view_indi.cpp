// INDI drivers in the agents' device lists: how a device's naming and roles are recognised (pure
// tables), Debian's ten INDI simulators listed for exactly their roles both as executables on our
// bus and behind Debian's indiserver, INDI hardware drivers without their hardware listed by
// "DRIVER_INTERFACE" and refusing a connect with the driver's reason, guide heads in the lists
// that ask for them, and a device name both we and INDI use; the order of the agent's writes to a
// driver executable against those to a device of this process.
#include "modules/agents/common/AgentDevice.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/roles/DeviceRole.h"
#include "tests/modules/agents/roles/IndiSimulators.h"

#include "contract/AgentNames.h"
#include "libvelnor/tools/ProcessSupport.h"
#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace contract = velnor::contract;

using namespace velnor::agents;
using namespace std::chrono_literals;
using simtest::BusClient;
using simtest::Snapshot;

namespace bus_view_indi_test {

using inditest::Executables;

// The agent's device name on the bus. The helpers below look its lists up under this name, so it
// must be the same string the device and the BusView are made with.
const std::string agentName = "Test Agent";
// The expected end of the ALERT message when a driver refuses to connect. The driver's own reason
// stands before it.
const std::string refusalEnd = "; check its port in the control panel";

// An agent with a BusView and device lists, started as an agent starts.
class Agent
{
public:
    // Attaches the agent's device and starts its BusView in one step on the strand, the device
    // first. A failure is recorded by EXPECT and construction goes on, since a fatal gtest
    // assertion cannot be used in a constructor.
    Agent()
        : strand("indi lists test")
        , device(strand, agentName, "1.0")
        , bus(strand, agentName)
    {
        strand.sync([this] {
            EXPECT_EQ(device.attach(), VELNOR_OK);
            EXPECT_EQ(bus.start(), VELNOR_OK);
        });
    }
    ~Agent()
    {
        // The roles were made on the strand and hold references to the bus and the device, so they
        // go first, while the strand still runs. The strand then stops before the view and the
        // device are taken down.
        strand.sync([this] { roles.clear(); });
        strand.stop();
        bus.stop();
        device.detach();
    }

    // Makes the role on the strand and returns a reference to it. The vector holds pointers, so
    // adding further roles moves those and not the roles: the reference stays good until the
    // agent's destructor clears them.
    DeviceRole &addRole(RoleSpec spec)
    {
        DeviceRole *role = nullptr;
        strand.sync([&] {
            roles.push_back(std::make_unique<DeviceRole>(strand, bus, device, spec));
            role = roles.back().get();
        });
        return *role;
    }
    // Gives KindNone both for a device the view does not know and for one without a role. Waiting
    // for a nonzero value therefore also waits for the device to arrive.
    unsigned kindsOf(const std::string &name)
    {
        unsigned kinds = KindNone;
        strand.sync([&] {
            // The pointer belongs to the view, so it is used inside the strand call and just the
            // mask is copied out.
            const DeviceSnapshot *d = bus.device(name);
            kinds = d ? d->kinds : KindNone;
        });
        return kinds;
    }
    // Dialect::Unknown stands for an absent device as well as for one whose dialect is not
    // recognised.
    Dialect dialectOf(const std::string &name)
    {
        Dialect dialect = Dialect::Unknown;
        strand.sync([&] {
            if (const DeviceSnapshot *d = bus.device(name))
                dialect = d->dialect();
        });
        return dialect;
    }
    std::vector<std::string> listed(DeviceKind kind)
    {
        std::vector<std::string> out;
        strand.sync([&] { out = bus.devices(kind); });
        return out;
    }

    // The strand is declared first because the other members are built with a reference to it.
    // Members are destroyed in reverse order, so it also outlives them.
    Strand strand;
    AgentDevice device;
    BusView bus;
    std::vector<std::unique_ptr<DeviceRole>> roles;
};

// Takes a null snapshot as "no such item", so the result of client.current() can be passed in
// without a check.
bool hasItem(const Snapshot *s, const std::string &item)
{
    return s && s->switches.count(item);
}

bool itemOn(const Snapshot *s, const std::string &item)
{
    // The presence check comes first because at() throws for an item the list does not have.
    return hasItem(s, item) && s->switches.at(item);
}

// The updates of one of the agent's lists from event `from` on.
std::vector<Snapshot> listUpdates(const BusClient &client, const std::string &list, size_t from)
{
    std::vector<Snapshot> out;
    // The history also holds events of other kinds, such as definitions. Keeping updates alone
    // lets a test count exactly the answers to one request.
    for (const Snapshot &s : client.history(agentName, list, from))
        if (s.kind == Snapshot::Update)
            out.push_back(s);
    return out;
}

// Chooses `item` in one of the agent's lists and waits for the list to settle in OK.
std::vector<Snapshot> choose(BusClient &client, const std::string &list, const std::string &item)
{
    // Taken before the request, so that an OK from an earlier choice is not mistaken for the
    // answer and a fast answer is not missed.
    const size_t from = client.eventCount();
    client.switchOn(agentName, list, item);
    // EXPECT and not ASSERT, because the function returns a value. After a timeout the caller
    // still gets the updates seen so far, perhaps none, and has to check the size before indexing.
    EXPECT_TRUE(client.waitFor(
            [&](const BusClient &c) {
                // Passes over BUSY and ALERT until an OK comes. A refused connect also ends in OK,
                // with "NONE" on, so reaching OK does not mean the item was chosen: callers look
                // at the switches.
                for (const Snapshot &s : listUpdates(c, list, from))
                    if (s.state == VELNOR_STATE_OK)
                        return true;
                return false;
            },
            60s))
            << "choosing " << item << " in " << list;
    return listUpdates(client, list, from);
}

// Asks for both the OK state and "CONNECT" on. A driver that is still busy, or one that answers
// IDLE with "DISCONNECT" on, does not count as connected.
bool indiConnected(const BusClient &client, const std::string &device)
{
    const Snapshot *c = client.current(device, "CONNECTION");
    return c && c->state == VELNOR_STATE_OK && itemOn(c, "CONNECT");
}

// Builds a device's snapshot from short strings, with no bus involved.
// "DRIVER_INFO.DRIVER_INTERFACE=22" becomes property "DRIVER_INFO" with the item
// "DRIVER_INTERFACE" whose text is "22"; a bare "DOME_PARK" becomes a property without items.
DeviceSnapshot snapshotOf(const std::string &name, const std::vector<std::string> &properties)
{
    DeviceSnapshot d;
    d.name = name;
    // "PROPERTY" or "PROPERTY.ITEM" or "PROPERTY.ITEM=text"; switches named "...=On" are on.
    for (const std::string &entry : properties) {
        const size_t dot = entry.find('.');
        // Creates the property at its first mention and finds it again later, so several entries
        // of one property add their items to the same snapshot. Without a dot, substr() up to npos
        // takes the whole entry.
        PropertySnapshot &p = d.properties[entry.substr(0, dot)];
        p.name = entry.substr(0, dot);
        p.state = VELNOR_STATE_OK;
        if (dot == std::string::npos)
            continue;
        const std::string rest = entry.substr(dot + 1);
        // Splits at the first '=', so a further one would stay in the text. Without any, the whole
        // rest is the item's name.
        const size_t eq = rest.find('=');
        ItemSnapshot item;
        item.name = rest.substr(0, eq);
        if (eq != std::string::npos) {
            item.text = rest.substr(eq + 1);
            // Text and switch items share this notation: "On" sets the switch and is kept as text
            // too, while "Off" or "22" leaves the switch off.
            item.on = item.text == "On";
        }
        p.items.push_back(item);
    }
    return d;
}

// Debian's ten INDI simulators: their kinds before and once connected.
struct Simulator
{
    const char *executable;
    const char *device;
    // A mask of DeviceKind bits, compared for equality, so a kind too many fails a case just as a
    // missing one does.
    unsigned kinds;
    unsigned connectedKinds;
};
// Only the CCD simulator's two masks differ: its guide head counts as a kind once the camera is
// connected. The other rows check that connecting changes nothing.
const Simulator simulators[] = {
        {"indi_simulator_ccd", "CCD Simulator", KindCamera | KindGuider | KindWheel,
         KindCamera | KindGuider | KindWheel | KindGuideHead},
        {"indi_simulator_guide", "Guide Simulator", KindCamera | KindGuider, KindCamera | KindGuider},
        {"indi_simulator_telescope", "Telescope Simulator", KindMount | KindGuider, KindMount | KindGuider},
        {"indi_simulator_focus", "Focuser Simulator", KindFocuser, KindFocuser},
        {"indi_simulator_wheel", "Filter Simulator", KindWheel, KindWheel},
        {"indi_simulator_dome", "Dome Simulator", KindDome, KindDome},
        {"indi_simulator_rotator", "Rotator Simulator", KindRotator, KindRotator},
        {"indi_simulator_gps", "GPS Simulator", KindGps, KindGps},
        {"indi_simulator_lightpanel", "Light Panel Simulator", KindAuxiliary, KindAuxiliary},
        {"indi_simulator_weather", "Weather Simulator", KindAuxiliary, KindAuxiliary},
};

// The ten simulators as `suffix` shows them ("" on our bus, " @ 127.0.0.1:port" behind a
// server): each has exactly its kinds before and once connected; the CCD simulator, chosen in a
// list of cameras that shows guide heads, brings its guide head there and in no other list, and
// the guide head can be chosen.
void recognise(BusClient &client, const std::string &suffix)
{
    Agent agent;
    // The plain camera list is the counterpart of the next one: it has the same kind but does not
    // ask for guide heads, and must not show any.
    agent.addRole({"CAMERA_LIST", "Camera", "Main", "No camera", KindCamera});
    std::vector<std::string> selections; // outlives the agent, which writes it on its strand
    DeviceRole &guideCameras =
            agent.addRole({"GUIDE_CAMERA_LIST", "Guide camera", "Main", "No camera", KindCamera, {.guideHeads = true}});
    // The role lives on the strand and calls back there, so the callback is set there too.
    agent.strand.sync([&] {
        guideCameras.onSelected = [&](const std::string &item) {
            selections.push_back(item);
        };
    });
    for (const Simulator &s : simulators) {
        const std::string name = s.device + suffix;
        // Polls until the mask matches, which covers both the device's arrival and the later
        // properties that complete its kinds. EXPECT lets the remaining simulators be checked when
        // one fails.
        EXPECT_TRUE(bustest::waitUntil([&] { return agent.kindsOf(name) == s.kinds; }, 30s))
                << name << " kinds " << agent.kindsOf(name);
        EXPECT_EQ(agent.dialectOf(name), Dialect::Indi) << name;
    }

    // The CCD simulator through the list; the others by a plain client.
    const std::string ccd = "CCD Simulator" + suffix;
    const std::string guideHead = ccd + " (guide head)";
    const std::vector<Snapshot> chosen = choose(client, "GUIDE_CAMERA_LIST", ccd);
    // back() on an empty vector is undefined, and choose() can return one after a timeout.
    ASSERT_FALSE(chosen.empty());
    EXPECT_TRUE(itemOn(&chosen.back(), ccd));
    // The CCD simulator is left out because choosing it in the list has already made the agent
    // connect it. The loop after this one waits for it along with the rest.
    for (const Simulator &s : simulators)
        if (s.device + suffix != ccd)
            client.switchOn(s.device + suffix, "CONNECTION", "CONNECT");
    for (const Simulator &s : simulators) {
        const std::string name = s.device + suffix;
        EXPECT_TRUE(client.waitFor([&](const BusClient &c) { return indiConnected(c, name); }, 60s)) << name;
        // Checked again after connecting, since drivers define more properties then and these must
        // not add roles, apart from the CCD simulator's guide head.
        EXPECT_TRUE(bustest::waitUntil([&] { return agent.kindsOf(name) == s.connectedKinds; }, 30s))
                << name << " kinds once connected " << agent.kindsOf(name);
    }

    // The item appears only after the connected camera has shown its second chip and the list has
    // been defined anew, so it is waited for. The checks that follow rely on the list being there.
    ASSERT_TRUE(client.waitFor(
            [&](const BusClient &c) { return hasItem(c.current(agentName, "GUIDE_CAMERA_LIST"), guideHead); }));
    EXPECT_FALSE(hasItem(client.current(agentName, "CAMERA_LIST"), guideHead));
    EXPECT_EQ(client.current(agentName, "GUIDE_CAMERA_LIST")->labels.at(guideHead), guideHead);
    // The guide head is an additional item: both cameras must still be offered in both lists.
    for (const char *list : {"CAMERA_LIST", "GUIDE_CAMERA_LIST"})
        for (const std::string &camera : {ccd, "Guide Simulator" + suffix})
            EXPECT_TRUE(hasItem(client.current(agentName, list), camera)) << list << " " << camera;

    const std::vector<Snapshot> head = choose(client, "GUIDE_CAMERA_LIST", guideHead);
    ASSERT_FALSE(head.empty());
    EXPECT_TRUE(itemOn(&head.back(), guideHead));
    // Read on the strand, where the role changes its selection and appends to the vector.
    agent.strand.sync([&] {
        EXPECT_EQ(guideCameras.selected(), guideHead);
        // The whole sequence is compared. Going from the camera to its own guide head is reported
        // as a change of selection, with a deselection in between, although both belong to one
        // device.
        EXPECT_EQ(selections, (std::vector<std::string>{ccd, "", guideHead}));
    });
}

// A driver of ours in a script: an INDI focuser whose connect is answered IDLE with "DISCONNECT"
// on, after a message with a time stamp and a level tag.
std::string writeIdleRefuser(const std::string &folder)
{
    // The script sends its definitions at once, without waiting for a request; interface 8 makes
    // it a focuser. It then reads its input up to each '>' and answers any chunk that names
    // "CONNECT", whatever value follows. "DISCONNECT" does not match, because the pattern includes
    // the opening quote. When its input closes, read fails and the script ends.
    const std::string path = folder + "/idle_refuser";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is started.
    std::ofstream(path)
            << "#!/bin/bash\n"
               "printf '%s' \"<defTextVector device='Portless' name='DRIVER_INFO' perm='ro' state='Idle'>"
               "<defText name='DRIVER_INTERFACE'>8</defText></defTextVector>"
               "<defSwitchVector device='Portless' name='CONNECTION' perm='rw' rule='OneOfMany' state='Idle'>"
               "<defSwitch name='CONNECT'>Off</defSwitch><defSwitch name='DISCONNECT'>On</defSwitch>"
               "</defSwitchVector>\"\n"
               "while IFS= read -r -d '>' chunk; do\n"
               "  case \"$chunk\" in\n"
               "    *\"name=\\\"CONNECT\\\"\"*|*\"name='CONNECT'\"*)\n"
               "      printf '%s' \"<message device='Portless' message='2024-05-01T21:03:11: [ERROR] No answer on "
               "/dev/ttyACM7'/><setSwitchVector device='Portless' name='CONNECTION' state='Idle'>"
               "<oneSwitch name='CONNECT'>Off</oneSwitch><oneSwitch name='DISCONNECT'>On</oneSwitch>"
               "</setSwitchVector>\";;\n"
               "  esac\n"
               "done\n";
    // The script is started by its path like any driver, which needs the execute bit.
    chmod(path.c_str(), 0755);
    return path;
}

} // namespace bus_view_indi_test
using namespace bus_view_indi_test;

// Feeds hand-made snapshots to the three questions the lists depend on: the dialect, the kinds and
// whether the device is connected. "DRIVER_INFO" marks an INDI device and "INFO" one of ours; with
// neither, the kinds stay empty whatever other properties there are.
TEST(IndiClassify, DialectRolesAndConnection)
{
    struct Case
    {
        const char *what;
        std::string name;
        std::vector<std::string> properties;
        Dialect dialect;
        unsigned kinds;
        // Rows without a "CONNECTION" property expect true for an INDI device: it has nothing to
        // connect.
        bool connected;
    };
    const std::string indiOff = "CONNECTION.CONNECT=Off";
    const std::string indiOn = "CONNECTION.CONNECT=On";
    // The interface is a sum of bits: 22 is 2 + 4 + 16 for camera, guide port and wheel, 13 is 1 +
    // 4 + 8, and 4192 is 4096 + 64 + 32. When it is zero, missing or not a number, properties
    // decide instead. A set bit without a role, as in 32768 alone, gives no kind, and the name
    // "Imager Agent" gives none despite the camera bit. "GUIDER_EXPOSURE" adds a guide head only
    // while the device is connected.
    const Case cases[] = {
            {"camera, guide port and wheel bits",
             "Cam",
             {"DRIVER_INFO.DRIVER_INTERFACE=22", indiOff},
             Dialect::Indi,
             KindCamera | KindGuider | KindWheel,
             false},
            {"a second chip, not connected",
             "Cam",
             {"DRIVER_INFO.DRIVER_INTERFACE=2", "GUIDER_EXPOSURE", indiOff},
             Dialect::Indi,
             KindCamera,
             false},
            {"a second chip, connected",
             "Cam",
             {"DRIVER_INFO.DRIVER_INTERFACE=2", "GUIDER_EXPOSURE", indiOn},
             Dialect::Indi,
             KindCamera | KindGuideHead,
             true},
            {"mount and guide port",
             "Scope",
             {"DRIVER_INFO.DRIVER_INTERFACE=5"},
             Dialect::Indi,
             KindMount | KindGuider,
             true},
            {"mount, guide port and focuser",
             "LX",
             {"DRIVER_INFO.DRIVER_INTERFACE=13"},
             Dialect::Indi,
             KindMount | KindGuider | KindFocuser,
             true},
            {"dome, GPS, rotator",
             "Site",
             {"DRIVER_INFO.DRIVER_INTERFACE=4192"},
             Dialect::Indi,
             KindDome | KindGps | KindRotator,
             true},
            {"light box with AUX", "Panel", {"DRIVER_INFO.DRIVER_INTERFACE=33792"}, Dialect::Indi, KindAuxiliary, true},
            {"weather", "Sky", {"DRIVER_INFO.DRIVER_INTERFACE=128"}, Dialect::Indi, KindAuxiliary, true},
            {"AUX alone: nothing to map", "Box", {"DRIVER_INFO.DRIVER_INTERFACE=32768"}, Dialect::Indi, KindNone, true},
            {"no bits: by the exposure item",
             "Cam",
             {"DRIVER_INFO.DRIVER_INTERFACE=0", "CCD_EXPOSURE.CCD_EXPOSURE_VALUE"},
             Dialect::Indi,
             KindCamera,
             true},
            {"no bits: our exposure item is not INDI's",
             "Cam",
             {"DRIVER_INFO.DRIVER_NAME=x", "CCD_EXPOSURE.EXPOSURE"},
             Dialect::Indi,
             KindNone,
             true},
            {"no bits: focuser and slot properties",
             "Foc",
             {"DRIVER_INFO", "REL_FOCUS_POSITION", "FILTER_SLOT"},
             Dialect::Indi,
             KindFocuser | KindWheel,
             true},
            {"malformed bits: by properties",
             "Dome",
             {"DRIVER_INFO.DRIVER_INTERFACE=dome", "DOME_PARK"},
             Dialect::Indi,
             KindDome,
             true},
            {"an INDI agent", "Imager Agent", {"DRIVER_INFO.DRIVER_INTERFACE=2"}, Dialect::Indi, KindNone, true},
            {"ours: CONNECT is not our item",
             "Cam",
             {"INFO.DEVICE_INTERFACE=2", indiOn},
             Dialect::Ours,
             KindCamera,
             false},
            {"ours, connected",
             "Cam",
             {"INFO.DEVICE_INTERFACE=2", "CONNECTION.CONNECTED=On"},
             Dialect::Ours,
             KindCamera,
             true},
            {"neither", "Thing", {"CCD_EXPOSURE.CCD_EXPOSURE_VALUE", indiOn}, Dialect::Unknown, KindNone, false},
    };
    for (const Case &c : cases) {
        // Names the row in a failure's output, since the checks below are the same lines for every
        // row.
        SCOPED_TRACE(c.what);
        const DeviceSnapshot d = snapshotOf(c.name, c.properties);
        EXPECT_EQ(d.dialect(), c.dialect);
        EXPECT_EQ(classify(d), c.kinds);
        EXPECT_EQ(d.connected(), c.connected);
    }
}

TEST(IndiClassify, GuideHeadItemsAndDriverReasons)
{
    // A list's item is either a device or a device with the guide head ending. The last row is the
    // ending alone: no device name would be left, so it is taken as an ordinary name.
    const struct
    {
        std::string item;
        std::string device;
        bool guideHead;
    } items[] = {
            {"CCD Simulator (guide head)", "CCD Simulator", true},
            {"CCD Simulator @ 127.0.0.1:7624 (guide head)", "CCD Simulator @ 127.0.0.1:7624", true},
            {"CCD Simulator", "CCD Simulator", false},
            {" (guide head)", " (guide head)", false},
    };
    for (const auto &c : items) {
        const RoleItem split = splitGuideHead(c.item);
        EXPECT_EQ(split.device, c.device) << c.item;
        EXPECT_EQ(split.guideHead, c.guideHead) << c.item;
        // Joining the parts must give back the item exactly, because the split name is used to
        // reach the device and the joined one to name it in the list.
        EXPECT_EQ(roleItemName(split), c.item);
    }

    // A leading time stamp, with or without fraction or colon, and then a level tag are cut off,
    // and spaces around the rest go too. "2024" alone is no time stamp, so the tag after it is not
    // at the start and the text stays whole. A message that is just a tag leaves an empty reason.
    const struct
    {
        const char *message;
        const char *reason;
    } reasons[] = {
            {"[ERROR] Failed to connect to port (/dev/ttyUSB0).", "Failed to connect to port (/dev/ttyUSB0)."},
            {"2024-05-01T21:03:11: [ERROR] No answer ", "No answer"},
            {"2024-05-01T21:03:11.250 [WARNING] Slow port", "Slow port"},
            {"Port busy", "Port busy"},
            {"[ERROR]", ""},
            {"2024 [ERROR] not a time stamp", "2024 [ERROR] not a time stamp"},
    };
    for (const auto &c : reasons)
        EXPECT_EQ(driverReason(c.message), c.reason) << c.message;
}

TEST(IndiRecognition, SimulatorsAsExecutablesOnOurBus)
{
    BusClient client; // starts the bus
    // Bare names, which Executables looks up in the system's folders. One that is not installed
    // leaves `started` false and fails the test instead of skipping it.
    std::vector<std::string> paths;
    for (const Simulator &s : simulators)
        paths.push_back(s.executable);
    Executables drivers(paths);
    ASSERT_TRUE(drivers.started);
    // Drivers run directly by our bus keep their plain device names, hence no suffix.
    recognise(client, "");
}

TEST(IndiRecognition, SimulatorsBehindIndiserver)
{
    BusClient client;
    std::vector<std::string> paths;
    // Full paths here, because these go to indiserver and not through the lookup in Executables.
    for (const Simulator &s : simulators)
        paths.push_back(std::string("/usr/bin/") + s.executable);
    velnortools::IndiServerProcess indi(paths);
    ASSERT_TRUE(indi.ready());
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", indi.port(), &entry), VELNOR_OK);
    // The suffix has to match the bus's naming of remote devices character for character, since it
    // becomes part of every name looked up.
    recognise(client, " @ 127.0.0.1:" + std::to_string(indi.port()));
    // The agent inside recognise() is gone by now. The bus leaves the server while it still runs;
    // the process ends afterwards with its scope.
    EXPECT_EQ(velnor_disconnect_server(entry), VELNOR_OK);
}

TEST(IndiRecognition, HardwareDriversAreListedAndRefuseToConnectWithTheirReason)
{
    BusClient client;
    const std::string idleRefuser = writeIdleRefuser(bustest::scratchFolder("indi-refusers"));
    struct Case
    {
        std::string executable;
        std::string device;
        unsigned kinds;
        const char *list; // where it is chosen; nullptr: it connects without hardware
        // The beginning of the driver's reason after its time stamp and tag are removed. Drivers
        // may add details behind it, so it is compared as a prefix.
        const char *reason;
    };
    // The drivers start and define themselves without hardware, so kinds can be checked for each
    // of them, and the refusal for those with a list.
    const Case cases[] = {
            {"indi_moonlite_focus", "MoonLite", KindFocuser, contract::kFocuserList, "Failed to connect to port"},
            {"indi_lx200generic", "Standard LX200", KindMount | KindGuider | KindFocuser, contract::kMountList,
             "Failed to connect to port"},
            {"indi_qhycfw2_wheel", "QHYCFW2", KindWheel, contract::kWheelList, "Failed to connect to port"},
            {"indi_v4l2_ccd", "V4L2 CCD", KindCamera, contract::kCcdList, "Error: unable to open device"},
            {"indi_rolloff_dome", "RollOff Simulator", KindDome, nullptr, nullptr},
            {"indi_flipflat", "Flip Flat", KindAuxiliary, "FILTER_AUX_1_LIST", "Failed to connect to port"},
            {"indi_nframe_rotator", "nFrameRotator", KindRotator, contract::kRotatorList, "Failed to connect to port"},
            // Refused IDLE with "DISCONNECT" on; the message carries a time stamp.
            {idleRefuser, "Portless", KindFocuser, contract::kFocuserList, "No answer on /dev/ttyACM7"},
    };
    std::vector<std::string> paths;
    for (const Case &c : cases)
        paths.push_back(c.executable);
    Executables drivers(paths);
    ASSERT_TRUE(drivers.started);
    Agent agent;
    const struct
    {
        const char *list;
        DeviceKind kind;
    } lists[] = {{contract::kFocuserList, KindFocuser}, {contract::kMountList, KindMount},
                 {contract::kWheelList, KindWheel},     {contract::kCcdList, KindCamera},
                 {"FILTER_AUX_1_LIST", KindAuxiliary},  {contract::kRotatorList, KindRotator}};
    // One list for each kind. A driver with several roles shows up in several of them: "Standard
    // LX200" is offered as a mount and as a focuser, and is chosen here as a mount.
    for (const auto &l : lists)
        agent.addRole({l.list, l.list, "Main", "None", l.kind});

    for (const Case &c : cases)
        EXPECT_TRUE(bustest::waitUntil([&] { return agent.kindsOf(c.device) == c.kinds; }, 30s))
                << c.device << " kinds " << agent.kindsOf(c.device);
    for (const Case &c : cases) {
        if (!c.list)
            continue;
        SCOPED_TRACE(c.device);
        // The kinds being known to the view does not mean that the list's new definition has
        // reached this client, so the item is waited for separately.
        ASSERT_TRUE(
                client.waitFor([&](const BusClient &b) { return hasItem(b.current(agentName, c.list), c.device); }));
        const std::vector<Snapshot> updates = choose(client, c.list, c.device);
        // BUSY with the device on, one ALERT with the driver's reason, then "NONE" on with OK.
        ASSERT_EQ(updates.size(), 3u);
        // The size was asserted first, so these indexes are valid. The order matters: the user
        // sees the attempt, then the reason, and the list ends usable with nothing chosen.
        EXPECT_EQ(updates[0].state, VELNOR_STATE_BUSY);
        EXPECT_TRUE(itemOn(&updates[0], c.device));
        EXPECT_EQ(updates[1].state, VELNOR_STATE_ALERT);
        // For the script's device this gives "Failed to connect Portless: No answer on
        // /dev/ttyACM7", although the driver sent a time stamp and "[ERROR]" in front.
        const std::string start = "Failed to connect " + c.device + ": " + c.reason;
        EXPECT_EQ(updates[1].message.substr(0, start.size()), start) << updates[1].message;
        EXPECT_TRUE(updates[1].message.ends_with(refusalEnd)) << updates[1].message;
        // A bracket left anywhere would mean the level tag got through to the user.
        EXPECT_EQ(updates[1].message.find('['), std::string::npos) << updates[1].message;
        EXPECT_TRUE(itemOn(&updates[2], "NONE"));
        EXPECT_FALSE(itemOn(&updates[2], c.device));
        EXPECT_FALSE(indiConnected(client, c.device));
    }
}

TEST(IndiRecognition, ANameOfOursAndOfAnIndiDriverListsOnlyTheFirst)
{
    bustest::startLibrary(); // its log
    BusClient client;
    simtest::LoadedModule ours("velnor_ccd_simulator");
    ASSERT_EQ(ours.result(), VELNOR_OK);
    // The name goes to whoever defines it first, so our device must be on the bus before the INDI
    // driver starts.
    ASSERT_TRUE(client.waitFor([](const BusClient &b) { return b.has("Focuser Simulator", "INFO"); }));
    Executables indi({"indi_simulator_focus"});
    ASSERT_TRUE(indi.started);
    // Waits for proof that the driver tried and was turned away. Without it the checks below could
    // pass just because the driver had not yet spoken.
    ASSERT_TRUE(bustest::waitUntil([] { return bustest::logContains("Refused device \"Focuser Simulator\""); }));
    Agent agent;
    ASSERT_TRUE(bustest::waitUntil([&] { return agent.kindsOf("Focuser Simulator") == KindFocuser; }));
    EXPECT_EQ(agent.dialectOf("Focuser Simulator"), Dialect::Ours);
    EXPECT_EQ(agent.listed(KindFocuser), std::vector<std::string>{"Focuser Simulator"});
    // The refused driver must not have added its own properties to our device of the same name.
    EXPECT_FALSE(client.has("Focuser Simulator", "DRIVER_INFO"));
}

// A remembered guide head: its camera is listed but not connected, so the list connects the
// camera and chooses the guide head once the chip appears.
TEST(IndiRecognition, ARememberedGuideHeadConnectsItsCamera)
{
    BusClient client;
    Executables drivers({"indi_simulator_ccd"});
    ASSERT_TRUE(drivers.started);
    const std::string ccd = "CCD Simulator";
    const std::string guideHead = ccd + " (guide head)";
    Agent agent;
    std::vector<std::string> selections; // outlives the agent, which writes it on its strand
    DeviceRole &role =
            agent.addRole({"GUIDE_CAMERA_LIST", "Guide camera", "Main", "No camera", KindCamera, {.guideHeads = true}});
    // The callback is set before remember() and in the same strand call, so the selection that
    // follows cannot be missed.
    agent.strand.sync([&] {
        role.onSelected = [&](const std::string &item) {
            selections.push_back(item);
        };
        role.remember(guideHead);
    });
    // One wait covers the whole chain: the camera is listed and connected, its second chip
    // appears, the list gains the guide head and turns it on.
    ASSERT_TRUE(client.waitFor(
            [&](const BusClient &c) {
                const Snapshot *list = c.current(agentName, "GUIDE_CAMERA_LIST");
                return list && list->state == VELNOR_STATE_OK && itemOn(list, guideHead);
            },
            60s));
    EXPECT_TRUE(indiConnected(client, ccd));
    agent.strand.sync([&] {
        EXPECT_EQ(role.selected(), guideHead);
        // Exactly one callback: the camera is connected for its guide head's sake without being
        // reported as a selection itself.
        EXPECT_EQ(selections, std::vector<std::string>{guideHead});
    });
}

// The agent's writes to a driver executable leave from the strand when nothing waits in the FIFO (the bus queues
// them for the driver without waiting), and through the FIFO otherwise: one asked after a write still in the FIFO
// never overtakes it. The write in the FIFO here goes to a device of this process whose change holds the FIFO's
// thread until the driver has shown the port written after it, or until a bound that only marks the order kept.
TEST(IndiWrites, AWriteToADriverNeverOvertakesOneStillInTheFifo)
{
    BusClient client;
    Executables drivers({"indi_simulator_telescope"});
    ASSERT_TRUE(drivers.started);
    const std::string scope = "Telescope Simulator";
    // Makes a condition for waitFor(). The port is captured by value because the argument is a
    // temporary that is gone by the time the condition runs.
    const auto portIs = [&scope](const std::string &port) {
        return [&scope, port](const BusClient &c) {
            const Snapshot *s = c.current(scope, "DEVICE_PORT");
            return s && s->texts.count("PORT") && s->texts.at("PORT") == port;
        };
    };
    bustest::TestDevice local("Held Device");
    // Atomic because the device's change callback writes them on another thread than the test's.
    std::atomic<bool> overtaken{false}, released{false};
    std::atomic<std::thread::id> heldOn{};
    // Holds the thread that delivers the change. If the driver shows "/dev/after" meanwhile, the
    // later write has overtaken this one. When the order is kept, the wait runs its full 3 seconds
    // and gives false, so that is the normal course.
    local.onChange = [&](velnor_property *) {
        heldOn = std::this_thread::get_id();
        overtaken = client.waitFor(portIs("/dev/after"), 3s);
        // Set last, so whoever sees it true also sees the final value of `overtaken`.
        released = true;
    };
    ASSERT_EQ(local.attach(), VELNOR_OK);
    Agent agent;
    // Both targets must be known to the agent's view before it writes to them.
    ASSERT_TRUE(inditest::waitOnStrand(
            agent.strand, [&] { return agent.bus.device(scope) && agent.bus.device(scope)->property("DEVICE_PORT"); },
            60s));
    ASSERT_TRUE(inditest::waitOnStrand(
            agent.strand, [&] { return agent.bus.device("Held Device") != nullptr; }, 60s));

    // Alone, a write to the driver goes out at once and arrives.
    agent.strand.sync([&] { agent.bus.writeTexts(scope, "DEVICE_PORT", {{"PORT", "/dev/before"}}); });
    // Waiting for the arrival also makes sure this write is finished before the ordered pair below
    // starts.
    ASSERT_TRUE(client.waitFor(portIs("/dev/before"), 60s));
    std::thread::id strandThread;
    // Both writes are asked in one strand call, the held one first, so the second is asked right
    // behind it with no other strand work in between.
    agent.strand.sync([&] {
        strandThread = std::this_thread::get_id();
        agent.bus.writeNumbers("Held Device", "NUMBERS", {{"A", 5}});
        agent.bus.writeTexts(scope, "DEVICE_PORT", {{"PORT", "/dev/after"}});
    });
    ASSERT_TRUE(client.waitFor(portIs("/dev/after"), 60s));
    // Were the order broken, the port would show while the callback is still running, so the
    // result is read only after the callback has stored it.
    ASSERT_TRUE(bustest::waitUntil([&] { return released.load(); }));
    EXPECT_FALSE(overtaken);
    EXPECT_EQ(local.changes(), 1);
    // A device of this process is never written from the strand.
    EXPECT_NE(heldOn.load(), strandThread);
    // Detached by hand while the flags its callback writes still exist: they are declared after
    // the device and would be destroyed before it.
    local.detach();
}

/*
 * Brings driver modules up on an in-process bus for one test at a time and lets a test write a
 * property and wait for the event that answers it. The write helpers share one pattern: note the
 * client's event count, send, then search from that count on, so an answer to an earlier write
 * cannot be taken for the new one. SetUp creates the client they all go through, and load()
 * records the modules that TearDown removes again.
 */
#include "tests/modules/agents/mount/MountAgentFixture.h"
#include "contract/AgentNames.h"

#include <velnorcat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace contract = velnor::contract;

namespace mounttest {

// The cache base is exported before the library starts, so that start already finds this test's
// own folder in the environment.
void MountAgentFixture::SetUp()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    base = bustest::scratchFolder(std::string("mount_agent_") + info->name());
    setenv("VELNOR_CACHE_BASE", base.c_str(), 1);
    bustest::startLibrary();
    bus = std::make_unique<BusClient>();
}

void MountAgentFixture::TearDown()
{
    // The agent first: it switches off what it started on the devices before they go.
    std::stable_partition(modules.begin(), modules.end(),
                          [](const auto &m) { return m.first == "velnor_agent_mount"; });
    // The partition is stable, so the others keep their load order: simulator, agent, dome is
    // removed as agent, simulator, dome.
    for (auto &[name, entry] : modules)
        velnor_remove_driver(entry);
    modules.clear();
    bus.reset();
    unsetenv("VELNOR_CACHE_BASE");
}

// A failed assertion returns from here before the module is recorded, so TearDown removes only
// what was really loaded.
void MountAgentFixture::load(const char *module)
{
    velnor_driver_entry *entry = nullptr;
    ASSERT_EQ(velnor_load_driver(module, true, &entry), VELNOR_OK) << module;
    modules.emplace_back(module, entry);
}

// Erasing the entry keeps TearDown from removing the same driver a second time.
void MountAgentFixture::unload(const char *module)
{
    auto found = std::find_if(modules.begin(), modules.end(), [&](const auto &m) { return m.first == module; });
    ASSERT_NE(found, modules.end());
    velnor_remove_driver(found->second);
    modules.erase(found);
}

std::optional<Snapshot> MountAgentFixture::next(const std::string &device, const std::string &property, size_t from,
                                                const std::function<bool(const Snapshot &)> &match)
{
    return simtest::nextEvent(*bus, device.c_str(), property.c_str(), from, match);
}

std::optional<Snapshot> MountAgentFixture::nextState(const std::string &device, const std::string &property,
                                                     size_t from, velnor_property_state state)
{
    return next(device, property, from,
                [state](const Snapshot &s) { return s.kind != Snapshot::Delete && s.state == state; });
}

namespace {
// ALERT counts as an answer too, so a caller that needs success must still check the state.
bool answered(const Snapshot &s)
{
    return s.kind != Snapshot::Delete && s.state != VELNOR_STATE_BUSY;
}
} // namespace

std::optional<Snapshot> MountAgentFixture::writeSwitch(const std::string &device, const std::string &property,
                                                       const std::string &item, bool on)
{
    const size_t from = bus->eventCount();
    if (on)
        bus->switchOn(device, property, item);
    else
        bus->switchOff(device, property, item);
    return next(device, property, from, answered);
}

std::optional<Snapshot> MountAgentFixture::writeNumbers(const std::string &device, const std::string &property,
                                                        const std::vector<std::pair<std::string, double>> &items)
{
    const size_t from = bus->eventCount();
    bus->numbers(device, property, items);
    return next(device, property, from, answered);
}

// The count comes first because at() throws for an item the property does not have.
bool itemOn(const Snapshot &s, const char *item)
{
    return s.switches.count(item) && s.switches.at(item);
}

std::string motionAtMount(const BusClient &b, const char *property)
{
    const Snapshot *s = b.current(kMount, property);
    if (!s)
        return "?";
    for (const auto &[item, on] : s->switches)
        if (on)
            return item;
    return {};
}

// Waits until the list offers the device before writing. An event without the device on is passed
// over; ALERT with it on ends the wait, but returns false.
bool MountAgentFixture::choose(const char *list, const std::string &device)
{
    if (!bus->waitFor([&](const BusClient &b) {
            const Snapshot *s = b.current(kAgent, list);
            return s && s->switches.count(device);
        }))
        return false;
    const size_t from = bus->eventCount();
    bus->switchOn(kAgent, list, device);
    const auto chosen = next(kAgent, list, from, [&](const Snapshot &s) {
        return s.kind != Snapshot::Delete && s.state != VELNOR_STATE_BUSY && itemOn(s, device.c_str());
    });
    return chosen && chosen->state == VELNOR_STATE_OK;
}

// The speed is raised before the agent takes the mount, and unparking comes last because
// MOUNT_PARK is awaited at the agent after the choice.
void MountAgentFixture::mountReady(const std::string &mount)
{
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(mount, "SIMULATOR_SPEED"); }));
    ASSERT_TRUE(writeNumbers(mount, "SIMULATOR_SPEED", {{"FACTOR", 50}}));
    ASSERT_TRUE(choose(contract::kMountList, mount));
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kAgent, "MOUNT_PARK"); }));
    const auto unparked = writeSwitch(kAgent, "MOUNT_PARK", "UNPARKED");
    ASSERT_TRUE(unparked);
    ASSERT_EQ(unparked->state, VELNOR_STATE_OK);
}

void MountAgentFixture::placeMount(bool remote, PlacedMount &mount)
{
    if (!remote) {
        load("velnor_mount_simulator");
        return;
    }
    mount.host = std::make_unique<bustest::Host>(std::vector<std::string>{"--module", "velnor_mount_simulator"});
    ASSERT_GT(mount.host->port(), 0);
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", mount.host->port(), &mount.server), VELNOR_OK);
    mount.name = std::string(kMount) + " @ 127.0.0.1:" + std::to_string(mount.host->port());
}

// A server entry marks the remote case. It is disconnected first; the reset then destroys the host
// and restores the default name.
void MountAgentFixture::removeMount(PlacedMount &mount)
{
    if (mount.server)
        ASSERT_EQ(velnor_disconnect_server(mount.server), VELNOR_OK);
    else
        unload("velnor_mount_simulator");
    mount = {};
}

void MountAgentFixture::startMountAndAgent()
{
    load("velnor_mount_simulator");
    load("velnor_agent_mount");
    mountReady();
}

// The position is built in coordinates of date and converted last. With a sidereal time of 23.5 h,
// 23.5 + 1 + 24 = 48.5 wraps to 0.5 h, an hour east of the meridian.
void upInTheSky(double longitude, double &raJ2000, double &decJ2000)
{
    const double lst = velnor_lst(double(std::time(nullptr)), longitude);
    raJ2000 = std::fmod(lst + 1.0 + 24.0, 24.0);
    decJ2000 = 30;
    velnorcat_jnow_to_j2k(&raJ2000, &decJ2000);
}

} // namespace mounttest

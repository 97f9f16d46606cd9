// The agents' view of a device of another process: the camera of a second bus in velnor-host,
// reached through our client as "Camera Simulator @ 127.0.0.1:port", is listed, chosen, connected
// and mirrored like a local one, and leaves the list when its server goes.
#include "modules/agents/common/AgentDevice.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/common/Mirror.h"
#include "modules/agents/roles/DeviceRole.h"

#include "contract/AgentNames.h"
#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace contract = velnor::contract;

using namespace velnor::agents;
using simtest::BusClient;
using simtest::Snapshot;

// Follows one choice through the agent: a client's switch in the list reaches the role, whose
// callback hands the name to the mirror, and the mirror puts the camera's properties on the
// agent's device. A value written there then has to travel back to the camera. The agent's parts
// share one strand, so they are built and torn down through it, while the test thread looks on
// through the client.
TEST(BusViewNetwork, CameraOfAnotherServerIsListedChosenAndMirrored)
{
    BusClient client; // starts the bus
    bustest::Host host({"--module", "velnor_ccd_simulator"});
    ASSERT_GT(host.port(), 0);
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &entry), VELNOR_OK);
    const std::string camera = "Camera Simulator @ 127.0.0.1:" + std::to_string(host.port());
    const std::string agentName = "Test Agent";

    Strand strand("network agent");
    AgentDevice device(strand, agentName, "1.0");
    BusView bus(strand, agentName);
    std::unique_ptr<DeviceRole> role;
    std::unique_ptr<Mirror> mirror;
    strand.sync([&] {
        ASSERT_EQ(bus.start(), VELNOR_OK);
        role = std::make_unique<DeviceRole>(
                strand, bus, device,
                RoleSpec{contract::kCcdList, "Camera", "Main", "No camera", KindCamera, {.blobs = true}});
        mirror = std::make_unique<Mirror>(bus, device, MirrorOptions{{}, {}, "CCD_IMAGE", {}, {}});
        // Set before the device is attached, so no client can choose a camera while the callback
        // is still missing.
        role->onSelected = [&](const std::string &d) {
            mirror->setDevice(d);
        };
        ASSERT_EQ(device.attach(), VELNOR_OK);
    });
    const auto listed = [&](const BusClient &b) {
        const Snapshot *s = b.current(agentName, contract::kCcdList);
        return s && s->switches.count(camera);
    };
    ASSERT_TRUE(client.waitFor(listed));

    // Taken before the switch, so that the wait below ignores updates of the list that came
    // earlier.
    const size_t from = client.eventCount();
    client.switchOn(agentName, contract::kCcdList, camera);
    // Reads the history, as the current snapshot shows only the latest state. The first OK update
    // after the switch decides, and the camera must be on in it.
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) {
        for (const Snapshot &s : b.history(agentName, contract::kCcdList, from))
            if (s.kind == Snapshot::Update && s.state == VELNOR_STATE_OK)
                return s.switches.at(camera);
        return false;
    }));
    // The gain can be written only once the mirror has defined it on the agent.
    ASSERT_TRUE(client.waitFor([&](const BusClient &b) { return b.has(agentName, "CCD_GAIN"); }));
    client.numbers(agentName, "CCD_GAIN", {{"GAIN", 77}});
    // Both sides must show 77: the camera's own value proves the write was passed on, the agent's
    // that its mirror agrees.
    EXPECT_TRUE(client.waitFor([&](const BusClient &b) {
        const Snapshot *theirs = b.current(camera, "CCD_GAIN");
        const Snapshot *mine = b.current(agentName, "CCD_GAIN");
        return theirs && mine && theirs->value("GAIN") == 77 && mine->value("GAIN") == 77;
    }));

    // The server goes: its camera leaves the list, the mirrors go, "NONE" is on.
    ASSERT_EQ(velnor_disconnect_server(entry), VELNOR_OK);
    // The list itself must still be there; only the camera's item and the mirrored gain go.
    EXPECT_TRUE(client.waitFor([&](const BusClient &b) {
        const Snapshot *s = b.current(agentName, contract::kCcdList);
        return s && !s->switches.count(camera) && s->switches.at("NONE") && !b.has(agentName, "CCD_GAIN");
    }));

    // The mirror and the role were built on the bus and the device, so they go first, on the
    // strand they worked on, before any of these is stopped.
    strand.sync([&] {
        mirror.reset();
        role.reset();
    });
    strand.stop();
    bus.stop();
    device.detach();
}

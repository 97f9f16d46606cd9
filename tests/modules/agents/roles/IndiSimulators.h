#pragma once

// What the suites of the agents' INDI adapters share: Debian's indiserver on a free loopback port with
// some of Debian's simulators, joined by this process's bus with velnor_connect_server, every driver's
// device connected, the drivers keeping their settings in a HOME of the suite's own. Made once per suite
// (SetUpTestSuite), ended with it.

#include "libvelnor/tools/ProcessSupport.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/common/Strand.h"

#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>

#include <velnor.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace inditest {

// The executable `name` where Debian installs it, "" when it is not installed.
inline std::string findExecutable(const std::string &name)
{
    for (const char *folder : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (std::filesystem::exists(path))
            return path;
    }
    return {};
}

// Waits until `condition`, asked on `strand` (where the adapters' view of the devices lives), holds; the
// bound only marks a hang.
inline bool waitOnStrand(velnor::agents::Strand &strand, const std::function<bool()> &condition,
                         std::chrono::seconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        bool holds = false;
        strand.sync([&] { holds = condition(); });
        if (holds)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// INDI driver executables started on our bus with velnor_start_subprocess (the bus restarts one that
// dies), stopped with the scope. `paths` are full paths or names found by findExecutable.
class Executables
{
public:
    explicit Executables(const std::vector<std::string> &paths)
    {
        for (const std::string &path : paths) {
            const std::string full = path.find('/') == std::string::npos ? findExecutable(path) : path;
            velnor_subprocess_entry *entry = nullptr;
            if (!full.empty() && velnor_start_subprocess(full.c_str(), &entry) == VELNOR_OK && entry)
                entries_.push_back(entry);
        }
        started = entries_.size() == paths.size();
    }
    ~Executables()
    {
        for (velnor_subprocess_entry *entry : entries_)
            velnor_kill_subprocess(entry);
    }
    Executables(const Executables &) = delete;
    Executables &operator=(const Executables &) = delete;

    // The process id of the `index`th driver now, 0 between a death and its restart.
    pid_t pid(size_t index) const { return index < entries_.size() ? velnor_get_subprocess_pid(entries_[index]) : 0; }

    bool started = false; // every driver is installed and running
private:
    std::vector<velnor_subprocess_entry *> entries_;
};

class IndiSimulators
{
public:
    // `drivers`: each executable with the name its driver gives its device. `connected`, when given, is what
    // must also hold of a device (asked with its remote name) before it counts as connected.
    IndiSimulators(const std::vector<std::pair<std::string, std::string>> &drivers, const std::string &tag,
                   std::function<bool(const simtest::BusClient &, const std::string &)> connected = {})
    {
        std::vector<std::string> paths;
        for (const auto &[driver, device] : drivers) {
            paths.push_back(findExecutable(driver));
            if (paths.back().empty())
                return;
        }
        if (findExecutable("indiserver").empty())
            return;
        installed = true;
        home = std::filesystem::temp_directory_path() / ("velnor-" + tag + "-home-" + std::to_string(getpid()));
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        client = std::make_unique<simtest::BusClient>();
        server = std::make_unique<velnortools::IndiServerProcess>(paths);
        if (!server->ready() || velnor_connect_server(nullptr, "127.0.0.1", server->port(), &entry) != VELNOR_OK)
            return;
        for (const auto &[driver, device] : drivers) {
            const std::string name = remote(device);
            if (!client->waitFor([&](const simtest::BusClient &b) { return b.has(name, "CONNECTION"); },
                                 std::chrono::seconds(30)))
                return;
            client->switchOn(name, "CONNECTION", "CONNECT");
        }
        for (const auto &[driver, device] : drivers) {
            const std::string name = remote(device);
            if (!client->waitFor(
                        [&](const simtest::BusClient &b) {
                            const simtest::Snapshot *s = b.current(name, "CONNECTION");
                            return s && s->state == VELNOR_STATE_OK && s->switches.count("CONNECT") &&
                                   s->switches.at("CONNECT") && (!connected || connected(b, name));
                        },
                        std::chrono::seconds(30)))
                return;
        }
        ready = true;
    }
    ~IndiSimulators()
    {
        if (entry)
            velnor_disconnect_server(entry);
        server.reset();
        client.reset();
        if (!home.empty())
            std::filesystem::remove_all(home);
    }
    IndiSimulators(const IndiSimulators &) = delete;
    IndiSimulators &operator=(const IndiSimulators &) = delete;

    // The device's name on this bus: "<device> @ 127.0.0.1:<port>".
    std::string remote(const std::string &device) const
    {
        return device + " @ 127.0.0.1:" + std::to_string(server ? server->port() : 0);
    }

    bool installed = false; // indiserver and every driver are installed
    bool ready = false;     // ... and every device connected
    std::filesystem::path home;
    std::unique_ptr<simtest::BusClient> client;
    std::unique_ptr<velnortools::IndiServerProcess> server;
    velnor_server_entry *entry = nullptr;
};

// A suite whose cases share one IndiSimulators (made by the suite's SetUpTestSuite with start()), each case
// seeing the devices through a BusView of a strand of its own. A suite that needs more runs its own SetUp
// after this one's, unless the case was skipped or failed there, and tears down on the strand in
// onStrandTearDown.
class SimulatorSuite : public ::testing::Test
{
protected:
    // `strandName` and `agentName` name the case's strand and its BusView's agent.
    SimulatorSuite(std::string strandName, std::string agentName)
        : strandName_(std::move(strandName))
        , agentName_(std::move(agentName))
    {}

    static void start(const std::vector<std::pair<std::string, std::string>> &drivers, const std::string &tag,
                      std::function<bool(const simtest::BusClient &, const std::string &)> connected = {})
    {
        sims_ = new IndiSimulators(drivers, tag, std::move(connected));
    }
    static void TearDownTestSuite()
    {
        delete sims_;
        sims_ = nullptr;
    }

    void SetUp() override
    {
        if (!sims_ || !sims_->installed)
            GTEST_SKIP() << "indiserver or one of INDI's simulators is not installed";
        ASSERT_TRUE(sims_->ready) << "the simulators did not connect under indiserver";
        strand_ = std::make_unique<velnor::agents::Strand>(strandName_);
        bus_ = std::make_unique<velnor::agents::BusView>(*strand_, agentName_);
        strand_->sync([&] { ASSERT_EQ(bus_->start(), VELNOR_OK); });
    }
    void TearDown() override
    {
        if (!strand_)
            return;
        strand_->sync([&] { onStrandTearDown(); });
        strand_->stop();
        bus_->stop();
        bus_.reset();
        strand_.reset();
    }
    // What the suite's case holds on the strand goes here, before the strand stops.
    virtual void onStrandTearDown() {}

    static std::string remote(const std::string &device) { return sims_->remote(device); }

    // Waits until `condition`, asked on the strand, holds; the bound only marks a hang.
    bool waitOnStrand(const std::function<bool()> &condition, std::chrono::seconds bound = std::chrono::seconds(90))
    {
        return inditest::waitOnStrand(*strand_, condition, bound);
    }
    // The device as the BusView knows it has `property`.
    bool defines(const std::string &device, const std::string &property)
    {
        return waitOnStrand([&] {
            const velnor::agents::DeviceSnapshot *d = bus_->device(device);
            return d && d->property(property);
        });
    }

    std::unique_ptr<velnor::agents::Strand> strand_;
    std::unique_ptr<velnor::agents::BusView> bus_;

    static inline IndiSimulators *sims_ = nullptr;

private:
    const std::string strandName_, agentName_;
};

} // namespace inditest

#pragma once

// What the guider agent's tests on Debian's INDI simulators share: indiserver with the CCD and telescope
// simulators (the gsc tool first on their PATH, so frames have stars) joined to the test's bus, a scratch folder
// and a home of the test's own for the drivers' settings, and a recorder of the agent, the camera and the
// telescope; the agent's module and a run's steps come from GuiderClientTest. Its targets define
// VELNOR_TEST_GSC_DIR.

#include "tests/modules/agents/guider/GuiderTestSupport.h"

#include "libvelnor/tools/ProcessSupport.h"

#include <gtest/gtest.h>

#include <QStandardPaths>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace guider_test {

class GuiderIndiFixture : public GuiderClientTest
{
protected:
    // `scratch` names the test's scratch folder.
    explicit GuiderIndiFixture(std::string scratch)
        : scratch_(std::move(scratch))
    {}

    // Skips the test without indiserver; a derived SetUp goes on only when neither skipped nor failed.
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("indiserver")).isEmpty())
            GTEST_SKIP() << "indiserver is not installed";
        base = bustest::scratchFolder(scratch_);
        setenv("VELNOR_CACHE_BASE", base.c_str(), 1);
        // The drivers keep their settings under ~/.indi: a home of the test's own.
        const std::string home = base + "/home";
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        bustest::startLibrary();
        indi = std::make_unique<velnortools::IndiServerProcess>(
                std::vector<std::string>{"indi_simulator_ccd", "indi_simulator_telescope"}, VELNOR_TEST_GSC_DIR);
        ASSERT_TRUE(indi->ready());
        ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", indi->port(), &entry), VELNOR_OK);
        const std::string suffix = " @ 127.0.0.1:" + std::to_string(indi->port());
        camera = "CCD Simulator" + suffix;
        scope = "Telescope Simulator" + suffix;
        r = std::make_unique<Recorder>("guider test client", std::set<std::string>{agent, camera, scope});
        ASSERT_EQ(r->client.attach(), VELNOR_OK);
    }
    bool ready() const { return !IsSkipped() && !HasFatalFailure(); }
    void TearDown() override
    {
        if (module)
            velnor_remove_driver(module);
        r.reset();
        if (entry)
            velnor_disconnect_server(entry);
        indi.reset();
        unsetenv("VELNOR_CACHE_BASE");
    }

    // Chooses `item` of the agent's `list` and waits until the agent has taken it.
    void choose(const char *list, const std::string &item)
    {
        const size_t from = r->mark();
        ASSERT_EQ(writeSwitch(r->client, agent, list, item.c_str()), VELNOR_OK);
        ASSERT_GE(r->waitFor(from,
                             [&](const Event &e) {
                                 return e.device == agent && e.kind == "update" && e.name == list &&
                                        e.state == VELNOR_STATE_OK && e.on(item);
                             }),
                  0)
                << "the agent did not take " << item;
    }

    std::string camera, scope;
    std::unique_ptr<velnortools::IndiServerProcess> indi;
    velnor_server_entry *entry = nullptr;

private:
    std::string scratch_;
};

} // namespace guider_test

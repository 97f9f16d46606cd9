#pragma once

// The scripted test device playing the panel's imager agent: properties defined by JSON, the writes it received
// read back in order, and a barrier write that tells when everything the panel sent before it has arrived
// (paneltest's settledWrites).

#include "tests/panels/imager/PanelFixture.h"

#include "bus/Property.h"
#include "bus/VELNOR.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace scriptedagent {

inline const QString localAgent = QStringLiteral("Imager Agent");
inline const QString scriptedModule = QStringLiteral("imager_test_device");

// The session with the scripted device as the local imager agent (the panel binds it as it binds ours).
inline imagertest::PanelSession &startScriptedSession()
{
    return imagertest::startSession({scriptedModule});
}

// The scripted device's helpers, shared with the other panels' tests.
using paneltest::defineMarker;
using paneltest::defineProperties;
using paneltest::deleteProperty;
using paneltest::settledWrites;
using paneltest::writeCount;

// A test on the scripted session: the panel bound to the scripted agent, with the marker property the
// barrier writes use.
class ScriptedPanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        session = &startScriptedSession();
        panel = session->panel;
        ASSERT_TRUE(imagertest::waitFor([&] { return panel->agent && panel->agent->name == localAgent; },
                                        std::chrono::seconds(60)));
        ASSERT_TRUE(defineMarker(localAgent));
    }

    imagertest::PanelSession *session = nullptr;
    YQAgentController *panel = nullptr;
};

} // namespace scriptedagent

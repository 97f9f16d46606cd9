#pragma once

// The scripted test device playing the panel's imager agent: properties defined by JSON, the writes it received
// read back in order, and a barrier write that tells when everything the panel sent before it has arrived (the
// panel's sends leave through one FIFO queue, so a later write arrives later).

#include "tests/agents/imager/PanelFixture.h"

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

// Defines (or replaces) properties on `device` and waits until the panel's model holds each of `names`.
inline bool defineProperties(const QString &device, const QString &json, const QStringList &names)
{
    imagertest::script(device, json);
    return imagertest::waitFor([&] {
        for (const QString &name : names)
            if (!imagertest::property(device, name))
                return false;
        return true;
    });
}

inline bool deleteProperty(const QString &device, const QString &name)
{
    imagertest::script(device, QStringLiteral(R"({"delete": "%1"})").arg(name));
    return imagertest::waitFor([&] { return !imagertest::property(device, name); });
}

// The write marker every barrier uses.
inline bool defineMarker(const QString &device)
{
    return defineProperties(
            device,
            QStringLiteral(
                    R"({"define": {"name": "TEST_MARK", "type": "text", "perm": "rw", "items": [{"name": "MARK", "value": ""}]}})"),
            {QStringLiteral("TEST_MARK")});
}

// How many writes `device` has received so far: the mark to read later writes from.
inline qsizetype writeCount(const QString &device)
{
    return imagertest::received(device).size();
}

// Sends a marker write through the panel's own send queue and returns the writes that arrived since `from`, before
// the marker: everything the panel sent before this call. Two markers in turn, so that a write the panel chains on
// an earlier write's completion (the focuser's steps after its direction) is also queued before the last one.
inline QStringList settledWrites(const QString &device, qsizetype from)
{
    static int serial = 0;
    const std::shared_ptr<Property> marker = imagertest::property(device, QStringLiteral("TEST_MARK"));
    if (!marker || !VELNOR::sharedInstance())
        return {QStringLiteral("no TEST_MARK")};
    QStringList writes;
    qsizetype end = -1;
    for (int round = 0; round < 2; ++round) {
        const QString mark = QString::number(++serial);
        VELNOR::sharedInstance()->changeTexts(marker, {{QStringLiteral("MARK"), mark}});
        const QString line = QStringLiteral("TEST_MARK MARK=") + mark;
        imagertest::waitFor([&] {
            writes = imagertest::received(device).mid(from);
            return writes.contains(line);
        });
        end = writes.indexOf(line);
        if (end < 0)
            return {QStringLiteral("the marker did not arrive")};
    }
    writes = writes.mid(0, end);
    // The markers are not the panel's writes.
    writes.removeIf([](const QString &write) { return write.startsWith(QLatin1String("TEST_MARK ")); });
    return writes;
}

// A test on the scripted session: the panel bound to the scripted agent, with the marker property the
// barrier writes use.
class ScriptedPanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        session = &startScriptedSession();
        panel = session->panel;
        ASSERT_TRUE(imagertest::waitFor([&] { return panel->agent && panel->agent->name == localAgent; }, 60));
        ASSERT_TRUE(defineMarker(localAgent));
    }

    imagertest::PanelSession *session = nullptr;
    YQAgentController *panel = nullptr;
};

} // namespace scriptedagent

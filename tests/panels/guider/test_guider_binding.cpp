// The guider panel on a bus: the session it is tested in (its own storage, the environment reaching
// the modules, the panel wired to its viewer and its sheets answered), and the binding of the agent
// it drives, with the scripted test device playing "Guider Agent" here and on a velnor-host.

#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "panels/guider/GuiderAgentController.h"
#include "tests/panels/guider/GuiderPanelFixture.h"

#include "bus/Device.h"

#include <QAbstractButton>
#include <QByteArray>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace guidertest;

namespace {

const QString bindingAgent = QStringLiteral("Guider Agent");
const QString noAgent = QStringLiteral("No agent");
const QString serverTitle = QStringLiteral("VELNOR Y2");

// The agent's "INFO" as the agents define it; defining it again replaces it (the panel sees the
// deletion first).
const QString bindingInfo = QStringLiteral(
        R"({"define": {"name": "INFO", "type": "text", "perm": "ro", "state": "ok", "items": [
            {"name": "DEVICE_NAME", "value": "%1"}, {"name": "DEVICE_VERSION", "value": "2.0"},
            {"name": "DEVICE_INTERFACE", "value": "0"}]}})");

GuiderSession &bindingSession()
{
    return startSession({QStringLiteral("imager_test_device")}, {QStringLiteral("VELNOR_TEST_DEVICE=Guider Agent")});
}

// The value `name` had in the environment the process was started with (empty when unset).
QByteArray startingEnvironment(const QByteArray &name)
{
    QFile environ(QStringLiteral("/proc/self/environ"));
    if (!environ.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &entry : environ.readAll().split('\0'))
        if (entry.startsWith(name + '='))
            return entry.mid(name.size() + 1);
    return {};
}

// The session a panel test runs in: the scripted device named by the environment given, the
// process's own settings and data folder (so the agents' storage of test programs run side by side
// stays apart), the panel drawing into its viewer, and its sheets reaching the answers queued.
TEST(GuiderPanelSession, HasItsOwnFoldersItsDeviceAndItsViewer)
{
    GuiderSession &s = bindingSession();
    ASSERT_TRUE(s.bus && s.panel && s.viewer);
    EXPECT_TRUE(waitForProperty(bindingAgent, QStringLiteral("TEST_CONTROL")));

    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        SCOPED_TRACE(name);
        const QByteArray now = qgetenv(name);
        EXPECT_FALSE(now.isEmpty());
        EXPECT_NE(now, startingEnvironment(name));
        EXPECT_TRUE(QDir(QFile::decodeName(now)).exists());
    }
    // The wrapper keeps the agents' storage in the data folder: the process's own.
    const QString data = QFile::decodeName(qgetenv("XDG_DATA_HOME"));
    const QString cache = QFile::decodeName(qgetenv("VELNOR_CACHE_BASE"));
    EXPECT_TRUE(cache.startsWith(data + QLatin1Char('/'))) << cache.toStdString() << " not in " << data.toStdString();

    EXPECT_EQ(s.panel->imageController.data(), s.viewer);
    ASSERT_TRUE(s.viewer->clickableView());
    EXPECT_EQ(s.viewer->clickableView()->delegate, s.panel);
    EXPECT_EQ(s.panel->velnor(), s.bus);

    clearDialogsSeen();
    answerDialogs({cancelDialog()});
    s.panel->recordAction();
    ASSERT_EQ(dialogsSeen().size(), 1u);
    EXPECT_EQ(dialogsSeen().front(), QStringLiteral("Select directory"));
    EXPECT_FALSE(s.panel->recording());
}

GuiderAgentController &bindingPanel()
{
    return *bindingSession().panel;
}

std::shared_ptr<Device> bindingDevice(const QString &name)
{
    return bindingSession().bus->devices.value(name);
}

bool boundTo(const QString &name)
{
    return bindingPanel().agent && bindingPanel().agent == bindingDevice(name);
}

// Every line logged so far has reached the log: one logged after them arrives after them.
void bindingLogBarrier()
{
    static int serial = 0;
    const QString line = QStringLiteral("binding log barrier %1").arg(++serial);
    bindingSession().bus->logMessage(line);
    ASSERT_TRUE(waitFor([&line] { return logged(line); }));
}

bool bindingSelectedLogged()
{
    for (const LogLine &line : logLines())
        if (line.text.endsWith(QLatin1String("' selected")))
            return true;
    return false;
}

class GuiderBinding : public ::testing::Test
{
protected:
    void SetUp() override
    {
        panel = bindingSession().panel;
        ASSERT_TRUE(waitFor([] { return boundTo(bindingAgent); }, std::chrono::seconds(60)));
        ASSERT_TRUE(waitForProperty(bindingAgent, QStringLiteral("TEST_CONTROL")));
    }

    GuiderAgentController *panel = nullptr;
};

// The local agent binds at once under the server's title, which the next preferences replace by
// the device's own label; its entry carries the device, entry 0 none.
TEST_F(GuiderBinding, LocalAgentBindsAsTheServerUntilThePreferences)
{
    EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgent, serverTitle}));
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 1);
    EXPECT_EQ(panel->agentPopUp->itemData(1).toString(), bindingAgent);
    EXPECT_EQ(panel->deviceOfAgentItem(1), bindingDevice(bindingAgent));
    EXPECT_FALSE(panel->deviceOfAgentItem(0));

    panel->applyPreferences();
    EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgent, bindingAgent}));
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 1);
    EXPECT_TRUE(boundTo(bindingAgent));
}

// "INFO" defined again, once or several times in a row, leaves one entry for the device, bound
// again under the server's title (the retitled entry went with the deletion).
TEST_F(GuiderBinding, InfoDefinedAgainLeavesOneEntry)
{
    for (const int times : {1, 3}) {
        SCOPED_TRACE(times);
        panel->applyPreferences();
        ASSERT_EQ(titles(panel->agentPopUp), (QStringList{noAgent, bindingAgent}));
        QStringList definitions;
        for (int i = 0; i < times; ++i)
            definitions << bindingInfo.arg(bindingAgent);
        ASSERT_TRUE(script(bindingAgent, QLatin1Char('[') + definitions.join(QLatin1Char(',')) + QLatin1Char(']')));
        ASSERT_TRUE(waitFor([this] { return titles(panel->agentPopUp) == QStringList{noAgent, serverTitle}; }));
        // One more round trip: nothing of the definitions is still on its way.
        ASSERT_TRUE(script(bindingAgent, QStringLiteral(R"({"echo": true})")));
        settle(100);
        EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgent, serverTitle}));
        EXPECT_EQ(panel->agentPopUp->currentIndex(), 1);
        EXPECT_TRUE(boundTo(bindingAgent));
    }

    // A definition the panel is told of twice (the bus itself drops a second one) still leaves one
    // entry, and keeps the binding.
    const std::shared_ptr<Property> info = bindingDevice(bindingAgent)->properties.value(QStringLiteral("INFO"));
    ASSERT_TRUE(info);
    panel->propertyDefined(info);
    EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgent, serverTitle}));
    EXPECT_TRUE(boundTo(bindingAgent));
}

// The bound agent's "INFO" deleted: entry 0 is selected, the panel unbinds (leaving no running
// layout behind) and the device's entry goes; defined again, it binds again.
TEST_F(GuiderBinding, DeletingTheBoundAgentsInfoUnbinds)
{
    panel->processInProgress = true;
    panel->updateControls();
    clearLog();
    ASSERT_TRUE(script(bindingAgent, QStringLiteral(R"({"delete": "INFO"})")));
    ASSERT_TRUE(waitFor([this] { return !panel->agent; }));
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 0);
    EXPECT_EQ(titles(panel->agentPopUp), QStringList{noAgent});
    EXPECT_FALSE(panel->processInProgress);
    EXPECT_FALSE(panel->calibrateButton->isEnabled());
    EXPECT_TRUE(waitFor([] { return logged(QStringLiteral("'No agent' selected")); }));
    // Its other properties no longer reach the panel.
    ASSERT_TRUE(script(bindingAgent,
                       QStringLiteral(R"({"define": {"name": "GUIDER_GUIDE_RA", "type": "number", "state": "ok",
                         "items": [{"name": "EAST"}, {"name": "WEST"}]}})")));
    settle(100);
    EXPECT_FALSE(panel->enableGuideControls);

    ASSERT_TRUE(script(bindingAgent, bindingInfo.arg(bindingAgent)));
    ASSERT_TRUE(waitFor([] { return boundTo(bindingAgent); }));
    EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgent, serverTitle}));
    EXPECT_TRUE(panel->enableGuideControls) << "the binding reloads the agent's properties";
}

// A remote agent (the scripted device as "Guider Agent" on a velnor-host) is listed under its host
// label and bound only when chosen; chosen again, nothing happens. The local agent coming again
// while the remote one records takes over: the record closes, the remote agent's controls go.
// Another agent's "INFO" deleted only removes its entry.
TEST_F(GuiderBinding, RemoteAgentIsListedByItsHostAndBoundWhenChosen)
{
    const RemoteHost remote = connectScriptedDevice(bindingAgent);
    ASSERT_GT(remote.host->port(), 0);
    const QString remoteAgent = bindingAgent + remote.suffix;
    const QString remoteTitle = QStringLiteral("127.0.0.1:%1").arg(remote.host->port());
    ASSERT_TRUE(waitFor([this, &remoteTitle] { return titles(panel->agentPopUp).contains(remoteTitle); },
                        std::chrono::seconds(60)));
    EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgent, serverTitle, remoteTitle}));
    EXPECT_EQ(panel->agentPopUp->itemData(2).toString(), remoteAgent);
    EXPECT_TRUE(boundTo(bindingAgent)) << "listed, not bound";
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 1);

    clearLog();
    choose(panel->agentPopUp, remoteTitle);
    ASSERT_TRUE(boundTo(remoteAgent));
    EXPECT_TRUE(waitFor([&remoteTitle] { return logged(QStringLiteral("'%1' selected").arg(remoteTitle)); }));

    // The bound agent chosen again: nothing, not even the log line.
    clearLog();
    choose(panel->agentPopUp, remoteTitle);
    bindingLogBarrier();
    EXPECT_FALSE(bindingSelectedLogged());
    EXPECT_TRUE(boundTo(remoteAgent));

    // The remote agent's camera list fills the camera pop-up; a record runs.
    ASSERT_TRUE(script(remoteAgent, QStringLiteral(R"({"define": {"name": "FILTER_CCD_LIST", "type": "switch",
        "rule": "one", "state": "ok", "items": [{"name": "No camera", "label": "No camera"},
                                               {"name": "Remote camera", "label": "Remote camera", "on": true}]}})")));
    ASSERT_TRUE(waitFor([this] { return panel->cameraPopUp->count() == 2; }));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    answerDialogs({confirmFolder(folder.path())});
    panel->recordAction();
    ASSERT_TRUE(waitFor([this] { return panel->recording(); }));

    ASSERT_TRUE(script(bindingAgent, bindingInfo.arg(bindingAgent)));
    ASSERT_TRUE(waitFor([] { return boundTo(bindingAgent); }));
    EXPECT_FALSE(panel->recording());
    EXPECT_TRUE(panel->recordButton->isEnabled());
    EXPECT_FALSE(panel->stopButton->isEnabled());
    EXPECT_EQ(panel->cameraPopUp->count(), 0);
    EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgent, remoteTitle, serverTitle}));
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 2);

    ASSERT_TRUE(script(remoteAgent, QStringLiteral(R"({"delete": "INFO"})")));
    ASSERT_TRUE(waitFor([this] { return titles(panel->agentPopUp) == QStringList{noAgent, serverTitle}; }));
    EXPECT_TRUE(boundTo(bindingAgent));
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 1);
}

// "HOST_TIME" of a device gets the clock's time with its zone's offset.
TEST_F(GuiderBinding, HostTimeGetsTheClocksTimeAndZone)
{
    ASSERT_TRUE(defineMarker(bindingAgent));
    struct Case
    {
        int offsetSeconds;
        const char *sent;
    };
    const Case cases[] = {
            {0, "HOST_TIME TIME=2026-03-04T05:06:07+0000"},
            {5 * 3600 + 30 * 60, "HOST_TIME TIME=2026-03-04T05:06:07+0530"},
            {-3 * 3600, "HOST_TIME TIME=2026-03-04T05:06:07-0300"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        panel->clock = [&c] {
            return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), QTimeZone(c.offsetSeconds));
        };
        const qsizetype from = writeCount(bindingAgent);
        ASSERT_TRUE(script(bindingAgent, QStringLiteral(R"({"define": {"name": "HOST_TIME", "type": "text",
            "state": "ok", "items": [{"name": "TIME", "value": ""}]}})")));
        // The panel answers the definition once it sees it, which may be after the script's answer.
        ASSERT_TRUE(waitFor([from] { return writeCount(bindingAgent) > from; }));
        EXPECT_EQ(settledWrites(bindingAgent, from), QStringList{QString::fromLatin1(c.sent)});
    }
    panel->clock = [] {
        return QDateTime::currentDateTime();
    };
}

} // namespace

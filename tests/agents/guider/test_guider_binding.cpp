// The guider panel on a bus: the session it is tested in (its own storage, the environment reaching
// the modules, the panel wired to its viewer and its sheets answered), and the binding of the agent
// it drives, with the scripted test device playing "Guider Agent" here and on a velnor-host.

#include "agents/guider/GuiderAgentController.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "tests/agents/guider/GuiderPanelFixture.h"

#include <QByteArray>
#include <QComboBox>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace guidertest;

namespace {

const QString bindingAgent = QStringLiteral("Guider Agent");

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

} // namespace

// The master access token at launch, with the whole shell in this process and a keyring stand-in
// in place of the desktop's, which an earlier run left holding the token 4242. The environment
// variable VELNOR_TEST_KEYRING chooses the keyring: "slow" answers only when a test says so (a
// keyring waiting on its unlock prompt), "failing" answers at once that it cannot be read (the
// prompt dismissed). Debian's indi_setprop is the remote client that tries to load a driver
// through the own device's "DRIVERS". The bus starts once per process, so the tests share one
// launch and run in the order written.

#include "app/Application.h"
#include "app/MainInterface.h"
#include "app/MainWindow.h"
#include "app/PreferencesSheet.h"
#include "app/Y2AppDelegate.h"
#include "bus/Colors.h"
#include "bus/Driver.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "platform/bonjour/Bonjour.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/KeyringStandIn.h"
#include "tests/bus/BusFixture.h"

#include "ui_Preferences.h"

#include <QLineEdit>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <unistd.h>

namespace {

using bustest::waitUntil;

// Lives as long as the process, as in the application.
Y2AppDelegate *app = nullptr;
std::shared_ptr<KeyringStandIn> keyring;
const QString readCall = QStringLiteral("read ") + ApplicationDelegate::accessTokenKey();

bool slowKeyring()
{
    return qEnvironmentVariable("VELNOR_TEST_KEYRING") == QLatin1String("slow");
}

// The log lines as the wrapper hands them to its delegates.
class LogLines : public VELNORDelegate
{
public:
    void messageReceived(const QString &text, const QColor &color, bool) override { lines.append({text, color}); }
    qsizetype count(const QString &part, std::optional<QColor> color = std::nullopt) const
    {
        return std::count_if(lines.cbegin(), lines.cend(), [&](const auto &line) {
            return line.first.contains(part) && (!color || line.second == *color);
        });
    }
    QList<QPair<QString, QColor>> lines;
};

LogLines *logLines = new LogLines;

class TokenEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const QString kind = qEnvironmentVariable("VELNOR_TEST_KEYRING");
        ASSERT_TRUE(kind == QLatin1String("slow") || kind == QLatin1String("failing")) << kind.toStdString();
        apptest::isolateProcess();
        m_bundle.emplace(QStringLiteral(R"(<?xml version="1.0"?>
<drivers>
  <driver name="app_test_simulator" description="Port Tester" version="1.0"/>
  <driver name="app_test_extra" description="Extra Tester" version="2.1"/>
</drivers>
)"),
                         QStringList{QStringLiteral("app_test_simulator"), QStringLiteral("app_test_extra")}, true);
        qputenv("VELNOR_SPEECH_ENGINE", "none");
        defaults().setBool(QStringLiteral("DoNotShowUpgradeDialog"), true);
        defaults().removeObject(QStringLiteral("version_switched"));
        defaults().setObject(QStringLiteral("velnorServiceName"), QStringLiteral("token-test-%1").arg(::getpid()));
        // What the run that kept the token left behind.
        defaults().setBool(ApplicationDelegate::accessTokenKeptKey(), true);
        keyring = std::make_shared<KeyringStandIn>(slowKeyring() ? KeyringStandIn::Reads::Hold
                                                                 : KeyringStandIn::Reads::Fail);
        keyring->entries.insert(ApplicationDelegate::accessTokenKey(), QStringLiteral("4242"));

        app = loadMainInterface();
        app->velnor->addDelegate(logLines);
        app->keyring = keyring;
        app->applicationWillFinishLaunching();
        app->window->show();
        app->applicationDidFinishLaunching();
    }

    void TearDown() override
    {
        app->velnor->velnorBrowser->stop();
        app->velnor->indiBrowser->stop();
        leaveBus(app->velnor);
    }

private:
    std::optional<bustest::TestBundle> m_bundle;
};

const auto *environment = ::testing::AddGlobalTestEnvironment(new TokenEnvironment);

// True once the local server answers a raw INDI client with the own device's "DRIVERS".
bool serverOffersDrivers()
{
    if (velnor_get_server_tcp_port() == 0)
        return false;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(velnor_get_server_tcp_port()));
    if (!socket.waitForConnected(5000))
        return false;
    socket.write("<getProperties version=\"1.7\"/>\n");
    QByteArray answer;
    return waitUntil(
            [&] {
                answer += socket.readAll();
                return answer.contains("device=\"Server\" name=\"DRIVERS\"");
            },
            std::chrono::seconds(5));
}

// Confirms the open sheet, which restarts the local server, and waits for the new server.
bool confirmPreferences()
{
    QTcpSocket before;
    before.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(velnor_get_server_tcp_port()));
    if (!before.waitForConnected(5000))
        return false;
    app->preferencesOK();
    return waitUntil([&] { return before.state() == QAbstractSocket::UnconnectedState; }) &&
           waitUntil([] { return serverOffersDrivers(); }, std::chrono::seconds(30));
}

bool extraLoaded()
{
    const std::shared_ptr<Driver> driver = app->velnor->drivers.value(QStringLiteral("app_test_extra"));
    return (driver && driver->state) || app->velnor->devices.contains(QStringLiteral("Extra Tester"));
}

// A remote client switches the extra driver on; true when the library refused it (its error line
// came; the refusal happens before the change could go anywhere).
bool remoteLoadRefused()
{
    const QString refusal = QStringLiteral("Refused the change of Server.DRIVERS");
    const qsizetype before = logLines->count(refusal);
    const bustest::ToolResult result = bustest::runTool(
            QStringLiteral("indi_setprop"),
            {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
             QString::number(velnor_get_server_tcp_port()), QStringLiteral("Server.DRIVERS.app_test_extra=On")});
    EXPECT_EQ(result.exitCode, 0) << result.lines.join(QLatin1Char('\n')).toStdString();
    return waitUntil([&] { return logLines->count(refusal) > before || extraLoaded(); }, std::chrono::seconds(20)) &&
           logLines->count(refusal) > before && !extraLoaded();
}

TEST(TokenAtLaunch, ARemoteClientCannotLoadADriverBeforeTheKeyringAnswers)
{
    ASSERT_TRUE(waitUntil([] { return serverOffersDrivers(); }, std::chrono::seconds(30)));
    if (slowKeyring()) {
        EXPECT_EQ(keyring->answeredReads, 0);
    } else {
        ASSERT_TRUE(waitUntil([] { return keyring->answeredReads == 1; }));
        // Told in red.
        EXPECT_TRUE(waitUntil([] {
            return logLines->count(QStringLiteral("could not be read from the keyring"), systemRedColor()) == 1;
        }));
    }
    EXPECT_TRUE(velnor_get_master_token_pending());
    EXPECT_TRUE(remoteLoadRefused());
}

TEST(TokenAtLaunch, AnUnchangedPreferencesOKLeavesTheKeptTokenAndTheGuardAsTheyWere)
{
    app->preferences();
    ASSERT_TRUE(app->preferencePanel->isVisible());
    EXPECT_TRUE(app->preferencePanel->ui().accessTokenField->text().isEmpty());
    // The confirmation restarts the local server; the guard holds for the new one too.
    ASSERT_TRUE(confirmPreferences());
    EXPECT_EQ(keyring->calls, QStringList{readCall});
    EXPECT_EQ(keyring->entries.value(ApplicationDelegate::accessTokenKey()), QStringLiteral("4242"));
    EXPECT_TRUE(defaults().boolDefault(ApplicationDelegate::accessTokenKeptKey(), false));
    EXPECT_TRUE(velnor_get_master_token_pending());
    EXPECT_TRUE(remoteLoadRefused());
}

TEST(TokenAtLaunch, TheAnswerOrTheUserEndsTheWait)
{
    if (slowKeyring()) {
        // The token arrives; a client that cannot present it is still refused, now for that.
        keyring->releaseReads(false);
        ASSERT_TRUE(waitUntil([] { return keyring->answeredReads == 1; }));
        EXPECT_FALSE(velnor_get_master_token_pending());
        EXPECT_EQ(velnor_get_master_token(), 4242u);
        EXPECT_TRUE(remoteLoadRefused());
        const auto last = std::find_if(logLines->lines.crbegin(), logLines->lines.crend(), [](const auto &line) {
            return line.first.contains(QStringLiteral("Refused the change of Server.DRIVERS"));
        });
        ASSERT_NE(last, logLines->lines.crend());
        EXPECT_TRUE(last->first.endsWith(QStringLiteral("no access token"))) << last->first.toStdString();
        return;
    }
    // The user clears the token that cannot be read: the field typed into and emptied again.
    app->preferences();
    QLineEdit *field = app->preferencePanel->ui().accessTokenField;
    QTest::keyClick(field, Qt::Key_7);
    QTest::keyClick(field, Qt::Key_Backspace);
    ASSERT_TRUE(confirmPreferences());
    EXPECT_FALSE(velnor_get_master_token_pending());
    EXPECT_EQ(velnor_get_master_token(), 0u);
    EXPECT_TRUE(waitUntil([] { return keyring->entries.isEmpty(); }));
    EXPECT_FALSE(defaults().contains(ApplicationDelegate::accessTokenKeptKey()));

    // Nothing guards "DRIVERS" now: the remote client loads the driver.
    const bustest::ToolResult result = bustest::runTool(
            QStringLiteral("indi_setprop"),
            {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
             QString::number(velnor_get_server_tcp_port()), QStringLiteral("Server.DRIVERS.app_test_extra=On")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(waitUntil([] { return app->velnor->devices.contains(QStringLiteral("Extra Tester")); },
                          std::chrono::seconds(30)));
}

} // namespace

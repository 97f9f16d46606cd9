// The whole application shell launched in this process on a bundle of the test's own: the launch
// steps, the preferences sheet with the local server's restart, the server list against Debian's
// indiserver, the ports and drivers tabs against a driver module of the tests, the periodic
// refresh, the Window menu's image viewers and the quit confirmation. The bus starts once per
// process, so the tests share one launch and run in the order written; the quit comes last.

#include "app/Application.h"
#include "app/DriversController.h"
#include "app/MainInterface.h"
#include "app/MainWindow.h"
#include "app/MessagesController.h"
#include "app/PortsController.h"
#include "app/PreferencesSheet.h"
#include "app/ServicesCells.h"
#include "app/ServicesController.h"
#include "app/Y2AppDelegate.h"
#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Driver.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "imageview/ImageController.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/imager/YQAgentController.h"
#include "panels/mount/MountAgentController.h"
#include "panels/mount/skymap/MapController.h"
#include "panels/mount/skymap/MapView.h"
#include "platform/bonjour/Bonjour.h"
#include "tests/app/AppTestSupport.h"
#include "tests/bus/BusFixture.h"
#include "tests/support/TestSupport.h"
#include "ui/CtrlPanelController.h"
#include "ui/PanelWindow.h"

#include "ui_MainWindow.h"
#include "ui_Preferences.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableView>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Lives as long as the process, as in the application.
Y2AppDelegate *app = nullptr;
QString noticeText;
bool noticeHadCheckBox = false;

using bustest::waitUntil;

std::shared_ptr<Device> device(const QString &name)
{
    return app->velnor->devices.value(name);
}

std::shared_ptr<Property> property(const QString &deviceName, const QString &name)
{
    const std::shared_ptr<Device> d = device(deviceName);
    return d ? d->properties.value(name) : nullptr;
}

QString received()
{
    return bustest::textValue(property(QStringLiteral("Port Tester"), QStringLiteral("RECEIVED")),
                              QStringLiteral("LOG"));
}

// Counts how often the application's own client asks the own device "Server" for its
// properties (the bus hands such a request to every device).
class EnumerateCounter : public VELNORController
{
public:
    std::atomic<int> count{0};

    void serverDeviceEnumerateProperties(velnor_device *, velnor_client *client, velnor_property *) override
    {
        if (app && client == app->velnor->client)
            ++count;
    }
};

EnumerateCounter *ownEnumerations = new EnumerateCounter;

class ShellEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        apptest::isolateProcess();
        // The bundle: the driver list and the test modules (the built application's resources
        // are not needed: interface files are compiled in).
        m_bundle.emplace(QStringLiteral(R"(<?xml version="1.0"?>
<drivers>
  <driver name="app_test_simulator" description="Port Tester" version="1.0"/>
  <driver name="app_test_extra" description="Extra Tester" version="2.1"/>
  <driver name="indi_simulator_ccd" description="CCD Simulator" version="1.0"/>
</drivers>
)"),
                         QStringList{QStringLiteral("app_test_simulator"), QStringLiteral("app_test_extra")}, true);
        qputenv("VELNOR_SPEECH_ENGINE", "none");

        defaults().setBool(QStringLiteral("load_indi_simulator_ccd"), true);
        defaults().setObject(QStringLiteral("velnorServiceName"), QStringLiteral("shell-test-%1").arg(::getpid()));
        defaults().setObject(QStringLiteral("refreshInterval"), 1);

        app = loadMainInterface();
        app->velnor->addDelegate(ownEnumerations);
        // The end-of-life notice holds the launch: answer it like a user who has read it.
        QTimer notice;
        QObject::connect(&notice, &QTimer::timeout, [] {
            if (QMessageBox *alert = apptest::visibleAlert(QStringLiteral("Important Information"))) {
                noticeText = alert->text() + QLatin1Char('\n') + alert->informativeText();
                noticeHadCheckBox =
                        alert->checkBox() && alert->checkBox()->text() == QStringLiteral("Do not show next time");
                if (alert->checkBox())
                    alert->checkBox()->setChecked(true);
                apptest::clickButton(alert, QStringLiteral("OK"));
            }
        });
        notice.start(20);
        app->applicationWillFinishLaunching();
        app->window->show();
        app->applicationDidFinishLaunching();
    }

    // As the program does once its event loop has ended; no server found from now on is
    // connected either.
    void TearDown() override
    {
        app->velnor->velnorBrowser->stop();
        app->velnor->indiBrowser->stop();
        leaveBus(app->velnor);
    }

private:
    std::optional<bustest::TestBundle> m_bundle;
};

const auto *environment = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

TEST(Shell, LaunchStartsTheBusLoadsTheDriversAndRestoresTheSession)
{
    EXPECT_EQ(noticeText,
              QStringLiteral("Important Information\nThis application is a discontinued product and will no "
                             "longer receive regular updates. We recommend to upgrade to VELNOR Y5 "
                             "(version 5) for continued support and new features."));
    EXPECT_TRUE(noticeHadCheckBox);
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("DoNotShowUpgradeDialog"), false));

    const QStringList pictures = QStandardPaths::standardLocations(QStandardPaths::PicturesLocation);
    ASSERT_FALSE(pictures.isEmpty());
    EXPECT_EQ(QDir::cleanPath(defaults().stringDefault(QStringLiteral("downloadFolder"), QString())),
              QDir::cleanPath(pictures.last()));
    EXPECT_TRUE(QFileInfo(pictures.last()).isDir()) << "the proposed folder is made in a fresh home";
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("load_velnor_ccd_ptp"), false));
    EXPECT_EQ(defaults().integerDefault(QStringLiteral("NSInitialToolTipDelay"), 0), 300);

    // The local server listens and serves the own device.
    ASSERT_TRUE(waitUntil([] { return velnor_get_server_tcp_port() != 0; }));
    EXPECT_TRUE(bustest::waitForListener(velnor_get_server_tcp_port()));
    ASSERT_TRUE(waitUntil([] { return property(QStringLiteral("Server"), QStringLiteral("DRIVERS")) != nullptr; }));
    EXPECT_TRUE(property(QStringLiteral("Server"), QStringLiteral("INFO")));

    // A module with "simulator" in its name loads unless switched off, an executable when its
    // "load_" setting asks for it, and nothing else.
    EXPECT_TRUE(waitUntil([] { return device(QStringLiteral("Port Tester")) != nullptr; }));
    EXPECT_TRUE(waitUntil([] { return device(QStringLiteral("CCD Simulator")) != nullptr; }, std::chrono::seconds(30)));
    EXPECT_FALSE(device(QStringLiteral("Extra Tester")));

    // The log shows the bus's start before the launch line.
    QPlainTextEdit *log = app->window->ui().logText;
    const auto lineOf = [log](const QString &text) {
        const QStringList lines = log->toPlainText().split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].contains(text))
                return i;
        }
        return -1;
    };
    ASSERT_TRUE(waitUntil([&] { return lineOf(QStringLiteral(" VELNOR 2.0_324 OS ")) >= 0; }));
    EXPECT_GE(lineOf(QStringLiteral("VELNOR Started...")), 0);
    EXPECT_LT(lineOf(QStringLiteral("VELNOR Started...")), lineOf(QStringLiteral(" VELNOR 2.0_324 OS ")));

    // A first run of a version opens what is new, and then the preferences.
    EXPECT_FALSE(defaults().contains(QStringLiteral("version_switched")));
    EXPECT_TRUE(apptest::openedPages().contains(ApplicationDelegate::helpURL(true).toString()));
    ASSERT_TRUE(waitUntil([] { return app->preferencePanel->isVisible(); }, std::chrono::seconds(10)));
    app->preferencesCancel();
}

TEST(Shell, TheOwnDeviceOffersPlateSolvingAndRefusesItWithoutASolver)
{
    ASSERT_TRUE(
            waitUntil([] { return property(QStringLiteral("Server"), QStringLiteral("SOLVER_RESULT")) != nullptr; }));
    const std::shared_ptr<Property> control = property(QStringLiteral("Server"), QStringLiteral("SOLVER_CONTROL"));
    ASSERT_TRUE(control);
    EXPECT_EQ(control->itemNames,
              (QStringList{QStringLiteral("SOLVE"), QStringLiteral("SYNC"), QStringLiteral("SYNC_CENTER")}));
    app->velnor->changeSwitchByName(QStringLiteral("Server"), QStringLiteral("SOLVER_CONTROL"), QStringLiteral("SOLVE"),
                                    true);
    EXPECT_TRUE(waitUntil([&] { return control->state() == VELNOR_STATE_ALERT; }));
    EXPECT_FALSE(control->item<SwitchItem>(QStringLiteral("SOLVE"))->value());
}

// Records the order in which the sheet calls the controllers' preference hooks.
QStringList hookTrace;

// Stands in for the delegate's controller in `slot` while it lives, recording its hooks; the real
// one goes back into the slot when it goes, also when an assertion ends the test early.
template<class Base>
class Recording : public Base
{
public:
    Recording(QPointer<Base> &slot, const char *name)
        : m_name(QLatin1String(name))
        , m_slot(slot)
        , m_real(slot)
    {
        slot = this;
    }
    ~Recording() override { m_slot = m_real; }
    void loadPreferences() override { hookTrace.append(QStringLiteral("load ") + m_name); }
    void applyPreferences() override { hookTrace.append(QStringLiteral("apply ") + m_name); }

private:
    QString m_name;
    QPointer<Base> &m_slot;
    const QPointer<Base> m_real;
};

// Asks a server for its properties as a raw INDI client; true once it defines `property` of
// `device`.
bool definesProperty(int port, const QString &deviceName, const QString &name)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (!socket.waitForConnected(5000))
        return false;
    socket.write("<getProperties version=\"1.7\"/>\n");
    QByteArray answer;
    const QByteArray wanted = QStringLiteral("device=\"%1\" name=\"%2\"").arg(deviceName, name).toUtf8();
    return waitUntil([&] {
        answer += socket.readAll();
        return answer.contains(wanted);
    });
}

TEST(Shell, ConfirmingThePreferencesRunsTheHooksInOrderAndRestartsTheServer)
{
    const int oldPort = velnor_get_server_tcp_port();
    QTcpSocket before;
    before.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(oldPort));
    ASSERT_TRUE(before.waitForConnected(5000));
    const int enumerationsBefore = ownEnumerations->count;

    {
        Recording drivers(app->driversController, "drivers");
        Recording services(app->servicesController, "services");
        Recording ports(app->portsController, "ports");
        Recording mount(app->mountAgentController, "mount");
        Recording map(app->mapController, "map");
        Recording imagerImage(app->imagerImageController, "imager image");
        Recording guiderImage(app->guiderImageController, "guider image");
        Recording guider(app->guiderAgentController, "guider");
        Recording imager(app->imagerAgentController, "imager");

        hookTrace.clear();
        app->preferences();
        Ui::Preferences &sheet = app->preferencePanel->ui();
        EXPECT_EQ(sheet.velnorServiceNameField->placeholderText(), defaultServiceName());
        sheet.velnorPortNumberField->clear();
        sheet.velnorServiceTypeField->clear();
        sheet.logLevelPopup->setCurrentIndex(2);
        app->preferencesOK();
    }

    EXPECT_EQ(hookTrace, (QStringList{QStringLiteral("load drivers"), QStringLiteral("load services"),
                                      QStringLiteral("load ports"), QStringLiteral("apply drivers"),
                                      QStringLiteral("apply services"), QStringLiteral("apply ports"),
                                      QStringLiteral("apply mount"), QStringLiteral("apply map"),
                                      QStringLiteral("apply imager image"), QStringLiteral("apply guider image"),
                                      QStringLiteral("apply guider"), QStringLiteral("apply imager")}));
    // Cleared fields store their fall-backs; the log level reaches the bus library at once.
    EXPECT_EQ(defaults().integerDefault(QStringLiteral("velnorPortNumber"), -1), 0);
    EXPECT_EQ(defaults().stringDefault(QStringLiteral("velnorServiceType"), QString()), QStringLiteral("_velnor._tcp"));
    EXPECT_EQ(velnor_get_log_level(), 2);

    // The server went down, its clients with it, and listens again with every property.
    EXPECT_TRUE(waitUntil([&] { return before.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(waitUntil(
            [] {
                return definesProperty(velnor_get_server_tcp_port(), QStringLiteral("Server"), QStringLiteral("INFO"));
            },
            std::chrono::seconds(30)));
    // And 3 s later the application's own client asks for every property again.
    EXPECT_TRUE(waitUntil([&] { return ownEnumerations->count > enumerationsBefore; }, std::chrono::seconds(20)));

    defaults().setObject(QStringLiteral("velnorLogLevel"), 0);
    velnor_set_log_level(0);
}

TEST(Shell, TheServerListConnectsKeepsAndRemovesServersWithTheirAliases)
{
    bustest::IndiServer indiserver({QStringLiteral("indi_simulator_ccd")});
    ASSERT_TRUE(bustest::waitForListener(indiserver.port())) << indiserver.log().toStdString();
    const QString key = QStringLiteral("127.0.0.1:%1").arg(indiserver.port());
    const QString remoteCamera = QStringLiteral("CCD Simulator @ ") + key;
    ServicesController *list = app->servicesController;
    QTableWidget *table = app->preferencePanel->ui().servicesTableView;

    app->preferences();
    list->addAction();
    auto *row = qobject_cast<NetworkCellView *>(table->cellWidget(table->rowCount() - 1, 0));
    ASSERT_TRUE(row);
    row->hostField->selectAll();
    QTest::keyClicks(row->hostField, QStringLiteral("127.0.0.1"));
    row->portField->selectAll();
    QTest::keyClicks(row->portField, QString::number(indiserver.port()));
    QTest::keyClicks(row->aliasField, QStringLiteral("Rig"));
    list->applyPreferences();
    app->preferencesCancel();

    ASSERT_TRUE(waitUntil([&] { return device(remoteCamera) != nullptr; }, std::chrono::seconds(30)));
    EXPECT_EQ(device(remoteCamera)->description(), QStringLiteral("CCD Simulator @ Rig"));
    EXPECT_EQ(defaults().object(QStringLiteral("aliases")).toMap().value(key).toString(), QStringLiteral("Rig"));
    const auto saved = [] {
        QStringList records;
        for (const QVariant &r : defaults().arrayDefault(QStringLiteral("servers"), {}))
            records.append(r.toMap().value(QStringLiteral("host")).toString() + QLatin1Char(':') +
                           r.toMap().value(QStringLiteral("port")).toString());
        return records;
    };
    EXPECT_EQ(saved(), QStringList{key});

    // The next opening shows the kept server with its alias.
    app->preferences();
    ASSERT_EQ(list->configuredServers.size(), 1);
    row = qobject_cast<NetworkCellView *>(table->cellWidget(table->rowCount() - 1, 0));
    EXPECT_EQ(row->aliasField->text(), QStringLiteral("Rig"));

    // Removing it disconnects the server, whose devices go.
    row->hostField->setFocus();
    ASSERT_TRUE(waitUntil([&] { return list->selectedRow == table->rowCount() - 1; }, std::chrono::seconds(5)));
    list->removeAction();
    list->applyPreferences();
    app->preferencesCancel();
    EXPECT_TRUE(waitUntil([&] { return device(remoteCamera) == nullptr; }, std::chrono::seconds(30)));
    // The wrapper forgets the entry on the connection queue, right after the library's disconnect.
    EXPECT_TRUE(waitUntil([] { return app->velnor->configuredServers.isEmpty(); }));
    EXPECT_TRUE(saved().isEmpty());

    // A kept server that does not answer stays in the list.
    const QString offline = QStringLiteral("127.0.0.1:%1").arg(bustest::freePort());
    defaults().setObject(
            QStringLiteral("servers"),
            QVariantList{QVariantMap{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                     {QStringLiteral("port"), offline.section(QLatin1Char(':'), 1).toInt()}}});
    list->loadPreferences();
    list->applyPreferences();
    list->loadPreferences();
    EXPECT_EQ(list->configuredServers.size(), 1);
    EXPECT_EQ(saved(), QStringList{offline});
    defaults().setObject(QStringLiteral("servers"), QVariantList{});
}

TEST(Shell, AKeptServerThatRestartsComesBackByItselfAndTheListShowsItsState)
{
    std::optional<bustest::IndiServer> indiserver(std::in_place, QStringList{QStringLiteral("indi_simulator_focus")});
    const int port = indiserver->port();
    ASSERT_TRUE(bustest::waitForListener(port)) << indiserver->log().toStdString();
    const QString remoteFocuser = QStringLiteral("Focuser Simulator @ 127.0.0.1:%1").arg(port);
    ServicesController *list = app->servicesController;
    Ui::Preferences &sheet = app->preferencePanel->ui();
    QTableWidget *table = sheet.servicesTableView;
    const auto lastRow = [&] {
        return table->rowCount() ? qobject_cast<NetworkCellView *>(table->cellWidget(table->rowCount() - 1, 0))
                                 : nullptr;
    };
    const auto shownState = [&] {
        NetworkCellView *row = lastRow();
        return row && row->stateField ? row->stateField->text() : QString();
    };
    const auto logLines = [](const QString &text) {
        return app->window->ui().logText->toPlainText().count(text);
    };

    app->preferences();
    list->addAction();
    NetworkCellView *row = lastRow();
    ASSERT_TRUE(row);
    row->hostField->selectAll();
    QTest::keyClicks(row->hostField, QStringLiteral("127.0.0.1"));
    row->portField->selectAll();
    QTest::keyClicks(row->portField, QString::number(port));
    list->applyPreferences();
    app->preferencesCancel();
    ASSERT_TRUE(waitUntil([&] { return device(remoteFocuser) != nullptr; }, std::chrono::seconds(30)));

    // The sheet, open on the server list, shows the server connected.
    app->preferences();
    sheet.tabs->setCurrentWidget(sheet.serversTab);
    ASSERT_TRUE(waitUntil([&] { return shownState() == QStringLiteral("Connected"); }, std::chrono::seconds(10)));

    // The server goes: its devices go, the open list says it is being reconnected and the log
    // says so once.
    const QString lost = QStringLiteral("Server 127.0.0.1:%1 closed the connection: connecting again").arg(port);
    indiserver.reset();
    ASSERT_TRUE(waitUntil([&] { return device(remoteFocuser) == nullptr; }, std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] { return shownState() == QStringLiteral("Reconnecting…"); }, std::chrono::seconds(30)))
            << shownState().toStdString();
    const testsupport::Screenshot away = testsupport::showAndGrab(app->preferencePanel, "server-list-reconnecting.png");
    EXPECT_TRUE(away.painted);
    ASSERT_TRUE(waitUntil([&] { return logLines(lost) == 1; }, std::chrono::seconds(10)));

    // Back on the same port: the connection comes back by itself, with the devices.
    indiserver.emplace(QStringList{QStringLiteral("indi_simulator_focus")}, port);
    ASSERT_TRUE(bustest::waitForListener(port)) << indiserver->log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return device(remoteFocuser) != nullptr; }, std::chrono::seconds(90)));
    ASSERT_TRUE(waitUntil([&] { return shownState() == QStringLiteral("Connected"); }, std::chrono::seconds(10)))
            << shownState().toStdString();
    const testsupport::Screenshot back = testsupport::showAndGrab(app->preferencePanel, "server-list-back.png");
    EXPECT_TRUE(back.painted);
    EXPECT_EQ(logLines(lost), 1);
    EXPECT_EQ(app->velnor->configuredServers.size(), 1);

    // Removed from the list, it is disconnected for good.
    row = lastRow();
    ASSERT_TRUE(row);
    row->hostField->setFocus();
    ASSERT_TRUE(waitUntil([&] { return list->selectedRow == table->rowCount() - 1; }, std::chrono::seconds(5)));
    list->removeAction();
    list->applyPreferences();
    app->preferencesCancel();
    EXPECT_TRUE(waitUntil([&] { return device(remoteFocuser) == nullptr; }, std::chrono::seconds(30)));
    EXPECT_TRUE(waitUntil([] { return app->velnor->configuredServers.isEmpty(); }));
}

// Listens on 127.0.0.1 under a few names, a port each, and writes down in the order it sees them
// each connection that opens ("open <name>") and each that the other side closes ("close
// <name>"). Within one look at its sockets it takes the closes before the new connections, so a
// close that came before a connection is written before it.
class ConnectionRecorder
{
public:
    explicit ConnectionRecorder(const QStringList &names)
    {
        for (const QString &name : names) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
                ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
                ADD_FAILURE() << "cannot listen for " << name.toStdString();
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            m_listeners.push_back({name, fd, ntohs(address.sin_port)});
        }
        if (::pipe2(m_stop, O_CLOEXEC) != 0)
            ADD_FAILURE() << "no pipe";
        m_thread = std::thread([this] { run(); });
    }

    ~ConnectionRecorder()
    {
        (void)!::write(m_stop[1], "x", 1);
        m_thread.join();
        for (const Socket &s : m_listeners)
            ::close(s.fd);
        for (const Socket &s : m_connections)
            ::close(s.fd);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }

    int port(const QString &name) const
    {
        for (const Socket &s : m_listeners) {
            if (s.name == name)
                return s.port;
        }
        return 0;
    }

    QStringList events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    struct Socket
    {
        QString name;
        int fd;
        int port;
    };

    void note(const QString &event)
    {
        std::lock_guard lock(m_mutex);
        m_events.append(event);
    }

    void run()
    {
        for (;;) {
            std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}};
            for (const Socket &s : m_connections)
                fds.push_back({s.fd, POLLIN, 0});
            for (const Socket &s : m_listeners)
                fds.push_back({s.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0)
                return;
            if (fds[0].revents)
                return;
            // Closes first: what the other side says is read and dropped until its end.
            const size_t open = m_connections.size();
            for (size_t i = open; i-- > 0;) {
                if (!fds[1 + i].revents)
                    continue;
                char buffer[4096];
                const ssize_t n = ::recv(m_connections[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
                    continue;
                note(QStringLiteral("close ") + m_connections[i].name);
                ::close(m_connections[i].fd);
                m_connections.erase(m_connections.begin() + static_cast<std::ptrdiff_t>(i));
            }
            for (size_t i = 0; i < m_listeners.size(); ++i) {
                if (!fds[1 + open + i].revents)
                    continue;
                const int fd = ::accept4(m_listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                note(QStringLiteral("open ") + m_listeners[i].name);
                m_connections.push_back({m_listeners[i].name, fd, 0});
            }
        }
    }

    std::vector<Socket> m_listeners;
    std::vector<Socket> m_connections;
    int m_stop[2] = {-1, -1};
    mutable std::mutex m_mutex;
    QStringList m_events;
    std::thread m_thread;
};

TEST(Shell, AnEditedServerAddressClosesTheOldConnectionBeforeTheNewOneOpens)
{
    ConnectionRecorder peers({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    ServicesController *list = app->servicesController;
    QTableWidget *table = app->preferencePanel->ui().servicesTableView;
    // Opens the sheet, gives the last kept row the peer's address, confirms the list and closes
    // the sheet again, as the user would; the connections go on behind it.
    const auto confirmAddress = [&](const QString &peer, bool addRow) {
        app->preferences();
        if (addRow)
            list->addAction();
        auto *row = qobject_cast<NetworkCellView *>(table->cellWidget(table->rowCount() - 1, 0));
        ASSERT_TRUE(row);
        row->hostField->selectAll();
        QTest::keyClicks(row->hostField, QStringLiteral("127.0.0.1"));
        row->portField->selectAll();
        QTest::keyClicks(row->portField, QString::number(peers.port(peer)));
        list->applyPreferences();
        app->preferencesCancel();
    };
    const auto connectedPorts = [] {
        QList<int> ports;
        for (const velnor_server_entry *entry : std::as_const(app->velnor->configuredServers))
            ports.append(entry->port);
        return ports;
    };

    confirmAddress(QStringLiteral("A"), true);
    ASSERT_TRUE(waitUntil([&] { return connectedPorts() == QList<int>{peers.port(QStringLiteral("A"))}; }));

    // A new address: the peer sees the old connection closed before the new one opens.
    confirmAddress(QStringLiteral("B"), false);
    ASSERT_TRUE(waitUntil([&] { return connectedPorts() == QList<int>{peers.port(QStringLiteral("B"))}; }));
    EXPECT_EQ(peers.events(),
              (QStringList{QStringLiteral("open A"), QStringLiteral("close A"), QStringLiteral("open B")}));

    // Two confirmations in a row, the second before the first has connected anything: the second
    // closes what the first opened, and only the last address stays connected.
    confirmAddress(QStringLiteral("A"), false);
    confirmAddress(QStringLiteral("C"), false);
    EXPECT_TRUE(waitUntil([&] { return peers.events().size() >= 7; }));
    EXPECT_EQ(peers.events().mid(3), (QStringList{QStringLiteral("close B"), QStringLiteral("open A"),
                                                  QStringLiteral("close A"), QStringLiteral("open C")}));
    EXPECT_TRUE(waitUntil([&] { return connectedPorts() == QList<int>{peers.port(QStringLiteral("C"))}; }));

    // Leave no kept server behind for the tests that follow.
    app->preferences();
    list->configuredServers.clear();
    list->applyPreferences();
    app->preferencesCancel();
    EXPECT_TRUE(waitUntil([&] { return peers.events().endsWith(QStringLiteral("close C")); }));
    EXPECT_TRUE(waitUntil([] { return app->velnor->configuredServers.isEmpty(); }));
}

TEST(Shell, ThePortsTabSendsOnlyThePortsTheUserChose)
{
    PortsController *ports = app->portsController;
    const auto cellOf = [ports](const QString &name) -> PortsCellView * {
        const qsizetype row = ports->devices.indexOf(name);
        return row < 0 ? nullptr : ports->ports.value(row);
    };
    ASSERT_TRUE(
            waitUntil([] { return property(QStringLiteral("Port Tester"), QStringLiteral("RECEIVED")) != nullptr; }));
    app->preferences();
    PortsCellView *tester = cellOf(QStringLiteral("Port Tester"));
    PortsCellView *bare = cellOf(QStringLiteral("Bare Port Tester"));
    ASSERT_TRUE(tester && bare);
    QStringList offered;
    for (int i = 0; i < tester->comboBox->count(); ++i)
        offered.append(tester->comboBox->itemText(i));
    EXPECT_EQ(offered, (QStringList{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyACM0")}));
    EXPECT_EQ(tester->comboBox->currentText(), QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(bare->comboBox->currentText(), PortsController::undefinedPort());

    // Unchanged rows send nothing: the refresh that follows is the first thing the device hears.
    ports->applyPreferences();
    ports->refreshAction();
    ASSERT_TRUE(waitUntil([] { return received().contains(QStringLiteral("REFRESH")); }));
    EXPECT_EQ(received(), QStringLiteral("Port Tester:REFRESH;"));

    // A chosen port goes out with a save of the configuration; a row without a port never does.
    tester = cellOf(QStringLiteral("Port Tester"));
    bare = cellOf(QStringLiteral("Bare Port Tester"));
    tester->comboBox->setCurrentText(QStringLiteral("/dev/ttyACM0"));
    bare->comboBox->setCurrentText(QStringLiteral("/dev/ttyS0"));
    ports->applyPreferences();
    app->preferencesCancel();
    ASSERT_TRUE(waitUntil([] { return received().contains(QStringLiteral("SAVE")); }));
    EXPECT_EQ(received(), QStringLiteral("Port Tester:REFRESH;Port Tester:PORT=/dev/ttyACM0;Port Tester:SAVE;"));
    // The table follows the device.
    EXPECT_TRUE(waitUntil([&] {
        PortsCellView *cell = cellOf(QStringLiteral("Port Tester"));
        return cell && cell->comboBox->currentText() == QStringLiteral("/dev/ttyACM0");
    }));
}

TEST(Shell, TheDriversTabLoadsAndUnloadsByTickAndLeavesUntickedNewcomers)
{
    DriversController *drivers = app->driversController;
    QAbstractTableModel *model = drivers->model();
    const auto rowOf = [](const QString &name) {
        return static_cast<int>(app->velnor->driverNames.indexOf(name));
    };
    const auto loaded = [](const char *name) {
        const std::shared_ptr<Driver> d = app->velnor->drivers.value(QLatin1String(name));
        return d && d->state;
    };
    ASSERT_TRUE(waitUntil([] { return device(QStringLiteral("CCD Simulator")) != nullptr; }, std::chrono::seconds(30)));

    app->preferences();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->headerData(0, Qt::Horizontal, Qt::UserRole).toString(), QStringLiteral("driver_loaded"));
    EXPECT_EQ(model->index(rowOf(QStringLiteral("app_test_extra")), 1).data().toString(),
              QStringLiteral("Extra Tester (2.1)"));
    EXPECT_EQ(model->index(rowOf(QStringLiteral("indi_simulator_ccd")), 1).data().toString(),
              QStringLiteral("CCD Simulator [INDI] (1.0)"));
    EXPECT_EQ(model->index(rowOf(QStringLiteral("app_test_simulator")), 0)
                      .data(Qt::CheckStateRole)
                      .value<Qt::CheckState>(),
              Qt::Checked);
    EXPECT_EQ(model->index(rowOf(QStringLiteral("app_test_extra")), 0).data(Qt::CheckStateRole).value<Qt::CheckState>(),
              Qt::Unchecked);

    model->setData(model->index(rowOf(QStringLiteral("app_test_simulator")), 0), Qt::Unchecked, Qt::CheckStateRole);
    model->setData(model->index(rowOf(QStringLiteral("app_test_extra")), 0), Qt::Checked, Qt::CheckStateRole);
    // A driver without a tick entry keeps its state.
    drivers->state.remove(QStringLiteral("indi_simulator_ccd"));
    drivers->applyPreferences();
    app->preferencesCancel();

    EXPECT_TRUE(waitUntil([] { return device(QStringLiteral("Extra Tester")) != nullptr; }));
    EXPECT_TRUE(waitUntil([] { return device(QStringLiteral("Port Tester")) == nullptr; }));
    EXPECT_TRUE(loaded("indi_simulator_ccd"));
    EXPECT_TRUE(device(QStringLiteral("CCD Simulator")));
    EXPECT_TRUE(waitUntil([] { return !defaults().boolDefault(QStringLiteral("load_app_test_simulator"), true); }));
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("load_app_test_extra"), false));
}

TEST(Shell, ThePeriodicRefreshHandsTheStoredSiteToTheSkyMap)
{
    defaults().setObject(QStringLiteral("latitude"), 48.5);
    defaults().setObject(QStringLiteral("longitude"), 9.25);
    defaults().setObject(QStringLiteral("elevation"), 410.0);
    EXPECT_TRUE(waitUntil(
            [] {
                return app->mapController->mapView->site() == MapView::Site{48.5, 9.25, 410.0};
            },
            std::chrono::seconds(10)));
}

TEST(Shell, TheMountCommandOpensTheMountPanelWhoseMapButtonShowsTheSkyMapWindow)
{
    MountAgentController *mount = app->mountAgentController;
    ASSERT_TRUE(mount && mount->window && mount->mapButton);
    // The panel draws on the sky-map window's own map, not on a map of its own.
    EXPECT_EQ(mount->mapController, app->mapController);
    EXPECT_EQ(mount->mapView, app->mapController->mapView);

    app->window->ui().actionMount->trigger();
    EXPECT_TRUE(waitUntil([mount] { return mount->window->isVisible(); }));
    app->mapController->window->hide();
    mount->mapButton->click();
    EXPECT_TRUE(waitUntil([] { return app->mapController->window->isVisible(); }));

    // The panel's title follows the main window's.
    const bool titleShown = mount->window->titleVisible();
    app->toggleTitle();
    EXPECT_EQ(mount->window->titleVisible(), app->window->titleVisible());
    if (mount->window->titleVisible() != titleShown)
        app->toggleTitle();
    mount->window->hide();
    app->mapController->window->hide();
}

// The Window menu reaches both image viewers: an entry shows its viewer, also after the user closed it.
TEST(Shell, TheWindowMenuShowsTheImageViewersAlsoAfterTheUserClosedThem)
{
    Ui::MainWindow &main = app->window->ui();
    const struct
    {
        QAction *entry;
        ImageController *viewer;
    } cases[] = {{main.actionImagerViewer, app->imagerImageController},
                 {main.actionGuiderViewer, app->guiderImageController}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry->text().toStdString());
        ASSERT_TRUE(c.viewer);
        EXPECT_TRUE(main.windowMenu->actions().contains(c.entry));
        c.entry->trigger();
        EXPECT_TRUE(waitUntil([&] { return c.viewer->window()->isVisible(); }));
        c.viewer->window()->close();
        ASSERT_FALSE(c.viewer->window()->isVisible());
        c.entry->trigger();
        EXPECT_TRUE(waitUntil([&] { return c.viewer->window()->isVisible(); }));
    }
    // The quit below saves the imager viewer open and the guider viewer closed.
    app->guiderImageController->window()->close();
}

TEST(Shell, QuittingWithAConnectedDeviceAsksFirst)
{
    ASSERT_TRUE(waitUntil(
            [] { return property(QStringLiteral("Extra Tester"), QStringLiteral("CONNECTION")) != nullptr; }));
    app->velnor->changeSwitchByName(QStringLiteral("Extra Tester"), QStringLiteral("CONNECTION"),
                                    QStringLiteral("CONNECTED"), true);
    ASSERT_TRUE(waitUntil([] { return device(QStringLiteral("Extra Tester"))->connected; }));
    QSignalSpy terminated(app, &ApplicationDelegate::terminated);

    // A guiding record open at the quit ends there, with what it holds.
    QTemporaryDir recordFolder;
    ASSERT_TRUE(recordFolder.isValid());
    GuiderAgentController::dialogShown = [&recordFolder](QDialog *dialog) {
        if (auto *chooser = qobject_cast<QFileDialog *>(dialog)) {
            chooser->setDirectory(recordFolder.path());
            chooser->selectFile(recordFolder.path());
            static_cast<QDialog *>(chooser)->accept();
        }
    };
    const QPointer<GuiderAgentController> guider = app->guiderAgentController;
    ASSERT_TRUE(guider);
    guider->recordAction();
    GuiderAgentController::dialogShown = nullptr;
    ASSERT_TRUE(guider->recording());
    guider->writeRecordRow({1, 2, 3, 4, 5, 6, 0});

    const QString question = QStringLiteral("Are you sure to want to quit ") + defaultServiceName();
    app->terminate(nullptr);
    QMessageBox *sheet = apptest::visibleAlert(question);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->informativeText().endsWith(QStringLiteral(" is in opened!")));
    EXPECT_TRUE(device(sheet->informativeText().chopped(14))->connected) << sheet->informativeText().toStdString();
    ASSERT_TRUE(apptest::clickButton(sheet, QStringLiteral("Cancel")));
    QCoreApplication::processEvents();
    EXPECT_FALSE(app->isTerminated());
    EXPECT_TRUE(terminated.isEmpty());

    app->terminate(nullptr);
    sheet = apptest::visibleAlert(question);
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(apptest::clickButton(sheet, QStringLiteral("Quit")));
    ASSERT_TRUE(waitUntil([&] { return terminated.size() == 1; }, std::chrono::seconds(30)));
    EXPECT_FALSE(apptest::visibleAlert(question)) << "no second sheet";
    ASSERT_TRUE(guider);
    EXPECT_FALSE(guider->recording()) << "the quit closed the guiding record";
    const QStringList records = QDir(recordFolder.path()).entryList({QStringLiteral("*.csv")}, QDir::Files);
    ASSERT_EQ(records.size(), 1);
    QFile record(recordFolder.filePath(records.first()));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    EXPECT_EQ(record.readAll().count('\n'), 2) << "the header and the row";

    // The quit stopped the driver executables and saved the windows.
    for (const velnor_subprocess_entry &entry : velnor_available_subprocesses)
        EXPECT_FALSE(velnor_get_subprocess_started(&entry)) << entry.path;
    EXPECT_TRUE(defaults().contains(QStringLiteral("ImagerIsVisible")));
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("ImagerViewerIsVisible"), false));
    EXPECT_FALSE(defaults().boolDefault(QStringLiteral("GuiderViewerIsVisible"), true));
    EXPECT_EQ(defaults().object(QStringLiteral("ImagerViewerFrame")).toRect(),
              app->imagerImageController->window()->geometry());
    // The mount panel and the sky map, shown and closed again, keep their frames and stay closed.
    for (const auto &[name, window] : {std::pair{"Mount", static_cast<QWidget *>(app->mountAgentController->window)},
                                       std::pair{"SkyMap", static_cast<QWidget *>(app->mapController->window)}}) {
        EXPECT_FALSE(defaults().boolDefault(QLatin1String(name) + QStringLiteral("IsVisible"), true)) << name;
        EXPECT_EQ(defaults().object(QLatin1String(name) + QStringLiteral("Frame")).toRect(), window->geometry())
                << name;
    }
    EXPECT_EQ(defaults().integerDefault(QStringLiteral("MoountToolbarMode"), -1), 2);
}

} // namespace

// The own device's solver properties as other bus clients see them: Debian's indi_getprop and
// indi_setprop against the wrapper's local server on 127.0.0.1, and the wrapper's own model of
// "Server" for the order of the updates. A solve request is also carried out end to end, by the real
// astrometry agent in a velnor-host peer, on a frame whose centre is known.

#include "tests/panels/solver/SolverPanelFixture.h"
#include "tests/panels/solver/SolverRemoteAgent.h"

#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "tests/bus/BusFixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace solverpaneltest;

namespace {

const QString serverDevice = QStringLiteral("Server");

// A raw client of the local server: every definition and update of the own device's solver
// properties it receives, in order, as "NAME State" lines (the wrapper's own model shows only the
// latest state of a property by the time it notifies, so the order is read off the wire).
class ServerUpdates
{
public:
    QStringList lines;
    bool connect()
    {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(velnor_get_server_tcp_port()));
        if (!m_socket.waitForConnected(5000))
            return false;
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { read(); });
        m_socket.write("<getProperties version=\"1.7\" device=\"Server\"/>\n");
        return waitFor([this] {
            return lines.contains(QStringLiteral("SOLVER_RESULT Ok")) ||
                   lines.contains(QStringLiteral("SOLVER_RESULT Idle")) ||
                   lines.contains(QStringLiteral("SOLVER_RESULT Alert")) ||
                   lines.contains(QStringLiteral("SOLVER_RESULT Busy"));
        });
    }

    // Writes raw protocol text on this client's connection; the server handles one connection's
    // messages in order.
    void send(const QByteArray &xml)
    {
        m_socket.write(xml);
        m_socket.flush();
    }

private:
    void read()
    {
        m_pending += QString::fromUtf8(m_socket.readAll());
        static const QRegularExpression tag(QStringLiteral(R"(<(?:def|set)\w+Vector\b[^>]*>)"));
        static const QRegularExpression name(QStringLiteral(R"re(\bname="([^"]*)")re"));
        static const QRegularExpression device(QStringLiteral(R"re(\bdevice="([^"]*)")re"));
        static const QRegularExpression state(QStringLiteral(R"re(\bstate="([^"]*)")re"));
        qsizetype consumed = 0;
        QRegularExpressionMatchIterator it = tag.globalMatch(m_pending);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            const QString text = m.captured(0);
            consumed = m.capturedEnd(0);
            if (device.match(text).captured(1) != serverDevice)
                continue;
            const QString property = name.match(text).captured(1);
            if (property.startsWith(QLatin1String("SOLVER_")))
                lines << property + QLatin1Char(' ') + state.match(text).captured(1);
        }
        m_pending = m_pending.mid(consumed);
    }
    QTcpSocket m_socket;
    QString m_pending;
};

ServerUpdates &serverUpdates()
{
    static ServerUpdates *updates = [] {
        auto *u = new ServerUpdates;
        EXPECT_TRUE(u->connect());
        return u;
    }();
    return *updates;
}

QStringList solverGetprop(const QString &query)
{
    return bustest::runTool(QStringLiteral("indi_getprop"),
                            {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                             QString::number(velnor_get_server_tcp_port()), QStringLiteral("-t"), QStringLiteral("5"),
                             query})
            .lines;
}

int solverSetprop(const QString &assignment)
{
    return bustest::runTool(QStringLiteral("indi_setprop"),
                            {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                             QString::number(velnor_get_server_tcp_port()), assignment})
            .exitCode;
}

bool serverReady()
{
    solverSession();
    if (!waitFor([] { return velnor_get_server_tcp_port() != 0; }) ||
        !waitForProperty(serverDevice, QStringLiteral("SOLVER_RESULT")))
        return false;
    serverUpdates();
    return true;
}

int firstLineWith(const QStringList &lines, const QString &prefix)
{
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].startsWith(prefix))
            return i;
    return -1;
}

const QString controlBusy = QStringLiteral("SOLVER_CONTROL Busy");
const QString controlOk = QStringLiteral("SOLVER_CONTROL Ok");
const QString controlAlert = QStringLiteral("SOLVER_CONTROL Alert");
const QString resultBusy = QStringLiteral("SOLVER_RESULT Busy");
const QString resultOk = QStringLiteral("SOLVER_RESULT Ok");
const QString resultAlert = QStringLiteral("SOLVER_RESULT Alert");

} // namespace

TEST(SolverServer, ClientsListTheSolverPropertiesAfterInfoAndDrivers)
{
    ASSERT_TRUE(serverReady());
    const QStringList all = solverGetprop(QStringLiteral("Server.*.*"));
    const int info = firstLineWith(all, QStringLiteral("Server.INFO.")),
              drivers = firstLineWith(all, QStringLiteral("Server.DRIVERS.")),
              control = firstLineWith(all, QStringLiteral("Server.SOLVER_CONTROL.")),
              result = firstLineWith(all, QStringLiteral("Server.SOLVER_RESULT."));
    ASSERT_GE(info, 0) << all.join(QLatin1Char(' ')).toStdString();
    EXPECT_LT(info, drivers);
    EXPECT_LT(drivers, control);
    EXPECT_LT(control, result);
    for (const char *line :
         {"Server.SOLVER_CONTROL.SOLVE=Off", "Server.SOLVER_CONTROL.SYNC=Off", "Server.SOLVER_CONTROL.SYNC_CENTER=Off"})
        EXPECT_TRUE(all.contains(QString::fromUtf8(line))) << line;
    for (const char *item : {"RA=", "DEC=", "ORIENTATION=", "SCALE="})
        EXPECT_GE(firstLineWith(all, QStringLiteral("Server.SOLVER_RESULT.") + QString::fromUtf8(item)), 0) << item;
    // Asked for one property, a client gets that one alone.
    const QStringList one = solverGetprop(QStringLiteral("Server.SOLVER_RESULT.*"));
    EXPECT_EQ(one.size(), 4) << one.join(QLatin1Char(' ')).toStdString();

    const std::shared_ptr<Property> results = property(serverDevice, QStringLiteral("SOLVER_RESULT"));
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->isReadOnly());
    struct Range
    {
        const char *item;
        double min, max;
    } ranges[] = {{"RA", 0, 24}, {"DEC", -180, 180}, {"ORIENTATION", 0, 360}, {"SCALE", 0, 1000}};
    for (const Range &r : ranges) {
        const std::shared_ptr<NumberItem> item = results->item<NumberItem>(QString::fromUtf8(r.item));
        ASSERT_TRUE(item) << r.item;
        EXPECT_EQ(item->min(), r.min) << r.item;
        EXPECT_EQ(item->max(), r.max) << r.item;
    }
}

TEST(SolverServer, ASolveRequestMakesThePanelSolveAndClientsSeeTheOutcome)
{
    ASSERT_TRUE(serverReady());
    SolverController &p = *solverSession().panel;
    bindImagerAgent(nullptr);
    p.astrometryAgentButton->setChecked(true);
    serverUpdates().lines.clear();
    clearLog();
    ASSERT_EQ(solverSetprop(QStringLiteral("Server.SOLVER_CONTROL.SOLVE=On")), 0);
    // Busy from the request, then the panel's solve ends: without a solver agent, refused.
    ASSERT_TRUE(waitFor([] { return serverUpdates().lines.contains(controlAlert); }))
            << serverUpdates().lines.join(QLatin1Char(',')).toStdString();
    const QStringList seen = serverUpdates().lines;
    EXPECT_EQ(seen.mid(0, 2), (QStringList{resultBusy, controlBusy}));
    EXPECT_TRUE(seen.contains(resultAlert));
    EXPECT_FALSE(switchOn(serverDevice, QStringLiteral("SOLVER_CONTROL"), QStringLiteral("SOLVE")));
    EXPECT_FALSE(p.running.load());
    EXPECT_EQ(p.statusText->text(), QStringLiteral("No astrometry agent detected"));
    // The stand-in's refusal is gone.
    EXPECT_FALSE(logged(QStringLiteral("No plate solver in this build")) ||
                 logged(QStringLiteral("Plate solving: No plate solver in this build")));
}

TEST(SolverServer, SolveAndSyncInOneRequestGetOneBusyUpdateFromTheHandler)
{
    ASSERT_TRUE(serverReady());
    SolverController &p = *solverSession().panel;
    bindImagerAgent(nullptr);
    p.astrometryAgentButton->setChecked(true);
    serverUpdates().lines.clear();
    clearLog();
    ASSERT_EQ(solverSetprop(QStringLiteral("Server.SOLVER_CONTROL.SOLVE;SYNC=On;On")), 0);
    // Both run: the sync task reports OK, the solve and the sync's agent solve (without a solver agent)
    // are refused; in either order. The solve's refusal ends with the result's alert, which is waited
    // for too, so that none of this request's updates arrives in the next test.
    ASSERT_TRUE(waitFor([] {
        const QStringList &lines = serverUpdates().lines;
        return lines.contains(controlOk) && lines.contains(controlAlert) && lines.contains(resultAlert);
    })) << serverUpdates().lines.join(QLatin1Char(',')).toStdString();
    const QStringList seen = serverUpdates().lines;
    EXPECT_EQ(seen.mid(0, 2), (QStringList{resultBusy, controlBusy}));
    EXPECT_EQ(seen.count(controlBusy), 1) << seen.join(QLatin1Char(',')).toStdString();
    logBarrier();
    EXPECT_EQ(loggedCount(QStringLiteral("Plate solving: No astrometry agent detected")), 2);
    for (const char *item : {"SOLVE", "SYNC"})
        EXPECT_FALSE(switchOn(serverDevice, QStringLiteral("SOLVER_CONTROL"), QString::fromUtf8(item))) << item;
}

TEST(SolverServer, SyncRequestsAreBusyFromTheHandlerThenOkFromTheirTask)
{
    ASSERT_TRUE(serverReady());
    SolverController &p = *solverSession().panel;
    // The web service without a related mount agent: the mount steps send nothing and leave the
    // status alone.
    bindImagerAgent(nullptr);
    p.webServiceButton->setChecked(true);
    for (const char *item : {"SYNC", "SYNC_CENTER"}) {
        serverUpdates().lines.clear();
        ASSERT_EQ(solverSetprop(QStringLiteral("Server.SOLVER_CONTROL.%1=On").arg(QString::fromUtf8(item))), 0);
        ASSERT_TRUE(waitFor([] { return serverUpdates().lines.contains(controlOk); }))
                << item << serverUpdates().lines.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(serverUpdates().lines, (QStringList{controlBusy, controlOk})) << item;
        EXPECT_FALSE(switchOn(serverDevice, QStringLiteral("SOLVER_CONTROL"), QString::fromUtf8(item))) << item;
    }
    // A second request while none runs starts a second sync: with the agent service and no solver
    // agent, each one's agent solve is refused.
    p.astrometryAgentButton->setChecked(true);
    clearLog();
    for (int i = 0; i < 2; ++i) {
        serverUpdates().lines.clear();
        ASSERT_EQ(solverSetprop(QStringLiteral("Server.SOLVER_CONTROL.SYNC=On")), 0);
        ASSERT_TRUE(waitFor([] { return serverUpdates().lines.contains(controlOk); }));
    }
    logBarrier();
    EXPECT_EQ(loggedCount(QStringLiteral("Plate solving: No astrometry agent detected")), 2);
}

TEST(SolverServer, ASolutionIsPublishedAlsoWhenTheControlIsAlreadyOkAndWritesToTheResultAreIgnored)
{
    ASSERT_TRUE(serverReady());
    SolverController &p = *solverSession().panel;
    // The web service without a related mount agent: the sync requests below are the control's
    // Busy and OK alone.
    bindImagerAgent(nullptr);
    p.webServiceButton->setChecked(true);
    // A sync request leaves the control OK before any solution.
    serverUpdates().lines.clear();
    ASSERT_EQ(solverSetprop(QStringLiteral("Server.SOLVER_CONTROL.SYNC=On")), 0);
    ASSERT_TRUE(waitFor([] { return serverUpdates().lines.contains(controlOk); }));

    p.raResultText->setText(QStringLiteral("05:30:00"));
    p.decResultText->setText(QStringLiteral("-20:15:00"));
    p.orientationResultText->setText(QStringLiteral("12.5"));
    p.scaleResultText->setText(QStringLiteral("1.25"));
    serverUpdates().lines.clear();
    p.setSolved();
    ASSERT_TRUE(waitFor([] { return serverUpdates().lines.contains(resultOk); }));
    EXPECT_EQ(serverUpdates().lines, QStringList{resultOk});
    const QString dev = serverDevice, res = QStringLiteral("SOLVER_RESULT");
    EXPECT_DOUBLE_EQ(number(dev, res, QStringLiteral("RA")), 5.5);
    EXPECT_DOUBLE_EQ(number(dev, res, QStringLiteral("DEC")), -20.25);
    EXPECT_DOUBLE_EQ(number(dev, res, QStringLiteral("ORIENTATION")), 12.5);
    EXPECT_DOUBLE_EQ(number(dev, res, QStringLiteral("SCALE")), 1.25);

    // A solver's angle west of north is published in the item's range 0…360.
    p.orientationResultText->setText(QStringLiteral("-30"));
    serverUpdates().lines.clear();
    p.setSolved();
    ASSERT_TRUE(waitFor([] { return serverUpdates().lines.contains(resultOk); }));
    EXPECT_DOUBLE_EQ(number(dev, res, QStringLiteral("ORIENTATION")), 330);

    // A client's write to the result changes nothing; a sync request after it is the barrier.
    serverUpdates().lines.clear();
    solverSetprop(QStringLiteral("Server.SOLVER_RESULT.RA=7"));
    ASSERT_EQ(solverSetprop(QStringLiteral("Server.SOLVER_CONTROL.SYNC=On")), 0);
    ASSERT_TRUE(waitFor([] { return serverUpdates().lines.contains(controlOk); }));
    EXPECT_EQ(serverUpdates().lines, (QStringList{controlBusy, controlOk}));
    EXPECT_DOUBLE_EQ(number(dev, res, QStringLiteral("RA")), 5.5);
}

TEST(SolverServer, AfterTheDevicesDetachmentStatusOperationsPublishNothing)
{
    ASSERT_TRUE(serverReady());
    VELNOR *bus = solverSession().bus;
    // A panel of its own attached to the wrapper's device record, detached again.
    auto *panel = new SolverController;
    panel->serverDeviceAttached(bus->device);
    ASSERT_TRUE(panel->ownRecords->control);
    panel->serverDeviceDetached(bus->device);
    EXPECT_TRUE(panel->ownRecords->released);
    EXPECT_FALSE(panel->ownRecords->control);
    EXPECT_FALSE(panel->ownRecords->result);
    const std::shared_ptr<OwnSolverRecords> records = panel->ownRecords;
    serverUpdates().lines.clear();
    panel->setBusy(QStringLiteral("after detachment"));
    panel->setFailed();
    // The publishing tasks ran (queued after the two above) and found the records released.
    std::atomic<bool> drained{false};
    asyncGlobalAfter([&drained] { drained = true; }, 0.2);
    ASSERT_TRUE(waitFor([&drained] { return drained.load(); }));
    {
        std::lock_guard lock(records->mutex);
        EXPECT_TRUE(records->released);
    }
    settle(200);
    EXPECT_TRUE(serverUpdates().lines.isEmpty()) << serverUpdates().lines.join(QLatin1Char(',')).toStdString();
    delete panel;
}

TEST(SolverServer, ASolveRequestSolvesTheFrameOnShowAndClientsReadItsCentreInHoursAndDegrees)
{
    ASSERT_TRUE(serverReady());
    const QString notReady = chooseRemoteAgentService();
    ASSERT_TRUE(notReady.isEmpty()) << notReady.toStdString();
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    // A rotated frame at RA 6 h, Dec +20°: a client that read RA as degrees or Dec as hours would be
    // far off.
    const velnor::solver::test::SkyView view = velnor::solver::test::viewAt(
            solvertest::kPeerEquator.raDeg, solvertest::kPeerEquator.decDeg, solvertest::kPeerScaleDeg, 30, false);
    s.viewer->setCurrent(remoteAgentTopDownFrame(view));
    for (QLineEdit *field :
         {p.raResultText.data(), p.decResultText.data(), p.orientationResultText.data(), p.scaleResultText.data()})
        field->clear();
    serverUpdates().lines.clear();

    ASSERT_EQ(solverSetprop(QStringLiteral("Server.SOLVER_CONTROL.SOLVE=On")), 0);
    ASSERT_TRUE(waitFor(
            [] {
                const QStringList &seen = serverUpdates().lines;
                return seen.contains(resultOk) || seen.contains(resultAlert);
            },
            std::chrono::seconds(300)))
            << serverUpdates().lines.join(QLatin1Char(',')).toStdString();
    const QStringList seen = serverUpdates().lines;
    EXPECT_EQ(seen.mid(0, 2), (QStringList{resultBusy, controlBusy}));
    EXPECT_EQ(seen.count(controlBusy), 1) << seen.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(seen.last(), resultOk) << seen.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(seen.contains(controlOk));
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Done"));
    EXPECT_FALSE(p.running.load());

    // What a client reads: the values of the solution the panel shows, RA in hours and Dec in degrees.
    QMap<QString, double> published;
    for (const QString &line : solverGetprop(QStringLiteral("Server.SOLVER_RESULT.*"))) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (line.startsWith(QLatin1String("Server.SOLVER_RESULT.")) && equals > 0)
            published.insert(line.mid(21, equals - 21), parseSexagesimal(line.mid(equals + 1)));
    }
    ASSERT_EQ(published.size(), 4) << QStringList(published.keys()).join(QLatin1Char(' ')).toStdString();
    const double raHours = published.value(QStringLiteral("RA")), decDegrees = published.value(QStringLiteral("DEC"));
    EXPECT_GE(raHours, 0);
    EXPECT_LT(raHours, 24);
    EXPECT_LT(solvertest::peerSeparationArcsec(raHours * 15, decDegrees, view.raDeg, view.decDeg), 3.0)
            << raHours << " h " << decDegrees << " deg";
    EXPECT_NEAR(published.value(QStringLiteral("SCALE")) / (solvertest::kPeerScaleDeg * 3600), 1.0, 0.001);
    const struct
    {
        const char *item;
        QLineEdit *field;
        double shown;
    } shown[] = {
            {"RA", p.raResultText, parseSexagesimal(p.raResultText->text())},
            {"DEC", p.decResultText, parseSexagesimal(p.decResultText->text())},
            {"ORIENTATION", p.orientationResultText, leadingDouble(p.orientationResultText->text())},
            {"SCALE", p.scaleResultText, leadingDouble(p.scaleResultText->text())},
    };
    for (const auto &item : shown) {
        ASSERT_FALSE(item.field->text().isEmpty()) << item.item;
        // The tool prints six significant digits.
        EXPECT_NEAR(published.value(QString::fromUtf8(item.item)), item.shown,
                    1e-5 * std::max(1.0, std::abs(item.shown)))
                << item.item;
    }
    s.viewer->setCurrent(nullptr);
    bindImagerAgent(nullptr);
}

TEST(SolverServer, WithAMasterTokenSetARemoteClientWithoutItCannotAskForWork)
{
    ASSERT_TRUE(serverReady());
    // A sync request without a token, then a request for the control's definition: the server
    // handles them in turn, so the definition's arrival means the request has been dealt with.
    const QByteArray request = "<newSwitchVector device=\"Server\" name=\"SOLVER_CONTROL\">"
                               "<oneSwitch name=\"SYNC\">On</oneSwitch></newSwitchVector>\n"
                               "<getProperties version=\"1.7\" device=\"Server\" name=\"SOLVER_CONTROL\"/>\n";
    const QString controlDefinition = controlOk;
    serverUpdates().lines.clear();
    velnor_set_master_token(0x5eed);
    serverUpdates().send(request);
    const bool answered = waitFor([] { return !serverUpdates().lines.isEmpty(); });
    velnor_set_master_token(0);
    ASSERT_TRUE(answered);
    EXPECT_EQ(serverUpdates().lines, QStringList{controlDefinition});

    // Without the token set, the same request is carried out: Busy from the handler first.
    serverUpdates().lines.clear();
    serverUpdates().send(request);
    ASSERT_TRUE(waitFor([] { return serverUpdates().lines.contains(controlOk) && serverUpdates().lines.size() >= 3; }))
            << serverUpdates().lines.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(serverUpdates().lines.first(), controlBusy);
}

// The local solving service velnor-local-solver found by the panel, with the test runner's
// loopback-only avahi-daemon, on a bus whose driver list holds both solver agents: the service's
// publication fills the local address, enables the local cell and swaps the agents (the ASTAP agent
// unloaded, the astrometry agent loaded, then the panel pairs again and takes the astrometry agent);
// a second service gives the address while it is there; the end of the last service empties the
// address, moves the chosen local cell to the web cell and swaps back.

#include "bus/Driver.h"
#include "contract/SolverNames.h"
#include "imageview/ImageController.h"
#include "panels/imager/ImagerAgentController.h"
#include "panels/solver/SolverController.h"
#include "platform/bonjour/Bonjour.h"
#include "tests/panels/support/PanelSession.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <velnor.h>

#include <unistd.h>

namespace contract = velnor::contract;

using namespace paneltest;

namespace {

const QString discoveryAstrometryAgent = QStringLiteral("Astrometry Agent");
const QString discoveryAstapAgent = QStringLiteral("ASTAP Agent");

struct DiscoverySession
{
    VELNOR *bus = nullptr;
    SolverController *panel = nullptr;
    ImagerAgentController *imager = nullptr;
    ImageController *viewer = nullptr;
};

DiscoverySession theDiscoverySession;

// The bus with both solver agents in its driver list (the panel loads the ASTAP agent when it is
// announced and only remembers the astrometry agent), the panel loaded as the application loads it
// with the application's swap delay, and an imager panel bound to an imager agent device made here.
DiscoverySession &discoverySession()
{
    startBus({QStringLiteral("velnor_agent_astrometry"), QStringLiteral("velnor_agent_astap")}, {},
             QStringLiteral("solver-discovery-test"), [](VELNOR *bus) {
                 DiscoverySession &made = theDiscoverySession;
                 made.bus = bus;
                 made.imager = new ImagerAgentController;
                 made.imager->agent = std::make_shared<Device>(QStringLiteral("Imager Agent"));
                 made.panel = new SolverController;
                 made.panel->imagerController = made.imager;
                 made.viewer = new ImageController;
                 made.panel->imageController = made.viewer;
                 made.panel->setVelnor(bus);
                 made.panel->awakeFromNib();
             });
    return theDiscoverySession;
}

bool discoveryDaemonRuns()
{
    return waitFor([] { return bonjourAvailable(); }, std::chrono::seconds(3));
}

QString pairedAgent(const SolverController &p)
{
    return p.agent ? p.agent->name : QString();
}

// Every line logged so far has reached the log.
void discoveryLogBarrier()
{
    static int serial = 0;
    const QString line = QStringLiteral("discovery log barrier %1").arg(++serial);
    theDiscoverySession.bus->logMessage(line);
    waitFor([&line] { return logged(line); });
}

// How often the panel has followed the imager agent (logged at level 2).
int discoveryFollowed()
{
    discoveryLogBarrier();
    int count = 0;
    for (const LogLine &line : logLines())
        count += line.text == QLatin1String("imager agent switched (Imager Agent)") ? 1 : 0;
    return count;
}

// The lines logged with exactly one of `texts`, in the order logged.
QStringList discoverySwapLines(const QStringList &texts)
{
    QStringList lines;
    for (const LogLine &line : logLines())
        if (texts.contains(line.text))
            lines << line.text;
    return lines;
}

// velnor-local-solver published under `name` on a free port of 127.0.0.1; stopped with the object.
class DiscoveredSolverProcess
{
public:
    ~DiscoveredSolverProcess() { stop(); }

    bool start(const QString &name)
    {
        process.start(QStringLiteral(VELNOR_LOCAL_SOLVER),
                      {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--index"),
                       QStringLiteral(VELNOR_BUILD_DIR "/test-data/no-index-here"), QStringLiteral("--name"), name});
        if (!process.waitForStarted(10000))
            return false;
        static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000 && process.state() != QProcess::NotRunning) {
            output += process.readAllStandardOutput();
            if (const auto match = listening.match(QString::fromUtf8(output)); match.hasMatch()) {
                port = quint16(match.captured(1).toUInt());
                return port != 0;
            }
            process.waitForReadyRead(500);
        }
        return false;
    }

    // SIGTERM: the service withdraws its publication and ends.
    bool stop()
    {
        if (process.state() == QProcess::NotRunning)
            return true;
        process.terminate();
        if (process.waitForFinished(30000))
            return process.exitCode() == 0;
        process.kill();
        process.waitForFinished(5000);
        return false;
    }

    QProcess process;
    QByteArray output;
    quint16 port = 0;
};

} // namespace

TEST(SolverLocalDiscovery, LocalSolvingServicesSwapTheSolverAgentsWhileOneIsPublished)
{
    DiscoverySession &s = discoverySession();
    SolverController &p = *s.panel;
    if (!discoveryDaemonRuns()) {
        ASSERT_TRUE(qEnvironmentVariableIsEmpty("VELNOR_TEST_AVAHI")) << "the runner's avahi-daemon does not answer";
        GTEST_SKIP() << "no avahi-daemon";
    }
    // Both drivers announced: the ASTAP agent loaded, the astrometry agent only remembered.
    ASSERT_TRUE(waitFor([&p] { return p.astrometryAgent() && p.astapAgent(); }, std::chrono::seconds(60)));
    const std::shared_ptr<Driver> astrometry = p.astrometryAgent(), astap = p.astapAgent();
    ASSERT_TRUE(waitFor([&] { return astap->state.load(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitForProperty(discoveryAstapAgent, QString::fromLatin1(contract::kPlatesolverHints),
                                std::chrono::seconds(60)));
    EXPECT_FALSE(astrometry->state.load());
    p.imagerAgentChanged();
    ASSERT_EQ(pairedAgent(p), discoveryAstapAgent);
    ASSERT_TRUE(p.localURLText->text().isEmpty());
    ASSERT_FALSE(p.localServiceButton->isEnabled());
    const int level = velnor_get_log_level();
    const QStringList swapLines{
            QStringLiteral("velnor_agent_astap unloaded"), QStringLiteral("velnor_agent_astrometry loaded"),
            QStringLiteral("velnor_agent_astrometry unloaded"), QStringLiteral("velnor_agent_astap loaded")};

    // The first service: its address, the local cell, the swap; the swap lines show at level 1.
    velnor_set_log_level(1);
    clearLog();
    DiscoveredSolverProcess first;
    ASSERT_TRUE(first.start(QStringLiteral("discovery test %1 first").arg(::getpid()))) << first.output.toStdString();
    const QString firstURL = QStringLiteral("http://127.0.0.1:%1").arg(first.port);
    ASSERT_TRUE(waitFor([&] { return p.localURLText->text() == firstURL; }, std::chrono::seconds(60)))
            << p.localURLText->text().toStdString() << " " << first.output.toStdString();
    EXPECT_TRUE(p.localServiceButton->isEnabled());
    // The agents swapped, then the panel paired again: only imagerAgentChanged changes the agent.
    ASSERT_TRUE(waitFor([&] { return pairedAgent(p) == discoveryAstrometryAgent; }, std::chrono::seconds(60)))
            << pairedAgent(p).toStdString();
    // A driver counts as loaded once its load call returns, which can be after its device is seen.
    EXPECT_TRUE(waitFor([&] { return astrometry->state.load() && !astap->state.load(); }));
    // The load's line is logged once the agent is in place, which the waits above may have seen first.
    EXPECT_TRUE(waitFor([&] { return discoverySwapLines(swapLines) == swapLines.mid(0, 2); }))
            << discoverySwapLines(swapLines).join(QStringLiteral("; ")).toStdString();
    bool detected = false;
    for (const LogLine &line : logLines())
        detected = detected || (line.text.startsWith(QLatin1String("Astrometry service ")) &&
                                line.text.endsWith(QLatin1String(" detected at ") + firstURL));
    EXPECT_TRUE(detected);

    // A second service: the address is the one resolved last. Each resolution swaps again (the
    // astrometry agent stays loaded) and the panel follows the imager agent after it.
    velnor_set_log_level(2);
    int followed = discoveryFollowed();
    DiscoveredSolverProcess second;
    ASSERT_TRUE(second.start(QStringLiteral("discovery test %1 second").arg(::getpid())))
            << second.output.toStdString();
    const QString secondURL = QStringLiteral("http://127.0.0.1:%1").arg(second.port);
    ASSERT_TRUE(waitFor([&] { return p.localURLText->text() == secondURL; }, std::chrono::seconds(60)))
            << p.localURLText->text().toStdString();
    ASSERT_TRUE(waitFor([&] { return discoveryFollowed() > followed; }));

    // The local cell chosen; the second service ends: the first one is resolved again and stays in use.
    p.localServiceButton->click();
    ASSERT_TRUE(p.localServiceButton->isChecked());
    followed = discoveryFollowed();
    EXPECT_TRUE(second.stop());
    ASSERT_TRUE(waitFor([&] { return p.localURLText->text() == firstURL; }, std::chrono::seconds(60)))
            << p.localURLText->text().toStdString();
    ASSERT_TRUE(waitFor([&] { return discoveryFollowed() > followed; }));
    EXPECT_TRUE(p.localServiceButton->isEnabled());
    EXPECT_TRUE(p.localServiceButton->isChecked());
    EXPECT_EQ(p.services.size(), 1);
    EXPECT_TRUE(astrometry->state.load());
    EXPECT_FALSE(astap->state.load());
    EXPECT_EQ(pairedAgent(p), discoveryAstrometryAgent);

    // The last service ends.
    velnor_set_log_level(1);
    clearLog();
    EXPECT_TRUE(first.stop());
    ASSERT_TRUE(waitFor([&] { return p.localURLText->text().isEmpty(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(p.localServiceButton->isEnabled());
    EXPECT_TRUE(p.webServiceButton->isChecked());
    EXPECT_TRUE(p.services.isEmpty());
    // Swapped back; the panel follows the imager agent again, now without the agent service chosen.
    ASSERT_TRUE(waitFor([&] { return astap->state.load() && !astrometry->state.load(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([&] { return pairedAgent(p) == discoveryAstapAgent; }, std::chrono::seconds(60)))
            << pairedAgent(p).toStdString();
    // The load's line is logged once the agent is in place, which the waits above may have seen first.
    EXPECT_TRUE(waitFor([&] { return discoverySwapLines(swapLines) == swapLines.mid(2, 2); }))
            << discoverySwapLines(swapLines).join(QStringLiteral("; ")).toStdString();
    velnor_set_log_level(level);
}

TEST(SolverLocalDiscovery, SwapsAskedInQuickSuccessionEndAsTheLastOneAsked)
{
    // A service that goes and comes back at once (a restart) asks for swaps one right after the
    // other: each must be done whole, in the order asked, or both agents (or neither) stay loaded.
    DiscoverySession &s = discoverySession();
    SolverController &p = *s.panel;
    ASSERT_TRUE(waitFor([&p] { return p.astrometryAgent() && p.astapAgent(); }, std::chrono::seconds(60)));
    const std::shared_ptr<Driver> astrometry = p.astrometryAgent(), astap = p.astapAgent();
    ASSERT_TRUE(waitFor([&] { return astap->state.load(); }, std::chrono::seconds(60)));
    const int level = velnor_get_log_level();
    velnor_set_log_level(2);
    struct Case
    {
        const char *last;
        bool astrometryLoaded;
    } cases[] = {{"astrometry", true}, {"ASTAP", false}};
    for (const Case &c : cases) {
        const int followed = discoveryFollowed();
        for (int round = 0; round < 3; ++round) {
            if (c.astrometryLoaded) {
                p.useAstapAgent();
                p.useAstrometryAgent();
            } else {
                p.useAstrometryAgent();
                p.useAstapAgent();
            }
        }
        // Every swap ends with the panel following the imager agent.
        ASSERT_TRUE(waitFor([&] { return discoveryFollowed() >= followed + 6; }, std::chrono::seconds(60))) << c.last;
        EXPECT_EQ(astrometry->state.load(), c.astrometryLoaded) << c.last;
        EXPECT_EQ(astap->state.load(), !c.astrometryLoaded) << c.last;
        EXPECT_EQ(s.bus->devices.contains(discoveryAstrometryAgent), c.astrometryLoaded) << c.last;
        EXPECT_EQ(s.bus->devices.contains(discoveryAstapAgent), !c.astrometryLoaded) << c.last;
    }
    velnor_set_log_level(level);
}

// One simulated frame on show in the viewer, solved by the panel through the local solving service
// (velnor-local-solver, the FITS sent as it is), through the web service's loopback peer in its
// solving mode (the prepared JPEG at half size) and through the agent service (the real astrometry
// agent in a velnor-host peer, the FITS uploaded): all three solve it with the real solve-field over
// the fixture's index, and their answers agree with the frame's centre and scale and with each other.
// The local service listening beyond loopback solves it only with the token the panel was given.

#include "tests/panels/solver/SolverPanelFixture.h"
#include "tests/panels/solver/SolverRemoteAgent.h"

#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "image/Image.h"
#include "tests/panels/solver/support/SolvingPeerTestSupport.h"
#include "tests/panels/solver/support/WebSolvingPeer.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace solverpaneltest;
using velnor::solver::test::drawSky;
using velnor::solver::test::viewAt;

namespace {

// velnor-local-solver on a free port (of 127.0.0.1 unless told), not published.
class ServiceSolvesLocalProcess
{
public:
    ~ServiceSolvesLocalProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(20000))
                process.kill();
            process.waitForFinished(5000);
        }
    }

    bool start(const QStringList &extra = {})
    {
        process.start(QStringLiteral(VELNOR_LOCAL_SOLVER),
                      QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--index"),
                                  solvertest::peerIndexFolder(), QStringLiteral("--no-publish")}
                              << extra);
        if (!process.waitForStarted(10000))
            return false;
        static const QRegularExpression listening(QStringLiteral("listening on http://\\S*:(\\d+)"));
        QByteArray output;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000 && process.state() != QProcess::NotRunning) {
            output += process.readAllStandardOutput();
            const auto match = listening.match(QString::fromUtf8(output));
            if (match.hasMatch()) {
                port = quint16(match.captured(1).toUInt());
                return port != 0;
            }
            process.waitForReadyRead(1000);
        }
        return false;
    }

    QProcess process;
    quint16 port = 0;
};

struct ServiceSolution
{
    QString status;
    double raDeg = 0, decDeg = 0, scale = 0;
};

// The panel's solve with the chosen service; the fields it ends with.
ServiceSolution serviceSolve(SolverController &p)
{
    p.statusText->clear();
    p.solve();
    waitFor([&p] { return !p.statusText->text().isEmpty(); });
    waitFor([&p] { return !p.running; }, std::chrono::seconds(300));
    return {p.statusText->text(), parseSexagesimal(p.raResultText->text()) * 15,
            parseSexagesimal(p.decResultText->text()), leadingDouble(p.scaleResultText->text())};
}

} // namespace

TEST(SolverServiceSolves, TheLocalTheWebAndTheAgentServiceFindTheFramesCentreAndScale)
{
    ASSERT_EQ(solvertest::peerIndexFiles().size(), 6) << "the fixture's index is missing";
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    const auto view = viewAt(solvertest::kPeerEquator.raDeg, solvertest::kPeerEquator.decDeg, solvertest::kPeerScaleDeg,
                             30, false);
    const auto frame = drawSky(solvertest::peerConeStars(solvertest::kPeerEquator.cone), view);
    s.viewer->setCurrent(std::make_shared<Image>(solvertest::peerFits(frame), QStringLiteral(".fits")));
    p.pollTickSeconds = 0.2;
    // Hints near the frame's centre, as a mount would give them.
    p.raRequestText->setText(QStringLiteral("6:02:00"));
    p.decRequestText->setText(QStringLiteral("20:10:00"));
    p.radiusRequestText->setText(QStringLiteral("2"));
    for (QLineEdit *field : {p.downsampleRequestText.data(), p.cpuRequestText.data(), p.depthRequestText.data()})
        field->clear();
    p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(2));
    const double trueScale = solvertest::kPeerScaleDeg * 3600;

    ServiceSolvesLocalProcess service;
    ASSERT_TRUE(service.start());
    p.localServiceButton->setEnabled(true);
    p.localServiceButton->click();
    p.localURLText->setText(QStringLiteral("http://127.0.0.1:%1").arg(service.port));
    p.convertButton->setChecked(false);
    const ServiceSolution local = serviceSolve(p);
    EXPECT_EQ(local.status, QStringLiteral("Done"));
    EXPECT_EQ(p.parityResultText->text(), QStringLiteral("positive"));

    solvertest::WebSolvingPeer web(solvertest::peerIndexFiles());
    ASSERT_TRUE(web.isListening());
    web.setJobDelay(1, 1);
    p.webServiceButton->click();
    p.publicURLText->setText(web.baseUrl());
    p.apiKeyText->setText(QStringLiteral("test-api-key"));
    p.convertButton->setChecked(true);
    p.cropText->setText(QStringLiteral("100"));
    p.scaleText->setText(QStringLiteral("50"));
    const ServiceSolution remote = serviceSolve(p);
    EXPECT_EQ(remote.status, QStringLiteral("Job finished"));
    ASSERT_EQ(web.uploads().size(), 1);
    EXPECT_EQ(QImage::fromData(web.uploads().first().fileBytes, "JPEG").size(), QSize(640, 480));

    // The same frame through the agent service: uploaded to the real agent as it is.
    const QString notReady = chooseRemoteAgentService();
    ASSERT_TRUE(notReady.isEmpty()) << notReady.toStdString();
    const ServiceSolution agent = serviceSolve(p);
    EXPECT_EQ(agent.status, QStringLiteral("Done"));
    EXPECT_EQ(p.parityResultText->text(), QStringLiteral("positive"));

    const std::pair<const char *, ServiceSolution> solutions[] = {{"local", local}, {"web", remote}, {"agent", agent}};
    for (const auto &[name, solution] : solutions) {
        // The fields show RA to a tenth of a second of time (up to 0.7″ here) and Dec to 0.1″.
        EXPECT_LT(solvertest::peerSeparationArcsec(solution.raDeg, solution.decDeg, view.raDeg, view.decDeg), 2.0)
                << name;
        EXPECT_NEAR(solution.scale / trueScale, 1.0, 0.001) << name;
    }
    for (size_t i = 0; i < std::size(solutions); ++i)
        for (size_t j = i + 1; j < std::size(solutions); ++j) {
            const ServiceSolution &a = solutions[i].second, &b = solutions[j].second;
            EXPECT_LT(solvertest::peerSeparationArcsec(a.raDeg, a.decDeg, b.raDeg, b.decDeg), 2.0)
                    << solutions[i].first << " and " << solutions[j].first;
            EXPECT_NEAR(a.scale / b.scale, 1.0, 0.001) << solutions[i].first << " and " << solutions[j].first;
        }
    s.viewer->setCurrent(nullptr);
    bindImagerAgent(nullptr);
}

// The local service listening beyond loopback wants its token: the panel's solve without it, or
// with another, fails with the service's reason on the status line; with the token typed into the
// panel's field it solves the frame.
TEST(SolverServiceSolves, BeyondLoopbackTheLocalServiceSolvesOnlyWithItsToken)
{
    ASSERT_EQ(solvertest::peerIndexFiles().size(), 6) << "the fixture's index is missing";
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    const auto view =
            viewAt(solvertest::kPeerPole.raDeg, solvertest::kPeerPole.decDeg, solvertest::kPeerScaleDeg, 0, false);
    const auto frame = drawSky(solvertest::peerConeStars(solvertest::kPeerPole.cone), view);
    s.viewer->setCurrent(std::make_shared<Image>(solvertest::peerFits(frame), QStringLiteral(".fits")));
    p.pollTickSeconds = 0.2;
    for (QLineEdit *field : {p.raRequestText.data(), p.decRequestText.data(), p.radiusRequestText.data(),
                             p.downsampleRequestText.data(), p.cpuRequestText.data(), p.depthRequestText.data()})
        field->clear();
    p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(2));

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile tokenFile(folder.filePath(QStringLiteral("token")));
    ASSERT_TRUE(tokenFile.open(QIODevice::WriteOnly));
    tokenFile.write("observatory-token-7\n");
    tokenFile.close();
    ServiceSolvesLocalProcess service;
    ASSERT_TRUE(service.start({QStringLiteral("--listen"), QStringLiteral("0.0.0.0"), QStringLiteral("--token-file"),
                               tokenFile.fileName()}));
    p.localServiceButton->setEnabled(true);
    p.localServiceButton->click();
    p.localURLText->setText(QStringLiteral("http://127.0.0.1:%1").arg(service.port));
    p.convertButton->setChecked(false);

    const struct
    {
        const char *what;
        QString token;
        QString status; // the start of the status line
    } cases[] = {
            {"no token", QString(), QStringLiteral("The service wants a token")},
            {"another token", QStringLiteral("observatory-token"), QStringLiteral("The token does not match")},
            {"its token", QStringLiteral("observatory-token-7"), QStringLiteral("Done")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        p.localTokenText->setText(c.token);
        const ServiceSolution solution = serviceSolve(p);
        EXPECT_TRUE(solution.status.startsWith(c.status)) << solution.status.toStdString();
    }
    EXPECT_LT(solvertest::peerSeparationArcsec(parseSexagesimal(p.raResultText->text()) * 15,
                                               parseSexagesimal(p.decResultText->text()), view.raDeg, view.decDeg),
              2.0);
    p.localTokenText->clear();
    s.viewer->setCurrent(nullptr);
}

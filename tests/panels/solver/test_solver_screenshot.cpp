// The plate-solving panel on a real X display (the suite's Xvfb) with a solution shown, and with the
// refusal of a local service that wants a token, grabbed from the screen and kept as artifacts.

#include "tests/panels/solver/SolverPanelFixture.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace solverpaneltest;

// No solve runs here: the result fields are filled by hand and setSolved() puts the panel in its
// solved state, so the picture depends on neither index files nor a service.
TEST(SolverScreenshot, ThePanelShowsASolution)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    bindImagerAgent(makeImagerAgent(imagerAgentName, {{QStringLiteral("CCD Simulator"), true}}, {}));
    p.raResultText->setText(QStringLiteral("05:35:17.3"));
    p.decResultText->setText(QStringLiteral("-05:23:28"));
    p.orientationResultText->setText(QStringLiteral("12.34"));
    p.scaleResultText->setText(QStringLiteral("1.25"));
    p.parityResultText->setText(QStringLiteral("positive"));
    p.indexResultText->setText(indexNumberText(4107));
    p.setSolved(QStringLiteral("Solved"));

    QWidget *window = p.panel;
    const auto [shot, painted] = testsupport::showAndGrab(window, QStringLiteral("solver-panel.png"));
    // The window's size is in logical pixels and the grab's in device pixels, hence the factor: at
    // a ratio of 2, an 800 × 600 window must give a 1600 × 1200 shot.
    EXPECT_EQ(shot.size(), window->size() * window->devicePixelRatio());
    EXPECT_TRUE(painted) << "the panel is blank";
    EXPECT_TRUE(p.isSolved);
}

// The local service on another computer (here listening on every address) without the token in
// the panel's field: the status line shows the service's reason, beside the field to type it in.
TEST(SolverScreenshot, ThePanelShowsTheLocalServicesWishForAToken)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (the suite starts Xvfb)";
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile tokenFile(folder.filePath(QStringLiteral("token")));
    ASSERT_TRUE(tokenFile.open(QIODevice::WriteOnly));
    tokenFile.write("screenshot-token\n");
    // Closing flushes the buffered token to disk before the service, which gets only the file's
    // name, is started.
    tokenFile.close();
    QProcess service;
    // Port 0 lets the system pick a free port, so the real one has to be read from the service's
    // output.
    service.start(QStringLiteral(VELNOR_LOCAL_SOLVER),
                  {QStringLiteral("--listen"), QStringLiteral("0.0.0.0"), QStringLiteral("--port"), QStringLiteral("0"),
                   QStringLiteral("--no-publish"), QStringLiteral("--index"), folder.path(),
                   QStringLiteral("--token-file"), tokenFile.fileName()});
    QByteArray output;
    static const QRegularExpression listening(QStringLiteral("listening on http://\\S*:(\\d+)"));
    QRegularExpressionMatch match;
    // The output can arrive in pieces, so it is gathered and matched as a whole. The wait fails
    // after 30 s without output or when the process ends; the loop then stops and the assertion
    // below prints what was read.
    while (!match.hasMatch() && service.waitForReadyRead(30000)) {
        output += service.readAllStandardOutput();
        match = listening.match(QString::fromUtf8(output));
    }
    ASSERT_TRUE(match.hasMatch()) << output.toStdString();

    showPlainImage(s);
    p.localServiceButton->setEnabled(true);
    p.localServiceButton->click();
    p.localURLText->setText(QStringLiteral("http://127.0.0.1:%1").arg(match.captured(1)));
    p.localTokenText->clear();
    p.statusText->clear();
    p.solve();
    // The status line was emptied before solve(), so text in it comes from this attempt; an idle
    // panel alone could also mean that nothing has started yet.
    ASSERT_TRUE(waitFor([&p] { return !p.running && !p.statusText->text().isEmpty(); }));
    EXPECT_TRUE(p.statusText->text().startsWith(QStringLiteral("The service wants a token")))
            << p.statusText->text().toStdString();

    QWidget *window = p.panel;
    const auto [shot, painted] = testsupport::showAndGrab(window, QStringLiteral("solver-local-service-token.png"));
    EXPECT_TRUE(painted) << "the panel is blank";
    // A child widget counts as visible only while its window is shown, so this check has to follow
    // the grab.
    EXPECT_TRUE(p.localTokenText->isVisible());
    service.terminate();
    service.waitForFinished(20000);
    s.viewer->setCurrent(nullptr);
}

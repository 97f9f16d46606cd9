// velnor-local-solver publishes itself as "_astrometry._tcp" through Bonjour: against the suite's
// loopback-only avahi-daemon a browser finds it under its name, resolves it to the port it
// printed, and loses it when the service stops. Without a daemon the service starts and serves.

#include "platform/bonjour/Bonjour.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Asks repeatedly for up to three seconds, so a daemon that is still starting counts as running.
// Without one, the whole three seconds pass before the answer is false.
bool publicationDaemonRuns()
{
    return testsupport::waitFor([] { return bonjourAvailable(); }, std::chrono::seconds(3));
}

// Starts the service and returns the port it printed, or 0.
quint16 startPublishedSolver(QProcess &process, const QString &name, QByteArray &output)
{
    // Port 0 lets the system pick a free port, so the real number can only be learned from what
    // the service prints.
    process.start(QStringLiteral(VELNOR_LOCAL_SOLVER),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--index"),
                   QStringLiteral(VELNOR_BUILD_DIR "/test-data/no-index-here"), QStringLiteral("--name"), name});
    if (!process.waitForStarted(10000))
        return 0;
    static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
    QElapsedTimer timer;
    timer.start();
    // The output is collected and matched as a whole, because a line may arrive in pieces. The
    // loop also ends when the process exits early, so a service that fails at start gives 0
    // without the full 30 seconds.
    while (timer.elapsed() < 30000 && process.state() != QProcess::NotRunning) {
        output += process.readAllStandardOutput();
        if (const auto match = listening.match(QString::fromUtf8(output)); match.hasMatch())
            return quint16(match.captured(1).toUInt());
        process.waitForReadyRead(500);
    }
    return 0;
}

TEST(LocalSolverPublication, FoundResolvedAndRemovedOverBonjour)
{
    const bool daemon = publicationDaemonRuns();
    // With VELNOR_TEST_AVAHI set to a non-empty value a missing daemon is a failure; otherwise the
    // test falls back to the shorter check below.
    if (!daemon && !qEnvironmentVariableIsEmpty("VELNOR_TEST_AVAHI"))
        FAIL() << "the test runner's avahi-daemon does not answer";

    // The process id keeps this service apart from one that a parallel run publishes.
    const QString name = QStringLiteral("local solver test %1").arg(::getpid());
    BonjourBrowser browser;
    QList<BonjourService *> found;
    QStringList removed;
    QObject::connect(&browser, &BonjourBrowser::serviceFound, [&](BonjourService *s) {
        if (s->name() == name)
            found.append(s);
    });
    QObject::connect(&browser, &BonjourBrowser::serviceRemoved, [&](BonjourService *s) { removed.append(s->name()); });
    // Browsing begins before the service starts, so its arrival is seen as an event.
    browser.start(QStringLiteral("_astrometry._tcp"), QStringLiteral("local."));

    QProcess process;
    QByteArray output;
    const quint16 port = startPublishedSolver(process, name, output);
    ASSERT_NE(port, 0) << output.toStdString();

    if (!daemon) {
        // Nothing to find, and nothing failed: the service answers.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(socket.waitForConnected(10000));
        socket.write("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(testsupport::waitFor([&] { return socket.bytesAvailable() > 0; }));
        EXPECT_TRUE(socket.readAll().startsWith("HTTP/1.1 200"));
        process.terminate();
        EXPECT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0);
        // GTEST_SKIP returns from the test, so the process has to be ended and checked before it.
        GTEST_SKIP() << "no avahi-daemon: only the service without publication was checked";
    }

    ASSERT_TRUE(testsupport::waitFor([&] { return !found.isEmpty(); }, std::chrono::seconds(30)))
            << (output + process.readAllStandardOutput()).toStdString();
    BonjourService *service = found.first();
    EXPECT_EQ(service->type(), QStringLiteral("_astrometry._tcp"));
    bool resolved = false;
    // Connected before resolve() is called, so that an early answer is not missed.
    QObject::connect(service, &BonjourService::resolved, [&] { resolved = true; });
    service->resolve(10000);
    ASSERT_TRUE(testsupport::waitFor([&] { return resolved; }, std::chrono::seconds(15)));
    EXPECT_EQ(service->port(), port);
    EXPECT_FALSE(service->address().isEmpty());
    // The line may come with the port, and is then already in output, or later. Reading drains the
    // process's buffer, so both places are checked.
    EXPECT_TRUE(testsupport::waitFor([&] { return process.readAllStandardOutput().contains("published as"); }) ||
                output.contains("published as"));

    process.terminate();
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0);
    // The name must leave the browser's view after the process has ended, which the daemon may
    // report with a delay.
    EXPECT_TRUE(testsupport::waitFor([&] { return removed.contains(name); }, std::chrono::seconds(30)));
}

} // namespace

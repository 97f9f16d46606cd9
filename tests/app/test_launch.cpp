// The built executable: it starts offscreen, quits cleanly on SIGTERM, stops its driver
// executables, and keeps the windows and toolbars of one run for the next.

#include "app/MainWindow.h"
#include "tests/app/AppProcess.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMultiMap>
#include <QRect>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// The processes whose parent is `pid`: their ids by name.
QMultiMap<QString, qint64> children(qint64 pid)
{
    QMultiMap<QString, qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid ...
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (close > 0 && fields.size() > 1 && fields[1].toLongLong() == pid)
            found.insert(QString::fromLatin1(line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1)),
                         entry.toLongLong());
    }
    return found;
}

TEST(Launch, MainWindowShowsAndTheEventLoopEndsCleanly)
{
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("VELNOR Y2"));

    QTimer::singleShot(0, &window, &QWidget::close);
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window.isVisible());
}

TEST(Launch, ExecutableStartsOffscreenAndQuitsOnSigterm)
{
    // A fresh settings store: the end-of-life notice waits for an answer, and SIGTERM still ends
    // the application cleanly.
    AppProcess app(QStringLiteral("offscreen"));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitUntilReady()) << app.output().toStdString();
    EXPECT_TRUE(testsupport::waitFor([&] { return app.output().contains(QStringLiteral("VELNOR Started...")); },
                                     std::chrono::seconds(30)))
            << app.output().toStdString();
    EXPECT_TRUE(app.terminate()) << app.output().toStdString();
    EXPECT_TRUE(app.settings().value(QStringLiteral("load_velnor_ccd_ptp")).toBool());
}

TEST(Launch, QuitSavesWindowsAndToolbarsWhichTheNextLaunchRestores)
{
    AppProcess app(QStringLiteral("offscreen"));
    QVariantMap seed = AppProcess::quietRun(QStringLiteral("launch-test"));
    // The imager viewer was open at the last quit, where the user had put it; the guider viewer
    // was closed.
    const QRect viewerFrame(60, 40, 1000, 700);
    seed.insert({{QStringLiteral("ImagerIsVisible"), true},
                 {QStringLiteral("ImagerViewerIsVisible"), true},
                 {QStringLiteral("ImagerViewerFrame"), viewerFrame},
                 {QStringLiteral("ControlPanelIsVisible"), true},
                 {QStringLiteral("GuiderToolbarMode"), 3},
                 {QStringLiteral("MoountToolbarMode"), 1},
                 {QStringLiteral("ScriptEditorToolbarMode"), 0},
                 {QStringLiteral("ToolbarMode"), 3}});
    app.seedSettings(seed);
    const QVariantMap expected = {{QStringLiteral("ImagerIsVisible"), true},
                                  {QStringLiteral("GuiderIsVisible"), false},
                                  {QStringLiteral("MountIsVisible"), false},
                                  {QStringLiteral("AuxiliaryIsVisible"), false},
                                  {QStringLiteral("ControlPanelIsVisible"), true},
                                  {QStringLiteral("ScriptEditorIsVisible"), false},
                                  {QStringLiteral("ImagerViewerIsVisible"), true},
                                  {QStringLiteral("GuiderViewerIsVisible"), false},
                                  {QStringLiteral("ImagerToolbarMode"), 2},
                                  {QStringLiteral("GuiderToolbarMode"), 3},
                                  {QStringLiteral("MoountToolbarMode"), 1},
                                  {QStringLiteral("ScriptEditorToolbarMode"), 0},
                                  {QStringLiteral("ToolbarMode"), 3}};
    // The second run starts from what the first one saved, and saves the same again.
    for (int run = 1; run <= 2; ++run) {
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.waitUntilReady()) << app.output().toStdString();
        ASSERT_TRUE(app.terminate()) << app.output().toStdString();
        const QVariantMap saved = app.settings();
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            EXPECT_EQ(saved.value(it.key()).toString(), it.value().toString())
                    << "run " << run << ": " << it.key().toStdString();
        EXPECT_EQ(saved.value(QStringLiteral("ImagerViewerFrame")).toRect(), viewerFrame) << "run " << run;
        EXPECT_FALSE(saved.contains(QStringLiteral("GuiderViewerFrame"))) << "run " << run << ": a viewer never shown";
    }
}

TEST(Launch, QuitStopsTheDriverExecutables)
{
    AppProcess app(QStringLiteral("offscreen"));
    QVariantMap seed = AppProcess::quietRun(QStringLiteral("launch-test"));
    seed.insert(QStringLiteral("load_indi_simulator_ccd"), true);
    app.seedSettings(seed);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitUntilReady()) << app.output().toStdString();
    // The kernel keeps 15 characters of a process name.
    const QString driver = QStringLiteral("indi_simulator_");
    ASSERT_TRUE(
            testsupport::waitFor([&] { return children(app.processId()).contains(driver); }, std::chrono::seconds(30)))
            << app.output().toStdString();
    const qint64 driverPid = children(app.processId()).value(driver);
    EXPECT_TRUE(app.terminate()) << app.output().toStdString();
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(driverPid))) << "the driver outlived the application";
}

} // namespace
